#include "velk/sdk/frames/tpx2_descrambler_8bit.hpp"

#include "velk/log.hpp"

namespace velk::sdk::acquisition {

Tpx2Descrambler8Bit::Tpx2Descrambler8Bit() { VELK_LOG_INFO("Selected data descrambler: 8 bits per pixel."); }

std::error_code Tpx2Descrambler8Bit::Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) {
    // The packing reverses the frame and the read-out reverses it back: pixel i is byte i. A
    // frame of other than a multiple of 4 pixels, or a buffer of another length, would lose
    // pixels or leave them unset.
    if (frame.empty() || frame.size() % 4 != 0 || raw.size() != frame.size()) {
        VELK_LOG_ERROR("Refused a frame buffer of %zu bytes: an 8-bit frame of %zu pixels needs %zu.", raw.size(),
                       frame.size(), frame.size());
        return std::make_error_code(std::errc::invalid_argument);
    }
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data());
    uint16_t* out = frame.data();
    for (std::size_t i = 0; i < frame.size(); ++i)
        out[i] = in[i];
    return {};
}

}  // namespace velk::sdk::acquisition
