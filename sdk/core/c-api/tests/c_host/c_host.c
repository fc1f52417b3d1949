/*
 * A host written in C11 against the public headers and libvelksdk.so alone: the headers are plain
 * C, the records have their documented layouts, and every exported function links and refuses a
 * handle that holds no context. With an argument N it expects N emulated boards on the bus
 * (velk-emu-run --boards N) and lists them.
 */
#include <stdalign.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>

#include "velksdk/acquisition.h"
#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/enumeration.h"
#include "velksdk/error.h"
#include "velksdk/extsync.h"
#include "velksdk/log.h"
#include "velksdk/power.h"
#include "velksdk/scripting.h"
#include "velksdk/trigger.h"
#include "velksdk/velksdk.h"
#include "velksdk/version.h"

/* The handle. */
_Static_assert(sizeof(velksdk_dev_ctx) == 1024, "handle size");
_Static_assert(alignof(velksdk_dev_ctx) == 16, "handle alignment");
_Static_assert(offsetof(velksdk_dev_ctx, context) == 0, "handle field");
_Static_assert(VELKSDK_DEV_CTX_SIZE == 1024 && VELKSDK_DEV_CTX_ALIGN == 16, "handle constants");

/* Result codes. */
_Static_assert(sizeof(velksdk_err_code) == 4, "result size");
_Static_assert(VELKSDK_SUCCESS == 0, "code");
_Static_assert(VELKSDK_ERR_ENOMEM == -12, "code");
_Static_assert(VELKSDK_ERR_EFAULT == -14, "code");
_Static_assert(VELKSDK_ERR_EBUSY == -16, "code");
_Static_assert(VELKSDK_ERR_ENODEV == -19, "code");
_Static_assert(VELKSDK_ERR_EINVAL == -22, "code");
_Static_assert(VELKSDK_ERR_BAD_STATE == -5001, "code");

/* Device information. */
_Static_assert(sizeof(velksdk_enum_info) == 160, "enum info size");
_Static_assert(offsetof(velksdk_enum_info, serial) == 0 && sizeof(((velksdk_enum_info*)0)->serial) == 16, "serial");
_Static_assert(offsetof(velksdk_enum_info, product) == 16 && sizeof(((velksdk_enum_info*)0)->product) == 64,
               "product");
_Static_assert(offsetof(velksdk_enum_info, connection_string) == 80 &&
                   sizeof(((velksdk_enum_info*)0)->connection_string) == 16,
               "connection string");
_Static_assert(offsetof(velksdk_enum_info, instance_path) == 96 &&
                   sizeof(((velksdk_enum_info*)0)->instance_path) == 64,
               "instance path");

/* Power units. */
_Static_assert(sizeof(velksdk_dev_unit_info) == 65, "unit info size");
_Static_assert(offsetof(velksdk_dev_unit_info, id) == 0, "unit id");
_Static_assert(offsetof(velksdk_dev_unit_info, name) == 1 && sizeof(((velksdk_dev_unit_info*)0)->name) == 64,
               "unit name");

/* Logging. */
_Static_assert(sizeof(velksdk_log_severity) == 4, "severity size");
_Static_assert(VELKSDK_LOG_CRITICAL == -3 && VELKSDK_LOG_ERROR == -2 && VELKSDK_LOG_WARNING == -1 &&
                   VELKSDK_LOG_INFO == 0 && VELKSDK_LOG_DEBUG == 9,
               "severities");
_Static_assert(sizeof(velksdk_log_fmt) == 4, "format size");
_Static_assert(offsetof(velksdk_log_fmt, preamble) == 0 && offsetof(velksdk_log_fmt, indentation) == 1 &&
                   offsetof(velksdk_log_fmt, prefix) == 2 && offsetof(velksdk_log_fmt, message) == 3,
               "format fields");

/* Acquisition records. */
_Static_assert(sizeof(velksdk_acq_mode_flag) == 4 && VELKSDK_ACQ_MODE_RAW == 1 && VELKSDK_ACQ_MODE_PROCESSED == 2,
               "mode flags");
_Static_assert(sizeof(velksdk_acq_halbrin_params) == 16 && offsetof(velksdk_acq_halbrin_params, width) == 0 &&
                   offsetof(velksdk_acq_halbrin_params, height) == 4 &&
                   offsetof(velksdk_acq_halbrin_params, dwell_time) == 8,
               "scan parameters");
_Static_assert(sizeof(velksdk_acq_params) == 16 && offsetof(velksdk_acq_params, halbrin) == 0, "params");
_Static_assert(sizeof(velksdk_acq_tpx2_frame) == 16 && offsetof(velksdk_acq_tpx2_frame, pixels) == 0 &&
                   offsetof(velksdk_acq_tpx2_frame, pixel_count) == 8,
               "frame");
_Static_assert(sizeof(velksdk_acq_raw_data) == 16 && offsetof(velksdk_acq_raw_data, data) == 0 &&
                   offsetof(velksdk_acq_raw_data, length) == 8,
               "raw");
_Static_assert(sizeof(velksdk_acq_tessiv_packet) == 16 && offsetof(velksdk_acq_tessiv_packet, address) == 0 &&
                   offsetof(velksdk_acq_tessiv_packet, tot) == 4 && offsetof(velksdk_acq_tessiv_packet, toa) == 8,
               "tessiv packet");
_Static_assert(sizeof(velksdk_acq_tpx3_tdc_toa) == 16 && offsetof(velksdk_acq_tpx3_tdc_toa, timestamps) == 0 &&
                   offsetof(velksdk_acq_tpx3_tdc_toa, count) == 8,
               "tdc");
_Static_assert(sizeof(velksdk_acq_tpx3_acq_toa_tot) == 40 && offsetof(velksdk_acq_tpx3_acq_toa_tot, packets) == 0 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, packet_count) == 8 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, shutter_time) == 16 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, tdcs) == 24 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, tdc_count) == 32,
               "toa/tot");
_Static_assert(sizeof(velksdk_acq_pellory) == 16 && offsetof(velksdk_acq_pellory, address) == 0 &&
                   offsetof(velksdk_acq_pellory, itot) == 4 && offsetof(velksdk_acq_pellory, evcount) == 8,
               "pellory");
_Static_assert(sizeof(velksdk_acq_tpx3_itot_fragment) == 16 &&
                   offsetof(velksdk_acq_tpx3_itot_fragment, binned_itots) == 0 &&
                   offsetof(velksdk_acq_tpx3_itot_fragment, count) == 8,
               "itot fragment");
_Static_assert(sizeof(velksdk_acq_tpx3_evcount_fragment) == 16 &&
                   offsetof(velksdk_acq_tpx3_evcount_fragment, binned_evcounts) == 0 &&
                   offsetof(velksdk_acq_tpx3_evcount_fragment, count) == 8,
               "evcount fragment");
_Static_assert(sizeof(velksdk_acq_tpx3_bin_packet) == 12 && offsetof(velksdk_acq_tpx3_bin_packet, address) == 0 &&
                   offsetof(velksdk_acq_tpx3_bin_packet, count) == 4 &&
                   offsetof(velksdk_acq_tpx3_bin_packet, itot) == 8,
               "bin packet");
_Static_assert(sizeof(velksdk_acq_tpx3_bin) == 16 && offsetof(velksdk_acq_tpx3_bin, packets) == 0 &&
                   offsetof(velksdk_acq_tpx3_bin, count) == 8,
               "bin");
_Static_assert(sizeof(velksdk_tpx3_acq_itot_evcount_bins) == 48 &&
                   offsetof(velksdk_tpx3_acq_itot_evcount_bins, itot_fragment) == 0 &&
                   offsetof(velksdk_tpx3_acq_itot_evcount_bins, evcount_fragment) == 16 &&
                   offsetof(velksdk_tpx3_acq_itot_evcount_bins, bins) == 32 &&
                   offsetof(velksdk_tpx3_acq_itot_evcount_bins, bin_count) == 40,
               "bins");

/* Triggers and external synchronisation. */
_Static_assert(sizeof(velksdk_trigger_mode) == 4 && VELKSDK_INT_START_SHUT_DUR == 1 && VELKSDK_INT_START_CONT == 2 &&
                   VELKSDK_EXT_START_SHUT_DUR == 3 && VELKSDK_EXT_START_EXT_STOP_LEVEL == 4 &&
                   VELKSDK_EXT_START_EXT_STOP_EDGE == 5,
               "trigger modes");
_Static_assert(sizeof(velksdk_trigger_config) == 8 && offsetof(velksdk_trigger_config, mode) == 0 &&
                   offsetof(velksdk_trigger_config, shutter_duration) == 4,
               "trigger config");
_Static_assert(sizeof(velksdk_extsync_option) == 4 && VELKSDK_EXTSYNC_TOUT_DISABLE == 1 &&
                   VELKSDK_EXTSYNC_TOUT_PULSE == 4 && VELKSDK_EXTSYNC_RDY_IN_DISABLE == 5 &&
                   VELKSDK_EXTSYNC_RDY_OUT_ENABLE == 8 && VELKSDK_EXTSYNC_IN_POL_HIGH == 9 &&
                   VELKSDK_EXTSYNC_OUT_POL_LOW == 12 && VELKSDK_EXTSYNC_CLK_OUT_DISABLE == 13 &&
                   VELKSDK_EXTSYNC_CLK_EXT_40MHZ == 16,
               "extsync options");

static int failures = 0;

#define CHECK(cond)                                                          \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                      \
        }                                                                    \
    } while (0)

/* Every exported function that takes a handle, called with it; all must give -22. */
static void RefusedEverywhere(velksdk_dev_ctx* handle) {
    bool flag = false;
    uint8_t count = 1;
    velksdk_enum_info info;
    velksdk_dev_unit_info unit;
    velksdk_log_fmt fmt = {true, true, true, true};
    CHECK(velksdk_ctx_release(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_open(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_close(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_is_open(handle, &flag) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_get_info(handle, &info) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_get_unit_count(handle, &count) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_get_unit_info(handle, &unit, &count) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_power_up_unit(handle, 0) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_power_down_unit(handle, 0) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_is_unit_powered(handle, 0, &flag) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_power_up(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_power_down(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_dev_is_powered(handle, &flag) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_log_set_cb(handle, NULL, &fmt, NULL) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_script_execute(handle, "x = 1") == VELKSDK_ERR_EINVAL);
    CHECK(!flag && count == 1);

    /* acquisitions, triggers and external synchronisation */
    velksdk_acq_params params = {{1, 1, 1000}};
    const velksdk_acq_tpx2_frame* frames = NULL;
    const velksdk_acq_raw_data* raw = NULL;
    const velksdk_acq_pellory* pellory = NULL;
    uint64_t n = 0;
    velksdk_acq_tpx3_acq_toa_tot toa;
    velksdk_tpx3_acq_itot_evcount_bins bins;
    velksdk_acq_tpx3_itot_fragment itot;
    velksdk_acq_tpx3_evcount_fragment evcount;
    velksdk_trigger_config trigger = {VELKSDK_INT_START_SHUT_DUR, 0.5f};
    velksdk_trigger_mode modes[5];
    velksdk_extsync_option opts[16];
    size_t size = 5;
    CHECK(velksdk_acq_start(handle, NULL, VELKSDK_ACQ_MODE_PROCESSED, &params, NULL) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_await_end(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_abort(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_tpx2_frames(handle, &frames, &n) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_raw_data(handle, &raw, &n) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_tessiv_packets(handle, &toa) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_pellory_packets(handle, &pellory, &n) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_pellory_bins(handle, &bins) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_tpx3_itot_fragment(handle, &itot) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_acq_get_tpx3_evcount_fragment(handle, &evcount) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_trigger_configure(handle, &trigger) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_trigger_now(handle) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_trigger_list(handle, modes, &size) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_extsync_list(handle, opts, &size) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_extsync_configure(handle, opts, 0) == VELKSDK_ERR_EINVAL);
    CHECK(frames == NULL && raw == NULL && pellory == NULL && n == 0 && size == 5);
}

struct LogState {
    atomic_int empty_script_errors;
    atomic_int lines;
};

static void OnLog(const char* text, velksdk_log_severity severity, void* user) {
    struct LogState* state = user;
    atomic_fetch_add(&state->lines, 1);
    const size_t length = strlen(text);
    const char tail[] = "ERR| Empty script.\n";
    if (severity == VELKSDK_LOG_ERROR && length >= sizeof tail - 1 &&
        strcmp(text + length - (sizeof tail - 1), tail) == 0)
        atomic_fetch_add(&state->empty_script_errors, 1);
}

static void WaitFor(atomic_int* value, int at_least) {
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < 10000 && atomic_load(value) < at_least; ++i) thrd_sleep(&pause, NULL);
}

/* A context without a device: logging, scripts and the calls that need a device. */
static void ContextWithoutDevice(void) {
    static velksdk_dev_ctx handle;
    static struct LogState log;
    /* All parts: lines logged before the logger took the registration carry the previous flags,
     * which are all four by default. */
    const velksdk_log_fmt all_parts = {true, true, true, true};
    bool flag = true;
    CHECK(velksdk_ctx_create(&handle, "usb:sn:NODEVICE") == VELKSDK_SUCCESS);
    CHECK(velksdk_log_set_cb(&handle, OnLog, &all_parts, &log) == VELKSDK_SUCCESS);
    CHECK(velksdk_log_set_cb(&handle, OnLog, NULL, &log) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_script_execute(&handle, "") == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_script_execute(&handle, "x = = 1") == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_script_execute(&handle, "assert(device == nil)") == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_is_open(&handle, &flag) == VELKSDK_SUCCESS && !flag);
    CHECK(velksdk_dev_power_up(&handle) == VELKSDK_ERR_ENODEV);
    CHECK(velksdk_dev_open(&handle) == VELKSDK_ERR_ENODEV);
    WaitFor(&log.empty_script_errors, 1);
    CHECK(atomic_load(&log.empty_script_errors) == 1);
    CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
    RefusedEverywhere(&handle);
}

/* The boards velk-emu-run plugged: listed, and found by serial. */
/* A read-out board (velk-emu-run --board KIND): it opens and powers up, and its internal trigger
 * fires one shutter. */
static void ReadoutBoard(const char* locator) {
    velksdk_dev_ctx handle;
    velksdk_trigger_mode modes[5];
    size_t count = 5;
    bool powered = false;
    CHECK(velksdk_ctx_create(&handle, locator) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_open(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_power_up(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_is_powered(&handle, &powered) == VELKSDK_SUCCESS && powered);
    CHECK(velksdk_trigger_list(&handle, modes, &count) == VELKSDK_SUCCESS);
    CHECK(count >= 1 && modes[0] == VELKSDK_INT_START_SHUT_DUR);
    velksdk_trigger_config config = {VELKSDK_INT_START_SHUT_DUR, 0.001f};
    CHECK(velksdk_trigger_configure(&handle, &config) == VELKSDK_SUCCESS);
    CHECK(velksdk_trigger_now(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_close(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
}

static void EmulatedBoards(size_t expected, bool readout) {
    velksdk_enum_info infos[4];
    size_t count = sizeof infos / sizeof infos[0];
    memset(infos, 0x5a, sizeof infos);
    CHECK(velksdk_enum_get_info(infos, &count) == VELKSDK_SUCCESS);
    CHECK(count == expected);
    for (size_t i = 0; i < count && i < 4; ++i) {
        CHECK(strlen(infos[i].serial) == 8);
        CHECK(strncmp(infos[i].connection_string, "usb:sn:", 7) == 0);
        CHECK(strcmp(infos[i].connection_string + 7, infos[i].serial) == 0);
        CHECK(infos[i].instance_path[63] == '\0');
    }
    if (count > 0 && readout) {
        ReadoutBoard(infos[0].connection_string);
    } else if (count > 0) {
        /* A plain emulated device is no read-out board: its inspection fails. */
        velksdk_dev_ctx handle;
        CHECK(velksdk_ctx_create(&handle, infos[0].connection_string) == VELKSDK_SUCCESS);
        CHECK(velksdk_dev_open(&handle) == VELKSDK_ERR_EFAULT);
        CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
    }
}

int main(int argc, char** argv) {
    static velksdk_dev_ctx zeroed;
    const uint16_t* version = velksdk_version_get();
    size_t count = 0;
    velksdk_enum_info info;
    CHECK(version != NULL && version[0] == 0 && version[1] == 8 && version[2] == 2);
    CHECK(velksdk_ctx_create(NULL, "usb:ix:0") == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_ctx_create(&zeroed, NULL) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_enum_get_info(NULL, &count) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_enum_get_info(&info, NULL) == VELKSDK_ERR_EINVAL);
    RefusedEverywhere(NULL);
    RefusedEverywhere(&zeroed);
    ContextWithoutDevice();
    EmulatedBoards(argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 0, argc > 2 && strcmp(argv[2], "board") == 0);
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    puts("C host passed");
    return EXIT_SUCCESS;
}
