/*
 * One Timepix2 frame with the C interface: open the board (the Vorn board, a Timepix2 behind its
 * back end), power it, take one 8-bit event-count frame of an internally timed shutter, print a
 * summary and a coarse view of it and write it as a PGM picture (row 0 at the top).
 *
 *   tpx2_frame [frame.pgm [locator]]        (default: frame.pgm, the first board)
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

#include "velksdk/velksdk.h"

enum { kMaxPixels = 256 * 256 };
static const float kShutterSeconds = 0.01f; /* 10 ms */

/* The frame, copied inside the callback (its memory is the library's during the call only). The
 * main thread reads `units` while the acquisition runs, the rest only after velksdk_acq_await_end. */
static struct {
    atomic_ulong units;
    uint16_t pixels[kMaxPixels];
    uint64_t pixel_count;
    int frames;
    int read_errors;
} g_frame;

static int Check(velksdk_err_code rc, const char* what) {
    if (rc != VELKSDK_SUCCESS) fprintf(stderr, "tpx2_frame: %s failed with %d\n", what, (int)rc);
    return rc == VELKSDK_SUCCESS;
}

static void OnFrames(velksdk_dev_ctx* handle, void* user) {
    (void)user;
    const velksdk_acq_tpx2_frame* frames = NULL;
    uint64_t count = 0;
    if (velksdk_acq_get_tpx2_frames(handle, &frames, &count) != VELKSDK_SUCCESS) {
        ++g_frame.read_errors;
    } else {
        for (uint64_t f = 0; f < count; ++f, ++g_frame.frames) {
            if (g_frame.frames > 0) continue; /* the first frame is the one kept */
            g_frame.pixel_count = frames[f].pixel_count < kMaxPixels ? frames[f].pixel_count : kMaxPixels;
            memcpy(g_frame.pixels, frames[f].pixels, g_frame.pixel_count * sizeof(uint16_t));
        }
    }
    atomic_fetch_add(&g_frame.units, 1);
}

/* Waits up to 60 s until a counter of the callback (on its own thread) reaches `target`. */
static int WaitFor(atomic_ulong* counter, unsigned long target) {
    const struct timespec step = {0, 1000000}; /* 1 ms */
    for (int i = 0; i < 60000 && atomic_load(counter) < target; ++i)
        thrd_sleep(&step, NULL);
    return atomic_load(counter) >= target;
}

/* Fires the internal trigger once and waits for the frame's unit, then ends the readout and waits
 * for its end. velksdk_acq_await_end's window is the shutter and 0.1 s: on a loaded host the data
 * may come later, so the wait for it comes first. An armed acquisition always gets its wait. */
static int TakeFrame(velksdk_dev_ctx* handle) {
    int ok = Check(velksdk_trigger_now(handle), "velksdk_trigger_now");
    if (ok && !WaitFor(&g_frame.units, 1)) ok = Check(VELKSDK_ERR_EFAULT, "waiting for the frame");
    (void)Check(velksdk_acq_abort(handle), "velksdk_acq_abort");
    return Check(velksdk_acq_await_end(handle), "velksdk_acq_await_end") && ok;
}

/* 64 characters a line, each a block of 4 x 8 pixels: how many of its pixels counted. */
static void PrintView(uint32_t columns, uint32_t rows) {
    static const char kShades[] = " .:-=+*#%@";
    for (uint32_t y = 0; y + 8 <= rows; y += 8) {
        putchar('|');
        for (uint32_t x = 0; x + 4 <= columns; x += 4) {
            unsigned lit = 0;
            for (uint32_t dy = 0; dy < 8; ++dy)
                for (uint32_t dx = 0; dx < 4; ++dx)
                    lit += g_frame.pixels[(y + dy) * columns + x + dx] != 0;
            putchar(kShades[lit * 9 / 32]);
        }
        puts("|");
    }
}

static int WritePgm(const char* path, uint32_t columns, uint32_t rows) {
    FILE* f = fopen(path, "wb");
    if (f == NULL) {
        perror(path);
        return 0;
    }
    fprintf(f, "P5\n%u %u\n255\n", columns, rows);
    for (uint64_t i = 0; i < (uint64_t)columns * rows; ++i)
        fputc(g_frame.pixels[i] > 255 ? 255 : g_frame.pixels[i], f);
    const int ok = fclose(f) == 0;
    if (ok) printf("frame written to %s (%u x %u, 8-bit counts)\n", path, columns, rows);
    return ok;
}

int main(int argc, char** argv) {
    const char* image = argc > 1 ? argv[1] : "frame.pgm";
    velksdk_enum_info boards[8];
    size_t board_count = 8;
    if (argc < 3) {
        if (!Check(velksdk_enum_get_info(boards, &board_count), "velksdk_enum_get_info")) return EXIT_FAILURE;
        if (board_count == 0) {
            fprintf(stderr, "tpx2_frame: no board attached\n");
            return EXIT_FAILURE;
        }
    }
    const char* locator = argc > 2 ? argv[2] : boards[0].connection_string;

    static velksdk_dev_ctx handle;
    if (!Check(velksdk_ctx_create(&handle, locator), "velksdk_ctx_create")) return EXIT_FAILURE;
    int ok = Check(velksdk_dev_open(&handle), "velksdk_dev_open") &&
             Check(velksdk_dev_power_up(&handle), "velksdk_dev_power_up");
    velksdk_chip_info chip;
    uint8_t chips = 1;
    memset(&chip, 0, sizeof chip);
    ok = ok && Check(velksdk_chip_get_info(&handle, &chip, &chips), "velksdk_chip_get_info");
    if (ok) printf("chip %s, %u x %u pixels\n", chip.name, chip.columns, chip.rows);
    if (ok && (uint64_t)chip.columns * chip.rows > kMaxPixels) {
        fprintf(stderr, "tpx2_frame: the chip has more than %d pixels\n", kMaxPixels);
        ok = 0;
    }

    const velksdk_trigger_config trigger = {VELKSDK_INT_START_SHUT_DUR, kShutterSeconds};
    ok = ok && Check(velksdk_chip_set_mode(&handle, VELKSDK_EVCOUNT_8_BIT), "velksdk_chip_set_mode") &&
         Check(velksdk_trigger_configure(&handle, &trigger), "velksdk_trigger_configure") &&
         Check(velksdk_acq_start(&handle, OnFrames, VELKSDK_ACQ_MODE_PROCESSED, NULL, NULL), "velksdk_acq_start") &&
         TakeFrame(&handle);
    if (ok && (g_frame.frames != 1 || g_frame.read_errors != 0 ||
               g_frame.pixel_count != (uint64_t)chip.columns * chip.rows)) {
        fprintf(stderr, "tpx2_frame: %d frame(s) of %llu pixels arrived, %d read(s) failed\n", g_frame.frames,
                (unsigned long long)g_frame.pixel_count, g_frame.read_errors);
        ok = 0;
    }
    if (ok) {
        uint64_t lit = 0, sum = 0;
        uint16_t top = 0;
        for (uint64_t i = 0; i < g_frame.pixel_count; ++i) {
            lit += g_frame.pixels[i] != 0;
            sum += g_frame.pixels[i];
            if (g_frame.pixels[i] > top) top = g_frame.pixels[i];
        }
        printf("one frame of %.0f ms: %llu of %llu pixels counted, %llu counts, the most %u\n",
               (double)kShutterSeconds * 1000.0, (unsigned long long)lit, (unsigned long long)g_frame.pixel_count,
               (unsigned long long)sum, top);
        PrintView(chip.columns, chip.rows);
        ok = WritePgm(image, chip.columns, chip.rows);
    }

    (void)velksdk_dev_power_down(&handle);
    (void)velksdk_dev_close(&handle);
    (void)velksdk_ctx_release(&handle);
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
