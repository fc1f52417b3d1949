cdef extern from "callback_guard.h" nogil:
    bint velksdk_py_guard_enter()
    void velksdk_py_guard_leave()
    bint velksdk_py_guard_alive()
    void velksdk_py_guard_shutdown() with gil
