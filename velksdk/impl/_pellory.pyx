# cython: language_level=3

from cpython.exc cimport PyErr_SetObject, PyErr_WriteUnraisable
from cpython.ref cimport PyObject
from libc.stdint cimport uint64_t
cimport numpy as cnp
from velksdk._utils cimport _c_to_np_arr
from velksdk.callback_guard cimport (velksdk_py_guard_alive, velksdk_py_guard_enter, velksdk_py_guard_leave,
                                     velksdk_py_guard_shutdown)
from velksdk.velksdk_c cimport velksdk_acq_get_pellory_packets, velksdk_acq_pellory, velksdk_dev_ctx

import atexit
import logging
from typing import Protocol

import numpy as np
import numpy.typing as npt

cnp.import_array()

_itot_evcount_dtype = np.dtype([("address", "uint32"), ("itot", "uint32"), ("evcount", "uint64")])


class FbItotEvcountCb(Protocol):
    """Frame-based iToT-evcount data callback.

    Invokes a callback with frame-based iToT-evcount data.

    Args:
        packets:
            Array of iToT-evcount records of type
            [("address", "uint32"), ("itot", "uint32"), ("evcount", "uint64")].
    """

    def __call__(self, packets: "npt.NDArray[_itot_evcount_dtype]") -> "None":
        """FbItotEvcountCb.__call__(self, packets: npt.NDArray[_itot_evcount_dtype]) -> None"""


# No callback touches the interpreter once the program exits; the exit waits for those under way.
atexit.register(lambda: velksdk_py_guard_shutdown())


cdef void _deliver(int err, const velksdk_acq_pellory* c_packets, uint64_t count, PyObject* user) with gil:
    if not velksdk_py_guard_alive():  # the exit began while this callback waited for the lock
        return
    try:
        if err != 0:
            logging.getLogger("velksdk").error("Failed to retrieve Timepix3 frame-based iToT-evcount packets.")
            return
        try:
            packets = _c_to_np_arr(<void*>c_packets, count, _itot_evcount_dtype)
            py_func = None if user == NULL else <object>user
            py_func(packets.view(np.recarray))
        except Exception:
            logging.getLogger("velksdk").exception("Failed to execute acquisition data callback.")
    except BaseException as e:
        PyErr_SetObject(type(e), e)
        PyErr_WriteUnraisable("velksdk._pellory.fb_itot_evcount_cb")


cdef void fb_itot_evcount_cb(velksdk_dev_ctx* device, void* userdata) nogil:
    cdef const velksdk_acq_pellory* c_packets = NULL
    cdef uint64_t count = 0
    cdef int err = velksdk_acq_get_pellory_packets(device, &c_packets, &count)
    if not velksdk_py_guard_enter():
        return
    _deliver(err, c_packets, count, <PyObject*>userdata)
    velksdk_py_guard_leave()
