/*
 * Owns decoded frames and raw buffers, with a span list kept in step beside each.
 */
#include "velk/sdk/frames/frame_store.hpp"

#include "velk/log.hpp"

namespace velk::sdk::acquisition {

std::span<uint16_t> FrameStore::NewFrame(std::size_t pixels) {
    // Each vector sits behind its own pointer, so spans handed out earlier stay valid when frames_
    // grows.
    auto& frame = frames_.emplace_back(std::make_unique<std::vector<uint16_t>>(pixels, uint16_t{0}));
    return frame_spans_.emplace_back(frame->data(), frame->size());
}

std::size_t FrameStore::AddRaw(std::shared_ptr<std::vector<std::byte>> buffer) {
    if (!buffer) {
        VELK_LOG_WARN("Null raw buffer not added to the frame store.");
        return RawSize();
    }
    // Taken before the move below empties the pointer. Resizing the buffer afterwards could leave
    // this span dangling.
    raw_spans_.emplace_back(buffer->data(), buffer->size());
    raw_buffers_.push_back(std::move(buffer));
    return RawSize();
}

std::size_t FrameStore::RawSize() const noexcept {
    std::size_t total = 0;
    for (const auto& span : raw_spans_)
        total += span.size();
    return total;
}

void FrameStore::Clear() noexcept {
    // Spans that callers still hold are invalid after this.
    frame_spans_.clear();
    frames_.clear();
    raw_spans_.clear();
    raw_buffers_.clear();
}

}  // namespace velk::sdk::acquisition
