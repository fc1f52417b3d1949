#pragma once

// Timepix3 pixel configuration: the forms of the six configuration bits per pixel and the
// decoder of the chip's read-back packets.
//
//   user form     65536 bytes, pixel u = row * 256 + column; bit 0 mask, bits 1-4 a 4-bit field,
//                 bit 5 a further bit, bits 6-7 not carried to the chip.
//   device order  65536 bytes; user pixel u at DeviceIndex(u), bits 1-4 in reverse order.
//   device form   49152 bytes: device order packed four six-bit values to three bytes
//                 (24-bit big-endian word p0 p1 p2 p3, p0 in the top six bits).
//   load stream   the device form in reverse byte order, sent in 128 chunks of 384 bytes;
//                 chunk c holds columns 2c and 2c + 1 ("double column 2c").
//   read-back     65536 packets of 6 bytes; a configuration packet (type 01) carries the user
//                 address in bits 45-30 and the pixel's device-order value in bits 19-14.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace peripherals::timepix3::pixel_config {

inline constexpr std::size_t kPixels = 65536;
inline constexpr std::size_t kDeviceFormSize = 49152;
inline constexpr std::size_t kChunkCount = 128;
inline constexpr std::size_t kChunkSize = 384;
inline constexpr std::size_t kReadBackPackets = kPixels;
inline constexpr std::size_t kReadBackSize = kReadBackPackets * 6;  // 393216

inline constexpr std::uint8_t kDefaultPixel = 0x10;  // user form
inline constexpr std::uint8_t kMaskBit = 0x01;       // user form
inline constexpr std::uint8_t kCarriedBits = 0x3F;   // the bits the chip keeps

static_assert(kChunkCount * kChunkSize == kDeviceFormSize && kPixels / 4 * 3 == kDeviceFormSize);

// Keeps bits 0, 5, 6, 7 and reverses bits 1-4. Its own inverse.
constexpr std::uint8_t SwapFieldBits(std::uint8_t a) noexcept {
    return static_cast<std::uint8_t>((a & 0xE1) | ((a >> 3) & 0x02) | ((a >> 1) & 0x04) | ((a << 1) & 0x08) |
                                     ((a << 3) & 0x10));
}

// Device-order index of user pixel u (and back): the byte-swapped complement of u, that is
// (255 - column) * 256 + (255 - row).
constexpr std::uint16_t DeviceIndex(std::uint16_t u) noexcept {
    return static_cast<std::uint16_t>(((~u & 0xFF) << 8) | ((~u >> 8) & 0xFF));
}

// User form -> device order; the same call turns device order back into the user form.
// Bits 6 and 7 pass unchanged. Throws std::invalid_argument unless in holds kPixels bytes.
std::vector<std::uint8_t> PrepareMatrix(std::span<const std::uint8_t> in);

// Device order (kPixels bytes, low six bits of each used) -> device form (kDeviceFormSize bytes).
// Throws std::invalid_argument on another size.
std::vector<std::uint8_t> Pack(std::span<const std::uint8_t> device_order);
// Device form -> device order, six-bit values. Throws std::invalid_argument on another size.
std::vector<std::uint8_t> Unpack(std::span<const std::uint8_t> device_form);

// User form -> device form (PrepareMatrix, then Pack).
std::vector<std::uint8_t> UserToDeviceForm(std::span<const std::uint8_t> user);
// Device form -> user form (Unpack, then PrepareMatrix); bits 6 and 7 come back as 0.
std::vector<std::uint8_t> DeviceToUserForm(std::span<const std::uint8_t> device_form);

// The load stream of a device form: its bytes in reverse order. Throws std::invalid_argument
// unless device_form holds kDeviceFormSize bytes.
std::vector<std::uint8_t> LoadStream(std::span<const std::uint8_t> device_form);
// Chunk c (0 .. kChunkCount - 1) of a load stream. Throws std::out_of_range for a chunk beyond
// the stream.
std::span<const std::uint8_t> LoadChunk(std::span<const std::uint8_t> stream, std::size_t c);
// First of the two columns that chunk c holds, as named in messages.
constexpr int DoubleColumn(std::size_t c) noexcept { return static_cast<int>(2 * c); }

}  // namespace peripherals::timepix3::pixel_config

namespace tpx3_pipeline::raw_pkt_converter::config {

// A decoding result under construction: both vectors have room for every packet of the input
// and hold the first count entries.
struct VectorPolicy {
    std::vector<std::uint32_t> addresses;  // 16-bit user-form pixel addresses
    std::vector<std::uint8_t> configs;     // six-bit device-order values
    std::size_t count = 0;
};

// Read-only view of a decoding result; owns the vectors.
class VectorView {
public:
    VectorView() = default;
    explicit VectorView(VectorPolicy&& result) noexcept : result_(std::move(result)) {}

    std::size_t Count() const noexcept { return result_.count; }
    std::span<const std::uint32_t> Addresses() const noexcept { return {result_.addresses.data(), result_.count}; }
    std::span<const std::uint8_t> Configs() const noexcept { return {result_.configs.data(), result_.count}; }

private:
    VectorPolicy result_;
};

template <typename Policy = VectorPolicy>
class Logic;

// Pixel-configuration read-back decoder: configuration packets (type 01) become an address and
// a configuration, in stream order; packets of other types are skipped. A length that is not a
// multiple of 6 is logged and its tail ignored.
template <>
class Logic<VectorPolicy> {
public:
    VectorView ProcessTpx3Packets(const std::byte* first, const std::byte* last) const;
};

}  // namespace tpx3_pipeline::raw_pkt_converter::config

namespace peripherals::timepix3::pixel_config {

// User form of decoded read-back packets: each configuration lands at the device index of its
// address (a later packet for the same address wins), pixels without a packet stay 0, and the
// result goes through PrepareMatrix. When missing is given, it receives the number of pixels
// that no packet named.
std::vector<std::uint8_t> ToUserForm(const tpx3_pipeline::raw_pkt_converter::config::VectorView& decoded,
                                     std::size_t* missing = nullptr);

// The whole checked path from a read-back stream to the user form. Fails, logging why and
// leaving user untouched, with EIO when the stream does not hold exactly kReadBackSize bytes
// (an empty, short or overlong read-back) and with EPROTO when any pixel has no configuration
// packet in it; a partial matrix is never handed out.
std::error_code DecodeReadBack(std::span<const std::uint8_t> read_back, std::vector<std::uint8_t>& user);

}  // namespace peripherals::timepix3::pixel_config
