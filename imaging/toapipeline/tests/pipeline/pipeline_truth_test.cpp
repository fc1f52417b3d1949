// The pipelines against the ground truth of generated streams, with the same stream cut into
// slices in many ways: the results must not depend on the cuts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "../test_support.hpp"
#include "pipeline_support.hpp"
#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "tpx3_pipeline/pipeline/factory.hpp"
#include "velk/streamgen/streamgen.hpp"

namespace {

using namespace pipeline_test;
namespace sg = velk::streamgen;
namespace tpx = velk::streamgen::tpx3;
namespace factory = tpx3_pipeline::dd_toa_tot::factory;
using tpx3_pipeline::binning::BinWriterCountSums;
using tpx3_pipeline::binning::BinWriterItotSums;
using tpx3_pipeline::binning::BinWriterPackets;
using tpx3_pipeline::binning::ScanParameters;
using tpx3_pipeline::detail::ConvertKernel;
using tpx3_pipeline::raw_pkt_converter::dd_toa_tot::Packet;

constexpr std::uint32_t kWidth = 40;

// The stream is built on first use and shared by all tests and kernels, so they all work on the
// same bytes. The fixed seed keeps a failure repeatable.
const tpx::DdStream& Stream() {
    static const tpx::DdStream stream = [] {
        tpx::DdConfig c;
        c.seed = 11;
        c.shutters = 3;
        c.hits_per_shutter = 12000;
        c.shutter_length = 3'200'000;  // 5 ms
        c.shutter_gap = 800'000;       // 1.25 ms, beyond the sorting window
        c.tdcs_per_shutter = 25;
        c.address_count = 300;  // pixels repeat within a bin
        // The sorted pipeline is compared hit by hit with one expected order, which equal times
        // would leave undefined.
        c.distinct_toas = true;
        c.stream.max_disorder = 6400;  // 10 us
        c.stream.timestamp_interval = 0x800;
        c.stream.noop_packets = 7;
        return tpx::GenerateDd(c);
    }();
    return stream;
}

// 3,200,000 / 40 = 80,000 ticks per bin, so the 40 bins of a line cover exactly one shutter
// length.
constexpr std::uint64_t kDwell = 3'200'000 / kWidth;

struct Cut {
    const char* name;
    sg::SliceOptions options;
};

// The sizes are multiples of the 6-byte packet, from transfers of 983,040 bytes down to single
// packets. Variants with a zero-length end mark the end of a shutter by an empty slice, so the
// last data slice does not carry the flag itself.
std::vector<Cut> Cuts() {
    return {
        {"full transfers", {0xF0000, 0, 1, false}},
        {"slices of 6000 bytes", {6000, 0, 1, false}},
        {"slices of 1200 bytes, zero-length end", {1200, 0, 1, true}},
        {"random 6..6000 bytes", {6000, 6, 2, false}},
        {"random 6..600 bytes, zero-length ends", {600, 6, 3, true}},
        {"random 6..60 bytes", {60, 6, 4, false}},
        {"one packet per slice, zero-length ends", {6, 0, 5, true}},
    };
}

// The stream's bytes in one arena, cut into entries.
std::vector<DataEntry> Slice(const tpx::DdStream& stream, const sg::SliceOptions& options) {
    // All entries of one call share this arena, and each holds a reference to it, so it lives
    // until the last slice is released, even though the local pointer goes away on return.
    auto arena = ArenaWith(stream.bytes);
    std::vector<DataEntry> entries;
    for (const sg::Slice& s : tpx::SliceDd(stream, options))
        entries.push_back(EntryOver(arena, s.offset, s.length, s.last));
    return entries;
}

// Compares all three fields, so a hit with the right time but a wrong pixel or time over threshold
// also fails.
bool Same(const Packet& p, const tpx::Hit& h) {
    return p.Address() == h.address && p.Tot() == h.tot && p.Toa() == h.toa;
}

// Each pipeline with each conversion kernel the processor runs (the others are skipped).
class PipelineTruth : public ::testing::TestWithParam<ConvertKernel> {
protected:
    void SetUp() override {
        if (!tpx3_pipeline::detail::KernelAvailable(GetParam()))
            GTEST_SKIP() << "kernel " << tpx3_pipeline::detail::KernelName(GetParam())
                         << " not supported by this processor";
        // The forced kernel is a process-wide setting that pipelines created in the test body pick
        // up. TearDown() sets it back to automatic choice so that it does not leak into later
        // tests.
        tpx3_pipeline::detail::ForceKernel(GetParam());
    }
    void TearDown() override { tpx3_pipeline::detail::ForceKernel(ConvertKernel::Auto); }
};

TEST_P(PipelineTruth, UnsortedPipelineGivesEveryHitTdcAndShutterStart) {
    const tpx::DdStream& stream = Stream();
    for (const Cut& cut : Cuts()) {
        SCOPED_TRACE(cut.name);
        auto p = factory::CreateToaExtensionPipeline();
        const auto out = RunToEnd(*p, Slice(stream, cut.options));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().kind, Command::Stop);

        // These run over the whole stream, not per item: shutter is the one being read, hit the
        // next expected index, and tdc gathers the current shutter's values from as many blocks as
        // the cut produced.
        std::size_t shutter = 0;
        std::size_t hit = 0;
        std::array<std::vector<std::uint64_t>, 3> tdc;
        // Leaves out the last item, which is the Stop already checked and holds no block in this
        // pipeline.
        for (std::size_t i = 0; i + 1 < out.size(); ++i) {
            const auto& block = out[i].block;
            ASSERT_TRUE(block.has_value());
            ASSERT_LT(shutter, stream.shutters.size());
            // Every block must carry the start of its shutter, including those cut from the
            // middle, which hold no information from the shutter's first slice.
            ASSERT_EQ(block->shutter_start, stream.shutters[shutter].start) << "item " << i;
            for (const Packet& pk : block->Packets()) {
                ASSERT_LT(hit, stream.hits.size());
                ASSERT_TRUE(Same(pk, stream.hits[hit])) << "hit " << hit;
                ++hit;
            }
            for (int k = 0; k < 3; ++k)
                tdc[k].insert(tdc[k].end(), block->tdc[k].begin(), block->tdc[k].end());
            EXPECT_EQ(out[i].kind, block->ends_shutter ? Command::EndOfShutter : Command::Data);
            // The end flag is what moves the comparison on to the next shutter. By then exactly
            // the hits up to hit_end must have arrived: fewer means lost hits, more means hits
            // taken from the next shutter.
            if (block->ends_shutter) {
                EXPECT_EQ(hit, stream.shutters[shutter].hit_end);
                EXPECT_EQ(tdc, stream.shutters[shutter].tdc);
                tdc = {};
                ++shutter;
            }
        }
        EXPECT_EQ(hit, stream.hits.size());
        EXPECT_EQ(shutter, stream.shutters.size());
    }
}

TEST_P(PipelineTruth, SortedPipelineGivesEveryHitInTimeOrder) {
    const tpx::DdStream& stream = Stream();
    // The expected order is made once from the generated hits, independent of the pipeline's own
    // sorter and of the cuts.
    const std::vector<tpx::Hit> sorted = stream.SortedHits();
    for (const Cut& cut : Cuts()) {
        if (cut.options.max_bytes == 6)
            continue;  // thousands of held one-packet blocks: slow, and the 6..60 cut covers it
        SCOPED_TRACE(cut.name);
        auto p = factory::CreateToaSortPipeline();
        const auto out = RunToEnd(*p, Slice(stream, cut.options));
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().kind, Command::Stop);

        std::size_t hit = 0;
        std::size_t shutter = 0;
        std::array<std::vector<std::uint64_t>, 3> tdc;
        // Unlike in the unsorted test the last item is included, since the Stop item may carry the
        // last sorted block.
        for (const auto& item : out) {
            if (!item.has_block) {
                // An item without a block is allowed at the very end and nowhere else; the address
                // comparison tells whether this is the last element.
                EXPECT_EQ(&item, &out.back());
                continue;
            }
            ASSERT_LT(shutter, stream.shutters.size());
            EXPECT_EQ(item.shutter_start, stream.shutters[shutter].start);
            for (const Packet& pk : item.Packets()) {
                ASSERT_LT(hit, sorted.size());
                ASSERT_TRUE(Same(pk, sorted[hit])) << "hit " << hit;
                ++hit;
            }
            for (int k = 0; k < 3; ++k)
                tdc[k].insert(tdc[k].end(), item.tdc[k].begin(), item.tdc[k].end());
            // Uses the flag and not the kind, because a block released by the stop has the kind
            // Stop although it ends its shutter.
            if (item.ends_shutter) {
                EXPECT_EQ(tdc, stream.shutters[shutter].tdc);
                tdc = {};
                ++shutter;
            }
        }
        EXPECT_EQ(hit, sorted.size());
        EXPECT_EQ(shutter, stream.shutters.size());
    }
}

// All bins of all items, with the per-pixel records re-based to one array.
struct AllBins {
    std::vector<std::uint64_t> counts, itots;
    // One record per pixel and bin, in bin order; each entry of bins is an index into this array
    // and a number of records.
    std::vector<tpx::BinPixel> pixels;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bins;
};

AllBins Expected(const tpx::DdStream& stream) {
    AllBins e;
    for (std::size_t s = 0; s < stream.shutters.size(); ++s) {
        const tpx::LineBins line = tpx::BinLine(stream, s, kDwell, kWidth);
        e.counts.insert(e.counts.end(), line.event_counts.begin(), line.event_counts.end());
        e.itots.insert(e.itots.end(), line.itot_sums.begin(), line.itot_sums.end());
        // Taken before the line's pixels are appended, since the generator counts each line's
        // spans from 0. If the lines so far hold 500 records, a span {0, 3} of the next line
        // becomes {500, 3}.
        const auto base = static_cast<std::uint32_t>(e.pixels.size());
        for (const auto& [first, count] : line.bins)
            e.bins.emplace_back(base + first, count);
        e.pixels.insert(e.pixels.end(), line.pixels.begin(), line.pixels.end());
    }
    return e;
}

TEST_P(PipelineTruth, BinningPipelinesGiveEveryLineItsBins) {
    const tpx::DdStream& stream = Stream();
    const AllBins expected = Expected(stream);
    // Guards the reference itself: 40 bins for each of 3 shutters make 120, empty bins included.
    ASSERT_EQ(expected.counts.size(), kWidth * stream.shutters.size());
    // One scan line per shutter, so the height is the number of shutters.
    const ScanParameters scan{kDwell, kWidth, static_cast<std::uint32_t>(stream.shutters.size())};
    for (const Cut& cut : Cuts()) {
        if (cut.options.max_bytes == 6) continue;  // as for the sorted pipeline
        SCOPED_TRACE(cut.name);
        {
            auto p = factory::CreateBinningPipeline<BinWriterCountSums>(scan);
            const auto out = RunToEnd(*p, Slice(stream, cut.options));
            std::vector<std::uint64_t> counts;
            // An item may close no bin, part of a line or bins of several lines, depending on the
            // cut. Joining the results in order removes that difference, and the total must match
            // whatever the cut was.
            for (const auto& item : out)
                counts.insert(counts.end(), item.result.begin(), item.result.end());
            EXPECT_EQ(counts, expected.counts);
        }
        {
            auto p = factory::CreateBinningPipeline<BinWriterItotSums>(scan);
            const auto out = RunToEnd(*p, Slice(stream, cut.options));
            std::vector<std::uint64_t> itots;
            for (const auto& item : out)
                itots.insert(itots.end(), item.result.begin(), item.result.end());
            EXPECT_EQ(itots, expected.itots);
        }
        {
            auto p = factory::CreateBinningPipeline<BinWriterPackets>(scan);
            const auto out = RunToEnd(*p, Slice(stream, cut.options));
            AllBins got;
            for (const auto& item : out) {
                const auto& r = item.result;
                // The three per-bin arrays run in parallel, one entry per bin, so a shorter one
                // would shift every later bin in the joined result.
                ASSERT_EQ(r.event_counts.size(), r.bins.size());
                ASSERT_EQ(r.itot_sums.size(), r.bins.size());
                // Spans count from 0 again in each item, so next restarts here while base moves
                // them to their place in the joined array. It is read before this item's records
                // are added, as in Expected().
                std::uint32_t next = 0;
                const auto base = static_cast<std::uint32_t>(got.pixels.size());
                for (const auto& b : r.bins) {
                    ASSERT_EQ(b.first, next);  // contiguous, bin after bin
                    next += b.count;
                    got.bins.emplace_back(base + b.first, b.count);
                }
                // The spans must use up all records: together with the check in the loop this
                // rules out gaps, overlaps and records that belong to no bin.
                ASSERT_EQ(next, r.packets.size());
                for (const auto& [address, v] : r.packets)
                    got.pixels.push_back({address, v.count, v.itot});
                got.counts.insert(got.counts.end(), r.event_counts.begin(), r.event_counts.end());
                got.itots.insert(got.itots.end(), r.itot_sums.begin(), r.itot_sums.end());
            }
            EXPECT_EQ(got.counts, expected.counts);
            EXPECT_EQ(got.itots, expected.itots);
            // Both sides are re-based to one array, so equal spans also prove that each bin's
            // records came out whole and in the right place.
            EXPECT_EQ(got.bins, expected.bins);
            EXPECT_EQ(got.pixels, expected.pixels);
        }
    }
}

// The kernel's name becomes the suffix of each test's name, so a failure shows which kernel caused
// it. GoogleTest requires these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Kernels, PipelineTruth,
                         ::testing::Values(ConvertKernel::Scalar, ConvertKernel::Avx2, ConvertKernel::Avx512),
                         [](const auto& info) { return std::string(tpx3_pipeline::detail::KernelName(info.param)); });

}  // namespace
