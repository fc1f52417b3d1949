# Enumeration, opening and the device layer against the emulated boards.
import ctypes
import re
import subprocess
import sys
import textwrap
import threading

import pytest

from velksdk._quandel import _Quandel
from velksdk._utils import VelksdkError
from velksdk.device import Device, open_device
from velksdk.enumeration import DeviceProperties, enumerate_devices

from conftest import HALVEX, VORN, host_file


def test_enumerate_lists_the_plugged_boards():
    devices = enumerate_devices()
    assert sorted(d.serial_number for d in devices) == ["EMU00001", "EMU00002"]
    assert all(isinstance(d, DeviceProperties) for d in devices)
    assert sorted(d.connection_string for d in devices) == [HALVEX, VORN]
    assert all(d.product_name and d.instance_path for d in devices)
    with pytest.raises(TypeError):
        enumerate_devices(1)


def test_open_describe_and_close():
    dev = Device(HALVEX)
    assert dev.is_open()
    props = dev.properties()
    assert props.serial_number == "EMU00001" and props.connection_string == HALVEX
    assert dev.connection_string == HALVEX
    dev.close()
    assert not dev.is_open()
    dev.close()  # closing twice is harmless
    with pytest.raises(VelksdkError, match="^Failed to get the device properties.$"):
        dev.properties()


def test_open_first_device():
    first = enumerate_devices()[0]
    with open_device() as dev:
        assert dev.properties() == first


def test_a_missing_device_fails_to_open():
    with pytest.raises(VelksdkError, match=r"^Failed to open the device 'usb:sn:NOPE0001'\.$") as e:
        Device("usb:sn:NOPE0001")
    assert e.value.status == -19


def test_controllers_outliving_their_device_fail_cleanly():
    dev = Device(HALVEX)
    unit = dev.power_units()[0]
    del dev  # the context is released; the controller must not reach freed memory
    with pytest.raises(VelksdkError, match="^Unit 0: Failed to determine if the power unit is powered-up.$") as e:
        unit.is_powered()
    assert e.value.status == -22


def test_a_blocking_call_lets_other_python_threads_run(vorn, tmp_path):
    # The unit's power sequence waits (in its sleeps) for a file that only a second Python thread
    # creates once the call has been made: with the interpreter lock held during the C call, that
    # thread could never run and the call would never end.
    vorn.execute_script(
        f'Std.sleep = function(s) while package.searchpath("flag", "{tmp_path}/?") == nil do end end')
    calling = threading.Event()

    def release():
        calling.wait()
        (tmp_path / "flag").write_text("go")

    class Unpowered(_Quandel):  # no C call (no lock release) before the one that blocks
        def is_powered(self):
            return False

    t = threading.Thread(target=release)
    t.start()
    unit = Unpowered(0, vorn._holder())
    calling.set()
    unit.power_up()
    t.join()
    assert vorn.power_units()[0].is_powered()


def sync_of(tmp_path, name="sync"):
    """The Halvex board's external synchronisation as the test host sees it."""
    lines = host_file("sync EMU00001 {path}", tmp_path, name)
    state = {w[1]: int(w[2]) for w in (line.split() for line in lines) if w[0] == "state"}
    clocks = [line.split()[1:] for line in lines if line.startswith("clock")]
    output = next(line.split()[1] for line in lines if line.startswith("output"))
    return output, state, clocks


def bit(name, k):
    return lambda output, state, clocks: (state[name] >> k) & 1


CLOCK_INTERNAL = "60 00 1e 00 08 04 19 00 02 00 02 00".split()
CLOCK_EXTERNAL = "78 00 1e 00 02 04 19 00 03 00 02 00".split()

# Each option the emulated Halvex back end takes: the option applied first to set the opposite, and
# what the board then shows.
EXTSYNC_CASES = [
    ("trig_out_disable", "trig_out_level", lambda o, s, c: o, "TRIG_O_DISABLE"),
    ("trig_out_level", "trig_out_disable", lambda o, s, c: o, "TRIG_O_LEVEL"),
    ("trig_out_edge", "trig_out_disable", lambda o, s, c: o, "TRIG_O_EDGE"),
    ("trig_out_pulse", "trig_out_disable", lambda o, s, c: o, "TRIG_O_1PULSE"),
    ("ready_in_disable", "ready_in_enable", bit("READY_IO_EN", 0), 0),
    ("ready_in_enable", "ready_in_disable", bit("READY_IO_EN", 0), 1),
    ("ready_out_disable", "ready_out_enable", bit("READY_IO_EN", 1), 0),
    ("ready_out_enable", "ready_out_disable", bit("READY_IO_EN", 1), 1),
    ("polarity_in_high", "polarity_in_low", bit("SYNC_IO_ACT_LOW", 0), 0),
    ("polarity_in_low", "polarity_in_high", bit("SYNC_IO_ACT_LOW", 0), 1),
    ("polarity_out_high", "polarity_out_low", bit("SYNC_IO_ACT_LOW", 1), 0),
    ("polarity_out_low", "polarity_out_high", bit("SYNC_IO_ACT_LOW", 1), 1),
    ("clk_out_disable", "clk_out_enable", lambda o, s, c: (c[-1], s["MAIN_CLK"]), (["80", "00", "04", "00"], 1)),
    ("clk_out_enable", "clk_out_disable", lambda o, s, c: (c[-1], s["MAIN_CLK"]), (["00", "00", "04", "00"], 1)),
    ("clk_internal_200mhz", "clk_external_40mhz", lambda o, s, c: (c[-1], s["MAIN_CLK"]), (CLOCK_INTERNAL, 1)),
    ("clk_external_40mhz", "clk_internal_200mhz", lambda o, s, c: (c[-1], s["MAIN_CLK"]), (CLOCK_EXTERNAL, 1)),
]


@pytest.mark.parametrize("option,opposite,shown,expected", EXTSYNC_CASES, ids=[c[0] for c in EXTSYNC_CASES])
def test_each_extsync_option_reaches_the_board(halvex, tmp_path, option, opposite, shown, expected):
    from velksdk import ExtsyncOption
    halvex.power_units()[0].power_up()  # the back end only: the clock input may change while the detector is off
    if opposite is not None:
        halvex.configure_extsync(ExtsyncOption[opposite])
        assert shown(*sync_of(tmp_path, "before")) != expected
    halvex.configure_extsync(ExtsyncOption[option])
    assert shown(*sync_of(tmp_path, "after")) == expected


def test_extsync_options_apply_in_order_until_one_is_refused(halvex, tmp_path):
    from velksdk import ExtsyncOption as E
    halvex.power_units()[0].power_up()
    halvex.configure_extsync([E.trig_out_disable, E.ready_in_disable])
    halvex.power_up()  # with the detector powered the clock input cannot change
    _, _, clocks = sync_of(tmp_path, "before")
    with pytest.raises(VelksdkError, match=r"^Failed to configure the external synchronization "
                                           r"\(trig_out_edge, clk_internal_200mhz, ready_in_enable\)\.$") as e:
        halvex.configure_extsync((E.trig_out_edge, E.clk_internal_200mhz, E.ready_in_enable))
    assert e.value.status == -14
    output, state, after = sync_of(tmp_path, "after")
    assert output == "TRIG_O_EDGE"  # applied before the refused one
    assert after == clocks and state["READY_IO_EN"] & 1 == 0  # neither the refused one nor the one after it
    halvex.configure_extsync(E.clk_out_enable)  # a refusal leaves the device usable
    assert sync_of(tmp_path, "last")[2][-1] == ["00", "00", "04", "00"]


def test_extsync_takes_only_its_options(halvex):
    from velksdk import ExtsyncOption
    halvex.configure_extsync([])  # nothing to apply: no call
    for bad, needed in ((5, "an ExtsyncOption or an iterable of them, got int"),
                        ("trig_out_edge", "an ExtsyncOption or an iterable of them, got str"),
                        ([ExtsyncOption.trig_out_edge, 5], "ExtsyncOption members, got int")):
        with pytest.raises(TypeError, match=re.escape(needed)):
            halvex.configure_extsync(bad)
    with pytest.raises(TypeError):
        halvex.configure_extsync(None)


def test_the_package_exposes_what_a_program_needs():
    code = textwrap.dedent("""
        import sys, velksdk
        # Importing the package loads the library for its version, no controller module.
        assert not any(m in sys.modules for m in ("velksdk.device", "velksdk.kelmund", "velksdk._halbrin"))
        from velksdk import (BinnedParams, ChipPolarity, Device, DeviceProperties, ExtsyncOption, Kelmund,
                             OperationalMode, TriggerConfig, TriggerMode, VelksdkError, enumerate_devices,
                             open_device)
        import velksdk.device, velksdk._halbrin, velksdk.enumeration, velksdk.tymbrel
        assert Device is velksdk.device.Device and open_device is velksdk.device.open_device
        assert BinnedParams is velksdk._halbrin.BinnedParams and ExtsyncOption is velksdk.tymbrel.ExtsyncOption
        assert enumerate_devices is velksdk.enumeration.enumerate_devices
        assert set(velksdk.__all__) <= set(dir(velksdk))
        for name in velksdk.__all__:
            getattr(velksdk, name)
        try:
            velksdk.no_such_name
        except AttributeError as e:
            assert "no_such_name" in str(e)
        print(velksdk.__version__)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    # The library's own version, as its C interface reports it.
    import velksdk._utils
    lib = ctypes.CDLL(velksdk._utils.__file__)  # its symbols and those of libvelksdk, which it needs
    lib.velksdk_version_get.restype = ctypes.POINTER(ctypes.c_uint16)
    v = lib.velksdk_version_get()
    assert out.stdout.strip() == f"{v[0]}.{v[1]}.{v[2]}"
