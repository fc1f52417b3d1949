#pragma once

#include <cstddef>

// Thin functions over anonymous virtual memory for the acquisition arenas.
namespace velk::alloc::utils {

std::size_t PageSize() noexcept;
// Anonymous private read-write mapping; null when the system refuses (nothing is logged).
void* MemoryMap(std::size_t length) noexcept;
void MemoryUnmap(void* address, std::size_t length) noexcept;
// Prefaults the pages writable now rather than on first touch.
void MemoryCommit(void* address, std::size_t length) noexcept;
// Gives the pages back; the range stays mapped and reads as zero afterwards.
void MemoryDecommit(void* address, std::size_t length) noexcept;

}  // namespace velk::alloc::utils
