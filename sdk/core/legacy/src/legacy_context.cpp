// The legacy context, device, property, enumeration, version, logging and scripting functions.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "legacy_context.hpp"
#include "velk/version_numbers.h"
#include "velksdk/log.h"
#include "velksdk/scripting.h"

namespace velk::legacy {

// Gives hosts a C interface in which a velk_ctx wraps one velksdk_ handle and most work is passed
// on to that handle. velk_ctx_new makes the record, velk_dev_open points it at a device, and
// velk_ctx_delete releases the handle before the memory. Functions that take a context test it
// with IsCtxValid first, and failures of the velksdk_ calls are folded by ConvertErrCode into a
// few negative codes, so different causes can share one result. Texts from the property getters
// live in the context's device_info and change with the next successful refresh. Log lines travel
// from the logger through LogAdapter to the host's function.
int ConvertErrCode(int code) noexcept {
    switch (code) {
        case VELKSDK_SUCCESS: return kOk;
        case VELKSDK_ERR_BAD_STATE:
        case VELKSDK_ERR_EBUSY:
        case VELKSDK_ERR_EFAULT: return kNotSupported;
        case VELKSDK_ERR_EINVAL: return kBadArgument;
        case VELKSDK_ERR_ENODEV: return kInvalid;
        case VELKSDK_ERR_ENOMEM: return kNoMemory;
        default: return kFailed;
    }
}

// A function-local static is built on first use, once even when threads race, so the lock does not
// depend on the initialisation order of other source files.
std::mutex& TablesMutex() {
    static std::mutex mutex;
    return mutex;
}

namespace {

constexpr const char* kManufacturer = "Velkora";
constexpr std::uint16_t kVendorId = 0x1209;
constexpr std::uint16_t kProductId = 0xAD0E;
constexpr const char* kAcquisitionChannels[] = {"raw", "1"};

// Runs for each log line with the LogPair given at registration as its user pointer, and unpacks
// the host's function and pointer from it.
void LogAdapter(const char* text, velksdk_log_severity severity, void* user) {
    const auto* pair = static_cast<const LogPair*>(user);
    // velk_log_set_func stores a null function like any other, so registering null drops the lines
    // here.
    if (pair->fn == nullptr) return;
    int level = static_cast<int>(severity);
    // Values from -3 to 0 reach the host unchanged and others become 9: -3 stays -3, while 1 or -4
    // arrives as 9.
    if (level < -3 || level > 0) level = 9;
    pair->fn(text, level, pair->user);
}

// Guards the contexts' chains of log registrations: hosts may register from several threads.
std::mutex& LogPairsMutex() {
    static std::mutex mutex;
    return mutex;
}

void FreeLogPairs(velk_ctx* ctx) {
    std::lock_guard lock(LogPairsMutex());
    for (LogPair* pair = ctx->log; pair != nullptr;) {
        // The link has to be read before the delete, because it lies inside the record being
        // freed.
        LogPair* older = pair->older;
        delete pair;
        pair = older;
    }
    ctx->log = nullptr;
}

// Refreshes the context's device-information cache; a failure keeps the old contents.
int RefreshInfo(velk_ctx* ctx) {
    velksdk_enum_info info{};
    const int code = velksdk_dev_get_info(&ctx->handle, &info);
    if (code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    // Texts handed out earlier by PropertyText point into this record, so the assignment rewrites
    // them in place.
    ctx->device_info = info;
    return kOk;
}

// The member pointer selects which text array to hand out, and N is deduced so that arrays of
// different lengths share this code. Each call asks the device again, and the returned pointer
// lasts no longer than the context.
template <std::size_t N>
int PropertyText(velk_ctx* ctx, const char** text, char (velksdk_enum_info::*field)[N]) {
    if (!IsCtxValid(ctx) || text == nullptr) return kInvalid;
    if (const int code = RefreshInfo(ctx); code != kOk) return code;
    *text = ctx->device_info.*field;
    return kOk;
}

// Returns a pointer into the caller's own record without copying. During velk_dev_enumerate that
// record sits in a local array, so the text ends when the enumeration returns.
template <std::size_t N>
int EnumText(const velksdk_enum_info* device, const char** text, const char (velksdk_enum_info::*field)[N]) {
    if (device == nullptr || text == nullptr) return kInvalid;
    *text = device->*field;
    return kOk;
}

}  // namespace
}  // namespace velk::legacy

using namespace velk::legacy;

extern "C" {

VELKSDK_API velk_ctx* velk_ctx_new(void) {
    void* memory = std::malloc(sizeof(velk_ctx));
    if (memory == nullptr) return nullptr;
    // Zeroing gives the later fields their starting state: no acquisition record, no data callback
    // and trigger mode 0. The magic is zero too, so IsCtxValid refuses the record until it is
    // finished.
    std::memset(memory, 0, sizeof(velk_ctx));
    auto* ctx = static_cast<velk_ctx*>(memory);
    // The handle is created with a placeholder locator that velk_dev_open replaces. On failure the
    // raw block is all there is to free.
    if (velksdk_ctx_create(&ctx->handle, "usb:ix:0") != VELKSDK_SUCCESS) {
        std::free(memory);
        return nullptr;
    }
    ctx->log = nullptr;
    // Zeroed memory would mean a duration of 0, so the unlimited default has to be set explicitly.
    ctx->trigger.shutter_duration = INFINITY;
    // Set last, once the handle exists, since this value is what makes the other functions accept
    // the context.
    ctx->magic = kMagic;
    return ctx;
}

VELKSDK_API int velk_ctx_delete(velk_ctx* ctx) {
    if (!IsCtxValid(ctx)) return kInvalid;
    // A failed release returns with the magic, the registrations and the acquisition record
    // untouched, so the context stays valid and the delete can be called again.
    if (const int code = velksdk_ctx_release(&ctx->handle); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    // The logger went with the handle: no line reaches a registration any more; the device's
    // acquisitions ended with it, so no data unit reaches the record either.
    FreeLogPairs(ctx);
    FreeAcqData(ctx->acq);
    ctx->acq = nullptr;
    ctx->magic = 0;
    std::free(ctx);
    return kOk;
}

VELKSDK_API int velk_ctx_get_last_error(velk_ctx* ctx, const char** text) {
    if (!IsCtxValid(ctx) || text == nullptr) return kInvalid;
    *text = "no error";
    return kOk;
}

VELKSDK_API int velk_dev_open(velk_ctx* ctx, const char* locator) {
    if (!IsCtxValid(ctx) || locator == nullptr) return kInvalid;
    // The locator has to be in the handle before the open, which takes no locator itself. If it is
    // refused, no open is attempted.
    if (const int code = velksdk_ctx_replace_locator(&ctx->handle, locator); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    return ConvertErrCode(velksdk_dev_open(&ctx->handle));
}

VELKSDK_API int velk_dev_close(velk_ctx* ctx) {
    if (!IsCtxValid(ctx)) return kInvalid;
    return ConvertErrCode(velksdk_dev_close(&ctx->handle));
}

VELKSDK_API int velk_dev_is_opened(velk_ctx* ctx, int* opened) {
    if (!IsCtxValid(ctx) || opened == nullptr) return kInvalid;
    bool flag = false;
    // The output is written even when this call fails. The flag starts as false, so the caller
    // reads 0 unless the call changed it.
    const int code = velksdk_dev_is_open(&ctx->handle, &flag);
    *opened = flag ? 1 : 0;
    return ConvertErrCode(code);
}

VELKSDK_API int velk_dev_prop_get_manufacturer(velk_ctx* ctx, const char** text) {
    if (!IsCtxValid(ctx) || text == nullptr) return kInvalid;
    *text = kManufacturer;
    return kOk;
}

VELKSDK_API int velk_dev_prop_get_product(velk_ctx* ctx, const char** text) {
    return PropertyText(ctx, text, &velksdk_enum_info::product);
}

VELKSDK_API int velk_dev_prop_get_serial_number(velk_ctx* ctx, const char** text) {
    return PropertyText(ctx, text, &velksdk_enum_info::serial);
}

VELKSDK_API int velk_dev_prop_get_connection_string(velk_ctx* ctx, const char** text) {
    return PropertyText(ctx, text, &velksdk_enum_info::connection_string);
}

VELKSDK_API int velk_dev_prop_usb_get_instance_path(velk_ctx* ctx, const char** text) {
    return PropertyText(ctx, text, &velksdk_enum_info::instance_path);
}

// Both numbers are constants of this interface, so the answer needs no device access and does not
// depend on a device being open.
VELKSDK_API int velk_dev_prop_usb_get_vid_pid(velk_ctx* ctx, uint16_t* vid, uint16_t* pid) {
    if (!IsCtxValid(ctx) || vid == nullptr || pid == nullptr) return kInvalid;
    *vid = kVendorId;
    *pid = kProductId;
    return kOk;
}

VELKSDK_API int velk_dev_prop_usb_is_high_speed(velk_ctx* ctx, int* flag) {
    if (!IsCtxValid(ctx) || flag == nullptr) return kInvalid;
    *flag = 0;
    return kOk;
}

VELKSDK_API int velk_dev_prop_usb_is_super_speed(velk_ctx* ctx, int* flag) {
    if (!IsCtxValid(ctx) || flag == nullptr) return kInvalid;
    *flag = 1;
    return kOk;
}

// Calls fn once per record, on the calling thread, before returning. The records are local, so a
// callback that wants to keep one must copy it. The token only has to be non-null.
VELKSDK_API int velk_dev_enumerate(void* token, velk_enum_callback fn, void* user, int* count) {
    if (token == nullptr || fn == nullptr) return kInvalid;
    velksdk_enum_info infos[16] = {};
    // Goes in as the capacity of infos and comes back as the number of records.
    size_t filled = 16;
    if (const int code = velksdk_enum_get_info(infos, &filled); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    // Keeps the loop inside the array should the call report more than it was offered: 20 would
    // give 16 callbacks and a count of 16.
    if (filled > 16) filled = 16;
    for (size_t i = 0; i < filled; ++i)
        fn(&infos[i], user);
    // The count is optional, and it is left untouched when the enumeration fails.
    if (count != nullptr) *count = static_cast<int>(filled);
    return kOk;
}

VELKSDK_API int velk_enum_get_manufacturer(const velksdk_enum_info* device, const char** text) {
    if (device == nullptr || text == nullptr) return kInvalid;
    *text = kManufacturer;
    return kOk;
}

VELKSDK_API int velk_enum_get_product(const velksdk_enum_info* device, const char** text) {
    return EnumText(device, text, &velksdk_enum_info::product);
}

VELKSDK_API int velk_enum_get_serial_number(const velksdk_enum_info* device, const char** text) {
    return EnumText(device, text, &velksdk_enum_info::serial);
}

VELKSDK_API int velk_enum_get_connection_string(const velksdk_enum_info* device, const char** text) {
    return EnumText(device, text, &velksdk_enum_info::connection_string);
}

VELKSDK_API int velk_enum_usb_get_instance_path(const velksdk_enum_info* device, const char** text) {
    return EnumText(device, text, &velksdk_enum_info::instance_path);
}

VELKSDK_API int velk_enum_usb_get_vid_pid(const velksdk_enum_info* device, uint16_t* vid, uint16_t* pid) {
    if (device == nullptr || vid == nullptr || pid == nullptr) return kInvalid;
    *vid = kVendorId;
    *pid = kProductId;
    return kOk;
}

VELKSDK_API int velk_enum_usb_is_high_speed(const velksdk_enum_info* device, int* flag) {
    if (device == nullptr || flag == nullptr) return kInvalid;
    *flag = 0;
    return kOk;
}

VELKSDK_API int velk_enum_usb_is_super_speed(const velksdk_enum_info* device, int* flag) {
    if (device == nullptr || flag == nullptr) return kInvalid;
    *flag = 1;
    return kOk;
}

// Leaves the text pointer unwritten even for valid arguments, so a caller must test the result
// before using it.
VELKSDK_API int velk_enum_get_last_error(const velksdk_enum_info* device, const char** text) {
    if (device == nullptr || text == nullptr) return kInvalid;
    return kNotSupported;
}

// Each output is optional, so a caller may ask for just one part of the version.
VELKSDK_API void velk_version(int* major, int* minor, int* patch) {
    if (major != nullptr) *major = VELK_VERSION_MAJOR;
    if (minor != nullptr) *minor = VELK_VERSION_MINOR;
    if (patch != nullptr) *patch = VELK_VERSION_PATCH;
}

VELKSDK_API void velk_log_set_func(velk_ctx* ctx, velk_log_callback fn, void* user, const velksdk_log_fmt* format) {
    if (!IsCtxValid(ctx)) return;
    // The nothrow form keeps an allocation failure from throwing through the C interface. The
    // function has no result, so the previous registration simply stays in force.
    auto* pair = new (std::nothrow) LogPair{fn, user, nullptr};
    if (pair == nullptr) return;
    {
        // Kept until the context goes: the logger may still hand a line to an older registration.
        // Not held while registering: the host's function may register too, on the logger's thread.
        std::lock_guard lock(LogPairsMutex());
        pair->older = ctx->log;
        ctx->log = pair;
    }
    // Used when the host passes no format; just the last flag is on. Should the registration below
    // fail, the pair stays in the chain and is freed with the context.
    const velksdk_log_fmt message_only{false, false, false, true};
    (void)velksdk_log_set_cb(&ctx->handle, &LogAdapter, format != nullptr ? format : &message_only, pair);
}

VELKSDK_API int velk_script_run(velk_ctx* ctx, const char* script) {
    if (!IsCtxValid(ctx) || script == nullptr) return kInvalid;
    return ConvertErrCode(velksdk_script_execute(&ctx->handle, script));
}

VELKSDK_API int velk_script_get_state(velk_ctx* ctx, void** state) {
    if (!IsCtxValid(ctx) || state == nullptr) return kInvalid;
    return ConvertErrCode(velksdk_get_script_state(&ctx->handle, state));
}

VELKSDK_API int velk_acq_ch_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    *count = static_cast<int>(std::size(kAcquisitionChannels));
    return kOk;
}

VELKSDK_API int velk_acq_ch_id(velk_ctx* ctx, unsigned index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    // The bound comes from the array, so adding a name extends this function and velk_acq_ch_count
    // together. With two names, indexes 0 and 1 pass and 2 is refused.
    if (index >= std::size(kAcquisitionChannels)) return kInvalid;
    *name = kAcquisitionChannels[index];
    return kOk;
}

VELKSDK_API int velk_mon_get_last_error(velk_ctx* ctx, const char** text) {
    if (!IsCtxValid(ctx) || text == nullptr) return kInvalid;
    *text = "";
    return kOk;
}

}  // extern "C"
