/*
 * Wraps the Linux mapping calls in noexcept functions for the arenas: map a range, commit and
 * decommit pages inside it, then unmap it. A refused mapping is reported by a null result, while
 * the other operations return nothing and log their failure.
 */
#include "velk/alloc/utils.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velk/log.hpp"

namespace velk::alloc::utils {

std::size_t PageSize() noexcept {
    // The static is initialized once, even when several threads make the first call together.
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void* MemoryMap(std::size_t length) noexcept {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap signals failure with MAP_FAILED, which is not null, so it is translated for callers
    // that test for null.
    return p == MAP_FAILED ? nullptr : p;
}

void MemoryUnmap(void* address, std::size_t length) noexcept {
    if (munmap(address, length) != 0)
        VELK_LOG_ERROR("Failed to unmap virtual memory at %p: %s.", address, std::strerror(errno));
}

void MemoryCommit(void* address, std::size_t length) noexcept {
    if (madvise(address, length, MADV_POPULATE_WRITE) != 0)
        VELK_LOG_ERROR("Failed to commit virtual memory at %p: %s.", address, std::strerror(errno));
}

void MemoryDecommit(void* address, std::size_t length) noexcept {
    if (madvise(address, length, MADV_DONTNEED) != 0)
        VELK_LOG_ERROR("Failed to de-commit virtual memory at %p: %s.", address, std::strerror(errno));
}

}  // namespace velk::alloc::utils
