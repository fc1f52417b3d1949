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
#include "velksdk/legacy.h"
#include "velksdk/log.h"
#include "velksdk/power.h"
#include "velksdk/scripting.h"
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
static void EmulatedBoards(size_t expected) {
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
    if (count > 0) {
        /* A plain emulated device is no read-out board: its inspection fails. */
        velksdk_dev_ctx handle;
        CHECK(velksdk_ctx_create(&handle, infos[0].connection_string) == VELKSDK_SUCCESS);
        CHECK(velksdk_dev_open(&handle) == VELKSDK_ERR_EFAULT);
        CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
    }
}

/* The legacy interface: an incomplete context type, C callbacks, and the functions refusing a
 * missing context. */
static void LegacyEnumerated(const velksdk_enum_info* device, void* user) {
    const char* serial = NULL;
    CHECK(velk_enum_get_serial_number(device, &serial) == 0 && strlen(serial) == 8);
    ++*(int*)user;
}

static void LegacyLog(const char* text, int level, void* user) {
    (void)text;
    (void)level;
    atomic_fetch_add((atomic_int*)user, 1);
}

static void LegacyInterface(size_t expected) {
    static atomic_int lines;
    const char* text = "untouched";
    int flag = 7, major = -1, minor = -1, patch = -1, calls = 0, count = -1;
    float value = 1.0f;
    uint32_t first = 0, last = 0;
    uint8_t buffer[4];
    size_t length = sizeof buffer;
    velk_ctx* ctx = NULL;
    velk_version(&major, &minor, &patch);
    velk_version(NULL, NULL, NULL);
    CHECK(major == 0 && minor == 8 && patch == 2);
    CHECK(velk_ctx_delete(NULL) == -3);
    CHECK(velk_ctx_get_last_error(NULL, &text) == -3);
    CHECK(velk_dev_open(NULL, "usb:ix:0") == -3);
    CHECK(velk_dev_is_opened(NULL, &flag) == -3);
    CHECK(velk_dev_prop_get_product(NULL, &text) == -3);
    CHECK(velk_board_is_powered(NULL, "backend", &flag) == -3);
    CHECK(velk_bias_get(NULL, "BIAS1", &value) == -3);
    CHECK(velk_cooling_limits(NULL, "PELT1", &value, &value) == -3);
    CHECK(velk_flash_sector_address_range(NULL, "x", 0, &first, &last) == -3);
    CHECK(velk_flash_read(NULL, "x", 0, buffer, &length) == -3);
    CHECK(velk_hw_version_string(NULL, "x", &text) == -3);
    CHECK(velk_enum_get_last_error(NULL, &text) == -3);
    velk_log_set_func(NULL, LegacyLog, NULL, NULL);
    CHECK(strcmp(text, "untouched") == 0 && flag == 7 && length == sizeof buffer);

    ctx = velk_ctx_new();
    CHECK(ctx != NULL);
    velk_log_set_func(ctx, LegacyLog, &lines, NULL);
    CHECK(velk_ctx_get_last_error(ctx, &text) == 0 && strcmp(text, "no error") == 0);
    CHECK(velk_mon_get_last_error(ctx, &text) == 0 && strcmp(text, "") == 0);
    CHECK(velk_acq_ch_count(ctx, &count) == 0 && count == 2);
    CHECK(velk_acq_ch_id(ctx, 1, &text) == 0 && strcmp(text, "1") == 0);
    CHECK(velk_acq_ch_id(ctx, 2, &text) == -3 && strcmp(text, "1") == 0);
    count = -1;
    CHECK(velk_script_run(ctx, "Log.info('legacy host')") == 0);
    CHECK(velk_dev_enumerate(&calls, LegacyEnumerated, &calls, &count) == 0);
    CHECK(count == (int)expected && calls == (int)expected);
    CHECK(velk_dev_open(ctx, "bogus") == -5);
    /* A plain emulated device is no read-out board; without one there is no device at all. */
    CHECK(velk_dev_open(ctx, "usb:ix:0") == (expected > 0 ? -2 : -3));
    CHECK(velk_dev_is_opened(ctx, &flag) == 0 && flag == 0);
    WaitFor(&lines, 1);
    CHECK(atomic_load(&lines) >= 1);
    CHECK(velk_ctx_delete(ctx) == 0);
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
    EmulatedBoards(argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 0);
    LegacyInterface(argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 0);
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    puts("C host passed");
    return EXIT_SUCCESS;
}
