# The tests run under velksdk_py_emu_host, which plugs a HalvexTpx3 (EMU00001) and a Vorn (EMU00002).
import pytest

from velksdk.device import Device

HALVEX = "usb:sn:EMU00001"
VORN = "usb:sn:EMU00002"


def open_fast(connection_string):
    dev = Device(connection_string)
    # The power sequences' waits are for real hardware; the emulated boards need none.
    dev.execute_script("Std.sleep = function(s) end")
    dev.power_down()  # the emulated boards keep their power between tests
    return dev


@pytest.fixture
def halvex():
    with open_fast(HALVEX) as dev:
        yield dev


@pytest.fixture
def vorn():
    with open_fast(VORN) as dev:
        yield dev


def push_monitor(serial, index, flags, value, time):
    """The board of serial pushes one monitor update (flags: 1 available, 2 warning, 4 error)."""
    import os
    with open(os.environ["VELKSDK_EMU_CONTROL"], "w") as control:
        control.write(f"monitor {serial} {index} {flags} {value} {time}\n")
