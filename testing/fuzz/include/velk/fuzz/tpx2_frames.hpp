#pragma once

// The packed Timepix2 frame formats decoded here from their description, for the fuzz targets to
// compare the descramblers and the frame assembly with.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk::fuzz::tpx2 {

// The read-out's order undone: the first length & ~3 bytes, last first.
inline std::vector<std::uint8_t> Reversed(const std::vector<std::uint8_t>& raw) {
    const std::size_t l4 = raw.size() / 4 * 4;
    std::vector<std::uint8_t> b(l4);
    for (std::size_t j = 0; j < l4; ++j)
        b[j] = raw[l4 - 1 - j];
    return b;
}

// The four pixels of five bytes, most significant bits first.
inline void Group(const std::uint8_t* q, std::uint16_t p[4]) {
    p[0] = static_cast<std::uint16_t>(((q[0] << 2) & 0x3FF) | (q[1] >> 6));
    p[1] = static_cast<std::uint16_t>(((q[1] & 0x3F) << 4) | (q[2] >> 4));
    p[2] = static_cast<std::uint16_t>(((q[2] & 0x0F) << 6) | (q[3] >> 2));
    p[3] = static_cast<std::uint16_t>(((q[3] & 0x03) << 8) | q[4]);
}

// What a buffer must do to the frame at a depth; false when it must be refused.
inline bool Model(unsigned bpp, const std::vector<std::uint8_t>& raw, std::vector<std::uint16_t>& frame) {
    const std::size_t n = frame.size();
    const bool plane10 = n != 0 && n % 16 == 0 && raw.size() == n / 4 * 5;
    const std::vector<std::uint8_t> b = Reversed(raw);
    if (bpp == 8) {
        if (n == 0 || n % 4 != 0 || raw.size() != n) return false;
        for (std::size_t i = 0; i < n; ++i)
            frame[i] = b[i];
        std::reverse(frame.begin(), frame.end());
        return true;
    }
    if (bpp == 10 || plane10) {
        if (!plane10) return false;
        for (std::size_t g = 0; 5 * g + 5 <= b.size() && 4 * g + 4 <= n; ++g) {
            std::uint16_t p[4];
            Group(&b[5 * g], p);
            std::copy_n(p, 4, frame.begin() + static_cast<std::ptrdiff_t>(4 * g));
        }
        if (bpp == 10) std::reverse(frame.begin(), frame.end());
        return true;
    }
    if (n == 0 || n % 16 != 0 || raw.size() != n / 2) return false;
    for (std::size_t k = 0; k < b.size(); ++k) {
        frame[2 * k] = static_cast<std::uint16_t>(frame[2 * k] | ((b[k] >> 4) << 10));
        frame[2 * k + 1] = static_cast<std::uint16_t>(frame[2 * k + 1] | ((b[k] & 0x0F) << 10));
    }
    return true;
}

}  // namespace velk::fuzz::tpx2
