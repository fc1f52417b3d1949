// Extension of pixel, timestamp and TDC times; conversion of whole streams cut into slices.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>

#include "test_support.hpp"
#include "tpx3_pipeline/converters.hpp"
#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "tpx3_pipeline/memory_allocator.hpp"
#include "tpx3_pipeline/toa_extend.hpp"

namespace {

using namespace tpx3_pipeline::raw_pkt_converter;
using namespace tpx3_pipeline::raw_pkt_converter::dd_toa_tot;
using intrinsics::Extend;
using intrinsics::LastToa;

// Checks how the short time fields of raw packets are widened to full times against the last known
// time, first on single words, then on whole generated streams. The stream tests take bytes and
// expected packets from MakeModelStream, feed the bytes to one Logic object slice by slice and
// compare the joined output with the model. Logic carries the last time and the shutter start from
// call to call, so slices must arrive in stream order, and the place of a cut must not change a
// result.
TEST(ToaExtension, PixelWindow) {
    // All fields are coarse ticks of 16 ToA units. The 16-bit value lands in the window from last
    // - 0x8000 to last + 0x7FFF: from 0x10000, 0x8000 stays at 0x8000 but 0x7FFF becomes 0x17FFF.
    // With last = 0x8001 the window starts at 1, so coarse 0 becomes 0x10000.
    struct {
        std::uint64_t last, coarse, expect;
    } cases[] = {
        {0x10000, 0x0005, 0x10005},
        {0x1FFF0, 0x0005, 0x20005},
        {0x18000, 0xFFFF, 0x1FFFF},
        {0x18001, 0x0000, 0x20000},
        {0x10000, 0x8000, 0x8000},
        {0x10000, 0x7FFF, 0x17FFF},
        // Near zero the window starts at zero: no value below zero.
        {0, 0x9000, 0x9000},
        {0, 0xFFFF, 0xFFFF},
        {0x7FFF, 0xFFFF, 0xFFFF},
        {0x8000, 0xFFFF, 0xFFFF},
        {0x8001, 0x0000, 0x10000},
        {0x100, 0x0000, 0x0},
    };
    for (const auto& c : cases) {
        Metadata m;
        // The coarse field sits above four fine bits. Setting those to 7 shows that they do not
        // leak into the returned time, which is in whole coarse ticks.
        const std::uint64_t v = (c.coarse << 4) | 0x7;
        EXPECT_EQ(Extend(HeaderMask{0xFF}, v, LastToa{c.last}, m).get(), c.expect)
            << std::hex << c.last << " " << c.coarse;
        EXPECT_EQ(intrinsics::ExtendPixel(c.last, static_cast<std::uint32_t>(c.coarse)), c.expect);
    }
}

TEST(ToaExtension, TimestampsTdcsAndShutterStart) {
    // Control packets carry 32 bits of coarse time, placed in the 2^32-tick window that starts at
    // last - 0x7FFF, or at zero if that would be negative. From 0x100008000 the time 0x10 is
    // 0x7FF0 ticks old and stays in its period; from 0x100010000 it would be 0xFFF0 ticks old, so
    // it moves on to 0x200000010.
    struct {
        std::uint64_t last, t, expect;
    } cases[] = {
        {0x100001000, 0x2000, 0x100002000},
        {0x1FFFFFF00, 0x10, 0x200000010},
        {0x100010000, 0x10, 0x200000010},
        {0x100008000, 0x10, 0x100000010},
        {0, 0x1234, 0x1234},
        {0x10, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        Metadata m;
        const std::uint64_t v = tpx3_test::TimestampWord(c.t);
        EXPECT_EQ(Extend(HeaderMask{0x00}, v, LastToa{c.last}, m).get(), c.expect) << std::hex << c.last;
        for (const auto& l : m.tdc)
            EXPECT_TRUE(l.empty());
    }

    Metadata m;
    const std::uint64_t tdc = tpx3_test::TdcWord(0b101, 0x2000);
    EXPECT_EQ(Extend(HeaderMask{0x00}, tdc, LastToa{0x100001000}, m).get(), 0x100001000u);
    EXPECT_EQ(m.tdc[0], std::vector<std::uint64_t>{0x1000020000});
    EXPECT_TRUE(m.tdc[1].empty());
    EXPECT_EQ(m.tdc[2], std::vector<std::uint64_t>{0x1000020000});

    // The all-ones word also has the control bits and all three TDC flags set, so it has to be
    // recognised as a no-op before the flags are read, or it would add three false TDC times.
    Metadata none;
    EXPECT_EQ(Extend(HeaderMask{0x00}, 0xFFFFFFFFFFFF, LastToa{0x1234}, none).get(), 0x1234u);
    for (const auto& l : none.tdc)
        EXPECT_TRUE(l.empty());

    // The shutter start uses the same extension as a timestamp and is then multiplied by 16, which
    // gives ToA units.
    EXPECT_EQ(intrinsics::ShutterStartOf(0, tpx3_test::TimestampWord(0x1234)), 0x12340u);
    EXPECT_EQ(intrinsics::ShutterStartOf(0x100008000, tpx3_test::TimestampWord(0x10)), 0x1000000100u);
    EXPECT_EQ(intrinsics::ShutterStartOf(0x100010000, tpx3_test::TimestampWord(0x10)), 0x2000000100u);
}

TEST(ToaExtension, LateControlTimeAfterPeriodBoundaryLandsInThePast) {
    // L just past a 2^32-tick boundary: a control time a little older than L lies in the previous
    // 2^32 period; only a time older than L - 0x7FFF goes to the next one.
    struct {
        std::uint64_t last, t, expect;
    } cases[] = {
        {0x100000010, 0xFFFFFFF0, 0xFFFFFFF0},  {0x100000000, 0xFFFF8001, 0xFFFF8001},  // exactly L - 0x7FFF
        {0x100000000, 0xFFFF8000, 0x1FFFF8000},                                         // one tick older
        {0x300007FFE, 0xFFFFFFFF, 0x2FFFFFFFF}, {0x100000010, 0x5, 0x100000005},
    };
    // Each late time goes through the timestamp, TDC and shutter start paths, which must agree on
    // the period. The TDC path returns the old last time, so its extended value is read from the
    // metadata instead.
    for (const auto& c : cases) {
        Metadata m;
        EXPECT_EQ(Extend(HeaderMask{0x00}, tpx3_test::TimestampWord(c.t), LastToa{c.last}, m).get(), c.expect)
            << std::hex << c.last << " " << c.t;
        EXPECT_EQ(Extend(HeaderMask{0x00}, tpx3_test::TdcWord(0b100, c.t), LastToa{c.last}, m).get(), c.last);
        EXPECT_EQ(m.tdc[2], std::vector<std::uint64_t>{c.expect * 16}) << std::hex << c.last << " " << c.t;
        EXPECT_EQ(intrinsics::ShutterStartOf(c.last, tpx3_test::TimestampWord(c.t)), c.expect * 16)
            << std::hex << c.last << " " << c.t;
    }

    // In a stream: pixels cross the boundary, then a late timestamp and a late TDC arrive; the
    // pixels behind them stay in the new period instead of jumping 2^32 ticks ahead.
    std::vector<std::byte> b;
    tpx3_test::Put(b, tpx3_test::TimestampWord(0xFFFFFF00));
    tpx3_test::Put(b, tpx3_test::PixelWord(1, 1, (0x100000010ull << 4) | 1));
    // This moves the last time back to 0xFFFFFFF8. Had it gone to 0x1FFFFFFF8, the next pixel,
    // whose coarse field is 0x0020, would have come out as 0x200000020.
    tpx3_test::Put(b, tpx3_test::TimestampWord(0xFFFFFFF8));
    tpx3_test::Put(b, tpx3_test::PixelWord(2, 2, (0x100000020ull << 4) | 2));
    tpx3_test::Put(b, tpx3_test::TdcWord(0b001, 0xFFFFFFFC));
    tpx3_test::Put(b, tpx3_test::PixelWord(3, 3, (0x100000030ull << 4) | 3));
    Logic<> logic;
    const auto v = logic.ProcessTpx3Packets(b.data(), b.data() + b.size());
    EXPECT_EQ(v.shutter_start, 0xFFFFFF00ull * 16);
    ASSERT_EQ(v.count, 3u);
    EXPECT_EQ(v.packets[0].Toa(), (0x100000010ull << 4) | 1);
    EXPECT_EQ(v.packets[1].Toa(), (0x100000020ull << 4) | 2);
    EXPECT_EQ(v.packets[2].Toa(), (0x100000030ull << 4) | 3);
    EXPECT_EQ(v.tdc[0], std::vector<std::uint64_t>{0xFFFFFFFCull * 16});
    // The last pixel sets the final state; the late TDC in front of it did not move the last time.
    EXPECT_EQ(logic.GetLastToa().get(), 0x100000030u);
}

TEST(ToaExtension, UnsupportedMasks) {
    Metadata m;
    struct {
        std::uint32_t mask;
        const char* text;
    } cases[] = {{0x0F, "Encountered Timepix3 packet with unsupported header CFG"},
                 {0xF0, "Encountered Timepix3 packet with unsupported header UNKNOWN"}};
    for (const auto& c : cases) {
        try {
            // The exception type and the exact text are both checked, and reaching the next line
            // means that nothing was thrown.
            Extend(HeaderMask{c.mask}, 0, LastToa{5}, m);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // std::domain_error derives from std::logic_error, so this mask is rejected differently from
    // the two above, which give a std::runtime_error.
    EXPECT_THROW(Extend(HeaderMask{0x01}, 0, LastToa{5}, m), std::domain_error);
}

// Whole streams ---------------------------------------------------------------------------------

struct Collected {
    std::vector<Packet> packets;
    std::array<std::vector<std::uint64_t>, 3> tdc;
    std::vector<std::uint64_t> shutter_starts;
};

// Converts the stream cut at the given packet-aligned offsets with one converter.
Collected ConvertSlices(const std::vector<std::byte>& bytes, const std::vector<std::size_t>& cuts) {
    // One converter serves all slices, because a slice may begin with pixels that can only be
    // extended from the last time of the slice before it.
    Logic<> logic;
    Collected c;
    std::size_t from = 0;
    // There is one more slice than there are cuts, the last one running to the end of the bytes.
    // Cuts must be ascending; two equal cuts give an empty slice, which is converted too.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        auto v = logic.ProcessTpx3Packets(bytes.data() + from, bytes.data() + to);
        c.packets.insert(c.packets.end(), v.packets.get(), v.packets.get() + v.count);
        for (int k = 0; k < 3; ++k)
            c.tdc[k].insert(c.tdc[k].end(), v.tdc[k].begin(), v.tdc[k].end());
        c.shutter_starts.push_back(v.shutter_start);
        from = to;
    }
    return c;
}

// Returns sorted byte offsets at multiples of 6, the packet size. Repeats are kept and give empty
// slices. The packet count must not be zero because it is used as a divisor.
std::vector<std::size_t> RandomCuts(std::size_t packets, std::size_t count, unsigned seed, bool first_at_start) {
    std::mt19937 rng(seed);
    std::vector<std::size_t> cuts;
    for (std::size_t i = 0; i < count; ++i)
        cuts.push_back((rng() % packets) * 6);
    std::sort(cuts.begin(), cuts.end());
    // upper_bound finds the first cut above zero, so this drops the cuts at offset 0, which would
    // make the first slice empty.
    if (first_at_start) cuts.erase(cuts.begin(), std::upper_bound(cuts.begin(), cuts.end(), std::size_t{0}));
    return cuts;
}

// The ASSERT macros leave only this helper, not the calling test. The size check has to come first
// because the loop indexes both vectors.
void ExpectMatchesTruth(const tpx3_test::ModelStream& s, const Collected& c) {
    ASSERT_EQ(c.packets.size(), s.packets.size());
    for (std::size_t i = 0; i < s.packets.size(); ++i)
        ASSERT_EQ(c.packets[i], s.packets[i])
            << "packet " << i << " truth toa " << std::hex << s.packets[i].Toa() << " got " << c.packets[i].Toa();
    EXPECT_EQ(c.tdc, s.tdc);
    for (auto st : c.shutter_starts)
        EXPECT_EQ(st, s.shutter_start);
}

using tpx3_pipeline::detail::ConvertKernel;
using SlicingParam = std::tuple<tpx3_test::ModelOptions, ConvertKernel>;

class StreamSlicing : public ::testing::TestWithParam<SlicingParam> {};

TEST_P(StreamSlicing, EveryCutGivesTheTruth) {
    const auto& [options, kernel] = GetParam();
    if (!tpx3_pipeline::detail::KernelAvailable(kernel))
        GTEST_SKIP() << "kernel " << tpx3_pipeline::detail::KernelName(kernel) << " not supported by this processor";
    tpx3_test::KernelScope scope(kernel);
    const auto s = tpx3_test::MakeModelStream(options);
    // Six bytes make one packet, so this counts pixels, control words and no-ops alike.
    const std::size_t n = s.bytes.size() / 6;
    // The first block must hold the first control packet; the lead pixels are 3 packets.
    const std::size_t lead = (options.lead_pixels + 1) * 6;
    ExpectMatchesTruth(s, ConvertSlices(s.bytes, {}));
    for (unsigned seed = 1; seed <= 6; ++seed) {
        auto cuts = RandomCuts(n, seed * 37, seed, true);
        // With three lead pixels, lead is 24 bytes. Cuts below it are removed, while a cut at
        // exactly 24 stays, since the first slice then ends with the timestamp.
        cuts.erase(cuts.begin(), std::lower_bound(cuts.begin(), cuts.end(), lead));
        ExpectMatchesTruth(s, ConvertSlices(s.bytes, cuts));
    }
    // Small cuts everywhere around the SIMD group sizes, and empty slices.
    std::vector<std::size_t> cuts;
    // Slice lengths cycle through 1 to 17 packets, so group borders fall at many different places
    // within the slices.
    for (std::size_t at = lead, k = 0; at < s.bytes.size(); at += 6 * (1 + (k++ % 17)))
        cuts.push_back(at);
    cuts.push_back(cuts.back());
    ExpectMatchesTruth(s, ConvertSlices(s.bytes, cuts));
}

tpx3_test::ModelOptions Opt(std::uint64_t start, std::uint64_t gap_every, std::uint64_t disorder, unsigned seed) {
    tpx3_test::ModelOptions o;
    o.start_coarse = start;
    o.gap_every = gap_every;
    o.disorder = disorder;
    o.seed = seed;
    o.pixels = 40000;
    return o;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamSlicing,
                         ::testing::Combine(::testing::Values(
                                                // from near zero, four gaps of 2^30 ticks cross the 32-bit wrap
                                                Opt(0x100, 8000, 0x2000, 1),
                                                // far from zero from the start, no gaps, little disorder
                                                Opt(0x12345678, 0, 0x100, 2),
                                                // large disorder, close to the window
                                                Opt(0x50000, 10000, 0x70000, 3),
                                                // shutter opening right at zero
                                                Opt(0, 10000, 0x800, 4)),
                                            ::testing::ValuesIn(tpx3_test::kKernels)),
                         [](const auto& info) {
                             // Combine varies the last parameter fastest, so dividing by the
                             // number of kernels gives the index of the options: test 4 of three
                             // kernels belongs to options 1. The kernel name then makes each test
                             // name unique.
                             return std::to_string(info.index / tpx3_test::kKernels.size()) + "_" +
                                    tpx3_pipeline::detail::KernelName(std::get<1>(info.param));
                         });

TEST(StreamSlicing, SecondShutterTakesItsOwnStart) {
    tpx3_test::ModelOptions o = Opt(0x4000, 0, 0x100, 5);
    o.pixels = 2000;
    auto first = tpx3_test::MakeModelStream(o);
    Logic<> logic;
    auto v1 = logic.ProcessTpx3Packets(first.bytes.data(), first.bytes.data() + first.bytes.size());
    EXPECT_EQ(v1.shutter_start, first.shutter_start);
    // Without this request the converter would keep reporting the first shutter start. The last
    // time is kept, and the new shutter is extended from it.
    logic.RequestShutterStart();

    // The next shutter opens later; its lead pixels precede its first timestamp.
    const std::uint64_t open = first.packets.back().Toa() / 16 + 0x3000;
    std::vector<std::byte> b;
    tpx3_test::Put(b, tpx3_test::PixelWord(1, 1, open * 16 - 0x100));
    tpx3_test::Put(b, tpx3_test::TimestampWord(open));
    tpx3_test::Put(b, tpx3_test::PixelWord(2, 2, open * 16 + 0x100));
    auto v2 = logic.ProcessTpx3Packets(b.data(), b.data() + b.size());
    EXPECT_EQ(v2.shutter_start, open * 16);
    ASSERT_EQ(v2.count, 2u);
    EXPECT_EQ(v2.packets[0].Toa(), open * 16 - 0x100);
    EXPECT_EQ(v2.packets[1].Toa(), open * 16 + 0x100);
}

// The packet views of a test go away when it ends, so space still in use here would belong to an
// array that was not given back.
TEST(StreamSlicing, RingIsEmptyAfterwards) { EXPECT_EQ(ArenaAllocatorSingleton::GetInstance()->InUse(), 0u); }

}  // namespace
