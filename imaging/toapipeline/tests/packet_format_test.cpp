// Packet layouts, header masks and the three converters.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "test_support.hpp"
#include "tpx3_pipeline/converters.hpp"
#include "tpx3_pipeline/memory_allocator.hpp"

namespace {

using namespace tpx3_pipeline::raw_pkt_converter;
using tpx3_test::LogCapture;
using tpx3_test::Put;

// Builds a raw block as the converters receive it, one 6-byte packet per word, in the order given.
std::vector<std::byte> Words(std::initializer_list<std::uint64_t> words) {
    std::vector<std::byte> out;
    for (auto w : words)
        Put(out, w);
    return out;
}

// Returns the message of a std::exception, or a marker when nothing was thrown, so one string
// comparison checks both that a call failed and why.
template <typename Fn>
std::string ErrorText(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The mask holds one byte per packet: 0xFF marks a data packet and 0x00 none, so 0x00FF00FF counts
// 2. A byte with only some bits set is refused, even when another byte is a valid 0xFF as in
// 0x0F00FF00.
TEST(HeaderMask, DataPacketCount) {
    EXPECT_EQ(DataPacketCount(HeaderMask{0x00FF00FF}), 2);
    EXPECT_EQ(DataPacketCount(HeaderMask{0}), 0);
    EXPECT_EQ(DataPacketCount(HeaderMask{0xFFFFFFFF}), 4);
    EXPECT_EQ(DataPacketCount(HeaderMask{0xFF}), 1);
    for (std::uint32_t bad : {0x0Fu, 0xF0u, 0x0F00FF00u, 0x01000000u})
        EXPECT_THROW(
            {
                try {
                    DataPacketCount(HeaderMask{bad});
                } catch (const std::domain_error& e) {
                    EXPECT_STREQ(e.what(), "Header mask contains unsupported packet type!");
                    throw;
                }
            },
            std::domain_error)
            << std::hex << bad;
}

// Both converters read the same word in different ways. The address sits at bit 30 and a 10-bit
// field at bit 20 for both. Below that, one takes all 20 bits as toa, the other takes 14 bits from
// bit 4 as itot. So the word 1 gives toa 1 but an itot record of zeros, and in the third row the
// low 0x5 shows up in the toa alone.
TEST(FrameBasedConverters, FieldLayouts) {
    const seq_toa_tot::Logic<> toa;
    const seq_itot_event::Logic<> itot;
    struct Case {
        std::uint64_t v;
        dd_toa_tot::Packet toa;
        seq_itot_event::Packet itot;
    } cases[] = {
        {1, {0, 0, 1}, {0, 0, 0}},
        {0x3FFFFFFFFFFF, {0xFFFF, 0x3FF, 0xFFFFF}, {0xFFFF, 0x3FFF, 0x3FF}},
        // address 0xABCD, tot/evcount 0x155, itot 0x2AAA, low bits of the 20-bit toa
        {(0xABCDull << 30) | (0x155ull << 20) | (0x2AAAull << 4) | 0x5,
         {0xABCD, 0x155, (0x2AAAull << 4) | 0x5},
         {0xABCD, 0x2AAA, 0x155}},
    };
    for (const auto& c : cases) {
        const auto bytes = Words({c.v});
        const auto a = toa.ProcessTpx3Packets(bytes.data(), bytes.data() + bytes.size());
        ASSERT_EQ(a.count, 1u);
        EXPECT_EQ(a.records[0], c.toa) << std::hex << c.v;
        const auto b = itot.ProcessTpx3Packets(bytes.data(), bytes.data() + bytes.size());
        ASSERT_EQ(b.count, 1u);
        EXPECT_EQ(b.records[0], c.itot) << std::hex << c.v;
    }
}

TEST(FrameBasedConverters, ControlSkippedOthersRefusedTailIgnored) {
    const seq_toa_tot::Logic<> toa;
    const seq_itot_event::Logic<> itot;
    // The top two bits of the 48-bit word select the type. 0x10 has 00 and is a pixel;
    // 0xC00000000000 has 11 and is a control packet, which is skipped without an error.
    auto ok = Words({0x10, 0xC00000000000ull | 0x1234});
    auto r = toa.ProcessTpx3Packets(ok.data(), ok.data() + ok.size());
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.records.size(), 1u);
    // The capacity covers both packets of the block, although the skipped one leaves no record.
    EXPECT_GE(r.records.capacity(), 2u);
    EXPECT_EQ(itot.ProcessTpx3Packets(ok.data(), ok.data() + ok.size()).count, 1u);

    for (std::uint64_t bad : {std::uint64_t{1} << 46, std::uint64_t{2} << 46}) {
        // A good pixel comes first, so the refusal has to happen in the middle of a block and not
        // just on its first word.
        auto b = Words({0x10, bad});
        EXPECT_EQ(ErrorText([&] { toa.ProcessTpx3Packets(b.data(), b.data() + b.size()); }),
                  "Header mask contains unsupported packet type!");
        EXPECT_THROW(itot.ProcessTpx3Packets(b.data(), b.data() + b.size()), std::domain_error);
    }

    auto odd = Words({0x11, 0x22, 0x33});
    // 13 bytes are two whole packets and one byte over. The third word is cut away, so the last
    // record must be 0x22.
    odd.resize(13);
    LogCapture log;
    r = toa.ProcessTpx3Packets(odd.data(), odd.data() + odd.size());
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.records[1].Toa(), 0x22u);
    EXPECT_TRUE(log.Has("Data block not divisible by packet size"));
    EXPECT_EQ(toa.ProcessTpx3Packets(odd.data(), odd.data() + 5).count, 0u);
}

// Data-driven converter ------------------------------------------------------------------------

using tpx3_test::PixelWord;
using tpx3_test::TdcWord;
using tpx3_test::TimestampWord;

// The converter is passed by reference because it carries its last time, shutter start and pending
// request from one block to the next.
dd_toa_tot::PacketView Convert(dd_toa_tot::Logic<>& logic, const std::vector<std::byte>& b) {
    return logic.ProcessTpx3Packets(b.data(), b.data() + b.size());
}

TEST(DataDrivenConverter, ShutterStartFromFirstControlPacketAndLeadPixels) {
    // Three pixels in front of the first control packet: the shutter start comes from the fourth
    // packet, and the three pixels extend relative to it (L is 0 at the start of a stream).
    const std::uint64_t open = 0x123456;  // coarse ticks
    const std::uint64_t s = open * 16;
    // A pixel word holds only 20 bits of time, 16 coarse and 4 fine, and the rest is filled in
    // from a reference. s - 0x7FFF0 is 0x7FFF coarse ticks before the start, just inside half of
    // the 0x10000 range, so it still extends backwards to the right value.
    auto b = Words({PixelWord(1, 2, s - 0x50), PixelWord(3, 4, s + 0x7), PixelWord(5, 6, s - 0x7FFF0),
                    TimestampWord(open), PixelWord(7, 8, s + 0x123)});
    dd_toa_tot::Logic<> logic;
    auto v = Convert(logic, b);
    EXPECT_EQ(v.shutter_start, s);
    EXPECT_EQ(logic.ShutterStart(), s);
    EXPECT_FALSE(logic.NeedShutterStart());
    EXPECT_FALSE(v.ends_shutter);
    ASSERT_EQ(v.count, 4u);
    EXPECT_EQ(v.packets[0], dd_toa_tot::Packet(1, 2, s - 0x50));
    EXPECT_EQ(v.packets[1], dd_toa_tot::Packet(3, 4, s + 0x7));
    EXPECT_EQ(v.packets[2], dd_toa_tot::Packet(5, 6, s - 0x7FFF0));
    EXPECT_EQ(v.packets[3], dd_toa_tot::Packet(7, 8, s + 0x123));
    // The last time is kept in coarse ticks, without the 4 fine bits: s + 0x123 is 0x1234683,
    // which gives 0x123468.
    EXPECT_EQ(logic.GetLastToa().get(), (s + 0x123) >> 4);

    // The next block keeps the stored shutter start and needs no control packet.
    auto b2 = Words({PixelWord(9, 9, s + 0x1000)});
    auto v2 = Convert(logic, b2);
    EXPECT_EQ(v2.shutter_start, s);
    ASSERT_EQ(v2.count, 1u);
    EXPECT_EQ(v2.packets[0].Toa(), s + 0x1000);
}

TEST(DataDrivenConverter, AllOnesWordGivesNoShutterStart) {
    // The all-ones word is neither pixel nor control: the shutter start comes from the first real
    // control packet behind it, at the start of a stream and in a later shutter.
    constexpr std::uint64_t kAllOnes = 0xFFFFFFFFFFFFull;
    const std::uint64_t open = 0x123456;  // coarse ticks
    const std::uint64_t s = open * 16;
    dd_toa_tot::Logic<> logic;
    // The all-ones word has 11 in its top bits like a control packet, so it needs a test of its
    // own. Of the five words only the two pixels become packets.
    auto b = Words({kAllOnes, PixelWord(1, 2, s - 0x50), kAllOnes, TimestampWord(open), PixelWord(3, 4, s + 0x10)});
    auto v = Convert(logic, b);
    EXPECT_EQ(v.shutter_start, s);
    ASSERT_EQ(v.count, 2u);
    EXPECT_EQ(v.packets[0], dd_toa_tot::Packet(1, 2, s - 0x50));
    EXPECT_EQ(v.packets[1], dd_toa_tot::Packet(3, 4, s + 0x10));
    EXPECT_EQ(logic.GetLastToa().get(), (s + 0x10) >> 4);

    logic.RequestShutterStart();
    const std::uint64_t open2 = open + 0x5000;
    // A TDC packet serves as the first control packet just as a timestamp does. Here it gives the
    // shutter start and also enters its time in list 0, in fine ticks, hence the factor 16.
    auto b2 = Words({kAllOnes, TdcWord(0b001, open2), PixelWord(5, 6, open2 * 16 + 0x20)});
    auto v2 = Convert(logic, b2);
    EXPECT_EQ(v2.shutter_start, open2 * 16);
    EXPECT_EQ(v2.tdc[0], std::vector<std::uint64_t>{open2 * 16});
    ASSERT_EQ(v2.count, 1u);
    EXPECT_EQ(v2.packets[0].Toa(), open2 * 16 + 0x20);

    // All-ones words and pixels only: there is no control packet to take the start from.
    logic.RequestShutterStart();
    const auto l = logic.GetLastToa();
    auto b3 = Words({kAllOnes, PixelWord(7, 8, open2 * 16 + 0x30), kAllOnes});
    EXPECT_EQ(ErrorText([&] { Convert(logic, b3); }), "Timepix3 buffer is too short to contain a single packet");
    // The failed call changes nothing: the request is still pending, and the last time and the
    // earlier shutter start stay, so a later block with a control packet can serve the request.
    EXPECT_TRUE(logic.NeedShutterStart());
    EXPECT_EQ(logic.GetLastToa(), l);
    EXPECT_EQ(logic.ShutterStart(), open2 * 16);
}

TEST(DataDrivenConverter, FirstPixelsNearZeroNeverExtendBelowZero) {
    // Shutter opens at coarse 0x10. A pixel more than half the 16-bit range after it would wrap
    // below zero with an unclamped window; near zero the window is 0 ... 0xFFFF instead.
    auto b = Words({PixelWord(0, 0, 0x5 * 16 + 3), TimestampWord(0x10), PixelWord(0, 0, 0x9000 * 16),
                    PixelWord(0, 0, 0xFFF0 * 16 + 1)});
    dd_toa_tot::Logic<> logic;
    auto v = Convert(logic, b);
    ASSERT_EQ(v.count, 3u);
    EXPECT_EQ(v.shutter_start, 0x100u);
    EXPECT_EQ(v.packets[0].Toa(), 0x5u * 16 + 3);
    EXPECT_EQ(v.packets[1].Toa(), 0x9000u * 16);
    EXPECT_EQ(v.packets[2].Toa(), 0xFFF0u * 16 + 1);
}

TEST(DataDrivenConverter, ControlPacketsAndTdcLists) {
    const std::uint64_t open = 0x100001000;
    // The TDC mask picks the lists: 0b101 enters its time in lists 0 and 2, 0b010 in list 1. The
    // all-ones word would have every mask bit set if it were read as a TDC packet, so a single
    // entry in each list shows that it was ignored.
    auto b = Words({TimestampWord(open), TdcWord(0b101, 0x2000), 0xFFFFFFFFFFFFull, TdcWord(0b010, 0x1800),
                    PixelWord(1, 1, (0x100002000ull << 4) | 1)});
    dd_toa_tot::Logic<> logic;
    // Gives the converter a reference near 0x100001000 before the first block. The TDC time 0x2000
    // then extends to 0x100002000, or 0x1000020000 in fine ticks, and the later 0x1800 steps back
    // to 0x100001800 and does not jump ahead.
    logic.SetLastToa(dd_toa_tot::Logic<>::LastToa{open});
    auto v = Convert(logic, b);
    ASSERT_EQ(v.count, 1u);
    EXPECT_EQ(v.packets[0].Toa(), (0x100002000ull << 4) | 1);
    EXPECT_EQ(v.tdc[0], std::vector<std::uint64_t>{0x1000020000});
    EXPECT_EQ(v.tdc[1], std::vector<std::uint64_t>{0x1000018000});
    EXPECT_EQ(v.tdc[2], std::vector<std::uint64_t>{0x1000020000});
    EXPECT_EQ(v.shutter_start, 0x1000010000u);
}

TEST(DataDrivenConverter, UnsupportedTypesThrowAndLeaveStateUnchanged) {
    dd_toa_tot::Logic<> logic;
    // Serves the shutter start request first, so the errors below come from the bad word and not
    // from a missing control packet, and L has a value other than zero to compare with.
    auto first = Words({TimestampWord(0x50000), PixelWord(0, 0, 0x50010 * 16)});
    Convert(logic, first);
    const auto l = logic.GetLastToa();
    struct {
        std::uint64_t word;
        const char* text;
    } cases[] = {{std::uint64_t{1} << 46, "Encountered Timepix3 packet with unsupported header CFG"},
                 {std::uint64_t{2} << 46, "Encountered Timepix3 packet with unsupported header UNKNOWN"}};
    for (const auto& c : cases) {
        // Ahead of the bad packet there are pixels and a timestamp that would move L.
        std::vector<std::byte> b;
        for (int i = 0; i < 20; ++i)
            Put(b, PixelWord(0, 0, (0x50020 + i) * 16));
        Put(b, TimestampWord(0x58000));
        Put(b, c.word);
        EXPECT_EQ(ErrorText([&] { Convert(logic, b); }), c.text);
        EXPECT_EQ(logic.GetLastToa(), l);
    }
    // The ring is shared by the whole process. Nothing in use here means the packet arrays of the
    // failed conversions went back to it; it also requires that earlier tests have released
    // theirs.
    EXPECT_EQ(tpx3_pipeline::raw_pkt_converter::ArenaAllocatorSingleton::GetInstance()->InUse(), 0u);
}

TEST(DataDrivenConverter, ShutterStartNeedsControlPacket) {
    dd_toa_tot::Logic<> logic;
    auto pixels = Words({PixelWord(0, 0, 0x10), PixelWord(0, 0, 0x20)});
    EXPECT_EQ(ErrorText([&] { Convert(logic, pixels); }), "Timepix3 buffer is too short to contain a single packet");
    EXPECT_TRUE(logic.NeedShutterStart());

    // A block without a whole packet gives an empty view and keeps the request.
    auto v = logic.ProcessTpx3Packets(pixels.data(), pixels.data());
    EXPECT_EQ(v.count, 0u);
    v = logic.ProcessTpx3Packets(pixels.data(), pixels.data() + 5);
    EXPECT_EQ(v.count, 0u);
    EXPECT_TRUE(logic.NeedShutterStart());

    // After the request is served, a pixel-only block is fine; RequestShutterStart asks again.
    auto with_ctrl = Words({TimestampWord(0x40), PixelWord(0, 0, 0x400)});
    EXPECT_EQ(Convert(logic, with_ctrl).count, 1u);
    // The same pixels that failed above now convert, because the start stored from with_ctrl is
    // used. RequestShutterStart makes them fail again.
    EXPECT_EQ(Convert(logic, pixels).count, 2u);
    logic.RequestShutterStart();
    EXPECT_THROW(Convert(logic, pixels), std::invalid_argument);

    // Reset: L, shutter start back to 0.
    logic.Reset();
    EXPECT_EQ(logic.GetLastToa().get(), 0u);
    EXPECT_EQ(logic.ShutterStart(), 0u);
    EXPECT_TRUE(logic.NeedShutterStart());
}

TEST(DataDrivenConverter, SpanChecks) {
    const dd_toa_tot::Logic<> logic;
    // The bytes are little-endian: 0x34, 0x12 is the coarse time 0x1234, returned times 16 as
    // 0x12340, and the type is in the top two bits of the last byte. 0xC0 is 11, control; 0xBF is
    // 10 with all lower bits set, so a check that looked at other bits would be caught.
    const std::uint8_t ctrl[6] = {0x34, 0x12, 0, 0, 0, 0xC0};
    const std::uint8_t pix[6] = {0, 0, 0, 0, 0, 0xBF};
    EXPECT_TRUE(logic.BeginsWithCtrlPkt(ctrl));
    EXPECT_FALSE(logic.BeginsWithCtrlPkt(pix));
    EXPECT_EQ(logic.ExtractShutterStart(ctrl), 0x12340u);
    for (std::size_t n : {0u, 5u}) {
        EXPECT_EQ(ErrorText([&] { (void)logic.BeginsWithCtrlPkt(std::span(ctrl, n)); }),
                  "Timepix3 buffer is too short to contain a single packet");
        EXPECT_THROW((void)logic.ExtractShutterStart(std::span(ctrl, n)), std::invalid_argument);
    }
}

TEST(DataDrivenConverter, TailBytesLoggedAndIgnored) {
    dd_toa_tot::Logic<> logic;
    auto b = Words({TimestampWord(0x40), PixelWord(1, 1, 0x401), PixelWord(2, 2, 0x402)});
    LogCapture log;
    // 17 bytes are passed, two whole packets and 5 bytes over. The timestamp yields no pixel, so
    // the count is 1 and the cut pixel is missing.
    auto v = logic.ProcessTpx3Packets(b.data(), b.data() + b.size() - 1);
    EXPECT_TRUE(log.Has("Data block not divisible by packet size"));
    ASSERT_EQ(v.count, 1u);
    EXPECT_EQ(v.packets[0].Toa(), 0x401u);
}

TEST(PacketPolicy, CreateViewOnce) {
    // Room for 4 packets is requested but SetCount(1) decides how many the view reports. The
    // packets and the metadata must both be filled in before CreateView, since a policy gives out
    // one view only.
    dd_toa_tot::PacketPolicy policy(4);
    ASSERT_NE(policy.Data(), nullptr);
    policy.Data()[0] = dd_toa_tot::Packet(1, 2, 3);
    policy.SetCount(1);
    policy.Meta().shutter_start = 77;
    policy.Meta().tdc[1].push_back(5);
    auto v = policy.CreateView();
    EXPECT_EQ(v.count, 1u);
    EXPECT_EQ(v.shutter_start, 77u);
    EXPECT_EQ(v.tdc[1], std::vector<std::uint64_t>{5});
    EXPECT_EQ(v.packets[0], dd_toa_tot::Packet(1, 2, 3));
    EXPECT_EQ(ErrorText([&] { policy.CreateView(); }), "View has already been created!");
    EXPECT_THROW(policy.CreateView(), std::logic_error);
}

TEST(PacketPolicy, ArraysComeFromTheRingAndGoBack) {
    auto* ring = ArenaAllocatorSingleton::GetInstance();
    // Usage is compared with this value and not with zero, so other arrays held from the same ring
    // do not matter.
    const std::size_t before = ring->InUse();
    {
        auto a = dd_toa_tot::AllocatePacketArray(10);
        ASSERT_NE(a, nullptr);
        // Only the address is compared with the bounds of the ring; the unique owner stays a,
        // which returns the bytes when the scope ends.
        const auto* p = reinterpret_cast<const std::byte*>(a.get());
        EXPECT_GE(p, ring->Buffer());
        EXPECT_LT(p, ring->Buffer() + ring->Capacity());
        EXPECT_EQ(ring->InUse(), before + dd_toa_tot::PacketArrayBytes(10));
    }
    EXPECT_EQ(ring->InUse(), before);
}

TEST(PacketPolicy, ExhaustedRingFailsTheConversion) {
    auto* ring = ArenaAllocatorSingleton::GetInstance();
    // Hold nearly the whole ring (reserved, never written: it costs no memory).
    const std::size_t room = (ring->Capacity() - ring->InUse()) / 16 - 8;
    auto hog = dd_toa_tot::AllocatePacketArray(room);
    ASSERT_NE(hog, nullptr);
    LogCapture log;
    dd_toa_tot::Logic<> logic;
    std::vector<std::byte> b;
    Put(b, TimestampWord(0x40));
    for (int i = 0; i < 100; ++i)
        Put(b, PixelWord(0, 0, 0x400 + i));
    EXPECT_THROW(Convert(logic, b), std::runtime_error);
    // The array is sized for every word of the block, the timestamp included: 101 * 16 = 1616
    // bytes, and 8 more make 1624.
    EXPECT_TRUE(log.Has("Arena allocator failed to allocate block of size 1624"));
    // The timestamp in the block must not count as the shutter start when the conversion fails.
    // With the request kept, the same block converts in full once the ring has room.
    EXPECT_TRUE(logic.NeedShutterStart());
    hog.reset();
    EXPECT_EQ(Convert(logic, b).count, 100u);
}

// Address space of this process in bytes (VmSize), 0 when unknown.
std::uint64_t AddressSpaceInUse() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::uint64_t kib = 0;
            // The value is given in units of 1024 bytes.
            status >> kib;
            return kib * 1024;
        }
        // Drops the rest of the line, so the next read starts at a key and not at a value. If the
        // file cannot be opened, the loop never runs and 0 is returned.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

TEST(PacketPolicy, UnreservableRingFailsTheConversion) {
    // A fresh child process has no ring yet; with its address space limited well below the ring's
    // size the reservation fails. The conversion must fail with its error, and the process go on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RLIMIT_AS limits address space, so even a reservation that touches no memory counts against
    // it. Exit codes 2 and 3 mean the set-up failed, and only 0 with both rounds printed passes.
    // _Exit skips the flushing of streams and the teardown of statics, which is why stderr is
    // flushed by hand. The brackets in the expected text are escaped because it is a regular
    // expression.
    EXPECT_EXIT(
        {
            const std::uint64_t in_use = AddressSpaceInUse();
            rlimit limit{};
            if (in_use == 0 || getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
            limit.rlim_cur = in_use + (std::uint64_t{1} << 30);  // room for the heap, not for the ring
            if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
            dd_toa_tot::Logic<> logic;
            std::vector<std::byte> b;
            Put(b, TimestampWord(0x40));
            for (int i = 0; i < 100; ++i)
                Put(b, PixelWord(0, 0, 0x400 + i));
            std::string outcome;
            for (int round = 0; round < 2; ++round) {  // a later conversion fails the same way
                // A capture for each round, so the second refusal has to be logged again and
                // cannot pass on the message of the first.
                LogCapture log;
                const std::string error = ErrorText([&] { Convert(logic, b); });
                const bool logged = log.Has("Arena allocator failed to allocate block of size 1624");
                // The outcome is gathered as text because the parent process sees only the exit
                // code and stderr of the child.
                outcome += "[" + error + "; logged " + (logged ? "yes" : "no") + "; request kept " +
                           (logic.NeedShutterStart() ? "yes" : "no") + "]";
            }
            std::fprintf(stderr, "outcome %s\n", outcome.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "outcome \\[No room in the packet ring for 101 packets; logged yes; request kept yes\\]"
        "\\[No room in the packet ring for 101 packets; logged yes; request kept yes\\]");
}

}  // namespace
