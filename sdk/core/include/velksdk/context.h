/**
 * @file context.h
 * @brief The caller-allocated context handle: creating and releasing it, opening and closing its
 *        device.
 *
 * A context is the state of one device as the library holds it: its locator, its Lua state, its
 * logger thread and, once opened, the device. The host owns the memory (a velksdk_dev_ctx block,
 * on its stack, in a structure or allocated); the library builds the context in it with
 * velksdk_ctx_create and destroys it with velksdk_ctx_release. Every other function takes the
 * block's address.
 *
 * Calls on one context must not overlap from two threads (velksdk_acq_abort aside, see
 * acquisition.h).
 */
#ifndef VELKSDK_CONTEXT_H
#define VELKSDK_CONTEXT_H

#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** Size of the handle block in bytes. */
#define VELKSDK_DEV_CTX_SIZE 1024
/** Alignment of the handle block in bytes. */
#define VELKSDK_DEV_CTX_ALIGN 16

/**
 * @brief Opaque block of 1024 bytes owned by the host, in which the library builds the state of
 *        one device context.
 *
 * Its first four bytes hold "VELK" while a context lives in it. The block is aligned to 16 bytes
 * so that the context can be built in it wherever the host places it, also inside another
 * structure; a host that allocates it dynamically must keep that alignment (malloc does on 64-bit
 * Linux). A live block must never be copied or moved. Zero it before the first
 * velksdk_ctx_create, so that it holds no stale "VELK".
 */
typedef struct velksdk_dev_ctx {
    /** The library's memory; the host never reads or writes it. */
    VELKSDK_ALIGNAS(VELKSDK_DEV_CTX_ALIGN) uint8_t context[VELKSDK_DEV_CTX_SIZE];
} velksdk_dev_ctx;

/**
 * @brief Builds a context in the block for the device the locator names.
 *
 * No device is needed yet: the locator is looked up by velksdk_dev_open. The context starts its
 * logger thread; release it with velksdk_ctx_release.
 *
 * @param handle  The host's block; must not hold a live context (release that one first).
 * @param locator "usb:sn:" followed by the device's 8-character serial number, or "usb:ix:"
 *                followed by its position among the attached devices (as velksdk_enum_get_info
 *                lists them). Copied: it need not outlive the call.
 * @retval VELKSDK_SUCCESS       The block holds the new context.
 * @retval VELKSDK_ERR_EINVAL    handle or locator is null, or the locator is not valid.
 * @retval VELKSDK_ERR_EBUSY     The block already holds a live context.
 */
VELKSDK_API velksdk_err_code velksdk_ctx_create(velksdk_dev_ctx* handle, const char* locator);

/**
 * @brief Destroys the context; afterwards the block holds no context and may be reused or freed.
 *
 * A running acquisition is stopped and joined first, an opened device is closed, the Lua state
 * and the logger go. No callback of the context runs after this returned.
 *
 * @param handle The block holding the context.
 * @retval VELKSDK_SUCCESS       Released.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_BAD_STATE Called from inside a data, log or monitor callback (it would wait
 *                               for its own thread); nothing is released.
 */
VELKSDK_API velksdk_err_code velksdk_ctx_release(velksdk_dev_ctx* handle);

/**
 * @brief Finds, inspects and connects the device of the context's locator and loads its items.
 *
 * A device in its boot loader is booted first. Afterwards the device's power units, EEPROMs and
 * monitors are there; the chips, flash memories and acquisitions appear when the units are
 * powered (power.h).
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS       The device is open.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context, or the device is a known
 *                               board of a version the library does not drive.
 * @retval VELKSDK_ERR_ENODEV    No attached device matches the locator.
 * @retval VELKSDK_ERR_EBUSY     The device is open already.
 * @retval VELKSDK_ERR_EFAULT    The device is no board the library knows, or inspecting,
 *                               connecting or loading it failed (logged).
 */
VELKSDK_API velksdk_err_code velksdk_dev_open(velksdk_dev_ctx* handle);

/**
 * @brief Disconnects and drops the context's device; the context stays and may open again.
 *
 * A running acquisition is stopped and joined first; no data or monitor callback runs after this
 * returned. Handles of the device (monitor names and the like) are invalid afterwards.
 *
 * @param handle The context.
 * @retval VELKSDK_SUCCESS       Closed.
 * @retval VELKSDK_ERR_EINVAL    handle is null or holds no context.
 * @retval VELKSDK_ERR_ENODEV    The context has no device.
 * @retval VELKSDK_ERR_EFAULT    The device's epilogue or the disconnection failed (logged).
 * @retval VELKSDK_ERR_BAD_STATE Called from inside a data, log or monitor callback; nothing is
 *                               closed.
 */
VELKSDK_API velksdk_err_code velksdk_dev_close(velksdk_dev_ctx* handle);

/**
 * @brief Whether the context's device is connected.
 *
 * @param handle  The context.
 * @param is_open Receives true when connected, false when not or without a device.
 * @retval VELKSDK_SUCCESS    *is_open is set.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or is_open is null.
 * @retval VELKSDK_ERR_EFAULT The connection state could not be read.
 */
VELKSDK_API velksdk_err_code velksdk_dev_is_open(velksdk_dev_ctx* handle, bool* is_open);

VELKSDK_END_DECLS

#endif /* VELKSDK_CONTEXT_H */
