#pragma once

#include <pthread.h>

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velk::thread {

// Priority levels from lowest to highest; -127 is "unknown", not a level.
enum class ThreadPrio : std::int8_t {
    Lowest = -3,
    Lower = -2,
    Low = -1,
    Normal = 0,
    High = 1,
    Higher = 2,
    Highest = 3,
    Unknown = -127,
};

struct ThreadParams {
    std::optional<std::string> name;
    std::optional<ThreadPrio> priority;
    std::optional<std::vector<std::uint16_t>> processors;
};

template <typename T>
concept IsThreadType = std::same_as<T, std::thread> || std::same_as<T, std::jthread>;

namespace detail {
std::error_code SetThreadName(pthread_t handle, std::string_view name);
std::error_code SetThreadPriority(pthread_t handle, ThreadPrio prio);
ThreadPrio GetThreadPriority(pthread_t handle);
std::error_code SetThreadAffinity(pthread_t handle, std::span<const std::uint16_t> cpus);
// Throws std::system_error (EAGAIN) when the test hook below picks this thread creation.
void BeforeThreadCreation();
}  // namespace detail

namespace test_hooks {
// Test support: the n-th thread creation through MakeThread from now on (1: the next one) fails as
// the system's refusal of a thread does, with std::system_error carrying EAGAIN. 0 disarms.
void FailThreadCreation(unsigned n) noexcept;
}  // namespace test_hooks

// The seven priority levels of a scheduling policy given its minimum and maximum priority.
struct PriorityLevels {
    int level[7];
};
PriorityLevels ComputePriorityLevels(int min, int max) noexcept;
// The levels of the calling process's policy; all zero (and an error logged) when a query fails.
PriorityLevels CurrentPriorityLevels();

// Calling thread.
std::error_code SetThreadName(std::string_view name);
std::error_code SetThreadPriority(ThreadPrio prio);
ThreadPrio GetThreadPriority();
std::error_code SetThreadAffinity(std::span<const std::uint16_t> cpus);

// A given thread object.
template <IsThreadType T>
std::error_code SetThreadName(T& thread, std::string_view name) {
    return detail::SetThreadName(thread.native_handle(), name);
}
template <IsThreadType T>
std::error_code SetThreadPriority(T& thread, ThreadPrio prio) {
    return detail::SetThreadPriority(thread.native_handle(), prio);
}
template <IsThreadType T>
ThreadPrio GetThreadPriority(T& thread) {
    return detail::GetThreadPriority(thread.native_handle());
}
template <IsThreadType T>
std::error_code SetThreadAffinity(T& thread, std::span<const std::uint16_t> cpus) {
    return detail::SetThreadAffinity(thread.native_handle(), cpus);
}

// Starts a thread running f(args...) (a jthread passes its stop token first), then applies the
// name, priority and processor set that are present. Each failure is logged by its setter. Throws
// std::system_error when the thread cannot be started.
template <IsThreadType T = std::jthread, typename F, typename... Args>
T MakeThread(const ThreadParams& params, F&& f, Args&&... args) {
    detail::BeforeThreadCreation();
    T thread(std::forward<F>(f), std::forward<Args>(args)...);
    if (params.name) (void)SetThreadName(thread, *params.name);
    if (params.priority) (void)SetThreadPriority(thread, *params.priority);
    if (params.processors) (void)SetThreadAffinity(thread, std::span<const std::uint16_t>(*params.processors));
    return thread;
}

}  // namespace velk::thread
