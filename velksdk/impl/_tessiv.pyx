# cython: language_level=3

from cpython.exc cimport PyErr_SetObject, PyErr_WriteUnraisable
from cpython.ref cimport PyObject
from libc.stdint cimport uint64_t
from libc.string cimport memset
cimport numpy as cnp
from velksdk._utils cimport _c_to_np_arr
from velksdk.callback_guard cimport (velksdk_py_guard_alive, velksdk_py_guard_enter, velksdk_py_guard_leave,
                                     velksdk_py_guard_shutdown)
from velksdk.velksdk_c cimport velksdk_acq_get_tessiv_packets, velksdk_acq_tpx3_acq_toa_tot, velksdk_dev_ctx

import atexit
import logging
from typing import NamedTuple, Protocol

import numpy as np
import numpy.typing as npt

cnp.import_array()

_toa_tot_dtype = np.dtype([("address", "uint32"), ("tot", "uint32"), ("toa", "uint64")])
_tdc_dtype = np.dtype(np.uint64)


DdToaTotMetadata = NamedTuple("DdToaTotMetadata", [("shutter_start", "np.uint64"),
                                                   ("tdcs", "npt.NDArray[npt.NDArray[np.uint64]]")])
DdToaTotMetadata.__doc__ = """Data-driven ToA-ToT metadata.

    Represents the metadata belonging to a single processed data block.

    Attributes:
        shutter_start (np.uint64): Shutter start in 1.5625ns resolution.
        tdcs (npt.NDArray[npt.NDArray[np.uint64]]):
            2-dimensional array of TDC timestamps.
            First dimension represents a TDC index.
            Second dimension represents a timestamp index inside the chosen TDC.
    """
DdToaTotMetadata.__module__ = __name__


class DdToaTotCb(Protocol):
    """Data-driven ToA-ToT data callback.

    Invokes a callback with data-driven ToA-ToT data and metadata.

    Args:
        packets:
            Array of ToA-ToT records of type
            [("address", "uint32"), ("tot", "uint32"), ("toa", "uint64")].
        metadata (DdToaTotMetadata): Metadata of the data block.
    """

    def __call__(self, packets: "npt.NDArray[_toa_tot_dtype]", metadata: DdToaTotMetadata) -> None:
        pass


class FbToaTotCb(Protocol):
    """Frame-based ToA-ToT data callback.

    Invokes a callback with frame-based ToA-ToT data.

    Args:
        packets:
            Array of ToA-ToT records of type
            [("address", "uint32"), ("tot", "uint32"), ("toa", "uint64")].
    """

    def __call__(self, packets: "npt.NDArray[_toa_tot_dtype]") -> None:
        pass


# No callback touches the interpreter once the program exits; the exit waits for those under way.
atexit.register(lambda: velksdk_py_guard_shutdown())


cdef object _tdc_lists(const velksdk_acq_tpx3_acq_toa_tot* rec):
    cdef uint64_t i
    if rec.tdc_count and rec.tdcs == NULL:
        raise ValueError("Inconsistent TDC record.")
    np_tdcs = np.empty(rec.tdc_count, dtype=np.ndarray)
    for i in range(rec.tdc_count):
        np_tdcs[i] = _c_to_np_arr(<void*>rec.tdcs[i].timestamps, rec.tdcs[i].count, _tdc_dtype).view(np.recarray)
    return np_tdcs


cdef void _deliver(int err, const velksdk_acq_tpx3_acq_toa_tot* rec, PyObject* user, bint data_driven) with gil:
    if not velksdk_py_guard_alive():  # the exit began while this callback waited for the lock
        return
    cdef str where = "velksdk._tessiv.dd_toa_tot_cb" if data_driven else "velksdk._tessiv.fb_toa_tot_cb"
    try:
        if err != 0:
            logging.getLogger("velksdk").error(
                "Failed to retrieve Timepix3 data-driven ToA-ToT packets." if data_driven
                else "Failed to retrieve Timepix3 frame-based ToA-ToT packets.")
            return
        try:
            np_packets = _c_to_np_arr(<void*>rec.packets, rec.packet_count, _toa_tot_dtype)
            if data_driven:
                metadata = DdToaTotMetadata(<object>rec.shutter_time, _tdc_lists(rec))
            py_func = None if user == NULL else <object>user
            if data_driven:
                py_func(np_packets.view(np.recarray), metadata)
            else:
                py_func(np_packets.view(np.recarray))
        except Exception:
            logging.getLogger("velksdk").exception("Failed to execute acquisition data callback.")
    except BaseException as e:
        PyErr_SetObject(type(e), e)
        PyErr_WriteUnraisable(where)


cdef void dd_toa_tot_cb(velksdk_dev_ctx* device, void* userdata) nogil:
    cdef velksdk_acq_tpx3_acq_toa_tot rec
    memset(&rec, 0, sizeof(rec))
    cdef int err = velksdk_acq_get_tessiv_packets(device, &rec)
    if not velksdk_py_guard_enter():
        return
    _deliver(err, &rec, <PyObject*>userdata, True)
    velksdk_py_guard_leave()


cdef void fb_toa_tot_cb(velksdk_dev_ctx* device, void* userdata) nogil:
    cdef velksdk_acq_tpx3_acq_toa_tot rec
    memset(&rec, 0, sizeof(rec))
    cdef int err = velksdk_acq_get_tessiv_packets(device, &rec)
    if not velksdk_py_guard_enter():
        return
    _deliver(err, &rec, <PyObject*>userdata, False)
    velksdk_py_guard_leave()
