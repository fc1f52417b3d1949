/**
 * @file trigger.h
 * @brief The trigger that opens the detector's shutter: its modes, their configuration, firing it.
 */
#ifndef VELKSDK_TRIGGER_H
#define VELKSDK_TRIGGER_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** How the shutter opens and closes. */
typedef enum velksdk_trigger_mode {
    /** The library starts one shutter of the configured duration (velksdk_trigger_now). */
    VELKSDK_INT_START_SHUT_DUR = 1,
    /** The library starts continuous shutters; they end at velksdk_acq_abort. */
    VELKSDK_INT_START_CONT = 2,
    /** An external signal starts a shutter of the configured duration. */
    VELKSDK_EXT_START_SHUT_DUR = 3,
    /** The external signal's level opens and closes the shutter. */
    VELKSDK_EXT_START_EXT_STOP_LEVEL = 4,
    /** External edges open and close the shutter. */
    VELKSDK_EXT_START_EXT_STOP_EDGE = 5
} velksdk_trigger_mode;

/** A trigger configuration: 8 bytes. */
typedef struct velksdk_trigger_config {
    velksdk_trigger_mode mode; /**< the trigger mode */
    float shutter_duration;    /**< seconds, above 0 for the modes with a duration (1, 3); otherwise ignored */
} velksdk_trigger_config;

/**
 * @brief Configures the trigger of the device; kept until the device is closed.
 *
 * The wait of velksdk_acq_await_end follows from it (see there).
 *
 * @param handle The context (device open).
 * @param config The configuration; copied, need not outlive the call.
 * @retval VELKSDK_SUCCESS    Configured.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, config is null, the mode is not
 *                            one that both the back-end and the front-end support, or its
 *                            shutter duration is not a positive number of seconds.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EBUSY  An acquisition runs.
 * @retval VELKSDK_ERR_EFAULT The device has no back-end or front-end, or it refused the
 *                            configuration (logged).
 */
VELKSDK_API velksdk_err_code velksdk_trigger_configure(velksdk_dev_ctx* handle, const velksdk_trigger_config* config);

/**
 * @brief Fires the configured internal trigger: opens the shutter of a started acquisition.
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS    Fired.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, no internal trigger is
 *                            configured (external triggers cannot be fired), or firing failed.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The device has no front-end.
 */
VELKSDK_API velksdk_err_code velksdk_trigger_now(velksdk_dev_ctx* handle);

/**
 * @brief The trigger modes that both the back-end and the front-end support, ascending.
 *
 * @param handle     The context.
 * @param modes      The host's array of *mode_count entries.
 * @param mode_count On entry the capacity of modes; on return the number written (more modes than
 *                   room log a warning).
 * @retval VELKSDK_SUCCESS    *mode_count modes are written.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The device has no back-end or front-end.
 */
VELKSDK_API velksdk_err_code velksdk_trigger_list(velksdk_dev_ctx* handle, velksdk_trigger_mode* modes,
                                                  size_t* mode_count);

VELKSDK_END_DECLS

#endif /* VELKSDK_TRIGGER_H */
