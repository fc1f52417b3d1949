/**
 * @file acquisition.h
 * @brief Acquisitions: starting, awaiting and aborting them, and the records a data callback
 *        reads.
 *
 * An acquisition runs in the operation mode of the device's first chip (velksdk_chip_set_mode)
 * with the configured trigger (velksdk_trigger_configure). It delivers its data in units: one
 * Timepix2 frame, one frame-based Timepix3 transfer, one piece of the data-driven Timepix3
 * stream, or one scan line. After each unit the library calls the host's callback on the
 * acquisition's thread; inside it the host calls the reader that fits the mode:
 *
 * | chip mode | reader | record |
 * | --- | --- | --- |
 * | 1-6 (Timepix2 event count, iToT) | velksdk_acq_get_tpx2_frames | 16-bit pixel values, 256 x 256 |
 * | 7, 10 (data-driven ToA/ToT, 10 sorted by ToA) | velksdk_acq_get_tessiv_packets | pixel packets and TDC times, 1.5625 ns units |
 * | 8 (frame-based ToA/ToT) | velksdk_acq_get_tessiv_packets | pixel packets with the raw 20-bit ToA |
 * | 9 (frame-based iToT and event count) | velksdk_acq_get_pellory_packets | one record per hit pixel |
 * | 11 (binned iToT and event count) | velksdk_acq_get_pellory_bins | per-bin sums and pixels |
 * | 12 (event-count image scan) | velksdk_acq_get_tpx3_evcount_fragment | per-bin sums |
 * | 13 (iToT image scan) | velksdk_acq_get_tpx3_itot_fragment | per-bin sums |
 * | any, with #VELKSDK_ACQ_MODE_RAW | velksdk_acq_get_raw_data | the unit's USB buffers |
 *
 * A pixel address is row * 256 + column. Everything a reader hands out points into library
 * memory that is valid only until the callback returns: copy what is kept.
 *
 * Rules:
 * - One acquisition at a time per device; while it runs, chip mode, chip configuration, trigger
 *   configuration and the power calls are refused with #VELKSDK_ERR_EBUSY.
 * - A start never delivers data of an earlier readout: what the device still holds is drained and
 *   counted as dropped before the shutter can open.
 * - Inside the callback: the readers and velksdk_acq_abort may be called; velksdk_acq_start
 *   answers #VELKSDK_ERR_EBUSY; velksdk_acq_await_end, velksdk_dev_close, velksdk_ctx_release and
 *   the power calls answer #VELKSDK_ERR_BAD_STATE.
 * - velksdk_acq_abort may also be called from another thread while one waits in
 *   velksdk_acq_await_end.
 * - velksdk_dev_close and velksdk_ctx_release stop and join a running acquisition first.
 * - At its end each acquisition logs its received, delivered and dropped counts (info level).
 */
#ifndef VELKSDK_ACQUISITION_H
#define VELKSDK_ACQUISITION_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** What an acquisition delivers: bit flags, may be combined. */
typedef enum velksdk_acq_mode_flag {
    /** Keep the raw USB buffers of each data unit (velksdk_acq_get_raw_data). */
    VELKSDK_ACQ_MODE_RAW = 1,
    /** Processed data: the records of the mode's reader (Timepix2 frames are descrambled). */
    VELKSDK_ACQ_MODE_PROCESSED = 2
} velksdk_acq_mode_flag;

/**
 * @brief The host's data callback, called on the acquisition's thread after each data unit.
 *
 * Units arrive one at a time and in order. The callback should return soon: the next unit waits.
 *
 * @param handle The context the acquisition was started on.
 * @param user   The pointer given to velksdk_acq_start.
 */
typedef void (*velksdk_acq_callback)(velksdk_dev_ctx* handle, void* user);

/** Parameters of the binned scan modes (chip modes 11, 12, 13). */
typedef struct velksdk_acq_halbrin_params {
    uint32_t width;      /**< bins per scan line, above 0 */
    uint32_t height;     /**< scan lines, above 0: the acquisition ends after the last */
    uint64_t dwell_time; /**< dwell time of one bin in nanoseconds, at least 2 (one 1.5625 ns tick) */
} velksdk_acq_halbrin_params;

/** The parameters of velksdk_acq_start. */
typedef union velksdk_acq_params {
    velksdk_acq_halbrin_params halbrin; /**< the binned scan modes' */
} velksdk_acq_params;

/*
 * Every pointer in the records below points into library memory that is valid only during the
 * acquisition callback.
 */

/** One Timepix2 frame. */
typedef struct velksdk_acq_tpx2_frame {
    const uint16_t* pixels; /**< the pixel values, row after row (address = row * 256 + column) */
    uint64_t pixel_count;   /**< number of 16-bit values (65536) */
} velksdk_acq_tpx2_frame;

/** One raw USB buffer of the last data unit. */
typedef struct velksdk_acq_raw_data {
    const uint8_t* data; /**< the bytes as the device sent them */
    uint64_t length;     /**< in bytes */
} velksdk_acq_raw_data;

/** One Timepix3 time-of-arrival / time-over-threshold packet: 16 bytes. */
typedef struct velksdk_acq_tessiv_packet {
    uint32_t address; /**< pixel address: row * 256 + column */
    uint32_t tot;     /**< time over threshold, in 25 ns clock ticks (10 bits) */
    uint64_t
        toa; /**< time of arrival: data-driven modes 1.5625 ns units (the device clock extended to 64 bits); frame-based mode the raw 20-bit value */
} velksdk_acq_tessiv_packet;

/** The timestamps of one TDC input in one unit. */
typedef struct velksdk_acq_tpx3_tdc_toa {
    const uint64_t* timestamps; /**< in 1.5625 ns units, the clock of the packets' toa */
    uint64_t count;             /**< number of timestamps */
} velksdk_acq_tpx3_tdc_toa;

/** One unit of a ToA/ToT mode (7, 8, 10): 40 bytes. */
typedef struct velksdk_acq_tpx3_acq_toa_tot {
    const velksdk_acq_tessiv_packet* packets; /**< the pixel packets (mode 10: ascending toa) */
    uint64_t packet_count;                    /**< number of packets */
    uint64_t shutter_time;                    /**< shutter start in 1.5625 ns units (0 in the frame-based mode) */
    velksdk_acq_tpx3_tdc_toa* tdcs;           /**< one list per TDC input (null in the frame-based mode) */
    uint64_t tdc_count;                       /**< number of TDC lists */
} velksdk_acq_tpx3_acq_toa_tot;

/** One pixel's integrated time over threshold and event count (mode 9): 16 bytes. */
typedef struct velksdk_acq_pellory {
    uint32_t address; /**< pixel address: row * 256 + column */
    uint32_t itot;    /**< integrated time over threshold, in 25 ns clock ticks */
    uint64_t evcount; /**< number of events */
} velksdk_acq_pellory;

/** Per-bin sums of the integrated time over threshold (25 ns ticks) of one scan unit. */
typedef struct velksdk_acq_tpx3_itot_fragment {
    const uint64_t* binned_itots; /**< one sum per bin, in scan order */
    uint64_t count;               /**< number of bins */
} velksdk_acq_tpx3_itot_fragment;

/** Per-bin event counts of one scan unit. */
typedef struct velksdk_acq_tpx3_evcount_fragment {
    const uint64_t* binned_evcounts; /**< one count per bin, in scan order */
    uint64_t count;                  /**< number of bins */
} velksdk_acq_tpx3_evcount_fragment;

/** One pixel of one bin. */
typedef struct velksdk_acq_tpx3_bin_packet {
    uint32_t address; /**< pixel address: row * 256 + column */
    uint32_t count;   /**< events of the pixel in the bin */
    uint32_t itot;    /**< integrated time over threshold of the pixel in the bin (25 ns ticks) */
} velksdk_acq_tpx3_bin_packet;

/** The hit pixels of one bin. */
typedef struct velksdk_acq_tpx3_bin {
    const velksdk_acq_tpx3_bin_packet* packets; /**< one record per hit pixel */
    uint64_t count;                             /**< number of records */
} velksdk_acq_tpx3_bin;

/** One unit of the binned mode (11). */
typedef struct velksdk_tpx3_acq_itot_evcount_bins {
    velksdk_acq_tpx3_itot_fragment itot_fragment;       /**< per-bin iToT sums */
    velksdk_acq_tpx3_evcount_fragment evcount_fragment; /**< per-bin event counts */
    const velksdk_acq_tpx3_bin* bins;                   /**< the bins' pixels, in scan order */
    uint64_t bin_count;                                 /**< number of bins */
} velksdk_tpx3_acq_itot_evcount_bins;

/**
 * @brief Starts an acquisition in the current operation mode of the device's first chip, with
 *        the configured trigger.
 *
 * The readout is armed when this returns; with an internal trigger velksdk_trigger_now opens the
 * shutter, with an external one the signal does. Data the device still held from an earlier
 * readout is drained and counted as dropped first, never delivered. With the single-shutter
 * internal trigger a readout ends after its shutter (a scan after params->halbrin.height lines);
 * with the continuous and the external triggers it may run until velksdk_acq_abort.
 *
 * @param handle   The context (device open, front-end powered, chip mode and trigger set).
 * @param callback Called on the acquisition's thread after each data unit; may be null (the data
 *                 is then received and counted, not handed out). It must stay callable until the
 *                 acquisition ended.
 * @param mode     velksdk_acq_mode_flag values combined: #VELKSDK_ACQ_MODE_PROCESSED for the
 *                 mode's records, #VELKSDK_ACQ_MODE_RAW for the USB buffers; 0 is refused.
 * @param params   The scan parameters, needed by the binned scan modes (11, 12, 13) only; may be
 *                 null otherwise (ignored). Copied: it need not outlive the call.
 * @param user     Handed to every call of callback; the library never dereferences it.
 * @retval VELKSDK_SUCCESS    The acquisition runs.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or mode is 0.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EBUSY  An acquisition runs already (also when called from its callback).
 * @retval VELKSDK_ERR_EFAULT No chip (front-end not powered), no chip mode or no trigger set, no
 *                            acquisition for the mode, missing or zero scan parameters for a scan
 *                            mode, or the device refused the start (logged).
 */
VELKSDK_API velksdk_err_code velksdk_acq_start(velksdk_dev_ctx* handle, velksdk_acq_callback callback,
                                               velksdk_acq_mode_flag mode, const velksdk_acq_params* params,
                                               void* user);

/**
 * @brief Waits for the end of the running acquisition, or returns at once when none runs.
 *
 * The wait is bounded by the trigger's window: its shutter duration and 0.1 s more, or one year
 * for the triggers without a duration of their own (continuous, externally stopped). When the
 * acquisition has not ended within its window, the data stream is stopped, what the host has
 * already received is still handed to the callback, and #VELKSDK_ERR_EFAULT is returned, in every
 * mode: the wait lasts at most the window plus that delivery. Only data arriving after the stop is
 * dropped. Once the readout is ending (its last unit has come, or a stop has begun) the window no
 * longer applies: the wait lasts until that unit is delivered and the stream is stopped.
 * velksdk_acq_abort from another thread (or from the callback) ends the wait early.
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS       The acquisition ended (or none was running) and every unit was
 *                               delivered.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_EFAULT    The wait timed out, no trigger is configured, the device has no
 *                               chip or acquisition for the mode, or the readout failed (logged).
 * @retval VELKSDK_ERR_BAD_STATE Called from inside a data, log or monitor callback (it would wait
 *                               for its own thread).
 */
VELKSDK_API velksdk_err_code velksdk_acq_await_end(velksdk_dev_ctx* handle);

/**
 * @brief Stops the trigger, then every running acquisition, after the data in flight.
 *
 * The units already received are still delivered to the callback. May be called from the data
 * callback and from another thread while one waits in velksdk_acq_await_end.
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS    The trigger is stopped and no acquisition runs.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or stopping the trigger or a
 *                            readout failed (logged; the other steps were still taken).
 * @retval VELKSDK_ERR_ENODEV The context has no device, or the device has no front-end.
 * @retval VELKSDK_ERR_EFAULT No trigger is configured: nothing to abort.
 */
VELKSDK_API velksdk_err_code velksdk_acq_abort(velksdk_dev_ctx* handle);

/*
 * Readers: only from inside the data callback, on its thread; outside it they fail (-14) and hand
 * out nothing. What they hand out is valid until the callback returns.
 */

/**
 * @brief The Timepix2 frames of the unit being delivered (chip modes 1-6).
 *
 * @param handle The context the callback received.
 * @param buffer Receives the address of the frame records.
 * @param count  Receives the number of frames.
 * @retval VELKSDK_SUCCESS    *buffer and *count are set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback, or the unit holds no frames.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_tpx2_frames(velksdk_dev_ctx* handle, const velksdk_acq_tpx2_frame** buffer,
                                                         uint64_t* count);

/**
 * @brief The raw USB buffers of the unit being delivered (acquisitions started with
 *        #VELKSDK_ACQ_MODE_RAW).
 *
 * @param handle The context the callback received.
 * @param buffer Receives the address of the buffer descriptors.
 * @param count  Receives the number of buffers.
 * @retval VELKSDK_SUCCESS    *buffer and *count are set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_raw_data(velksdk_dev_ctx* handle, const velksdk_acq_raw_data** buffer,
                                                      uint64_t* count);

/**
 * @brief The ToA/ToT packets, shutter start and TDC times of the unit being delivered (chip modes
 *        7, 8, 10).
 *
 * @param handle The context the callback received.
 * @param buffer Receives the unit's record; zeroed on failure.
 * @retval VELKSDK_SUCCESS    *buffer is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or buffer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback, or the unit is of another kind.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_tessiv_packets(velksdk_dev_ctx* handle,
                                                            velksdk_acq_tpx3_acq_toa_tot* buffer);

/**
 * @brief The per-pixel iToT and event-count records of the unit being delivered (chip mode 9).
 *
 * @param handle The context the callback received.
 * @param buffer Receives the address of the records (null when there are none or on failure).
 * @param count  Receives the number of records (0 on failure).
 * @retval VELKSDK_SUCCESS    *buffer and *count are set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback, or the unit is of another kind.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_pellory_packets(velksdk_dev_ctx* handle,
                                                             const velksdk_acq_pellory** buffer, uint64_t* count);

/**
 * @brief The bins of the unit being delivered (chip mode 11): per-bin sums and each bin's pixels.
 *
 * @param handle The context the callback received.
 * @param buffer Receives the unit's record; zeroed on failure.
 * @retval VELKSDK_SUCCESS    *buffer is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or buffer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback, or the unit is of another kind.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_pellory_bins(velksdk_dev_ctx* handle,
                                                          velksdk_tpx3_acq_itot_evcount_bins* buffer);

/**
 * @brief The per-bin iToT sums of the unit being delivered (chip mode 13).
 *
 * @param handle The context the callback received.
 * @param buffer Receives the fragment; zeroed on failure.
 * @retval VELKSDK_SUCCESS    *buffer is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or buffer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback, or the unit is of another kind.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_tpx3_itot_fragment(velksdk_dev_ctx* handle,
                                                                velksdk_acq_tpx3_itot_fragment* buffer);

/**
 * @brief The per-bin event counts of the unit being delivered (chip mode 12).
 *
 * @param handle The context the callback received.
 * @param buffer Receives the fragment; zeroed on failure.
 * @retval VELKSDK_SUCCESS    *buffer is filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or buffer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT Not called from inside the callback, or the unit is of another kind.
 */
VELKSDK_API velksdk_err_code velksdk_acq_get_tpx3_evcount_fragment(velksdk_dev_ctx* handle,
                                                                   velksdk_acq_tpx3_evcount_fragment* buffer);

VELKSDK_END_DECLS

#endif /* VELKSDK_ACQUISITION_H */
