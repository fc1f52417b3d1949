#pragma once

// Decoders of raw Timepix2 frames: the read-out sends the pixel counters of a frame packed and
// reversed; a descrambler turns the bytes of one frame (or of one bit plane of it) into 16-bit
// pixel values. There is one descrambler per pixel depth.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace velk::sdk::acquisition {

class FrameDescrambler {
public:
    virtual ~FrameDescrambler() = default;

    // Decodes `raw` into `frame`. A buffer whose length does not fit the frame at this depth is
    // refused with EINVAL (generic category), logged, and leaves the frame as it is.
    virtual std::error_code Transform(std::span<const std::byte> raw, std::span<uint16_t> frame) = 0;
    // Bits per pixel of the raw data.
    virtual uint8_t DataBpp() const = 0;

    // The first length & ~3 bytes of `raw` in reverse order; bytes beyond them are dropped.
    std::vector<std::byte> DescrambleBuffer(std::span<const std::byte> raw) const;
};

}  // namespace velk::sdk::acquisition
