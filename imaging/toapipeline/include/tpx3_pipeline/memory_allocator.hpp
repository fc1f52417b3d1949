#pragma once

// Process-wide ring from which the arrays of decoded data-driven packets are taken.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace tpx3_pipeline::raw_pkt_converter {

// An allocator over one reserved range, used like a ring: arrays are taken and given back mostly
// in order. The range is mapped without committing memory, so only the bytes actually used
// become resident; they are then reused and never given back while the process runs.
//
// Every live block is remembered, so a new block never overlaps a block still in use, also when
// blocks are released out of order. A request takes the lowest free place that holds it (back at
// the start of the range as soon as the start is free), which keeps the touched memory close to
// the peak of the bytes in use.
class Arena {
public:
    explicit Arena(std::size_t capacity);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    // size bytes, or null when no free place holds them: then "Arena allocator failed to allocate
    // block of size %zu" is logged. Blocks are packed without padding, so blocks whose sizes are
    // multiples of 8 stay aligned to 8 when all blocks are.
    std::byte* Allocate(std::size_t size) noexcept;
    // Gives back a block returned by Allocate with the same size.
    void Deallocate(void* pointer, std::size_t size) noexcept;
    // Faults in the first `bytes` of the range now (at most the capacity; what is faulted in
    // already is not touched again), so that writers into them do not stop on page faults.
    void Prefault(std::size_t bytes) noexcept;

    std::size_t Capacity() const noexcept { return capacity_; }
    std::size_t InUse() const noexcept;
    // End of the block handed out last.
    std::size_t WriteOffset() const noexcept;
    // Highest end of any block handed out so far: the part of the range that has been touched.
    std::size_t HighWater() const noexcept;
    const std::byte* Buffer() const noexcept { return buffer_; }

private:
    std::byte* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t in_use_ = 0;
    std::size_t write_offset_ = 0;
    mutable std::mutex mutex_;
    std::map<std::size_t, std::size_t> free_;  // offset -> length, coalesced
    std::map<std::size_t, std::size_t> live_;  // offset -> size
    std::size_t faulted_ = 0;                  // bytes from the start already pre-faulted
    std::size_t high_water_ = 0;
};

class ArenaAllocatorSingleton {
public:
    static constexpr std::size_t kCapacity = 3'200'000'000;  // 0xBEBC2000

    // The one ring of the process, created on first use. It is never destroyed, so library
    // threads still running at process exit keep valid memory. Throws std::bad_alloc when the
    // range cannot be reserved; a later call tries again.
    static Arena* GetInstance();
};

}  // namespace tpx3_pipeline::raw_pkt_converter
