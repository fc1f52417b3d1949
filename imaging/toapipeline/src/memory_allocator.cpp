#include "tpx3_pipeline/memory_allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <stdexcept>

#include "velk/alloc/utils.hpp"
#include "velk/log.hpp"

namespace tpx3_pipeline::raw_pkt_converter {

namespace {

// Pages are pre-faulted ahead of the highest block in steps of this size, so writers into fresh
// parts of the ring do not stop on page faults one page at a time. One allocation pre-faults at
// most kFaultLimit bytes; the rest of a larger block is faulted in when written.
constexpr std::size_t kFaultStep = std::size_t{4} << 20;
constexpr std::size_t kFaultLimit = std::size_t{16} << 20;

}  // namespace

Arena::Arena(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("Packet ring capacity must not be zero.");
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Large pages keep the translation cache warm over big packet arrays; refusal is harmless.
    (void)madvise(p, capacity, MADV_HUGEPAGE);
    buffer_ = static_cast<std::byte*>(p);
    free_.emplace(0, capacity);
}

Arena::~Arena() { velk::alloc::utils::MemoryUnmap(buffer_, capacity_); }

std::size_t Arena::InUse() const noexcept {
    std::lock_guard lock(mutex_);
    return in_use_;
}

std::size_t Arena::WriteOffset() const noexcept {
    std::lock_guard lock(mutex_);
    return write_offset_;
}

std::size_t Arena::HighWater() const noexcept {
    std::lock_guard lock(mutex_);
    return high_water_;
}

std::byte* Arena::Allocate(std::size_t size) noexcept {
    // A block of no bytes still takes one, so that it has a place of its own.
    const std::size_t extent = size == 0 ? 1 : size;
    std::size_t offset = 0;
    bool placed = false;
    std::size_t fault_from = 0;
    std::size_t fault_length = 0;
    try {
        std::lock_guard lock(mutex_);
        if (extent <= capacity_ - in_use_) {
            for (auto it = free_.begin(); it != free_.end(); ++it) {
                if (it->second < extent) continue;
                offset = it->first;
                const std::size_t rest = it->second - extent;
                live_.emplace(offset, size);  // may throw: nothing changed yet
                free_.erase(it);
                if (rest != 0) free_.emplace(offset + extent, rest);
                placed = true;
                break;
            }
        }
        if (placed) {
            in_use_ += size;
            write_offset_ = offset + extent;
            high_water_ = std::max(high_water_, write_offset_);
            if (write_offset_ > faulted_) {
                fault_from = std::max(faulted_, offset);
                const std::size_t steps = (write_offset_ + kFaultStep - 1) / kFaultStep;
                faulted_ = std::min({capacity_, steps * kFaultStep, fault_from + kFaultLimit});
                fault_length = faulted_ - fault_from;
            }
        }
    } catch (...) {
        placed = false;
    }
    if (!placed) {
        VELK_LOG_ERROR("Arena allocator failed to allocate block of size %zu", size);
        return nullptr;
    }
    if (fault_length != 0) {
        const std::size_t page = velk::alloc::utils::PageSize();
        const std::size_t from = fault_from / page * page;
        velk::alloc::utils::MemoryCommit(buffer_ + from, fault_length + (fault_from - from));
    }
    return buffer_ + offset;
}

void Arena::Prefault(std::size_t bytes) noexcept {
    std::size_t from = 0;
    std::size_t to = 0;
    {
        std::lock_guard lock(mutex_);
        to = std::min(bytes, capacity_);
        if (to <= faulted_) return;
        from = faulted_;
        faulted_ = to;
    }
    const std::size_t page = velk::alloc::utils::PageSize();
    const std::size_t start = from / page * page;
    velk::alloc::utils::MemoryCommit(buffer_ + start, to - start);
}

void Arena::Deallocate(void* pointer, std::size_t size) noexcept {
    if (pointer == nullptr) return;
    const auto* p = static_cast<const std::byte*>(pointer);
    bool known = false;
    try {
        std::lock_guard lock(mutex_);
        if (p >= buffer_ && p < buffer_ + capacity_) {
            const std::size_t offset = static_cast<std::size_t>(p - buffer_);
            auto live = live_.find(offset);
            if (live != live_.end()) {
                known = live->second == size;
                std::size_t begin = offset;
                std::size_t end = offset + (live->second == 0 ? 1 : live->second);
                in_use_ -= live->second;
                live_.erase(live);
                // Join the free neighbours.
                auto next = free_.lower_bound(begin);
                if (next != free_.end() && next->first == end) {
                    end += next->second;
                    next = free_.erase(next);
                }
                if (next != free_.begin()) {
                    auto prev = std::prev(next);
                    if (prev->first + prev->second == begin) {
                        begin = prev->first;
                        free_.erase(prev);
                    }
                }
                free_.emplace(begin, end - begin);
            }
        }
    } catch (...) {
        // The block stays taken: memory is lost, nothing is corrupted.
    }
    if (!known) VELK_LOG_ERROR("BUG: Packet ring asked to release unknown block %p of size %zu.", pointer, size);
}

Arena* ArenaAllocatorSingleton::GetInstance() {
    static Arena* const instance = new Arena(kCapacity);
    return instance;
}

}  // namespace tpx3_pipeline::raw_pkt_converter
