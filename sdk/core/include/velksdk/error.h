/**
 * @file error.h
 * @brief Result codes of the C interface: 0 or a negated errno number.
 *
 * Every `velksdk_` function but velksdk_version_get returns one of these codes. Every failure is
 * also logged (see log.h) with a line that tells what failed and why; a code alone never is the
 * whole story. The rules every function follows:
 *
 * - A null handle, or a block that holds no live context (never created, or released), gives
 *   #VELKSDK_ERR_EINVAL and changes nothing.
 * - A null pointer where a result or an argument is expected gives #VELKSDK_ERR_EINVAL.
 * - A function that needs the device gives #VELKSDK_ERR_ENODEV while the context has none
 *   (before velksdk_dev_open, after velksdk_dev_close).
 * - A failure of the device, of its transport, or a module the device lacks gives
 *   #VELKSDK_ERR_EFAULT; so does an exception inside the library (its text is logged).
 * - A call that would change what a running acquisition uses is refused with
 *   #VELKSDK_ERR_EBUSY: velksdk_chip_set_mode, velksdk_chip_configure,
 *   velksdk_chip_configure_from_string, velksdk_trigger_configure, velksdk_acq_start, and the
 *   power calls (velksdk_dev_power_up, velksdk_dev_power_down, velksdk_dev_power_up_unit,
 *   velksdk_dev_power_down_unit).
 * - A call that would end or wait for the thread it runs on is refused with
 *   #VELKSDK_ERR_BAD_STATE inside a library callback (data, log or monitor callback):
 *   velksdk_dev_close, velksdk_ctx_release, the power calls and velksdk_acq_await_end.
 */
#ifndef VELKSDK_ERROR_H
#define VELKSDK_ERROR_H

#include "velksdk/defs.h"

VELKSDK_BEGIN_DECLS

/** The result of a `velksdk_` function. */
typedef enum velksdk_err_code {
    /** The call did what it was asked. */
    VELKSDK_SUCCESS = 0,
    /** Out of memory; declared for hosts, no function of this version returns it. */
    VELKSDK_ERR_ENOMEM = -12,
    /** A module or device operation failed, a needed module or id is missing, a wait timed out,
     *  or the call threw inside the library. */
    VELKSDK_ERR_EFAULT = -14,
    /** Already running, connected or powered, or refused while an acquisition runs. */
    VELKSDK_ERR_EBUSY = -16,
    /** The context has no opened device, or no device matches the locator. */
    VELKSDK_ERR_ENODEV = -19,
    /** Bad handle, null pointer or unusable argument. */
    VELKSDK_ERR_EINVAL = -22,
    /** The device is not in the state the call needs, or the call is not allowed on the thread of
     *  a library callback. */
    VELKSDK_ERR_BAD_STATE = -5001
} velksdk_err_code;

VELKSDK_END_DECLS

#endif /* VELKSDK_ERROR_H */
