#pragma once

// Timepix2 descrambler for 8 bits per pixel.
// One byte per pixel: a frame buffer holds exactly one byte per pixel (pixel i is byte i).

#include "velk/sdk/frames/frame_descrambler.hpp"

namespace velk::sdk::acquisition {

class Tpx2Descrambler8Bit final : public FrameDescrambler {
public:
    Tpx2Descrambler8Bit();
    std::error_code Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) override;
    uint8_t DataBpp() const override { return 8; }
};

}  // namespace velk::sdk::acquisition
