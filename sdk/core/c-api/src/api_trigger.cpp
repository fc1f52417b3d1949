// The trigger of the shutter and the back-end's external synchronisation options.

#include <cmath>
#include <set>

#include "api_utils.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velksdk/extsync.h"
#include "velksdk/trigger.h"

namespace velk::sdk {

namespace {

using acquisition::IAcquisition;
using trigger::Type;

// Configures and fires the shutter trigger, lists the trigger modes a device can use, and lists or
// applies the back-end's external synchronisation options. The trigger modes on offer are those
// that backend and frontend both support, and Configure checks against the same set that List
// reports. Configure must come before Now in the sense that Now fires only when the frontend holds
// an internal trigger. Integers from the host are range-checked before they are cast to the C++
// enumerations. Workers run through ApiCall and find their modules anew on each call.
constexpr const char* kNoExtSync = "Device doesn't support external synchronization (no backend).";

// The switch has no default, so a compiler can warn when an enumerator is added without a name.
// Values outside the enumeration reach the return at the end.
const char* TypeName(Type type) noexcept {
    switch (type) {
        case Type::Invalid: return "Invalid";
        case Type::InternalStartShutterDuration: return "InternalStartShutterDuration";
        case Type::InternalStartContinuous: return "InternalStartContinuous";
        case Type::ExternalStartShutterDuration: return "ExternalStartShutterDuration";
        case Type::ExternalStartExternalStopLevel: return "ExternalStartExternalStopLevel";
        case Type::ExternalStartExternalStopEdge: return "ExternalStartExternalStopEdge";
    }
    return "<UNKNOWN>";
}

// Builds the intersection of the two sets: if the backend supports InternalStartContinuous and
// ExternalStartShutterDuration and the frontend only the latter, just the latter remains. Being a
// std::set, the result is ordered by enumerator value, and List passes that order on to the host.
std::set<Type> CommonTriggers(const IBackend& backend, const IFrontend& frontend) {
    const std::set<Type> a = backend.SupportedTriggers();
    const std::set<Type> b = frontend.SupportedTriggers();
    std::set<Type> both;
    for (Type t : a)
        if (b.contains(t)) both.insert(t);
    return both;
}

// The host's value of a C enumeration as it stands: a C host may pass any int, which C++ must not
// load as the enumeration.
template <typename E>
int AsInt(const E& value) noexcept {
    // The copy below reads sizeof(int) bytes from the enumeration, so a smaller one would be read
    // past its end.
    static_assert(sizeof(E) == sizeof(int));
    int v = 0;
    std::memcpy(&v, &value, sizeof v);
    return v;
}

// Picks the modes for which Configure demands a usable shutter duration; in the others the field
// isn't checked.
bool HasDuration(Type type) noexcept {
    return type == Type::InternalStartShutterDuration || type == Type::ExternalStartShutterDuration;
}

// Refuses bad input first, then changes things in a fixed order: frame counts of the acquisitions,
// backend trigger, frontend trigger. config is dereferenced without a test here, because the
// exported function has already refused null.
velksdk_err_code Configure(Context* context, const velksdk_trigger_config* config) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IBackend* backend = device->FirstModule<IBackend>();
    if (backend == nullptr) {
        VELK_LOG_ERROR("Backend module is not available.");
        return VELKSDK_ERR_EFAULT;
    }
    IFrontend* frontend = device->FirstModule<IFrontend>();
    if (frontend == nullptr) {
        VELK_LOG_ERROR("Frontend module is not available.");
        return VELKSDK_ERR_EFAULT;
    }
    // The mode is checked before anything changes: a refused call leaves the acquisitions' frame
    // counts and the trigger as they were.
    const int mode = AsInt(config->mode);
    // Anything outside 1 to 5 becomes Invalid and is never cast. Mode 7, for example, fails the
    // next test, and the log still shows 7 because it prints mode rather than type.
    const Type type = mode >= 1 && mode <= 5 ? static_cast<Type>(mode) : Type::Invalid;
    if (type == Type::Invalid || !CommonTriggers(*backend, *frontend).contains(type)) {
        VELK_LOG_ERROR("Unsupported trigger mode (%d).", mode);
        return VELKSDK_ERR_EINVAL;
    }
    const double seconds = static_cast<double>(config->shutter_duration);
    // Zero, negative, infinite and NaN durations are refused, but only for the two modes with a
    // duration. A continuous mode with a duration of 0 passes.
    if (HasDuration(type) && !(std::isfinite(seconds) && seconds > 0.0)) {
        VELK_LOG_ERROR("Shutter duration %g s of trigger mode (%d) is not a positive number of seconds.", seconds,
                       mode);
        return VELKSDK_ERR_EINVAL;
    }
    // Every module is told; a refusal of any of them (a running acquisition) fails the call.
    const int frames = type == Type::InternalStartShutterDuration ? 1 : -1;
    // Keeps the first error while the loop goes on to the remaining modules. If the second and
    // third of three refuse, the host's log shows the second one's reason.
    std::error_code refused;
    // Each acquisition is told 1 frame for InternalStartShutterDuration and -1 for the other
    // modes.
    for (IAcquisition* acquisition : device->ModulesOfType<IAcquisition>()) {
        if (acquisition == nullptr) continue;
        const std::error_code ec = acquisition->ExpectFrames(frames);
        if (ec && !refused) refused = ec;
    }
    // A refusal returns EBUSY before backend or frontend is touched, so the trigger itself stays
    // as it was.
    if (refused) {
        VELK_LOG_ERROR("Failed to configure trigger - %s: %s.", Category(refused), refused.message().c_str());
        return VELKSDK_ERR_EBUSY;
    }
    VELK_LOG_INFO("Setting trigger for %s to %s.", frontend->BoardName().c_str(), TypeName(type));
    // The backend goes first, and if it fails the frontend isn't configured.
    if (const std::error_code ec = backend->ConfigTrigger(type)) {
        VELK_LOG_ERROR("Failed to configure trigger - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // A result that tests true means failure. The seconds are passed on for modes without a
    // duration too.
    if (frontend->ConfigTrigger(type, std::chrono::duration<double>(seconds))) return VELKSDK_ERR_EFAULT;
    return VELKSDK_SUCCESS;
}

// Fires the shutter by software, which needs an internal trigger to be configured in the frontend.
velksdk_err_code Now(Context* context) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IFrontend* frontend = device->FirstModule<IFrontend>();
    if (frontend == nullptr) {
        VELK_LOG_ERROR("Frontend module is not available.");
        return VELKSDK_ERR_EFAULT;
    }
    const TriggerRef configured = frontend->GetTrigger();
    // get_if gives null when the variant holds another kind of trigger. The held value is itself a
    // pointer, so it needs its own null test before Fire is called.
    trigger::InternalTrigger* const* internal = std::get_if<trigger::InternalTrigger*>(&configured);
    if (internal == nullptr || *internal == nullptr) {
        VELK_LOG_ERROR("Cannot fire external shutter triggers.");
        return VELKSDK_ERR_EINVAL;
    }
    // Fire also reports failure with a result that tests true, and that becomes EINVAL.
    return (*internal)->Fire() ? VELKSDK_ERR_EINVAL : VELKSDK_SUCCESS;
}

// *mode_count is the capacity of modes on entry and the number written on success. Both pointers
// must be non-null, which the exported function ensures.
velksdk_err_code List(Context* context, velksdk_trigger_mode* modes, std::size_t* mode_count) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IBackend* backend = device->FirstModule<IBackend>();
    IFrontend* frontend = device->FirstModule<IFrontend>();
    if (backend == nullptr || frontend == nullptr) {
        VELK_LOG_ERROR("Frontend or backend module is not available.");
        return VELKSDK_ERR_EFAULT;
    }
    std::vector<velksdk_trigger_mode> found;
    for (Type t : CommonTriggers(*backend, *frontend)) {
        const int v = static_cast<int>(t);
        // This is the range that Configure accepts, so a mode listed here can be handed back to
        // it. A value outside is logged and skipped without failing the call.
        if (v < 1 || v > 5) {
            VELK_LOG_ERROR("BUG: trigger type %s not convertible to API enum.", TypeName(t));
            continue;
        }
        found.push_back(static_cast<velksdk_trigger_mode>(v));
    }
    // A short array is no error: with 4 modes found and room for 2, a warning is logged, the first
    // 2 are copied and *mode_count becomes 2.
    if (found.size() > *mode_count)
        VELK_LOG_WARN("Cannot fit all trigger modes into the array: provided array of size %zu, got %zu elements",
                      *mode_count, found.size());
    const std::size_t n = std::min(found.size(), *mode_count);
    std::copy_n(found.begin(), n, modes);
    *mode_count = n;
    return VELKSDK_SUCCESS;
}

// *opt_count is the capacity on entry and the number of options written on success.
velksdk_err_code ExtSyncList(Context* context, velksdk_extsync_option* opts, std::size_t* opt_count) {
    if (IsNullParameter(opts, "opts") || IsNullParameter(opt_count, "opt_count")) return VELKSDK_ERR_EINVAL;
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IBackend* backend = device->FirstModule<IBackend>();
    if (backend == nullptr) {
        VELK_LOG_ERROR(kNoExtSync);
        return VELKSDK_ERR_EFAULT;
    }
    // Clears the host's whole array, so *opt_count must be its true capacity. With room for 8 and
    // 3 supported options, 3 entries are filled, 5 stay zero and *opt_count becomes 3.
    std::memset(opts, 0, *opt_count * sizeof *opts);
    std::size_t n = 0;
    for (extsync::Type option : backend->SupportedExtSync()) {
        // Stops when the array is full; unlike in List, the options left out aren't logged.
        if (n == *opt_count) break;
        opts[n++] = static_cast<velksdk_extsync_option>(option);
    }
    *opt_count = n;
    return VELKSDK_SUCCESS;
}

// Applies the options in list order, one backend call each. A count of 0 succeeds without changing
// anything, though list must still be non-null.
velksdk_err_code ExtSyncConfigure(Context* context, velksdk_extsync_option* list, std::size_t count) {
    if (IsNullParameter(list, "list")) return VELKSDK_ERR_EINVAL;
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IBackend* backend = device->FirstModule<IBackend>();
    if (backend == nullptr) {
        VELK_LOG_ERROR(kNoExtSync);
        return VELKSDK_ERR_EFAULT;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const int v = AsInt(list[i]);
        // A number outside 1 to 16 is skipped with a warning and doesn't affect the return value,
        // so a list holding only such numbers still succeeds.
        if (v < 1 || v > 16) {
            VELK_LOG_WARN("Value '%d' is not valid external synchronization option, value ignored.", v);
            continue;
        }
        // A failure ends the loop at once: if the third option fails, the first two stay applied
        // and later ones aren't tried.
        if (const std::error_code ec = backend->SetExternalSyncMode(static_cast<extsync::Type>(v))) {
            VELK_LOG_ERROR("Failed to apply external synchronization option '%d' - %s: %s", v, Category(ec),
                           ec.message().c_str());
            return VELKSDK_ERR_EFAULT;
        }
    }
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;
using velk::sdk::IsNullParameter;

extern "C" {

velksdk_err_code velksdk_trigger_configure(velksdk_dev_ctx* handle, const velksdk_trigger_config* config) {
    // The pointer is tested before the handle.
    if (IsNullParameter(config, "config")) return VELKSDK_ERR_EINVAL;
    return ApiCall<true>(handle, velk::sdk::Configure, velk::sdk::SourceLocation::current(), config);
}

velksdk_err_code velksdk_trigger_now(velksdk_dev_ctx* handle) {
    return ApiCall<true>(handle, velk::sdk::Now, velk::sdk::SourceLocation::current());
}

// The pointers are tested here because List reads *mode_count without a test of its own. A null
// pointer is therefore reported before the handle is looked at.
velksdk_err_code velksdk_trigger_list(velksdk_dev_ctx* handle, velksdk_trigger_mode* modes, size_t* mode_count) {
    if (IsNullParameter(modes, "modes") || IsNullParameter(mode_count, "mode_count")) return VELKSDK_ERR_EINVAL;
    return ApiCall<true>(handle, velk::sdk::List, velk::sdk::SourceLocation::current(), modes, mode_count);
}

// The pointer tests are in the worker, so they run only once ApiCall has called it.
velksdk_err_code velksdk_extsync_list(velksdk_dev_ctx* handle, velksdk_extsync_option* opts, size_t* opt_count) {
    return ApiCall<true>(handle, velk::sdk::ExtSyncList, velk::sdk::SourceLocation::current(), opts, opt_count);
}

velksdk_err_code velksdk_extsync_configure(velksdk_dev_ctx* handle, velksdk_extsync_option* list, size_t count) {
    return ApiCall<true>(handle, velk::sdk::ExtSyncConfigure, velk::sdk::SourceLocation::current(), list, count);
}

}  // extern "C"
