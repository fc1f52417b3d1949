// The thresholds of the Timepix chips of the opened device.

#include "api_utils.hpp"
#include "velk/named_type.hpp"
#include "velk/sdk/modules/threshold.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velksdk/chip.h"

namespace velk::sdk {

namespace {

// Reads and sets the threshold of a single chip, in keV or as a raw number, and lists the
// threshold limits of the chips. The exported functions wrap the host's chip number in ThldChip
// and run a worker through ApiCall. The workers look for the device before they test any pointer,
// so a null pointer with no device open gives ENODEV. ThresholdOf then finds the chip's
// controller, and in the four single-chip workers Result turns the controller's error code into
// the return value.
struct ThldChipPhantom {};
using ThldChip = velk::NamedType<std::uint8_t, ThldChipPhantom>;

// The chip's threshold controller; null (logged) for an invalid chip id.
IThresholdControl* ThresholdOf(const SdkDevice& device, ThldChip id) {
    // A missing chip and a chip without a threshold controller both end as null with the same log
    // line, so callers can't tell the two apart.
    ITimepixChip* chip = ModuleById<ITimepixChip>(device, id.get());
    IThresholdControl* threshold = chip != nullptr ? chip->Threshold() : nullptr;
    if (threshold == nullptr) VELK_LOG_ERROR("Value '%d' is not a valid chip ID.", static_cast<int>(id.get()));
    return threshold;
}

// The text is a format string that must hold exactly two %s, first for the category and then for
// the message. It is used only when ec is set, and a set code becomes EFAULT.
velksdk_err_code Result(const std::error_code& ec, const char* text) {
    if (!ec) return VELKSDK_SUCCESS;
    VELK_LOG_ERROR(text, Category(ec), ec.message().c_str());
    return VELKSDK_ERR_EFAULT;
}

// The call to GetValue is an argument of Result, so the controller has already written *kev or
// failed by the time Result looks at the code. An invalid chip id gives EINVAL, a failing
// controller EFAULT.
velksdk_err_code GetThreshold(const Context* context, ThldChip id, float* kev) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(kev, "value")) return VELKSDK_ERR_EINVAL;
    IThresholdControl* threshold = ThresholdOf(*device, id);
    if (threshold == nullptr) return VELKSDK_ERR_EINVAL;
    return Result(threshold->GetValue(*kev), "Failed to get threshold value: - %s: %s.");
}

// The keV value goes to the controller unchanged, and a refusal by SetValue comes back as EFAULT.
velksdk_err_code SetThreshold(const Context* context, ThldChip id, float kev) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IThresholdControl* threshold = ThresholdOf(*device, id);
    if (threshold == nullptr) return VELKSDK_ERR_EINVAL;
    return Result(threshold->SetValue(kev), "Failed to set threshold value: - %s: %s.");
}

// Works like GetThreshold, but through GetValueRaw and with an unsigned integer in place of the
// keV float.
velksdk_err_code GetRawThreshold(const Context* context, ThldChip id, std::uint32_t* raw) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(raw, "raw_value")) return VELKSDK_ERR_EINVAL;
    IThresholdControl* threshold = ThresholdOf(*device, id);
    if (threshold == nullptr) return VELKSDK_ERR_EINVAL;
    return Result(threshold->GetValueRaw(*raw), "Failed to get threshold raw value: - %s: %s.");
}

velksdk_err_code SetRawThreshold(const Context* context, ThldChip id, std::uint32_t raw) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IThresholdControl* threshold = ThresholdOf(*device, id);
    if (threshold == nullptr) return VELKSDK_ERR_EINVAL;
    return Result(threshold->SetValueRaw(raw), "Failed to set threshold raw value: - %s: %s.");
}

// *count is the capacity of infos on entry and the number of filled records on success. After an
// error it keeps the host's value, even if some records were already written.
velksdk_err_code GetThresholdInfo(const Context* context, velksdk_chip_thld_info* infos, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(infos, "thld_infos") || IsNullParameter(count, "chip_count")) return VELKSDK_ERR_EINVAL;
    const std::size_t chips = device->ModulesOfType<ITimepixChip>().size();
    // The capacity comes from a uint8_t and is at most 255. While n stays within it, the narrowing
    // casts of i and n below lose nothing.
    const std::size_t n = FitCount(*count, chips,
                                   "Cannot fit all threshold information structs into the array: provided array of "
                                   "size %lu, got %lu elements");
    for (std::size_t i = 0; i < n; ++i) {
        // The index serves as the chip id, so infos[i] describes the chip that the single-chip
        // functions reach with id i. A chip without a controller gives EFAULT here, where those
        // functions return EINVAL.
        IThresholdControl* threshold = ThresholdOf(*device, ThldChip(static_cast<std::uint8_t>(i)));
        if (threshold == nullptr) return VELKSDK_ERR_EFAULT;
        // The struct keyword is needed because IThresholdControl also has a method named Info,
        // which hides the type of that name in ordinary lookup.
        struct IThresholdControl::Info info;
        // A failure ends the listing at this chip: if chip 1 of 4 fails, only infos[0] has been
        // filled.
        if (const std::error_code ec = threshold->Info(info)) {
            VELK_LOG_ERROR("Failed to get threshold info: - %s: %s.", Category(ec), ec.message().c_str());
            return VELKSDK_ERR_EFAULT;
        }
        // Copying field by field keeps the C record independent of the layout of the C++ Info
        // struct, so a field added to both needs its own line here.
        velksdk_chip_thld_info& record = infos[i];
        record.kev_min = info.kev_min;
        record.kev_max = info.kev_max;
        record.min_threshold = info.min_threshold;
        record.raw_min = info.raw_min;
        record.raw_max = info.raw_max;
        record.calibrated = info.calibrated;
    }
    *count = static_cast<std::uint8_t>(n);
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;
using velk::sdk::ThldChip;

extern "C" {

velksdk_err_code velksdk_chip_get_thld(velksdk_dev_ctx* handle, uint8_t chip, float* kev) {
    return ApiCall<true>(handle, velk::sdk::GetThreshold, velk::sdk::SourceLocation::current(), ThldChip(chip), kev);
}

velksdk_err_code velksdk_chip_set_thld(velksdk_dev_ctx* handle, uint8_t chip, float kev) {
    return ApiCall<true>(handle, velk::sdk::SetThreshold, velk::sdk::SourceLocation::current(), ThldChip(chip), kev);
}

velksdk_err_code velksdk_chip_get_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t* raw_value) {
    return ApiCall<true>(handle, velk::sdk::GetRawThreshold, velk::sdk::SourceLocation::current(), ThldChip(chip),
                         raw_value);
}

velksdk_err_code velksdk_chip_set_raw_thld(velksdk_dev_ctx* handle, uint8_t chip, uint32_t raw_value) {
    return ApiCall<true>(handle, velk::sdk::SetRawThreshold, velk::sdk::SourceLocation::current(), ThldChip(chip),
                         raw_value);
}

velksdk_err_code velksdk_chip_get_thld_info(velksdk_dev_ctx* handle, velksdk_chip_thld_info* thld_infos,
                                            uint8_t* chip_count) {
    return ApiCall<true>(handle, velk::sdk::GetThresholdInfo, velk::sdk::SourceLocation::current(), thld_infos,
                         chip_count);
}

}  // extern "C"
