#pragma once

// What one Timepix2 data unit hands over: the raw USB buffers and the decoded frames, each also
// as a list of spans. Filled during the unit, cleared right after its callback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velk::sdk::acquisition {

class FrameStore {
public:
    // A new zero-filled frame of `pixels` values, kept by the store.
    std::span<uint16_t> NewFrame(std::size_t pixels);
    const std::vector<std::span<uint16_t>>& Frames() const noexcept { return frame_spans_; }

    // Keeps the buffer and returns the summed length of all raw buffers of the store. A null
    // buffer is not kept (and logged).
    std::size_t AddRaw(std::shared_ptr<std::vector<std::byte>> buffer);
    std::size_t RawSize() const noexcept;
    const std::vector<std::span<std::byte>>& RawFrames() const noexcept { return raw_spans_; }

    std::size_t Size() const noexcept { return frames_.size(); }
    // Frees the frames, releases the raw buffers and empties every list.
    void Clear() noexcept;

private:
    std::vector<std::span<uint16_t>> frame_spans_;
    std::vector<std::unique_ptr<std::vector<uint16_t>>> frames_;
    std::vector<std::span<std::byte>> raw_spans_;
    std::vector<std::shared_ptr<std::vector<std::byte>>> raw_buffers_;
};

}  // namespace velk::sdk::acquisition
