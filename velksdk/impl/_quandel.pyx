# cython: language_level=3

from cpython.ref cimport PyObject
from libc.stdint cimport uint8_t
from libcpp cimport bool as cbool
cimport numpy as cnp
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _raise_if_err
from velksdk.velksdk_c cimport (VELKSDK_ERR_EFAULT, velksdk_dev_ctx, velksdk_dev_is_unit_powered,
                                velksdk_dev_power_down_unit, velksdk_dev_power_up_unit)

import numpy as np

cnp.import_array()


cdef class _Quandel:
    """_Quandel(unit_id, context)
--

Each instance represents a single power unit of a device."""

    cdef int _id
    cdef _Holdane _context

    def __cinit__(self):
        self._id = 0
        self._context = None

    def __init__(self, int unit_id, _Holdane context not None):
        """__init__($self, unit_id, context)
--

Takes the unit's id and the context holder (_Holdane)."""
        self._id = unit_id
        self._context = context

    cdef int _status(self, int status, str message) except -1:
        return _raise_if_err(status, <PyObject*>message)

    def is_powered(self):
        """_Quandel.is_powered(self) -> bool

Determines if a power unit is powered-up.

Returns:
    bool: True if power unit is powered-up, False otherwise."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef cbool powered = False
        cdef int status = VELKSDK_ERR_EFAULT
        cdef int unit = self._id
        if 0 <= unit <= 255:  # an id the C side cannot take names no unit; it is never wrapped
            with nogil:
                status = velksdk_dev_is_unit_powered(ctx, <uint8_t>unit, &powered)
        self._status(status, f"Unit {self._id}: Failed to determine if the power unit is powered-up.")
        return powered

    def power_up(self):
        """_Quandel.power_up(self) -> None

Power up a power unit."""
        if self.is_powered():
            return None
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef int unit = self._id
        cdef int status = VELKSDK_ERR_EFAULT
        if 0 <= unit <= 255:
            with nogil:
                status = velksdk_dev_power_up_unit(ctx, <uint8_t>unit)
        self._status(status, f"Unit {self._id}: Failed to power up the power unit.")

    def power_down(self):
        """_Quandel.power_down(self) -> None

Power down a power unit."""
        if not self.is_powered():
            return None
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef int unit = self._id
        cdef int status = VELKSDK_ERR_EFAULT
        if 0 <= unit <= 255:
            with nogil:
                status = velksdk_dev_power_down_unit(ctx, <uint8_t>unit)
        self._status(status, f"Unit {self._id}: Failed to power down the power unit.")
