// The legacy trigger and external synchronisation functions: modes and options by name.

#include <cmath>
#include <cstring>
#include <iterator>

#include "legacy_context.hpp"

namespace velk::legacy {
namespace {

// Indexed by mode value minus 1, so the order must follow velksdk_trigger_mode: value 3 is
// "hardware-start-shutter-duration" at index 2.
constexpr const char* kTriggerModes[] = {
    "software-start-shutter-duration",   "software-start-shutter-duration-continuous",
    "hardware-start-shutter-duration",   "hardware-start-hardware-stop:level",
    "hardware-start-hardware-stop:edge",
};
// Also the size of the arrays the SDK fills, so a name added to the table enlarges them too.
constexpr int kTriggerModeCount = static_cast<int>(std::size(kTriggerModes));

// Indexed by option value minus 1.
constexpr const char* kExtsyncOptions[] = {
    "trigger-out:no",
    "trigger-out:level",
    "trigger-out:edge",
    "trigger-out:pulse",
    "ready-in:no",
    "ready-in:yes",
    "ready-out:no",
    "ready-out:yes",
    "input-polarity:active-high",
    "input-polarity:active-low",
    "output-polarity:active-high",
    "output-polarity:active-low",
    "clock-output:no",
    "clock-output:yes",
    "clock-input:internal-200-mhz",
    "clock-input:external-40-mhz",
};
constexpr int kExtsyncOptionCount = static_cast<int>(std::size(kExtsyncOptions));

// Count goes in as the capacity of the array and comes back as the number of modes the SDK lists.
// The array reference makes the compiler reject a buffer of another size.
int ListTriggerModes(velk_ctx* ctx, velksdk_trigger_mode (&modes)[kTriggerModeCount], size_t& count) {
    count = kTriggerModeCount;
    if (const int code = velksdk_trigger_list(&ctx->handle, modes, &count); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // A reported count above the capacity is cut down, so that callers can index the array with
    // anything below count.
    if (count > kTriggerModeCount) count = kTriggerModeCount;
    return kOk;
}

// Works like ListTriggerModes, with room for the 16 named options.
int ListExtsyncOptions(velk_ctx* ctx, velksdk_extsync_option (&options)[kExtsyncOptionCount], size_t& count) {
    count = kExtsyncOptionCount;
    if (const int code = velksdk_extsync_list(&ctx->handle, options, &count); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    if (count > kExtsyncOptionCount) count = kExtsyncOptionCount;
    return kOk;
}

// Sends the whole stored trigger, so mode and duration must be written to the context before this
// is called.
int Configure(velk_ctx* ctx) { return ConvertErrCode(velksdk_trigger_configure(&ctx->handle, &ctx->trigger)); }

}  // namespace
}  // namespace velk::legacy

using namespace velk::legacy;

extern "C" {

// Counts the modes the SDK lists for this context, which may be fewer than the names in the table.
VELKSDK_API int velk_trigger_mode_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    velksdk_trigger_mode modes[kTriggerModeCount] = {};
    size_t n = 0;
    if (const int code = ListTriggerModes(ctx, modes, n); code != kOk) return code;
    *count = static_cast<int>(n);
    return kOk;
}

VELKSDK_API int velk_trigger_mode_id(velk_ctx* ctx, unsigned index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    velksdk_trigger_mode modes[kTriggerModeCount] = {};
    size_t n = 0;
    if (const int code = ListTriggerModes(ctx, modes, n); code != kOk) return code;
    if (index >= n) return kInvalid;
    // The index counts within the SDK's list, not within the table: if the list is {1, 3}, index 1
    // gives mode 3 and so the name at table index 2. A mode without a name gives kFailed.
    const int mode = modes[index];
    if (mode < 1 || mode > kTriggerModeCount) return kFailed;
    *name = kTriggerModes[mode - 1];
    return kOk;
}

VELKSDK_API int velk_trigger_mode_select(velk_ctx* ctx, const char* name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    int mode = 0;
    for (int i = 0; i < kTriggerModeCount; ++i)
        if (std::strcmp(kTriggerModes[i], name) == 0) mode = i + 1;
    // A name that is no mode changes nothing.
    if (mode == 0) return kInvalid;
    // The mode is stored before it is configured and stays stored even if the configuration fails.
    ctx->trigger.mode = static_cast<velksdk_trigger_mode>(mode);
    if (mode == VELKSDK_EXT_START_EXT_STOP_LEVEL || mode == VELKSDK_EXT_START_EXT_STOP_EDGE) {
        // The hardware stops the shutter: the duration is not used, and stays 0 for later modes.
        ctx->trigger.shutter_duration = 0;
        return Configure(ctx);
    }
    // An infinite duration counts as not yet set: the mode is kept and the call succeeds without
    // reaching the SDK. A duration of 0 is finite and is sent, so after a hardware-stop mode the
    // caller sets a duration before choosing a timed mode.
    if (std::isinf(ctx->trigger.shutter_duration)) return kOk;  // configured once a duration is set
    return Configure(ctx);
}

VELKSDK_API int velk_trigger_set_shutter_duration(velk_ctx* ctx, float seconds) {
    if (!IsCtxValid(ctx)) return kInvalid;
    // NaN needs its own test because NaN < 0 is false. A refused value leaves the stored duration
    // unchanged.
    if (std::isnan(seconds) || seconds < 0) return kBadArgument;
    ctx->trigger.shutter_duration = seconds;
    // Mode and duration may come in either order: 0.001 set while the mode is still 0 is only
    // stored, and velk_trigger_mode_select sends it later.
    if (std::isinf(seconds) || static_cast<int>(ctx->trigger.mode) == 0) return kOk;
    return Configure(ctx);
}

VELKSDK_API int velk_trigger(velk_ctx* ctx) {
    if (!IsCtxValid(ctx)) return kInvalid;
    return ConvertErrCode(velksdk_trigger_now(&ctx->handle));
}

VELKSDK_API int velk_extsync_option_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    velksdk_extsync_option options[kExtsyncOptionCount] = {};
    size_t n = 0;
    if (const int code = ListExtsyncOptions(ctx, options, n); code != kOk) return code;
    *count = static_cast<int>(n);
    return kOk;
}

// Maps a position in the SDK's list to a name in the same way as velk_trigger_mode_id.
VELKSDK_API int velk_extsync_option_id(velk_ctx* ctx, unsigned index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    velksdk_extsync_option options[kExtsyncOptionCount] = {};
    size_t n = 0;
    if (const int code = ListExtsyncOptions(ctx, options, n); code != kOk) return code;
    if (index >= n) return kInvalid;
    const int value = options[index];
    if (value < 1 || value > kExtsyncOptionCount) return kFailed;
    *name = kExtsyncOptions[value - 1];
    return kOk;
}

// Applies one option at once. Unlike the trigger settings, nothing is kept in the context, so
// several options take one call each.
VELKSDK_API int velk_extsync_option_select(velk_ctx* ctx, const char* name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    for (int i = 0; i < kExtsyncOptionCount; ++i) {
        if (std::strcmp(kExtsyncOptions[i], name) != 0) continue;
        // The table position gives the option value: "ready-in:no" at index 4 is option 5.
        velksdk_extsync_option option = static_cast<velksdk_extsync_option>(i + 1);
        return ConvertErrCode(velksdk_extsync_configure(&ctx->handle, &option, 1));
    }
    // Reached only when no name matched exactly, case included; the SDK has not been called.
    return kInvalid;
}

}  // extern "C"
