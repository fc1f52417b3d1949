// The bias sources of the opened device.

#include "api_utils.hpp"
#include "velk/sdk/modules/bias.hpp"
#include "velksdk/bias.h"

namespace velk::sdk {

namespace {

constexpr const char* kBadBiasId = "Value '%d' is not a valid bias controller ID.";

// Logs the bad ID itself, so callers only have to return their code. The cast to int matches the
// %d in the message.
IBiasControl* BiasById(const SdkDevice& device, std::uint8_t id) {
    IBiasControl* bias = ModuleById<IBiasControl>(device, id);
    if (bias == nullptr) VELK_LOG_ERROR(kBadBiasId, static_cast<int>(id));
    return bias;
}

// The pointer is tested before the device, so a null count gives EINVAL even when nothing is open.
// The size is limited before the cast to a byte: 256 sources report 255, where a bare cast would
// give 0.
velksdk_err_code GetBiasCount(const Context* context, std::uint8_t* count) {
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(device->ModulesOfType<IBiasControl>().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// On entry count is the room in infos, on success it is the number of entries written. Position in
// the array is the bias ID that the other functions take. A failure part-way returns at once:
// entries before it are already filled, but count still holds the caller's value.
velksdk_err_code GetBiasInfo(const Context* context, velksdk_bias_info* infos, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(infos, "infos") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const std::vector<IBiasControl*> sources = device->ModulesOfType<IBiasControl>();
    // The loop below is bounded by n and indexes both arrays, so n must exceed neither the
    // caller's room nor the number of sources.
    const std::size_t n = FitCount(*count, sources.size(),
                                   "Cannot fit all bias information structs into the array: provided array of size "
                                   "%lu, got %lu elements");
    for (std::size_t id = 0; id < n; ++id) {
        if (sources[id] == nullptr) {
            VELK_LOG_ERROR(kBadBiasId, static_cast<int>(id));
            return VELKSDK_ERR_EFAULT;
        }
        // A fresh range for each source, so no limits carry over from the previous one.
        velk::range::Range<float> range;
        if (const std::error_code ec = sources[id]->Range(range)) {
            VELK_LOG_ERROR("Failed to retrieve bias limits: - %s: %s.", Category(ec), ec.message().c_str());
            return VELKSDK_ERR_EFAULT;
        }
        infos[id] = velksdk_bias_info{range.Min(), range.Max()};
    }
    *count = static_cast<std::uint8_t>(n);
    return VELKSDK_SUCCESS;
}

// Returns the voltage that GetVoltage reports, as opposed to GetBiasActual, which has the module
// measure it. An unknown ID gives EFAULT here, not EINVAL.
velksdk_err_code GetBiasDesired(const Context* context, std::uint8_t id, float* value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(value, "value")) return VELKSDK_ERR_EINVAL;
    IBiasControl* bias = BiasById(*device, id);
    if (bias == nullptr) return VELKSDK_ERR_EFAULT;
    // The module writes straight into the caller's variable, so what it holds after a failure is
    // up to GetVoltage.
    if (const std::error_code ec = bias->GetVoltage(*value)) {
        VELK_LOG_ERROR("Failed to get voltage: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// The value is not compared with the limits from GetBiasInfo here; it goes to the module as it is,
// and a refusal by SetVoltage comes back as EFAULT.
velksdk_err_code SetBiasDesired(const Context* context, std::uint8_t id, float value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IBiasControl* bias = BiasById(*device, id);
    if (bias == nullptr) return VELKSDK_ERR_EFAULT;
    if (const std::error_code ec = bias->SetVoltage(value)) {
        VELK_LOG_ERROR("Failed to configure bias voltage: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// Same checks in the same order as GetBiasDesired: device, pointer, then ID. Only the module call
// differs, so a change to the checks of one belongs in the other too.
velksdk_err_code GetBiasActual(const Context* context, std::uint8_t id, float* value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(value, "value")) return VELKSDK_ERR_EINVAL;
    IBiasControl* bias = BiasById(*device, id);
    if (bias == nullptr) return VELKSDK_ERR_EFAULT;
    if (const std::error_code ec = bias->MeasureVoltage(*value)) {
        VELK_LOG_ERROR("Failed to measure bias voltage: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

// The exported functions hold no logic: each hands its worker to ApiCall with the source location
// taken here, followed by the worker's arguments in the order they come after the context.
velksdk_err_code velksdk_bias_get_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetBiasCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_bias_get_info(velksdk_dev_ctx* handle, velksdk_bias_info* infos, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetBiasInfo, velk::sdk::SourceLocation::current(), infos, count);
}

velksdk_err_code velksdk_bias_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value) {
    return ApiCall<true>(handle, velk::sdk::GetBiasDesired, velk::sdk::SourceLocation::current(), id, value);
}

// The value travels by value through ApiCall, so there is no pointer to check on this path.
velksdk_err_code velksdk_bias_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value) {
    return ApiCall<true>(handle, velk::sdk::SetBiasDesired, velk::sdk::SourceLocation::current(), id, value);
}

velksdk_err_code velksdk_bias_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value) {
    return ApiCall<true>(handle, velk::sdk::GetBiasActual, velk::sdk::SourceLocation::current(), id, value);
}

}  // extern "C"
