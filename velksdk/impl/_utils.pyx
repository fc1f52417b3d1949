# cython: language_level=3
"""Utilities shared by the extension modules of velksdk."""

from cpython.exc cimport PyErr_SetObject
from cpython.ref cimport PyObject
from libc.stdint cimport uint16_t
from libc.string cimport memcpy
cimport numpy as cnp
from velksdk.velksdk_c cimport velksdk_version_get
import numpy as np

cnp.import_array()


class VelksdkError(RuntimeError):
    """A call of the velksdk C interface failed.

    Attributes:
        status (int): The status code the C interface returned.
    """

    def __init__(self, message, status=0):
        super().__init__(message)
        self.status = status


cdef int _raise_if_err(int status, PyObject* message) except -1 nogil:
    if status == 0:
        return 0
    with gil:
        PyErr_SetObject(VelksdkError, VelksdkError(<object>message, status))
    return -1


cdef cnp.ndarray _c_to_np_arr(void* data, size_t count, object dtype):
    cdef cnp.ndarray arr = np.empty(count, dtype=dtype)
    cdef size_t nbytes = count * <size_t>arr.itemsize
    if nbytes:
        if data == NULL:
            raise ValueError("No data for a non-empty array.")
        memcpy(cnp.PyArray_DATA(arr), data, nbytes)
    return arr


def _library_version():
    """The version of the loaded libvelksdk, "major.minor.patch"."""
    cdef const uint16_t* v = velksdk_version_get()
    if v == NULL:
        raise RuntimeError("The library reports no version.")
    return f"{v[0]}.{v[1]}.{v[2]}"
