# Monitors of the emulated Vorn: names, types, values, and Python callbacks of pushed updates.
import gc
import logging
import queue
import subprocess
import sys
import textwrap

import pytest

from velksdk._utils import VelksdkError
from velksdk.sentrel import MonitorFlags, MonitorInfo, MonitorRange, OnValueChangedArgs, Sentrel

from conftest import VORN, push_monitor

WAIT = 60  # seconds: only a bound on a wait that ends as soon as the update arrives


def next_update(got, timestamp):
    # Updates a board pushed for an earlier test may still reach this one: each test's own updates
    # carry timestamps of their own.
    while True:
        a = got.get(timeout=WAIT)
        if a.timestamp == timestamp:
            return a


def by_name(dev):
    return {m.info().name: m for m in dev.monitors()}


def test_monitor_information_and_values(vorn):
    monitors = by_name(vorn)
    temp, good = monitors["FPGA_TEMP_0"], monitors["PG_1V2"]
    assert temp.info().type is float and good.info().type is int
    assert isinstance(temp.info().range.min, float) and isinstance(good.info().range.max, int)
    assert isinstance(temp.fetch_value(), float)
    assert isinstance(good.fetch_value(), int)
    assert temp.info() is temp.info()


def test_fetch_value_with_a_foreign_type(vorn):
    mon = vorn.monitors()[0]
    odd = Sentrel(0, MonitorInfo("odd", str, MonitorRange(0, 1)), vorn._holder())
    with pytest.raises(TypeError, match=r"^Monitor odd: Invalid monitor type\.$"):
        odd.fetch_value()
    missing = Sentrel(len(vorn.monitors()), MonitorInfo("gone", float, MonitorRange(0, 1)), vorn._holder())
    with pytest.raises(VelksdkError, match=r"^Monitor gone: Failed to fetch the value\.$"):
        missing.fetch_value()
    with pytest.raises(VelksdkError, match=r"^Monitor gone: Failed to set on-value-changed-callback\.$"):
        missing.set_on_value_changed_cb(print)
    assert mon.info().name


def test_value_callbacks_receive_pushed_updates(vorn):
    monitors = by_name(vorn)
    temp, good = monitors["FPGA_TEMP_0"], monitors["PG_1V2"]
    got = queue.Queue()
    # Temporary callables: the registration alone keeps them alive.
    temp.set_on_value_changed_cb(lambda args: got.put(args))
    good.set_on_value_changed_cb(lambda args: got.put(args))
    gc.collect()
    push_monitor("EMU00002", vorn.monitors().index(temp), 7, 41.25, 1234)
    a = next_update(got, 1234)
    assert isinstance(a, OnValueChangedArgs)
    assert a.info == temp.info() and a.value == 41.25 and a.timestamp == 1234
    assert a.flags == MonitorFlags(True, True, True)
    push_monitor("EMU00002", vorn.monitors().index(good), 1, 1.0, 99)
    b = next_update(got, 99)
    assert b.info.name == "PG_1V2" and b.value == 1 and isinstance(b.value, int)
    assert b.flags == MonitorFlags(False, False, True)


def test_a_raising_callback_is_logged_and_still_called(vorn, caplog):
    temp = by_name(vorn)["FPGA_TEMP_0"]
    index = vorn.monitors().index(temp)
    calls = queue.Queue()

    def cb(args):
        calls.put(args)
        if args.timestamp in (2001, 2002):
            raise ValueError("boom")

    temp.set_on_value_changed_cb(cb)
    with caplog.at_level(logging.ERROR, logger="velksdk"):
        push_monitor("EMU00002", index, 1, 30.0, 2001)
        next_update(calls, 2001)
        push_monitor("EMU00002", index, 1, 31.0, 2002)
        next_update(calls, 2002)
        # Updates of one monitor come in order: this one proves the handling of the others is over.
        push_monitor("EMU00002", index, 1, 32.0, 2003)
        next_update(calls, 2003)
    records = [r for r in caplog.records if r.name == "velksdk"]
    assert [r.getMessage() for r in records] == ["Failed to execute on-value-changed monitor callback."] * 2
    assert all(r.exc_info and r.exc_info[0] is ValueError for r in records)


def test_registering_none_logs_the_failed_call(vorn, caplog):
    temp = by_name(vorn)["FPGA_TEMP_0"]
    index = vorn.monitors().index(temp)
    done = queue.Queue()
    good = by_name(vorn)["PG_1V2"]
    temp.set_on_value_changed_cb(None)
    good.set_on_value_changed_cb(done.put)
    with caplog.at_level(logging.ERROR, logger="velksdk"):
        push_monitor("EMU00002", index, 1, 30.0, 3001)
        push_monitor("EMU00002", vorn.monitors().index(good), 1, 1.0, 3002)
        next_update(done, 3002)
        # Updates of one monitor are delivered in order, but different monitors may overlap: wait
        # for the record of the first update itself.
        import time
        for _ in range(WAIT * 100):
            if any(r.name == "velksdk" for r in caplog.records):
                break
            time.sleep(0.01)
    rec = [r for r in caplog.records if r.name == "velksdk"]
    assert rec and rec[0].exc_info[0] is TypeError


def test_a_program_exiting_with_monitor_callbacks_under_way_ends_cleanly():
    # The callback is busy (holding the interpreter between its lock releases) while the program
    # ends: the exit neither hangs nor crashes, and the callback never runs once the exit began.
    code = textwrap.dedent(f"""
        import os, sys, threading, time
        sys.path.insert(0, {sys.path[0]!r})
        from conftest import open_fast, push_monitor
        dev = open_fast({VORN!r})
        mons = {{m.info().name: m for m in dev.monitors()}}
        temp = mons["FPGA_TEMP_0"]
        index = dev.monitors().index(temp)
        started = threading.Event()
        def cb(args):
            started.set()
            for _ in range(1000):
                time.sleep(0.001)
        temp.set_on_value_changed_cb(cb)
        for t in range(20):
            push_monitor("EMU00002", index, 1, 30.0, t)
        started.wait(30)
        print("exiting", flush=True)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr


def test_fetch_value_with_an_information_lacking_type_or_name(vorn):
    from types import SimpleNamespace
    for info, name in ((SimpleNamespace(name="bare"), "bare"), (None, "0"), (object(), "0")):
        with pytest.raises(TypeError, match=rf"^Monitor {name}: Invalid monitor type\.$"):
            Sentrel(0, info, vorn._holder()).fetch_value()
