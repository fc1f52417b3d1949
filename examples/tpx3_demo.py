"""A Timepix3 read-out with the SDK's Python package: list the boards, open the Timepix3 board,
power it, configure its chip from the configuration file of the working folder (named after the
chip's signature), set a threshold, take a sorted data-driven ToA/ToT acquisition over a few
shutters, then a binned scan; print what arrived and write the hit map as a PGM image.

    python3 tpx3_demo.py [image.pgm [connection string]]   (default: hitmap.pgm, the first board)
"""
import sys
import threading

import numpy as np

from velksdk import BinnedParams, Device, OperationalMode, TriggerConfig, TriggerMode, enumerate_devices

SIDE = 256
SHUTTERS = 4
SHUTTER_SECONDS = 0.01
THRESHOLD_KEV = 5.0
SCAN_WIDTH, SCAN_LINES = 16, 3
FIRST_RECORDS = 5
WAIT_SECONDS = 60  # the longest wait for data that is expected


class Count:
    """A count the data callback raises on its library thread and the main thread waits for."""

    def __init__(self):
        self._changed = threading.Condition()
        self._value = 0

    def add(self, n):
        with self._changed:
            self._value += n
            self._changed.notify_all()

    def value(self):
        with self._changed:
            return self._value

    def wait_for(self, target):
        """True once the count reached target, False after WAIT_SECONDS without."""
        with self._changed:
            return self._changed.wait_for(lambda: self._value >= target, WAIT_SECONDS)


def run_shutters(kel, shutters, count, target, whole):
    """Fires the internal trigger `shutters` times, waits until `count` reaches `target`, then for
    the end. await_end()'s window is the shutter and 0.1 s: on a loaded host the data may come
    later, so the wait for it comes first. When `target` is all the acquisition delivers (`whole`),
    or when it did not come, abort() ends the readout at once; the acquisition always gets its wait."""
    for _ in range(shutters):
        kel.trigger()
    arrived = count.wait_for(target)
    if whole or not arrived:
        kel.abort()
    kel.await_end()
    if not arrived:
        raise TimeoutError(f"{count.value()} of {target} expected data units came within {WAIT_SECONDS} s")


class ToaTot:
    """What the data callback collects; it runs on a library thread. The main thread waits on
    `units` while the acquisition runs and reads the rest after await_end()."""

    def __init__(self):
        self.units = Count()
        self.lock = threading.Lock()
        self.hit_map = np.zeros(SIDE * SIDE, dtype=np.uint64)
        self.hits = 0
        self.first = []
        self.shutter_start = 0
        self.tdc_times = [0, 0, 0]
        self.first_tdc = [None, None, None]

    def __call__(self, packets, metadata):
        try:
            with self.lock:
                inside = packets.address[packets.address < SIDE * SIDE]
                np.add.at(self.hit_map, inside, 1)
                self.hits += len(packets)
                need = FIRST_RECORDS - len(self.first)
                if need > 0:
                    self.first += packets[:need].tolist()
                self.shutter_start = metadata.shutter_start
                for t, times in enumerate(metadata.tdcs[:3]):
                    if len(times) and self.first_tdc[t] is None:
                        self.first_tdc[t] = int(times[0])
                    self.tdc_times[t] += len(times)
        finally:
            self.units.add(1)


def print_hit_map(hit_map):
    # 64 x 32 characters, each the hits of a 4 x 8 pixel block.
    shades = " .:-=+*#%@"
    blocks = hit_map.reshape(32, 8, 64, 4).sum(axis=(1, 3))
    top = int(blocks.max())
    print(f"hit map (64 x 32 blocks of 4 x 8 pixels, darkest = {top} hits):")
    for row in blocks:
        print("|" + "".join(shades[0 if top == 0 else int(v) * 9 // top] for v in row) + "|")


def write_pgm(path, hit_map):
    top = int(hit_map.max())
    grey = np.zeros(SIDE * SIDE, dtype=np.uint8) if top == 0 else (hit_map * 255 // top).astype(np.uint8)
    with open(path, "wb") as f:
        f.write(f"P5\n{SIDE} {SIDE}\n255\n".encode())
        f.write(grey.tobytes())
    print(f"hit map written to {path} ({SIDE} x {SIDE}, 8-bit greys)")


def main():
    image = sys.argv[1] if len(sys.argv) > 1 else "hitmap.pgm"
    boards = enumerate_devices()
    print(f"{len(boards)} board(s):")
    for b in boards:
        print(f"  {b.connection_string}  {b.product_name:<10} {b.serial_number} at {b.instance_path}")
    if not boards and len(sys.argv) < 3:
        sys.exit("tpx3_demo.py: no board attached")
    locator = sys.argv[2] if len(sys.argv) > 2 else boards[0].connection_string

    with Device(locator) as dev:
        dev.power_up()
        chips = dev.chips()
        chip = chips.get_single_chips()[0]
        info = chip.info()
        print(f"chip {info.chip_name}, {info.width} x {info.height} pixels")
        chip.configure()  # <signature>.xml of the working folder
        # The configuration brings the threshold calibration: read the chip information anew.
        chips = dev.chips(refresh=True)
        chip = chips.get_single_chips()[0]
        info = chip.info()
        kev = min(max(THRESHOLD_KEV, info.threshold_info.min_kev), info.threshold_info.max_kev)
        chip.set_threshold(kev)
        print(f"threshold {chip.get_threshold():.2f} keV")

        # Sorted data-driven ToA/ToT, one internally triggered shutter at a time.
        chips.set_mode(OperationalMode.dd_toa_tot_sorted)
        dev.configure_trigger(TriggerConfig(TriggerMode.internal_start_shutter_duration, SHUTTER_SECONDS))
        kel = dev.acquisitions()
        toa = ToaTot()
        for s in range(SHUTTERS):
            before = toa.hits
            kel.start(toa)
            run_shutters(kel, 1, toa.units, toa.units.value() + 1, whole=False)
            hits = toa.hits - before
            print(f"shutter {s + 1}: {hits} hits, {hits / SHUTTER_SECONDS:.0f} hits per second, "
                  f"shutter start {toa.shutter_start} (1.5625 ns units)")
        print(f"{toa.hits} hits in {SHUTTERS} shutters of {SHUTTER_SECONDS * 1000:.0f} ms "
              f"({toa.hits / (SHUTTER_SECONDS * SHUTTERS):.0f} hits per second of open shutter)")
        print("first records (address x,y  ToT  ToA in 1.5625 ns units):")
        for address, tot, t in toa.first:
            print(f"  {address:5d} ({address % SIDE:3d},{address // SIDE:3d})  {tot:4d}  {t}")
        for t in range(3):
            if toa.first_tdc[t] is not None:
                print(f"TDC {t}: {toa.tdc_times[t]} times, first at {toa.first_tdc[t]}")
            else:
                print(f"TDC {t}: no times")
        print_hit_map(toa.hit_map)
        write_pgm(image, toa.hit_map)

        # A binned scan: one line of 16 bins per shutter.
        dwell = int(SHUTTER_SECONDS * 1e9) // SCAN_WIDTH
        evcounts, bins = [], Count()

        def on_bins(ev, it, packets):  # on a library thread
            evcounts.extend(ev.tolist())
            bins.add(len(ev))

        chips.set_mode(OperationalMode.binned_data)
        kel.start(on_bins, BinnedParams(SCAN_WIDTH, SCAN_LINES, dwell))
        run_shutters(kel, SCAN_LINES, bins, SCAN_WIDTH * SCAN_LINES, whole=True)
        print(f"binned scan: {SCAN_LINES} lines of {SCAN_WIDTH} bins of {dwell} ns")
        for line in range(SCAN_LINES):
            print(f"  line {line} events: " + " ".join(str(v) for v in evcounts[line * SCAN_WIDTH:(line + 1) * SCAN_WIDTH]))
        sys.stdout.flush()
        dev.power_down()
    print("demo finished")


if __name__ == "__main__":
    main()
