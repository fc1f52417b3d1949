// The legacy monitor functions: monitors by their legacy ids, their values and their change
// callbacks with the context's event records.

#include <climits>

#include "legacy_context.hpp"
#include "velksdk/internal/devices.h"

namespace velk::legacy {
namespace {

// Resolves a legacy monitor id through the SDK. The caller's index is written only on success, so
// a failed lookup leaves it as it was, and the SDK's error comes back already converted to a
// legacy code.
int MonitorIndex(velk_ctx* ctx, const char* id, int& index) {
    int found = -1;
    if (const int code = velksdk_mon_legacy_id_to_idx(&ctx->handle, id, &found); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    index = found;
    return kOk;
}

// Runs for each value delivery with the record that Register handed over as the user pointer.
// Flags and value are copied into the record before the user's callback is called, because the
// velk_mon_event getters read the record and not the SDK's arguments.
void OnValue(const velksdk_mon_on_value_changed_args* args, void* user) {
    auto* event = static_cast<velk_mon_event*>(user);
    event->is_warning = args->flags->is_warning ? 1 : 0;
    event->is_error = args->flags->is_error ? 1 : 0;
    event->is_available = args->flags->is_available ? 1 : 0;
    event->value = args->value;
    // Register accepts a null callback: the record is still kept up to date, but nobody is told.
    if (event->callback != nullptr) event->callback(event, event->user);
}

// Only the availability changes here; the record's value, warning and error fields keep what they
// held.
void OnAvailability(const velksdk_mon_on_avail_changed_args* args, void* user) {
    auto* event = static_cast<velk_mon_event*>(user);
    event->is_available = args->is_available ? 1 : 0;
    if (event->callback != nullptr) event->callback(event, event->user);
}

// Stand in while a record is rewritten: once they are registered, no delivery reads the record.
void IgnoreValue(const velksdk_mon_on_value_changed_args*, void*) {}
void IgnoreAvailability(const velksdk_mon_on_avail_changed_args*, void*) {}

// The shape shared by the SDK's two callback setters, which lets Register serve both kinds of
// event.
template <typename Fn>
using Setter = velksdk_err_code (*)(velksdk_dev_ctx*, uint32_t, Fn, void*);

// Binds a callback to one monitor by filling its slot in the given record array and passing that
// slot's address to the SDK. Each monitor has one slot per array, so a second registration
// replaces the first. The array must outlive the registration, since the adapter writes through
// that address.
template <typename Fn>
int Register(velk_ctx* ctx, const char* id, velk_mon_event_callback fn, void* user, velk_mon_event* events,
             Setter<Fn> set, Fn ignore, Fn adapter) {
    int index = 0;
    if (const int code = MonitorIndex(ctx, id, index); code != kOk) return code;
    // The index selects a slot in the record array, so it is bounded by kMonitorEvents and not by
    // the number of monitors. The negative case must be caught before the cast to unsigned.
    if (index < 0 || index >= kMonitorEvents) return kInvalid;
    const auto monitor = static_cast<uint32_t>(index);
    // Type and id are looked up before anything is replaced: if either lookup fails, the earlier
    // registration and its record stay as they were.
    velksdk_mon_info info{};
    if (const int code = velksdk_mon_get_info(&ctx->handle, monitor, &info); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // The record keeps the SDK's id string, not the caller's, which may be gone once this call
    // returns.
    const char* legacy_id = nullptr;
    if (const int code = velksdk_mon_idx_to_legacy_id(&ctx->handle, index, &legacy_id); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // The record an earlier registration hands to its adapter is rewritten only after that
    // registration was replaced.
    if (const int code = set(&ctx->handle, monitor, ignore, nullptr); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    velk_mon_event& event = events[index];
    event.user = user;
    event.callback = fn;
    event.type = static_cast<uint32_t>(info.type);
    event.id = legacy_id;
    // The adapter is registered last, when the record is complete. If this step fails, the
    // ignoring callback stays registered and the earlier callback is no longer called.
    return ConvertErrCode(set(&ctx->handle, monitor, adapter, &event));
}

}  // namespace
}  // namespace velk::legacy

using namespace velk::legacy;

extern "C" {

// The SDK counts in unsigned 32 bits and the legacy interface in int, so a count above INT_MAX is
// reported as INT_MAX instead of turning negative.
VELKSDK_API int velk_mon_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint32_t n = 0;
    if (const int code = velksdk_mon_get_count(&ctx->handle, &n); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    *count = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return kOk;
}

VELKSDK_API int velk_mon_id(velk_ctx* ctx, int index, const char** id) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint32_t n = 0;
    if (const int code = velksdk_mon_get_count(&ctx->handle, &n); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    // With 12 monitors, 0 to 11 pass and 12 gives kInvalid.
    if (index < 0 || static_cast<uint32_t>(index) >= n) return kInvalid;
    return ConvertErrCode(velksdk_mon_idx_to_legacy_id(&ctx->handle, index, id));
}

// The result points to a string literal, so the caller neither frees nor copies it. Types other
// than VELKSDK_MON_FLOAT read as "int".
VELKSDK_API int velk_mon_datatype(velk_ctx* ctx, const char* id, const char** type) {
    if (!IsCtxValid(ctx) || id == nullptr || type == nullptr) return kInvalid;
    int index = 0;
    if (const int code = MonitorIndex(ctx, id, index); code != kOk) return code;
    velksdk_mon_info info{};
    if (const int code = velksdk_mon_get_info(&ctx->handle, static_cast<uint32_t>(index), &info);
        code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    *type = info.type == VELKSDK_MON_FLOAT ? "float" : "int";
    return kOk;
}

// Reads the monitor now, without needing a registration. The f member is returned with no
// conversion and no look at the monitor's type, so callers ask velk_mon_datatype first which of
// the two fetch functions fits.
VELKSDK_API int velk_mon_fetch_value_float(velk_ctx* ctx, const char* id, float* value) {
    if (!IsCtxValid(ctx) || id == nullptr || value == nullptr) return kInvalid;
    int index = 0;
    if (const int code = MonitorIndex(ctx, id, index); code != kOk) return code;
    velksdk_mon_value read{};
    const int code = velksdk_mon_get_value(&ctx->handle, static_cast<uint32_t>(index), &read);
    // On failure the caller's value is left untouched.
    if (code == VELKSDK_SUCCESS) *value = read.f;
    return ConvertErrCode(code);
}

// The counterpart for integer monitors: the same path, but the i member is returned.
VELKSDK_API int velk_mon_fetch_value_int(velk_ctx* ctx, const char* id, uint32_t* value) {
    if (!IsCtxValid(ctx) || id == nullptr || value == nullptr) return kInvalid;
    int index = 0;
    if (const int code = MonitorIndex(ctx, id, index); code != kOk) return code;
    velksdk_mon_value read{};
    const int code = velksdk_mon_get_value(&ctx->handle, static_cast<uint32_t>(index), &read);
    if (code == VELKSDK_SUCCESS) *value = read.i;
    return ConvertErrCode(code);
}

// A null fn is allowed and silences the monitor's value events without giving up the record.
VELKSDK_API int velk_mon_event_set_onvaluechanged(velk_ctx* ctx, const char* id, velk_mon_event_callback fn,
                                                  void* user) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    return Register<velksdk_mon_on_value_changed_fn>(ctx, id, fn, user, ctx->value_events,
                                                     &velksdk_mon_set_value_changed_cb, &IgnoreValue, &OnValue);
}

// Uses its own record array, so one monitor can have a value callback and an availability callback
// with different user pointers.
VELKSDK_API int velk_mon_event_set_onavailabilitychanged(velk_ctx* ctx, const char* id, velk_mon_event_callback fn,
                                                         void* user) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    return Register<velksdk_mon_on_avail_changed_fn>(ctx, id, fn, user, ctx->avail_events,
                                                     &velksdk_mon_set_avail_changed_cb, &IgnoreAvailability,
                                                     &OnAvailability);
}

// The event getters only read the record and never ask the device.
VELKSDK_API int velk_mon_event_id(const velk_mon_event* event, const char** id) {
    if (event == nullptr || id == nullptr) return kInvalid;
    *id = event->id;
    return kOk;
}

VELKSDK_API int velk_mon_event_datatype(const velk_mon_event* event, const char** type) {
    if (event == nullptr || type == nullptr) return kInvalid;
    *type = event->type == VELKSDK_MON_INT ? "int" : "float";
    return kOk;
}

// Gives the value stored by the latest value delivery; as with the fetch functions, the caller
// picks the getter that matches the type.
VELKSDK_API int velk_mon_event_get_value_as_float(const velk_mon_event* event, float* value) {
    if (event == nullptr || value == nullptr) return kInvalid;
    *value = event->value.f;
    return kOk;
}

VELKSDK_API int velk_mon_event_get_value_as_int(const velk_mon_event* event, uint32_t* value) {
    if (event == nullptr || value == nullptr) return kInvalid;
    *value = event->value.i;
    return kOk;
}

VELKSDK_API int velk_mon_event_is_warning_condition_met(const velk_mon_event* event, int* flag) {
    if (event == nullptr || flag == nullptr) return kInvalid;
    *flag = event->is_warning;
    return kOk;
}

VELKSDK_API int velk_mon_event_is_error_condition_met(const velk_mon_event* event, int* flag) {
    if (event == nullptr || flag == nullptr) return kInvalid;
    *flag = event->is_error;
    return kOk;
}

// Both adapters set this field, so it is current in either kind of record.
VELKSDK_API int velk_mon_event_is_available(const velk_mon_event* event, int* flag) {
    if (event == nullptr || flag == nullptr) return kInvalid;
    *flag = event->is_available;
    return kOk;
}

}  // extern "C"
