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


cdef object _attr(object obj, str name, str what):
    # An attribute the call needs; its absence is the caller's argument error, not the package's.
    try:
        return getattr(obj, name)
    except AttributeError:
        raise TypeError(f"{what} needs an object with '{name}', got {type(obj).__name__}.") from None


cdef str _name_text(object member, object value):
    # The member's name for a message; its value when it has none.
    try:
        return f"{member.name}"
    except Exception:
        return f"{value}"


cdef class Drovane:
    """Drovane(single_chips, context)
--

Controls all chips of a device.

    Serves as an aggregate for one or more Quorlin controllers."""

    def __cinit__(self):
        self._single_chips = None
        self._context = None

    def __init__(self, list single_chips not None, _Holdane context not None):
        """__init__($self, single_chips, context)
--

Takes the controllers of the single chips (a list of Quorlin) and the context holder (_Holdane)."""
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
        modes = None
        for i, chip in enumerate(list(chips)):
            info = _attr(chip, "info", f"Drovane: chip {i}")()
            supported = set(_attr(info, "supported_modes", f"Drovane: the information of chip {i}"))
            modes = supported if modes is None else modes & supported
        return list(modes)

    def get_mode(self):
        """Drovane.get_mode(self) -> OperationalMode

Gets the currently selected operational mode.

Returns:
    OperationalMode: The mode all chips are in."""
        chips = self._single_chips
        if not chips:
            raise ValueError("Failed to retrieve current chip mode: no chip available.")
        modes = None
        for i, chip in enumerate(list(chips)):
            settings = _attr(chip, "settings", f"Drovane: chip {i}")()
            mode = {_attr(settings, "mode", f"Drovane: the settings of chip {i}")}
            modes = mode if modes is None else modes & mode
        if not modes:
            raise ValueError("Failed to retrieve current chip mode: Chips are in different operational modes.")
        return next(iter(modes))

    def set_mode(self, mode):
        """Drovane.set_mode(self, mode: OperationalMode) -> None

Sets the operational mode of the chips.

Args:
    mode (OperationalMode): Operational mode."""
        try:
            value = mode.value
        except AttributeError:
            raise TypeError(f"Drovane.set_mode() needs an OperationalMode (an object with an integer 'value' and "
                            f"a 'name'), got {type(mode).__name__}.") from None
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
            message = f"Drovane:Failed to set mode of the available chips to {_name_text(mode, value)}."
            _raise_if_err(status, <PyObject*>message)

    def configure(self):
        """Drovane.configure(self) -> None

Configures each chip."""
        for i, chip in enumerate(self._single_chips):
            _attr(chip, "configure", f"Drovane: chip {i}")()
