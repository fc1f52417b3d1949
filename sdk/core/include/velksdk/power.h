/**
 * @file power.h
 * @brief The power units of an opened device.
 *
 * A unit's id is its position in the device's list of units (velksdk_dev_get_unit_info). Powering
 * a unit up adds the modules that need its power: the back-end unit brings the flash memories,
 * the front-end unit the chips and acquisitions. Powering it down removes them again.
 *
 * Every call that changes power (velksdk_dev_power_up, velksdk_dev_power_down,
 * velksdk_dev_power_up_unit, velksdk_dev_power_down_unit):
 * - is refused with #VELKSDK_ERR_EBUSY while an acquisition runs (abort or await it first);
 * - is refused with #VELKSDK_ERR_BAD_STATE from inside a data, log or monitor callback;
 * - runs the unit's Lua script on the calling thread, so no other call on the context may overlap.
 */
#ifndef VELKSDK_POWER_H
#define VELKSDK_POWER_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** One power unit: 65 bytes, no padding. */
typedef struct velksdk_dev_unit_info {
    uint8_t id;    /**< the unit's id: its position in the list */
    char name[64]; /**< zero-terminated, cut to the array; unused bytes are zero */
} velksdk_dev_unit_info;

/**
 * @brief The number of the device's power units.
 *
 * @param handle The context.
 * @param count  Receives the number (at most 255).
 * @retval VELKSDK_SUCCESS    *count is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or count is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The device has no power unit.
 */
VELKSDK_API velksdk_err_code velksdk_dev_get_unit_count(velksdk_dev_ctx* handle, uint8_t* count);

/**
 * @brief Describes the power units in id order.
 *
 * More units than room fill the array and log a warning.
 *
 * @param handle     The context.
 * @param unit_infos The host's array of *count records.
 * @param count      On entry the capacity of unit_infos; on return the number of records filled.
 * @retval VELKSDK_SUCCESS    *count records are filled.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 */
VELKSDK_API velksdk_err_code velksdk_dev_get_unit_info(velksdk_dev_ctx* handle, velksdk_dev_unit_info* unit_infos,
                                                       uint8_t* count);

/**
 * @brief Powers one unit up and adds the modules that need it (chips, memories, acquisitions).
 *
 * @param handle The context.
 * @param id     The unit's id.
 * @retval VELKSDK_SUCCESS       The unit is powered.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_EBUSY     The unit is powered already, or an acquisition runs.
 * @retval VELKSDK_ERR_EFAULT    No unit has this id, or its state could not be read, or the
 *                               power-up failed (logged).
 * @retval VELKSDK_ERR_BAD_STATE Called from inside a data, log or monitor callback.
 */
VELKSDK_API velksdk_err_code velksdk_dev_power_up_unit(velksdk_dev_ctx* handle, uint8_t id);

/**
 * @brief Powers one unit down and removes the modules that needed it.
 *
 * @param handle The context.
 * @param id     The unit's id.
 * @retval VELKSDK_SUCCESS       The unit is off.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_EBUSY     An acquisition runs.
 * @retval VELKSDK_ERR_EFAULT    No unit has this id, or its state could not be read, or the
 *                               power-down failed (logged).
 * @retval VELKSDK_ERR_BAD_STATE The unit is not powered, or the call came from inside a data, log
 *                               or monitor callback.
 */
VELKSDK_API velksdk_err_code velksdk_dev_power_down_unit(velksdk_dev_ctx* handle, uint8_t id);

/**
 * @brief Whether one unit is powered.
 *
 * @param handle     The context.
 * @param id         The unit's id.
 * @param is_powered Receives the state (false when it could not be read).
 * @retval VELKSDK_SUCCESS    *is_powered is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or is_powered is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT No unit has this id, or its state could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_dev_is_unit_powered(velksdk_dev_ctx* handle, uint8_t id, bool* is_powered);

/**
 * @brief Powers every unit up in id order; units powered already are skipped.
 *
 * Stops at the first unit that fails, with that unit's code; the units before it stay powered.
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS       Every unit is powered.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_EBUSY     Every unit was powered already, or an acquisition runs.
 * @retval VELKSDK_ERR_EFAULT    A unit failed to power up (logged).
 * @retval VELKSDK_ERR_BAD_STATE Called from inside a data, log or monitor callback.
 */
VELKSDK_API velksdk_err_code velksdk_dev_power_up(velksdk_dev_ctx* handle);

/**
 * @brief Powers every unit down in reverse id order; units off already are skipped.
 *
 * Stops at the first unit that fails, with that unit's code.
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS       Every unit is off.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_EBUSY     An acquisition runs.
 * @retval VELKSDK_ERR_EFAULT    A unit failed to power down (logged).
 * @retval VELKSDK_ERR_BAD_STATE Every unit was off already, or the call came from inside a data,
 *                               log or monitor callback.
 */
VELKSDK_API velksdk_err_code velksdk_dev_power_down(velksdk_dev_ctx* handle);

/**
 * @brief Whether every unit is powered.
 *
 * @param handle     The context.
 * @param is_powered Receives true when every unit is powered (false on failure).
 * @retval VELKSDK_SUCCESS    *is_powered is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or is_powered is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT A unit's state could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_dev_is_powered(velksdk_dev_ctx* handle, bool* is_powered);

VELKSDK_END_DECLS

#endif /* VELKSDK_POWER_H */
