/**
 * @file legacy.h
 * @brief The legacy interface: functions with the prefix velk_ that name things by strings.
 *
 * They name things by strings ("BIAS1", "PELT2", a power unit's or component's name, a memory's
 * id) and work on a context record the library allocates (velk_ctx_new, velk_ctx_delete). Each one
 * is built on the velksdk_ functions of the context's embedded handle and follows their rules
 * (threads, callbacks, acquisitions: see velksdk.h); a velksdk_ code is converted: -16 (busy),
 * -14 and -5001 (bad state) give -2, -22 gives -5, -19 gives -3, -12 gives -4.
 *
 * Families share a shape: a count function gives the number of items, an id function
 * (`velk_*_id`, index from 0) the name of one, and the other functions of the family take that
 * name. The functions that read the data record (`velk_acq_*_get_*` with a record parameter) and
 * the monitor event record work only during the callback that received it.
 *
 * Inside a data, log or monitor callback velk_dev_close, velk_ctx_delete, velk_board_power_on and
 * velk_board_power_off are refused with -2; so are the power functions while an acquisition runs.
 * Calls on one context must not overlap from two threads (velk_acq_abort aside).
 *
 * Result codes (plain int):
 *    0  success
 *   -1  a failure not listed below
 *   -2  not supported, already in the requested state, or no data
 *   -3  invalid context, null pointer, an identifier that names nothing, or an index out of range
 *   -4  out of memory
 *   -5  invalid argument (also a number that does not fit the device's address, id or length)
 *
 * Texts handed out stay valid until the next call of the same family: the device properties until
 * the next property call of the context, the memory texts until the next memory call of the
 * context, the power unit and component names until the next board or version call of any context.
 */
#ifndef VELKSDK_LEGACY_H
#define VELKSDK_LEGACY_H

#include "velksdk/acquisition.h"
#include "velksdk/chip.h"
#include "velksdk/defs.h"
#include "velksdk/enumeration.h"
#include "velksdk/log.h"
#include "velksdk/monitor.h"

VELKSDK_BEGIN_DECLS

/** The legacy context; hosts hold only its pointer. */
typedef struct velk_ctx velk_ctx;

/**
 * @brief The host's log function, called on the context's "Logger" thread.
 * @param text  The line, valid during the call only.
 * @param level Its level (-3 to 0, every other level as 9).
 * @param user  The host's pointer.
 */
typedef void (*velk_log_callback)(const char* text, int level, void* user);
/**
 * @brief The host's enumeration callback, called on the calling thread for each attached device.
 * @param device The device's record, valid only during the call.
 * @param user   The host's pointer.
 */
typedef void (*velk_enum_callback)(const velksdk_enum_info* device, void* user);

/* Context and device. */

/**
 * @brief Allocates a context on the first device in enumeration order ("usb:ix:0"), not opened.
 * @return The context, or null on failure (logged). Free it with velk_ctx_delete.
 */
VELKSDK_API velk_ctx* velk_ctx_new(void);
/**
 * @brief Closes the device (a running acquisition is stopped and joined first) and frees the context.
 *
 * @param ctx The legacy context.
 * @return 0, -3 for an invalid context, -2 from inside a data, log or monitor callback (nothing is freed).
 */
VELKSDK_API int velk_ctx_delete(velk_ctx* ctx);
/**
 * @brief The context's last error text: always "no error".
 *
 * @param ctx  The legacy context.
 * @param text Receives "no error".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_ctx_get_last_error(velk_ctx* ctx, const char** text);
/**
 * @brief Points the context at the locator's device and opens it.
 *
 * @param ctx     The legacy context.
 * @param locator "usb:sn:" and a serial number, or "usb:ix:" and a position (as velksdk_ctx_create).
 * @return 0; -5 for an invalid locator; -3 for an invalid context or when no device matches; else a converted
 *         code.
 */
VELKSDK_API int velk_dev_open(velk_ctx* ctx, const char* locator);
/**
 * @brief Closes the context's device; a running acquisition is stopped and joined first.
 *
 * @param ctx The legacy context.
 * @return 0, -3 for an invalid context or without a device, -2 from inside a data, log or monitor callback or
 *         when the device failed to close.
 */
VELKSDK_API int velk_dev_close(velk_ctx* ctx);
/**
 * @brief Whether the context's device is open; writes 0 or 1, also when the call fails.
 *
 * @param ctx    The legacy context.
 * @param opened Receives 1 when the device is open, else 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_is_opened(velk_ctx* ctx, int* opened);

/**
 * @brief The manufacturer text of the opened device.
 *
 * @param ctx  The legacy context.
 * @param text Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_get_manufacturer(velk_ctx* ctx, const char** text);
/**
 * @brief The USB product text of the opened device.
 *
 * @param ctx  The legacy context.
 * @param text Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_get_product(velk_ctx* ctx, const char** text);
/**
 * @brief The USB serial number of the opened device.
 *
 * @param ctx  The legacy context.
 * @param text Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_get_serial_number(velk_ctx* ctx, const char** text);
/**
 * @brief The locator that opens the device ("usb:sn:" and the serial).
 *
 * @param ctx  The legacy context.
 * @param text Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_get_connection_string(velk_ctx* ctx, const char** text);
/**
 * @brief The USB path of the opened device: bus, port and address joined by dots.
 *
 * @param ctx  The legacy context.
 * @param text Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_usb_get_instance_path(velk_ctx* ctx, const char** text);
/**
 * @brief The USB vendor and product ids of the opened device.
 *
 * @param ctx The legacy context.
 * @param vid Receives the USB vendor id.
 * @param pid Receives the USB product id.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_usb_get_vid_pid(velk_ctx* ctx, uint16_t* vid, uint16_t* pid);
/**
 * @brief Whether the opened device runs at USB high speed.
 *
 * @param ctx  The legacy context.
 * @param flag Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_usb_is_high_speed(velk_ctx* ctx, int* flag);
/**
 * @brief Whether the opened device runs at USB SuperSpeed.
 *
 * @param ctx  The legacy context.
 * @param flag Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_prop_usb_is_super_speed(velk_ctx* ctx, int* flag);

/**
 * @brief Calls fn once per attached device (at most 16) with its record.
 *
 * @param token Any non-null pointer (kept for older hosts; not used).
 * @param fn    Called once per attached device, on the calling thread, before the call returns.
 * @param user  Handed to every call of the callback; the library never dereferences it.
 * @param count Receives the number of devices; may be null.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_dev_enumerate(void* token, velk_enum_callback fn, void* user, int* count);
/**
 * @brief The manufacturer text of an enumerated device.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param text   Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_get_manufacturer(const velksdk_enum_info* device, const char** text);
/**
 * @brief The USB product text of an enumerated device.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param text   Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_get_product(const velksdk_enum_info* device, const char** text);
/**
 * @brief The USB serial number of an enumerated device.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param text   Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_get_serial_number(const velksdk_enum_info* device, const char** text);
/**
 * @brief The locator that opens an enumerated device.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param text   Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_get_connection_string(const velksdk_enum_info* device, const char** text);
/**
 * @brief The USB path of an enumerated device.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param text   Receives the text; owned by the library (see the file's rule on how long texts stay valid).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_usb_get_instance_path(const velksdk_enum_info* device, const char** text);
/**
 * @brief The USB vendor and product ids of an enumerated device.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param vid    Receives the USB vendor id.
 * @param pid    Receives the USB product id.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_usb_get_vid_pid(const velksdk_enum_info* device, uint16_t* vid, uint16_t* pid);
/**
 * @brief Whether an enumerated device runs at USB high speed.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param flag   Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_usb_is_high_speed(const velksdk_enum_info* device, int* flag);
/**
 * @brief Whether an enumerated device runs at USB SuperSpeed.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param flag   Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_enum_usb_is_super_speed(const velksdk_enum_info* device, int* flag);
/**
 * @brief Not supported.
 *
 * @param device A record handed to the enumeration callback, valid during that call.
 * @param text   Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_enum_get_last_error(const velksdk_enum_info* device, const char** text);

/* Version, logging, scripting. */

/**
 * @brief The library's version: writes 0, 8 and 2 to the pointers that are not null.
 *
 * @param major Receives the major number; may be null.
 * @param minor Receives the minor number; may be null.
 * @param patch Receives the patch number; may be null.
 */
VELKSDK_API void velk_version(int* major, int* minor, int* patch);
/**
 * @brief Sends the context's log lines to fn (null: nowhere).
 *
 * @param ctx    The legacy context.
 * @param fn     The host's log function, called on the "Logger" thread; null for none.
 * @param user   Handed to every call of the callback; the library never dereferences it.
 * @param format Which parts a line holds; null gives the message only. Copied.
 */
VELKSDK_API void velk_log_set_func(velk_ctx* ctx, velk_log_callback fn, void* user, const velksdk_log_fmt* format);
/**
 * @brief Runs a Lua script in the context's Lua state (as velksdk_script_execute).
 *
 * @param ctx    The legacy context.
 * @param script The Lua script (zero-terminated).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_script_run(velk_ctx* ctx, const char* script);
/**
 * @brief The context's raw lua_State*.
 *
 * @param ctx   The legacy context.
 * @param state Receives the lua_State*, valid until the context is deleted.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_script_get_state(velk_ctx* ctx, void** state);

/* Acquisition channels: "raw" (raw buffers) and "1" (raw buffers and processed data). */

/** One data unit as the data callback sees it; everything it points to is valid during the call only. */
typedef struct velk_acq_data {
    uint64_t raw_size;                                        /**< bytes at raw_data */
    uint8_t* raw_data;                                        /**< the unit's raw buffers, one after another */
    uint64_t count;                                           /**< Timepix2 frames or Timepix3 packets */
    uint16_t* frames;                                         /**< the Timepix2 frames' pixels, frame after frame */
    velksdk_acq_tpx3_acq_toa_tot toa_tot;                     /**< modes 7, 8, 10 */
    const velksdk_acq_pellory* pellory;                       /**< mode 9 */
    velksdk_tpx3_acq_itot_evcount_bins bins;                  /**< mode 11 */
    velksdk_acq_tpx3_itot_fragment itot_fragment;             /**< mode 13 */
    velksdk_acq_tpx3_evcount_fragment evcount_fragment;       /**< mode 12 */
    uint32_t flags;                                           /**< the channel's velksdk_acq_mode_flag values */
    void (*callback)(struct velk_acq_data* data, void* user); /**< the host's data callback */
    void* user;                                               /**< the host's pointer */
    uint32_t chip_mode;                                       /**< the chip mode of the acquisition */
} velk_acq_data;

/**
 * @brief The host's data callback, called on the acquisition's thread after each data unit.
 * @param data The unit, valid during the call only.
 * @param user The host's pointer.
 */
typedef void (*velk_data_callback)(velk_acq_data* data, void* user);

/**
 * @brief The number of acquisition channels: always 2.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_acq_ch_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a channel: 0 "raw" (raw buffers), 1 "1" (raw buffers and processed data).
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the channel's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_acq_ch_id(velk_ctx* ctx, unsigned index, const char** name);
/**
 * @brief Sets the data callback for the next start on the channel.
 *
 * @param ctx     The legacy context.
 * @param channel The channel name: "raw" or "1".
 * @param fn      The data callback, called on the acquisition's thread after each data unit; null for none.
 * @param user    Handed to every call of the callback; the library never dereferences it.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_acq_set_data_callback(velk_ctx* ctx, const char* channel, velk_data_callback fn, void* user);
/**
 * @brief Starts an acquisition on the channel in the selected chip mode.
 *
 * @param ctx     The legacy context.
 * @param channel The channel name: "raw" or "1".
 * @return 0; -2 while an acquisition runs (it keeps its callback); -5 for another channel name; else a
 *         converted code of velksdk_acq_start.
 */
VELKSDK_API int velk_acq_begin(velk_ctx* ctx, const char* channel);
/**
 * @brief Waits for the end of the acquisition; one that does not end in time is aborted.
 *
 * @param ctx     The legacy context.
 * @param channel The channel name: "raw" or "1".
 * @return 0; -5 for another channel name; -2 when the wait timed out or failed, or from inside the data
 *         callback.
 */
VELKSDK_API int velk_acq_end(velk_ctx* ctx, const char* channel);
/**
 * @brief Stops the trigger and the running acquisition (as velksdk_acq_abort).
 *
 * @param ctx     The legacy context.
 * @param channel The channel name: "raw" or "1".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_acq_abort(velk_ctx* ctx, const char* channel);
/**
 * @brief The number of TDC lists of the unit being delivered (at most UINT32_MAX).
 *
 * @param ctx   The legacy context.
 * @param count Receives the number of TDC lists.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_acq_meta_get_tdc_info(velk_ctx* ctx, uint32_t* count);

/**
 * @brief The raw bytes of the unit.
 *
 * @param data  The data record the data callback received.
 * @param bytes Receives the address of the raw bytes (valid during the callback).
 * @param size  Receives the number of bytes.
 * @return 0, or -3 for a null pointer.
 */
VELKSDK_API int velk_acq_raw_get_data(const velk_acq_data* data, const uint8_t** bytes, uint64_t* size);
/**
 * @brief The number of Timepix2 frames of the unit.
 *
 * @param data  The data record the data callback received.
 * @param count Receives the number.
 * @return 0, or -3 for a null pointer.
 */
VELKSDK_API int velk_acq_tpx2_get_frame_count(const velk_acq_data* data, uint64_t* count);
/**
 * @brief The Timepix2 frames' pixels (event-count modes), frame after frame.
 *
 * @param data   The data record the data callback received.
 * @param frames Receives the address of the frames' pixels (valid during the callback).
 * @return 0, or -3 for a null pointer.
 */
VELKSDK_API int velk_acq_tpx2_get_event_frames(const velk_acq_data* data, const uint16_t** frames);
/**
 * @brief The Timepix2 frames' pixels (iToT modes), frame after frame: the same buffer as the event frames.
 *
 * @param data   The data record the data callback received.
 * @param frames Receives the address of the frames' pixels (valid during the callback).
 * @return 0, or -3 for a null pointer.
 */
VELKSDK_API int velk_acq_tpx2_get_tot_frames(const velk_acq_data* data, const uint16_t** frames);
/**
 * @brief The number of Timepix3 packets of the unit.
 *
 * @param data  The data record the data callback received.
 * @param count Receives the number.
 * @return 0, or -3 for a null pointer.
 */
VELKSDK_API int velk_acq_tpx3_get_packet_count(const velk_acq_data* data, uint64_t* count);
/**
 * @brief The Timepix3 packets of the unit: velksdk_acq_tessiv_packet (ToA/ToT modes) or velksdk_acq_pellory
 *        records (mode 9).
 *
 * @param data    The data record the data callback received.
 * @param packets Receives the address of the packet records (valid during the callback).
 * @return 0; -3 for a null pointer; -2 when the unit holds neither kind.
 */
VELKSDK_API int velk_acq_tpx3_get_packets(const velk_acq_data* data, const void** packets);
/**
 * @brief The number of per-bin event counts of the unit.
 *
 * @param data  The data record the data callback received.
 * @param count Receives the number.
 * @return 0; -3 for a null pointer; -2 when the unit has no such fragment.
 */
VELKSDK_API int velk_acq_tpx3_get_binned_hitcounters_count(const velk_acq_data* data, uint64_t* count);
/**
 * @brief The per-bin event counts of the unit.
 *
 * @param data   The data record the data callback received.
 * @param values Receives the address of the values (valid during the callback).
 * @return 0; -3 for a null pointer; -2 when the unit has no such fragment.
 */
VELKSDK_API int velk_acq_tpx3_get_binned_hitcounters(const velk_acq_data* data, const uint64_t** values);
/**
 * @brief The number of per-bin iToT sums of the unit.
 *
 * @param data  The data record the data callback received.
 * @param count Receives the number.
 * @return 0; -3 for a null pointer; -2 when the unit has no such fragment.
 */
VELKSDK_API int velk_acq_tpx3_get_binned_itots_count(const velk_acq_data* data, uint64_t* count);
/**
 * @brief The per-bin iToT sums of the unit.
 *
 * @param data   The data record the data callback received.
 * @param values Receives the address of the values (valid during the callback).
 * @return 0; -3 for a null pointer; -2 when the unit has no such fragment.
 */
VELKSDK_API int velk_acq_tpx3_get_binned_itots(const velk_acq_data* data, const uint64_t** values);
/**
 * @brief The shutter start of the unit.
 *
 * @param data  The data record the data callback received.
 * @param ticks Receives the shutter start in 1.5625 ns units.
 * @return 0, or -3 for a null pointer.
 */
VELKSDK_API int velk_acq_meta_get_shutter_rising_time_ticks(const velk_acq_data* data, uint64_t* ticks);
/**
 * @brief The timestamps of one TDC list of the unit.
 *
 * @param data  The data record the data callback received.
 * @param index The TDC list's index, from 0.
 * @param toas  Receives the address of the TDC's timestamps (1.5625 ns units; valid during the callback).
 * @return 0; -3 for a null pointer or an index outside the TDC lists; -2 without TDC lists.
 */
VELKSDK_API int velk_acq_meta_get_tdc_toas(const velk_acq_data* data, int index, const uint64_t** toas);
/**
 * @brief The number of timestamps of one TDC list of the unit.
 *
 * @param data  The data record the data callback received.
 * @param index The TDC list's index, from 0.
 * @param count Receives the number of timestamps.
 * @return 0; -3 for a null pointer or an index outside the TDC lists; -2 without TDC lists.
 */
VELKSDK_API int velk_acq_meta_get_tdc_toas_count(const velk_acq_data* data, int index, uint64_t* count);

/**
 * @brief Not supported.
 *
 * @param data  The data record the data callback received.
 * @param count Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx_get_frame_count(const velk_acq_data* data, uint64_t* count);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param frames Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx_get_frames(const velk_acq_data* data, const uint16_t** frames);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param frames Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx2_get_toa_frames(const velk_acq_data* data, const uint16_t** frames);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param length Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx3_get_vec_length(const velk_acq_data* data, uint64_t* length);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param values Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx3_get_toa_vec(const velk_acq_data* data, const uint64_t** values);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param values Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx3_get_tot_vec(const velk_acq_data* data, const uint32_t** values);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param values Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx3_get_itot_vec(const velk_acq_data* data, const uint32_t** values);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param values Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx3_get_event_vec(const velk_acq_data* data, const uint64_t** values);
/**
 * @brief Not supported.
 *
 * @param data   The data record the data callback received.
 * @param values Not written.
 * @return -2 (-3 when a pointer is null); nothing is written.
 */
VELKSDK_API int velk_acq_tpx3_get_pixel_address_vec(const velk_acq_data* data, const uint32_t** values);
/**
 * @brief The acquisition's last error text: not supported.
 *
 * @param ctx  The legacy context.
 * @param text Not written.
 * @return -2 (-3 when a pointer is null): not supported; nothing is written.
 */
VELKSDK_API int velk_acq_get_last_error(velk_ctx* ctx, const char** text);

/* Triggers and external synchronisation, by name. */

/**
 * @brief The number of trigger mode names.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_trigger_mode_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a trigger mode.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the mode's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_trigger_mode_id(velk_ctx* ctx, unsigned index, const char** name);
/**
 * @brief Selects a trigger mode by name; configures the device when the mode has its duration (the two
 *        hardware-stop modes set it to 0).
 *
 * @param ctx  The legacy context.
 * @param name A trigger mode name, "software-start-shutter-duration" to "hardware-start-hardware-stop:edge".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_trigger_mode_select(velk_ctx* ctx, const char* name);
/**
 * @brief Sets the shutter duration; configures the device when a mode is selected.
 *
 * @param ctx     The legacy context.
 * @param seconds The shutter duration in seconds (0 or more).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_trigger_set_shutter_duration(velk_ctx* ctx, float seconds);
/**
 * @brief Fires the selected internal trigger (as velksdk_trigger_now).
 *
 * @param ctx The legacy context.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_trigger(velk_ctx* ctx);
/**
 * @brief The number of synchronisation option names.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_extsync_option_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a synchronisation option.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the option's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_extsync_option_id(velk_ctx* ctx, unsigned index, const char** name);
/**
 * @brief Applies a synchronisation option by name.
 *
 * @param ctx  The legacy context.
 * @param name An option name, "trigger-out:no" to "clock-input:external-40-mhz".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_extsync_option_select(velk_ctx* ctx, const char* name);

/* Chips: chip 0 unless a chip index or a threshold id ("0", "1") names another. */

/**
 * @brief Receives the pixels that failed the digital test of a configuration from a matrix.
 * @param indices The failed pixels' indices, valid during the call only.
 * @param count   Their number.
 * @param user    The host's pointer.
 */
typedef void (*velk_pixel_report_callback)(const uint32_t* indices, size_t count, void* user);

/**
 * @brief The number of chips.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_count(velk_ctx* ctx, int* count);
/**
 * @brief The signature of a chip.
 *
 * @param ctx  The legacy context.
 * @param chip The chip's index, from 0.
 * @param name Receives the chip's signature.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_id(velk_ctx* ctx, int chip, const char** name);
/**
 * @brief The number of mode names of chip 0 (its modes, then the processing modes).
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_mode_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a mode of chip 0.
 *
 * @param ctx  The legacy context.
 * @param row  A position in the list of modes, from 0.
 * @param name Receives the mode's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_mode_id(velk_ctx* ctx, int row, const char** name);
/**
 * @brief Selects the chip mode by name; "unknown" is refused by the device (-2).
 *
 * @param ctx  The legacy context.
 * @param name A chip mode name, "tpx2-cont-evcount-8bit" to "tpx3-itot-img".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_mode_select(velk_ctx* ctx, const char* name);
/**
 * @brief Keeps the scan parameters for the next acquisition start, then selects the mode by name; a failed
 *        selection gives -1.
 *
 * @param ctx    The legacy context.
 * @param name   A chip mode name, "tpx2-cont-evcount-8bit" to "tpx3-itot-img".
 * @param params The scan parameters for the next start (copied); may be null outside the scan modes.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_mode_select_ex(velk_ctx* ctx, const char* name, const velksdk_acq_params* params);
/**
 * @brief Configures every chip from its configuration file (as velksdk_chip_configure).
 *
 * @param ctx The legacy context.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_refresh(velk_ctx* ctx);
/**
 * @brief The polarity of a chip: 0 holes collected, 1 electrons collected.
 *
 * @param ctx      The legacy context.
 * @param chip     The chip's index, from 0.
 * @param polarity 0 holes collected, 1 electrons collected (set: 1 selects electrons, every other value
 *                 holes).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_get_polarity(velk_ctx* ctx, int chip, int* polarity);
/**
 * @brief Sets the polarity of a chip: 1 selects electrons, every other value holes.
 *
 * @param ctx      The legacy context.
 * @param chip     The chip's index, from 0.
 * @param polarity 0 holes collected, 1 electrons collected (set: 1 selects electrons, every other value
 *                 holes).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_set_polarity(velk_ctx* ctx, int chip, int polarity);
/**
 * @brief Configures chip 0 from a configuration text.
 *
 * @param ctx    The legacy context.
 * @param format "xml", "yml" or "yaml".
 * @param text   The configuration text.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_load_configuration(velk_ctx* ctx, const char* format, const char* text);
/**
 * @brief Configures chip 0 from a pixel matrix; report (if not null) receives the pixels that failed the
 *        digital test, also when the configuration failed.
 *
 * @param ctx    The legacy context.
 * @param matrix The pixel matrix bytes, one per pixel.
 * @param length The number of bytes of matrix.
 * @param report Receives the pixels that failed the digital test; may be null.
 * @param user   Handed to every call of the callback; the library never dereferences it.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_load_configuration_matrix(velk_ctx* ctx, const uint8_t* matrix, size_t length,
                                               velk_pixel_report_callback report, void* user);
/**
 * @brief The size of the pixel mask: columns and rows.
 *
 * @param ctx  The legacy context.
 * @param size Receives columns (size[0]) and rows (size[1]).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_get_pixel_mask_size(velk_ctx* ctx, uint64_t size[2]);
/**
 * @brief Copies the user pixel mask of chip 0.
 *
 * @param ctx    The legacy context.
 * @param mask   The host's mask: mask->data receives up to mask->data_len bytes.
 * @param length Receives the number of bytes written.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_get_pixel_mask(velk_ctx* ctx, velksdk_chip_pixel_mask* mask, uint64_t* length);
/**
 * @brief Sets the user pixel mask of chip 0.
 *
 * @param ctx  The legacy context.
 * @param mask The mask, 65536 bytes.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_set_pixel_mask(velk_ctx* ctx, const velksdk_chip_pixel_mask* mask);
/**
 * @brief The number of DACs of chip 0: the plain and the sense DACs add to *count.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_dac_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a DAC.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the DAC's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_dac_name(velk_ctx* ctx, int index, const char** name);
/**
 * @brief The value of a DAC.
 *
 * @param ctx   The legacy context.
 * @param name  The DAC's name.
 * @param value Receives the value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_dac_value_get(velk_ctx* ctx, const char* name, int* value);
/**
 * @brief Sets a DAC; a value above 65535 gives -5.
 *
 * @param ctx   The legacy context.
 * @param name  The DAC's name.
 * @param value The value, at most 65535.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_dac_value_set(velk_ctx* ctx, const char* name, unsigned value);
/**
 * @brief The range of a DAC; min and max may be null.
 *
 * @param ctx  The legacy context.
 * @param name The DAC's name.
 * @param min  Receives the lowest value; may be null.
 * @param max  Receives the highest value; may be null.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_dac_limits(velk_ctx* ctx, const char* name, int* min, int* max);
/**
 * @brief Measures a DAC's output.
 *
 * @param ctx   The legacy context.
 * @param name  The DAC's name.
 * @param value Receives the measured value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_dac_measure(velk_ctx* ctx, const char* name, float* value);
/**
 * @brief The number of sense DACs.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_sense_dac_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a sense DAC.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the sense DAC's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_sense_dac_name(velk_ctx* ctx, int index, const char** name);
/**
 * @brief Measures a sense DAC's output; the value is dropped.
 *
 * @param ctx  The legacy context.
 * @param name The sense DAC's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_sense_dac_sel(velk_ctx* ctx, const char* name);
/**
 * @brief The number of thresholds (one per chip).
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_count(velk_ctx* ctx, int* count);
/**
 * @brief The id of a threshold.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param id    Receives the threshold's id ("0", "1", ...: the chip index).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_id(velk_ctx* ctx, unsigned index, const char** id);
/**
 * @brief Whether a threshold has a keV calibration.
 *
 * @param ctx        The legacy context.
 * @param id         The item's id as the family's id function lists it.
 * @param calibrated Receives 1 when the calibration is not the identity, else 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_is_calibrated(velk_ctx* ctx, const char* id, int* calibrated);
/**
 * @brief A threshold in keV.
 *
 * @param ctx The legacy context.
 * @param id  The item's id as the family's id function lists it.
 * @param kev keV (or: receives them).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_get(velk_ctx* ctx, const char* id, float* kev);
/**
 * @brief Sets a threshold in keV.
 *
 * @param ctx The legacy context.
 * @param id  The item's id as the family's id function lists it.
 * @param kev keV (or: receives them).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_set(velk_ctx* ctx, const char* id, float kev);
/**
 * @brief The keV range and the calibration's minimal threshold of a threshold.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param min   Receives the lowest keV value.
 * @param max   Receives the highest keV value.
 * @param noise Receives the calibration's minimal threshold in keV.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_range(velk_ctx* ctx, const char* id, float* min, float* max, float* noise);
/**
 * @brief A threshold's raw value.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value Receives the raw value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_raw_get(velk_ctx* ctx, const char* id, uint32_t* value);
/**
 * @brief Sets a threshold's raw value.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value The raw value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_raw_set(velk_ctx* ctx, const char* id, uint32_t value);
/**
 * @brief The raw range of a threshold.
 *
 * @param ctx The legacy context.
 * @param id  The item's id as the family's id function lists it.
 * @param min Receives the lowest raw value.
 * @param max Receives the highest raw value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_chip_threshold_raw_range(velk_ctx* ctx, const char* id, uint32_t* min, uint32_t* max);

/* Monitors, by their legacy ids. */

/** A monitor's last change (see struct velk_mon_event). */
typedef struct velk_mon_event velk_mon_event;
/**
 * @brief The host's monitor callback, called on a monitor delivery thread.
 * @param event The change; the record belongs to the context.
 * @param user  The host's pointer.
 */
typedef void (*velk_mon_event_callback)(velk_mon_event* event, void* user);

/** One monitor's last change, handed to its callback; valid as long as the context. */
struct velk_mon_event {
    void* user;                       /**< the host's pointer */
    velk_mon_event_callback callback; /**< the registered callback */
    uint8_t is_warning;               /**< 1 when the value is in its warning range */
    uint8_t is_error;                 /**< 1 when the value is in its error range */
    uint8_t is_available;             /**< 1 when the monitor can be read */
    velksdk_mon_value value;          /**< the value, in the member type names */
    const char* id;                   /**< the monitor's legacy id */
    uint32_t type;                    /**< velksdk_mon_type */
};

/**
 * @brief The number of monitors.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_count(velk_ctx* ctx, int* count);
/**
 * @brief The legacy id of a monitor.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param id    Receives the monitor's legacy id.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_id(velk_ctx* ctx, int index, const char** id);
/**
 * @brief The type of a monitor's value.
 *
 * @param ctx  The legacy context.
 * @param id   The item's id as the family's id function lists it.
 * @param type Receives "float" or "int".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_datatype(velk_ctx* ctx, const char* id, const char** type);
/**
 * @brief Reads a floating-point monitor.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value Receives the value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_fetch_value_float(velk_ctx* ctx, const char* id, float* value);
/**
 * @brief Reads an integer monitor.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value Receives the value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_fetch_value_int(velk_ctx* ctx, const char* id, uint32_t* value);
/**
 * @brief The monitors' last error text: always the empty text.
 *
 * @param ctx  The legacy context.
 * @param text Receives the empty text.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_get_last_error(velk_ctx* ctx, const char** text);
/**
 * @brief Registers the monitor's value callback, replacing the one before (null: none); at most 64 monitors.
 *
 * @param ctx  The legacy context.
 * @param id   The item's id as the family's id function lists it.
 * @param fn   The callback, called on a monitor delivery thread; null for none.
 * @param user Handed to every call of the callback; the library never dereferences it.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_set_onvaluechanged(velk_ctx* ctx, const char* id, velk_mon_event_callback fn,
                                                  void* user);
/**
 * @brief Registers the monitor's availability callback, replacing the one before (null: none).
 *
 * @param ctx  The legacy context.
 * @param id   The item's id as the family's id function lists it.
 * @param fn   The callback, called on a monitor delivery thread; null for none.
 * @param user Handed to every call of the callback; the library never dereferences it.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_set_onavailabilitychanged(velk_ctx* ctx, const char* id, velk_mon_event_callback fn,
                                                         void* user);
/**
 * @brief The monitor of an event.
 *
 * @param event The event record the monitor callback received.
 * @param id    Receives the monitor's legacy id.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_id(const velk_mon_event* event, const char** id);
/**
 * @brief The type of an event's value.
 *
 * @param event The event record the monitor callback received.
 * @param type  Receives "int" or "float".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_datatype(const velk_mon_event* event, const char** type);
/**
 * @brief An event's value as a float.
 *
 * @param event The event record the monitor callback received.
 * @param value Receives the value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_get_value_as_float(const velk_mon_event* event, float* value);
/**
 * @brief An event's value as an integer.
 *
 * @param event The event record the monitor callback received.
 * @param value Receives the value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_get_value_as_int(const velk_mon_event* event, uint32_t* value);
/**
 * @brief Whether an event's value is in its warning range.
 *
 * @param event The event record the monitor callback received.
 * @param flag  Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_is_warning_condition_met(const velk_mon_event* event, int* flag);
/**
 * @brief Whether an event's value is in its error range.
 *
 * @param event The event record the monitor callback received.
 * @param flag  Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_is_error_condition_met(const velk_mon_event* event, int* flag);
/**
 * @brief Whether an event's monitor is available.
 *
 * @param event The event record the monitor callback received.
 * @param flag  Receives 1 or 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_mon_event_is_available(const velk_mon_event* event, int* flag);

/* Power units ("boards"), by name. */

/**
 * @brief The number of power units.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_board_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a power unit.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the unit's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_board_id(velk_ctx* ctx, int index, const char** name);
/**
 * @brief Powers a unit up (as velksdk_dev_power_up_unit); -2 when it is powered already.
 *
 * @param ctx  The legacy context.
 * @param name A name as the family's id function lists it.
 * @return 0; -3 for an invalid context, a null or unknown name; -2 when the unit is powered already, while an
 *         acquisition runs, or from inside a data, log or monitor callback; else the converted code of
 *         velksdk_dev_power_up_unit.
 */
VELKSDK_API int velk_board_power_on(velk_ctx* ctx, const char* name);
/**
 * @brief Powers a unit down (as velksdk_dev_power_down_unit); -2 when it is not powered.
 *
 * @param ctx  The legacy context.
 * @param name A name as the family's id function lists it.
 * @return 0; -3 for an invalid context, a null or unknown name; -2 when the unit is not powered, while an
 *         acquisition runs, or from inside a data, log or monitor callback; else the converted code of
 *         velksdk_dev_power_down_unit.
 */
VELKSDK_API int velk_board_power_off(velk_ctx* ctx, const char* name);
/**
 * @brief Whether a unit is powered.
 *
 * @param ctx     The legacy context.
 * @param name    A name as the family's id function lists it.
 * @param powered Receives 1 when powered, else 0.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_board_is_powered(velk_ctx* ctx, const char* name, int* powered);

/* Bias sources "BIAS1", "BIAS2". */

/**
 * @brief The number of bias sources.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_bias_supply_count(velk_ctx* ctx, int* count);
/**
 * @brief The id of a bias source.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param id    Receives the source's id ("BIAS1", "BIAS2").
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_bias_supply_id(velk_ctx* ctx, unsigned index, const char** id);
/**
 * @brief The voltage last set of a bias source.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param volts Volts (or: receives them).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_bias_get(velk_ctx* ctx, const char* id, float* volts);
/**
 * @brief Sets a bias source's voltage (nearest whole volt).
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param volts Volts (or: receives them).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_bias_set(velk_ctx* ctx, const char* id, float volts);
/**
 * @brief The voltage range of a bias source.
 *
 * @param ctx The legacy context.
 * @param id  The item's id as the family's id function lists it.
 * @param min Receives the lowest voltage.
 * @param max Receives the highest voltage.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_bias_range(velk_ctx* ctx, const char* id, float* min, float* max);

/* Temperature controllers "PELT1", "PELT2". */

/**
 * @brief The number of temperature controllers.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_count(velk_ctx* ctx, int* count);
/**
 * @brief The id of a temperature controller.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param id    Receives the controller's id ("PELT1", "PELT2").
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_id(velk_ctx* ctx, unsigned index, const char** id);
/**
 * @brief The unit of a controller; -2 for a unit of another kind.
 *
 * @param ctx  The legacy context.
 * @param id   The item's id as the family's id function lists it.
 * @param unit Receives "DegreeCelsius" or "Percent".
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_value_unit(velk_ctx* ctx, const char* id, const char** unit);
/**
 * @brief The measured value of a controller.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value Receives the value.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_get_actual(velk_ctx* ctx, const char* id, float* value);
/**
 * @brief The set point of a controller.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value Receives the set point.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_get_desired(velk_ctx* ctx, const char* id, float* value);
/**
 * @brief Sets the set point of a controller.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param value The set point, in the controller's unit.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_set_desired(velk_ctx* ctx, const char* id, float value);
/**
 * @brief The range of a controller's set point.
 *
 * @param ctx The legacy context.
 * @param id  The item's id as the family's id function lists it.
 * @param min Receives the lowest set point.
 * @param max Receives the highest set point.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_cooling_limits(velk_ctx* ctx, const char* id, float* min, float* max);

/* Memories: the EEPROMs first, then the flash memories, by their ids. */

/**
 * @brief The number of memories: the EEPROMs, then the flash memories.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_count(velk_ctx* ctx, int* count);
/**
 * @brief The id of a memory.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param id    Receives the memory's id.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_id(velk_ctx* ctx, unsigned index, const char** id);
/**
 * @brief The part name of a memory.
 *
 * @param ctx  The legacy context.
 * @param id   The item's id as the family's id function lists it.
 * @param part Receives the part name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_part_nr(velk_ctx* ctx, const char* id, const char** part);
/**
 * @brief The number of regions of a memory.
 *
 * @param ctx   The legacy context.
 * @param id    The item's id as the family's id function lists it.
 * @param count Receives the number of regions.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_regions(velk_ctx* ctx, const char* id, int* count);
/**
 * @brief The pages of an EEPROM region, the sectors of a flash region.
 *
 * @param ctx    The legacy context.
 * @param id     The item's id as the family's id function lists it.
 * @param region The region's index, from 0.
 * @param count  Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_sector_count(velk_ctx* ctx, const char* id, unsigned region, int* count);
/**
 * @brief The page size of an EEPROM region, the sector size of a flash region.
 *
 * @param ctx    The legacy context.
 * @param id     The item's id as the family's id function lists it.
 * @param region The region's index, from 0.
 * @param size   Receives the number of bytes.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_sector_size(velk_ctx* ctx, const char* id, unsigned region, int* size);
/**
 * @brief The address range of an EEPROM's region numbered sector, or of a flash memory's sector numbered
 *        across its regions.
 *
 * @param ctx    The legacy context.
 * @param id     The item's id as the family's id function lists it.
 * @param sector The sector's index.
 * @param first  Receives the sector's first address.
 * @param last   Receives the sector's last address (inclusive).
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_sector_address_range(velk_ctx* ctx, const char* id, unsigned sector, uint32_t* first,
                                                uint32_t* last);
/**
 * @brief Reads *length bytes of a memory from the address; *length becomes the number read.
 *
 * @param ctx     The legacy context.
 * @param id      The item's id as the family's id function lists it.
 * @param address The first byte (0 or more).
 * @param buffer  The host's buffer of *length bytes.
 * @param length  On entry the number of bytes; on return the number done.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_read(velk_ctx* ctx, const char* id, int address, uint8_t* buffer, size_t* length);
/**
 * @brief Writes an EEPROM range; for a flash memory erases and programs the whole sector that starts at the
 *        address (*length its size).
 *
 * @param ctx     The legacy context.
 * @param id      The item's id as the family's id function lists it.
 * @param address The first byte.
 * @param buffer  The bytes to write, *length of them.
 * @param length  On entry the number of bytes; on return the number done.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_flash_program(velk_ctx* ctx, const char* id, unsigned address, const uint8_t* buffer,
                                   size_t* length);

/* Component versions, by component name. */

/**
 * @brief The number of the device's components with a version.
 *
 * @param ctx   The legacy context.
 * @param count Receives the number.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_hw_version_count(velk_ctx* ctx, int* count);
/**
 * @brief The name of a component.
 *
 * @param ctx   The legacy context.
 * @param index A position in the family's list, from 0.
 * @param name  Receives the component's name.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_hw_version_id(velk_ctx* ctx, unsigned index, const char** name);
/**
 * @brief The version text of a component.
 *
 * @param ctx     The legacy context.
 * @param name    The component's name.
 * @param version Receives the version text.
 * @return 0, or a legacy code of the table above.
 */
VELKSDK_API int velk_hw_version_string(velk_ctx* ctx, const char* name, const char** version);

/**
 * @brief Reads a 32-bit register of the device's AXI-Lite bus.
 *
 * @param ctx     The legacy context.
 * @param address The register's address.
 * @param value   Receives the register's value.
 * @return -3 for an invalid context (or a null value); otherwise the library's own result, not converted: 100
 *         plus the bus operation's error value (100 on success), or a negative code of the velksdk_
 *         interface.
 */
VELKSDK_API int velk_axi_read(velk_ctx* ctx, uint32_t address, uint32_t* value);
/**
 * @brief Writes a 32-bit register of the device's AXI-Lite bus.
 *
 * @param ctx     The legacy context.
 * @param address The register's address.
 * @param value   The value to write.
 * @return -3 for an invalid context; otherwise the library's own result, not converted: 100 plus the bus
 *         operation's error value (100 on success), or a negative code of the velksdk_ interface.
 */
VELKSDK_API int velk_axi_write(velk_ctx* ctx, uint32_t address, uint32_t value);

VELKSDK_END_DECLS

#endif /* VELKSDK_LEGACY_H */
