// Runs a long C call of the library on a thread of the package while the calling Python thread
// waits for it in short slices and lets the interpreter run its signal handlers in between. When a
// handler raises (Ctrl-C: KeyboardInterrupt), `cancel` is called to end the call early; the call is
// always waited for, so nothing of it outlives the caller, and then the handler's exception is
// raised. A handler that raises again while the call ends only brings another `cancel`.
#ifndef VELKSDK_PY_INTERRUPTIBLE_H
#define VELKSDK_PY_INTERRUPTIBLE_H

#include <Python.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "velksdk/context.h"
#include "velksdk/error.h"

namespace {

using velksdk_py_ctx_call = velksdk_err_code (*)(velksdk_dev_ctx*);

struct VelksdkPyCallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
};

// Whether the call has ended within one slice (interpreter lock not held).
inline bool velksdk_py_wait_slice(VelksdkPyCallState& state) {
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.cv.wait_for(lock, std::chrono::milliseconds(20), [&state] { return state.done; });
}

// Interpreter lock held on entry and on return. Returns 0 with the call's status in *status, or
// -1 with the exception of a signal handler set (the call has ended, cancelled).
inline int velksdk_py_call_interruptible(velksdk_dev_ctx* handle, velksdk_py_ctx_call call, velksdk_py_ctx_call cancel,
                                         int* status) {
    // The worker is joined on every path, so its state may live here.
    VelksdkPyCallState state;
    VelksdkPyCallState* shared = &state;
    std::thread worker;
    try {
        worker = std::thread([shared, handle, call] {
            const int result = call(handle);
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->status = result;
            shared->done = true;
            shared->cv.notify_all();
        });
    } catch (...) {
        // No thread to be had: the call runs here, as a plain blocking call.
        int result = 0;
        Py_BEGIN_ALLOW_THREADS result = call(handle);
        Py_END_ALLOW_THREADS* status = result;
        return 0;
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    for (;;) {
        bool done = false;
        Py_BEGIN_ALLOW_THREADS done = velksdk_py_wait_slice(state);
        Py_END_ALLOW_THREADS if (done) break;
        if (PyErr_CheckSignals() == 0) continue;
        if (type == nullptr) {
            PyErr_Fetch(&type, &value, &traceback);
        } else {
            PyErr_Clear();
        }
        Py_BEGIN_ALLOW_THREADS(void) cancel(handle);
        Py_END_ALLOW_THREADS
    }
    Py_BEGIN_ALLOW_THREADS worker.join();
    Py_END_ALLOW_THREADS if (type != nullptr) {
        PyErr_Restore(type, value, traceback);
        return -1;
    }
    *status = state.status;
    return 0;
}

}  // namespace

#endif  // VELKSDK_PY_INTERRUPTIBLE_H
