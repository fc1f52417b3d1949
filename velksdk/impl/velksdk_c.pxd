# Declarations of the C interface of libvelksdk that the extension modules call.

from libc.stdint cimport uint8_t, uint32_t, uint64_t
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
        pass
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
