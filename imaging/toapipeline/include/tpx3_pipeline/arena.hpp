#pragma once

// Receive arenas: large reserved ranges into which bulk transfers are written block by block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "velk/alloc/utils.hpp"

namespace velk::alloc {

// Reserves a range of virtual memory and hands out consecutive blocks of it, committing (and
// pre-faulting) memory ahead of use in steps of Commit bytes. Blocks are rounded up to Align.
template <std::size_t Align, std::size_t Commit>
class SuperArena {
    static_assert(Align > 0 && (Align & (Align - 1)) == 0, "alignment must be a power of two");

public:
    struct Block {
        std::byte* pointer;
        std::size_t length;
    };
    // A range mapped before, of `size` bytes, the first `committed` of them already faulted in.
    struct Mapping {
        std::byte* base = nullptr;
        std::size_t size = 0;
        std::size_t committed = 0;
    };

    // Takes over a mapping (none: maps `size` bytes itself, as the size constructor does).
    SuperArena(std::size_t size, Mapping reuse) : SuperArena(size, reuse.base != nullptr && reuse.size == size) {
        if (base_ == nullptr) {
            base_ = reuse.base;
            reserved_ = size;
            committed_ = std::min(reuse.committed, size);
        }
    }

    explicit SuperArena(std::size_t size) : SuperArena(size, false) {}
    ~SuperArena() {
        if (base_ != nullptr) utils::MemoryUnmap(base_, reserved_);
    }
    SuperArena(const SuperArena&) = delete;
    SuperArena& operator=(const SuperArena&) = delete;

    // Gives up the range (for reuse by a later arena); the arena is then empty and unusable.
    Mapping Detach() noexcept {
        Mapping m{base_, reserved_, committed_};
        base_ = nullptr;
        reserved_ = committed_ = used_ = 0;
        return m;
    }

private:
    SuperArena(std::size_t size, bool adopt) {
        if (size < 4) throw std::invalid_argument(fmt::format("Invalid arena size {} < {}", size, 4));
        const std::size_t page = utils::PageSize();
        if (size < page)
            throw std::invalid_argument(fmt::format("Arena must be at least one page big {} < {}", size, page));
        if (adopt) return;  // the caller's range
        void* p = utils::MemoryMap(size);
        if (p == nullptr) throw std::bad_alloc();
        base_ = static_cast<std::byte*>(p);
        reserved_ = size;
    }

public:
    // The next n bytes (rounded up to Align); throws std::bad_alloc when the range is exhausted.
    Block AllocateBlock(std::size_t n) {
        if (n > reserved_) throw std::bad_alloc();
        const std::size_t length = (n + (Align - 1)) & ~(Align - 1);
        if (length > reserved_ - used_) throw std::bad_alloc();
        if (committed_ < used_ + length) {
            const std::size_t step = n + 1 >= Commit ? length : std::min<std::size_t>(Commit, reserved_ - committed_);
            utils::MemoryCommit(base_ + committed_, step);
            committed_ += step;
        }
        Block block{base_ + used_, length};
        used_ += length;
        return block;
    }

    std::byte* Base() const noexcept { return base_; }
    std::size_t ReservedSize() const noexcept { return reserved_; }
    std::size_t CommittedBytes() const noexcept { return committed_; }
    std::size_t UsedBytes() const noexcept { return used_; }

private:
    std::byte* base_ = nullptr;
    std::size_t reserved_ = 0;
    std::size_t committed_ = 0;
    std::size_t used_ = 0;
};

}  // namespace velk::alloc

namespace tpx3_pipeline {

class Arena {
public:
    struct Settings {
        std::uint64_t block_size = 0;  // bytes of one USB transfer
        std::uint64_t capacity = 0;    // bytes of data one arena holds
    };
    using Memory = velk::alloc::SuperArena<2, 1048576>;
    using Block = Memory::Block;

    static constexpr std::size_t kHeaderSize = 4096;  // never holds data; data starts after it

    // Throws std::invalid_argument for settings that cannot make an arena (texts in the source),
    // std::bad_alloc when the range cannot be reserved.
    //
    // The range comes from a small process-wide pool of the ranges of destroyed arenas when one of
    // the same size is there (already faulted in, its old bytes left as they were: every block is
    // written before it is read), so a stream that makes an arena every few blocks does not map,
    // fault in and unmap one each time. The pool keeps at most kPoolRanges ranges and
    // kPoolBytes bytes; it holds no data.
    explicit Arena(const Settings& settings);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    static constexpr std::size_t kPoolRanges = 16;
    static constexpr std::size_t kPoolBytes = std::size_t{64} << 20;
    // Ranges and bytes in the pool now.
    static std::size_t PooledRanges() noexcept;
    static std::size_t PooledBytes() noexcept;

    // The next block of the block size; std::bad_alloc when the arena is full.
    Block AllocateBlock() { return memory_.AllocateBlock(block_size_); }

    Memory& GetMemory() noexcept { return memory_; }
    const Memory& GetMemory() const noexcept { return memory_; }
    std::byte* Base() const noexcept { return memory_.Base(); }
    std::byte* Data() const noexcept { return memory_.Base() + kHeaderSize; }
    std::size_t ReservedSize() const noexcept { return memory_.ReservedSize(); }
    std::size_t UsedBytes() const noexcept { return memory_.UsedBytes(); }
    // True when one more block fits.
    bool HasRoom() const noexcept { return memory_.ReservedSize() - memory_.UsedBytes() >= block_size_; }
    std::uint64_t BlockSize() const noexcept { return block_size_; }
    std::uint64_t Capacity() const noexcept { return memory_.ReservedSize() - kHeaderSize; }

    // Offset from the base of the end of the blocks used by completed transfers.
    std::uint64_t ConsumedOffset() const noexcept { return consumed_; }
    void SetConsumedOffset(std::uint64_t offset) noexcept { consumed_ = offset; }

private:
    Memory memory_;
    std::uint64_t block_size_;
    std::uint64_t consumed_ = kHeaderSize;
};

// A view of bytes of one arena; keeps the arena alive.
struct ArenaSlice {
    std::shared_ptr<Arena> arena;
    const std::byte* data = nullptr;
    std::size_t length = 0;

    std::span<const std::byte> Bytes() const noexcept { return {data, length}; }
    const std::byte* begin() const noexcept { return data; }
    const std::byte* end() const noexcept { return data + length; }
};

}  // namespace tpx3_pipeline
