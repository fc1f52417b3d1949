# cython: language_level=3
"""Control of all chips of a device together."""

from cpython.ref cimport PyObject
from libc.stdint cimport uint32_t
cimport numpy as cnp
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _raise_if_err
from velksdk.velksdk_c cimport velksdk_chip_mode, velksdk_chip_set_mode, velksdk_dev_ctx

from velksdk.quorlin import OperationalMode, Quorlin

import numpy as np

cnp.import_array()


cdef class Drovane:
    """Controls all chips of a device.

    Serves as an aggregate for one or more Quorlin controllers."""

    def __cinit__(self):
        self._single_chips = None
        self._context = None

    def __init__(self, list single_chips not None, _Holdane context not None):
        if type(single_chips) is not list:
            raise TypeError(f"Argument 'single_chips' has incorrect type (expected list, got "
                            f"{type(single_chips).__name__})")
        self._single_chips = single_chips
        self._context = context

    def get_single_chips(self):
        """Drovane.get_single_chips(self) -> list[Quorlin]

Returns the available Quorlin controllers, one per chip.

Returns:
    list[Quorlin]: Controllers of the single chips."""
        return self._single_chips

    def get_supported_modes(self):
        """Drovane.get_supported_modes(self) -> list[OperationalMode]

Gets supported operational modes.

Returns:
    list[OperationalMode]: The modes that every chip supports."""
        chips = self._single_chips
        if not chips:
            return []
        modes = set(chips[0].info().supported_modes)
        for chip in list(chips[1:]):
            modes &= set(chip.info().supported_modes)
        return list(modes)

    def get_mode(self):
        """Drovane.get_mode(self) -> OperationalMode

Gets the currently selected operational mode.

Returns:
    OperationalMode: The mode all chips are in."""
        chips = self._single_chips
        if not chips:
            raise ValueError("Failed to retrieve current chip mode: no chip available.")
        modes = {chips[0].settings().mode}
        for chip in list(chips[1:]):
            modes &= {chip.settings().mode}
        if not modes:
            raise ValueError("Failed to retrieve current chip mode: Chips are in different operational modes.")
        return next(iter(modes))

    def set_mode(self, mode):
        """Drovane.set_mode(self, mode: OperationalMode) -> None

Sets the operational mode of the chips.

Args:
    mode (OperationalMode): Operational mode."""
        value = mode.value
        if not isinstance(value, int):
            try:
                value = value.__index__() if hasattr(value, "__index__") else int(value)
            except (TypeError, ValueError):
                raise TypeError("an integer is required")
        if value < 0 or value > 4294967295:
            raise OverflowError("value too large to convert to velksdk_chip_mode")
        cdef uint32_t c_mode = value
        cdef velksdk_dev_ctx* ctx = self._context.ptr
        cdef int status
        with nogil:
            status = velksdk_chip_set_mode(ctx, <velksdk_chip_mode>c_mode)
        if status != 0:
            message = f"Drovane:Failed to set mode of the available chips to {mode.name}."
            _raise_if_err(status, <PyObject*>message)

    def configure(self):
        """Drovane.configure(self) -> None

Configures each chip."""
        for chip in self._single_chips:
            chip.configure()
