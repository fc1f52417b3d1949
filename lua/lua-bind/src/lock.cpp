/*
 * Implements a recursive lock from a mutex, an owner and a depth, with a wait that can be
 * abandoned. The owner enters again by raising depth_; others wait on cv_ until unlock brings it
 * to 0, and Wake or Close makes LockUnless waiters test again. Closing stops only waits in
 * LockUnless, since lock and try_lock ignore closed_.
 */
#include "velk/lua/bind.hpp"

namespace velk::lua::bind {

void StateLock::lock() {
    std::unique_lock guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    cv_.wait(guard, [this] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
}

bool StateLock::try_lock() {
    std::lock_guard guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    return true;
}

void StateLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;  // not ours: nothing to release
        if (--depth_ > 0) return;
        owner_ = std::thread::id();
    }
    cv_.notify_all();
}

bool StateLock::LockUnless(const std::function<bool()>& give_up) {
    std::unique_lock guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return true;
    }
    // Runs with mutex_ held, so give_up must not call back into this lock.
    const auto stop = [&] { return closed_ || (give_up && give_up()); };
    cv_.wait(guard, [&] { return stop() || depth_ == 0; });
    // Tested again after the wait, so giving up wins even if the lock is free.
    if (stop()) return false;
    owner_ = me;
    depth_ = 1;
    return true;
}

void StateLock::Wake() {
    { std::lock_guard guard(mutex_); }  // a waiter between its test and its wait sees the change
    cv_.notify_all();
}

void StateLock::Close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool StateLock::Closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
}

bool StateLock::HeldByThisThread() const {
    std::lock_guard guard(mutex_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void SetStateLock(lua_State* L, std::shared_ptr<StateLock> lock) { detail::GetStateData(L).lock = std::move(lock); }

std::shared_ptr<StateLock> GetStateLock(lua_State* L) { return detail::GetStateData(L).lock; }

}  // namespace velk::lua::bind
