/**
 * @file enumeration.h
 * @brief The attached devices and the description of one device.
 */
#ifndef VELKSDK_ENUMERATION_H
#define VELKSDK_ENUMERATION_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** One device. Every text is zero-terminated and cut to its array; unused bytes are zero. */
typedef struct velksdk_enum_info {
    char serial[16];            /**< USB serial number */
    char product[64];           /**< USB product text */
    char connection_string[16]; /**< "usb:sn:" and the serial: the locator that opens this device */
    char instance_path[64];     /**< USB path: bus, port and address joined by dots */
} velksdk_enum_info;

/**
 * @brief Describes the attached devices, needing no context.
 *
 * May be called from any thread. More devices than room fill the array and log a warning.
 *
 * @param infos      The host's array of *info_count records; filled from the start.
 * @param info_count On entry the capacity of infos; on return the number of records filled
 *                   (devices that cannot be read are skipped).
 * @retval VELKSDK_SUCCESS    *info_count records are filled (0 when nothing is attached).
 * @retval VELKSDK_ERR_EINVAL infos or info_count is null.
 * @retval VELKSDK_ERR_EFAULT The USB devices could not be listed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_enum_get_info(velksdk_enum_info* infos, size_t* info_count);

/**
 * @brief Describes the context's opened device.
 *
 * @param handle     The context.
 * @param properties Receives the description.
 * @retval VELKSDK_SUCCESS       *properties is filled.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context, or properties is null.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_BAD_STATE The device has no USB properties.
 * @retval VELKSDK_ERR_EFAULT    The properties could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_dev_get_info(velksdk_dev_ctx* handle, velksdk_enum_info* properties);

VELKSDK_END_DECLS

#endif /* VELKSDK_ENUMERATION_H */
