// The temperature controllers of the opened device.

#include "api_utils.hpp"
#include "velk/named_type.hpp"
#include "velk/sdk/modules/temperature.hpp"
#include "velksdk/bias.h"

namespace velk::sdk {

namespace {

// Gives a C host the count, the limits, the set value and the measured value of the opened
// device's temperature controllers. The exported functions wrap the host's uint8_t id in
// TempCtrlId and pass a worker to ApiCall. The workers test output pointers first, then require a
// device, then look the controller up, so a null pointer is reported as EINVAL even when no device
// is open. A std::error_code from a controller is logged with its category and message and reaches
// the host as EFAULT.
struct TempCtrlIdPhantom {};
using TempCtrlId = velk::NamedType<std::uint8_t, TempCtrlIdPhantom>;

// The %d needs an int, which is why both users cast the id before logging it.
constexpr const char* kBadTempId = "Value '%d' is not a valid temperature controller ID.";

// Logs an unknown id itself, so callers only turn the null result into an error code and need no
// message of their own.
TemperatureControl* ControllerById(const SdkDevice& device, TempCtrlId id) {
    TemperatureControl* controller = ModuleById<TemperatureControl>(device, id.get());
    if (controller == nullptr) VELK_LOG_ERROR(kBadTempId, static_cast<int>(id.get()));
    return controller;
}

// The count is clamped before it is narrowed to uint8_t: 300 controllers would be reported as 255,
// where a bare cast would wrap to 44.
velksdk_err_code GetTempCount(const Context* context, std::uint8_t* count) {
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    *count =
        static_cast<std::uint8_t>(std::min<std::size_t>(device->ModulesOfType<TemperatureControl>().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// *count is read as the capacity of infos and overwritten with the number of records filled. It is
// written only on success, so after an error it still holds the host's capacity.
velksdk_err_code GetTempInfo(const Context* context, velksdk_temp_ctrl_info* infos, std::size_t* count) {
    if (IsNullParameter(infos, "infos") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    const std::vector<TemperatureControl*> controllers = device->ModulesOfType<TemperatureControl>();
    // n bounds the index into both infos and controllers below, so it must exceed neither the
    // host's capacity nor the number of controllers found.
    const std::size_t n = FitCount(*count, controllers.size(),
                                   "Cannot fit all temperature information structs into the array: provided array of "
                                   "size %lu, got %lu elements");
    for (std::size_t id = 0; id < n; ++id) {
        // One null entry ends the whole call, though records before it are already written. With a
        // null at index 2, infos[0] and infos[1] are filled but *count is unchanged.
        if (controllers[id] == nullptr) {
            VELK_LOG_ERROR(kBadTempId, static_cast<int>(id));
            return VELKSDK_ERR_EINVAL;
        }
        velk::range::Range<float> range;
        if (const std::error_code ec = controllers[id]->Range(range)) {
            VELK_LOG_ERROR("Failed to get temperature limits: - %s: %s.", Category(ec), ec.message().c_str());
            return VELKSDK_ERR_EFAULT;
        }
        // The record is filled by position, so minimum, maximum and unit must stay in the order in
        // which the C struct declares them.
        infos[id] = velksdk_temp_ctrl_info{range.Min(), range.Max(), controllers[id]->ValueUnit()};
    }
    *count = n;
    return VELKSDK_SUCCESS;
}

// Reads back the set value through GetValue, whereas GetTempActual asks the same controller to
// measure. An unknown id gives EFAULT here and in the two workers below.
velksdk_err_code GetTempDesired(const Context* context, TempCtrlId id, float* value) {
    if (IsNullParameter(value, "value")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    TemperatureControl* controller = ControllerById(*device, id);
    if (controller == nullptr) return VELKSDK_ERR_EFAULT;
    // The controller writes straight into the host's float, so the pointer test above has to come
    // first.
    if (const std::error_code ec = controller->GetValue(*value)) {
        VELK_LOG_ERROR("Failed to get desired value: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// There is no pointer to test, so the device check comes first. Whether the value is accepted is
// decided by the error code of SetValue.
velksdk_err_code SetTempDesired(const Context* context, TempCtrlId id, float value) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    TemperatureControl* controller = ControllerById(*device, id);
    if (controller == nullptr) return VELKSDK_ERR_EFAULT;
    if (const std::error_code ec = controller->SetValue(value)) {
        VELK_LOG_ERROR("Failed to set desired value: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// Follows the same steps as GetTempDesired but calls MeasureValue, so the result can differ from
// the value that was set.
velksdk_err_code GetTempActual(const Context* context, TempCtrlId id, float* value) {
    if (IsNullParameter(value, "value")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    TemperatureControl* controller = ControllerById(*device, id);
    if (controller == nullptr) return VELKSDK_ERR_EFAULT;
    if (const std::error_code ec = controller->MeasureValue(*value)) {
        VELK_LOG_ERROR("Failed to get actual value: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;
using velk::sdk::TempCtrlId;

extern "C" {

velksdk_err_code velksdk_temp_get_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetTempCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_temp_get_info(velksdk_dev_ctx* handle, velksdk_temp_ctrl_info* infos, size_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetTempInfo, velk::sdk::SourceLocation::current(), infos, count);
}

velksdk_err_code velksdk_temp_get_desired(velksdk_dev_ctx* handle, uint8_t id, float* value) {
    return ApiCall<true>(handle, velk::sdk::GetTempDesired, velk::sdk::SourceLocation::current(), TempCtrlId(id),
                         value);
}

velksdk_err_code velksdk_temp_set_desired(velksdk_dev_ctx* handle, uint8_t id, float value) {
    return ApiCall<true>(handle, velk::sdk::SetTempDesired, velk::sdk::SourceLocation::current(), TempCtrlId(id),
                         value);
}

velksdk_err_code velksdk_temp_get_actual(velksdk_dev_ctx* handle, uint8_t id, float* value) {
    return ApiCall<true>(handle, velk::sdk::GetTempActual, velk::sdk::SourceLocation::current(), TempCtrlId(id), value);
}

}  // extern "C"
