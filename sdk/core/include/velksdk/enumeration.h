/* The attached devices and the description of one device. */
#ifndef VELKSDK_ENUMERATION_H
#define VELKSDK_ENUMERATION_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* One device. Every text is zero-terminated and cut to its array; unused bytes are zero. */
typedef struct velksdk_enum_info {
    char serial[16];            /* USB serial number */
    char product[64];           /* USB product text */
    char connection_string[16]; /* "usb:sn:" and the serial: the locator that opens this device */
    char instance_path[64];     /* USB path: bus, port and address joined by dots */
} velksdk_enum_info;

/*
 * Describes the attached devices, needing no context. On entry *info_count is the capacity of
 * infos; on return the number of records filled (devices that cannot be read are skipped).
 */
VELKSDK_API velksdk_err_code velksdk_enum_get_info(velksdk_enum_info* infos, size_t* info_count);

/* Describes the context's opened device. */
VELKSDK_API velksdk_err_code velksdk_dev_get_info(velksdk_dev_ctx* handle, velksdk_enum_info* properties);

VELKSDK_END_DECLS

#endif /* VELKSDK_ENUMERATION_H */
