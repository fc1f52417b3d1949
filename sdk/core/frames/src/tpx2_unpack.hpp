#pragma once

// Unpacking of 10-bit pixel groups shared by the 10- and 14-bit descramblers: five bytes hold
// four pixels, the first pixel in the lowest bits of the little-endian 40-bit group.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace velk::sdk::acquisition::tpx2_unpack {

// A 10-bit plane fits a frame when it holds all its pixels in whole groups of a length that is
// a multiple of 4 (the read-out's reversal works on 4-byte words).
constexpr bool FitsPlane10(std::size_t bytes, std::size_t pixels) noexcept {
    return pixels != 0 && pixels % 16 == 0 && bytes == pixels / 4 * 5;
}

// Calls put(index, value) for every pixel of the plane, in the order of the groups.
template <typename Put>
inline void ForEachValue(std::span<const std::byte> raw, Put&& put) noexcept {
    const std::size_t groups = raw.size() / 5;
    const std::byte* in = raw.data();
    // Groups whose 8-byte load stays inside the buffer; the last one or two are read bytewise.
    const std::size_t wide = raw.size() >= 8 ? (raw.size() - 8) / 5 + 1 : 0;
    std::size_t h = 0;
    for (; h < wide; ++h) {
        uint64_t w;
        std::memcpy(&w, in + 5 * h, 8);  // little-endian host (x86-64)
        put(4 * h + 0, w & 0x3FF);
        put(4 * h + 1, (w >> 10) & 0x3FF);
        put(4 * h + 2, (w >> 20) & 0x3FF);
        put(4 * h + 3, (w >> 30) & 0x3FF);
    }
    for (; h < groups; ++h) {
        uint64_t w = 0;
        for (int i = 0; i < 5; ++i)
            w |= uint64_t{std::to_integer<uint8_t>(in[5 * h + i])} << (8 * i);
        put(4 * h + 0, w & 0x3FF);
        put(4 * h + 1, (w >> 10) & 0x3FF);
        put(4 * h + 2, (w >> 20) & 0x3FF);
        put(4 * h + 3, (w >> 30) & 0x3FF);
    }
}

// out[4h + j] = value j of group h.
inline void Unpack10(std::span<const std::byte> raw, uint16_t* out) noexcept {
    ForEachValue(raw, [out](std::size_t i, uint64_t v) { out[i] = static_cast<uint16_t>(v); });
}

// out[pixels - 1 - (4h + j)] = value j of group h.
inline void Unpack10Reversed(std::span<const std::byte> raw, uint16_t* out, std::size_t pixels) noexcept {
    uint16_t* last = out + pixels - 1;
    ForEachValue(raw, [last](std::size_t i, uint64_t v) { *(last - i) = static_cast<uint16_t>(v); });
}

}  // namespace velk::sdk::acquisition::tpx2_unpack
