/**
 * @file chip.h
 * @brief The Timepix chips of an opened device: information, settings, operational mode,
 *        polarity, user pixel mask, configuration and threshold.
 *
 * A chip's id is its position in the device's list of chips; the chips appear when the front-end
 * unit is powered (power.h). The usual order: velksdk_chip_configure (or
 * velksdk_chip_configure_from_string), then the threshold, then velksdk_chip_set_mode before
 * velksdk_acq_start. The threshold functions need a configured chip.
 *
 * While an acquisition runs, velksdk_chip_set_mode, velksdk_chip_configure and
 * velksdk_chip_configure_from_string are refused with #VELKSDK_ERR_EBUSY.
 */
#ifndef VELKSDK_CHIP_H
#define VELKSDK_CHIP_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** The operation mode of a chip; 0 stands inside records for no mode. */
typedef enum velksdk_chip_mode {
    VELKSDK_EVCOUNT_8_BIT = 1,      /**< Timepix2: event count, 8-bit counters (frames) */
    VELKSDK_EVCOUNT_10_BIT = 2,     /**< Timepix2: event count, 10-bit counters (frames) */
    VELKSDK_EVCOUNT_14_BIT = 3,     /**< Timepix2: event count, 14-bit counters (frames) */
    VELKSDK_ITOT_8_BIT = 4,         /**< Timepix2: integrated ToT, 8-bit counters (frames) */
    VELKSDK_ITOT_10_BIT = 5,        /**< Timepix2: integrated ToT, 10-bit counters (frames) */
    VELKSDK_ITOT_14_BIT = 6,        /**< Timepix2: integrated ToT, 14-bit counters (frames) */
    VELKSDK_TOA_TOT_DD = 7,         /**< Timepix3: data-driven ToA/ToT packets */
    VELKSDK_TOA_TOT_FBZS = 8,       /**< Timepix3: frame-based ToA/ToT, zero-suppressed */
    VELKSDK_ITOT_EVCOUNT_FBZS = 9,  /**< Timepix3: frame-based iToT and event count, zero-suppressed */
    VELKSDK_TOA_TOT_DD_SORTED = 10, /**< Timepix3: data-driven ToA/ToT packets sorted by ToA (host-side processing) */
    VELKSDK_ITOT_EVCOUNT_BIN =
        11, /**< Timepix3: binned scan of iToT and event count with each bin's pixels (host-side processing) */
    VELKSDK_EVCOUNT_IMG = 12, /**< Timepix3: binned scan, per-bin event counts (host-side processing) */
    VELKSDK_ITOT_IMG = 13     /**< Timepix3: binned scan, per-bin iToT sums (host-side processing) */
} velksdk_chip_mode;

/** Which charge carriers the pixels collect. */
typedef enum velksdk_chip_polarity {
    VELKSDK_POL_HOLES_COLLECT = 1,    /**< holes (positive input charge) */
    VELKSDK_POL_ELECTRONS_COLLECT = 2 /**< electrons (negative input charge) */
} velksdk_chip_polarity;

/** One chip: 80 bytes. */
typedef struct velksdk_chip_info {
    char name[10];                       /**< chip signature, zero-terminated; the rest is zero */
    velksdk_chip_mode modes[13];         /**< the chip's modes, then the host-side processing modes; then 0 */
    velksdk_chip_polarity polarities[2]; /**< the polarities it supports; then 0 */
    uint32_t rows;                       /**< pixel rows (256) */
    uint32_t columns;                    /**< pixel columns (256) */
} velksdk_chip_info;

/** A chip's settings: 8 bytes. */
typedef struct velksdk_chip_settings {
    velksdk_chip_polarity polarity; /**< the polarity set */
    velksdk_chip_mode mode;         /**< 0 while no mode was set */
} velksdk_chip_settings;

/** A user pixel mask, one byte per pixel (65536, address row * 256 + column); a nonzero byte
 *  masks the pixel. 16 bytes. The host owns the memory. */
typedef struct velksdk_chip_pixel_mask {
    uint8_t* data;   /**< the host's bytes */
    size_t data_len; /**< their number */
} velksdk_chip_pixel_mask;

/** One chip's threshold range and calibration: 24 bytes. */
typedef struct velksdk_chip_thld_info {
    float kev_min;       /**< lowest keV value velksdk_chip_set_thld accepts */
    float kev_max;       /**< highest keV value velksdk_chip_set_thld accepts */
    float min_threshold; /**< the calibration's minimal threshold, keV */
    uint32_t raw_min;    /**< lowest raw value velksdk_chip_set_raw_thld accepts */
    uint32_t raw_max;    /**< highest raw value velksdk_chip_set_raw_thld accepts */
    bool calibrated;     /**< the keV calibration is not the identity */
} velksdk_chip_thld_info;

/**
 * @brief The number of the device's chips (0 until the front-end unit is powered).
 *
 * @param handle The context.
 * @param count  Receives the number.
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_count(velksdk_dev_ctx* handle, uint8_t* count);

/**
 * @brief Describes the chips in id order: signature, modes, polarities, size.
 *
 * @param handle The context.
 * @param infos  The host's array of *count records.
 * @param count  The capacity of infos (in only: velksdk_chip_get_count gives the number of chips;
 *               records beyond it are not written, more chips than room log a warning).
 * @retval VELKSDK_SUCCESS    The records of min(*count, chips) chips are filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT A chip's information could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_info(velksdk_dev_ctx* handle, velksdk_chip_info* infos, uint8_t* count);

/**
 * @brief The polarity and mode of each chip, in id order.
 *
 * @param handle   The context.
 * @param settings The host's array of *count records.
 * @param count    The capacity of settings (in only).
 * @retval VELKSDK_SUCCESS    The records of min(*count, chips) chips are filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT A chip's polarity could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_settings(velksdk_dev_ctx* handle, velksdk_chip_settings* settings,
                                                       uint8_t* count);

/**
 * @brief Selects the operation mode: sets the pipelines' bit depth, the first chip's mode and
 *        every acquisition's pixel depth, in this order.
 *
 * The next velksdk_acq_start runs in this mode. Nothing is changed while an acquisition runs.
 *
 * @param handle The context.
 * @param mode   One of the modes velksdk_chip_get_info lists for the chip.
 * @retval VELKSDK_SUCCESS    The mode is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, there is no chip (front-end not
 *                            powered), or the chip or an acquisition refused the mode.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EBUSY  An acquisition runs.
 * @retval VELKSDK_ERR_EFAULT The device's pipelines could not be set (logged).
 */
VELKSDK_API velksdk_err_code velksdk_chip_set_mode(velksdk_dev_ctx* handle, velksdk_chip_mode mode);

/**
 * @brief Sets which charge carriers the chip collects.
 *
 * @param handle   The context.
 * @param chip     The chip's id.
 * @param polarity The polarity.
 * @retval VELKSDK_SUCCESS    Set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, no chip has this id, or the
 *                            polarity is not one of the enumeration.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The chip refused it (logged).
 */
VELKSDK_API velksdk_err_code velksdk_chip_set_polarity(velksdk_dev_ctx* handle, uint8_t chip,
                                                       velksdk_chip_polarity polarity);

/**
 * @brief Copies the chip's user pixel mask into the host's bytes.
 *
 * @param handle The context.
 * @param chip   The chip's id.
 * @param mask   The host's buffer: min(mask->data_len, 65536) bytes are written to mask->data;
 *               data_len is not changed.
 * @retval VELKSDK_SUCCESS    Copied.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, mask or mask->data is null, or
 *                            no chip has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The mask could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip,
                                                         velksdk_chip_pixel_mask* mask);

/**
 * @brief Sets the chip's user pixel mask; it is merged into the chip's pixel configuration.
 *
 * @param handle The context.
 * @param chip   The chip's id.
 * @param mask   65536 bytes (mask->data_len must be 65536); read during the call only.
 * @retval VELKSDK_SUCCESS    Set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, mask or mask->data is null, or
 *                            no chip has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The mask has another length, or writing it failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_chip_set_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip,
                                                         const velksdk_chip_pixel_mask* mask);

/**
 * @brief Configures the chip from the configuration file of the working directory.
 *
 * Resets the chip, writes its default pixel configuration and applies the file
 * "./<signature>.yaml", ".yml" or ".xml" (the first one that is valid): its DACs, its pixel
 * matrix and its threshold calibration. Without one the chip keeps its defaults (logged as a
 * warning) and an identity calibration.
 *
 * @param handle The context.
 * @param chip   The chip's id.
 * @retval VELKSDK_SUCCESS    Configured.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or no chip has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EBUSY  An acquisition runs.
 * @retval VELKSDK_ERR_EFAULT The reset, a write or the file's contents failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_chip_configure(velksdk_dev_ctx* handle, uint8_t chip);

/**
 * @brief As velksdk_chip_configure with the configuration given as text.
 *
 * @param handle   The context.
 * @param chip     The chip's id.
 * @param contents The configuration in one of the YAML or XML forms of the files; read during the
 *                 call only.
 * @retval VELKSDK_SUCCESS    Configured.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, contents is null or not a valid
 *                            configuration, or no chip has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EBUSY  An acquisition runs.
 * @retval VELKSDK_ERR_EFAULT The reset or a write failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_chip_configure_from_string(velksdk_dev_ctx* handle, uint8_t chip,
                                                                const char* contents);

/**
 * @brief The chip's threshold in keV, through its calibration.
 *
 * @param handle The context.
 * @param chip   The chip's id.
 * @param kev    Receives the threshold.
 * @retval VELKSDK_SUCCESS    *kev is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, kev is null, or no configured
 *                            chip has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The threshold could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_thld(velksdk_dev_ctx* handle, uint8_t chip, float* kev);

/**
 * @brief Sets the chip's threshold in keV, through its calibration.
 *
 * @param handle The context.
 * @param chip   The chip's id.
 * @param kev    The threshold, inside [kev_min, kev_max] of velksdk_chip_get_thld_info.
 * @retval VELKSDK_SUCCESS    Set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or no configured chip has this
 *                            id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The value is outside the range or not finite, or writing failed.
 */
VELKSDK_API velksdk_err_code velksdk_chip_set_thld(velksdk_dev_ctx* handle, uint8_t chip, float kev);

/**
 * @brief The chip's threshold as the raw DAC value.
 *
 * @param handle    The context.
 * @param chip      The chip's id.
 * @param raw_value Receives the value.
 * @retval VELKSDK_SUCCESS    *raw_value is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, raw_value is null, or no
 *                            configured chip has this id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The threshold could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t* raw_value);

/**
 * @brief Sets the chip's threshold as the raw DAC value.
 *
 * @param handle    The context.
 * @param chip      The chip's id.
 * @param raw_value The value, inside [raw_min, raw_max] of velksdk_chip_get_thld_info.
 * @retval VELKSDK_SUCCESS    Set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or no configured chip has this
 *                            id.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The value is outside the range, or writing failed.
 */
VELKSDK_API velksdk_err_code velksdk_chip_set_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t raw_value);

/**
 * @brief The threshold range and calibration of each chip, in id order.
 *
 * @param handle     The context.
 * @param thld_infos The host's array of *chip_count records.
 * @param chip_count On entry the capacity of thld_infos; on return the number of records filled.
 * @retval VELKSDK_SUCCESS    *chip_count records are filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT A chip is not configured yet, or its range could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_chip_get_thld_info(velksdk_dev_ctx* handle, velksdk_chip_thld_info* thld_infos,
                                                        uint8_t* chip_count);

VELKSDK_END_DECLS

#endif /* VELKSDK_CHIP_H */
