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

#include "velk/version_numbers.h"
#include "velksdk/acquisition.h"
#include "velksdk/bias.h"
#include "velksdk/chip.h"
#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/eeprom.h"
#include "velksdk/enumeration.h"
#include "velksdk/error.h"
#include "velksdk/extsync.h"
#include "velksdk/flash.h"
#include "velksdk/legacy.h"
#include "velksdk/log.h"
#include "velksdk/monitor.h"
#include "velksdk/power.h"
#include "velksdk/scripting.h"
#include "velksdk/trigger.h"
#include "velksdk/velksdk.h"
#include "velksdk/version.h"

/* The handle. */
_Static_assert(sizeof(velksdk_dev_ctx) == 1024, "handle size");
/* Callers reserve the handle's memory themselves, so its alignment is as binding as its size. 1024
   is a multiple of 16, which keeps arrays of handles aligned. */
_Static_assert(alignof(velksdk_dev_ctx) == 16, "handle alignment");
_Static_assert(offsetof(velksdk_dev_ctx, context) == 0, "handle field");
/* The published constants must agree with what the compiler measures, for callers that reserve the
   memory by number and not by type. */
_Static_assert(VELKSDK_DEV_CTX_SIZE == 1024 && VELKSDK_DEV_CTX_ALIGN == 16, "handle constants");

/* Result codes. */
_Static_assert(sizeof(velksdk_err_code) == 4, "result size");
/* Hosts compile these numbers in, so they may not move. The small ones are the negated Linux errno
   values, such as -22 for EINVAL; -5001 lies outside that range and has no errno counterpart. */
_Static_assert(VELKSDK_SUCCESS == 0, "code");
_Static_assert(VELKSDK_ERR_ENOMEM == -12, "code");
_Static_assert(VELKSDK_ERR_EFAULT == -14, "code");
_Static_assert(VELKSDK_ERR_EBUSY == -16, "code");
_Static_assert(VELKSDK_ERR_ENODEV == -19, "code");
_Static_assert(VELKSDK_ERR_EINVAL == -22, "code");
_Static_assert(VELKSDK_ERR_BAD_STATE == -5001, "code");

/* Device information. */
_Static_assert(sizeof(velksdk_enum_info) == 160, "enum info size");
/* The null pointer inside sizeof is not evaluated, only its type is used, which is how C measures
   a member without an object. */
_Static_assert(offsetof(velksdk_enum_info, serial) == 0 && sizeof(((velksdk_enum_info*)0)->serial) == 16, "serial");
_Static_assert(offsetof(velksdk_enum_info, product) == 16 && sizeof(((velksdk_enum_info*)0)->product) == 64, "product");
/* Sixteen bytes are an exact fit for a serial locator: 7 characters of "usb:sn:", 8 of serial and
   the terminator. A longer serial would not fit. */
_Static_assert(offsetof(velksdk_enum_info, connection_string) == 80 &&
                   sizeof(((velksdk_enum_info*)0)->connection_string) == 16,
               "connection string");
/* The last field ends at 96 + 64 = 160, the size of the record, so there is no padding anywhere in
   it. */
_Static_assert(offsetof(velksdk_enum_info, instance_path) == 96 && sizeof(((velksdk_enum_info*)0)->instance_path) == 64,
               "instance path");

/* Power units. */
_Static_assert(sizeof(velksdk_dev_unit_info) == 65, "unit info size");
_Static_assert(offsetof(velksdk_dev_unit_info, id) == 0, "unit id");
/* The name starts right behind the one-byte id. With byte alignment throughout, 1 + 64 gives 65,
   and element i of an array starts at 65 * i. */
_Static_assert(offsetof(velksdk_dev_unit_info, name) == 1 && sizeof(((velksdk_dev_unit_info*)0)->name) == 64,
               "unit name");

/* Logging. */
_Static_assert(sizeof(velksdk_log_severity) == 4, "severity size");
/* The values are not consecutive: problems are negative, information is 0 and debug is 9. A
   binding that numbers them in sequence would get debug wrong. */
_Static_assert(VELKSDK_LOG_CRITICAL == -3 && VELKSDK_LOG_ERROR == -2 && VELKSDK_LOG_WARNING == -1 &&
                   VELKSDK_LOG_INFO == 0 && VELKSDK_LOG_DEBUG == 9,
               "severities");
_Static_assert(sizeof(velksdk_log_fmt) == 4, "format size");
/* Four one-byte flags in this order. The functions further down fill them by position, so swapping
   two fields would compile and quietly change the meaning. */
_Static_assert(offsetof(velksdk_log_fmt, preamble) == 0 && offsetof(velksdk_log_fmt, indentation) == 1 &&
                   offsetof(velksdk_log_fmt, prefix) == 2 && offsetof(velksdk_log_fmt, message) == 3,
               "format fields");

/* Acquisition records. */
_Static_assert(sizeof(velksdk_acq_mode_flag) == 4 && VELKSDK_ACQ_MODE_RAW == 1 && VELKSDK_ACQ_MODE_PROCESSED == 2,
               "mode flags");
/* Two 4-byte sizes followed by an 8-byte dwell time, with no gap: 4 + 4 + 8 = 16. */
_Static_assert(sizeof(velksdk_acq_halbrin_params) == 16 && offsetof(velksdk_acq_halbrin_params, width) == 0 &&
                   offsetof(velksdk_acq_halbrin_params, height) == 4 &&
                   offsetof(velksdk_acq_halbrin_params, dwell_time) == 8,
               "scan parameters");
/* As large as its halbrin member, which starts at 0, so nothing else may be stored beside it
   without changing the size. */
_Static_assert(sizeof(velksdk_acq_params) == 16 && offsetof(velksdk_acq_params, halbrin) == 0, "params");
/* The pattern of the pointer records here: an 8-byte pointer first, then the count at 8. It holds
   for targets with 8-byte pointers. */
_Static_assert(sizeof(velksdk_acq_tpx2_frame) == 16 && offsetof(velksdk_acq_tpx2_frame, pixels) == 0 &&
                   offsetof(velksdk_acq_tpx2_frame, pixel_count) == 8,
               "frame");
_Static_assert(sizeof(velksdk_acq_raw_data) == 16 && offsetof(velksdk_acq_raw_data, data) == 0 &&
                   offsetof(velksdk_acq_raw_data, length) == 8,
               "raw");
/* An element and not a pointer record, although it has the same 16 bytes: 4 of address, 4 of tot
   and the toa at 8. */
_Static_assert(sizeof(velksdk_acq_tessiv_packet) == 16 && offsetof(velksdk_acq_tessiv_packet, address) == 0 &&
                   offsetof(velksdk_acq_tessiv_packet, tot) == 4 && offsetof(velksdk_acq_tessiv_packet, toa) == 8,
               "tessiv packet");
_Static_assert(sizeof(velksdk_acq_tpx3_tdc_toa) == 16 && offsetof(velksdk_acq_tpx3_tdc_toa, timestamps) == 0 &&
                   offsetof(velksdk_acq_tpx3_tdc_toa, count) == 8,
               "tdc");
/* Two pointer and count pairs with the shutter time between them. Five members of 8 bytes each
   give the 40 on which the legacy record's offsets depend. */
_Static_assert(sizeof(velksdk_acq_tpx3_acq_toa_tot) == 40 && offsetof(velksdk_acq_tpx3_acq_toa_tot, packets) == 0 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, packet_count) == 8 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, shutter_time) == 16 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, tdcs) == 24 &&
                   offsetof(velksdk_acq_tpx3_acq_toa_tot, tdc_count) == 32,
               "toa/tot");
/* Here itot sits at 4 and the event count at 8. The bin packet has its count at 4 and itot at 8,
   so one cannot be read as the other. */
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
/* Three 4-byte fields and no padding to 16, so packets in an array are 12 bytes apart: the second
   starts at 12, the third at 24. */
_Static_assert(sizeof(velksdk_acq_tpx3_bin_packet) == 12 && offsetof(velksdk_acq_tpx3_bin_packet, address) == 0 &&
                   offsetof(velksdk_acq_tpx3_bin_packet, count) == 4 &&
                   offsetof(velksdk_acq_tpx3_bin_packet, itot) == 8,
               "bin packet");
_Static_assert(sizeof(velksdk_acq_tpx3_bin) == 16 && offsetof(velksdk_acq_tpx3_bin, packets) == 0 &&
                   offsetof(velksdk_acq_tpx3_bin, count) == 8,
               "bin");
/* Both fragments are embedded by value and not pointed to: 16 + 16 puts the bins pointer at 32 and
   its count at 40. */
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
/* Mode first, duration second; the trigger configurations in this file are initialised by position
   and rely on that order. */
_Static_assert(sizeof(velksdk_trigger_config) == 8 && offsetof(velksdk_trigger_config, mode) == 0 &&
                   offsetof(velksdk_trigger_config, shutter_duration) == 4,
               "trigger config");
/* Checks the ends of four runs of four: 1 to 4, 5 to 8, 9 to 12 and 13 to 16. An option inserted
   anywhere before the last would shift the ones behind it and fail here. */
_Static_assert(sizeof(velksdk_extsync_option) == 4 && VELKSDK_EXTSYNC_TOUT_DISABLE == 1 &&
                   VELKSDK_EXTSYNC_TOUT_PULSE == 4 && VELKSDK_EXTSYNC_RDY_IN_DISABLE == 5 &&
                   VELKSDK_EXTSYNC_RDY_OUT_ENABLE == 8 && VELKSDK_EXTSYNC_IN_POL_HIGH == 9 &&
                   VELKSDK_EXTSYNC_OUT_POL_LOW == 12 && VELKSDK_EXTSYNC_CLK_OUT_DISABLE == 13 &&
                   VELKSDK_EXTSYNC_CLK_EXT_40MHZ == 16,
               "extsync options");
/* Chips, thresholds, bias and temperature, monitors, memories. */
_Static_assert(sizeof(velksdk_chip_mode) == 4 && sizeof(velksdk_chip_polarity) == 4, "chip enums");
/* The highest value checked is 13, and the chip record has 52 bytes for its modes, which is room
   for 13 entries of 4 bytes. */
_Static_assert(VELKSDK_EVCOUNT_8_BIT == 1 && VELKSDK_ITOT_14_BIT == 6 && VELKSDK_TOA_TOT_DD == 7 &&
                   VELKSDK_TOA_TOT_DD_SORTED == 10 && VELKSDK_ITOT_IMG == 13,
               "chip modes");
_Static_assert(VELKSDK_POL_HOLES_COLLECT == 1 && VELKSDK_POL_ELECTRONS_COLLECT == 2, "polarities");
/* The 10-byte name is followed by 2 bytes of padding, so modes starts at 12. From there 12 + 52 =
   64 for the polarities, whose 8 bytes hold two values, and then rows and columns. */
_Static_assert(sizeof(velksdk_chip_info) == 80 && offsetof(velksdk_chip_info, name) == 0 &&
                   sizeof(((velksdk_chip_info*)0)->name) == 10 && offsetof(velksdk_chip_info, modes) == 12 &&
                   sizeof(((velksdk_chip_info*)0)->modes) == 52 && offsetof(velksdk_chip_info, polarities) == 64 &&
                   offsetof(velksdk_chip_info, rows) == 72 && offsetof(velksdk_chip_info, columns) == 76,
               "chip info");
_Static_assert(sizeof(velksdk_chip_settings) == 8 && offsetof(velksdk_chip_settings, mode) == 4, "chip settings");
_Static_assert(sizeof(velksdk_chip_pixel_mask) == 16 && offsetof(velksdk_chip_pixel_mask, data_len) == 8, "mask");
/* Fields lie 4 bytes apart up to calibrated at 20; the raw limits sit between the minimum
   threshold and that flag. */
_Static_assert(sizeof(velksdk_chip_thld_info) == 24 && offsetof(velksdk_chip_thld_info, kev_max) == 4 &&
                   offsetof(velksdk_chip_thld_info, min_threshold) == 8 &&
                   offsetof(velksdk_chip_thld_info, raw_min) == 12 && offsetof(velksdk_chip_thld_info, raw_max) == 16 &&
                   offsetof(velksdk_chip_thld_info, calibrated) == 20,
               "threshold info");
_Static_assert(sizeof(velksdk_bias_info) == 8 && offsetof(velksdk_bias_info, max) == 4, "bias info");
_Static_assert(sizeof(velksdk_temp_ctrl_info) == 12 && offsetof(velksdk_temp_ctrl_info, unit) == 8, "temp info");
_Static_assert(sizeof(velksdk_mon_type) == 4 && VELKSDK_MON_INT == 1 && VELKSDK_MON_FLOAT == 2, "monitor type");
/* Each union is as large as its largest view, so the monitor's type has to be read first to know
   which member applies. */
_Static_assert(sizeof(velksdk_mon_range) == 8 && sizeof(velksdk_mon_value) == 4, "monitor unions");
/* The range takes bytes 12 to 19, yet the record is 24 long; the last four bytes count when
   stepping through an array. */
_Static_assert(sizeof(velksdk_mon_info) == 24 && offsetof(velksdk_mon_info, type) == 8 &&
                   offsetof(velksdk_mon_info, range) == 12,
               "monitor info");
/* Three single bytes with no padding. Inside the value arguments these start at 8, and the value
   itself does not begin until 16. */
_Static_assert(sizeof(velksdk_mon_flags) == 3 && offsetof(velksdk_mon_flags, is_error) == 1 &&
                   offsetof(velksdk_mon_flags, is_available) == 2,
               "monitor flags");
_Static_assert(sizeof(velksdk_mon_on_avail_changed_args) == 16 &&
                   offsetof(velksdk_mon_on_avail_changed_args, is_available) == 8 &&
                   offsetof(velksdk_mon_on_avail_changed_args, timestamp) == 12,
               "availability args");
_Static_assert(sizeof(velksdk_mon_on_value_changed_args) == 24 &&
                   offsetof(velksdk_mon_on_value_changed_args, flags) == 8 &&
                   offsetof(velksdk_mon_on_value_changed_args, value) == 16 &&
                   offsetof(velksdk_mon_on_value_changed_args, timestamp) == 20,
               "value args");
/* Two 64-byte texts and then the region count at 128. A size of 130 is not a multiple of 4, so no
   member may need more than 2-byte alignment. */
_Static_assert(sizeof(velksdk_eeprom_info) == 130 && offsetof(velksdk_eeprom_info, part) == 64 &&
                   offsetof(velksdk_eeprom_info, region_count) == 128,
               "eeprom info");
/* Five fields of 2 bytes each, so the first and last address are 16-bit values and cannot go
   beyond 65535. */
_Static_assert(sizeof(velksdk_eeprom_region) == 10 && offsetof(velksdk_eeprom_region, page_count) == 2 &&
                   offsetof(velksdk_eeprom_region, page_size) == 4 &&
                   offsetof(velksdk_eeprom_region, first_address) == 6 &&
                   offsetof(velksdk_eeprom_region, last_address) == 8,
               "eeprom region");
_Static_assert(VELKSDK_FLASH_ID_MAX_SIZE == 32, "flash id size");
/* The texts take 32 bytes each, half of what the EEPROM record gives them. Then come 4 bytes of
   size and 2 of page size, and region_count at 70. */
_Static_assert(sizeof(velksdk_flash_info) == 72 && offsetof(velksdk_flash_info, part) == 32 &&
                   offsetof(velksdk_flash_info, size) == 64 && offsetof(velksdk_flash_info, page_size) == 68 &&
                   offsetof(velksdk_flash_info, region_count) == 70,
               "flash info");
_Static_assert(sizeof(velksdk_flash_region_info) == 12 && offsetof(velksdk_flash_region_info, sector_count) == 4 &&
                   offsetof(velksdk_flash_region_info, sector_size) == 8,
               "flash region");
/* Address at 4 and length at 8; the initialiser {0, 0, 1} used later therefore reads one byte from
   address 0. */
_Static_assert(sizeof(velksdk_flash_read_input) == 12 && offsetof(velksdk_flash_read_input, address) == 4 &&
                   offsetof(velksdk_flash_read_input, length) == 8,
               "flash read input");
_Static_assert(sizeof(velksdk_flash_buffer) == 16 && offsetof(velksdk_flash_buffer, size) == 8, "flash buffer");
/* The data is reached through a pointer to a velksdk_flash_buffer, at 8, and is not embedded, so
   that buffer must outlive the call. */
_Static_assert(sizeof(velksdk_flash_program_input) == 16 && offsetof(velksdk_flash_program_input, address) == 4 &&
                   offsetof(velksdk_flash_program_input, buffer) == 8,
               "flash program input");

/* Summed over the whole run and turned into the exit status by main. It is a plain int, so the log
   callbacks keep atomic counters of their own and do not use CHECK. */
static int failures = 0;

/* Carries on after a failure so that one run reports them all. Unlike assert it stays active under
   NDEBUG, which matters because the conditions contain the calls under test. The do/while makes it
   one statement, usable in an unbraced if. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Every exported function that takes a handle, called with it; all must give -22. */
static void RefusedEverywhere(velksdk_dev_ctx* handle) {
    /* These start values double as markers: the check after the first group of calls expects them
       unchanged, so a refused call may not write its outputs. */
    bool flag = false;
    uint8_t count = 1;
    velksdk_enum_info info;
    velksdk_dev_unit_info unit;
    velksdk_log_fmt fmt = {true, true, true, true};
    /* Releasing comes first and must itself be refused; the calls after it then show that the
       attempt did not turn the handle into something usable. */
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
    /* Null pointers and a zero count are the markers for the acquisition getters, tested together
       at the end of the function. */
    const velksdk_acq_tpx2_frame* frames = NULL;
    const velksdk_acq_raw_data* raw = NULL;
    const velksdk_acq_pellory* pellory = NULL;
    uint64_t n = 0;
    velksdk_acq_tpx3_acq_toa_tot toa;
    velksdk_tpx3_acq_itot_evcount_bins bins;
    velksdk_acq_tpx3_itot_fragment itot;
    velksdk_acq_tpx3_evcount_fragment evcount;
    velksdk_trigger_config trigger = {VELKSDK_INT_START_SHUT_DUR, 0.5f};
    /* One slot for each of the five trigger modes, and sixteen for the external synchronisation
       options, as numbered in the assertions above. */
    velksdk_trigger_mode modes[5];
    velksdk_extsync_option opts[16];
    /* Serves as the capacity for both list calls. It matches the modes array and understates the
       options array, so neither could be overrun, and it must still be 5 afterwards. */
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
    /* After all refusals the results must read as before: no pointer set, no count changed. */
    CHECK(frames == NULL && raw == NULL && pellory == NULL && n == 0 && size == 5);
}

/* OnLog adds to these while the main thread polls them in WaitFor, so they are atomic. A pointer
   to this struct travels as the callback's user argument. */
struct LogState {
    atomic_int empty_script_errors;
    atomic_int lines;
};

/* Counts the error line of an empty script. Only the end of the text is compared, as the parts
   printed in front of the message are not predictable. */
static void OnLog(const char* text, velksdk_log_severity severity, void* user) {
    struct LogState* state = user;
    atomic_fetch_add(&state->lines, 1);
    const size_t length = strlen(text);
    const char tail[] = "ERR| Empty script.\n";
    /* sizeof includes the terminator, so the tail is 19 characters and not 20. The length is
       tested before strcmp because a shorter line would make the start of the comparison point in
       front of the text. */
    if (severity == VELKSDK_LOG_ERROR && length >= sizeof tail - 1 &&
        strcmp(text + length - (sizeof tail - 1), tail) == 0)
        atomic_fetch_add(&state->empty_script_errors, 1);
}

/* Polls every millisecond, up to 60000 times, so it gives up after about a minute. It does not
   report a timeout; the caller has to check the value again afterwards. */
static void WaitFor(atomic_int* value, int at_least) {
    const struct timespec pause = {0, 1000000};
    for (int i = 0; i < 60000 && atomic_load(value) < at_least; ++i)
        thrd_sleep(&pause, NULL);
}

/* A context without a device: logging, scripts and the calls that need a device. */
static void ContextWithoutDevice(void) {
    /* Static storage keeps the log counters valid for as long as the library may hold the pointer
       registered with the callback. */
    static velksdk_dev_ctx handle;
    static struct LogState log;
    /* All parts: lines logged before the logger took the registration carry the previous flags,
     * which are all four by default. */
    const velksdk_log_fmt all_parts = {true, true, true, true};
    bool flag = true;
    /* Creating the context succeeds although no such device exists: the locator is looked up on
       open, which is where ENODEV appears. */
    CHECK(velksdk_ctx_create(&handle, "usb:sn:NODEVICE") == VELKSDK_SUCCESS);
    CHECK(velksdk_log_set_cb(&handle, OnLog, &all_parts, &log) == VELKSDK_SUCCESS);
    /* The format is mandatory. The refused call must leave the earlier registration in place,
       because the empty script's line still has to reach OnLog. */
    CHECK(velksdk_log_set_cb(&handle, OnLog, NULL, &log) == VELKSDK_ERR_EINVAL);
    /* An empty script and a syntax error share a result code, so only the log tells them apart. */
    CHECK(velksdk_script_execute(&handle, "") == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_script_execute(&handle, "x = = 1") == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_script_execute(&handle, "assert(device == nil)") == VELKSDK_SUCCESS);
    /* Asking whether a device is open is a valid question without one: the call succeeds and
       writes false over the initial true. */
    CHECK(velksdk_dev_is_open(&handle, &flag) == VELKSDK_SUCCESS && !flag);
    CHECK(velksdk_dev_power_up(&handle) == VELKSDK_ERR_ENODEV);
    CHECK(velksdk_dev_open(&handle) == VELKSDK_ERR_ENODEV);
    /* Log lines arrive later than the call that caused them, hence the wait. Exactly one is then
       expected, so the syntax error must not be logged as an empty script. */
    WaitFor(&log.empty_script_errors, 1);
    CHECK(atomic_load(&log.empty_script_errors) == 1);
    CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
    /* The handle was valid a moment ago. After the release it has to be refused just like a null
       or zeroed one. */
    RefusedEverywhere(&handle);
}

/* The boards velk-emu-run plugged: listed, and found by serial. */
/* A read-out board (velk-emu-run --board KIND): it opens and powers up, and its internal trigger
 * fires one shutter. */
static void ReadoutBoard(const char* locator) {
    /* Left uninitialised on purpose of the check: velksdk_ctx_create has to accept memory with
       arbitrary contents, where the other handles in this file are static and start as zeros. */
    velksdk_dev_ctx handle;
    velksdk_trigger_mode modes[5];
    /* Capacity on input, number of modes on return. Only the first is relied on, so a board may
       offer fewer than five. */
    size_t count = 5;
    bool powered = false;
    CHECK(velksdk_ctx_create(&handle, locator) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_open(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_power_up(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_dev_is_powered(&handle, &powered) == VELKSDK_SUCCESS && powered);
    CHECK(velksdk_trigger_list(&handle, modes, &count) == VELKSDK_SUCCESS);
    CHECK(count >= 1 && modes[0] == VELKSDK_INT_START_SHUT_DUR);
    /* The mode is the one just found at the head of the list, and it is configured before the
       trigger is given. No acquisition is started, so the trigger has to work without one. */
    velksdk_trigger_config config = {VELKSDK_INT_START_SHUT_DUR, 0.001f};
    CHECK(velksdk_trigger_configure(&handle, &config) == VELKSDK_SUCCESS);
    CHECK(velksdk_trigger_now(&handle) == VELKSDK_SUCCESS);
    /* Closed while still powered, without a power-down first; close has to cope with that. */
    CHECK(velksdk_dev_close(&handle) == VELKSDK_SUCCESS);
    CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
}

/* Lists the bus and then tries the first board. The readout flag picks what that board should do:
   open and work, or be found and fail inspection. With no boards both parts are skipped. */
static void EmulatedBoards(size_t expected, bool readout) {
    velksdk_enum_info infos[4];
    size_t count = sizeof infos / sizeof infos[0];
    /* Fills the records with non-zero bytes, so a string ends only where the library wrote a
       terminator and leftovers do not pass for results. */
    memset(infos, 0x5a, sizeof infos);
    CHECK(velksdk_enum_get_info(infos, &count) == VELKSDK_SUCCESS);
    CHECK(count == expected);
    /* The bound of 4 keeps the loop inside the array even if the count came back wrong, since
       CHECK does not stop the run. */
    for (size_t i = 0; i < count && i < 4; ++i) {
        CHECK(strlen(infos[i].serial) == 8);
        CHECK(strncmp(infos[i].connection_string, "usb:sn:", 7) == 0);
        /* Skips the 7 characters of "usb:sn:": for "usb:sn:EMU00001" the comparison starts at the
           E and must equal the serial. */
        CHECK(strcmp(infos[i].connection_string + 7, infos[i].serial) == 0);
        /* The last byte of the path was 0x5a before the call, so a zero here shows that the field
           is terminated within its 64 bytes. */
        CHECK(infos[i].instance_path[63] == '\0');
    }
    if (count > 0 && readout) {
        ReadoutBoard(infos[0].connection_string);
    } else if (count > 0) {
        /* A plain emulated device is no read-out board: its inspection fails. */
        velksdk_dev_ctx handle;
        CHECK(velksdk_ctx_create(&handle, infos[0].connection_string) == VELKSDK_SUCCESS);
        /* EFAULT and not ENODEV: the device was found, but could not be inspected. The context
           survives the failure and still needs its release. */
        CHECK(velksdk_dev_open(&handle) == VELKSDK_ERR_EFAULT);
        CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
    }
}

/* An empty callback, like OnAvail. Both exist so that a real function pointer is passed and a
   refusal cannot be put down to a missing callback. */
static void OnValue(const velksdk_mon_on_value_changed_args* args, void* user) {
    (void)args;
    (void)user;
}

static void OnAvail(const velksdk_mon_on_avail_changed_args* args, void* user) {
    (void)args;
    (void)user;
}

/* The chip, threshold, bias, temperature, monitor and memory functions: every one gives
 * `expected` (-22 for a handle without a context, -19 for a context without a device). */
static void DeviceFamilies(velksdk_dev_ctx* handle, velksdk_err_code expected) {
    /* Counts and lengths are 1 because the outputs are single records or a single byte. Anyone
       raising them has to enlarge the targets too. */
    uint8_t count = 1;
    uint8_t byte = 0;
    uint32_t count32 = 0;
    uint32_t raw = 0;
    size_t length = 1;
    float value = 0;
    velksdk_chip_info chip_info;
    velksdk_chip_settings settings;
    /* The mask, the flash buffer and the EEPROM calls share this one byte, which is enough as no
       call is expected to transfer data. */
    velksdk_chip_pixel_mask mask = {&byte, 1};
    velksdk_chip_thld_info thld;
    velksdk_bias_info bias;
    velksdk_temp_ctrl_info temp;
    velksdk_mon_info mon_info;
    velksdk_mon_value mon_value;
    velksdk_eeprom_info eeprom;
    velksdk_eeprom_region region;
    velksdk_flash_info flash;
    velksdk_flash_region_info flash_region;
    velksdk_flash_read_input read_input = {0, 0, 1};
    velksdk_flash_buffer buffer = {&byte, 1};
    velksdk_flash_program_input program = {0, 0, &buffer};
    /* The handle's state is judged before anything else, so one expected code fits all calls here.
       Only results are compared; the outputs are not looked at. */
    CHECK(velksdk_chip_get_count(handle, &count) == expected);
    CHECK(velksdk_chip_get_info(handle, &chip_info, &count) == expected);
    CHECK(velksdk_chip_get_settings(handle, &settings, &count) == expected);
    CHECK(velksdk_chip_set_mode(handle, VELKSDK_TOA_TOT_FBZS) == expected);
    CHECK(velksdk_chip_set_polarity(handle, 0, VELKSDK_POL_HOLES_COLLECT) == expected);
    CHECK(velksdk_chip_get_pixel_mask(handle, 0, &mask) == expected);
    CHECK(velksdk_chip_set_pixel_mask(handle, 0, &mask) == expected);
    CHECK(velksdk_chip_configure(handle, 0) == expected);
    /* The text is merely a placeholder for a configuration: without a device the answer is the
       expected code, whatever the string would parse to. */
    CHECK(velksdk_chip_configure_from_string(handle, 0, "chip:") == expected);
    CHECK(velksdk_chip_get_thld(handle, 0, &value) == expected);
    CHECK(velksdk_chip_set_thld(handle, 0, 5.0f) == expected);
    CHECK(velksdk_chip_get_raw_thld(handle, 0, &raw) == expected);
    CHECK(velksdk_chip_set_raw_thld(handle, 0, 1) == expected);
    CHECK(velksdk_chip_get_thld_info(handle, &thld, &count) == expected);
    CHECK(velksdk_bias_get_count(handle, &count) == expected);
    CHECK(velksdk_bias_get_info(handle, &bias, &count) == expected);
    CHECK(velksdk_bias_get_desired(handle, 0, &value) == expected);
    CHECK(velksdk_bias_set_desired(handle, 0, 10.0f) == expected);
    CHECK(velksdk_bias_get_actual(handle, 0, &value) == expected);
    CHECK(velksdk_temp_get_count(handle, &count) == expected);
    CHECK(velksdk_temp_get_info(handle, &temp, &length) == expected);
    CHECK(velksdk_temp_get_desired(handle, 0, &value) == expected);
    CHECK(velksdk_temp_set_desired(handle, 0, 0.0f) == expected);
    CHECK(velksdk_temp_get_actual(handle, 0, &value) == expected);
    CHECK(velksdk_mon_get_count(handle, &count32) == expected);
    CHECK(velksdk_mon_get_info(handle, 0, &mon_info) == expected);
    CHECK(velksdk_mon_get_value(handle, 0, &mon_value) == expected);
    CHECK(velksdk_mon_set_avail_changed_cb(handle, 0, OnAvail, NULL) == expected);
    CHECK(velksdk_mon_set_value_changed_cb(handle, 0, OnValue, NULL) == expected);
    CHECK(velksdk_eeprom_get_count(handle, &count) == expected);
    CHECK(velksdk_eeprom_read(handle, 0, 0, &byte, &length) == expected);
    /* Writing, erasing and programming appear here because the function is called only with
       handles that have no device, so no memory can change. */
    CHECK(velksdk_eeprom_write(handle, 0, 0, &byte, &length) == expected);
    CHECK(velksdk_eeprom_erase(handle, 0, 0, &length) == expected);
    CHECK(velksdk_eeprom_get_info(handle, 0, &eeprom) == expected);
    CHECK(velksdk_eeprom_get_region_info(handle, 0, 0, &region) == expected);
    CHECK(velksdk_flash_get_count(handle, &count) == expected);
    CHECK(velksdk_flash_get_info(handle, 0, &flash) == expected);
    CHECK(velksdk_flash_get_region_info(handle, 0, 0, &flash_region) == expected);
    CHECK(velksdk_flash_read(handle, &read_input, &buffer) == expected);
    CHECK(velksdk_flash_program_sector(handle, &program) == expected);
    CHECK(velksdk_flash_erase_sector(handle, 0, 0) == expected);
}

/* The -19 case: the context exists but is not opened. It must differ from the -22 that the same
   calls give when there is no context at all. */
static void DeviceFamiliesWithoutDevice(void) {
    static velksdk_dev_ctx handle;
    CHECK(velksdk_ctx_create(&handle, "usb:sn:NODEVICE") == VELKSDK_SUCCESS);
    DeviceFamilies(&handle, VELKSDK_ERR_ENODEV);
    CHECK(velksdk_ctx_release(&handle) == VELKSDK_SUCCESS);
}

/* The legacy acquisition record. */
_Static_assert(offsetof(velk_acq_data, raw_size) == 0 && offsetof(velk_acq_data, raw_data) == 8 &&
                   offsetof(velk_acq_data, count) == 16 && offsetof(velk_acq_data, frames) == 24 &&
                   offsetof(velk_acq_data, toa_tot) == 32,
               "acquisition record head");
/* The offsets follow from the embedded records: toa_tot is 40 bytes, so 32 + 40 = 72; the bins are
   48, so 80 + 48 = 128; each fragment adds 16, giving 144 and 160. A change in one of those
   records moves everything behind it. */
_Static_assert(offsetof(velk_acq_data, pellory) == 72 && offsetof(velk_acq_data, bins) == 80 &&
                   offsetof(velk_acq_data, itot_fragment) == 128 && offsetof(velk_acq_data, evcount_fragment) == 144 &&
                   offsetof(velk_acq_data, flags) == 160 && offsetof(velk_acq_data, callback) == 168 &&
                   offsetof(velk_acq_data, user) == 176 && offsetof(velk_acq_data, chip_mode) == 184 &&
                   sizeof(velk_acq_data) == 192,
               "acquisition record");

/* The legacy monitor event: 40 bytes. */
_Static_assert(sizeof(velk_mon_event) == 40, "legacy monitor event size");
/* The user pointer comes before the callback here, the reverse of their order in the acquisition
   record, where the callback is at 168 and user at 176. */
_Static_assert(offsetof(velk_mon_event, user) == 0 && offsetof(velk_mon_event, callback) == 8, "event members");
_Static_assert(offsetof(velk_mon_event, is_warning) == 16 && offsetof(velk_mon_event, is_error) == 17 &&
                   offsetof(velk_mon_event, is_available) == 18,
               "event flags");
/* The three flag bytes end at 18, and one byte of padding brings the 4-byte value to 20. The id
   then follows at 24 without a gap. */
_Static_assert(offsetof(velk_mon_event, value) == 20 && sizeof(((velk_mon_event*)0)->value) == 4, "event value");
_Static_assert(offsetof(velk_mon_event, id) == 24 && offsetof(velk_mon_event, type) == 32, "event id and type");

/* Empty, as are the two callbacks after it. Passing them lets the C compiler check the callback
   types, and the calls get a non-null function. */
static void LegacyMonitorEvent(velk_mon_event* event, void* user) {
    (void)event;
    (void)user;
}

static void LegacyData(velk_acq_data* data, void* user) {
    (void)data;
    (void)user;
}

static void LegacyPixelReport(const uint32_t* indices, size_t count, void* user) {
    (void)indices;
    (void)count;
    (void)user;
}

/* The legacy interface: an incomplete context type, C callbacks, and the functions refusing a
 * missing context. */
static void LegacyEnumerated(const velksdk_enum_info* device, void* user) {
    const char* serial = NULL;
    /* Runs once for each listed device, inside velk_dev_enumerate. The serial must have the same 8
       characters that the newer listing is checked for. */
    CHECK(velk_enum_get_serial_number(device, &serial) == 0 && strlen(serial) == 8);
    /* The user argument is the caller's int counter, compared afterwards with the count the
       enumeration reports. */
    ++*(int*)user;
}

static void LegacyLog(const char* text, int level, void* user) {
    (void)text;
    (void)level;
    /* The user argument is an atomic_int and the cast must match what LegacyInterface registers;
       the line may be delivered while the main thread is polling. */
    atomic_fetch_add((atomic_int*)user, 1);
}

/* Two halves: first the functions are called with a null context and must return -3 without
   touching their outputs, then a real context is created, used and deleted. */
static void LegacyInterface(size_t expected) {
    static atomic_int lines;
    /* Unlikely start values, so that a write by a refused call shows. The comparison after the
       null-context calls covers text, flag and length. */
    const char* text = "untouched";
    int flag = 7, major = -1, minor = -1, patch = -1, calls = 0, count = -1;
    float value = 1.0f;
    uint32_t first = 0, last = 0;
    uint8_t buffer[4];
    size_t length = sizeof buffer;
    velk_ctx* ctx = NULL;
    velk_version(&major, &minor, &patch);
    /* Each output is optional. This second call must neither crash nor disturb what the first one
       stored for the check that follows. */
    velk_version(NULL, NULL, NULL);
    CHECK(major == VELK_VERSION_MAJOR && minor == VELK_VERSION_MINOR && patch == VELK_VERSION_PATCH);
    /* The legacy functions have their own result codes: a missing context is -3 here, where the
       newer interface answers -22. */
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
    CHECK(velk_axi_read(NULL, 0, &first) == -3);
    /* Context and output are both missing; the answer is the same code as for the missing context
       alone. */
    CHECK(velk_axi_read(ctx, 0, NULL) == -3);
    CHECK(velk_axi_write(NULL, 0, 0) == -3);
    CHECK(velk_enum_get_last_error(NULL, &text) == -3);
    CHECK(velk_acq_set_data_callback(NULL, "1", LegacyData, NULL) == -3);
    CHECK(velk_acq_begin(NULL, "1") == -3);
    CHECK(velk_acq_end(NULL, "1") == -3);
    CHECK(velk_acq_abort(NULL, "1") == -3);
    CHECK(velk_acq_tpx3_get_toa_vec(NULL, NULL) == -3);
    CHECK(velk_acq_get_last_error(NULL, &text) == -3);
    CHECK(velk_trigger_mode_count(NULL, &flag) == -3);
    CHECK(velk_trigger_mode_id(NULL, 0u, &text) == -3);
    CHECK(velk_trigger_mode_select(NULL, "software-start-shutter-duration") == -3);
    CHECK(velk_trigger_set_shutter_duration(NULL, 0.5f) == -3);
    CHECK(velk_trigger(NULL) == -3);
    CHECK(velk_extsync_option_id(NULL, 0u, &text) == -3);
    CHECK(velk_extsync_option_select(NULL, "clock-output:yes") == -3);
    CHECK(velk_chip_count(NULL, &flag) == -3);
    CHECK(velk_chip_id(NULL, 0, &text) == -3);
    CHECK(velk_chip_mode_select_ex(NULL, "unknown", NULL) == -3);
    CHECK(velk_load_configuration_matrix(NULL, buffer, sizeof buffer, LegacyPixelReport, NULL) == -3);
    {
        /* The size is written as a pair of 64-bit values, so the array needs two elements. */
        uint64_t size[2] = {0, 0};
        CHECK(velk_get_pixel_mask_size(NULL, size) == -3);
    }
    CHECK(velk_chip_dac_value_set(NULL, "PreampOn", 1u) == -3);
    CHECK(velk_chip_threshold_range(NULL, "0", &value, &value, &value) == -3);
    CHECK(velk_chip_threshold_raw_range(NULL, "0", &first, &last) == -3);
    CHECK(velk_mon_count(NULL, &flag) == -3);
    CHECK(velk_mon_fetch_value_int(NULL, "PG_1V2", &first) == -3);
    CHECK(velk_mon_event_set_onvaluechanged(NULL, "PG_1V2", LegacyMonitorEvent, NULL) == -3);
    CHECK(velk_mon_event_set_onavailabilitychanged(NULL, "PG_1V2", LegacyMonitorEvent, NULL) == -3);
    CHECK(velk_mon_event_id(NULL, &text) == -3);
    CHECK(velk_mon_event_is_available(NULL, &flag) == -3);
    /* Returns nothing, so the only thing to verify is that a missing context does not bring the
       program down. */
    velk_log_set_func(NULL, LegacyLog, NULL, NULL);
    CHECK(strcmp(text, "untouched") == 0 && flag == 7 && length == sizeof buffer);

    ctx = velk_ctx_new();
    CHECK(ctx != NULL);
    velk_log_set_func(ctx, LegacyLog, &lines, NULL);
    CHECK(velk_ctx_get_last_error(ctx, &text) == 0 && strcmp(text, "no error") == 0);
    /* The monitor part keeps its own error text and starts with an empty one, where the context
       starts with "no error". */
    CHECK(velk_mon_get_last_error(ctx, &text) == 0 && strcmp(text, "") == 0);
    CHECK(velk_acq_ch_count(ctx, &count) == 0 && count == 2);
    CHECK(velk_acq_ch_id(ctx, 1, &text) == 0 && strcmp(text, "1") == 0);
    /* With two channels the valid indexes are 0 and 1, so 2 is the first refused. The text must
       still be the "1" from the call before it. */
    CHECK(velk_acq_ch_id(ctx, 2, &text) == -3 && strcmp(text, "1") == 0);
    /* The count still holds the 2 channels. Resetting it means that the number of devices compared
       below was really written by the enumeration. */
    count = -1;
    /* Produces at least one log line, so the wait near the end has something to wait for even when
       nothing else logs. */
    CHECK(velk_script_run(ctx, "Log.info('legacy host')") == 0);
    CHECK(velk_dev_enumerate(&calls, LegacyEnumerated, &calls, &count) == 0);
    CHECK(count == (int)expected && calls == (int)expected);
    /* A locator that cannot be parsed has its own code, apart from a well-formed one that finds
       nothing (-3) or finds a device that cannot be used (-2). */
    CHECK(velk_dev_open(ctx, "bogus") == -5);
    /* A plain emulated device is no read-out board; without one there is no device at all. */
    CHECK(velk_dev_open(ctx, "usb:ix:0") == (expected > 0 ? -2 : -3));
    /* Neither failed open may leave a device behind; the flag goes from 7 to 0, so the call is
       known to have written it. */
    CHECK(velk_dev_is_opened(ctx, &flag) == 0 && flag == 0);
    WaitFor(&lines, 1);
    /* At least one and not exactly one, since the failed opens may log lines as well. */
    CHECK(atomic_load(&lines) >= 1);
    CHECK(velk_ctx_delete(ctx) == 0);
}

int main(int argc, char** argv) {
    /* Static storage starts as all zeros, giving a handle that looks like memory no context was
       ever created in. */
    static velksdk_dev_ctx zeroed;
    const uint16_t* version = velksdk_version_get();
    size_t count = 0;
    velksdk_enum_info info;
    /* The null test comes first in the chain, so the three numbers are read only through a valid
       pointer. */
    CHECK(version != NULL && version[0] == VELK_VERSION_MAJOR && version[1] == VELK_VERSION_MINOR &&
          version[2] == VELK_VERSION_PATCH);
    CHECK(velksdk_ctx_create(NULL, "usb:ix:0") == VELKSDK_ERR_EINVAL);
    /* A refused creation must leave the memory without a context: the same handle is passed to
       RefusedEverywhere shortly after. */
    CHECK(velksdk_ctx_create(&zeroed, NULL) == VELKSDK_ERR_EINVAL);
    /* A null array is refused even with a capacity of 0, so it cannot be used to ask for the
       number of devices. */
    CHECK(velksdk_enum_get_info(NULL, &count) == VELKSDK_ERR_EINVAL);
    CHECK(velksdk_enum_get_info(&info, NULL) == VELKSDK_ERR_EINVAL);
    RefusedEverywhere(NULL);
    RefusedEverywhere(&zeroed);
    ContextWithoutDevice();
    DeviceFamilies(NULL, VELKSDK_ERR_EINVAL);
    DeviceFamilies(&zeroed, VELKSDK_ERR_EINVAL);
    DeviceFamiliesWithoutDevice();
    /* Without a first argument, or with one that is no number, zero boards are expected. The word
       "board" as second argument says that the plugged ones are read-out boards: "1 board" opens
       and triggers one, "2" lists two plain devices. */
    EmulatedBoards(argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 0, argc > 2 && strcmp(argv[2], "board") == 0);
    /* The legacy checks expect boards the SDK does not identify (they open none). */
    if (!(argc > 2 && strcmp(argv[2], "board") == 0))
        LegacyInterface(argc > 1 ? (size_t)strtoul(argv[1], NULL, 10) : 0);
    /* Decided after all groups have run, so stderr holds every failed check and the exit status
       tells the calling test the outcome. */
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    puts("C host passed");
    return EXIT_SUCCESS;
}
