#include "velk/sdk/frames/tpx2_descrambler_10bit.hpp"

#include "tpx2_unpack.hpp"
#include "velk/log.hpp"

namespace velk::sdk::acquisition {

Tpx2Descrambler10Bit::Tpx2Descrambler10Bit() { VELK_LOG_INFO("Selected data descrambler: 10 bits per pixel."); }

std::error_code Tpx2Descrambler10Bit::Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) {
    if (!tpx2_unpack::FitsPlane10(raw.size(), frame.size())) {
        VELK_LOG_ERROR("Refused a frame buffer of %zu bytes: a 10-bit frame of %zu pixels needs %zu.", raw.size(),
                       frame.size(), frame.size() * 5 / 4);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Reversing the buffer, unpacking most significant bits first and reversing the frame is the
    // same as unpacking the buffer as it came, least significant bits first.
    tpx2_unpack::Unpack10(raw, frame.data());
    return {};
}

}  // namespace velk::sdk::acquisition
