// Guards the C callbacks that library threads call into a module: no callback touches the
// interpreter once the program has begun to exit, and the exit waits for the callbacks under way.
// Each module that includes this has its own state and registers its own exit hook.
#ifndef VELKSDK_PY_CALLBACK_GUARD_H
#define VELKSDK_PY_CALLBACK_GUARD_H

#include <Python.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<bool> velksdk_py_alive{true};
std::atomic<int> velksdk_py_in_flight{0};

// True when the callback may take the interpreter lock; then velksdk_py_guard_leave must follow.
inline bool velksdk_py_guard_enter() {
    velksdk_py_in_flight.fetch_add(1);
    if (!velksdk_py_alive.load() || _Py_IsFinalizing()) {
        velksdk_py_in_flight.fetch_sub(1);
        return false;
    }
    return true;
}

inline void velksdk_py_guard_leave() { velksdk_py_in_flight.fetch_sub(1); }

// Checked again with the lock held: the exit may have begun while the callback waited for it.
inline bool velksdk_py_guard_alive() { return velksdk_py_alive.load(); }

// The exit hook (interpreter lock held): refuses new callbacks and waits for those under way,
// which need the lock to finish.
inline void velksdk_py_guard_shutdown() {
    velksdk_py_alive.store(false);
    Py_BEGIN_ALLOW_THREADS while (velksdk_py_in_flight.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
}

}  // namespace

#endif  // VELKSDK_PY_CALLBACK_GUARD_H
