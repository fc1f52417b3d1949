/* Host scripts in the context's Lua state. */
#ifndef VELKSDK_SCRIPTING_H
#define VELKSDK_SCRIPTING_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/*
 * Runs a Lua script on the calling thread in the context's Lua state, where the opened device is
 * the global `device`. Not while another call on the same context runs Lua (power units do).
 */
VELKSDK_API velksdk_err_code velksdk_script_execute(velksdk_dev_ctx* handle, const char* script);

VELKSDK_END_DECLS

#endif /* VELKSDK_SCRIPTING_H */
