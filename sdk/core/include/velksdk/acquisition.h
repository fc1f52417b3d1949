/* Acquisition types: mode flags, scan parameters and the result records read from the callback. */
#ifndef VELKSDK_ACQUISITION_H
#define VELKSDK_ACQUISITION_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* Bit flags, may be combined. */
typedef enum velksdk_acq_mode_flag {
    /* Keep the raw USB buffers of each data unit. */
    VELKSDK_ACQ_MODE_RAW = 1,
    /* Processed data (Timepix2 frames are descrambled). */
    VELKSDK_ACQ_MODE_PROCESSED = 2
} velksdk_acq_mode_flag;

/* Called on the acquisition's thread after each data unit. */
typedef void (*velksdk_acq_callback)(velksdk_dev_ctx* handle, void* user);

/* Parameters of the binned scan modes. */
typedef struct velksdk_acq_halbrin_params {
    uint32_t width;      /* bins per scan line */
    uint32_t height;     /* scan lines */
    uint64_t dwell_time; /* dwell time of one bin in nanoseconds */
} velksdk_acq_halbrin_params;

typedef union velksdk_acq_params {
    velksdk_acq_halbrin_params halbrin;
} velksdk_acq_params;

/*
 * Every pointer in the records below points into library memory that is valid only during the
 * acquisition callback (raw-data descriptors: until the next callback).
 */

/* One Timepix2 frame. */
typedef struct velksdk_acq_tpx2_frame {
    const uint16_t* pixels;
    uint64_t pixel_count; /* number of 16-bit values */
} velksdk_acq_tpx2_frame;

/* One raw USB buffer of the last data unit. */
typedef struct velksdk_acq_raw_data {
    const uint8_t* data;
    uint64_t length; /* in bytes */
} velksdk_acq_raw_data;

/* One Timepix3 time-of-arrival / time-over-threshold packet. */
typedef struct velksdk_acq_tessiv_packet {
    uint32_t address; /* pixel address */
    uint32_t tot;     /* time over threshold */
    uint64_t toa;     /* time of arrival */
} velksdk_acq_tessiv_packet;

/* The timestamps of one TDC. */
typedef struct velksdk_acq_tpx3_tdc_toa {
    const uint64_t* timestamps;
    uint64_t count;
} velksdk_acq_tpx3_tdc_toa;

typedef struct velksdk_acq_tpx3_acq_toa_tot {
    const velksdk_acq_tessiv_packet* packets;
    uint64_t packet_count;
    uint64_t shutter_time; /* shutter start */
    velksdk_acq_tpx3_tdc_toa* tdcs;
    uint64_t tdc_count;
} velksdk_acq_tpx3_acq_toa_tot;

/* One pixel's integrated time over threshold and event count. */
typedef struct velksdk_acq_pellory {
    uint32_t address;
    uint32_t itot;
    uint64_t evcount;
} velksdk_acq_pellory;

typedef struct velksdk_acq_tpx3_itot_fragment {
    const uint64_t* binned_itots;
    uint64_t count;
} velksdk_acq_tpx3_itot_fragment;

typedef struct velksdk_acq_tpx3_evcount_fragment {
    const uint64_t* binned_evcounts;
    uint64_t count;
} velksdk_acq_tpx3_evcount_fragment;

/* One pixel of one bin. */
typedef struct velksdk_acq_tpx3_bin_packet {
    uint32_t address;
    uint32_t count;
    uint32_t itot;
} velksdk_acq_tpx3_bin_packet;

typedef struct velksdk_acq_tpx3_bin {
    const velksdk_acq_tpx3_bin_packet* packets;
    uint64_t count;
} velksdk_acq_tpx3_bin;

typedef struct velksdk_tpx3_acq_itot_evcount_bins {
    velksdk_acq_tpx3_itot_fragment itot_fragment;
    velksdk_acq_tpx3_evcount_fragment evcount_fragment;
    const velksdk_acq_tpx3_bin* bins;
    uint64_t bin_count;
} velksdk_tpx3_acq_itot_evcount_bins;

/*
 * Starts an acquisition in the current operation mode of the device's first chip, with the
 * configured trigger. The callback (may be null) runs on a library thread after each data unit;
 * inside it the readers below and velksdk_acq_abort may be called, and velksdk_acq_start answers
 * VELKSDK_ERR_EBUSY; velksdk_acq_await_end would wait for its own thread and returns
 * VELKSDK_ERR_BAD_STATE. params (may be null) are needed by the binned scan modes only. mode
 * combines velksdk_acq_mode_flag values.
 */
VELKSDK_API velksdk_err_code velksdk_acq_start(velksdk_dev_ctx* handle, velksdk_acq_callback callback,
                                               velksdk_acq_mode_flag mode, const velksdk_acq_params* params,
                                               void* user);
/*
 * Waits for the end of the running acquisition. When it has not ended within its window (the
 * trigger's shutter and 0.1 s more), the data stream is stopped, what the host has already
 * received is still handed to the callback, and VELKSDK_ERR_EFAULT is returned: the wait lasts at
 * most the window plus that delivery. Only data arriving after the stop is dropped.
 */
VELKSDK_API velksdk_err_code velksdk_acq_await_end(velksdk_dev_ctx* handle);
/* Stops the trigger, then every running acquisition (after the data in flight). */
VELKSDK_API velksdk_err_code velksdk_acq_abort(velksdk_dev_ctx* handle);

/* Readers: only from inside the callback; outside it they fail and hand out nothing. */
VELKSDK_API velksdk_err_code velksdk_acq_get_tpx2_frames(velksdk_dev_ctx* handle,
                                                         const velksdk_acq_tpx2_frame** buffer, uint64_t* count);
VELKSDK_API velksdk_err_code velksdk_acq_get_raw_data(velksdk_dev_ctx* handle, const velksdk_acq_raw_data** buffer,
                                                      uint64_t* count);
VELKSDK_API velksdk_err_code velksdk_acq_get_tessiv_packets(velksdk_dev_ctx* handle,
                                                            velksdk_acq_tpx3_acq_toa_tot* buffer);
VELKSDK_API velksdk_err_code velksdk_acq_get_pellory_packets(velksdk_dev_ctx* handle,
                                                             const velksdk_acq_pellory** buffer, uint64_t* count);
VELKSDK_API velksdk_err_code velksdk_acq_get_pellory_bins(velksdk_dev_ctx* handle,
                                                          velksdk_tpx3_acq_itot_evcount_bins* buffer);
VELKSDK_API velksdk_err_code velksdk_acq_get_tpx3_itot_fragment(velksdk_dev_ctx* handle,
                                                                velksdk_acq_tpx3_itot_fragment* buffer);
VELKSDK_API velksdk_err_code velksdk_acq_get_tpx3_evcount_fragment(velksdk_dev_ctx* handle,
                                                                   velksdk_acq_tpx3_evcount_fragment* buffer);

VELKSDK_END_DECLS

#endif /* VELKSDK_ACQUISITION_H */
