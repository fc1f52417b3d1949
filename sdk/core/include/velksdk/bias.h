/*
 * Sensor bias and temperature controllers of an opened device. A bias source's id is its position
 * in the device's list of bias sources, a temperature controller's id its position in the list of
 * controllers.
 */
#ifndef VELKSDK_BIAS_H
#define VELKSDK_BIAS_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* The settable voltage range of one bias source, volts: 8 bytes. */
typedef struct velksdk_bias_info {
    float min;
    float max;
} velksdk_bias_info;

/* The settable range of one temperature controller, in its unit: 12 bytes. */
typedef struct velksdk_temp_ctrl_info {
    float min;
    float max;
    uint32_t unit; /* 1 degrees Celsius, 2 percent of the cooler drive */
} velksdk_temp_ctrl_info;

VELKSDK_API velksdk_err_code velksdk_bias_get_count(velksdk_dev_ctx* handle, uint8_t* count);
/* On entry *count is the capacity of infos; on return the number of records filled. */
VELKSDK_API velksdk_err_code velksdk_bias_get_info(velksdk_dev_ctx* handle, velksdk_bias_info* infos, uint8_t* count);
/* The voltage last set. */
VELKSDK_API velksdk_err_code velksdk_bias_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value);
/* Sets the nearest whole volt; a value outside the range (or not finite) is refused. */
VELKSDK_API velksdk_err_code velksdk_bias_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value);
/* The measured voltage. */
VELKSDK_API velksdk_err_code velksdk_bias_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value);

VELKSDK_API velksdk_err_code velksdk_temp_get_count(velksdk_dev_ctx* handle, uint8_t* count);
/* On entry *count is the capacity of infos; on return the number of records filled. */
VELKSDK_API velksdk_err_code velksdk_temp_get_info(velksdk_dev_ctx* handle, velksdk_temp_ctrl_info* infos,
                                                   size_t* count);
/* The set point. */
VELKSDK_API velksdk_err_code velksdk_temp_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value);
/* A value outside the range (or not finite) is refused; 0 is always accepted. */
VELKSDK_API velksdk_err_code velksdk_temp_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value);
/* The measured value; the set point for a controller without a sensor. */
VELKSDK_API velksdk_err_code velksdk_temp_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value);

VELKSDK_END_DECLS

#endif /* VELKSDK_BIAS_H */
