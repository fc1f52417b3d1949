# cython: language_level=3
"""Monitor control functionality."""

from cpython.exc cimport PyErr_SetObject, PyErr_WriteUnraisable
from cpython.ref cimport PyObject
from libc.stdint cimport uint32_t
cimport numpy as cnp
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _check_unit, _unit_name
from velksdk.callback_guard cimport (velksdk_py_guard_alive, velksdk_py_guard_enter, velksdk_py_guard_leave,
                                     velksdk_py_guard_shutdown)
from velksdk.velksdk_c cimport *

import atexit
import logging
from collections.abc import Callable
from typing import NamedTuple

import numpy as np

cnp.import_array()


MonitorRange = NamedTuple("MonitorRange", [("min", float | int), ("max", float | int)])
MonitorRange.__doc__ = """Contains minimum and maximum monitor values.

    Attributes:
        min (float | int): Minimum monitor value.
        max (float | int): Maximum monitor value.
    """
MonitorRange.__module__ = __name__


MonitorInfo = NamedTuple("MonitorInfo", [("name", str), ("type", eval("type[float] | type[int]")), ("range", MonitorRange)])
MonitorInfo.__doc__ = """Contains monitor information.

    Attributes:
        name (str): Monitor name.
        type (type[float] | type[int]): Type of the monitor value.
        range (MonitorRange): Range of the monitor value.
    """
MonitorInfo.__module__ = __name__


MonitorFlags = NamedTuple("MonitorFlags", [("is_warning", bool), ("is_error", bool), ("is_available", bool)])
MonitorFlags.__doc__ = """Contains asynchronous monitor flags.

    Attributes:
        is_warning (bool): The value is outside its warning limits.
        is_error (bool): The value is outside its error limits.
        is_available (bool): The monitor is available.
    """
MonitorFlags.__module__ = __name__


OnAvailChangedArgs = NamedTuple("OnAvailChangedArgs", [("info", MonitorInfo), ("is_available", bool), ("timestamp", int)])
OnAvailChangedArgs.__doc__ = """Arguments for on-availability-changed callback function.

    Attributes:
        info (MonitorInfo): Monitor information.
        is_available (bool): Whether the monitor is available.
        timestamp (int): Timestamp of the change.
    """
OnAvailChangedArgs.__module__ = __name__


OnValueChangedArgs = NamedTuple("OnValueChangedArgs", [("info", MonitorInfo), ("flags", MonitorFlags), ("value", float | int), ("timestamp", int)])
OnValueChangedArgs.__doc__ = """Arguments for on-value-changed callback function.

    Attributes:
        info (MonitorInfo): Monitor information.
        flags (MonitorFlags): Monitor flags.
        value (float | int): Monitor value.
        timestamp (int): Timestamp of the change.
    """
OnValueChangedArgs.__module__ = __name__


# The callables registered in the C interface, which holds them only as raw pointers: one per
# (context address, monitor index, kind), released once a later registration has replaced it.
cdef dict _kept = {}

# Callbacks stop touching the interpreter once the program exits, and the exit waits for those
# under way.
atexit.register(lambda: velksdk_py_guard_shutdown())


cdef void _unraisable(object exc, str where):
    PyErr_SetObject(type(exc), exc)
    PyErr_WriteUnraisable(where)


cdef object _info_of(const velksdk_mon_info* c_info):
    if c_info.type == VELKSDK_MON_FLOAT:
        return MonitorInfo(c_info.name.decode("utf-8"), float,
                           MonitorRange(<double>c_info.range.f.min, <double>c_info.range.f.max))
    return MonitorInfo(c_info.name.decode("utf-8"), int, MonitorRange(c_info.range.i.min, c_info.range.i.max))


cdef void _deliver_value(const velksdk_mon_on_value_changed_args* c_args, PyObject* user) with gil:
    if not velksdk_py_guard_alive():  # the exit began while this callback waited for the lock
        return
    try:
        try:
            info = _info_of(c_args.info)
            if c_args.info.type == VELKSDK_MON_FLOAT:
                value = <double>c_args.value.f
            else:
                value = <object>c_args.value.i
            flags = MonitorFlags(c_args.flags.is_warning, c_args.flags.is_error, c_args.flags.is_available)
            (<object>user)(OnValueChangedArgs(info, flags, value, c_args.timestamp))
        except Exception:
            logging.getLogger("velksdk").exception("Failed to execute on-value-changed monitor callback.")
    except BaseException as e:
        _unraisable(e, "velksdk.sentrel._mon_on_value_changed_cb")


cdef void _deliver_avail(const velksdk_mon_on_avail_changed_args* c_args, PyObject* user) with gil:
    if not velksdk_py_guard_alive():  # the exit began while this callback waited for the lock
        return
    try:
        try:
            info = _info_of(c_args.info)
            (<object>user)(OnAvailChangedArgs(info, c_args.is_available, c_args.timestamp))
        except Exception:
            logging.getLogger("velksdk").exception("Failed to execute on-availability-changed monitor callback.")
    except BaseException as e:
        _unraisable(e, "velksdk.sentrel._mon_on_avail_changed_cb")


cdef void _mon_on_value_changed_cb(const velksdk_mon_on_value_changed_args* c_args, void* userdata) nogil:
    if not velksdk_py_guard_enter():
        return
    _deliver_value(c_args, <PyObject*>userdata)
    velksdk_py_guard_leave()


cdef void _mon_on_avail_changed_cb(const velksdk_mon_on_avail_changed_args* c_args, void* userdata) nogil:
    if not velksdk_py_guard_enter():
        return
    _deliver_avail(c_args, <PyObject*>userdata)
    velksdk_py_guard_leave()


cdef class Sentrel:
    """Sentrel(mon_id, mon_info, context)
--

Controls a single monitor of a device."""

    cdef int _id
    cdef object _info
    cdef _Holdane _context

    def __cinit__(self):
        self._id = 0
        self._info = None
        self._context = None

    def __init__(self, int mon_id, mon_info, _Holdane context not None):
        """__init__($self, mon_id, mon_info, context)
--

Takes the monitor's index, its information (MonitorInfo) and the context holder (_Holdane)."""
        self._id = mon_id
        self._info = mon_info
        self._context = context

    cdef int _check(self, int status, str text) except -1:
        return _check_unit(status, "Monitor", self._id, self._info, text)

    def info(self):
        """Sentrel.info(self) -> MonitorInfo

Gets monitor information.

Returns:
    MonitorInfo: Monitor information."""
        return self._info

    def fetch_value(self):
        """Sentrel.fetch_value(self) -> float | int

Synchronously fetches the value of the monitor.

Returns:
    float | int: Current value of the monitor."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint32_t index = <uint32_t>self._id
        cdef velksdk_mon_value value
        value.i = 0
        cdef int status
        with nogil:
            status = velksdk_mon_get_value(ctx, index, &value)
        self._check(status, "Failed to fetch the value.")
        kind = getattr(self._info, "type", None)
        if kind is int:
            return value.i
        if kind is float:
            return <double>value.f
        raise TypeError(f"Monitor {_unit_name(self._id, self._info)}: Invalid monitor type.")

    def set_on_value_changed_cb(self, callback):
        """Sentrel.set_on_value_changed_cb(self, callback: Callable[[OnValueChangedArgs], None]) -> None

Sets an asynchronous on-value-changed monitor callback.

Args:
    callback (Callable[[OnValueChangedArgs], None]): Callback function."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint32_t index = <uint32_t>self._id
        cdef void* user = <void*>callback
        cdef int status
        with nogil:
            status = velksdk_mon_set_value_changed_cb(ctx, index, _mon_on_value_changed_cb, user)
        self._check(status, "Failed to set on-value-changed-callback.")
        _kept[(<size_t>ctx, self._id, "value")] = callback

    def set_on_avail_changed_cb(self, callback):
        """Sentrel.set_on_avail_changed_cb(self, callback: Callable[[OnAvailChangedArgs], None]) -> None

Sets an asynchronous on-availability-changed monitor callback.

Args:
    callback (Callable[[OnAvailChangedArgs], None]): Callback function."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint32_t index = <uint32_t>self._id
        cdef void* user = <void*>callback
        cdef int status
        with nogil:
            status = velksdk_mon_set_avail_changed_cb(ctx, index, _mon_on_avail_changed_cb, user)
        self._check(status, "Failed to set on-availability-changed-callback.")
        _kept[(<size_t>ctx, self._id, "avail")] = callback
