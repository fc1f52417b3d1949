/*
 * The Timepix chips of an opened device: information, settings, operational mode, polarity, user
 * pixel mask, configuration and threshold. A chip's id is its position in the device's list of
 * chips; the chips appear when the front-end unit is powered.
 */
#ifndef VELKSDK_CHIP_H
#define VELKSDK_CHIP_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* 0 stands inside records for no mode. */
typedef enum velksdk_chip_mode {
    VELKSDK_EVCOUNT_8_BIT = 1,
    VELKSDK_EVCOUNT_10_BIT = 2,
    VELKSDK_EVCOUNT_14_BIT = 3,
    VELKSDK_ITOT_8_BIT = 4,
    VELKSDK_ITOT_10_BIT = 5,
    VELKSDK_ITOT_14_BIT = 6,
    VELKSDK_TOA_TOT_DD = 7,
    VELKSDK_TOA_TOT_FBZS = 8,
    VELKSDK_ITOT_EVCOUNT_FBZS = 9,
    VELKSDK_TOA_TOT_DD_SORTED = 10,
    VELKSDK_ITOT_EVCOUNT_BIN = 11,
    VELKSDK_EVCOUNT_IMG = 12,
    VELKSDK_ITOT_IMG = 13
} velksdk_chip_mode;

typedef enum velksdk_chip_polarity {
    VELKSDK_POL_HOLES_COLLECT = 1,
    VELKSDK_POL_ELECTRONS_COLLECT = 2
} velksdk_chip_polarity;

/* One chip: 80 bytes. */
typedef struct velksdk_chip_info {
    char name[10];                     /* chip signature, zero-terminated; the rest is zero */
    velksdk_chip_mode modes[13];       /* the chip's modes, then the host-side processing modes; then 0 */
    velksdk_chip_polarity polarities[2]; /* then 0 */
    uint32_t rows;
    uint32_t columns;
} velksdk_chip_info;

/* 8 bytes. */
typedef struct velksdk_chip_settings {
    velksdk_chip_polarity polarity;
    velksdk_chip_mode mode; /* 0 while no mode was set */
} velksdk_chip_settings;

/* One byte per pixel (65536); a nonzero byte masks the pixel. 16 bytes. */
typedef struct velksdk_chip_pixel_mask {
    uint8_t* data;
    size_t data_len;
} velksdk_chip_pixel_mask;

/* One chip's threshold range and calibration: 24 bytes. */
typedef struct velksdk_chip_thld_info {
    float kev_min;       /* lowest keV value velksdk_chip_set_thld accepts */
    float kev_max;       /* highest */
    float min_threshold; /* the calibration's minimal threshold, keV */
    uint32_t raw_min;    /* lowest raw value velksdk_chip_set_raw_thld accepts */
    uint32_t raw_max;    /* highest */
    bool calibrated;     /* the keV calibration is not the identity */
} velksdk_chip_thld_info;

VELKSDK_API velksdk_err_code velksdk_chip_get_count(velksdk_dev_ctx* handle, uint8_t* count);
/* *count is the capacity of infos (in only); velksdk_chip_get_count gives the number of chips. */
VELKSDK_API velksdk_err_code velksdk_chip_get_info(velksdk_dev_ctx* handle, velksdk_chip_info* infos, uint8_t* count);
/* *count is the capacity of settings (in only). */
VELKSDK_API velksdk_err_code velksdk_chip_get_settings(velksdk_dev_ctx* handle, velksdk_chip_settings* settings,
                                                       uint8_t* count);
/*
 * Sets the pipelines' bit depth, the first chip's mode and every acquisition's pixel depth; refused
 * (-16) while an acquisition runs.
 */
VELKSDK_API velksdk_err_code velksdk_chip_set_mode(velksdk_dev_ctx* handle, velksdk_chip_mode mode);
VELKSDK_API velksdk_err_code velksdk_chip_set_polarity(velksdk_dev_ctx* handle, uint8_t chip,
                                                       velksdk_chip_polarity polarity);
/* Copies min(mask->data_len, 65536) bytes; data_len is not changed. */
VELKSDK_API velksdk_err_code velksdk_chip_get_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip,
                                                         velksdk_chip_pixel_mask* mask);
/* The mask must have 65536 bytes; it is merged into the chip's pixel configuration. */
VELKSDK_API velksdk_err_code velksdk_chip_set_pixel_mask(velksdk_dev_ctx* handle, uint8_t chip,
                                                         const velksdk_chip_pixel_mask* mask);

/*
 * Resets the chip, writes its default pixel configuration and applies the configuration file
 * "./<signature>.yaml", ".yml" or ".xml" of the working directory (the first one that is valid);
 * without one the chip keeps its defaults. Refused (-16) while an acquisition runs.
 */
VELKSDK_API velksdk_err_code velksdk_chip_configure(velksdk_dev_ctx* handle, uint8_t chip);
/* As velksdk_chip_configure with the configuration given as text. */
VELKSDK_API velksdk_err_code velksdk_chip_configure_from_string(velksdk_dev_ctx* handle, uint8_t chip,
                                                                const char* contents);

VELKSDK_API velksdk_err_code velksdk_chip_get_thld(velksdk_dev_ctx* handle, uint8_t chip, float* kev);
VELKSDK_API velksdk_err_code velksdk_chip_set_thld(velksdk_dev_ctx* handle, uint8_t chip, float kev);
VELKSDK_API velksdk_err_code velksdk_chip_get_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t* raw_value);
VELKSDK_API velksdk_err_code velksdk_chip_set_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t raw_value);
/* On entry *chip_count is the capacity of thld_infos; on return the number of records filled. */
VELKSDK_API velksdk_err_code velksdk_chip_get_thld_info(velksdk_dev_ctx* handle, velksdk_chip_thld_info* thld_infos,
                                                        uint8_t* chip_count);

VELKSDK_END_DECLS

#endif /* VELKSDK_CHIP_H */
