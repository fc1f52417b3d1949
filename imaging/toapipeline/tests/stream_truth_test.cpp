// Converters, extension and sorter against the stream generator's ground truth.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>

#include "test_support.hpp"
#include "tpx3_pipeline/converters.hpp"
#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "tpx3_pipeline/memory_allocator.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"
#include "velk/streamgen/streamgen.hpp"

namespace {

namespace sg = velk::streamgen;
namespace sgt = velk::streamgen::tpx3;
using namespace tpx3_pipeline::raw_pkt_converter;
using dd_toa_tot::Packet;
using dd_toa_tot::PacketView;
using tpx3_pipeline::detail::ConvertKernel;

// Compares field by field because the converter's packet and the generator's hit are different
// types.
bool Same(const Packet& p, const sgt::Hit& h) {
    return p.Address() == h.address && p.Tot() == h.tot && p.Toa() == h.toa;
}

// Offset and length count bytes from the start of the stream. The last flag marks the slice that
// closes its shutter.
struct Cut {
    std::size_t offset, length;
    bool last;
};

// What the pipeline's conversion step does: one converter over all slices; after a slice that
// ends a shutter the next slice supplies a new shutter start.
std::vector<PacketView> ConvertAll(const sgt::DdStream& s, const std::vector<Cut>& cuts) {
    // The converter lives across the loop because its state has to carry from slice to slice. A
    // new one per slice would lose the time reference whenever a cut falls between a timestamp and
    // its pixels.
    dd_toa_tot::Logic<> logic;
    std::vector<PacketView> views;
    for (const auto& c : cuts) {
        views.push_back(logic.ProcessTpx3Packets(s.bytes.data() + c.offset, s.bytes.data() + c.offset + c.length));
        if (c.last) {
            // The flag is set here from the cut list. The new start is requested only after the
            // closing slice has been converted, so it applies to the slice that follows.
            views.back().ends_shutter = true;
            logic.RequestShutterStart();
        }
    }
    return views;
}

// Views and cuts pair up by index. Hits are gathered over the whole stream, while TDC times are
// gathered per shutter and compared once its last slice has been added, since a cut can split them
// between slices.
void ExpectTruth(const sgt::DdStream& s, const std::vector<Cut>& cuts, const std::vector<PacketView>& views) {
    std::vector<Packet> got;
    std::size_t shutter = 0;
    std::array<std::vector<std::uint64_t>, 3> tdc;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const auto& v = views[i];
        // Stops before the index runs past the list, which a surplus slice after the final shutter
        // would cause.
        ASSERT_LT(shutter, s.shutters.size());
        EXPECT_EQ(v.shutter_start, s.shutters[shutter].start) << "slice " << i << " shutter " << shutter;
        got.insert(got.end(), v.packets.get(), v.packets.get() + v.count);
        for (int k = 0; k < 3; ++k)
            tdc[k].insert(tdc[k].end(), v.tdc[k].begin(), v.tdc[k].end());
        if (cuts[i].last) {
            EXPECT_EQ(tdc, s.shutters[shutter].tdc) << "shutter " << shutter;
            // Emptied so that the next shutter's comparison does not include these times.
            tdc = {};
            ++shutter;
        }
    }
    // Fails if the cuts did not close every shutter in the stream.
    EXPECT_EQ(shutter, s.shutters.size());
    // Equal sizes are required first, because the loop uses one index for both lists.
    ASSERT_EQ(got.size(), s.hits.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(Same(got[i], s.hits[i]))
            << "hit " << i << ": truth toa 0x" << std::hex << s.hits[i].toa << " got 0x" << got[i].Toa();
}

std::vector<Cut> FromSlices(const std::vector<sg::Slice>& slices) {
    std::vector<Cut> cuts;
    for (const auto& s : slices)
        cuts.push_back({s.offset, s.length, s.last});
    return cuts;
}

// Cuts every shutter at `count` random packet borders (slices may be empty).
std::vector<Cut> RandomCuts(const sgt::DdStream& s, std::size_t count, std::uint64_t seed) {
    sg::Rng rng(seed);
    std::vector<Cut> cuts;
    for (const auto& sh : s.shutters) {
        // A shutter of n packets has n + 1 borders, counting both ends, hence the + 1 below. Cuts
        // at multiples of six bytes never split a packet.
        const std::size_t packets = (sh.byte_end - sh.byte_begin) / 6;
        std::vector<std::size_t> at;
        for (std::size_t i = 0; i < count; ++i)
            at.push_back(sh.byte_begin + 6 * rng.Below(packets + 1));
        // The shutter end is added as the final border, so count cuts make count + 1 slices. In a
        // shutter of 60 bytes, cuts at 12 and 12 give lengths 12, 0 and 48, and only the last
        // slice closes it.
        at.push_back(sh.byte_end);
        std::sort(at.begin(), at.end());
        std::size_t from = sh.byte_begin;
        for (std::size_t k = 0; k < at.size(); ++k) {
            cuts.push_back({from, at[k] - from, k + 1 == at.size()});
            from = at[k];
        }
    }
    return cuts;
}

struct DdCase {
    const char* name;
    sgt::DdConfig config;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const DdCase& c, std::ostream* os) { *os << c.name; }

std::vector<DdCase> DdCases() {
    std::vector<DdCase> cases;
    // The other two cases start as copies of this one, so a change here reaches them too unless
    // they override the field.
    sgt::DdConfig base;
    base.seed = 11;
    base.shutters = 3;
    base.hits_per_shutter = 30000;
    base.tdcs_per_shutter = 40;
    base.stream.max_disorder = 6400;
    base.stream.noop_packets = 20;
    base.stream.leading_pixels = 5;
    cases.push_back({"disorder_tdc_noop_leading", base});

    sgt::DdConfig wrap = base;
    wrap.seed = 12;
    // 16-bit coarse wraps every 1.6 ms; long shutters and gaps cross the 32-bit wrap (107 s).
    wrap.first_start = (std::uint64_t{0xFFFF0000} & ~0xFull) * 16;
    wrap.shutter_length = 64000000;  // 100 ms
    // A gap of 2^30 coarse ticks is a quarter of the 32-bit range.
    wrap.shutter_gap = (std::uint64_t{1} << 30) * 16;
    wrap.stream.leading_pixels = 0;
    // 0x7FFF0 is 0x7FFF coarse ticks in ToA units, just under half the 16-bit range. Taking off
    // 0x1000 ticks and 64 units leaves 458672. Beyond half the range, a late hit could not be told
    // from one a wrap ahead.
    wrap.stream.max_disorder = 0x7FFF0 - 0x1000 * 16 - 64;
    wrap.stream.timestamp_interval = 0x800;
    cases.push_back({"wraps_and_large_disorder", wrap});

    sgt::DdConfig zero = base;
    zero.seed = 13;
    // At time zero there is nothing below to extend into, so a wrong step backwards would come out
    // as a huge time.
    zero.first_start = 0;  // shutter opens at time zero
    zero.stream.max_disorder = 0;
    zero.stream.leading_pixels = 3;
    cases.push_back({"opens_at_zero_in_order", zero});
    return cases;
}

class DdTruth : public ::testing::TestWithParam<DdCase> {};

class DdKernels : public ::testing::TestWithParam<std::tuple<DdCase, ConvertKernel>> {
protected:
    // Skipping in SetUp keeps the test body from running on a processor without the kernel.
    // TearDown still runs.
    void SetUp() override {
        const ConvertKernel kernel = std::get<1>(GetParam());
        if (!tpx3_pipeline::detail::KernelAvailable(kernel))
            GTEST_SKIP() << "kernel " << tpx3_pipeline::detail::KernelName(kernel)
                         << " not supported by this processor";
    }
    // The forced kernel is a global setting that outlives the fixture, so it is reset here, also
    // after a failed or skipped test.
    void TearDown() override { tpx3_pipeline::detail::ForceKernel(ConvertKernel::Auto); }
};

// Full transfers of the provider, random lengths, zero-length ends, and random cuts.
std::vector<std::vector<Cut>> CutPlans(const sgt::DdStream& stream) {
    std::vector<std::vector<Cut>> plans = {
        FromSlices(sgt::SliceDd(stream, {})),
        FromSlices(sgt::SliceDd(stream, {.max_bytes = 6000, .min_bytes = 6, .seed = 3})),
        FromSlices(sgt::SliceDd(stream, {.max_bytes = 600, .min_bytes = 0, .seed = 4, .exact_fill_zlp = true})),
    };
    // The counts grow as 3, 12, 27 and 48 cuts per shutter, going from long slices to short ones.
    for (std::uint64_t seed = 1; seed <= 4; ++seed)
        plans.push_back(RandomCuts(stream, 3 * seed * seed, seed));
    return plans;
}

TEST_P(DdKernels, ConvertAndExtendAtManyCuts) {
    const auto stream = sgt::GenerateDd(std::get<0>(GetParam()).config);
    // The kernel has to be forced before ConvertAll, which builds its converter inside.
    tpx3_pipeline::detail::ForceKernel(std::get<1>(GetParam()));
    for (const auto& cuts : CutPlans(stream)) {
        ExpectTruth(stream, cuts, ConvertAll(stream, cuts));
        // An ASSERT in the helper leaves only the helper, so the test has to stop itself or it
        // would go on with the next plan.
        if (HasFatalFailure()) return;
    }
    // The views were temporaries and are gone by now, so arena memory still in use would mean that
    // a block was not returned.
    EXPECT_EQ(ArenaAllocatorSingleton::GetInstance()->InUse(), 0u);
}

// The packet count is asserted before the packets are indexed, since the inner loop reads both
// blocks up to it. TDC times and shutter start are compared as well, so a kernel that gets only
// the pixels right does not pass.
void ExpectSameViews(const std::vector<PacketView>& got, const std::vector<PacketView>& scalar) {
    ASSERT_EQ(got.size(), scalar.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].count, scalar[i].count) << "slice " << i;
        for (std::size_t k = 0; k < got[i].count; ++k)
            ASSERT_EQ(got[i].packets[k], scalar[i].packets[k]) << "slice " << i << " packet " << k;
        EXPECT_EQ(got[i].shutter_start, scalar[i].shutter_start) << "slice " << i;
        EXPECT_EQ(got[i].tdc, scalar[i].tdc) << "slice " << i;
    }
}

// Packet for packet the output of the scalar kernel, at every cut plan.
TEST_P(DdKernels, AgreeWithTheScalarKernel) {
    const auto stream = sgt::GenerateDd(std::get<0>(GetParam()).config);
    for (const auto& cuts : CutPlans(stream)) {
        // Both runs use the same cuts, each with a converter of its own, so the kernel is the only
        // difference between them.
        tpx3_pipeline::detail::ForceKernel(ConvertKernel::Scalar);
        const auto scalar = ConvertAll(stream, cuts);
        tpx3_pipeline::detail::ForceKernel(std::get<1>(GetParam()));
        ExpectSameViews(ConvertAll(stream, cuts), scalar);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, DdKernels,
                         ::testing::Combine(::testing::ValuesIn(DdCases()), ::testing::ValuesIn(tpx3_test::kKernels)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    tpx3_pipeline::detail::KernelName(std::get<1>(info.param));
                         });

// Pixels with arbitrary coarse times (steps of any size and sign between neighbours, so every
// difference the kernels sign-extend occurs), between timestamps near zero, near the 32-bit wrap
// and far from both: each kernel gives what the scalar one gives.
class KernelAgreement : public ::testing::TestWithParam<ConvertKernel> {
protected:
    void TearDown() override { tpx3_pipeline::detail::ForceKernel(ConvertKernel::Auto); }
};

TEST_P(KernelAgreement, ArbitraryPixelTimesAsTheScalarKernel) {
    const ConvertKernel kernel = GetParam();
    if (!tpx3_pipeline::detail::KernelAvailable(kernel))
        GTEST_SKIP() << "kernel " << tpx3_pipeline::detail::KernelName(kernel) << " not supported by this processor";
    std::mt19937_64 rng(17);
    std::vector<std::byte> bytes;
    // The values lie at zero, a little above it, at the middle of the 32-bit range and just below
    // its wrap.
    for (std::uint32_t ts : {0x0u, 0x30000u, 0x7FFFFFFFu, 0xFFFFFFF0u, 0x12345u}) {
        tpx3_test::Put(bytes, tpx3_test::TimestampWord(ts));
        std::uint32_t previous = ts;
        for (int i = 0; i < 5000; ++i) {
            // Mostly arbitrary steps; every seventh a step right at or next to the half-window.
            static constexpr std::uint32_t kEdges[] = {0x7FFF, 0x8000, 0x8001, 0x7FFE, 0xFFFF, 0x0000};
            // Keeping 46 random bits leaves the two type bits at zero, which makes the word a
            // pixel packet.
            std::uint64_t word = rng() & ((std::uint64_t{1} << 46) - 1);  // a pixel
            if (i % 7 == 3) {
                // The sum wraps at 16 bits: 0xFFF0 + 0x8001 becomes 0x7FF1. Read as signed
                // differences, 0x7FFF is the largest step forward, 0x8001 is -32767 and 0xFFFF is
                // -1, while 0x8000 lies exactly halfway.
                const std::uint32_t coarse = (previous + kEdges[rng() % 6]) & 0xFFFF;
                // Only bits 4 to 19, the coarse time, are replaced. The other pixel bits stay
                // random.
                word = (word & ~(std::uint64_t{0xFFFF} << 4)) | (std::uint64_t{coarse} << 4);
            }
            previous = static_cast<std::uint32_t>(word >> 4) & 0xFFFF;
            tpx3_test::Put(bytes, word);
        }
    }
    std::vector<Cut> cuts;
    for (std::size_t at = 0, k = 0; at < bytes.size(); k++) {
        // Slice lengths run from 1 to 997 packets in a scattered order, 1 for k = 0 and 132 for k
        // = 1, so vector loops meet many different remainders. The minimum trims the final slice
        // to the bytes left.
        const std::size_t len = std::min(bytes.size() - at, 6 * (1 + (k * 131) % 997));
        cuts.push_back({at, len, false});
        at += len;
    }
    // Only the bytes are filled in, which is enough for ConvertAll. The reference is the scalar
    // output, not a ground truth.
    sgt::DdStream stream;
    stream.bytes = bytes;
    tpx3_pipeline::detail::ForceKernel(ConvertKernel::Scalar);
    const auto scalar = ConvertAll(stream, cuts);
    tpx3_pipeline::detail::ForceKernel(kernel);
    ExpectSameViews(ConvertAll(stream, cuts), scalar);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelAgreement, ::testing::ValuesIn(tpx3_test::kKernels),
                         [](const auto& info) { return std::string(tpx3_pipeline::detail::KernelName(info.param)); });

TEST_P(DdTruth, SortedAcrossBlocksAsTheMainSortReleasesThem) {
    auto config = GetParam().config;
    config.distinct_toas = true;  // the order after sorting is then unique
    const auto stream = sgt::GenerateDd(config);
    const auto cuts = FromSlices(sgt::SliceDd(stream, {.max_bytes = 60000, .min_bytes = 6, .seed = 9}));
    auto views = ConvertAll(stream, cuts);
    tpx3_pipeline::ToaSorter sorter;
    std::vector<Packet> out;
    // Takes the list by value, so the released blocks are freed once their packets have been
    // copied.
    auto take = [&](std::list<PacketView> blocks) {
        for (auto& b : blocks)
            out.insert(out.end(), b.packets.get(), b.packets.get() + b.count);
    };
    for (auto& v : views) {
        // Each block is sorted on its own before it is pushed, and the sorter then orders across
        // blocks. The view is moved away in the next line and must not be used after that.
        tpx3_pipeline::SortPacketBlock(v);
        sorter.PushPacketBlock(std::move(v));
        auto it = sorter.FindNearestSortableBlock();
        // The end iterator means that no block can be released yet, because later ones may still
        // hold earlier hits.
        if (it != sorter.GetLastBlockEnd()) take(sorter.SortUpTo(it));
    }
    // No more blocks will come, so whatever the sorter still holds is released.
    take(sorter.SortUpTo(sorter.GetLastBlockEnd()));
    const auto truth = stream.SortedHits();
    ASSERT_EQ(out.size(), truth.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_TRUE(Same(out[i], truth[i])) << "sorted hit " << i;
}

INSTANTIATE_TEST_SUITE_P(Generated, DdTruth, ::testing::ValuesIn(DdCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DdTruthTail, SliceWithPartialPacketConvertsItsWholePackets) {
    sgt::DdConfig config;
    config.hits_per_shutter = 500;
    const auto stream = sgt::GenerateDd(config);
    // Dropping 1 to 5 bytes leaves the final packet incomplete in a different way each time, and
    // the whole packets before it stay intact.
    for (std::size_t drop = 1; drop <= 5; ++drop) {
        tpx3_test::LogCapture log;
        dd_toa_tot::Logic<> logic;
        const auto bytes = stream.ShutterBytes(0);
        auto v = logic.ProcessTpx3Packets(bytes.data(), bytes.data() + bytes.size() - drop);
        EXPECT_TRUE(log.Has("Data block not divisible by packet size"));
        // Everything up to the cut packet is there; the cut packet is not.
        const auto last = sgt::Load(bytes.data() + bytes.size() - 6);
        // The lost packet costs a hit only if it was a pixel. Otherwise the hit count stays the
        // same.
        const std::size_t expect = stream.hits.size() - (sgt::TypeOf(last) == sgt::PacketType::kPixel ? 1 : 0);
        ASSERT_EQ(v.count, expect);
        for (std::size_t i = 0; i < v.count; ++i)
            ASSERT_TRUE(Same(v.packets[i], stream.hits[i]));
    }
}

TEST(FbTruth, BothModesAtTheirFrameSlices) {
    for (auto mode : {sgt::FbMode::kToaTot, sgt::FbMode::kItotEvent}) {
        sgt::FbConfig config;
        config.mode = mode;
        config.frames = 3;
        config.hits_per_frame = 20000;
        config.control_packets_per_frame = 30;
        const auto stream = sgt::GenerateFb(config);
        // Both converters are const and serve several frames, so no frame can depend on the one
        // before it.
        const seq_toa_tot::Logic<> toa;
        const seq_itot_event::Logic<> itot;
        for (std::size_t f = 0; f < stream.frames.size(); ++f) {
            const auto bytes = stream.FrameBytes(f);
            if (mode == sgt::FbMode::kToaTot) {
                const auto r = toa.ProcessTpx3Packets(bytes.data(), bytes.data() + bytes.size());
                const auto truth = stream.FrameToaTot(f);
                // Equal counts also show that the control packets mixed into the frame produce no
                // records.
                ASSERT_EQ(r.count, truth.size());
                for (std::size_t i = 0; i < r.count; ++i)
                    ASSERT_TRUE(r.records[i] == Packet(truth[i].address, truth[i].tot, truth[i].toa)) << i;
            } else {
                const auto r = itot.ProcessTpx3Packets(bytes.data(), bytes.data() + bytes.size());
                const auto truth = stream.FrameItotEvent(f);
                ASSERT_EQ(r.count, truth.size());
                for (std::size_t i = 0; i < r.count; ++i)
                    ASSERT_TRUE(r.records[i] ==
                                seq_itot_event::Packet(truth[i].address, truth[i].itot, truth[i].evcount))
                        << i;
            }
        }
    }
}

}  // namespace
