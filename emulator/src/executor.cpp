/*
 * Runs posted tasks one after another on a single thread, none before its due time. Post puts a
 * task into a multimap ordered by due time and signals Run, which sleeps until the first entry is
 * due. mutex_ guards the map and the stop flag, but a task runs with it released, so a task may
 * itself call Post or Stop.
 */
#include "executor.hpp"

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <exception>

namespace velk::emu::detail {

Executor::Executor() {
    thread_ = std::thread([this] { Run(); });
}

Executor::~Executor() { Stop(); }

void Executor::Post(std::function<void()> task, Clock::duration delay) {
    {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        tasks_.emplace(Clock::now() + delay, std::move(task));
    }
    cv_.notify_one();
}

void Executor::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_one();
    // A task that calls Stop runs on this very thread, which cannot join itself.
    if (thread_.joinable() && !OnExecutorThread()) thread_.join();
    std::lock_guard lock(mutex_);
    tasks_.clear();
}

void Executor::Run() {
    pthread_setname_np(pthread_self(), "EmuBus");
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    thread_id_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (tasks_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto due = tasks_.begin()->first;
        if (Clock::now() < due) {
            // Post ends this wait early, and the loop then looks again at which entry comes first.
            cv_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "velk-emu: a timed task failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "velk-emu: a timed task failed\n");
        }
        task = nullptr;  // release captures outside the lock
        lock.lock();
    }
}

}  // namespace velk::emu::detail
