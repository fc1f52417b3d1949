// Pixel configuration forms, the load stream and the read-back decoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "test_support.hpp"
#include "tpx3_pipeline/packet_unpack.hpp"
#include "tpx3_pipeline/pixel_config.hpp"

namespace {

namespace pc = peripherals::timepix3::pixel_config;
namespace dp = peripherals::timepix3::data_packet;
using tpx3_pipeline::raw_pkt_converter::config::Logic;
using tpx3_pipeline::raw_pkt_converter::config::VectorView;
using tpx3_test::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// A read-back packet as the chip sends it; noise fills the bits the decoder must not read.
constexpr std::uint64_t ConfigWord(std::uint32_t type, std::uint32_t address, std::uint32_t config,
                                   std::uint64_t noise = 0) {
    // The packet has 48 bits: type in 46-47, address in 30-45, configuration in 14-19. The masks
    // cut each field to its width, so an oversized argument cannot spill into its neighbour. Noise
    // is confined to bits 20-29 and 0-13, which no field uses.
    return (std::uint64_t{type & 3} << 46) | (std::uint64_t{address & 0xFFFF} << 30) |
           (std::uint64_t{config & 0x3F} << 14) | (noise & ((0x3FFull << 20) | 0x3FFF));
}

// Appends one packet, so repeated calls build a stream in call order. The offset is taken before
// the resize, and out.data() is read after it because growing the vector may move its storage.
void PutWord(Bytes& out, std::uint64_t v) {
    const std::size_t at = out.size();
    out.resize(at + dp::kPacketSize);
    dp::Write(out.data() + at, v);
}

// A new converter per call, so no state passes from one block to the next. An empty vector gives a
// range of length zero.
VectorView Decode(const Bytes& bytes) {
    const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
    return Logic<>{}.ProcessTpx3Packets(first, first + bytes.size());
}

// Takes one draw per byte and keeps the low eight bits under the mask. The generator comes in by
// reference, so successive calls continue one sequence, which a fixed seed makes repeatable.
Bytes RandomBytes(std::mt19937& rng, std::size_t n, std::uint8_t mask = 0xFF) {
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rng() & mask);
    return out;
}

// What the chip does with a load: it takes the chunks in order, keeps the device-order value of
// each pixel and answers a read with one configuration packet per pixel, in an order of its own.
class FakeChip {
public:
    // Chunks are appended as they arrive, so the caller must pass them in index order. A failed
    // ASSERT_EQ leaves only this function, and the wrong-sized chunk is not stored.
    void Load(std::span<const std::uint8_t> chunk) {
        ASSERT_EQ(chunk.size(), pc::kChunkSize);
        stream_.insert(stream_.end(), chunk.begin(), chunk.end());
    }

    Bytes ReadBack(std::mt19937& rng) const {
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_EQ(stream_.size(), pc::kDeviceFormSize);
        // The load stream is the device form backwards, so copying the collected bytes from the
        // end restores the form that Unpack takes.
        const Bytes form(stream_.rbegin(), stream_.rend());
        const Bytes device_order = pc::Unpack(form);
        std::vector<std::uint32_t> order(pc::kPixels);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        Bytes out;
        out.reserve(pc::kReadBackSize);
        // The address u is in user order but the values lie in device order, hence DeviceIndex:
        // pixel 0x0102 takes its value from device_order[0xFDFE]. The six bits go out in device
        // bit order, so the reader has to swap them back.
        for (std::uint32_t u : order)
            PutWord(out, ConfigWord(1, u, device_order[pc::DeviceIndex(static_cast<std::uint16_t>(u))], rng()));
        return out;
    }

private:
    Bytes stream_;
};

// The generator only sets packet order and noise bits, so the decoded matrix must not depend on
// it.
Bytes LoadAndReadBack(const Bytes& user, std::mt19937& rng) {
    const Bytes stream = pc::LoadStream(pc::UserToDeviceForm(user));
    FakeChip chip;
    for (std::size_t c = 0; c < pc::kChunkCount; ++c)
        chip.Load(pc::LoadChunk(stream, c));
    return chip.ReadBack(rng);
}

TEST(PixelConfigForms, BitStepAndDeviceIndex) {
    // The swap mirrors bits 1 to 4 and leaves bits 0, 5, 6 and 7 in place. 0x0B has bits 0, 1 and
    // 3 set: 1 goes to 4 and 3 goes to 2, giving 0x15. 0x1E has the four mirrored bits set and
    // maps to itself.
    struct {
        std::uint8_t user, device;
    } cases[] = {{0x02, 0x10}, {0x04, 0x08}, {0x06, 0x18}, {0x10, 0x02}, {0x1E, 0x1E},
                 {0x21, 0x21}, {0xC0, 0xC0}, {0x0B, 0x15}, {0xFF, 0xFF}, {0x00, 0x00}};
    for (const auto& c : cases)
        EXPECT_EQ(pc::SwapFieldBits(c.user), c.device) << std::hex << int{c.user};
    // A mirror applied twice cancels out, so one function serves both directions.
    for (unsigned a = 0; a < 256; ++a)
        ASSERT_EQ(pc::SwapFieldBits(pc::SwapFieldBits(static_cast<std::uint8_t>(a))), a);

    // Row 1, column 2 gives (255 - 2) * 256 + (255 - 1) = 0xFDFE: row and column change places and
    // both count down from 255.
    EXPECT_EQ(pc::DeviceIndex(0x0102), 0xFDFE);
    EXPECT_EQ(pc::DeviceIndex(0x0000), 0xFFFF);
    for (unsigned u = 0; u < pc::kPixels; ++u) {
        const unsigned row = u >> 8, col = u & 0xFF;
        const auto d = pc::DeviceIndex(static_cast<std::uint16_t>(u));
        ASSERT_EQ(d, (255 - col) * 256 + (255 - row)) << u;
        ASSERT_EQ(pc::DeviceIndex(d), u);
    }
}

TEST(PixelConfigForms, PrepareMatrix) {
    // A uniform matrix shows only the bit swap, here to 0x02, and hides the reordering. The single
    // pixel below shows both.
    const Bytes defaults(pc::kPixels, pc::kDefaultPixel);
    EXPECT_EQ(pc::PrepareMatrix(defaults), Bytes(pc::kPixels, 0x02));

    // Index 0 moves to 65535 and its value 0x02 becomes 0x10.
    Bytes one(pc::kPixels, 0);
    one[0] = 0x02;
    Bytes expected(pc::kPixels, 0);
    expected[65535] = 0x10;
    EXPECT_EQ(pc::PrepareMatrix(one), expected);

    // Its own inverse, bits 6 and 7 included.
    std::mt19937 rng(7);
    const Bytes any = RandomBytes(rng, pc::kPixels);
    const Bytes device = pc::PrepareMatrix(any);
    // Without this, a function that returned its input unchanged would pass the inverse check.
    EXPECT_NE(device, any);
    EXPECT_EQ(pc::PrepareMatrix(device), any);

    for (std::size_t n : {std::size_t{0}, pc::kPixels - 1, pc::kPixels + 1, pc::kDeviceFormSize})
        EXPECT_THROW(pc::PrepareMatrix(Bytes(n, 0)), std::invalid_argument) << n;
}

TEST(PixelConfigForms, PackAndUnpack) {
    Bytes order(pc::kPixels, 0);
    // Four six-bit values fill three bytes, highest bit first: 111111 000000 111111 000000
    // regroups to 11111100 00001111 11000000, which is FC 0F C0.
    order[0] = 0x3F, order[2] = 0x3F;
    // The last four pixels fill bytes 49149 to 49151, since 65536 * 6 / 8 = 49152.
    order[65532] = 0x01, order[65533] = 0x02, order[65534] = 0x03, order[65535] = 0x04;
    const Bytes form = pc::Pack(order);
    ASSERT_EQ(form.size(), pc::kDeviceFormSize);
    EXPECT_EQ(form[0], 0xFC);
    EXPECT_EQ(form[1], 0x0F);
    EXPECT_EQ(form[2], 0xC0);
    // 000001 000010 000011 000100
    EXPECT_EQ(form[49149], 0x04);
    EXPECT_EQ(form[49150], 0x20);
    EXPECT_EQ(form[49151], 0xC4);
    EXPECT_EQ(pc::Unpack(form), order);

    // Six-bit values come back; the top two bits are not packed.
    std::mt19937 rng(11);
    const Bytes any = RandomBytes(rng, pc::kPixels);
    Bytes six = any;
    for (auto& b : six)
        b &= pc::kCarriedBits;
    EXPECT_EQ(pc::Pack(any), pc::Pack(six));
    EXPECT_EQ(pc::Unpack(pc::Pack(any)), six);
    // This direction loses nothing: 49152 bytes are exactly 65536 six-bit values, so an arbitrary
    // form survives unchanged.
    const Bytes any_form = RandomBytes(rng, pc::kDeviceFormSize);
    EXPECT_EQ(pc::Pack(pc::Unpack(any_form)), any_form);

    // Sizes must match exactly. 49152 divides by four and 49155 by three, so a check for whole
    // groups alone would let these two through.
    EXPECT_THROW(pc::Pack(Bytes(pc::kDeviceFormSize, 0)), std::invalid_argument);
    EXPECT_THROW(pc::Unpack(Bytes(pc::kPixels, 0)), std::invalid_argument);
    EXPECT_THROW(pc::Unpack(Bytes(pc::kDeviceFormSize + 3, 0)), std::invalid_argument);
    EXPECT_THROW(pc::LoadStream(Bytes(pc::kPixels, 0)), std::invalid_argument);
}

TEST(PixelConfigForms, UserAndDeviceFormRoundTrip) {
    std::mt19937 rng(13);
    const Bytes user = RandomBytes(rng, pc::kPixels);
    const Bytes form = pc::UserToDeviceForm(user);
    ASSERT_EQ(form.size(), pc::kDeviceFormSize);
    EXPECT_EQ(form, pc::Pack(pc::PrepareMatrix(user)));
    const Bytes back = pc::DeviceToUserForm(form);
    for (std::size_t u = 0; u < pc::kPixels; ++u)
        ASSERT_EQ(back[u], user[u] & pc::kCarriedBits) << u;
}

TEST(PixelConfigLoadStream, ReversedChunksHoldTwoColumnsEach) {
    std::mt19937 rng(17);
    const Bytes form = pc::UserToDeviceForm(RandomBytes(rng, pc::kPixels));
    const Bytes stream = pc::LoadStream(form);
    ASSERT_EQ(stream.size(), pc::kDeviceFormSize);
    const auto first = pc::LoadChunk(stream, 0);
    ASSERT_EQ(first.size(), pc::kChunkSize);
    // The first chunk is the tail of the form read backwards. The last chunk therefore ends with
    // form[0].
    EXPECT_TRUE(std::equal(first.begin(), first.end(), form.rbegin()));
    const auto last = pc::LoadChunk(stream, pc::kChunkCount - 1);
    EXPECT_TRUE(std::equal(last.begin(), last.end(), form.rbegin() + (pc::kDeviceFormSize - pc::kChunkSize)));
    // The first index past the end is refused, and so is a stream too short to hold the chunk
    // asked for.
    EXPECT_THROW(pc::LoadChunk(stream, pc::kChunkCount), std::out_of_range);
    EXPECT_THROW(pc::LoadChunk(std::span(stream).first(100), 0), std::out_of_range);
    EXPECT_EQ(pc::DoubleColumn(5), 10);

    // A column set in the user form shows up in its double column's chunk only.
    for (unsigned col : {0u, 1u, 2u, 77u, 254u, 255u}) {
        Bytes user(pc::kPixels, 0);
        for (unsigned row = 0; row < 256; ++row)
            user[row * 256 + col] = pc::kCarriedBits;
        const Bytes s = pc::LoadStream(pc::UserToDeviceForm(user));
        for (std::size_t c = 0; c < pc::kChunkCount; ++c) {
            const auto chunk = pc::LoadChunk(s, c);
            const auto set = std::count(chunk.begin(), chunk.end(), std::uint8_t{0xFF});
            const auto zero = std::count(chunk.begin(), chunk.end(), std::uint8_t{0});
            // A column is 256 pixels of six bits, or 192 bytes: half of a 384-byte chunk. Column
            // 77 belongs to chunk 38 and leaves the other chunks at zero.
            const long expected_set = c == col / 2 ? static_cast<long>(pc::kChunkSize / 2) : 0;
            EXPECT_EQ(set, expected_set) << "column " << col << ", chunk " << c;
            // Full and zero bytes together make up the chunk, so no byte is partly set. A column
            // shifted by a few bits would fail here.
            EXPECT_EQ(set + zero, static_cast<long>(pc::kChunkSize)) << "column " << col << ", chunk " << c;
        }
    }
}

TEST(PixelConfigDecoder, PacketTypesAndFields) {
    // The rows with type 1 and noise show that filler bits reach neither field: with address and
    // configuration zero and the noise bits set, both fields must still read zero.
    struct Case {
        std::uint64_t word;
        bool decoded;
        std::uint32_t address;
        std::uint8_t config;
    } cases[] = {
        {ConfigWord(0, 0x0102, 0x02), false, 0, 0},
        {ConfigWord(2, 0x0102, 0x02), false, 0, 0},
        {ConfigWord(3, 0x0102, 0x02), false, 0, 0},
        {dp::kPacketBits, false, 0, 0},
        {ConfigWord(1, 0x0102, 0x02), true, 0x0102, 0x02},
        {ConfigWord(1, 0xFFFF, 0x3F, ~0ull), true, 0xFFFF, 0x3F},
        {ConfigWord(1, 0, 0, ~0ull), true, 0, 0},
        {ConfigWord(1, 0xA5C3, 0x15, 0x2AAAAAAAAAAA), true, 0xA5C3, 0x15},
    };
    for (const auto& c : cases) {
        Bytes bytes;
        PutWord(bytes, c.word);
        const auto view = Decode(bytes);
        ASSERT_EQ(view.Count(), c.decoded ? 1u : 0u) << std::hex << c.word;
        if (c.decoded) {
            EXPECT_EQ(view.Addresses()[0], c.address) << std::hex << c.word;
            EXPECT_EQ(view.Configs()[0], c.config) << std::hex << c.word;
        }
    }

    // Stream order is kept, skipped packets leave no gap.
    Bytes mixed;
    // Address 5 comes twice and both entries stay in the view. Duplicates are resolved later, in
    // ToUserForm.
    PutWord(mixed, ConfigWord(1, 5, 0x01));
    PutWord(mixed, ConfigWord(3, 6, 0x02));
    PutWord(mixed, ConfigWord(1, 7, 0x03));
    PutWord(mixed, ConfigWord(0, 8, 0x04));
    PutWord(mixed, ConfigWord(1, 5, 0x05));
    const auto view = Decode(mixed);
    ASSERT_EQ(view.Count(), 3u);
    EXPECT_EQ(std::vector(view.Addresses().begin(), view.Addresses().end()), (std::vector<std::uint32_t>{5, 7, 5}));
    EXPECT_EQ(std::vector(view.Configs().begin(), view.Configs().end()), (Bytes{0x01, 0x03, 0x05}));
}

TEST(PixelConfigDecoder, BlockLengths) {
    {
        // The inner scope ends this capture before the second one starts. An empty block counts as
        // whole, so no message is expected.
        LogCapture log;
        const auto view = Decode({});
        EXPECT_EQ(view.Count(), 0u);
        EXPECT_TRUE(view.Addresses().empty());
        EXPECT_FALSE(log.Has("Data block not divisible by packet size"));
    }
    LogCapture log;
    Bytes bytes;
    PutWord(bytes, ConfigWord(1, 1, 0x11));
    PutWord(bytes, ConfigWord(1, 2, 0x22));
    bytes.push_back(0xFF);  // a trailing byte that forms no packet
    const auto view = Decode(bytes);
    // The 13 bytes hold two packets and one spare byte. The remainder is logged, and the whole
    // packets before it are still decoded.
    EXPECT_TRUE(log.Has("Data block not divisible by packet size"));
    ASSERT_EQ(view.Count(), 2u);
    EXPECT_EQ(view.Addresses()[1], 2u);
    EXPECT_EQ(view.Configs()[1], 0x22);
}

TEST(PixelConfigDecoder, ToUserForm) {
    Bytes bytes;
    PutWord(bytes, ConfigWord(1, 0x0102, 0x02));
    // The address is used directly as the user index, and the value has its bits swapped back,
    // 0x02 to 0x10. Pixels without a packet read zero and are counted in missing.
    std::size_t missing = 0;
    Bytes user = pc::ToUserForm(Decode(bytes), &missing);
    Bytes expected(pc::kPixels, 0);
    expected[0x0102] = 0x10;
    EXPECT_EQ(user, expected);
    EXPECT_EQ(missing, pc::kPixels - 1);

    // A later packet for the same pixel wins.
    PutWord(bytes, ConfigWord(1, 0x0102, 0x08));
    user = pc::ToUserForm(Decode(bytes), &missing);
    expected[0x0102] = 0x04;
    EXPECT_EQ(user, expected);
    // The count is of distinct pixels, so two packets for one pixel still leave 65535 missing. It
    // is set anew by the call, not added to.
    EXPECT_EQ(missing, pc::kPixels - 1);

    user = pc::ToUserForm(Decode({}), &missing);
    EXPECT_EQ(user, Bytes(pc::kPixels, 0));
    EXPECT_EQ(missing, pc::kPixels);
    // The counter argument may be omitted.
    EXPECT_EQ(pc::ToUserForm(VectorView{}), Bytes(pc::kPixels, 0));
}

TEST(PixelConfigReadBack, LoadAndReadBackRoundTrip) {
    std::mt19937 rng(19);
    // The uniform matrix would hide swapped positions, which the random one exposes. Its top two
    // bits are lost on the way, hence the mask in the comparison.
    for (const Bytes& user : {Bytes(pc::kPixels, pc::kDefaultPixel), RandomBytes(rng, pc::kPixels)}) {
        const Bytes read_back = LoadAndReadBack(user, rng);
        ASSERT_EQ(read_back.size(), pc::kReadBackSize);
        Bytes decoded;
        // The returned error code tests false on success.
        ASSERT_FALSE(pc::DecodeReadBack(read_back, decoded));
        ASSERT_EQ(decoded.size(), pc::kPixels);
        for (std::size_t u = 0; u < pc::kPixels; ++u)
            ASSERT_EQ(decoded[u], user[u] & pc::kCarriedBits) << u;
    }
}

TEST(PixelConfigReadBack, IncompleteReadBackIsRefused) {
    std::mt19937 rng(23);
    const Bytes good = LoadAndReadBack(Bytes(pc::kPixels, pc::kDefaultPixel), rng);
    // A recognisable old content of the wrong size, so that a resize, a clear or a partial write
    // on failure would show.
    const Bytes before(3, 0xAB);

    struct Case {
        const char* name;
        Bytes data;
        std::errc error;
        const char* log;
    };
    std::vector<Case> cases;
    // A full read-back is 65536 packets of six bytes, 393216 in all. Any other length gives
    // io_error, even when the rest is whole packets.
    cases.push_back({"empty", {}, std::errc::io_error, "holds 0 bytes instead of 393216"});
    cases.push_back({"one packet short", Bytes(good.begin(), good.end() - 6), std::errc::io_error,
                     "holds 393210 bytes instead of 393216"});
    cases.push_back({"one byte short", Bytes(good.begin(), good.end() - 1), std::errc::io_error, "holds 393215 bytes"});
    Bytes longer = good;
    PutWord(longer, ConfigWord(1, 0, 0x02));
    cases.push_back({"one packet too many", longer, std::errc::io_error, "holds 393222 bytes"});
    Bytes foreign = good;
    // Offset 600 is the start of packet 100. The length stays right, so only the pixel count can
    // reveal the loss.
    dp::Write(foreign.data() + 600, ConfigWord(3, 0, 0));  // a control packet in place of a pixel
    cases.push_back({"packet of another type", foreign, std::errc::protocol_error, "lacks 1 of 65536 pixels"});
    Bytes twice = good;
    // The second packet overwrites the first, which keeps both length and packet count correct
    // while one address disappears.
    const std::uint64_t other = dp::Read(twice.data() + 6);
    dp::Write(twice.data(), other);  // one pixel twice, its neighbour in the stream never
    cases.push_back({"pixel twice", twice, std::errc::protocol_error, "lacks 1 of 65536 pixels"});
    // Zero bytes form packets of type 0, which the decoder skips, so the whole matrix is missing.
    cases.push_back({"zeros", Bytes(pc::kReadBackSize, 0), std::errc::protocol_error, "lacks 65536 of 65536 pixels"});

    for (const auto& c : cases) {
        LogCapture log;
        Bytes user = before;
        EXPECT_EQ(pc::DecodeReadBack(c.data, user), std::make_error_code(c.error)) << c.name;
        EXPECT_EQ(user, before) << c.name;
        EXPECT_TRUE(log.Has(c.log)) << c.name;
    }
}

}  // namespace
