#pragma once

// Timepix2 descrambler for 14 bits per pixel.
// Two buffers per frame, passed one after the other into the same frame and told apart by
// length: first the 10-bit plane (5/4 byte per pixel; assigns bits 9..0 and clears the rest),
// then the 4-bit plane (half a byte per pixel; adds bits 13..10). The frame is not reversed.

#include "velk/sdk/frames/frame_descrambler.hpp"

namespace velk::sdk::acquisition {

class Tpx2Descrambler14Bit final : public FrameDescrambler {
public:
    Tpx2Descrambler14Bit();
    std::error_code Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) override;
    uint8_t DataBpp() const override { return 14; }
};

}  // namespace velk::sdk::acquisition
