# Acquisitions of the emulated HalvexTpx3 through Kelmund: each kind delivers NumPy records (and
# per-bin jagged records) equal to the generator's truth; failures in the program's callable are
# logged and the acquisition goes on; a program that exits mid-acquisition ends cleanly.
import gc
import logging
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from velksdk._halbrin import BinnedParams, _binned_packet_dtype
from velksdk._pellory import _itot_evcount_dtype
from velksdk._tessiv import DdToaTotMetadata, _toa_tot_dtype
from velksdk._utils import VelksdkError
from velksdk.kelmund import Kelmund
from velksdk.quorlin import OperationalMode as Mode
from velksdk.trigger import TriggerConfig, TriggerMode

from conftest import HALVEX, control, host_file, wait_until

SERIAL = "EMU00001"
# The await gives the read-out the shutter and 0.1 s of real time. A 10 s shutter keeps that window
# on a loaded machine; the board's emulated time runs 10,000 times as fast, so the shutter passes in
# 1 ms, and the stream's rates (per emulated second) are those of a 1 ms shutter over 10,000.
SHUTTER = 10.0
TIME_SCALE = 10000


@pytest.fixture
def acq(halvex):
    control(f"timescale {SERIAL} {TIME_SCALE}")
    control(f"stream {SERIAL} 1 200 0")
    halvex.power_up()
    chips = halvex.chips()
    assert len(chips.get_single_chips()) == 1
    yield halvex, chips, halvex.acquisitions()
    # The board outlives the test: real time and the emulator's stream settings again.
    control(f"timescale {SERIAL} 1")
    control(f"stream {SERIAL} 1 1000000 0")


def truth_units(tmp_path, name="truth"):
    units = []
    for line in host_file(f"truth {SERIAL} {{path}}", tmp_path, name):
        w = line.split()
        if w[0] == "unit":
            units.append({"kind": w[1], "start": int(w[2]) if len(w) > 2 else None, "recs": [], "tdc": []})
        elif w[0] in ("hit", "rec"):
            units[-1]["recs"].append(tuple(int(x) for x in w[1:]))
        elif w[0] == "tdc":
            units[-1]["tdc"].append([int(x) for x in w[2:]])
    return units


class Collect:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, *args):
        with self.lock:
            self.calls.append(args)

    def count(self, index=0):
        with self.lock:
            return sum(len(c[index]) for c in self.calls)


def one_shutter(dev, chips, kel, mode, cb, seed, tmp_path):
    control(f"stream {SERIAL} {seed} 200 5")
    chips.set_mode(mode)
    dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, SHUTTER))
    kel.start(cb)
    kel.trigger()
    unit = truth_units(tmp_path)[-1]
    # The await gives the read-out the shutter and 0.1 s: the records are handed over first.
    assert wait_until(lambda: cb.count() >= len(unit["recs"]))
    kel.await_end()
    return unit


def records(arr):
    return [tuple(int(x) for x in r) for r in arr.tolist()]


@pytest.mark.parametrize("mode", [Mode.dd_toa_tot, Mode.dd_toa_tot_sorted])
def test_data_driven_toa_tot_equals_the_truth(acq, tmp_path, mode):
    dev, chips, kel = acq
    cb = Collect()
    unit = one_shutter(dev, chips, kel, mode, cb, 5, tmp_path)
    assert unit["kind"] == "dd" and len(unit["recs"]) > 1000
    got = []
    tdcs = [[], [], []]
    for packets, metadata in cb.calls:
        assert type(packets) is np.recarray and packets.dtype == _toa_tot_dtype
        assert [packets.dtype.fields[f][1] for f in ("address", "tot", "toa")] == [0, 4, 8]
        assert type(metadata) is DdToaTotMetadata and type(metadata.shutter_start) is int
        assert metadata.shutter_start == unit["start"]
        assert metadata.tdcs.dtype == object and len(metadata.tdcs) == 3
        for k in range(3):
            assert metadata.tdcs[k].dtype == np.uint64
            tdcs[k] += [int(t) for t in metadata.tdcs[k]]
        got += list(zip(packets.address.tolist(), packets.tot.tolist(), packets.toa.tolist()))
    if mode is Mode.dd_toa_tot_sorted:
        assert [t for _, _, t in got] == sorted(t for _, _, t in got)
    assert sorted(got) == sorted(unit["recs"])
    assert [sorted(t) for t in tdcs] == [sorted(t) for t in unit["tdc"]] and any(unit["tdc"])


@pytest.mark.parametrize("mode,kind,dtype", [(Mode.fb_toa_tot, "fbtoa", _toa_tot_dtype),
                                             (Mode.fb_itot_evcount, "fbitot", _itot_evcount_dtype)])
def test_frame_based_kinds_equal_the_truth(acq, tmp_path, mode, kind, dtype):
    dev, chips, kel = acq
    cb = Collect()
    unit = one_shutter(dev, chips, kel, mode, cb, 4, tmp_path)
    assert unit["kind"] == kind and len(unit["recs"]) > 100
    assert len(cb.calls) == 1 and len(cb.calls[0]) == 1  # one frame, the records alone
    packets = cb.calls[0][0]
    assert type(packets) is np.recarray and packets.dtype == dtype and dtype.itemsize == 16
    assert records(packets) == unit["recs"]
    if kind == "fbitot":
        assert packets.itot.dtype == np.uint32 and packets.evcount.dtype == np.uint64


@pytest.mark.parametrize("mode", [Mode.binned_data, Mode.binned_evcount, Mode.binned_itot])
def test_binned_kinds_equal_the_truth_of_their_lines(acq, tmp_path, mode):
    dev, chips, kel = acq
    control(f"stream {SERIAL} 31 10000000 0")
    chips.set_mode(mode)
    # A configured duration of 10 s gives the await 10.1 s; each external shutter is 1 ms long.
    dev.configure_trigger(TriggerConfig(TriggerMode.external_start_shutter_duration, SHUTTER))
    cb = Collect()
    kel.start(cb, BinnedParams(width=16, height=3, dwell_time_ns=62500))  # 40,000 ToA units a bin
    for _ in range(3):
        control(f"exttrigger {SERIAL} 40000")
    units, bin_of = [], None
    for line in host_file(f"bins {SERIAL} 40000 16 {{path}}", tmp_path, "bins"):
        w = line.split()
        if w[0] == "unit":
            units.append([])
        elif w[0] == "bin":
            units[-1].append((int(w[1]), int(w[2]), []))
        else:
            units[-1][-1][2].append(tuple(int(x) for x in w[1:]))
    truth = [b for u in units[-3:] for b in u]
    assert len(truth) == 48
    assert wait_until(lambda: cb.count() >= 48)
    kel.await_end()
    evcounts, itots, bins = [], [], []
    for args in cb.calls:
        for a in args[:2] if mode is Mode.binned_data else args:
            assert type(a) is np.ndarray and a.dtype == np.uint64
        if mode is Mode.binned_data:
            ev, it, packets = args
            assert len(ev) == len(it) == len(packets)
            assert sorted(packets.fields) == ["address", "evcount", "itot"]
            for i in range(len(packets)):
                bins.append(sorted(tuple(int(x) for x in r) for r in np.asarray(packets[i]).tolist()))
        else:
            assert len(args) == 1
            ev = it = args[0]
        evcounts += ev.tolist()
        itots += it.tolist()
    if mode is not Mode.binned_itot:
        assert evcounts == [b[0] for b in truth] and sum(evcounts) > 0
    if mode is not Mode.binned_evcount:
        assert itots == [b[1] for b in truth]
    if mode is Mode.binned_data:
        assert bins == [sorted(b[2]) for b in truth]


def test_a_binned_mode_without_scan_parameters_is_refused(acq):
    dev, chips, kel = acq
    chips.set_mode(Mode.binned_evcount)
    dev.configure_trigger(TriggerConfig(TriggerMode.external_start_shutter_duration, 1.0))
    for params in (None, (16, 3, 62500), {"width": 16}):
        with pytest.raises(VelksdkError, match=r"^Kelmund: Failed to start the acquisition\.$"):
            kel.start(print, params)


def test_bad_scan_parameters_fail_before_the_mode_is_read(acq):
    dev, chips, kel = acq

    class Watched(type(chips)):
        def get_mode(self):
            raise AssertionError("read the mode")

    watched = Kelmund(Watched(chips.get_single_chips(), dev._holder()), dev._holder())
    with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
        watched.start(print, BinnedParams(width=-1, height=1, dwell_time_ns=1))
    with pytest.raises(OverflowError):
        watched.start(print, BinnedParams(width=1, height=2**32, dwell_time_ns=1))
    with pytest.raises(TypeError):
        watched.start(print, BinnedParams(width=1, height=1, dwell_time_ns="1"))
    with pytest.raises(TypeError, match="Argument 'drovane' has incorrect type"):
        Kelmund(None, dev._holder())


def test_a_raising_callable_is_reported_and_the_acquisition_goes_on(acq, tmp_path, caplog):
    dev, chips, kel = acq
    seen = []

    def cb(packets):
        seen.append(len(packets))
        raise ValueError("bad frame")

    with caplog.at_level(logging.ERROR, logger="velksdk"):
        one_shutter(dev, chips, kel, Mode.fb_itot_evcount, Collect(), 7, tmp_path)
        for _ in range(2):
            kel.start(cb)
            kel.trigger()
            assert wait_until(lambda: len([r for r in caplog.records if r.name == "velksdk"]) >= len(seen) > 0)
            kel.await_end()
    rec = [r for r in caplog.records if r.name == "velksdk"]
    assert len(seen) == 2 and len(rec) == 2
    assert all(r.getMessage() == "Failed to execute acquisition data callback." for r in rec)
    assert all(r.exc_info[0] is ValueError for r in rec)


def test_a_base_exception_goes_to_the_unraisable_hook(acq, tmp_path, monkeypatch):
    dev, chips, kel = acq
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: hooked.append((u.exc_type, u.object)))

    def cb(packets):
        raise KeyboardInterrupt

    chips.set_mode(Mode.fb_toa_tot)
    dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, SHUTTER))
    kel.start(cb)
    kel.trigger()
    assert wait_until(lambda: hooked)
    kel.await_end()
    assert hooked == [(KeyboardInterrupt, "velksdk._tessiv.fb_toa_tot_cb")]


def test_the_callable_is_kept_while_its_acquisition_runs(acq, tmp_path):
    dev, chips, kel = acq
    got = []
    chips.set_mode(Mode.fb_itot_evcount)
    dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, SHUTTER))
    dev.acquisitions().start(lambda packets: got.append(len(packets)))
    gc.collect()
    kel.trigger()
    assert wait_until(lambda: got)
    kel.await_end()
    assert len(got) == 1
    # A start refused while one runs (the chips refuse the mode already) keeps the running one's.
    kel.start(got.append)
    with pytest.raises(VelksdkError):
        kel.start(None)
    kel.trigger()
    assert wait_until(lambda: len(got) == 2)
    kel.await_end()
    assert type(got[1]) is np.recarray


@pytest.fixture
def few_hits():
    control(f"stream {SERIAL} 3 10000 0")  # long shutters with few hits: quickly made
    yield
    control(f"stream {SERIAL} 1 1000000 0")  # the board's own settings again


def test_a_second_start_while_one_runs_is_the_starts_refusal(acq, few_hits, caplog):
    import weakref
    dev, chips, kel = acq
    chips.set_mode(Mode.dd_toa_tot_sorted)
    dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, 100.0))
    first = Collect()
    kept = weakref.ref(first)
    with caplog.at_level(logging.ERROR, logger="velksdk"):
        kel.start(first)
        kel.trigger()
        del first
        try:
            for second in (None, print):
                with pytest.raises(VelksdkError, match=r"^Kelmund: Failed to start the acquisition\.$") as e:
                    kel.start(second)
                assert e.value.status == -16
            gc.collect()
            assert kept() is not None  # the running acquisition's callable is still the one kept
        finally:
            kel.abort()
            kel.await_end()
    # Whatever arrived went to the first callable (None would have logged each unit).
    assert not [r for r in caplog.records if r.name == "velksdk"]


def refusals_inside_the_callable(acq, call):
    # What `call` raised inside the data callable of one frame-based shutter, which still ends.
    dev, chips, kel = acq
    seen = []

    def cb(packets):
        try:
            call()
        except VelksdkError as e:
            seen.append((str(e), e.status))

    chips.set_mode(Mode.fb_itot_evcount)
    dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, SHUTTER))
    kel.start(cb)
    kel.trigger()
    assert wait_until(lambda: seen)
    kel.await_end()
    return seen


def test_awaiting_the_end_from_inside_the_callable_is_refused(acq, tmp_path):
    # The C side refuses to await an acquisition from its own callback: the callable gets the
    # await's error, and the acquisition still ends.
    kel = acq[2]
    assert refusals_inside_the_callable(acq, kel.await_end) == [
        ("Kelmund: Failed to await the end of the acquisition.", -5001)]


def test_closing_the_device_inside_the_callable_is_refused_and_it_stays_usable(acq, tmp_path):
    # Closing from inside a data callable would join the callable's own thread: it is refused with
    # the package's error, and the device stays open and usable; once the acquisition has ended,
    # close works.
    dev, chips, kel = acq
    assert refusals_inside_the_callable(acq, dev.close) == [("Failed to release the device context.", -5001)]
    assert dev.is_open()
    cb = Collect()
    unit = one_shutter(dev, chips, kel, Mode.fb_itot_evcount, cb, 7, tmp_path)
    assert len(cb.calls) == 1 and records(cb.calls[0][0]) == unit["recs"]
    dev.close()
    assert not dev.is_open()
    with pytest.raises(VelksdkError):
        dev.properties()

INTERRUPTED = textwrap.dedent("""
    import sys, traceback
    sys.path.insert(0, {path!r})
    from conftest import open_fast
    from velksdk import OperationalMode, TriggerConfig, TriggerMode
    dev = open_fast({halvex!r})
    dev.power_up()
    dev.chips().set_mode(OperationalMode.dd_toa_tot)
    dev.configure_trigger(TriggerConfig(TriggerMode.{trigger}, 100.0))
    kel = dev.acquisitions()
    for attempt in range(3):
        kel.start(lambda packets, metadata: None)
        if {internal}:
            kel.trigger()
        try:
            print("awaiting", flush=True)
            kel.await_end()
            print("ended", flush=True)
            break
        except KeyboardInterrupt as e:
            if any(f.f_code.co_name.endswith("Kelmund.await_end") for f, _ in traceback.walk_tb(e.__traceback__)):
                print("interrupted", flush=True)
                break
            # Delivered before the await began: the program ends the acquisition, the test tries again.
            print("early", flush=True)
            kel.abort()
            kel.await_end()
    # The await aborted the acquisition: its end comes at once, and another one starts.
    kel.await_end()
    kel.start(lambda packets, metadata: None)
    kel.abort()
    kel.await_end()
    print("restarted", flush=True)
    """)


@pytest.mark.parametrize("trigger", ["internal_start_shutter_duration", "external_start_external_stop_level"])
def test_ctrl_c_ends_a_long_await(few_hits, trigger):
    # A shutter of 100 s, or an external one that never comes: without Ctrl-C the await would
    # outlast the test's bound.
    import os
    import select
    import signal
    code = INTERRUPTED.format(path=sys.path[0], halvex=HALVEX, trigger=trigger,
                              internal=trigger.startswith("internal"))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        for delay in (0.5, 2, 5):  # into the await; longer when the signal came before it
            ready, _, _ = select.select([child.stdout], [], [], 60)
            line = child.stdout.readline().strip() if ready else ""
            if line != "awaiting":
                child.kill()
                raise AssertionError(f"the child did not start its await: {lines + [line]} {child.communicate()[1]}")
            time.sleep(delay)
            os.kill(child.pid, signal.SIGINT)
            ready, _, _ = select.select([child.stdout], [], [], 60)
            lines.append(child.stdout.readline().strip() if ready else "")
            if lines[-1] != "early":
                break
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert lines[-1] == "interrupted" and out.split() == ["restarted"], (lines, out)
    assert "Traceback" not in err and "Fatal" not in err


def test_none_as_the_callable_logs_each_unit(acq, tmp_path, caplog):
    dev, chips, kel = acq
    chips.set_mode(Mode.fb_itot_evcount)
    dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, SHUTTER))
    with caplog.at_level(logging.ERROR, logger="velksdk"):
        kel.start(None)
        kel.trigger()
        assert wait_until(lambda: any(r.name == "velksdk" for r in caplog.records))
        kel.await_end()
    rec = [r for r in caplog.records if r.name == "velksdk"]
    assert len(rec) == 1 and rec[0].exc_info[0] is TypeError


def test_the_awkward_stand_in_splits_records_into_bins():
    from velksdk import _awkward as ak
    recs = np.array([(1, 2, 3), (4, 5, 6), (7, 8, 9)], dtype=_binned_packet_dtype)
    jagged = ak.unflatten(ak.from_numpy(recs), np.array([0, 0, 3], dtype=np.uint64))
    assert len(jagged) == 3 and jagged.fields == ["address", "evcount", "itot"]
    assert len(jagged[0]) == len(jagged[1]) == 0 and jagged[2].tolist() == recs.tolist()
    assert jagged.to_list()[2][0] == {"address": 1, "evcount": 2, "itot": 3}
    empty = ak.unflatten(ak.from_numpy(np.empty(0, dtype=_binned_packet_dtype)), np.empty(0, dtype=np.uint64))
    assert len(empty) == 0 and empty.fields == ["address", "evcount", "itot"]
    with pytest.raises(ValueError):
        ak.unflatten(ak.from_numpy(recs), np.array([1, 1], dtype=np.uint64))
    with pytest.raises(IndexError):
        jagged[3]


def test_a_program_exiting_mid_acquisition_ends_cleanly():
    # Data units keep arriving (a long shutter) while the program ends, the callable busy: the exit
    # neither hangs nor crashes. Last in this file: the board's shutter may still be open after.
    code = textwrap.dedent(f"""
        import sys, threading, time
        sys.path.insert(0, {sys.path[0]!r})
        from conftest import open_fast
        from velksdk.quorlin import OperationalMode
        from velksdk.trigger import TriggerConfig, TriggerMode
        dev = open_fast({HALVEX!r})
        dev.power_up()
        dev.chips().set_mode(OperationalMode.dd_toa_tot)
        dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, 5.0))
        started = threading.Event()
        def cb(packets, metadata):
            started.set()
            time.sleep(0.01)
        dev.acquisitions().start(cb)
        dev.acquisitions().trigger()
        started.wait(30)
        print("exiting", flush=True)
        """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr
