/**
 * @file bias.h
 * @brief Sensor bias and temperature controllers of an opened device.
 *
 * A bias source's id is its position in the device's list of bias sources, a temperature
 * controller's id its position in the list of controllers. The legacy interface names the same
 * sources "BIAS1", "BIAS2" and the controllers "PELT1", "PELT2".
 */
#ifndef VELKSDK_BIAS_H
#define VELKSDK_BIAS_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** The settable voltage range of one bias source, volts: 8 bytes. */
typedef struct velksdk_bias_info {
    float min; /**< lowest settable voltage */
    float max; /**< highest settable voltage */
} velksdk_bias_info;

/** The settable range of one temperature controller, in its unit: 12 bytes. */
typedef struct velksdk_temp_ctrl_info {
    float min;     /**< lowest set point */
    float max;     /**< highest set point */
    uint32_t unit; /**< 1 degrees Celsius, 2 percent of the cooler drive */
} velksdk_temp_ctrl_info;

/**
 * @brief The number of bias sources.
 *
 * @param handle The context.
 * @param count  Receives the number.
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 */
VELKSDK_API velksdk_err_code velksdk_bias_get_count(velksdk_dev_ctx* handle, uint8_t* count);

/**
 * @brief The voltage range of each bias source, in id order.
 *
 * @param handle The context.
 * @param infos  The host's array of *count records.
 * @param count  On entry the capacity of infos; on return the number of records filled.
 * @retval VELKSDK_SUCCESS    *count records are filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT A range could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_bias_get_info(velksdk_dev_ctx* handle, velksdk_bias_info* infos, uint8_t* count);

/**
 * @brief The voltage last set.
 *
 * @param handle The context.
 * @param id     The bias source's id.
 * @param value  Receives volts.
 * @retval VELKSDK_SUCCESS    *value is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or value is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No source has this id, or the value could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_bias_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value);

/**
 * @brief Sets the bias voltage to the nearest whole volt.
 *
 * @param handle The context.
 * @param id     The bias source's id.
 * @param value  Volts, inside the source's range.
 * @retval VELKSDK_SUCCESS    Set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No source has this id, the value is outside the range or not finite,
 *                            or the device refused it (logged).
 */
VELKSDK_API velksdk_err_code velksdk_bias_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value);

/**
 * @brief The measured bias voltage.
 *
 * @param handle The context.
 * @param id     The bias source's id.
 * @param value  Receives volts.
 * @retval VELKSDK_SUCCESS    *value is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or value is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No source has this id, or the measurement failed.
 */
VELKSDK_API velksdk_err_code velksdk_bias_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value);

/**
 * @brief The number of temperature controllers.
 *
 * @param handle The context.
 * @param count  Receives the number.
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 */
VELKSDK_API velksdk_err_code velksdk_temp_get_count(velksdk_dev_ctx* handle, uint8_t* count);

/**
 * @brief The range and unit of each temperature controller, in id order.
 *
 * @param handle The context.
 * @param infos  The host's array of *count records.
 * @param count  On entry the capacity of infos; on return the number of records filled.
 * @retval VELKSDK_SUCCESS    *count records are filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT A range could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_temp_get_info(velksdk_dev_ctx* handle, velksdk_temp_ctrl_info* infos,
                                                   size_t* count);

/**
 * @brief The controller's set point, in its unit.
 *
 * @param handle The context.
 * @param id     The controller's id.
 * @param value  Receives the set point.
 * @retval VELKSDK_SUCCESS    *value is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or value is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No controller has this id, or the value could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_temp_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value);

/**
 * @brief Sets the controller's set point, in its unit; 0 (off) is always accepted.
 *
 * @param handle The context.
 * @param id     The controller's id.
 * @param value  The set point, inside the controller's range, or 0.
 * @retval VELKSDK_SUCCESS    Set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No controller has this id, the value is outside the range or not
 *                            finite, or the device refused it (logged).
 */
VELKSDK_API velksdk_err_code velksdk_temp_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value);

/**
 * @brief The controller's measured value; the set point for a controller without a sensor.
 *
 * @param handle The context.
 * @param id     The controller's id.
 * @param value  Receives the value, in the controller's unit.
 * @retval VELKSDK_SUCCESS    *value is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or value is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No controller has this id, or the measurement failed.
 */
VELKSDK_API velksdk_err_code velksdk_temp_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value);

VELKSDK_END_DECLS

#endif /* VELKSDK_BIAS_H */
