/* Compiled as C11 (-pedantic): the public headers must be plain C, and their layouts fixed. */
#include <stdalign.h>
#include <stddef.h>

#include "velksdk/acquisition.h"
#include "velksdk/context.h"
#include "velksdk/error.h"
#include "velksdk/log.h"

#include "c_headers_check.h"

/* These assertions are evaluated while the file compiles, so a changed size or offset stops the
   build before a test can run. With context at offset 0, the handle and its field share one
   address. */
_Static_assert(sizeof(velksdk_dev_ctx) == 1024, "handle size");
_Static_assert(alignof(velksdk_dev_ctx) == 16, "handle alignment");
_Static_assert(offsetof(velksdk_dev_ctx, context) == 0, "handle field");
_Static_assert(sizeof(velksdk_err_code) == 4, "result size");

_Static_assert(sizeof(velksdk_log_severity) == 4, "severity size");
_Static_assert(sizeof(velksdk_log_fmt) == 4, "format size");
/* The four flags lie one byte apart in this order and fill the four bytes without padding.
   Positional initializers depend on the order: {false, false, false, true} selects the message
   alone. */
_Static_assert(offsetof(velksdk_log_fmt, preamble) == 0, "format");
_Static_assert(offsetof(velksdk_log_fmt, indentation) == 1, "format");
_Static_assert(offsetof(velksdk_log_fmt, prefix) == 2, "format");
_Static_assert(offsetof(velksdk_log_fmt, message) == 3, "format");

_Static_assert(sizeof(velksdk_acq_mode_flag) == 4, "mode flag size");
/* Width and height take four bytes each, which puts dwell_time at 8 and ends the struct at 16. */
_Static_assert(sizeof(velksdk_acq_params) == 16, "params");
_Static_assert(offsetof(velksdk_acq_params, halbrin.width) == 0, "params");
_Static_assert(offsetof(velksdk_acq_params, halbrin.height) == 4, "params");
_Static_assert(offsetof(velksdk_acq_params, halbrin.dwell_time) == 8, "params");
_Static_assert(sizeof(velksdk_acq_tpx2_frame) == 16 && offsetof(velksdk_acq_tpx2_frame, pixel_count) == 8, "frame");
_Static_assert(sizeof(velksdk_acq_raw_data) == 16 && offsetof(velksdk_acq_raw_data, length) == 8, "raw");
_Static_assert(sizeof(velksdk_acq_tessiv_packet) == 16 && offsetof(velksdk_acq_tessiv_packet, tot) == 4 &&
                   offsetof(velksdk_acq_tessiv_packet, toa) == 8,
               "tessiv packet");
_Static_assert(sizeof(velksdk_acq_tpx3_tdc_toa) == 16 && offsetof(velksdk_acq_tpx3_tdc_toa, count) == 8, "tdc");
/* Five slots of eight bytes make up the 40: the members checked below start at 8, 16, 24 and 32. */
_Static_assert(sizeof(velksdk_acq_tpx3_acq_toa_tot) == 40, "toa/tot");
_Static_assert(offsetof(velksdk_acq_tpx3_acq_toa_tot, packet_count) == 8, "toa/tot");
_Static_assert(offsetof(velksdk_acq_tpx3_acq_toa_tot, shutter_time) == 16, "toa/tot");
_Static_assert(offsetof(velksdk_acq_tpx3_acq_toa_tot, tdcs) == 24, "toa/tot");
_Static_assert(offsetof(velksdk_acq_tpx3_acq_toa_tot, tdc_count) == 32, "toa/tot");
_Static_assert(sizeof(velksdk_acq_pellory) == 16 && offsetof(velksdk_acq_pellory, itot) == 4 &&
                   offsetof(velksdk_acq_pellory, evcount) == 8,
               "pellory");
_Static_assert(sizeof(velksdk_acq_tpx3_itot_fragment) == 16, "itot fragment");
_Static_assert(sizeof(velksdk_acq_tpx3_evcount_fragment) == 16, "evcount fragment");
/* Three steps of four bytes without tail padding, so consecutive packets in an array are 12 bytes
   apart, not 16 as for the structs above. */
_Static_assert(sizeof(velksdk_acq_tpx3_bin_packet) == 12 && offsetof(velksdk_acq_tpx3_bin_packet, count) == 4 &&
                   offsetof(velksdk_acq_tpx3_bin_packet, itot) == 8,
               "bin packet");
_Static_assert(sizeof(velksdk_acq_tpx3_bin) == 16 && offsetof(velksdk_acq_tpx3_bin, count) == 8, "bin");
/* The 48 bytes are three blocks of 16: evcount_fragment starts at 16, and the bins with their
   count take 32 to 47. */
_Static_assert(sizeof(velksdk_tpx3_acq_itot_evcount_bins) == 48, "bins");
_Static_assert(offsetof(velksdk_tpx3_acq_itot_evcount_bins, evcount_fragment) == 16, "bins");
_Static_assert(offsetof(velksdk_tpx3_acq_itot_evcount_bins, bins) == 32, "bins");
_Static_assert(offsetof(velksdk_tpx3_acq_itot_evcount_bins, bin_count) == 40, "bins");

/* The handle stays aligned inside another record, for example after a 32-bit magic word. */
struct velk_c_wrapper {
    uint32_t magic;
    /* The magic word ends at 4, so the compiler adds 12 bytes of padding to reach the handle's
       alignment of 16. */
    velksdk_dev_ctx handle;
};
_Static_assert(offsetof(struct velk_c_wrapper, handle) % 16 == 0, "embedded handle alignment");

/* Exists for its signature and is not called here; the void casts keep unused parameters from
   causing warnings. */
static void LogFromC(const char* text, velksdk_log_severity severity, void* user) {
    (void)text;
    (void)severity;
    (void)user;
}

static void AcqFromC(velksdk_dev_ctx* handle, void* user) {
    (void)handle;
    (void)user;
}

/* Writes at most capacity values but returns how many there are, so a caller can tell that its
   buffer was too short. With a capacity of 0, out is not touched. */
size_t velk_c_layout(size_t* out, size_t capacity) {
    /* The order is a contract with the list in CAndCxxAgreeOnLayouts, which compares position by
       position. The comparison with -5001 yields 1 when it holds, because both sides wrap to the
       same size_t. */
    const size_t values[] = {
        sizeof(velksdk_dev_ctx),
        alignof(velksdk_dev_ctx),
        sizeof(velksdk_err_code),
        sizeof(velksdk_log_fmt),
        sizeof(velksdk_acq_params),
        sizeof(velksdk_acq_tpx3_acq_toa_tot),
        sizeof(velksdk_acq_tpx3_bin_packet),
        sizeof(velksdk_tpx3_acq_itot_evcount_bins),
        offsetof(struct velk_c_wrapper, handle),
        (size_t)VELKSDK_ERR_BAD_STATE == (size_t)-5001,
        (size_t)VELKSDK_LOG_DEBUG,
    };
    const size_t n = sizeof values / sizeof values[0];
    /* The assignments are the check: both functions must have the types that the public callback
       typedefs name. */
    velksdk_log_fn log_fn = LogFromC;
    velksdk_acq_callback acq_fn = AcqFromC;
    (void)log_fn;
    (void)acq_fn;
    for (size_t i = 0; i < n && i < capacity; ++i)
        out[i] = values[i];
    return n;
}
