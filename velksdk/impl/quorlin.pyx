# cython: language_level=3
"""Chip control functionality."""

from cpython.ref cimport PyObject
from libc.float cimport FLT_MAX
from libc.math cimport INFINITY
from libc.stdint cimport uint8_t, uint32_t
from libc.stdlib cimport calloc, free
cimport numpy as cnp
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _check_unit, _fits_u8, _raise_if_err
from velksdk.velksdk_c cimport *

from enum import Enum
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

cnp.import_array()


class OperationalMode(Enum):
    """Contains a chip operational mode."""
    evcount_8bit = 1
    evcount_10bit = 2
    evcount_14bit = 3
    itot_8_bit = 4
    itot_10_bit = 5
    itot_14_bit = 6
    dd_toa_tot = 7
    fb_toa_tot = 8
    fb_itot_evcount = 9
    dd_toa_tot_sorted = 10
    binned_data = 11
    binned_evcount = 12
    binned_itot = 13


class ChipPolarity(Enum):
    """Contains chip polarity."""
    holes_collection = 1
    electrons_collection = 2


ChipThresholdInfo = NamedTuple("ChipThresholdInfo", [
    ("min_kev", float), ("max_kev", float), ("noise_kev", float), ("min_raw", int), ("max_raw", int),
    ("is_calibrated", bool)])
ChipThresholdInfo.__doc__ = """Contains threshold information.

    Attributes:
        min_kev (float): Minimum threshold value in keV.
        max_kev (float): Maximum threshold value in keV.
        noise_kev (float): Calculated threshold noise in keV.
        min_raw (int): Minimum raw threshold value.
        max_raw (int): Maximum raw threshold value.
        is_calibrated (bool): Determines if the threshold is calibrated.
    """
ChipThresholdInfo.__module__ = __name__

ChipInfo = NamedTuple("ChipInfo", [
    ("chip_name", str), ("supported_modes", eval("list[OperationalMode]")), ("supported_polarities", eval("list[ChipPolarity]")),
    ("threshold_info", ChipThresholdInfo), ("width", int), ("height", int)])
ChipInfo.__doc__ = """Contains chip information.

    Attributes:
        chip_name (str): Chip name.
        supported_modes (list[OperationalMode]): List of supported chip modes.
        supported_polarities (list[ChipPolarity]): List of supported chip polarities.
        threshold_info (ChipThresholdInfo): Threshold information.
        width (int): Width of chip sensor in pixels.
        height (int): Height of chip sensor in pixels.
    """
ChipInfo.__module__ = __name__

ChipSettings = NamedTuple("ChipSettings", [("polarity", ChipPolarity), ("mode", OperationalMode)])
ChipSettings.__doc__ = """Contains chip settings.

    Attributes:
        polarity (ChipPolarity): Selected chip polarity.
        mode (OperationalMode): Selected chip mode.
    """
ChipSettings.__module__ = __name__


cdef inline float _narrow(double v) nogil:
    # A double beyond the float range becomes an infinity (a plain cast would be undefined).
    if v > FLT_MAX:
        return INFINITY
    if v < -FLT_MAX:
        return -INFINITY
    return <float>v


cdef uint32_t _to_enum32(object value, str enum_name) except? 0:
    if not isinstance(value, int):
        try:
            value = value.__index__() if hasattr(value, "__index__") else int(value)
        except (TypeError, ValueError):
            raise TypeError("an integer is required")
    if value < 0 or value > 4294967295:
        raise OverflowError(f"value too large to convert to {enum_name}")
    return <uint32_t>value


cdef object _attr(object obj, str name, str what):
    # An attribute the call needs; its absence is the caller's argument error, not the package's.
    try:
        return getattr(obj, name)
    except AttributeError:
        raise TypeError(f"{what} needs an object with '{name}', got {type(obj).__name__}.") from None


cdef class Quorlin:
    """Quorlin(chip_id, chip_info, context)
--

Controls a single chip of a device."""

    cdef int _chip_id
    cdef object _info
    cdef _Holdane _context

    def __cinit__(self):
        self._chip_id = 0
        self._info = None
        self._context = None

    def __init__(self, int chip_id, chip_info, _Holdane context not None):
        """__init__($self, chip_id, chip_info, context)
--

Takes the chip's id, its information (ChipInfo) and the context holder (_Holdane)."""
        self._chip_id = chip_id
        self._info = chip_info
        self._context = context

    cdef int _check(self, int status, str text) except -1:
        return _check_unit(status, "Chip", self._chip_id, None, text)

    cdef tuple _size(self):
        info = self.info()
        what = f"Chip {self._chip_id}: the chip information (ChipInfo)"
        return _attr(info, "width", what), _attr(info, "height", what)

    def info(self):
        """Quorlin.info(self) -> ChipInfo

Gets chip information.

Returns:
    ChipInfo: Chip information."""
        return self._info

    def settings(self):
        """Quorlin.settings(self) -> ChipSettings

Gets chip settings.

Returns:
    ChipSettings: Chip settings."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t count = 0
        cdef uint8_t n = 0
        cdef int status
        cdef velksdk_chip_settings* array = NULL
        with nogil:
            status = velksdk_chip_get_count(ctx, &count)
            _raise_if_err(status, <PyObject*>"Failed to retrieve number of chips on the device.")
        if count:
            array = <velksdk_chip_settings*>calloc(count, sizeof(velksdk_chip_settings))
            if array == NULL:
                raise MemoryError()
        try:
            n = count
            with nogil:
                status = velksdk_chip_get_settings(ctx, array, &n)
                _raise_if_err(status, <PyObject*>"Failed to retrieve settings of available chips.")
            if self._chip_id < 0 or self._chip_id >= n:
                message = f"Cannot access settings of chip with id {self._chip_id}."
                _raise_if_err(VELKSDK_ERR_EINVAL, <PyObject*>message)
            polarity = ChipPolarity(<int>array[self._chip_id].polarity)
            mode = OperationalMode(<int>array[self._chip_id].mode)
            return ChipSettings(polarity, mode)
        finally:
            free(array)

    def configure(self):
        """Quorlin.configure(self) -> None

Performs chip configuration.
Sets values of DACs and performs per-pixel configuration."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_configure(ctx, chip)
        self._check(status, "Failed to configure the chip.")

    def set_polarity(self, polarity):
        """Quorlin.set_polarity(self, polarity: ChipPolarity) -> None

Sets a polarity of the chip.

Args:
    polarity (ChipPolarity): Chip polarity."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        try:
            number = polarity.value
        except AttributeError:
            raise TypeError(f"Quorlin.set_polarity() needs a ChipPolarity (an object with an integer 'value' and a "
                            f"'name'), got {type(polarity).__name__}.") from None
        cdef uint32_t value = _to_enum32(number, "velksdk_chip_polarity")
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_set_polarity(ctx, chip, <velksdk_chip_polarity>value)
        if status == 0:
            return None
        try:
            name = f"{polarity.name}"
        except Exception:  # the message then names the number
            name = f"{value}"
        self._check(status, f"Failed to set polarity to {name}.")

    def set_pixel_mask(self, pixel_mask):
        """Quorlin.set_pixel_mask(self, pixel_mask: npt.NDArray[np.uint8]) -> None

Sets a pixel mask.
Can be either 1D or 2D: one byte per pixel (nonzero masks the pixel), column-major, its origin
where the origin of the chip data lies.

Args:
    pixel_mask (npt.NDArray[np.uint8]): Pixel mask."""
        if not isinstance(pixel_mask, np.ndarray):
            raise TypeError("Pixel mask is not a numpy array.")
        if pixel_mask.dtype != np.uint8:
            raise TypeError(f"Expected pixel mask with dtype {np.uint8}, got {pixel_mask.dtype}.")
        width, height = self._size()
        shape = pixel_mask.shape
        if not ((pixel_mask.ndim == 1 and shape[0] == width * height) or
                (pixel_mask.ndim == 2 and shape[0] == width and shape[1] == height)):
            raise TypeError(f"Expected pixel mask with shape ({width * height}) or ({width},{height}), "
                            f"got {shape}.")
        cdef cnp.ndarray flat = pixel_mask.flatten("C")
        cdef velksdk_chip_pixel_mask mask
        mask.data = <uint8_t*>cnp.PyArray_DATA(flat)
        mask.data_len = <size_t>cnp.PyArray_SIZE(flat)
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_set_pixel_mask(ctx, chip, &mask)
        self._check(status, "Failed to set pixel mask.")

    def get_pixel_mask(self):
        """Quorlin.get_pixel_mask(self) -> npt.NDArray[np.uint8]

Gets the currently set pixel mask in 2D form: one byte per pixel (nonzero masks the pixel),
column-major, its origin where the origin of the chip data lies.

Returns:
    npt.NDArray[np.uint8]: Pixel mask of shape (width, height)."""
        width, height = self._size()
        cdef cnp.ndarray arr = np.empty(width * height, dtype=np.uint8, order="C")
        cdef velksdk_chip_pixel_mask mask
        mask.data = <uint8_t*>cnp.PyArray_DATA(arr)
        mask.data_len = <size_t>(width * height)
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_get_pixel_mask(ctx, chip, &mask)
        self._check(status, "Failed to get pixel mask.")
        return arr.reshape((width, height))

    def get_threshold(self):
        """Quorlin.get_threshold(self) -> float

Gets the chip threshold value in keV.

Returns:
    float: Threshold [keV]."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef float value = 0
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_get_thld(ctx, chip, &value)
        self._check(status, "Failed to get threshold value.")
        return <double>value

    def set_threshold(self, double thr_kev):
        """Quorlin.set_threshold(self, thr_kev: float) -> None

Sets the chip threshold value in keV.

Args:
    thr_kev (float): Threshold [keV]."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef float value = _narrow(thr_kev)
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_set_thld(ctx, chip, value)
        self._check(status, f"Failed to set threshold value to {thr_kev}keV.")

    def get_raw_threshold(self):
        """Quorlin.get_raw_threshold(self) -> int

Gets the chip threshold raw value.

Returns:
    int: Raw threshold."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef uint32_t value = 0
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_get_raw_thld(ctx, chip, &value)
        self._check(status, "Failed to get raw threshold value.")
        return value

    def set_raw_threshold(self, uint32_t thr_raw):
        """Quorlin.set_raw_threshold(self, thr_raw: int) -> None

Sets the chip threshold raw value.

Args:
    thr_raw (int): Raw threshold."""
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef uint8_t chip = <uint8_t>self._chip_id
        cdef int status = VELKSDK_ERR_EINVAL
        if _fits_u8(self._chip_id):
            with nogil:
                status = velksdk_chip_set_raw_thld(ctx, chip, thr_raw)
        self._check(status, f"Failed to set raw threshold value to {thr_raw}.")
