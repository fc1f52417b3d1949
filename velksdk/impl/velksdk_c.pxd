# Declarations of the C interface of libvelksdk that the extension modules call.

from libc.stdint cimport uint8_t, uint16_t, uint32_t, uint64_t
from libcpp cimport bool as cbool


cdef extern from "<string.h>" nogil:
    size_t strnlen(const char* s, size_t maxlen)


cdef extern from "<stdlib.h>" nogil:
    void* aligned_alloc(size_t alignment, size_t size)


cdef extern from "velksdk/error.h" nogil:
    ctypedef enum velksdk_err_code:
        VELKSDK_SUCCESS
        VELKSDK_ERR_ENOMEM
        VELKSDK_ERR_EFAULT
        VELKSDK_ERR_EBUSY
        VELKSDK_ERR_ENODEV
        VELKSDK_ERR_EINVAL
        VELKSDK_ERR_BAD_STATE


cdef extern from "velksdk/context.h" nogil:
    enum:
        VELKSDK_DEV_CTX_SIZE
        VELKSDK_DEV_CTX_ALIGN
    ctypedef struct velksdk_dev_ctx:
        pass
    velksdk_err_code velksdk_ctx_create(velksdk_dev_ctx* handle, const char* locator)
    velksdk_err_code velksdk_ctx_release(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_dev_open(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_dev_close(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_dev_is_open(velksdk_dev_ctx* handle, cbool* is_open)


cdef extern from "velksdk/enumeration.h" nogil:
    ctypedef struct velksdk_enum_info:
        char serial[16]
        char product[64]
        char connection_string[16]
        char instance_path[64]
    velksdk_err_code velksdk_enum_get_info(velksdk_enum_info* infos, size_t* info_count)
    velksdk_err_code velksdk_dev_get_info(velksdk_dev_ctx* handle, velksdk_enum_info* properties)


cdef extern from "velksdk/power.h" nogil:
    ctypedef struct velksdk_dev_unit_info:
        uint8_t id
        char name[64]
    velksdk_err_code velksdk_dev_get_unit_count(velksdk_dev_ctx* handle, uint8_t* count)
    velksdk_err_code velksdk_dev_get_unit_info(velksdk_dev_ctx* handle, velksdk_dev_unit_info* unit_infos,
                                               uint8_t* count)
    velksdk_err_code velksdk_dev_power_up_unit(velksdk_dev_ctx* handle, uint8_t id)
    velksdk_err_code velksdk_dev_power_down_unit(velksdk_dev_ctx* handle, uint8_t id)
    velksdk_err_code velksdk_dev_is_unit_powered(velksdk_dev_ctx* handle, uint8_t id, cbool* is_powered)
    velksdk_err_code velksdk_dev_power_up(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_dev_power_down(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_dev_is_powered(velksdk_dev_ctx* handle, cbool* is_powered)


cdef extern from "velksdk/bias.h" nogil:
    ctypedef struct velksdk_bias_info:
        float min
        float max
    velksdk_err_code velksdk_bias_get_count(velksdk_dev_ctx* handle, uint8_t* count)
    velksdk_err_code velksdk_bias_get_info(velksdk_dev_ctx* handle, velksdk_bias_info* infos, uint8_t* count)
    velksdk_err_code velksdk_bias_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value)
    velksdk_err_code velksdk_bias_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value)
    velksdk_err_code velksdk_bias_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value)


cdef extern from "velksdk/scripting.h" nogil:
    velksdk_err_code velksdk_script_execute(velksdk_dev_ctx* handle, const char* script)


cdef extern from "velksdk/monitor.h" nogil:
    ctypedef enum velksdk_mon_type:
        VELKSDK_MON_INT
        VELKSDK_MON_FLOAT
    ctypedef struct velksdk_mon_range_float:
        float min
        float max
    ctypedef struct velksdk_mon_range_int:
        uint32_t min
        uint32_t max
    ctypedef union velksdk_mon_range:
        velksdk_mon_range_float f
        velksdk_mon_range_int i
    ctypedef union velksdk_mon_value:
        uint32_t i
        float f
    ctypedef struct velksdk_mon_info:
        const char* name
        velksdk_mon_type type
        velksdk_mon_range range
    ctypedef struct velksdk_mon_flags:
        cbool is_warning
        cbool is_error
        cbool is_available
    ctypedef struct velksdk_mon_on_avail_changed_args:
        const velksdk_mon_info* info
        cbool is_available
        uint32_t timestamp
    ctypedef struct velksdk_mon_on_value_changed_args:
        const velksdk_mon_info* info
        const velksdk_mon_flags* flags
        velksdk_mon_value value
        uint32_t timestamp
    ctypedef void (*velksdk_mon_on_avail_changed_fn)(const velksdk_mon_on_avail_changed_args* args, void* user)
    ctypedef void (*velksdk_mon_on_value_changed_fn)(const velksdk_mon_on_value_changed_args* args, void* user)
    velksdk_err_code velksdk_mon_get_count(velksdk_dev_ctx* handle, uint32_t* count)
    velksdk_err_code velksdk_mon_get_info(velksdk_dev_ctx* handle, uint32_t index, velksdk_mon_info* mon_info)
    velksdk_err_code velksdk_mon_get_value(velksdk_dev_ctx* handle, uint32_t index, velksdk_mon_value* mon_value)
    velksdk_err_code velksdk_mon_set_avail_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                      velksdk_mon_on_avail_changed_fn fn, void* user)
    velksdk_err_code velksdk_mon_set_value_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                      velksdk_mon_on_value_changed_fn fn, void* user)


cdef extern from "velksdk/chip.h" nogil:
    ctypedef enum velksdk_chip_mode:
        VELKSDK_EVCOUNT_8_BIT
        VELKSDK_EVCOUNT_10_BIT
        VELKSDK_EVCOUNT_14_BIT
        VELKSDK_ITOT_8_BIT
        VELKSDK_ITOT_10_BIT
        VELKSDK_ITOT_14_BIT
        VELKSDK_TOA_TOT_DD
        VELKSDK_TOA_TOT_FBZS
        VELKSDK_ITOT_EVCOUNT_FBZS
        VELKSDK_TOA_TOT_DD_SORTED
        VELKSDK_ITOT_EVCOUNT_BIN
        VELKSDK_EVCOUNT_IMG
        VELKSDK_ITOT_IMG
    ctypedef enum velksdk_chip_polarity:
        pass
    ctypedef struct velksdk_chip_info:
        char name[10]
        velksdk_chip_mode modes[13]
        velksdk_chip_polarity polarities[2]
        uint32_t rows
        uint32_t columns
    ctypedef struct velksdk_chip_settings:
        velksdk_chip_polarity polarity
        velksdk_chip_mode mode
    ctypedef struct velksdk_chip_pixel_mask:
        uint8_t* data
        size_t data_len
    ctypedef struct velksdk_chip_thld_info:
        float kev_min
        float kev_max
        float min_threshold
        uint32_t raw_min
        uint32_t raw_max
        cbool calibrated
    velksdk_err_code velksdk_chip_get_count(velksdk_dev_ctx* handle, uint8_t* count)
    velksdk_err_code velksdk_chip_get_info(velksdk_dev_ctx* handle, velksdk_chip_info* infos, uint8_t* count)
    velksdk_err_code velksdk_chip_get_settings(velksdk_dev_ctx* handle, velksdk_chip_settings* settings,
                                               uint8_t* count)
    velksdk_err_code velksdk_chip_set_mode(velksdk_dev_ctx* handle, velksdk_chip_mode mode)
    velksdk_err_code velksdk_chip_set_polarity(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_polarity polarity)
    velksdk_err_code velksdk_chip_get_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip, velksdk_chip_pixel_mask* mask)
    velksdk_err_code velksdk_chip_set_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip,
                                                 const velksdk_chip_pixel_mask* mask)
    velksdk_err_code velksdk_chip_configure(velksdk_dev_ctx* handle, uint8_t chip)
    velksdk_err_code velksdk_chip_get_thld(velksdk_dev_ctx* handle, uint8_t chip, float* kev)
    velksdk_err_code velksdk_chip_set_thld(velksdk_dev_ctx* handle, uint8_t chip, float kev)
    velksdk_err_code velksdk_chip_get_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t* raw_value)
    velksdk_err_code velksdk_chip_set_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t raw_value)
    velksdk_err_code velksdk_chip_get_thld_info(velksdk_dev_ctx* handle, velksdk_chip_thld_info* thld_infos,
                                                uint8_t* chip_count)


cdef extern from "velksdk/acquisition.h" nogil:
    ctypedef enum velksdk_acq_mode_flag:
        VELKSDK_ACQ_MODE_RAW
        VELKSDK_ACQ_MODE_PROCESSED
    ctypedef void (*velksdk_acq_callback)(velksdk_dev_ctx* handle, void* user)
    ctypedef struct velksdk_acq_halbrin_params:
        uint32_t width
        uint32_t height
        uint64_t dwell_time
    ctypedef union velksdk_acq_params:
        velksdk_acq_halbrin_params halbrin
    ctypedef struct velksdk_acq_tessiv_packet:
        uint32_t address
        uint32_t tot
        uint64_t toa
    ctypedef struct velksdk_acq_tpx3_tdc_toa:
        const uint64_t* timestamps
        uint64_t count
    ctypedef struct velksdk_acq_tpx3_acq_toa_tot:
        const velksdk_acq_tessiv_packet* packets
        uint64_t packet_count
        uint64_t shutter_time
        velksdk_acq_tpx3_tdc_toa* tdcs
        uint64_t tdc_count
    ctypedef struct velksdk_acq_pellory:
        uint32_t address
        uint32_t itot
        uint64_t evcount
    ctypedef struct velksdk_acq_tpx3_itot_fragment:
        const uint64_t* binned_itots
        uint64_t count
    ctypedef struct velksdk_acq_tpx3_evcount_fragment:
        const uint64_t* binned_evcounts
        uint64_t count
    ctypedef struct velksdk_acq_tpx3_bin_packet:
        uint32_t address
        uint32_t count
        uint32_t itot
    ctypedef struct velksdk_acq_tpx3_bin:
        const velksdk_acq_tpx3_bin_packet* packets
        uint64_t count
    ctypedef struct velksdk_tpx3_acq_itot_evcount_bins:
        velksdk_acq_tpx3_itot_fragment itot_fragment
        velksdk_acq_tpx3_evcount_fragment evcount_fragment
        const velksdk_acq_tpx3_bin* bins
        uint64_t bin_count
    velksdk_err_code velksdk_acq_start(velksdk_dev_ctx* handle, velksdk_acq_callback callback,
                                       velksdk_acq_mode_flag mode, const velksdk_acq_params* params, void* user)
    velksdk_err_code velksdk_acq_await_end(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_acq_abort(velksdk_dev_ctx* handle)
    velksdk_err_code velksdk_acq_get_tessiv_packets(velksdk_dev_ctx* handle, velksdk_acq_tpx3_acq_toa_tot* buffer)
    velksdk_err_code velksdk_acq_get_pellory_packets(velksdk_dev_ctx* handle, const velksdk_acq_pellory** buffer,
                                                     uint64_t* count)
    velksdk_err_code velksdk_acq_get_pellory_bins(velksdk_dev_ctx* handle, velksdk_tpx3_acq_itot_evcount_bins* buffer)
    velksdk_err_code velksdk_acq_get_tpx3_itot_fragment(velksdk_dev_ctx* handle,
                                                        velksdk_acq_tpx3_itot_fragment* buffer)
    velksdk_err_code velksdk_acq_get_tpx3_evcount_fragment(velksdk_dev_ctx* handle,
                                                           velksdk_acq_tpx3_evcount_fragment* buffer)


cdef extern from "velksdk/trigger.h" nogil:
    ctypedef enum velksdk_trigger_mode:
        pass
    ctypedef struct velksdk_trigger_config:
        velksdk_trigger_mode mode
        float shutter_duration
    velksdk_err_code velksdk_trigger_configure(velksdk_dev_ctx* handle, const velksdk_trigger_config* config)
    velksdk_err_code velksdk_trigger_now(velksdk_dev_ctx* handle)


cdef extern from "velksdk/extsync.h" nogil:
    ctypedef enum velksdk_extsync_option:
        pass
    velksdk_err_code velksdk_extsync_configure(velksdk_dev_ctx* handle, velksdk_extsync_option* list, size_t count)


cdef extern from "velksdk/version.h" nogil:
    const uint16_t* velksdk_version_get()
