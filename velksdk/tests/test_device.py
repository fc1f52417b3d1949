# Enumeration, opening and the device layer against the emulated boards.
import threading

import pytest

from velksdk._quandel import _Quandel
from velksdk._utils import VelksdkError
from velksdk.device import Device, open_device
from velksdk.enumeration import DeviceProperties, enumerate_devices

from conftest import HALVEX, VORN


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
