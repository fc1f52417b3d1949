/*
 * Feeds hand-built packet blocks straight into the bin writers, with no pipeline or threads around
 * them, and compares the bins each call returns with values worked out by hand. Block() builds one
 * block with its shutter start and end flag, and List() wraps it in the list that ProduceBins()
 * takes. A writer keeps its open line between calls, so the order of calls within a test matters:
 * a bin comes out of the call that closes it, which may be later than the call that brought its
 * hits. The last tests cover the per-pixel table and the scan parameter checks.
 */
#include "tpx3_pipeline/binning/bin_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "tpx3_pipeline/pipeline/factory.hpp"

namespace {

using namespace tpx3_pipeline::binning;
using tpx3_pipeline::raw_pkt_converter::dd_toa_tot::AllocatePacketArray;

struct Hit {
    std::uint32_t address;
    std::uint32_t tot;
    std::uint64_t toa;
};

PacketView Block(std::uint64_t shutter_start, const std::vector<Hit>& hits, bool ends_shutter = false) {
    PacketView v;
    v.packets = AllocatePacketArray(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i)
        v.packets[i] = Packet(hits[i].address, hits[i].tot, hits[i].toa);
    v.count = hits.size();
    v.shutter_start = shutter_start;
    v.ends_shutter = ends_shutter;
    return v;
}

// Builds the list by push_back of a moved view, since an initializer list would have to copy its
// elements.
std::list<PacketView> List(PacketView v) {
    std::list<PacketView> l;
    l.push_back(std::move(v));
    return l;
}

constexpr ScanParameters kScan{10, 4, 2};  // dwell 10, width 4

// The example of a line: bins [1000,1010) 2 hits, [1010,1020) 1, [1020,1030) 0, [1030,1040) 1;
// the hit at 1040 closes the last bin and is dropped.
const std::vector<Hit> kExampleHits = {{7, 3, 1000}, {8, 5, 1009}, {7, 11, 1010}, {9, 13, 1039}, {7, 17, 1040}};

TEST(BinWriter, ExampleLineForEveryWriter) {
    BinWriterCountSums counts(kScan);
    EXPECT_EQ(counts.ProduceBins(List(Block(1000, kExampleHits))), (std::vector<std::uint64_t>{2, 1, 0, 1}));
    EXPECT_EQ(counts.State(), BinWriterCountSums::kLineDone);
    // LineEnd() is inclusive: 1000 + 4 bins * 10 ticks - 1 = 1039, so the example hit at 1040 is
    // the first time past the line.
    EXPECT_EQ(counts.LineStart(), 1000u);
    EXPECT_EQ(counts.LineEnd(), 1039u);

    BinWriterItotSums itot(kScan);
    EXPECT_EQ(itot.ProduceBins(List(Block(1000, kExampleHits))), (std::vector<std::uint64_t>{8, 11, 0, 13}));

    BinWriterPackets packets(kScan);
    const BinnedData d = packets.ProduceBins(List(Block(1000, kExampleHits)));
    EXPECT_EQ(d.event_counts, (std::vector<std::uint64_t>{2, 1, 0, 1}));
    EXPECT_EQ(d.itot_sums, (std::vector<std::uint64_t>{8, 11, 0, 13}));
    // Each span is the index of the bin's first pixel record and the number of its records. The
    // empty third bin is {3, 0}: it takes no records but keeps its place, and the fourth bin
    // starts at the same index.
    EXPECT_EQ(d.bins, (std::vector<BinSpan>{{0, 2}, {2, 1}, {3, 0}, {3, 1}}));
    EXPECT_EQ(d.packets, (std::vector<BinPacket>{{7, {1, 3}}, {8, {1, 5}}, {7, {1, 11}}, {9, {1, 13}}}));

    // The line is done: later hits of the same shutter, and its end, add nothing.
    EXPECT_TRUE(counts.ProduceBins(List(Block(1000, {{1, 1, 1001}}, true))).empty());
}

TEST(BinWriter, EndOfShutterClosesTheRestOfTheLine) {
    // With dwell 10 the hit at 1002 falls in bin 0 and those at 1012 and 1015 in bin 1. The first
    // hit in bin 1 is what closes bin 0; bin 1 stays open with its two hits until the next call.
    BinWriterCountSums w(kScan);
    // Hits in bins 0 and 1: only bin 0 is closed by this item.
    EXPECT_EQ(w.ProduceBins(List(Block(1000, {{1, 1, 1002}, {1, 1, 1012}, {2, 1, 1015}}))),
              (std::vector<std::uint64_t>{1}));
    // The block that ends the shutter closes bin 1 with its hits and bins 2 and 3 empty.
    EXPECT_EQ(w.ProduceBins(List(Block(1000, {}, true))), (std::vector<std::uint64_t>{2, 0, 0}));
    EXPECT_EQ(w.State(), BinWriterCountSums::kLineDone);
}

TEST(BinWriter, HitsBeforeTheShutterStartAreNotCountedAndItemsMayCloseNoBin) {
    BinWriterCountSums w(kScan);
    // The hits at 990 and 999 lie before the start at 1000 and are skipped without closing the
    // line, even though 999 follows a counted hit. The hits at 1001 and 1003 stay in the open bin
    // 0, so nothing is returned yet.
    EXPECT_TRUE(w.ProduceBins(List(Block(1000, {{1, 1, 990}, {1, 1, 1001}, {1, 1, 999}, {1, 1, 1003}}))).empty());
    EXPECT_TRUE(w.ProduceBins({}).empty());
    // The hit at time 5 is skipped too, and the end of the shutter then releases the two hits held
    // since the first call plus three empty bins.
    EXPECT_EQ(w.ProduceBins(List(Block(1000, {{1, 1, 5}}, true))), (std::vector<std::uint64_t>{2, 0, 0, 0}));
}

TEST(BinWriter, PixelRecordsFollowFirstHitsOncePerBinWithoutGaps) {
    BinWriterPackets w({100, 3, 1});
    // Each time over threshold is a different power of two, so a sum tells exactly which hits went
    // into it: pixel 3 gets 2 + 16 = 18 in the first bin and 32 + 128 = 160 in the second. Its
    // record starts afresh in the second bin and does not carry over.
    const BinnedData d = w.ProduceBins(List(Block(
        0, {{5, 1, 0}, {3, 2, 10}, {5, 4, 20}, {7, 8, 30}, {3, 16, 40}, {3, 32, 150}, {9, 64, 160}, {3, 128, 170}},
        true)));
    EXPECT_EQ(d.event_counts, (std::vector<std::uint64_t>{5, 3, 0}));
    EXPECT_EQ(d.itot_sums, (std::vector<std::uint64_t>{31, 224, 0}));
    EXPECT_EQ(d.bins, (std::vector<BinSpan>{{0, 3}, {3, 2}, {5, 0}}));
    EXPECT_EQ(d.packets, (std::vector<BinPacket>{{5, {2, 5}}, {3, {2, 18}}, {7, {1, 8}}, {3, {2, 160}}, {9, {1, 64}}}));
}

TEST(BinWriter, PixelTableKeepsEveryAddressOnceAlsoBeyondTheDirectRange) {
    // Every 16-bit address and some wider ones, twice over, in an order that mixes them: more
    // records than a 16-bit index holds.
    std::vector<std::uint32_t> order;
    for (std::uint32_t a = 0; a < 65536; ++a) {
        // The multiplier is odd, so the product modulo 65536 visits each 16-bit address exactly
        // once, in scattered order. With the 66 wider addresses added this gives 65602 different
        // records.
        order.push_back((a * 40503u) & 0xFFFF);
        if (a % 1000 == 0) order.push_back(0x10000 + a);
    }
    BinWriterPackets::BinData table;
    for (int round = 0; round < 3; ++round) {
        for (int pass = 0; pass < 2; ++pass)
            for (std::uint32_t a : order)
                table.Assign(Packet(a, pass + 1, 0));
        ASSERT_EQ(table.Size(), order.size());
        const auto records = table.Records();
        for (std::size_t i = 0; i < order.size(); ++i) {
            ASSERT_EQ(records[i].first, order[i]) << i;
            ASSERT_EQ(records[i].second, (PacketValue{2, 3})) << i;
        }
        // The next round repeats the same addresses on the cleared table; an entry surviving
        // Clear() would show up there as a wrong count, sum or position.
        table.Clear();
        EXPECT_EQ(table.Size(), 0u);
    }
}

TEST(BinWriter, LinesOpenAtStartZeroAfterEveryShutterEndAndWhenTheStartChanges) {
    BinWriterCountSums w({10, 2, 3});
    // A shutter opening at time 0 is a line like any other.
    EXPECT_EQ(w.ProduceBins(List(Block(0, {{1, 1, 0}, {1, 1, 5}, {1, 1, 12}}, true))),
              (std::vector<std::uint64_t>{2, 1}));
    // An empty shutter brings no shutter start of its own, yet still yields its line.
    EXPECT_EQ(w.ProduceBins(List(Block(0, {}, true))), (std::vector<std::uint64_t>{0, 0}));
    // A line left open when the next one starts is closed first; nothing leaks into the next.
    EXPECT_EQ(w.ProduceBins(List(Block(100, {{1, 1, 104}, {1, 1, 104}}))), (std::vector<std::uint64_t>{}));
    // The change of start from 100 to 200 closes the old line as {2, 0}, then the new shutter
    // gives {1, 0}. One call can thus return bins of two lines, oldest first.
    EXPECT_EQ(w.ProduceBins(List(Block(200, {{1, 1, 201}}, true))), (std::vector<std::uint64_t>{2, 0, 1, 0}));
}

TEST(BinWriter, AHitBeforeTheCurrentBinClosesTheLine) {
    BinWriterCountSums w(kScan);
    // The hit at 1025 closes bins 0 and 1 and opens bin 2, [1020, 1030). The hit at 1005 belongs
    // to a bin already given out, so the line ends there, and the hit at 1035 is not counted
    // although it would fit bin 3.
    EXPECT_EQ(w.ProduceBins(List(Block(1000, {{1, 1, 1025}, {1, 1, 1005}, {1, 1, 1035}}))),
              (std::vector<std::uint64_t>{0, 0, 1, 0}));
    EXPECT_EQ(w.State(), BinWriterCountSums::kLineDone);
}

TEST(BinWriter, LinesAtTheEndOfTheTimeRangeStillEnd) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    BinWriterCountSums w({10, 4, 1});
    // The line would nominally end 40 ticks after kMax - 25, which is past the largest 64-bit
    // time. The first hit is 5 ticks into the line and so belongs to bin 0.
    const auto bins = w.ProduceBins(List(Block(kMax - 25, {{1, 1, kMax - 20}, {1, 1, kMax - 1}}, true)));
    ASSERT_EQ(bins.size(), 4u);
    EXPECT_EQ(bins[0], 1u);
    EXPECT_EQ(w.State(), BinWriterCountSums::kLineDone);
}

TEST(BinWriter, UnusableScanParametersAreRefused) {
    const struct {
        ScanParameters scan;
        const char* text;
    } cases[] = {
        {{0, 4, 2}, "Scan dwell time must be at least one tick of 1.5625 ns."},
        {{10, 0, 2}, "Scan width must be at least one bin."},
        {{10, 4, 0}, "Scan height must be at least one line."},
        {{std::uint64_t{1} << 63, 2, 1}, "Scan line of width x dwell time exceeds the 64-bit time range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(ScanParametersProblem(c.scan), c.text);
        // Takes the construction as a callable so that each writer type and the factory go through
        // the same check: it must throw std::invalid_argument with the very text that
        // ScanParametersProblem() returns.
        auto expect_refused = [&](auto make) {
            try {
                make();
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.text);
            }
        };
        expect_refused([&] { BinWriterCountSums w(c.scan); });
        expect_refused([&] { BinWriterItotSums w(c.scan); });
        expect_refused([&] { BinWriterPackets w(c.scan); });
        expect_refused([&] {
            (void)tpx3_pipeline::dd_toa_tot::factory::CreateBinningPipeline<BinWriterPackets>(c.scan);
        });
    }
    // Here width times dwell time is 2^64 - 2, which still fits, and a null pointer means that
    // there is no problem to report.
    EXPECT_EQ(ScanParametersProblem({(std::uint64_t{1} << 63) - 1, 2, 1}), nullptr);
}

}  // namespace
