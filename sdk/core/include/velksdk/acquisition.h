/* Acquisition types: mode flags, scan parameters and the result records read from the callback. */
#ifndef VELKSDK_ACQUISITION_H
#define VELKSDK_ACQUISITION_H

#include "velksdk/context.h"
#include "velksdk/defs.h"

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

VELKSDK_END_DECLS

#endif /* VELKSDK_ACQUISITION_H */
