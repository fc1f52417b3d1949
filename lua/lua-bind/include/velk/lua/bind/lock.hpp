#pragma once

// The lock of a Lua state: a lua_State is not thread-safe, so every entry into one (running a
// chunk, calling a function, copying or releasing a reference) holds its lock. Include
// <velk/lua/bind.hpp>, not this header.

#include <lua.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velk::lua::bind {

// A recursive lock (BasicLockable and Lockable, so std::lock_guard and std::unique_lock work) with
// a second way in for threads that must not wait for ever: LockUnless gives up when its condition
// turns true or when the lock was closed. An owner that holds the lock while it waits for such a
// thread first makes the condition true (or closes the lock) and then calls Wake().
class StateLock {
public:
    StateLock() = default;
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Takes the lock, unless `give_up` returns true or the lock is closed before it is free; true
    // when taken. `give_up` is evaluated on entry, whenever the lock is released and at Wake(), with
    // the lock's own mutex held (it must not take this lock). Taken again by the owning thread, the
    // lock is always granted.
    bool LockUnless(const std::function<bool()>& give_up);
    // Makes waiting LockUnless calls evaluate their conditions again.
    void Wake();
    // From now on LockUnless gives up (the state is going away); lock() still waits and takes it.
    void Close();
    bool Closed() const;

    bool HeldByThisThread() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::thread::id owner_;
    std::size_t depth_ = 0;
    bool closed_ = false;
};

// The lock registered for a state: threads that call into the state outside the call of its owner
// (callbacks from other threads) take it. Registered once by the state's owner.
void SetStateLock(lua_State* L, std::shared_ptr<StateLock> lock);
// Null when the state has no lock.
std::shared_ptr<StateLock> GetStateLock(lua_State* L);

}  // namespace velk::lua::bind
