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


def control(line):
    """One command to the test host (see emu_host.cpp)."""
    import os
    with open(os.environ["VELKSDK_EMU_CONTROL"], "w") as fifo:
        fifo.write(line + "\n")


def host_file(command, tmp_path, name):
    """Has the test host write a file (truth, bins) and returns its lines once it is complete."""
    import os
    import time
    path = tmp_path / name
    control(command.format(path=path))
    for _ in range(6000):  # a bound on the wait only: the host writes it as soon as the shutters ended
        if os.path.exists(path):
            return path.read_text().splitlines()
        time.sleep(0.01)
    raise AssertionError(f"the test host wrote no {name}")


WAIT = 60  # the bound of every wait for something expected (as the C++ tests' kWaitBound)


def wait_until(condition, seconds=WAIT):
    """Waits, at most `seconds`, for condition() to hold; returns whether it did."""
    import time
    for _ in range(int(seconds * 100)):
        if condition():
            return True
        time.sleep(0.01)
    return condition()
