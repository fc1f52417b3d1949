/* The caller-allocated context handle. */
#ifndef VELKSDK_CONTEXT_H
#define VELKSDK_CONTEXT_H

#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* Size and alignment of the handle block. */
#define VELKSDK_DEV_CTX_SIZE 1024
#define VELKSDK_DEV_CTX_ALIGN 16

/*
 * Opaque block of 1024 bytes owned by the host, in which the library builds the state of one
 * device context. Its first four bytes hold "VELK" while a context lives in it. The block is
 * aligned to 16 bytes so that the context can be built in it wherever the host places it, also
 * inside another structure; a host that allocates it dynamically must keep that alignment
 * (malloc does on 64-bit Linux). A live block must never be copied or moved.
 */
typedef struct velksdk_dev_ctx {
    VELKSDK_ALIGNAS(VELKSDK_DEV_CTX_ALIGN) uint8_t context[VELKSDK_DEV_CTX_SIZE];
} velksdk_dev_ctx;

/*
 * Builds a context in the block for the device the locator names: "usb:sn:" followed by the
 * device's 8-character serial number, or "usb:ix:" followed by its position among the attached
 * devices. No device is needed yet. A block that holds a live context must be released first.
 */
VELKSDK_API velksdk_err_code velksdk_ctx_create(velksdk_dev_ctx* handle, const char* locator);
/* Destroys the context (its device closes); afterwards the block holds no context. */
VELKSDK_API velksdk_err_code velksdk_ctx_release(velksdk_dev_ctx* handle);

/* Finds, inspects and connects the device of the context's locator and loads its items. */
VELKSDK_API velksdk_err_code velksdk_dev_open(velksdk_dev_ctx* handle);
/* Disconnects and drops the context's device. */
VELKSDK_API velksdk_err_code velksdk_dev_close(velksdk_dev_ctx* handle);
/* Whether the context's device is connected (false without a device). */
VELKSDK_API velksdk_err_code velksdk_dev_is_open(velksdk_dev_ctx* handle, bool* is_open);

VELKSDK_END_DECLS

#endif /* VELKSDK_CONTEXT_H */
