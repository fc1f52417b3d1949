#pragma once

// Timepix3 wire format: every packet is 6 bytes, one 48-bit little-endian word V (byte 0 holds
// bits 7..0). Bits 47..46 are the type: 00 pixel, 01 configuration, 10 other, 11 control.
// Times: a coarse tick is 25 ns; a ToA unit is 1/16 of it (1.5625 ns). Times given to these
// encoders are in ToA units unless the name says "coarse".

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::streamgen::tpx3 {

inline constexpr std::size_t kPacketBytes = 6;
inline constexpr uint64_t kWordMask = 0xFFFFFFFFFFFFull;
// The word with all 48 bits set: a control packet that carries nothing and is skipped.
inline constexpr uint64_t kNoOpWord = kWordMask;

// Times of consecutive packets in stream order must stay within this many coarse ticks of each
// other for the extension to recover them.
inline constexpr uint64_t kExtensionWindowCoarse = 0x7FFF;
// The sorter's window in ToA units: disorder must stay below it.
inline constexpr uint64_t kSortWindow = 0x7FFF0;

enum class PacketType : uint8_t { kPixel = 0, kConfig = 1, kOther = 2, kControl = 3 };

constexpr PacketType TypeOf(uint64_t word) noexcept { return static_cast<PacketType>((word >> 46) & 3); }

// Data-driven pixel packet: address 45..30, ToT 29..20, coarse ToA 19..4 (low 16 bits of
// toa / 16), fine ToA 3..0 (toa & 0xF).
constexpr uint64_t PixelWord(uint32_t address, uint32_t tot, uint64_t toa) noexcept {
    return (uint64_t{address & 0xFFFFu} << 30) | (uint64_t{tot & 0x3FFu} << 20) | (((toa >> 4) & 0xFFFFu) << 4) |
           (toa & 0xFu);
}

// Timestamp control packet: type 11, no TDC flag, bits 31..0 the coarse time.
constexpr uint64_t TimestampWord(uint64_t coarse) noexcept { return (uint64_t{3} << 46) | (coarse & 0xFFFFFFFFu); }

// TDC control packet: bit i of channels (0..2) sets the flag of TDC i (bits 36..38).
constexpr uint64_t TdcWord(uint8_t channels, uint64_t coarse) noexcept {
    return (uint64_t{3} << 46) | (uint64_t{channels & 7u} << 36) | (coarse & 0xFFFFFFFFu);
}

// Frame-based ToA/ToT packet (mode 8): address 45..30, ToT 29..20, ToA 19..0 as sent.
constexpr uint64_t FbToaTotWord(uint32_t address, uint32_t tot, uint32_t toa20) noexcept {
    return (uint64_t{address & 0xFFFFu} << 30) | (uint64_t{tot & 0x3FFu} << 20) | (toa20 & 0xFFFFFu);
}

// Frame-based iToT/EvCount packet (mode 9): address 45..30, event count 29..20, iToT 17..4.
// `unused` fills the bits that are not read (19..18 from its bits 5..4, 3..0 from its bits 3..0).
constexpr uint64_t FbItotEventWord(uint32_t address, uint32_t evcount, uint32_t itot, uint8_t unused = 0) noexcept {
    return (uint64_t{address & 0xFFFFu} << 30) | (uint64_t{evcount & 0x3FFu} << 20) |
           (uint64_t{(unused >> 4) & 3u} << 18) | (uint64_t{itot & 0x3FFFu} << 4) | (unused & 0xFu);
}

// Packets of the types the acquisition streams never carry (to provoke the converters' errors).
constexpr uint64_t ConfigWord(uint64_t payload = 0) noexcept {
    return (uint64_t{1} << 46) | (payload & 0x3FFFFFFFFFFFull);
}
constexpr uint64_t OtherWord(uint64_t payload = 0) noexcept {
    return (uint64_t{2} << 46) | (payload & 0x3FFFFFFFFFFFull);
}

inline void Store(uint64_t word, std::byte* out) noexcept {
    for (std::size_t i = 0; i < kPacketBytes; ++i)
        out[i] = static_cast<std::byte>(word >> (8 * i));
}

inline uint64_t Load(const std::byte* in) noexcept {
    uint64_t word = 0;
    for (std::size_t i = 0; i < kPacketBytes; ++i)
        word |= uint64_t{std::to_integer<uint8_t>(in[i])} << (8 * i);
    return word;
}

inline void Append(std::vector<std::byte>& out, uint64_t word) {
    const std::size_t at = out.size();
    out.resize(at + kPacketBytes);
    Store(word, out.data() + at);
}

}  // namespace velk::streamgen::tpx3
