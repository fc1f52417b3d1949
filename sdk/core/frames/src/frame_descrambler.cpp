/*
 * Reverses raw frame buffers byte by byte, in whole groups of four.
 */
#include "velk/sdk/frames/frame_descrambler.hpp"

#include <algorithm>

namespace velk::sdk::acquisition {

std::vector<std::byte> FrameDescrambler::DescrambleBuffer(std::span<const std::byte> raw) const {
    // Clearing the two lowest bits rounds down: 10 bytes give 8, and 3 bytes give an empty result.
    const std::size_t length = raw.size() & ~std::size_t{3};
    std::vector<std::byte> out(length);
    std::reverse_copy(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length), out.begin());
    return out;
}

}  // namespace velk::sdk::acquisition
