/*
 * Applies names, priorities and processor sets to threads through pthread calls, logging the
 * outcome and returning failures as error codes. The overloads without a thread argument forward
 * to the detail functions with pthread_self(). Priorities pass through a table of seven levels
 * computed from the scheduling policy's range, used in one direction to set and in the other to
 * read back. An atomic countdown lets tests make a chosen thread creation fail before any thread
 * exists.
 */
#include "velk/thread/thread.hpp"

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velk/log.hpp"

namespace velk::thread {
namespace {

// pthread_t is an unsigned long here; print it through that type.
unsigned long HandleValue(pthread_t handle) { return static_cast<unsigned long>(handle); }

// Shifts -3..3 to the table index 0..6, so Normal lands on index 3. Unknown becomes -124 and is
// rejected by the range check with an exception rather than an error code.
int LevelFor(ThreadPrio prio, const PriorityLevels& levels) {
    const int index = static_cast<int>(prio) + 3;
    if (index < 0 || index > 6) throw std::out_of_range("thread priority value outside -3..3");
    return levels.level[index];
}

// Thread creations left until the one the test hook fails (0: none is failed).
std::atomic<unsigned> creations_to_failure{0};

}  // namespace

PriorityLevels ComputePriorityLevels(int min, int max) noexcept {
    PriorityLevels levels{};
    // Integer division drops the remainder, and the last level is set to max directly to make up
    // for it. For 1..99 the step is 14, giving 1, 15, 29, 43, 57, 71 and then 99 instead of 85.
    // When min equals max, all seven levels coincide.
    const int step = (max - min) / 7;
    for (int i = 0; i < 6; ++i)
        levels.level[i] = min + i * step;
    levels.level[6] = max;
    return levels;
}

PriorityLevels CurrentPriorityLevels() {
    const int policy = sched_getscheduler(0);
    if (policy == -1) {
        VELK_LOG_ERROR("Failed to get scheduler policy: %s.", std::strerror(errno));
        // The zero table is the failure result for each of the three queries, and it equals the
        // valid table of a policy whose range is 0..0.
        return {};
    }
    const int min = sched_get_priority_min(policy);
    if (min == -1) {
        VELK_LOG_ERROR("Failed to get minimum allowed priority: %s.", std::strerror(errno));
        return {};
    }
    const int max = sched_get_priority_max(policy);
    if (max == -1) {
        VELK_LOG_ERROR("Failed to get maximum allowed priority: %s.", std::strerror(errno));
        return {};
    }
    return ComputePriorityLevels(min, max);
}

namespace test_hooks {
void FailThreadCreation(unsigned n) noexcept { creations_to_failure.store(n); }
}  // namespace test_hooks

namespace detail {

void BeforeThreadCreation() {
    unsigned left = creations_to_failure.load(std::memory_order_relaxed);
    // Concurrent creations each take a distinct count, since a failed exchange reloads left and
    // tries again. On success left keeps the value from before the decrement, so the caller that
    // moved the count from 1 to 0 is the one that throws. Starting from 2, the first call passes,
    // the second throws, and later calls see 0 and pass.
    while (left != 0 && !creations_to_failure.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread creation refused");
}

std::error_code SetThreadName(pthread_t handle, std::string_view name) {
    // A string_view need not end in a null character, which pthread_setname_np requires. Linux
    // accepts at most 15 characters here; a longer name is refused with ERANGE, not shortened.
    const std::string text(name);
    const int rc = pthread_setname_np(handle, text.c_str());
    if (rc != 0) {
        VELK_LOG_WARN("Failed to set thread name: %s.", std::strerror(rc));
        // pthread functions return the error number instead of setting errno, so rc feeds both the
        // message and the error code.
        return {rc, std::system_category()};
    }
    VELK_LOG_DEBUG("Thread 0x%08lX name changed to '%s'.", HandleValue(handle), text.c_str());
    return {};
}

std::error_code SetThreadPriority(pthread_t handle, ThreadPrio prio) {
    // The level is looked up before the policy is examined, so a value outside -3..3 throws even
    // where priorities are unsupported.
    const int level = LevelFor(prio, CurrentPriorityLevels());
    const int policy = sched_getscheduler(0);
    if (policy != SCHED_FIFO && policy != SCHED_RR) {
        VELK_LOG_WARN("Current scheduler policy (%d) doesn't support setting thread priority.", policy);
        return std::make_error_code(std::errc::operation_not_supported);
    }
    // Also stops the zero table left by a failed query, because the real-time ranges on Linux
    // start at 1.
    if (level < sched_get_priority_min(policy) || level > sched_get_priority_max(policy)) {
        VELK_LOG_ERROR("Invalid thread priority: %d.", level);
        return std::make_error_code(std::errc::invalid_argument);
    }
    const int rc = pthread_setschedprio(handle, level);
    if (rc != 0) {
        VELK_LOG_WARN("Failed to set thread priority: %s.", std::strerror(rc));
        return {rc, std::system_category()};
    }
    VELK_LOG_DEBUG("Priority of thread 0x%08lX changed to %d.", HandleValue(handle), level);
    return {};
}

ThreadPrio GetThreadPriority(pthread_t handle) {
    int policy = 0;
    sched_param param{};
    const int rc = pthread_getschedparam(handle, &policy, &param);
    if (rc != 0) {
        VELK_LOG_ERROR("Failed to read scheduling parameters for thread %p: %s.",
                       reinterpret_cast<void*>(HandleValue(handle)), std::strerror(rc));
        return ThreadPrio::Unknown;
    }
    const PriorityLevels levels = CurrentPriorityLevels();
    for (int i = 0; i < 7; ++i) {
        // Needs an exact match and takes the lowest one. Under SCHED_OTHER all levels and the
        // priority are 0, so the result is Lowest; a real-time priority between two levels matches
        // none and gives Unknown.
        if (levels.level[i] == param.sched_priority) return static_cast<ThreadPrio>(i - 3);
    }
    return ThreadPrio::Unknown;
}

std::error_code SetThreadAffinity(pthread_t handle, std::span<const std::uint16_t> cpus) {
    // hardware_concurrency() may report 0 when unknown; a set for one processor is the least.
    const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
    // Limits the length of the list, not the ids in it; duplicates count towards the limit.
    if (cpus.size() > processors) {
        VELK_LOG_ERROR("Invalid number of CPU IDs: %zu > %zu", cpus.size(), processors);
        return std::make_error_code(std::errc::invalid_argument);
    }
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) return std::make_error_code(std::errc::not_enough_memory);
    // The size is in bytes, rounded up to whole mask words, so the set can hold ids beyond the
    // processor count. With 8 processors and 64-bit words it is 8 bytes, enough for ids 0 to 63.
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    CPU_ZERO_S(size, set);
    std::vector<std::uint16_t> skipped;
    for (const std::uint16_t id : cpus) {
        // Compares the id's byte position with the mask size, keeping the write inside the
        // allocation: with 8 bytes, id 63 gives 7 and fits, while 64 gives 8 and is skipped.
        if (id / 8u < size)
            CPU_SET_S(id, size, set);
        else
            skipped.push_back(id);
    }
    // An empty mask, from an empty list or one whose ids were all skipped, is refused by the
    // kernel with EINVAL.
    const int rc = pthread_setaffinity_np(handle, size, set);
    // Freed before rc is examined, so the failure return does not leak the set.
    CPU_FREE(set);
    if (rc != 0) {
        VELK_LOG_WARN("Failed to set CPU affinity for thread 0x%08lx: %s.", HandleValue(handle), std::strerror(rc));
        return {rc, std::system_category()};
    }
    if (!skipped.empty())
        VELK_LOG_WARN("CPU IDs outside the CPU set were skipped: %s.",
                      fmt::format("[{}]", fmt::join(skipped, ", ")).c_str());
    VELK_LOG_DEBUG("Selected CPU set for thread 0x%08lX is now %s.", HandleValue(handle),
                   fmt::format("[{}]", fmt::join(cpus, ", ")).c_str());
    return {};
}

}  // namespace detail

std::error_code SetThreadName(std::string_view name) { return detail::SetThreadName(pthread_self(), name); }
std::error_code SetThreadPriority(ThreadPrio prio) { return detail::SetThreadPriority(pthread_self(), prio); }
ThreadPrio GetThreadPriority() { return detail::GetThreadPriority(pthread_self()); }
std::error_code SetThreadAffinity(std::span<const std::uint16_t> cpus) {
    return detail::SetThreadAffinity(pthread_self(), cpus);
}

}  // namespace velk::thread
