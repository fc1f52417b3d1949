#pragma once

// One thread that runs tasks at their due time: delayed completions, wake-ups handed over from
// other threads, and asynchronous unplugging.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace velk::emu::detail {

class Executor {
public:
    using Clock = std::chrono::steady_clock;

    Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;
    ~Executor();

    void Post(std::function<void()> task, Clock::duration delay = Clock::duration::zero());
    // Ends the thread; tasks not yet run are dropped. Idempotent.
    void Stop();
    bool OnExecutorThread() const noexcept { return std::this_thread::get_id() == thread_id_.load(); }

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stop_ = false;
    std::atomic<std::thread::id> thread_id_{};
    std::thread thread_;
};

}  // namespace velk::emu::detail
