// The host's log function and host scripts in the context's Lua state.

#include "api_utils.hpp"
#include "velk/sdk/logger.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velksdk/internal/api.h"
#include "velksdk/log.h"
#include "velksdk/scripting.h"

namespace velk::sdk {

namespace {

// Lets a C host route log output to its own function and run Lua in the context's interpreter.
// Each exported function hands its handle, a worker from the anonymous namespace and its arguments
// to ApiCall, and the worker picks the error code. The workers test the host's pointer first and
// return EINVAL when it is null, then take the logger or the Lua state from the context and return
// EFAULT when that is null.
velksdk_err_code SetLogCallback(Context* context, velksdk_log_fn fn, const velksdk_log_fmt* fmt, void* user_data) {
    if (IsNullParameter(fmt, "fmt")) return VELKSDK_ERR_EINVAL;
    Logger* logger = context->GetLogger();
    if (logger == nullptr) return VELKSDK_ERR_EFAULT;
    logger->RegisterUserCallback(fn, user_data, fmt);
    return VELKSDK_SUCCESS;
}

velksdk_err_code ExecuteScript(Context* context, const char* script) {
    if (IsNullParameter(script, "script")) return VELKSDK_ERR_EINVAL;
    LuaState* lua = context->Lua();
    if (lua == nullptr) return VELKSDK_ERR_EFAULT;
    // The result of RunUserScript tests true on failure, so a failing script and a null script
    // both give EINVAL.
    return lua->RunUserScript(script) ? VELKSDK_ERR_EINVAL : VELKSDK_SUCCESS;
}

// The host receives the raw interpreter pointer as void*, and on an error return *state is not
// written.
velksdk_err_code GetScriptState(Context* context, void** state) {
    if (IsNullParameter(state, "state")) return VELKSDK_ERR_EINVAL;
    LuaState* lua = context->Lua();
    if (lua == nullptr) return VELKSDK_ERR_EFAULT;
    *state = lua->Inner().Raw();
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

velksdk_err_code velksdk_log_set_cb(velksdk_dev_ctx* handle, velksdk_log_fn fn, const velksdk_log_fmt* fmt,
                                    void* user_data) {
    return ApiCall<true>(handle, velk::sdk::SetLogCallback, velk::sdk::SourceLocation::current(), fn, fmt, user_data);
}

velksdk_err_code velksdk_script_execute(velksdk_dev_ctx* handle, const char* script) {
    return ApiCall<true>(handle, velk::sdk::ExecuteScript, velk::sdk::SourceLocation::current(), script);
}

velksdk_err_code velksdk_get_script_state(velksdk_dev_ctx* handle, void** state) {
    return ApiCall<true>(handle, velk::sdk::GetScriptState, velk::sdk::SourceLocation::current(), state);
}

}  // extern "C"
