#pragma once

// Timepix2 descrambler for 10 bits per pixel.
// Five bytes per four pixels: the buffer is the reversed, most-significant-bit-first packing of
// the pixels taken last first (a pixel count that is a multiple of 16).

#include "velk/sdk/frames/frame_descrambler.hpp"

namespace velk::sdk::acquisition {

class Tpx2Descrambler10Bit final : public FrameDescrambler {
public:
    Tpx2Descrambler10Bit();
    std::error_code Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) override;
    uint8_t DataBpp() const override { return 10; }
};

}  // namespace velk::sdk::acquisition
