/*
 * The legacy interface: functions with the prefix velk_ that name things by strings ("BIAS1",
 * "PELT2", a power unit's or component's name, a memory's id) and work on a context record the
 * library allocates. Each one is built on the velksdk_ functions of the context's embedded handle.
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

/* The legacy context; hosts hold only its pointer. */
typedef struct velk_ctx velk_ctx;

/* A log line: its text, its level (-3 to 0, every other level as 9) and the host's pointer. */
typedef void (*velk_log_callback)(const char* text, int level, void* user);
/* One attached device; the record is valid only during the call. */
typedef void (*velk_enum_callback)(const velksdk_enum_info* device, void* user);

/* Context and device. */

/* A context on the first device in enumeration order ("usb:ix:0"), not opened; null on failure. */
VELKSDK_API velk_ctx* velk_ctx_new(void);
/* Closes the device and frees the context. */
VELKSDK_API int velk_ctx_delete(velk_ctx* ctx);
/* Always the text "no error". */
VELKSDK_API int velk_ctx_get_last_error(velk_ctx* ctx, const char** text);
/* Opens the device of the locator; an invalid locator gives -5, no such device -3. */
VELKSDK_API int velk_dev_open(velk_ctx* ctx, const char* locator);
VELKSDK_API int velk_dev_close(velk_ctx* ctx);
/* Writes 0 or 1, also when the call fails. */
VELKSDK_API int velk_dev_is_opened(velk_ctx* ctx, int* opened);

/* Properties of the opened device. */
VELKSDK_API int velk_dev_prop_get_manufacturer(velk_ctx* ctx, const char** text);
VELKSDK_API int velk_dev_prop_get_product(velk_ctx* ctx, const char** text);
VELKSDK_API int velk_dev_prop_get_serial_number(velk_ctx* ctx, const char** text);
VELKSDK_API int velk_dev_prop_get_connection_string(velk_ctx* ctx, const char** text);
VELKSDK_API int velk_dev_prop_usb_get_instance_path(velk_ctx* ctx, const char** text);
VELKSDK_API int velk_dev_prop_usb_get_vid_pid(velk_ctx* ctx, uint16_t* vid, uint16_t* pid);
VELKSDK_API int velk_dev_prop_usb_is_high_speed(velk_ctx* ctx, int* flag);
VELKSDK_API int velk_dev_prop_usb_is_super_speed(velk_ctx* ctx, int* flag);

/* Enumeration: one callback per attached device (at most 16); token must not be null. */
VELKSDK_API int velk_dev_enumerate(void* token, velk_enum_callback fn, void* user, int* count);
VELKSDK_API int velk_enum_get_manufacturer(const velksdk_enum_info* device, const char** text);
VELKSDK_API int velk_enum_get_product(const velksdk_enum_info* device, const char** text);
VELKSDK_API int velk_enum_get_serial_number(const velksdk_enum_info* device, const char** text);
VELKSDK_API int velk_enum_get_connection_string(const velksdk_enum_info* device, const char** text);
VELKSDK_API int velk_enum_usb_get_instance_path(const velksdk_enum_info* device, const char** text);
VELKSDK_API int velk_enum_usb_get_vid_pid(const velksdk_enum_info* device, uint16_t* vid, uint16_t* pid);
VELKSDK_API int velk_enum_usb_is_high_speed(const velksdk_enum_info* device, int* flag);
VELKSDK_API int velk_enum_usb_is_super_speed(const velksdk_enum_info* device, int* flag);
/* Not supported: -2 (-3 when a pointer is null); nothing is written. */
VELKSDK_API int velk_enum_get_last_error(const velksdk_enum_info* device, const char** text);

/* Version, logging, scripting. */

/* Writes 0, 8 and 2 to the pointers that are not null. */
VELKSDK_API void velk_version(int* major, int* minor, int* patch);
/* The context's log lines go to fn (null: nowhere); a null format gives the message only. */
VELKSDK_API void velk_log_set_func(velk_ctx* ctx, velk_log_callback fn, void* user, const velksdk_log_fmt* format);
VELKSDK_API int velk_script_run(velk_ctx* ctx, const char* script);
/* The context's raw lua_State*. */
VELKSDK_API int velk_script_get_state(velk_ctx* ctx, void** state);

/* Acquisition channels: "raw" (raw buffers) and "1" (raw buffers and processed data). */

/* One data unit as the data callback sees it; everything it points to is valid during the call only. */
typedef struct velk_acq_data {
    uint64_t raw_size;
    uint8_t* raw_data;                                  /* the unit's raw buffers, one after another */
    uint64_t count;                                     /* Timepix2 frames or Timepix3 packets */
    uint16_t* frames;                                   /* the Timepix2 frames' pixels, frame after frame */
    velksdk_acq_tpx3_acq_toa_tot toa_tot;               /* modes 7, 8, 10 */
    const velksdk_acq_pellory* pellory;                 /* mode 9 */
    velksdk_tpx3_acq_itot_evcount_bins bins;            /* mode 11 */
    velksdk_acq_tpx3_itot_fragment itot_fragment;       /* mode 13 */
    velksdk_acq_tpx3_evcount_fragment evcount_fragment; /* mode 12 */
    uint32_t flags;                                     /* the channel's velksdk_acq_mode_flag values */
    void (*callback)(struct velk_acq_data* data, void* user);
    void* user;
    uint32_t chip_mode;
} velk_acq_data;

typedef void (*velk_data_callback)(velk_acq_data* data, void* user);

/* Always 2. */
VELKSDK_API int velk_acq_ch_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_acq_ch_id(velk_ctx* ctx, unsigned index, const char** name);
/* For the next start; another channel name gives -5. */
VELKSDK_API int velk_acq_set_data_callback(velk_ctx* ctx, const char* channel, velk_data_callback fn, void* user);
/* Starts in the selected chip mode; -2 while an acquisition runs (it keeps its callback). */
VELKSDK_API int velk_acq_begin(velk_ctx* ctx, const char* channel);
/* Waits for the end; an acquisition that does not end is aborted. */
VELKSDK_API int velk_acq_end(velk_ctx* ctx, const char* channel);
VELKSDK_API int velk_acq_abort(velk_ctx* ctx, const char* channel);
/* The number of TDC lists of the unit being delivered (at most UINT32_MAX). */
VELKSDK_API int velk_acq_meta_get_tdc_info(velk_ctx* ctx, uint32_t* count);

/* Getters of the unit being delivered: -3 for a null pointer. */
VELKSDK_API int velk_acq_raw_get_data(const velk_acq_data* data, const uint8_t** bytes, uint64_t* size);
VELKSDK_API int velk_acq_tpx2_get_frame_count(const velk_acq_data* data, uint64_t* count);
VELKSDK_API int velk_acq_tpx2_get_event_frames(const velk_acq_data* data, const uint16_t** frames);
VELKSDK_API int velk_acq_tpx2_get_tot_frames(const velk_acq_data* data, const uint16_t** frames);
VELKSDK_API int velk_acq_tpx3_get_packet_count(const velk_acq_data* data, uint64_t* count);
/* velksdk_acq_tessiv_packet or velksdk_acq_pellory records; -2 for neither. */
VELKSDK_API int velk_acq_tpx3_get_packets(const velk_acq_data* data, const void** packets);
/* -2 without the fragment. */
VELKSDK_API int velk_acq_tpx3_get_binned_hitcounters_count(const velk_acq_data* data, uint64_t* count);
VELKSDK_API int velk_acq_tpx3_get_binned_hitcounters(const velk_acq_data* data, const uint64_t** values);
VELKSDK_API int velk_acq_tpx3_get_binned_itots_count(const velk_acq_data* data, uint64_t* count);
VELKSDK_API int velk_acq_tpx3_get_binned_itots(const velk_acq_data* data, const uint64_t** values);
VELKSDK_API int velk_acq_meta_get_shutter_rising_time_ticks(const velk_acq_data* data, uint64_t* ticks);
/* -3 for an index outside the TDC lists, -2 without TDC lists. */
VELKSDK_API int velk_acq_meta_get_tdc_toas(const velk_acq_data* data, int index, const uint64_t** toas);
VELKSDK_API int velk_acq_meta_get_tdc_toas_count(const velk_acq_data* data, int index, uint64_t* count);

/* Not supported: -2 (-3 when a pointer is null); nothing is written. */
VELKSDK_API int velk_acq_tpx_get_frame_count(const velk_acq_data* data, uint64_t* count);
VELKSDK_API int velk_acq_tpx_get_frames(const velk_acq_data* data, const uint16_t** frames);
VELKSDK_API int velk_acq_tpx2_get_toa_frames(const velk_acq_data* data, const uint16_t** frames);
VELKSDK_API int velk_acq_tpx3_get_vec_length(const velk_acq_data* data, uint64_t* length);
VELKSDK_API int velk_acq_tpx3_get_toa_vec(const velk_acq_data* data, const uint64_t** values);
VELKSDK_API int velk_acq_tpx3_get_tot_vec(const velk_acq_data* data, const uint32_t** values);
VELKSDK_API int velk_acq_tpx3_get_itot_vec(const velk_acq_data* data, const uint32_t** values);
VELKSDK_API int velk_acq_tpx3_get_event_vec(const velk_acq_data* data, const uint64_t** values);
VELKSDK_API int velk_acq_tpx3_get_pixel_address_vec(const velk_acq_data* data, const uint32_t** values);
VELKSDK_API int velk_acq_get_last_error(velk_ctx* ctx, const char** text);

/* Triggers and external synchronisation, by name. */

VELKSDK_API int velk_trigger_mode_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_trigger_mode_id(velk_ctx* ctx, unsigned index, const char** name);
/* "software-start-shutter-duration" ... "hardware-start-hardware-stop:edge"; configures the device
 * when the mode has its duration (the two hardware-stop modes set it to 0); an unknown name gives -3. */
VELKSDK_API int velk_trigger_mode_select(velk_ctx* ctx, const char* name);
/* Seconds; configures the device when a mode is selected; NaN or a negative value gives -5. */
VELKSDK_API int velk_trigger_set_shutter_duration(velk_ctx* ctx, float seconds);
VELKSDK_API int velk_trigger(velk_ctx* ctx);
VELKSDK_API int velk_extsync_option_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_extsync_option_id(velk_ctx* ctx, unsigned index, const char** name);
/* "trigger-out:no" ... "clock-input:external-40-mhz". */
VELKSDK_API int velk_extsync_option_select(velk_ctx* ctx, const char* name);

/* Chips: chip 0 unless a chip index or a threshold id ("0", "1") names another. */

/* The failed pixels of a configuration from a matrix: their indices, their number, the host's pointer. */
typedef void (*velk_pixel_report_callback)(const uint32_t* indices, size_t count, void* user);

VELKSDK_API int velk_chip_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_chip_id(velk_ctx* ctx, int chip, const char** name);
VELKSDK_API int velk_chip_mode_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_chip_mode_id(velk_ctx* ctx, int row, const char** name);
/* Mode names: "tpx2-cont-evcount-8bit" ... "tpx3-itot-img"; "unknown" is refused by the device (-2). */
VELKSDK_API int velk_chip_mode_select(velk_ctx* ctx, const char* name);
/* Keeps the parameters for the next acquisition start, then selects; a failed selection gives -1. */
VELKSDK_API int velk_chip_mode_select_ex(velk_ctx* ctx, const char* name, const velksdk_acq_params* params);
/* Configures every chip from its configuration file. */
VELKSDK_API int velk_chip_refresh(velk_ctx* ctx);
/* 0 holes collected, 1 electrons collected. */
VELKSDK_API int velk_chip_get_polarity(velk_ctx* ctx, int chip, int* polarity);
/* 1 selects electrons, every other value holes. */
VELKSDK_API int velk_chip_set_polarity(velk_ctx* ctx, int chip, int polarity);
/* format: "xml", "yml" or "yaml". */
VELKSDK_API int velk_load_configuration(velk_ctx* ctx, const char* format, const char* text);
/* Configures chip 0 from a pixel matrix; report (if not null) receives the pixels that failed the
 * digital test, also when the configuration failed. */
VELKSDK_API int velk_load_configuration_matrix(velk_ctx* ctx, const uint8_t* matrix, size_t length,
                                               velk_pixel_report_callback report, void* user);
/* size[0] columns, size[1] rows. */
VELKSDK_API int velk_get_pixel_mask_size(velk_ctx* ctx, uint64_t size[2]);
VELKSDK_API int velk_get_pixel_mask(velk_ctx* ctx, velksdk_chip_pixel_mask* mask, uint64_t* length);
VELKSDK_API int velk_set_pixel_mask(velk_ctx* ctx, const velksdk_chip_pixel_mask* mask);
/* The two counts add to *count. */
VELKSDK_API int velk_chip_dac_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_chip_dac_name(velk_ctx* ctx, int index, const char** name);
VELKSDK_API int velk_chip_dac_value_get(velk_ctx* ctx, const char* name, int* value);
/* A value above 65535 gives -5. */
VELKSDK_API int velk_chip_dac_value_set(velk_ctx* ctx, const char* name, unsigned value);
/* min and max may be null. */
VELKSDK_API int velk_chip_dac_limits(velk_ctx* ctx, const char* name, int* min, int* max);
VELKSDK_API int velk_chip_dac_measure(velk_ctx* ctx, const char* name, float* value);
VELKSDK_API int velk_chip_sense_dac_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_chip_sense_dac_name(velk_ctx* ctx, int index, const char** name);
/* Measures the sense output; the value is dropped. */
VELKSDK_API int velk_chip_sense_dac_sel(velk_ctx* ctx, const char* name);
VELKSDK_API int velk_chip_threshold_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_chip_threshold_id(velk_ctx* ctx, unsigned index, const char** id);
VELKSDK_API int velk_chip_threshold_is_calibrated(velk_ctx* ctx, const char* id, int* calibrated);
VELKSDK_API int velk_chip_threshold_get(velk_ctx* ctx, const char* id, float* kev);
VELKSDK_API int velk_chip_threshold_set(velk_ctx* ctx, const char* id, float kev);
/* min and max in keV; noise the calibration's minimal threshold. */
VELKSDK_API int velk_chip_threshold_range(velk_ctx* ctx, const char* id, float* min, float* max, float* noise);
VELKSDK_API int velk_chip_threshold_raw_get(velk_ctx* ctx, const char* id, uint32_t* value);
VELKSDK_API int velk_chip_threshold_raw_set(velk_ctx* ctx, const char* id, uint32_t value);
VELKSDK_API int velk_chip_threshold_raw_range(velk_ctx* ctx, const char* id, uint32_t* min, uint32_t* max);

/* Monitors, by their legacy ids. */

typedef struct velk_mon_event velk_mon_event;
/* Runs on a library thread; the event record belongs to the context. */
typedef void (*velk_mon_event_callback)(velk_mon_event* event, void* user);

/* One monitor's last change, handed to its callback; valid as long as the context. */
struct velk_mon_event {
    void* user;
    velk_mon_event_callback callback;
    uint8_t is_warning;
    uint8_t is_error;
    uint8_t is_available;
    velksdk_mon_value value;
    const char* id;
    uint32_t type; /* velksdk_mon_type */
};

VELKSDK_API int velk_mon_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_mon_id(velk_ctx* ctx, int index, const char** id);
/* "float" or "int". */
VELKSDK_API int velk_mon_datatype(velk_ctx* ctx, const char* id, const char** type);
VELKSDK_API int velk_mon_fetch_value_float(velk_ctx* ctx, const char* id, float* value);
VELKSDK_API int velk_mon_fetch_value_int(velk_ctx* ctx, const char* id, uint32_t* value);
/* Always the empty text. */
VELKSDK_API int velk_mon_get_last_error(velk_ctx* ctx, const char** text);
/* Registers the monitor's callback, replacing the one before (null: none); at most 64 monitors. */
VELKSDK_API int velk_mon_event_set_onvaluechanged(velk_ctx* ctx, const char* id, velk_mon_event_callback fn,
                                                  void* user);
VELKSDK_API int velk_mon_event_set_onavailabilitychanged(velk_ctx* ctx, const char* id, velk_mon_event_callback fn,
                                                         void* user);
VELKSDK_API int velk_mon_event_id(const velk_mon_event* event, const char** id);
/* "int" or "float". */
VELKSDK_API int velk_mon_event_datatype(const velk_mon_event* event, const char** type);
VELKSDK_API int velk_mon_event_get_value_as_float(const velk_mon_event* event, float* value);
VELKSDK_API int velk_mon_event_get_value_as_int(const velk_mon_event* event, uint32_t* value);
VELKSDK_API int velk_mon_event_is_warning_condition_met(const velk_mon_event* event, int* flag);
VELKSDK_API int velk_mon_event_is_error_condition_met(const velk_mon_event* event, int* flag);
VELKSDK_API int velk_mon_event_is_available(const velk_mon_event* event, int* flag);

/* Power units ("boards"), by name. */

VELKSDK_API int velk_board_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_board_id(velk_ctx* ctx, int index, const char** name);
/* -2 when the unit is powered already. */
VELKSDK_API int velk_board_power_on(velk_ctx* ctx, const char* name);
/* -2 when the unit is not powered. */
VELKSDK_API int velk_board_power_off(velk_ctx* ctx, const char* name);
VELKSDK_API int velk_board_is_powered(velk_ctx* ctx, const char* name, int* powered);

/* Bias sources "BIAS1", "BIAS2". */

VELKSDK_API int velk_bias_supply_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_bias_supply_id(velk_ctx* ctx, unsigned index, const char** id);
VELKSDK_API int velk_bias_get(velk_ctx* ctx, const char* id, float* volts);
VELKSDK_API int velk_bias_set(velk_ctx* ctx, const char* id, float volts);
VELKSDK_API int velk_bias_range(velk_ctx* ctx, const char* id, float* min, float* max);

/* Temperature controllers "PELT1", "PELT2". */

VELKSDK_API int velk_cooling_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_cooling_id(velk_ctx* ctx, unsigned index, const char** id);
/* "DegreeCelsius" or "Percent"; -2 for a unit of another kind. */
VELKSDK_API int velk_cooling_value_unit(velk_ctx* ctx, const char* id, const char** unit);
VELKSDK_API int velk_cooling_get_actual(velk_ctx* ctx, const char* id, float* value);
VELKSDK_API int velk_cooling_get_desired(velk_ctx* ctx, const char* id, float* value);
VELKSDK_API int velk_cooling_set_desired(velk_ctx* ctx, const char* id, float value);
VELKSDK_API int velk_cooling_limits(velk_ctx* ctx, const char* id, float* min, float* max);

/* Memories: the EEPROMs first, then the flash memories, by their ids. */

VELKSDK_API int velk_flash_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_flash_id(velk_ctx* ctx, unsigned index, const char** id);
VELKSDK_API int velk_flash_part_nr(velk_ctx* ctx, const char* id, const char** part);
VELKSDK_API int velk_flash_regions(velk_ctx* ctx, const char* id, int* count);
/* Pages of an EEPROM region, sectors of a flash region. */
VELKSDK_API int velk_flash_sector_count(velk_ctx* ctx, const char* id, unsigned region, int* count);
/* Page size of an EEPROM region, sector size of a flash region. */
VELKSDK_API int velk_flash_sector_size(velk_ctx* ctx, const char* id, unsigned region, int* size);
/* An EEPROM's region numbered sector, or a flash memory's sector numbered across its regions. */
VELKSDK_API int velk_flash_sector_address_range(velk_ctx* ctx, const char* id, unsigned sector, uint32_t* first,
                                                uint32_t* last);
/* Reads *length bytes from the address; *length becomes the number read. */
VELKSDK_API int velk_flash_read(velk_ctx* ctx, const char* id, int address, uint8_t* buffer, size_t* length);
/* Writes an EEPROM range; for a flash memory erases and programs the whole sector that starts at
 * the address (*length its size). */
VELKSDK_API int velk_flash_program(velk_ctx* ctx, const char* id, unsigned address, const uint8_t* buffer,
                                   size_t* length);

/* Component versions, by component name. */

VELKSDK_API int velk_hw_version_count(velk_ctx* ctx, int* count);
VELKSDK_API int velk_hw_version_id(velk_ctx* ctx, unsigned index, const char** name);
VELKSDK_API int velk_hw_version_string(velk_ctx* ctx, const char* name, const char** version);

/* AXI-Lite registers: -3 for an invalid context (or a null value); otherwise the library's own
 * result, not converted: 100 plus the bus operation's error value (100 on success), or a negative
 * code of the velksdk_ interface. */
VELKSDK_API int velk_axi_read(velk_ctx* ctx, uint32_t address, uint32_t* value);
VELKSDK_API int velk_axi_write(velk_ctx* ctx, uint32_t address, uint32_t value);

VELKSDK_END_DECLS

#endif /* VELKSDK_LEGACY_H */
