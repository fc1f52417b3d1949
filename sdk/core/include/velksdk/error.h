/* Result codes of the C interface: 0 or a negated errno number. */
#ifndef VELKSDK_ERROR_H
#define VELKSDK_ERROR_H

#include "velksdk/defs.h"

VELKSDK_BEGIN_DECLS

typedef enum velksdk_err_code {
    VELKSDK_SUCCESS = 0,
    /* Out of memory; declared for hosts, no function of this version returns it. */
    VELKSDK_ERR_ENOMEM = -12,
    /* A module or device operation failed, a needed module or id is missing, or the call threw. */
    VELKSDK_ERR_EFAULT = -14,
    /* Already running, connected or powered. */
    VELKSDK_ERR_EBUSY = -16,
    /* The context has no opened device, or no device matches the locator. */
    VELKSDK_ERR_ENODEV = -19,
    /* Bad handle, null pointer or unusable argument. */
    VELKSDK_ERR_EINVAL = -22,
    /* The device is not in the state the call needs. */
    VELKSDK_ERR_BAD_STATE = -5001
} velksdk_err_code;

VELKSDK_END_DECLS

#endif /* VELKSDK_ERROR_H */
