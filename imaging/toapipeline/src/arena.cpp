/*
 * Reserves each arena's address range with a header in front of the block capacity, and recycles
 * the ranges of destroyed arenas. Construction validates the settings, then asks a process-wide,
 * mutex-guarded pool for a range of exactly the needed size; destruction offers the range back and
 * unmaps it if the pool declines.
 */
#include "tpx3_pipeline/arena.hpp"

#include <limits>
#include <mutex>
#include <vector>

namespace tpx3_pipeline {

namespace {

// Checks what must hold before any memory is reserved or any division is made.
std::size_t ReservedSizeFor(const Arena::Settings& settings) {
    if (settings.block_size == 0) throw std::invalid_argument("Arena block size must not be zero.");
    if (settings.capacity == 0) throw std::invalid_argument("Arena capacity must not be zero.");
    // Compared by subtraction, because capacity + kHeaderSize could wrap to a small size and pass.
    if (settings.capacity > std::numeric_limits<std::size_t>::max() - Arena::kHeaderSize)
        throw std::invalid_argument("Arena capacity is too large.");
    return static_cast<std::size_t>(settings.capacity) + Arena::kHeaderSize;
}

// The ranges of destroyed arenas, for the next arenas of the same size.
class RangePool {
public:
    using Mapping = Arena::Memory::Mapping;

    static RangePool& Instance() {
        static RangePool* const pool = new RangePool;  // never destroyed: arenas may outlive statics
        return *pool;
    }

    Mapping Take(std::size_t size) noexcept {
        std::lock_guard lock(mutex_);
        for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
            // Only an exact size fits: a larger range is neither split nor handed out.
            if (it->size != size) continue;
            const Mapping m = *it;
            ranges_.erase(it);
            bytes_ -= m.size;
            return m;
        }
        return {};
    }

    // False when the pool is full: the caller unmaps the range.
    bool Give(const Mapping& m) noexcept {
        std::lock_guard lock(mutex_);
        // bytes_ never exceeds kPoolBytes, so the subtraction cannot wrap. With a limit of 100 and
        // 70 held, a range of 30 is kept and one of 40 declined.
        if (ranges_.size() >= Arena::kPoolRanges || m.size > Arena::kPoolBytes - bytes_) return false;
        try {
            ranges_.push_back(m);
        } catch (...) {
            return false;
        }
        // Counted only after the insertion succeeded, so bytes_ stays the sum of the sizes in
        // ranges_.
        bytes_ += m.size;
        return true;
    }

    std::size_t Ranges() const noexcept {
        std::lock_guard lock(mutex_);
        return ranges_.size();
    }
    std::size_t Bytes() const noexcept {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    RangePool() { ranges_.reserve(Arena::kPoolRanges); }

    mutable std::mutex mutex_;
    std::vector<Mapping> ranges_;
    std::size_t bytes_ = 0;
};

Arena::Memory::Mapping PooledRange(std::size_t size) { return RangePool::Instance().Take(size); }

}  // namespace

Arena::Arena(const Settings& settings)
    : memory_(ReservedSizeFor(settings), PooledRange(ReservedSizeFor(settings))), block_size_(settings.block_size) {
    // Every multiple of 6 is even, so this test only selects the message: 9 fails here, 8 fails at
    // the next test, 12 passes both.
    if (settings.block_size % 2 != 0)
        throw std::invalid_argument("Arena block size is not divisible by arena alignment.");
    if (settings.block_size % 6 != 0)
        throw std::invalid_argument("Arena block size is not divisible by Timepix3 packet size.");
    // ReservedSizeFor has already refused a zero block size, so the remainder is defined.
    if (settings.capacity % settings.block_size != 0)
        throw std::invalid_argument("Arena capacity is not divisible by arena block size.");
    // The header takes the first kHeaderSize bytes, which were reserved on top of the capacity, so
    // blocks still have the full capacity.
    memory_.AllocateBlock(kHeaderSize);
    consumed_ = kHeaderSize;
}

Arena::~Arena() {
    const Memory::Mapping m = memory_.Detach();
    if (m.base != nullptr && !RangePool::Instance().Give(m)) velk::alloc::utils::MemoryUnmap(m.base, m.size);
}

std::size_t Arena::PooledRanges() noexcept { return RangePool::Instance().Ranges(); }
std::size_t Arena::PooledBytes() noexcept { return RangePool::Instance().Bytes(); }

}  // namespace tpx3_pipeline
