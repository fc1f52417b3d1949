#include "tpx3_pipeline/arena.hpp"

#include <limits>

namespace tpx3_pipeline {

namespace {

// Checks what must hold before any memory is reserved or any division is made.
std::size_t ReservedSizeFor(const Arena::Settings& settings) {
    if (settings.block_size == 0)
        throw std::invalid_argument("Arena block size must not be zero.");
    if (settings.capacity == 0)
        throw std::invalid_argument("Arena capacity must not be zero.");
    if (settings.capacity > std::numeric_limits<std::size_t>::max() - Arena::kHeaderSize)
        throw std::invalid_argument("Arena capacity is too large.");
    return static_cast<std::size_t>(settings.capacity) + Arena::kHeaderSize;
}

}  // namespace

Arena::Arena(const Settings& settings) : memory_(ReservedSizeFor(settings)), block_size_(settings.block_size) {
    if (settings.block_size % 2 != 0)
        throw std::invalid_argument("Arena block size is not divisible by arena alignment.");
    if (settings.block_size % 6 != 0)
        throw std::invalid_argument("Arena block size is not divisible by Timepix3 packet size.");
    if (settings.capacity % settings.block_size != 0)
        throw std::invalid_argument("Arena capacity is not divisible by arena block size.");
    memory_.AllocateBlock(kHeaderSize);
    consumed_ = kHeaderSize;
}

}  // namespace tpx3_pipeline
