# cython: language_level=3
"""Devices: opening a device context and building the controllers of its units and bias sources."""

cimport cython
from cpython.ref cimport PyObject
from libc.stdint cimport uint8_t, uint32_t
from libc.stdlib cimport calloc, free
from libc.string cimport memset
from libcpp.string cimport string
from velksdk._holdane cimport _Holdane
from velksdk._utils cimport _raise_if_err
from velksdk.velksdk_c cimport *

from velksdk._quandel import _Quandel
from velksdk.enumeration import DeviceProperties, enumerate_devices
from velksdk.drovane import Drovane
from velksdk.kelmund import Kelmund
from velksdk.quorlin import ChipInfo, ChipPolarity, ChipThresholdInfo, OperationalMode, Quorlin
from velksdk.sentrel import MonitorInfo, MonitorRange, Sentrel
from velksdk.trigger import TriggerConfig, TriggerMode
from velksdk.tymbrel import ExtsyncOption
from velksdk.voltrane import BiasInfo, Voltrane

import atexit
import weakref
from collections.abc import Iterable

# Devices still open when the program exits are closed first, so that no library thread outlives
# the interpreter.
_open_devices = weakref.WeakSet()


def _close_open_devices():
    for dev in list(_open_devices):
        try:
            dev.close()
        except Exception:
            pass


atexit.register(_close_open_devices)


cdef extern from "Python.h":
    Py_ssize_t Py_REFCNT(object o)


cdef int _check(int status, str message) except -1:
    return _raise_if_err(status, <PyObject*>message)


cdef str _text(const char* field, size_t size):
    return field[:strnlen(field, size)].decode("utf-8", "replace")


@cython.no_gc_clear
cdef class Device:
    """Device(connection_string)
--

An opened device: owns its context and the controllers built on it.

    Device(connection_string: str) creates the context for the connection string (for example
    "usb:sn:EMU00001") and opens its device. close() (or leaving a with block) closes the device
    and releases the context; the controllers then fail with an error instead of reaching it.
    """

    cdef velksdk_dev_ctx* _ctx
    cdef string _connection_string
    cdef _Holdane _holdane
    cdef bint _created
    cdef list _units
    cdef list _bias
    cdef list _monitors
    cdef object _drovane
    cdef object _kelmund
    cdef object __weakref__

    def __cinit__(self):
        self._ctx = <velksdk_dev_ctx*>aligned_alloc(VELKSDK_DEV_CTX_ALIGN, VELKSDK_DEV_CTX_SIZE)
        if self._ctx == NULL:
            raise MemoryError()
        memset(self._ctx, 0, VELKSDK_DEV_CTX_SIZE)
        self._created = False

    def __init__(self, str connection_string not None):
        """__init__($self, connection_string)
--

Creates the context for the connection string and opens its device."""
        if self._created:
            raise RuntimeError("The device is already initialised.")
        self._connection_string = connection_string.encode("utf-8")
        cdef const char* locator = self._connection_string.c_str()
        cdef int status
        with nogil:
            status = velksdk_ctx_create(self._ctx, locator)
        _check(status, f"Failed to create a context for {connection_string!r}.")
        self._created = True
        self._holdane = _Holdane.from_ptr(self._ctx, &self._connection_string)
        _open_devices.add(self)
        with nogil:
            status = velksdk_dev_open(self._ctx)
        if status != 0:
            self.close()
        _check(status, f"Failed to open the device {connection_string!r}.")

    def __dealloc__(self):
        self._units = None
        self._bias = None
        self._monitors = None
        self._drovane = None
        self._kelmund = None
        if self._created:
            with nogil:
                velksdk_ctx_release(self._ctx)
        # A controller that outlives the device still points at the block: keep it (released, so
        # its calls fail cleanly) rather than leave the pointer dangling.
        if self._holdane is None or Py_REFCNT(self._holdane) == 1:
            free(self._ctx)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def connection_string(self):
        """The connection string the device was opened with."""
        return self._connection_string.decode("utf-8")

    def _holder(self):
        """The context holder (_Holdane) the device's controllers share."""
        return self._holdane

    def close(self):
        """Closes the device and releases its context; later calls fail."""
        cdef int status = 0
        if self._created:
            with nogil:
                status = velksdk_ctx_release(self._ctx)
            # A refused release (inside a data callable) leaves the device open and usable.
            if status == 0:
                self._created = False
        _check(status, "Failed to release the device context.")

    def is_open(self):
        """Whether the device is open."""
        cdef bint flag = False
        cdef cbool is_open = False
        cdef int status = 0
        if self._created:
            with nogil:
                status = velksdk_dev_is_open(self._ctx, &is_open)
            flag = is_open
        _check(status, "Failed to determine if the device is open.")
        return flag

    def properties(self):
        """Properties (DeviceProperties) of the opened device."""
        cdef velksdk_enum_info info
        memset(&info, 0, sizeof(info))
        cdef int status
        with nogil:
            status = velksdk_dev_get_info(self._ctx, &info)
        _check(status, "Failed to get the device properties.")
        return DeviceProperties(_text(info.serial, sizeof(info.serial)),
                                _text(info.product, sizeof(info.product)),
                                _text(info.connection_string, sizeof(info.connection_string)),
                                _text(info.instance_path, sizeof(info.instance_path)))

    def execute_script(self, str script not None):
        """Runs a Lua script in the context's Lua state."""
        cdef bytes text = script.encode("utf-8")
        cdef const char* c_text = text
        cdef int status
        with nogil:
            status = velksdk_script_execute(self._ctx, c_text)
        _check(status, "Failed to execute the script.")

    def unit_names(self):
        """Names of the power units, in id order."""
        cdef uint8_t count = 0
        cdef int status
        with nogil:
            status = velksdk_dev_get_unit_count(self._ctx, &count)
        _check(status, "Failed to retrieve number of power units.")
        cdef velksdk_dev_unit_info infos[256]
        with nogil:
            status = velksdk_dev_get_unit_info(self._ctx, infos, &count)
        _check(status, "Failed to retrieve power unit information.")
        return [_text(infos[i].name, sizeof(infos[i].name)) for i in range(count)]

    def power_units(self):
        """The power units' controllers (_Quandel), in id order."""
        if self._units is None:
            self._units = [_Quandel(i, self._holdane) for i in range(len(self.unit_names()))]
        return list(self._units)

    def bias_sources(self):
        """The bias sources' controllers (Voltrane), in id order."""
        cdef uint8_t count = 0
        cdef int status
        cdef velksdk_bias_info infos[256]
        if self._bias is None:
            with nogil:
                status = velksdk_bias_get_count(self._ctx, &count)
            _check(status, "Failed to retrieve number of bias sources.")
            if count:
                with nogil:
                    status = velksdk_bias_get_info(self._ctx, infos, &count)
                _check(status, "Failed to retrieve bias information.")
            self._bias = [Voltrane(i, BiasInfo(infos[i].min, infos[i].max), self._holdane)
                          for i in range(count)]
        return list(self._bias)

    def monitors(self):
        """The monitors' controllers (Sentrel), in index order."""
        cdef uint32_t count = 0
        cdef uint32_t i
        cdef int status
        cdef velksdk_mon_info info
        if self._monitors is None:
            with nogil:
                status = velksdk_mon_get_count(self._ctx, &count)
            _check(status, "Failed to retrieve number of monitors.")
            monitors = []
            for i in range(count):
                with nogil:
                    status = velksdk_mon_get_info(self._ctx, i, &info)
                _check(status, f"Failed to retrieve information of monitor {i}.")
                if info.type == VELKSDK_MON_FLOAT:
                    mon = MonitorInfo(info.name.decode("utf-8"), float,
                                      MonitorRange(<double>info.range.f.min, <double>info.range.f.max))
                else:
                    mon = MonitorInfo(info.name.decode("utf-8"), int,
                                      MonitorRange(info.range.i.min, info.range.i.max))
                monitors.append(Sentrel(i, mon, self._holdane))
            self._monitors = monitors
        return list(self._monitors)

    def chips(self, refresh=False):
        """The controller of all chips (Drovane), built once the chips are powered (an unpowered
        front-end shows no chips). refresh=True builds it anew, with the chip and threshold
        information as they are now (a chip's configuration brings its threshold calibration)."""
        cdef uint8_t count = 0
        cdef int status
        cdef velksdk_chip_info infos[256]
        cdef velksdk_chip_thld_info thlds[256]
        cdef uint8_t n_thld
        cdef int k
        if refresh or self._drovane is None or not self._drovane.get_single_chips():
            with nogil:
                status = velksdk_chip_get_count(self._ctx, &count)
            _check(status, "Failed to retrieve number of chips on the device.")
            chips = []
            if count:
                with nogil:
                    status = velksdk_chip_get_info(self._ctx, infos, &count)
                _check(status, "Failed to retrieve chip information.")
                n_thld = count
                with nogil:
                    status = velksdk_chip_get_thld_info(self._ctx, thlds, &n_thld)
                _check(status, "Failed to retrieve threshold information.")
            for i in range(count):
                modes = []
                for k in range(13):
                    if <int>infos[i].modes[k] == 0:
                        break
                    modes.append(OperationalMode(<int>infos[i].modes[k]))
                polarities = [ChipPolarity(<int>infos[i].polarities[k]) for k in range(2)
                              if <int>infos[i].polarities[k] != 0]
                thld = ChipThresholdInfo(<double>thlds[i].kev_min, <double>thlds[i].kev_max,
                                         <double>thlds[i].min_threshold, thlds[i].raw_min, thlds[i].raw_max,
                                         <bint>thlds[i].calibrated) if i < n_thld else None
                info = ChipInfo(_text(infos[i].name, sizeof(infos[i].name)), modes, polarities, thld,
                                infos[i].columns, infos[i].rows)
                chips.append(Quorlin(i, info, self._holdane))
            self._drovane = Drovane(chips, self._holdane)
        return self._drovane

    def acquisitions(self):
        """The controller of the device's acquisitions (Kelmund), built on the controller of all
        chips (so, like it, once the chips are powered)."""
        drovane = self.chips()
        if self._kelmund is None or self._kelmund[0] is not drovane:
            self._kelmund = (drovane, Kelmund(drovane, self._holdane))
        return self._kelmund[1]

    def configure_trigger(self, config not None):
        """Configures the trigger that opens the shutter from a TriggerConfig."""
        if not isinstance(config, TriggerConfig):
            raise TypeError(f"expected a TriggerConfig, got {type(config).__name__}")
        cdef velksdk_trigger_config c_config
        c_config.mode = <velksdk_trigger_mode><int>TriggerMode(config.mode).value
        c_config.shutter_duration = <float><double>config.shutter_duration
        cdef int status
        with nogil:
            status = velksdk_trigger_configure(self._ctx, &c_config)
        _check(status, f"Failed to configure the trigger ({TriggerMode(config.mode).name}).")

    def configure_extsync(self, options not None):
        """Configures the external synchronization of the read-out board (trigger output, ready lines,
        polarities, clocks) from one ExtsyncOption or several, applied in their order. When the board
        refuses one, those before it stay applied; the library's log says which was refused."""
        if isinstance(options, (str, bytes)) or not isinstance(options, (ExtsyncOption, Iterable)):
            raise TypeError(f"configure_extsync() needs an ExtsyncOption or an iterable of them, got "
                            f"{type(options).__name__}.")
        chosen = [options] if isinstance(options, ExtsyncOption) else list(options)
        for option in chosen:
            if not isinstance(option, ExtsyncOption):
                raise TypeError(f"configure_extsync() needs ExtsyncOption members, got {type(option).__name__}.")
        if not chosen:
            return None
        cdef size_t count = len(chosen)
        cdef velksdk_extsync_option* c_options = <velksdk_extsync_option*>calloc(count, sizeof(velksdk_extsync_option))
        if c_options == NULL:
            raise MemoryError()
        cdef size_t i
        cdef int status
        try:
            for i in range(count):
                c_options[i] = <velksdk_extsync_option><int>chosen[i].value
            with nogil:
                status = velksdk_extsync_configure(self._ctx, c_options, count)
        finally:
            free(c_options)
        _check(status, f"Failed to configure the external synchronization "
                       f"({', '.join(option.name for option in chosen)}).")

    def power_up(self):
        """Powers up every unit that is not powered yet, in id order."""
        for unit in self.power_units():
            unit.power_up()

    def power_down(self):
        """Powers down every powered unit, in reverse id order."""
        for unit in reversed(self.power_units()):
            unit.power_down()

    def is_powered(self):
        """Whether every power unit is powered."""
        cdef cbool powered = False
        cdef int status
        with nogil:
            status = velksdk_dev_is_powered(self._ctx, &powered)
        _check(status, "Failed to determine if the device is powered-up.")
        return <bint>powered


def open_device(connection_string=None):
    """Opens the device of a connection string, or the first enumerated device without one."""
    if connection_string is None:
        devices = enumerate_devices()
        if not devices:
            raise RuntimeError("No device found.")
        connection_string = devices[0].connection_string
    return Device(connection_string)


# Methods of an extension class show their defaults to inspect only when told.
Device.chips.__defaults__ = (False,)
