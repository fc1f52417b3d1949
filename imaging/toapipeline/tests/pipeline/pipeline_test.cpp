/*
 * Runs whole pipelines on small hand-made streams and checks how a run starts, ends, fails and
 * frees its input. Entries go in through Push(), outputs come back through Pop(), and a run closes
 * with a Stop or Terminate item after which nothing more is expected. Most tests use RunToEnd(),
 * which pops on a second thread; those about stopping, failing or full queues push and pop by hand
 * because the order of the calls is what they test. Failures inside a run surface as a Terminate
 * item for the consumer and as an exception from Stop() for the caller.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../test_support.hpp"
#include "pipeline_support.hpp"
#include "tpx3_pipeline/pipeline/factory.hpp"

namespace {

using namespace pipeline_test;
using tpx3_pipeline::binning::BinWriterCountSums;
using tpx3_pipeline::binning::BinWriterItotSums;
using tpx3_pipeline::binning::BinWriterPackets;
using tpx3_pipeline::binning::ScanParameters;
using tpx3_test::LogCapture;
using tpx3_test::PixelWord;
using tpx3_test::Put;
using tpx3_test::TimestampWord;
namespace factory = tpx3_pipeline::dd_toa_tot::factory;

// Bytes of a timestamp at coarse time `coarse` followed by pixels at the given times (ToA units).
std::vector<std::byte> Shutter(std::uint64_t coarse, const std::vector<std::uint64_t>& toas, std::uint32_t addr = 1) {
    // The coarse time counts units of 16 ToA ticks, so 0x100 gives a shutter start of 0x1000. Each
    // word takes 6 bytes: the timestamp lies at offset 0 and pixel i at 6 + 6 * i, which the tests
    // that cut this buffer by hand rely on.
    std::vector<std::byte> b;
    Put(b, TimestampWord(coarse));
    for (std::uint64_t t : toas)
        Put(b, PixelWord(addr, 10, t));
    return b;
}

// Pairs slices[i] with last[i], so both vectors need the same length. Each slice is copied to an
// arena of its own.
std::vector<DataEntry> Entries(std::vector<std::vector<std::byte>> slices, std::vector<bool> last) {
    std::vector<DataEntry> out;
    for (std::size_t i = 0; i < slices.size(); ++i)
        out.push_back(Entry(slices[i], last[i]));
    return out;
}

TEST(DataPipeline, StopWithoutDataEndsEveryPipelineWithAStopItem) {
    {
        auto p = factory::CreateToaExtensionPipeline();
        const auto out = RunToEnd(*p, {});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, Command::Stop);
        EXPECT_FALSE(out[0].block.has_value());
    }
    {
        // The sorter holds nothing, yet the consumer still gets the end.
        auto p = factory::CreateToaSortPipeline();
        const auto out = RunToEnd(*p, {});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, Command::Stop);
        EXPECT_FALSE(out[0].has_block);
    }
    {
        auto p = factory::CreateBinningPipeline<BinWriterPackets>({10, 4, 1});
        const auto out = RunToEnd(*p, {});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, Command::Stop);
        EXPECT_TRUE(out[0].result.bins.empty());
    }
}

TEST(DataPipeline, StopBeforeStartStillDeliversWhatWasPushed) {
    auto p = factory::CreateToaExtensionPipeline();
    // Both entries wait in the input queue, as nothing runs yet; two entries must fit there
    // without blocking this thread.
    ASSERT_TRUE(p->Push(Entry(Shutter(0x100, {0x1000, 0x1010}))));
    ASSERT_TRUE(p->Push(Entry(Shutter(0x200, {0x2000}), true)));
    // Stop() on a pipeline that was never started must still process the queued entries and then
    // deliver the Stop item, or the loop below would wait forever.
    p->Stop();
    p->Start();  // after the stop: nothing
    EXPECT_FALSE(p->Push(Entry(Shutter(0x300, {0x3000}))));
    std::vector<std::uint64_t> counts;
    for (;;) {
        auto item = p->Pop();
        if (item.kind == Command::Stop) break;
        ASSERT_TRUE(item.block.has_value());
        counts.push_back(item.block->count);
    }
    EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 1}));
}

TEST(DataPipeline, EntriesAfterTheStopAreRefusedAndReleased) {
    auto p = factory::CreateToaExtensionPipeline();
    (void)RunToEnd(*p, Entries({Shutter(0x100, {0x1000})}, {true}));
    auto arena = ArenaWith(Shutter(0x100, {0x1000}));
    std::weak_ptr<Arena> watch = arena;
    // The counter is read before the push so that the check at the end covers this one entry,
    // whatever was refused earlier.
    const std::size_t refused = p->GetInput().Refused();
    EXPECT_FALSE(p->Push(EntryOver(arena, 0, 12, false)));
    // Drops the test's own reference. The arena can expire now only if the refused entry, and with
    // it its slice, has already been destroyed.
    arena.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(p->GetInput().Refused(), refused + 1);
}

TEST(DataPipeline, ConvertedSlicesReleaseTheirArenas) {
    auto p = factory::CreateToaExtensionPipeline();
    auto arena = ArenaWith(Shutter(0x100, {0x1000, 0x1001}));
    std::weak_ptr<Arena> watch = arena;
    std::vector<DataEntry> entries;
    // The first slice takes the timestamp and the first pixel, 12 bytes, and the second the last
    // pixel, 6 bytes. The second has no timestamp and still belongs to the shutter opened by the
    // first.
    entries.push_back(EntryOver(arena, 0, 12, false));
    entries.push_back(EntryOver(arena, 12, 6, true));
    arena.reset();
    const auto out = RunToEnd(*p, std::move(entries));
    // The pipeline and its outputs are still alive here, so neither may hold on to the arena: the
    // blocks carry their own packets.
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].block->count, 1u);
    EXPECT_EQ(out[1].block->count, 1u);
    EXPECT_TRUE(out[1].block->ends_shutter);
    EXPECT_EQ(out[1].kind, Command::EndOfShutter);
}

// A run that fails ends with a Terminate item for the consumer, refuses further input without
// waiting even on a full queue, and reports the failure's text from Stop().
void ExpectFailure(const std::vector<std::byte>& bytes, const std::string& text) {
    SCOPED_TRACE(text);
    auto p = factory::CreateToaSortPipeline();
    p->Start();
    // A valid entry goes first so that the failure strikes a run already at work. How many items
    // come out before the end is left open, hence the loop that pops until an end item.
    ASSERT_TRUE(p->Push(Entry(Shutter(0x100, {0x1000, 0x1010}))));
    ASSERT_TRUE(p->Push(Entry(bytes)));
    for (;;) {
        auto item = p->Pop();
        if (tpx3_pipeline::common::IsEnd(item.kind)) {
            EXPECT_EQ(item.kind, Command::Terminate);
            EXPECT_FALSE(item.has_block);
            break;
        }
    }
    // More entries than the queue can hold: if a failed run still queued them, a push would block
    // once the queue was full and the test would hang.
    for (std::size_t i = 0; i < tpx3_pipeline::kPipelineQueueCapacity + 10; ++i)
        ASSERT_FALSE(p->Push(DataEntry{Command::Data, std::make_unique<ArenaSlice>()}));
    try {
        p->Stop();
        ADD_FAILURE() << "Stop() reported success";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    // The first call has handed over the stored failure, so a second one, for example from cleanup
    // code, must not throw it again.
    EXPECT_NO_THROW(p->Stop());  // reported once
}

TEST(DataPipeline, FailuresReachTheCallerAsErrors) {
    LogCapture log;
    std::vector<std::byte> cfg = Shutter(0x100, {0x1020});
    Put(cfg, std::uint64_t{1} << 46);
    ExpectFailure(cfg, "Encountered Timepix3 packet with unsupported header CFG");
    EXPECT_TRUE(log.Has("Timepix3 pipeline failed: Encountered Timepix3 packet with unsupported header CFG."));

    // A new shutter whose first slice has no control packet gives no shutter start.
    auto p = factory::CreateToaExtensionPipeline();
    // Without a timestamp the converter cannot tell when the shutter began, so it fails the run
    // instead of giving the block a made-up start.
    std::vector<std::byte> pixels_only;
    Put(pixels_only, PixelWord(1, 1, 0x1000));
    p->Start();
    ASSERT_TRUE(p->Push(Entry(pixels_only)));
    EXPECT_EQ(p->Pop().kind, Command::Terminate);
    EXPECT_THROW(p->Stop(), std::runtime_error);
}

TEST(DataPipeline, StopDoesNotWaitForAConsumerWhenTheOutputIsFull) {
    auto p = factory::CreateToaExtensionPipeline();
    p->Start();
    // More slices than one queue holds, so with nobody popping the output must fill up before the
    // input is used up.
    constexpr std::size_t kSlices = tpx3_pipeline::kPipelineQueueCapacity + 100;
    std::vector<std::byte> bytes = Shutter(0x100, {});
    for (std::size_t i = 0; i < kSlices; ++i)
        Put(bytes, PixelWord(1, 1, 0x1000 + i));
    const auto arena = ArenaWith(bytes);
    // The first entry carries the timestamp and pixel 0; entry i after that is the single pixel at
    // offset 6 + 6 * i, so pixel 1 starts at 12, right behind the first entry.
    for (std::size_t i = 0; i < kSlices; ++i)
        ASSERT_TRUE(p->Push(i == 0 ? EntryOver(arena, 0, 12, false) : EntryOver(arena, 6 + 6 * i, 6, false)));
    // Nobody pops meanwhile, as when a consumer stops the acquisition from inside its callback.
    p->Stop();
    for (std::size_t i = 0; i < kSlices; ++i) {
        auto item = p->Pop();
        // All the slices must come out, in order and before the Stop item: stopping with a full
        // output may neither drop nor reorder blocks.
        ASSERT_EQ(item.kind, Command::Data);
        ASSERT_EQ(item.block->count, 1u);
        ASSERT_EQ(item.block->packets[0].Toa(), 0x1000 + i);
    }
    EXPECT_EQ(p->Pop().kind, Command::Stop);
}

TEST(DataPipeline, DestroyingARunningPipelineEndsItsRun) {
    for (int round = 0; round < 3; ++round) {
        auto p = factory::CreateToaSortPipeline();
        p->Start();
        // No entry ends its shutter and Stop() is not called, so the destructor meets a run with
        // blocks still held or queued. The test passes by not hanging or crashing; the second
        // round also takes one item first.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(p->Push(Entry(Shutter(0x100 + 0x10000 * i, {0x1000 + 0x100000 * std::uint64_t(i)}))));
        if (round == 1) (void)p->Pop();
        p.reset();
    }
    auto idle = factory::CreateBinningPipeline<BinWriterCountSums>({10, 4, 1});
    ASSERT_TRUE(idle->Push(Entry(Shutter(0x100, {0x1000}))));
    idle.reset();  // never started
}

TEST(DataPipeline, SortedPipelineGivesTheLastBlockTheKindOfItsList) {
    auto p = factory::CreateToaSortPipeline();
    const auto out = RunToEnd(*p, Entries({Shutter(0x100, {0x1010, 0x1000})}, {true}));
    // A single item is both the last block and the end of the run. A consumer must therefore look
    // at has_block before it leaves on a Stop, and at ends_shutter rather than the kind to find
    // the end of a shutter.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, Command::Stop);  // released by the stop, though it ends its shutter
    EXPECT_TRUE(out[0].has_block);
    EXPECT_TRUE(out[0].ends_shutter);
    EXPECT_EQ(out[0].shutter_start, 0x1000u);
    ASSERT_EQ(out[0].count, 2u);
    EXPECT_EQ(out[0].Packets()[0].Toa(), 0x1000u);
    EXPECT_EQ(out[0].Packets()[1].Toa(), 0x1010u);
}

TEST(DataPipeline, SlicesOfNoWholePacketConvertWhatTheyHold) {
    LogCapture log;
    auto p = factory::CreateToaExtensionPipeline();
    std::vector<std::byte> first = Shutter(0x100, {0x1000, 0x1001});
    first.resize(first.size() + 4);  // a tail that is no packet
    std::vector<std::byte> tiny(3);  // no whole packet, and it ends the shutter
    std::vector<std::byte> next = Shutter(0x900, {0x9005});
    // The tail is ignored with a warning in the log, and the first block keeps its two pixels.
    // Three blocks and the Stop item make four outputs.
    const auto out = RunToEnd(*p, Entries({first, tiny, next}, {false, true, true}));
    EXPECT_TRUE(log.Has("Data block not divisible by packet size"));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].block->count, 2u);
    EXPECT_EQ(out[0].block->packets[1].Toa(), 0x1001u);
    // The short slice is an empty block of its shutter that still ends it ...
    EXPECT_EQ(out[1].block->count, 0u);
    EXPECT_TRUE(out[1].block->ends_shutter);
    EXPECT_EQ(out[1].block->shutter_start, 0x1000u);
    // ... so the next slice takes a new shutter start.
    EXPECT_EQ(out[2].block->shutter_start, 0x9000u);
    EXPECT_EQ(out[2].block->packets[0].Toa(), 0x9005u);
}

TEST(DataPipeline, AnEmptyLastSliceEndsItsScanLine) {
    auto p = factory::CreateBinningPipeline<BinWriterCountSums>({0x10, 4, 2});
    // With a dwell time of 0x10 the hits at 0x1000 and 0x1011 fall in bins 0 and 1 of the first
    // line, and 0x2035 is 0x35 past its start and falls in bin 3 of the second. The empty slices
    // bring no hits but close the remaining bins.
    const std::vector<std::byte> none;
    const auto out = RunToEnd(*p, Entries({Shutter(0x100, {0x1000, 0x1011}), none, Shutter(0x200, {0x2035}), none},
                                          {false, true, false, true}));
    std::vector<std::uint64_t> bins;
    // Bins are joined over all items, since which item a bin arrives in is not part of the check.
    for (const auto& item : out)
        bins.insert(bins.end(), item.result.begin(), item.result.end());
    EXPECT_EQ(bins, (std::vector<std::uint64_t>{1, 1, 0, 0, 0, 0, 0, 1}));
}

TEST(DataPipeline, ATerminateEntryAloneEndsTheRunLikeAStop) {
    auto p = factory::CreateBinningPipeline<BinWriterCountSums>({0x10, 2, 1});
    p->Start();
    ASSERT_TRUE(p->Push(Entry(Shutter(0x100, {0x1000, 0x1001, 0x1015}))));
    p->SendTerminateCommand();
    auto first = p->Pop();
    EXPECT_EQ(first.kind, Command::Data);
    EXPECT_TRUE(first.result.empty());  // held by the sorter until the end
    auto end = p->Pop();
    EXPECT_EQ(end.kind, Command::Terminate);
    // The hits at 0x1000 and 0x1001 are in bin 0, which the hit at 0x1015 closes. Bin 1 holds that
    // hit but is not given out, because no end of shutter arrived to close it.
    EXPECT_EQ(end.result, (std::vector<std::uint64_t>{2}));  // the line is cut short: one bin closed
    EXPECT_FALSE(p->Push(Entry(Shutter(0x200, {0x2000}))));
    // A requested termination is no failure, so Stop() has nothing to throw.
    EXPECT_NO_THROW(p->Stop());
}

TEST(DataPipeline, ItemsOfUnknownKindOrWithoutSliceFailTheRun) {
    for (int c = 0; c < 2; ++c) {
        auto p = factory::CreateToaExtensionPipeline();
        p->Start();
        // Push() accepts both entries without looking at them; the run itself finds the fault and
        // ends with Terminate.
        DataEntry e = c == 0 ? DataEntry{static_cast<Command>(7), std::make_unique<ArenaSlice>()}
                             : DataEntry{Command::Data, nullptr};
        ASSERT_TRUE(p->Push(std::move(e)));
        EXPECT_EQ(p->Pop().kind, Command::Terminate);
        EXPECT_THROW(p->Stop(), std::runtime_error);
    }
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
// oneTBB moves items into and out of its token buffers inside the library, where
// ThreadSanitizer does not see the ordering; the filter bodies themselves are annotated.
extern "C" const char* __tsan_default_suppressions() { return "race:tbb::detail::d1::token_helper\n"; }
#endif
