from cpython.ref cimport PyObject
cimport numpy as cnp

# Status 0: returns 0. Any other status: sets VelksdkError with the message and returns -1. Callable
# without the interpreter lock (it takes the lock only to set the exception).
cdef int _raise_if_err(int status, PyObject* message) except -1 nogil

# A new one-dimensional array of count records of dtype, holding its own copy of the data.
cdef cnp.ndarray _c_to_np_arr(void* data, size_t count, object dtype)
