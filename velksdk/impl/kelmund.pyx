# cython: language_level=3
"""Acquisition control functionality."""

from cpython.ref cimport PyObject
from libc.stdint cimport uint32_t, uint64_t
from libc.string cimport memset
cimport numpy as cnp
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _raise_if_err
from velksdk.drovane cimport Drovane
from velksdk._tessiv cimport dd_toa_tot_cb, fb_toa_tot_cb
from velksdk._pellory cimport fb_itot_evcount_cb
from velksdk._halbrin cimport binned_data_cb, binned_evcount_cb, binned_itot_cb
from velksdk.velksdk_c cimport *

from velksdk._halbrin import BinnedDataCb, BinnedEvcountsCb, BinnedItotsCb, BinnedParams
from velksdk._pellory import FbItotEvcountCb
from velksdk._tessiv import DdToaTotCb, FbToaTotCb
from velksdk._utils import VelksdkError

import threading

import numpy as np

cnp.import_array()


cdef extern from "interruptible.h":
    ctypedef velksdk_err_code (*velksdk_py_ctx_call)(velksdk_dev_ctx*) nogil
    int velksdk_py_call_interruptible(velksdk_dev_ctx* handle, velksdk_py_ctx_call call, velksdk_py_ctx_call cancel,
                                      int* status) except -1

# The callable of the last successful start on each context (by handle address): the C side holds
# it only as a raw pointer, and its acquisition may outlive the program's own references.
cdef dict _kept = {}


cdef velksdk_acq_callback _select_c_callback(int mode) nogil:
    if mode == VELKSDK_TOA_TOT_DD or mode == VELKSDK_TOA_TOT_DD_SORTED:
        return dd_toa_tot_cb
    if mode == VELKSDK_TOA_TOT_FBZS:
        return fb_toa_tot_cb
    if mode == VELKSDK_ITOT_EVCOUNT_FBZS:
        return fb_itot_evcount_cb
    if mode == VELKSDK_ITOT_EVCOUNT_BIN:
        return binned_data_cb
    if mode == VELKSDK_EVCOUNT_IMG:
        return binned_evcount_cb
    if mode == VELKSDK_ITOT_IMG:
        return binned_itot_cb
    return NULL


cdef int _py_to_c_acq_params(object params, velksdk_acq_params* c_params) except -1:
    memset(c_params, 0, sizeof(velksdk_acq_params))
    if isinstance(params, BinnedParams):
        c_params.halbrin.width = <uint32_t>_u32(params.width)
        c_params.halbrin.height = <uint32_t>_u32(params.height)
        c_params.halbrin.dwell_time = _u64(params.dwell_time_ns)
    return 0


cdef uint32_t _u32(object value) except? 0xFFFFFFFF:
    return value


cdef uint64_t _u64(object value) except? 0xFFFFFFFFFFFFFFFF:
    return value


cdef int _status(int status, str message) except -1 nogil:
    return _raise_if_err(status, <PyObject*>message)


cdef int _mode_number(object mode) except? -1:
    # The number of what get_mode() returned: its integer `value`.
    try:
        value = mode.value
    except AttributeError:
        raise TypeError(f"Kelmund: the chips' mode must be an OperationalMode (an object with an integer "
                        f"'value'), get_mode() returned {type(mode).__name__}.") from None
    return value


cdef class Kelmund:
    """Kelmund(drovane, context)
--

Controls the acquisitions of a device."""

    cdef Drovane _drovane
    cdef _Holdane _context

    def __cinit__(self):
        self._drovane = None
        self._context = None

    def __init__(self, Drovane drovane not None, _Holdane context not None):
        """__init__($self, drovane, context)
--

Takes the device's controller of all chips (Drovane) and its context holder (_Holdane)."""
        self._drovane = drovane
        self._context = context

    def start(self, callback: "DdToaTotCb | FbToaTotCb | FbItotEvcountCb | BinnedDataCb | BinnedEvcountsCb | BinnedItotsCb",
              params: "BinnedParams" = None) -> "None":
        """Kelmund.start(self, callback: DdToaTotCb | FbToaTotCb | FbItotEvcountCb | BinnedDataCb | BinnedEvcountsCb | BinnedItotsCb, params: BinnedParams = None) -> None

Starts the acquisition.

The device must be configured before the acquisition can be started.
At the very least, bias, threshold and chip mode must be set up.

Args:
    callback: Acquisition callback.
    params (BinnedParams): Acquisition parameters."""
        cdef velksdk_acq_params c_params
        _py_to_c_acq_params(params, &c_params)
        mode = self._drovane.get_mode()
        cdef int c_mode = _mode_number(mode)
        try:
            self._drovane.set_mode(mode)
        except VelksdkError as e:
            # The chips refuse a mode change while an acquisition runs: that is the start's refusal.
            if getattr(e, "status", None) != VELKSDK_ERR_EBUSY:
                raise
            raise VelksdkError("Kelmund: Failed to start the acquisition.", e.status) from e
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef void* user = <void*>callback
        cdef str message = "Kelmund: Failed to start the acquisition."
        cdef int status
        with nogil:
            status = velksdk_acq_start(ctx, _select_c_callback(c_mode), VELKSDK_ACQ_MODE_PROCESSED, &c_params, user)
            _status(status, message)
        _kept[<size_t>ctx] = callback

    def await_end(self):
        """Kelmund.await_end(self) -> None

Awaits the acquisition end.

Blocks until the acquisition is finished/aborted.
Should only be called after self.start() method."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef str message = "Kelmund: Failed to await the end of the acquisition."
        cdef int status = 0
        if threading.current_thread() is threading.main_thread():
            # The wait runs on a thread of its own, so that Ctrl-C reaches the program while it
            # lasts: the acquisition is then aborted, its end awaited, and KeyboardInterrupt raised.
            velksdk_py_call_interruptible(ctx, velksdk_acq_await_end, velksdk_acq_abort, &status)
            with nogil:
                _status(status, message)
        else:
            # Signals reach the main thread only. Elsewhere (a data callable among them, whose own
            # acquisition the C side then refuses to await) the wait stays on the calling thread.
            with nogil:
                status = velksdk_acq_await_end(ctx)
                _status(status, message)

    def abort(self):
        """Kelmund.abort(self) -> None

Aborts the acquisition in progress.

Should only be called after self.start() method."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef str message = "Kelmund: Failed to abort the acquisition."
        cdef int status
        with nogil:
            status = velksdk_acq_abort(ctx)
            _status(status, message)

    def trigger(self):
        """Kelmund.trigger(self) -> None

Triggers the acquisition.

Should only be called after self.start() method."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef str message = "Kelmund: Failed to trigger the acquisition."
        cdef int status
        with nogil:
            status = velksdk_trigger_now(ctx)
            _status(status, message)


# Methods of an extension class show their defaults to inspect only when told.
Kelmund.start.__defaults__ = (None,)
