# cython: language_level=3

from cpython.exc cimport PyErr_SetObject, PyErr_WriteUnraisable
from cpython.ref cimport PyObject
from libc.stdint cimport uint64_t
from libc.string cimport memcpy, memset
cimport numpy as cnp
from velksdk._utils cimport _c_to_np_arr
from velksdk.callback_guard cimport (velksdk_py_guard_alive, velksdk_py_guard_enter, velksdk_py_guard_leave,
                                     velksdk_py_guard_shutdown)
from velksdk.velksdk_c cimport *

import atexit
import logging
from typing import NamedTuple, Protocol

try:
    import awkward as ak
except ImportError:  # not packaged here: the package's small stand-in takes its place
    from velksdk import _awkward as ak
import numpy as np
import numpy.typing as npt

cnp.import_array()

_binned_evcount_dtype = np.dtype(np.uint64)
_binned_itot_dtype = np.dtype(np.uint64)
_binned_packet_dtype = np.dtype([("address", "uint32"), ("evcount", "uint32"), ("itot", "uint32")])


class BinnedEvcountsCb(Protocol):
    """Binned event counts data callback.

    Args:
        evcounts: Array of binned event count records of type np.uint64.
    """

    def __call__(self, evcounts: "npt.NDArray[_binned_evcount_dtype]") -> None:
        pass


class BinnedItotsCb(Protocol):
    """Binned iToTs data callback.

    Args:
        itots: Array of binned iToT records of type np.uint64.
    """

    def __call__(self, itots: "npt.NDArray[_binned_itot_dtype]") -> None:
        pass


class BinnedDataCb(Protocol):
    """Binned packets + evcounts + iToTs data callback.

    Args:
        evcounts: Array of binned event count records of type np.uint64.
        itots: Array of binned iToT records of type np.uint64.
        packets:
            2D-array of binned packet records of type
            [("address", "uint32"), ("evcount", "uint32"), ("itot", "uint32")].
            First dimension represents a bin index.
            Second dimension represents a packet index inside the chosen bin.
    """

    def __call__(self, evcounts: "npt.NDArray[_binned_evcount_dtype]", itots: "npt.NDArray[_binned_itot_dtype]",
                 packets: "ak.Array") -> None:
        pass


BinnedParams = NamedTuple("BinnedParams", [("width", "int"), ("height", "int"), ("dwell_time_ns", "int")])
BinnedParams.__doc__ = """Acquisition parameters of binning modes.

    Necessary for synchronization of 4DSTEM data.

    Attributes:
        width (int): Width of the scan.
        height (int): Height of the scan.
        dwell_time_ns (int): Dwell time in nanoseconds.
    """
BinnedParams.__module__ = __name__


# No callback touches the interpreter once the program exits; the exit waits for those under way.
atexit.register(lambda: velksdk_py_guard_shutdown())


cdef object _bin_packets(const velksdk_tpx3_acq_itot_evcount_bins* rec):
    # The records of all bins in one array, in bin order, and the per-bin counts. The library lays
    # them out in one buffer, so one copy takes them; bins found elsewhere are copied one by one.
    cdef uint64_t i, total = 0, first = 0
    cdef bint found = False, contiguous = True
    cdef const velksdk_acq_tpx3_bin_packet* expected = NULL
    cdef size_t item = sizeof(velksdk_acq_tpx3_bin_packet)
    cdef cnp.ndarray np_bin_pkt_counts = np.empty(rec.bin_count, dtype=np.uint64)
    cdef uint64_t* counts = <uint64_t*>cnp.PyArray_DATA(np_bin_pkt_counts)
    cdef cnp.ndarray np_bin_packets
    cdef char* out
    if rec.bin_count and rec.bins == NULL:
        raise ValueError("Inconsistent bin record.")
    for i in range(rec.bin_count):
        counts[i] = rec.bins[i].count
        total += rec.bins[i].count
        if rec.bins[i].count == 0:
            continue
        if rec.bins[i].packets == NULL:
            raise ValueError("Inconsistent bin record.")
        if not found:
            found, first = True, i
        elif rec.bins[i].packets != expected:
            contiguous = False
        expected = rec.bins[i].packets + rec.bins[i].count
    if rec.bin_count == 0:
        np_bin_packets = np.empty(0, dtype=_binned_packet_dtype)
    elif contiguous:
        np_bin_packets = _c_to_np_arr(<void*>rec.bins[first].packets if found else NULL, total, _binned_packet_dtype)
    else:
        np_bin_packets = np.empty(total, dtype=_binned_packet_dtype)
        out = <char*>cnp.PyArray_DATA(np_bin_packets)
        for i in range(rec.bin_count):
            if rec.bins[i].count:
                memcpy(out, rec.bins[i].packets, rec.bins[i].count * item)
                out += rec.bins[i].count * item
    return ak.unflatten(ak.from_numpy(np_bin_packets), np_bin_pkt_counts)


# kind: 0 the full data, 1 event counts, 2 iToT sums.
cdef void _deliver(int err, const velksdk_tpx3_acq_itot_evcount_bins* rec, PyObject* user, int kind) with gil:
    if not velksdk_py_guard_alive():  # the exit began while this callback waited for the lock
        return
    cdef str where = ("velksdk._halbrin.binned_data_cb", "velksdk._halbrin.binned_evcount_cb",
                      "velksdk._halbrin.binned_itot_cb")[kind]
    try:
        if err != 0:
            logging.getLogger("velksdk").error(("Failed to retrieve Timepix3 binned data.",
                                                "Failed to retrieve Timepix3 binned event counts.",
                                                "Failed to retrieve Timepix3 binned iToTs.")[kind])
            return
        try:
            if kind != 2:
                np_evcounts = _c_to_np_arr(<void*>rec.evcount_fragment.binned_evcounts, rec.evcount_fragment.count,
                                           _binned_evcount_dtype)
            if kind != 1:
                np_itots = _c_to_np_arr(<void*>rec.itot_fragment.binned_itots, rec.itot_fragment.count,
                                        _binned_itot_dtype)
            if kind == 0:
                ak_bin_packets = _bin_packets(rec)
            py_func = None if user == NULL else <object>user
            if kind == 0:
                py_func(np_evcounts, np_itots, ak_bin_packets)
            elif kind == 1:
                py_func(np_evcounts)
            else:
                py_func(np_itots)
        except Exception:
            logging.getLogger("velksdk").exception("Failed to execute acquisition data callback.")
    except BaseException as e:
        PyErr_SetObject(type(e), e)
        PyErr_WriteUnraisable(where)


cdef void binned_data_cb(velksdk_dev_ctx* device, void* userdata) nogil:
    cdef velksdk_tpx3_acq_itot_evcount_bins rec
    memset(&rec, 0, sizeof(rec))
    cdef int err = velksdk_acq_get_pellory_bins(device, &rec)
    if not velksdk_py_guard_enter():
        return
    _deliver(err, &rec, <PyObject*>userdata, 0)
    velksdk_py_guard_leave()


cdef void binned_evcount_cb(velksdk_dev_ctx* device, void* userdata) nogil:
    cdef velksdk_tpx3_acq_itot_evcount_bins rec
    memset(&rec, 0, sizeof(rec))
    cdef int err = velksdk_acq_get_tpx3_evcount_fragment(device, &rec.evcount_fragment)
    if not velksdk_py_guard_enter():
        return
    _deliver(err, &rec, <PyObject*>userdata, 1)
    velksdk_py_guard_leave()


cdef void binned_itot_cb(velksdk_dev_ctx* device, void* userdata) nogil:
    cdef velksdk_tpx3_acq_itot_evcount_bins rec
    memset(&rec, 0, sizeof(rec))
    cdef int err = velksdk_acq_get_tpx3_itot_fragment(device, &rec.itot_fragment)
    if not velksdk_py_guard_enter():
        return
    _deliver(err, &rec, <PyObject*>userdata, 2)
    velksdk_py_guard_leave()
