/*
 * A Timepix3 read-out with the SDK's C interface: list the boards, open the Timepix3 board, power
 * it, configure its chip from the configuration file of the working folder (named after the chip's
 * signature), set a threshold, take a sorted data-driven ToA/ToT acquisition over a few shutters,
 * then a binned scan; print what arrived and write the hit map as a PGM image.
 *
 *   tpx3_demo [image.pgm [locator]]        (default: hitmap.pgm, the first board)
 */
#include <stdatomic.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

#include "velksdk/velksdk.h"

enum { kSide = 256, kPixels = kSide * kSide, kShutters = 4, kFirstRecords = 5 };
static const float kShutterSeconds = 0.01f; /* 10 ms */
static const float kThresholdKev = 5.0f;
/* Scan: lines of 16 bins, one shutter a line. */
enum { kScanWidth = 16, kScanLines = 3 };

/* What the acquisition callback collects. It runs on a library thread: the main thread reads the
 * counters `units` and `bins_seen` while the acquisition runs, the rest only after
 * velksdk_acq_await_end. */
struct Collected {
    atomic_ulong units;
    atomic_ulong bins_seen;
    uint64_t hits_in_shutter;
    uint64_t tdc_times[3];
    uint64_t first_tdc[3];
    bool have_tdc[3];
    velksdk_acq_tessiv_packet first[kFirstRecords];
    size_t first_count;
    uint64_t shutter_time;
    uint64_t evcounts[kScanWidth * kScanLines];
    uint64_t itots[kScanWidth * kScanLines];
    size_t bins;
    int read_errors;
};

static uint32_t g_hit_map[kPixels];

/* The last count line of an acquisition (logged on the library's logger thread). */
static struct {
    mtx_t mutex;
    cnd_t changed;
    unsigned serial;
    char text[512];
} g_counts;

static int Check(velksdk_err_code rc, const char* what) {
    if (rc != VELKSDK_SUCCESS) fprintf(stderr, "tpx3_demo: %s failed with %d\n", what, (int)rc);
    return rc == VELKSDK_SUCCESS;
}

/* Log lines go to stderr; the acquisitions' count line is kept for the summary. */
static void OnLog(const char* text, velksdk_log_severity severity, void* user) {
    (void)user;
    if (strstr(text, " received ") != NULL && strstr(text, " delivered ") != NULL) {
        mtx_lock(&g_counts.mutex);
        strncpy(g_counts.text, text, sizeof g_counts.text - 1);
        ++g_counts.serial;
        cnd_broadcast(&g_counts.changed);
        mtx_unlock(&g_counts.mutex);
    }
    if (severity <= VELKSDK_LOG_WARNING) fprintf(stderr, "[sdk] %s\n", text);
}

static void OnToaTot(velksdk_dev_ctx* handle, void* user) {
    struct Collected* c = user;
    velksdk_acq_tpx3_acq_toa_tot unit;
    if (velksdk_acq_get_tessiv_packets(handle, &unit) != VELKSDK_SUCCESS) {
        ++c->read_errors;
        atomic_fetch_add(&c->units, 1);
        return;
    }
    c->shutter_time = unit.shutter_time;
    c->hits_in_shutter += unit.packet_count;
    for (uint64_t i = 0; i < unit.packet_count; ++i) {
        const velksdk_acq_tessiv_packet* p = &unit.packets[i];
        if (p->address < kPixels) ++g_hit_map[p->address];
        if (c->first_count < kFirstRecords) c->first[c->first_count++] = *p;
    }
    for (uint64_t t = 0; t < unit.tdc_count && t < 3; ++t) {
        if (unit.tdcs[t].count > 0 && !c->have_tdc[t]) {
            c->first_tdc[t] = unit.tdcs[t].timestamps[0];
            c->have_tdc[t] = true;
        }
        c->tdc_times[t] += unit.tdcs[t].count;
    }
    atomic_fetch_add(&c->units, 1);
}

static void OnBins(velksdk_dev_ctx* handle, void* user) {
    struct Collected* c = user;
    velksdk_tpx3_acq_itot_evcount_bins bins;
    if (velksdk_acq_get_pellory_bins(handle, &bins) != VELKSDK_SUCCESS) {
        ++c->read_errors;
        atomic_fetch_add(&c->units, 1);
        return;
    }
    for (uint64_t i = 0; i < bins.bin_count && c->bins < kScanWidth * kScanLines; ++i, ++c->bins) {
        c->evcounts[c->bins] = bins.evcount_fragment.binned_evcounts[i];
        c->itots[c->bins] = bins.itot_fragment.binned_itots[i];
    }
    atomic_fetch_add(&c->bins_seen, (unsigned long)bins.bin_count);
    atomic_fetch_add(&c->units, 1);
}

static void PrintHitMap(void) {
    /* 64 x 32 characters, each the hits of a 4 x 8 pixel block. */
    static const char kShades[] = " .:-=+*#%@";
    uint64_t block[32][64] = {{0}};
    uint64_t top = 0;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            block[y / 8][x / 4] += g_hit_map[y * kSide + x];
    for (int r = 0; r < 32; ++r)
        for (int col = 0; col < 64; ++col)
            if (block[r][col] > top) top = block[r][col];
    printf("hit map (64 x 32 blocks of 4 x 8 pixels, darkest = %llu hits):\n", (unsigned long long)top);
    for (int r = 0; r < 32; ++r) {
        putchar('|');
        for (int col = 0; col < 64; ++col) {
            const size_t shade = top == 0 ? 0 : (size_t)(block[r][col] * 9 / top);
            putchar(kShades[shade]);
        }
        puts("|");
    }
}

static int WritePgm(const char* path) {
    uint32_t top = 0;
    for (int i = 0; i < kPixels; ++i)
        if (g_hit_map[i] > top) top = g_hit_map[i];
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        perror(path);
        return 0;
    }
    fprintf(f, "P5\n%d %d\n255\n", kSide, kSide);
    for (int i = 0; i < kPixels; ++i) {
        const unsigned char v = top == 0 ? 0 : (unsigned char)(g_hit_map[i] * 255u / top);
        fputc(v, f);
    }
    const int ok = fclose(f) == 0;
    if (ok) printf("hit map written to %s (%d x %d, 8-bit greys)\n", path, kSide, kSide);
    return ok;
}

/* Prints the count line of the acquisition that just ended (it arrives through the logger). */
static void PrintCounts(unsigned before) {
    struct timespec until;
    timespec_get(&until, TIME_UTC);
    until.tv_sec += 60;
    mtx_lock(&g_counts.mutex);
    while (g_counts.serial == before)
        if (cnd_timedwait(&g_counts.changed, &g_counts.mutex, &until) != thrd_success) break;
    if (g_counts.serial != before) printf("  %s\n", g_counts.text);
    mtx_unlock(&g_counts.mutex);
}

static unsigned CountsSerial(void) {
    mtx_lock(&g_counts.mutex);
    const unsigned serial = g_counts.serial;
    mtx_unlock(&g_counts.mutex);
    return serial;
}

/* Waits up to 60 s until a counter of the callback (on its own thread) reaches `target`. */
static int WaitFor(atomic_ulong* counter, unsigned long target) {
    const struct timespec step = {0, 1000000}; /* 1 ms */
    for (int i = 0; i < 60000 && atomic_load(counter) < target; ++i)
        thrd_sleep(&step, NULL);
    return atomic_load(counter) >= target;
}

/* Fires the internal trigger `shutters` times, waits until the callback's counter reaches `target`,
 * then for the end. velksdk_acq_await_end's window is the shutter and 0.1 s: on a loaded host the
 * data may come later, so the wait for it comes first. When `target` is all the acquisition
 * delivers (`whole`), or on a failure, the abort ends the readout at once; an armed acquisition
 * always gets its wait. */
static int RunShutters(velksdk_dev_ctx* handle, int shutters, atomic_ulong* counter, unsigned long target, int whole) {
    int ok = 1;
    for (int i = 0; ok && i < shutters; ++i)
        ok = Check(velksdk_trigger_now(handle), "velksdk_trigger_now");
    if (ok && !WaitFor(counter, target)) ok = Check(VELKSDK_ERR_EFAULT, "waiting for the data");
    if (whole || !ok) (void)Check(velksdk_acq_abort(handle), "velksdk_acq_abort");
    return Check(velksdk_acq_await_end(handle), "velksdk_acq_await_end") && ok;
}

/* One sorted ToA/ToT shutter: start, fire, wait for its first unit, await; prints what it brought. */
static int SortedShutter(velksdk_dev_ctx* handle, int index, struct Collected* c) {
    const uint64_t before = c->hits_in_shutter;
    const unsigned long units = atomic_load(&c->units);
    const unsigned counts = CountsSerial();
    if (!Check(velksdk_acq_start(handle, OnToaTot, VELKSDK_ACQ_MODE_PROCESSED, NULL, c), "velksdk_acq_start") ||
        !RunShutters(handle, 1, &c->units, units + 1, 0))
        return 0;
    const uint64_t hits = c->hits_in_shutter - before;
    printf("shutter %d: %llu hits, %.0f hits per second, shutter start %llu (1.5625 ns units)\n", index + 1,
           (unsigned long long)hits, (double)hits / kShutterSeconds, (unsigned long long)c->shutter_time);
    PrintCounts(counts);
    return 1;
}

int main(int argc, char** argv) {
    const char* image = argc > 1 ? argv[1] : "hitmap.pgm";
    mtx_init(&g_counts.mutex, mtx_plain);
    cnd_init(&g_counts.changed);
    const uint16_t* version = velksdk_version_get();
    printf("velksdk %u.%u.%u\n", version[0], version[1], version[2]);

    velksdk_enum_info boards[8];
    size_t board_count = 8;
    if (!Check(velksdk_enum_get_info(boards, &board_count), "velksdk_enum_get_info")) return EXIT_FAILURE;
    printf("%zu board(s):\n", board_count);
    for (size_t i = 0; i < board_count; ++i)
        printf("  %s  %-10s %s at %s\n", boards[i].connection_string, boards[i].product, boards[i].serial,
               boards[i].instance_path);
    if (board_count == 0 && argc < 3) {
        fprintf(stderr, "tpx3_demo: no board attached\n");
        return EXIT_FAILURE;
    }
    const char* locator = argc > 2 ? argv[2] : boards[0].connection_string;

    static velksdk_dev_ctx handle;
    if (!Check(velksdk_ctx_create(&handle, locator), "velksdk_ctx_create")) return EXIT_FAILURE;
    velksdk_log_fmt format = {false, false, false, true};
    int ok = Check(velksdk_log_set_cb(&handle, OnLog, &format, NULL), "velksdk_log_set_cb") &&
             Check(velksdk_dev_open(&handle), "velksdk_dev_open") &&
             Check(velksdk_dev_power_up(&handle), "velksdk_dev_power_up");

    velksdk_chip_info chip;
    uint8_t chips = 1;
    memset(&chip, 0, sizeof chip);
    ok = ok && Check(velksdk_chip_get_info(&handle, &chip, &chips), "velksdk_chip_get_info");
    if (ok) printf("chip %s, %u x %u pixels\n", chip.name, chip.columns, chip.rows);
    /* The configuration file of the working folder named after the chip: <signature>.xml. */
    ok = ok && Check(velksdk_chip_configure(&handle, 0), "velksdk_chip_configure");
    velksdk_chip_thld_info thld;
    uint8_t thld_count = 1;
    ok = ok && Check(velksdk_chip_get_thld_info(&handle, &thld, &thld_count), "velksdk_chip_get_thld_info");
    float kev = kThresholdKev;
    if (ok) {
        if (kev < thld.kev_min) kev = thld.kev_min;
        if (kev > thld.kev_max) kev = thld.kev_max;
    }
    ok = ok && Check(velksdk_chip_set_thld(&handle, 0, kev), "velksdk_chip_set_thld");
    float now = 0.0f;
    ok = ok && Check(velksdk_chip_get_thld(&handle, 0, &now), "velksdk_chip_get_thld");
    if (ok) printf("threshold %.2f keV\n", (double)now);

    /* Sorted data-driven ToA/ToT, one internally triggered shutter at a time. */
    const velksdk_trigger_config trigger = {VELKSDK_INT_START_SHUT_DUR, kShutterSeconds};
    ok = ok && Check(velksdk_chip_set_mode(&handle, VELKSDK_TOA_TOT_DD_SORTED), "velksdk_chip_set_mode") &&
         Check(velksdk_trigger_configure(&handle, &trigger), "velksdk_trigger_configure");
    static struct Collected toa;
    for (int s = 0; ok && s < kShutters; ++s)
        ok = SortedShutter(&handle, s, &toa);
    if (ok) {
        printf("%llu hits in %d shutters of %.0f ms (%.0f hits per second of open shutter)\n",
               (unsigned long long)toa.hits_in_shutter, kShutters, (double)kShutterSeconds * 1000.0,
               (double)toa.hits_in_shutter / ((double)kShutterSeconds * kShutters));
        puts("first records (address x,y  ToT  ToA in 1.5625 ns units):");
        for (size_t i = 0; i < toa.first_count; ++i)
            printf("  %5u (%3u,%3u)  %4u  %llu\n", toa.first[i].address, toa.first[i].address % kSide,
                   toa.first[i].address / kSide, toa.first[i].tot, (unsigned long long)toa.first[i].toa);
        for (int t = 0; t < 3; ++t) {
            if (toa.have_tdc[t])
                printf("TDC %d: %llu times, first at %llu\n", t, (unsigned long long)toa.tdc_times[t],
                       (unsigned long long)toa.first_tdc[t]);
            else
                printf("TDC %d: no times\n", t);
        }
        PrintHitMap();
        ok = WritePgm(image);
    }

    /* A binned scan: one line of 16 bins per shutter. */
    velksdk_acq_params scan;
    scan.halbrin.width = kScanWidth;
    scan.halbrin.height = kScanLines;
    scan.halbrin.dwell_time = (uint64_t)(kShutterSeconds * 1e9f) / kScanWidth;
    static struct Collected binned;
    const unsigned scan_counts = CountsSerial();
    ok = ok && Check(velksdk_chip_set_mode(&handle, VELKSDK_ITOT_EVCOUNT_BIN), "velksdk_chip_set_mode") &&
         Check(velksdk_acq_start(&handle, OnBins, VELKSDK_ACQ_MODE_PROCESSED, &scan, &binned), "velksdk_acq_start") &&
         RunShutters(&handle, kScanLines, &binned.bins_seen, kScanWidth * kScanLines, 1);
    if (ok) {
        printf("binned scan: %d lines of %d bins of %llu ns\n", kScanLines, kScanWidth,
               (unsigned long long)scan.halbrin.dwell_time);
        for (int line = 0; line < kScanLines; ++line) {
            printf("  line %d events:", line);
            for (int b = 0; b < kScanWidth; ++b)
                printf(" %llu", (unsigned long long)binned.evcounts[line * kScanWidth + b]);
            putchar('\n');
        }
        PrintCounts(scan_counts);
    }
    if (toa.read_errors + binned.read_errors != 0) {
        fprintf(stderr, "tpx3_demo: %d reads failed\n", toa.read_errors + binned.read_errors);
        ok = 0;
    }

    fflush(stdout);
    (void)velksdk_dev_power_down(&handle);
    (void)velksdk_dev_close(&handle);
    (void)velksdk_ctx_release(&handle);
    cnd_destroy(&g_counts.changed);
    mtx_destroy(&g_counts.mutex);
    puts(ok ? "demo finished" : "demo failed");
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
