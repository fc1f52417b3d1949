/**
 * @file scripting.h
 * @brief Host scripts in the context's Lua state.
 */
#ifndef VELKSDK_SCRIPTING_H
#define VELKSDK_SCRIPTING_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/**
 * @brief Runs a Lua 5.4 script on the calling thread in the context's Lua state.
 *
 * The opened device is the global `device`; the SDK's libraries (`Std`, `Log`, `Usb`) are loaded.
 * Not while another call on the same context runs Lua (power units do): calls on one context must
 * not overlap. A script's error is logged with its message.
 *
 * @param handle The context.
 * @param script The script's text (zero-terminated).
 * @retval VELKSDK_SUCCESS    The script ran to its end.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, script is null, or the script
 *                            failed (it did not compile or raised an error).
 * @retval VELKSDK_ERR_EFAULT The context has no Lua state.
 */
VELKSDK_API velksdk_err_code velksdk_script_execute(velksdk_dev_ctx* handle, const char* script);

VELKSDK_END_DECLS

#endif /* VELKSDK_SCRIPTING_H */
