# cython: language_level=3
"""Bias control functionality."""

from libc.float cimport FLT_MAX
from libc.math cimport INFINITY
from libc.stdint cimport uint8_t
cimport numpy as cnp
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _check_unit, _fits_u8
from velksdk.velksdk_c cimport (VELKSDK_ERR_EFAULT, velksdk_dev_ctx, velksdk_bias_get_actual,
                                velksdk_bias_get_desired, velksdk_bias_set_desired)

import numpy as np
from typing import NamedTuple

cnp.import_array()


cdef inline float _narrow(double v) nogil:
    # A double beyond the float range becomes an infinity (a plain cast would be undefined).
    if v > FLT_MAX:
        return INFINITY
    if v < -FLT_MAX:
        return -INFINITY
    return <float>v


BiasInfo = NamedTuple("BiasInfo", [("min", float), ("max", float)])
BiasInfo.__doc__ = """Contains bias information.

    Attributes:
        min (float): Minimum bias value.
        max (float): Maximum bias value.
    """
BiasInfo.__module__ = __name__


cdef class Voltrane:
    """Voltrane(bias_id, bias_info, context)
--

Controls a single bias voltage source of a device."""

    cdef int _bias_id
    cdef object _info
    cdef _Holdane _context

    def __cinit__(self):
        self._bias_id = 0
        self._info = None
        self._context = None

    def __init__(self, int bias_id, bias_info, _Holdane context not None):
        """__init__($self, bias_id, bias_info, context)
--

Takes the source's id, its information (BiasInfo) and the context holder (_Holdane)."""
        self._bias_id = bias_id
        self._info = bias_info
        self._context = context

    cdef int _check(self, int status, str text) except -1:
        return _check_unit(status, "Voltrane", self._bias_id, None, text)

    def info(self):
        """Voltrane.info(self) -> BiasInfo

Gets bias information.

Returns:
    BiasInfo: Bias information."""
        return self._info

    def set_desired(self, double desired_bias):
        """Voltrane.set_desired(self, desired_bias: float) -> None

Sets the desired bias value in volts.

Args:
    desired_bias (float): Desired bias [V]."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef int bias = self._bias_id
        cdef float value = _narrow(desired_bias)
        cdef int status = VELKSDK_ERR_EFAULT
        if _fits_u8(bias):
            with nogil:
                status = velksdk_bias_set_desired(ctx, <uint8_t>bias, value)
        self._check(status, "Failed to set the desired value.")

    def get_desired(self):
        """Voltrane.get_desired(self) -> float

Gets the desired bias value in volts.

Returns:
    float: Desired bias [V]."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef int bias = self._bias_id
        cdef float value = 0
        cdef int status = VELKSDK_ERR_EFAULT
        if _fits_u8(bias):
            with nogil:
                status = velksdk_bias_get_desired(ctx, <uint8_t>bias, &value)
        self._check(status, "Failed to get the desired value.")
        return <double>value

    def actual(self):
        """Voltrane.actual(self) -> float

Gets the actual bias value in volts.

Returns:
    float: Actual bias [V]."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef int bias = self._bias_id
        cdef float value = 0
        cdef int status = VELKSDK_ERR_EFAULT
        if _fits_u8(bias):
            with nogil:
                status = velksdk_bias_get_actual(ctx, <uint8_t>bias, &value)
        self._check(status, "Failed to get the actual value.")
        return <double>value
