#include "velk/sdk/frames/tpx2_descrambler_14bit.hpp"

#include <algorithm>
#include <cstring>

#include "tpx2_unpack.hpp"
#include "velk/log.hpp"

namespace velk::sdk::acquisition {
namespace {

// The 4-bit plane, reversed: byte k from the end holds bits 13..10 of pixel 2k (high nibble) and
// of pixel 2k + 1 (low nibble).
void AddHighBits(const uint8_t* in, std::size_t n, uint16_t* frame) noexcept {
    // In chunks: reverse a few bytes into a local buffer, then a forward loop the compiler vectorises.
    constexpr std::size_t kChunk = 64;
    uint8_t b[kChunk];
    for (std::size_t k0 = 0; k0 < n; k0 += kChunk) {
        const std::size_t m = std::min(kChunk, n - k0);
        // m is a multiple of 8 (the plane holds half a byte for each of a multiple of 16 pixels).
        for (std::size_t i = 0; i < m; i += 8) {
            uint64_t w;
            std::memcpy(&w, in + n - k0 - i - 8, 8);
            w = __builtin_bswap64(w);
            std::memcpy(b + i, &w, 8);
        }
        uint16_t* __restrict out = frame + 2 * k0;
        for (std::size_t k = 0; k < m; ++k) {
            out[2 * k] = static_cast<uint16_t>(out[2 * k] | ((b[k] >> 4) << 10));
            out[2 * k + 1] = static_cast<uint16_t>(out[2 * k + 1] | ((b[k] & 0x0F) << 10));
        }
    }
}

}  // namespace

Tpx2Descrambler14Bit::Tpx2Descrambler14Bit() { VELK_LOG_INFO("Selected data descrambler: 14 bits per pixel."); }

std::error_code Tpx2Descrambler14Bit::Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) {
    const std::size_t pixels = frame.size();
    if (tpx2_unpack::FitsPlane10(raw.size(), pixels)) {
        // Low bits, assigned; as the frame is not reversed here, the unpacked values land last first.
        tpx2_unpack::Unpack10Reversed(raw, frame.data(), pixels);
        return {};
    }
    if (pixels != 0 && pixels % 16 == 0 && raw.size() == pixels / 2) {
        AddHighBits(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), frame.data());
        return {};
    }
    VELK_LOG_ERROR(
        "Refused a frame buffer of %zu bytes: a 14-bit frame of %zu pixels comes as planes of %zu and "
        "%zu bytes.",
        raw.size(), pixels, pixels * 5 / 4, pixels / 2);
    return std::make_error_code(std::errc::invalid_argument);
}

}  // namespace velk::sdk::acquisition
