/*
 * Checks the 8-, 10- and 14-bit tpx2 descramblers and the store that keeps their frames. Expected
 * pixels come from three sources: literal values, Reference, which reverses the buffer and picks
 * the bits byte by byte, and the stream generator, which returns the true pixels beside the
 * transfers. Make lets one test body run at each depth, and LogCapture records log lines so that a
 * message can be checked. A 14-bit frame takes two Transform calls on the same memory, the 10-bit
 * plane first and the 4-bit plane second, so those tests carry the frame from one call to the
 * next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk/log.hpp"
#include "velk/sdk/frames/frame_store.hpp"
#include "velk/sdk/frames/tpx2_descrambler_10bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_14bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_8bit.hpp"
#include "velk/streamgen/random.hpp"
#include "velk/streamgen/tpx2.hpp"

namespace {

using namespace velk::sdk::acquisition;
namespace tpx2 = velk::streamgen::tpx2;

std::vector<std::byte> Raw(std::initializer_list<int> bytes) {
    std::vector<std::byte> out;
    for (int b : bytes)
        out.push_back(static_cast<std::byte>(b));
    return out;
}

// Byte i is first + i modulo 256, so long buffers wrap: Counting(5, 0x10) gives 10 11 12 13 14 in
// hex, and byte 255 of a default one is 0.
std::vector<std::byte> Counting(std::size_t n, std::size_t first = 1) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::byte>(first + i);
    return out;
}

// Collects the lines logged while it lives.
class LogCapture {
public:
    // The logger gets this object's address, so the capture has to stay in place until the
    // destructor removes the callback under the same name; the mutex member already rules out
    // copying and moving.
    LogCapture() { velk::log::AddCallback("frames_test", &LogCapture::On, this, velk::log::kDebug); }
    ~LogCapture() { velk::log::RemoveCallback("frames_test"); }
    bool Has(const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    static void On(void* self, const velk::log::Message& m) {
        auto* capture = static_cast<LogCapture*>(self);
        std::lock_guard lock(capture->mutex_);
        capture->lines_.emplace_back(m.message);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The decoding as the read-out's format describes it, step by step, to check the fast paths.
uint16_t P(const std::vector<std::byte>& b, std::size_t g, int j) {
    // Reads byte i of group g in the already reversed buffer, where the bits run from the highest
    // down: value 0 starts at the top of byte 0 and value 3 ends at the bottom of byte 4. The
    // caller must keep 5 * g + 4 inside the buffer.
    auto q = [&](int i) { return static_cast<unsigned>(std::to_integer<uint8_t>(b[5 * g + i])); };
    switch (j) {
        // For the reversed group 14 13 12 11 10 (hex) the four cases give 0x50, 0x131, 0x84 and
        // 0x110.
        case 0: return static_cast<uint16_t>((q(0) << 2 & 0x3FF) | (q(1) >> 6));
        case 1: return static_cast<uint16_t>(((q(1) & 0x3F) << 4) | (q(2) >> 4));
        case 2: return static_cast<uint16_t>(((q(2) & 0x0F) << 6) | (q(3) >> 2));
        default: return static_cast<uint16_t>(((q(3) & 0x03) << 8) | q(4));
    }
}

void Reference(unsigned bits, const std::vector<std::byte>& raw, std::vector<uint16_t>& frame) {
    // Rounds down to whole 4-byte words: 7 bytes leave 4, and the tail takes no part in the
    // reversal.
    const std::size_t l4 = raw.size() & ~std::size_t{3};
    // Walking back from rend() selects the first l4 bytes of raw, last one first: 1 2 3 4 5 6 7
    // becomes 4 3 2 1.
    std::vector<std::byte> b(raw.rend() - static_cast<std::ptrdiff_t>(l4), raw.rend());
    if (bits == 8) {
        for (std::size_t i = 0; i < std::min(b.size(), frame.size()); ++i)
            frame[i] = std::to_integer<uint8_t>(b[i]);
        // This second reversal cancels the one of the buffer, so pixel i ends up as raw byte i.
        std::reverse(frame.begin(), frame.end());
    } else if (bits == 10) {
        for (std::size_t g = 0; 5 * g + 5 <= b.size() && 4 * g + 4 <= frame.size(); ++g)
            for (int j = 0; j < 4; ++j)
                frame[4 * g + j] = P(b, g, j);
        std::reverse(frame.begin(), frame.end());
    } else if (raw.size() == frame.size() * 5 / 4) {
        // There is no closing reversal here, unlike at 10 bits: pixel 0 comes from the end of the
        // raw plane and the frame stays mirrored.
        for (std::size_t g = 0; g < frame.size() / 4; ++g)
            for (int j = 0; j < 4; ++j)
                frame[4 * g + j] = P(b, g, j);
    } else if (raw.size() == frame.size() / 2) {
        // The nibbles are ORed into bits 13..10, so the frame must already hold its 10-bit plane.
        // The last raw byte comes first: 0x12 adds 0x400 to pixel 0 and 0x800 to pixel 1.
        for (std::size_t k = 0; k < b.size(); ++k) {
            frame[2 * k] |= static_cast<uint16_t>((std::to_integer<uint8_t>(b[k]) >> 4) << 10);
            frame[2 * k + 1] |= static_cast<uint16_t>((std::to_integer<uint8_t>(b[k]) & 0x0F) << 10);
        }
    }
}

std::unique_ptr<FrameDescrambler> Make(unsigned bits) {
    switch (bits) {
        case 8: return std::make_unique<Tpx2Descrambler8Bit>();
        case 10: return std::make_unique<Tpx2Descrambler10Bit>();
        default: return std::make_unique<Tpx2Descrambler14Bit>();
    }
}

TEST(FrameDescrambler, DescrambleBufferReversesWholeWords) {
    Tpx2Descrambler8Bit d;
    EXPECT_EQ(d.DescrambleBuffer(Raw({1, 2, 3, 4, 5, 6, 7})), Raw({4, 3, 2, 1}));
    EXPECT_EQ(d.DescrambleBuffer(Raw({1, 2, 3, 4, 5, 6, 7, 8})), Raw({8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_TRUE(d.DescrambleBuffer(Raw({1, 2, 3})).empty());
}

TEST(FrameDescrambler, ByteExamples) {
    // Must come before the descramblers, because they log their selection while being constructed.
    LogCapture log;
    Tpx2Descrambler8Bit d8;
    Tpx2Descrambler10Bit d10;
    Tpx2Descrambler14Bit d14;
    EXPECT_TRUE(log.Has("Selected data descrambler: 8 bits per pixel."));
    EXPECT_TRUE(log.Has("Selected data descrambler: 10 bits per pixel."));
    EXPECT_TRUE(log.Has("Selected data descrambler: 14 bits per pixel."));
    EXPECT_EQ(d8.DataBpp(), 8);
    EXPECT_EQ(d10.DataBpp(), 10);
    EXPECT_EQ(d14.DataBpp(), 14);

    std::vector<uint16_t> eight(8);
    // An error_code converts to true on failure, so ASSERT_FALSE means that the call succeeded.
    ASSERT_FALSE(d8.Transform(Raw({1, 2, 3, 4, 5, 6, 7, 8}), eight));
    EXPECT_EQ(eight, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    std::vector<uint16_t> sixteen(16);
    ASSERT_FALSE(d10.Transform(Counting(20), sixteen));
    EXPECT_EQ(sixteen, (std::vector<uint16_t>{0x201, 0xC0, 0x40, 0x14, 0x306, 0x201, 0x90, 0x28, 0x0B, 0x343, 0xE0,
                                              0x3C, 0x110, 0x84, 0x131, 0x50}));

    // A whole 10-bit plane ending in 10 11 12 13 14: the last pixels at 10 bits, mirrored as the
    // first pixels at 14 bits.
    std::vector<std::byte> plane(tpx2::kPlane10Bytes);
    // The temporary from Counting lives until the end of the statement, long enough for the copy.
    std::copy_n(Counting(5, 0x10).begin(), 5, plane.end() - 5);
    // Filled with ones so that a pixel left unset, or upper bits not cleared, would show.
    std::vector<uint16_t> frame(tpx2::kPixels, 0xFFFF);
    ASSERT_FALSE(d10.Transform(plane, frame));
    EXPECT_EQ(std::vector<uint16_t>(frame.end() - 4, frame.end()), (std::vector<uint16_t>{0x110, 0x84, 0x131, 0x50}));
    std::fill(frame.begin(), frame.end(), 0xFFFF);
    ASSERT_FALSE(d14.Transform(plane, frame));
    EXPECT_EQ(std::vector<uint16_t>(frame.begin(), frame.begin() + 4),
              (std::vector<uint16_t>{0x50, 0x131, 0x84, 0x110}));
    EXPECT_EQ(frame[4], 0);  // assigned, upper bits cleared

    std::vector<std::byte> nibbles(tpx2::kPlane4Bytes);
    nibbles.back() = std::byte{0x12};
    // The frame still holds the 10-bit plane decoded above; only the last nibble byte is non-zero,
    // so pixel 2 must keep 0x84.
    ASSERT_FALSE(d14.Transform(nibbles, frame));
    EXPECT_EQ(frame[0], 0x50 | 0x400);
    EXPECT_EQ(frame[1], 0x131 | 0x800);
    EXPECT_EQ(frame[2], 0x84);
}

// A buffer that does not fit the frame is refused, logged, and changes nothing (no pixel is
// dropped or left unset silently).
TEST(FrameDescrambler, RefusesBuffersOfTheWrongSize) {
    struct Case {
        unsigned bits;
        std::size_t bytes;
        std::size_t pixels;
    };
    // Covers lengths one byte off, empty input, and sizes that agree but break the grouping, such
    // as 6 pixels at 8 bits or 4 pixels in 5 bytes at 10 bits. At 14 bits, 114688 bytes are both
    // planes in one buffer (81920 + 32768), which must be passed separately.
    const Case cases[] = {
        {8, 7, 8},           {8, 9, 8},          {8, 6, 6},      {8, 0, 0},          {8, 65535, 65536},
        {10, 16, 16},        {10, 25, 16},       {10, 5, 4},     {10, 81919, 65536}, {10, 65536, 65536},
        {14, 114688, 65536}, {14, 81921, 65536}, {14, 0, 65536}, {14, 65536, 65536}, {14, 40960, 32768 + 8},
    };
    LogCapture log;
    for (const Case& c : cases) {
        auto d = Make(c.bits);
        const auto raw = Counting(c.bytes);
        // The fill value reveals any write made before the refusal.
        std::vector<uint16_t> frame(c.pixels, 0x1234);
        const std::error_code ec = d->Transform(raw, frame);
        EXPECT_EQ(ec, std::errc::invalid_argument) << c.bits << " bits, " << c.bytes << " bytes, " << c.pixels;
        EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint16_t p) { return p == 0x1234; }));
    }
    EXPECT_TRUE(log.Has("Refused a frame buffer of 114688 bytes"));
}

TEST(FrameDescrambler, MatchesTheStepwiseDecoding) {
    velk::streamgen::Rng rng(3);
    for (unsigned bits : {8u, 10u, 14u}) {
        auto d = Make(bits);
        // Each size is a multiple of 16, as whole 10-bit planes need. The smallest plane, 20
        // bytes, already uses both loops of ForEachValue: three 8-byte loads, then one group read
        // bytewise.
        for (std::size_t pixels : {std::size_t{16}, std::size_t{48}, std::size_t{4096}, tpx2::kPixels}) {
            std::vector<std::size_t> lengths;
            if (bits == 8)
                lengths = {pixels};
            else if (bits == 10)
                lengths = {pixels * 5 / 4};
            else
                lengths = {pixels * 5 / 4, pixels / 2};
            // Both frames live across the lengths loop, since at 14 bits the second plane is
            // merged into the result of the first.
            std::vector<uint16_t> fast(pixels, 0), slow(pixels, 0);
            for (std::size_t length : lengths) {
                std::vector<std::byte> raw(length);
                for (auto& b : raw)
                    b = static_cast<std::byte>(rng.Next());
                ASSERT_FALSE(d->Transform(raw, fast));
                Reference(bits, raw, slow);
            }
            ASSERT_EQ(fast, slow) << bits << " bits, " << pixels << " pixels";
        }
    }
}

TEST(FrameDescrambler, RecoversGeneratedFrames) {
    for (unsigned bits : {8u, 10u, 14u}) {
        for (uint32_t occupancy : {1000u, 30u}) {
            tpx2::Config c;
            // Gives each of the six combinations its own seed, for example 830 for 8 bits at 30
            // and 1800 for 8 bits at 1000.
            c.seed = bits * 100 + occupancy;
            c.bits = bits;
            c.frames = 3;
            c.occupancy_permille = occupancy;
            auto d = Make(bits);
            FrameStore store;
            for (const tpx2::Frame& truth : tpx2::Generate(c)) {
                const auto frame = store.NewFrame(tpx2::kPixels);
                for (const auto& transfer : truth.transfers) {
                    store.AddRaw(std::make_shared<std::vector<std::byte>>(transfer));
                    // The transfers go in generated order into the store's own frame memory; at 14
                    // bits the result depends on that order.
                    ASSERT_FALSE(d->Transform(transfer, frame));
                }
                ASSERT_TRUE(std::equal(frame.begin(), frame.end(), truth.pixels.begin(), truth.pixels.end()))
                    << bits << " bits, occupancy " << occupancy;
            }
            EXPECT_EQ(store.Size(), 3u);
            EXPECT_EQ(store.RawSize(), 3 * tpx2::FrameBytes(bits));
        }
    }
}

// The 10-bit plane assigns the low bits and clears the high ones: planes in the wrong order lose
// bits 13..10.
TEST(FrameDescrambler, FourteenBitPlaneOrderMatters) {
    tpx2::Config c;
    c.bits = 14;
    const tpx2::Frame truth = tpx2::Generate(c).front();
    Tpx2Descrambler14Bit d;
    std::vector<uint16_t> frame(tpx2::kPixels);
    // Planes go in swapped, and both calls are still expected to succeed: no error reports the
    // wrong order, so the caller has to keep it. A true pixel of 0x450 would end as 0x50.
    ASSERT_FALSE(d.Transform(truth.transfers[1], frame));
    ASSERT_FALSE(d.Transform(truth.transfers[0], frame));
    for (std::size_t i = 0; i < frame.size(); ++i)
        ASSERT_EQ(frame[i], truth.pixels[i] & 0x3FF);
}

TEST(FrameStore, CollectsAndReleases) {
    FrameStore store;
    auto plane10 = std::make_shared<std::vector<std::byte>>(tpx2::kPlane10Bytes);
    auto plane4 = std::make_shared<std::vector<std::byte>>(tpx2::kPlane4Bytes);
    // AddRaw returns the running total in bytes, 81920 and then 81920 + 32768 = 114688; a null
    // buffer adds neither bytes nor an entry.
    EXPECT_EQ(store.AddRaw(plane10), 81920u);
    EXPECT_EQ(store.AddRaw(plane4), 114688u);
    EXPECT_EQ(store.AddRaw(nullptr), 114688u);
    EXPECT_EQ(store.RawSize(), 114688u);
    ASSERT_EQ(store.RawFrames().size(), 2u);
    // Equal addresses show that the store shares the buffer instead of copying it, which is also
    // why the use count below is 2.
    EXPECT_EQ(store.RawFrames()[0].data(), plane10->data());
    EXPECT_EQ(store.RawFrames()[1].size(), tpx2::kPlane4Bytes);
    EXPECT_EQ(plane10.use_count(), 2);

    auto frame = store.NewFrame(100);
    frame[5] = 7;
    store.NewFrame(3);
    ASSERT_EQ(store.Size(), 2u);
    ASSERT_EQ(store.Frames().size(), 2u);
    // The view returned by the first NewFrame must still point at its frame after a second one was
    // added.
    EXPECT_EQ(store.Frames()[0].data(), frame.data());
    EXPECT_EQ(store.Frames()[0][5], 7);
    EXPECT_EQ(store.Frames()[1].size(), 3u);
    EXPECT_TRUE(std::all_of(store.Frames()[1].begin(), store.Frames()[1].end(), [](uint16_t p) { return p == 0; }));

    store.Clear();
    EXPECT_EQ(store.Size(), 0u);
    EXPECT_TRUE(store.Frames().empty());
    EXPECT_TRUE(store.RawFrames().empty());
    EXPECT_EQ(store.RawSize(), 0u);
    // Back to the test's own reference: Clear has to let go of the shared buffers, not just reset
    // the counts.
    EXPECT_EQ(plane10.use_count(), 1);
    EXPECT_EQ(plane4.use_count(), 1);
}

}  // namespace
