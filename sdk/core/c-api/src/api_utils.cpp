/*
 * Supplies the parts of the call frame that need no template, plus the checks workers share.
 * ApiCall tests the handle, logs the call through LogInvocation, runs the worker and passes an
 * escaped exception to Failed, which turns it into an error code. Inside that frame, workers use
 * the other helpers to fetch the device, to refuse a call made from the callback or during an
 * acquisition, and to limit result counts. A refusing helper logs its reason, so its caller only
 * has to return a code.
 */
#include "api_utils.hpp"

#include <cstdint>

#include "velk/sdk/acquisition/acquisition.hpp"

namespace velk::sdk {

std::string ApiFunctionName(const SourceLocation& location) { return impl::FunctionNameOf(location.function_name()); }

namespace impl {

std::string FunctionNameOf(const char* function_name) {
    const std::string_view text = function_name != nullptr ? function_name : "";
    if (text.empty()) return "?";
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) return std::string(text);
    // Cutting at the parenthesis first keeps blanks between parameters out of the search: "int
    // f(int a, int b)" leaves "int f", whose last blank is at 3, giving "f".
    const std::string_view head = text.substr(0, open);
    const std::size_t blank = head.rfind(' ');
    return std::string(blank == std::string_view::npos ? head : head.substr(blank + 1));
}

}  // namespace impl

bool HoldsContext(const velksdk_dev_ctx* handle) noexcept {
    std::uint32_t word = 0;
    // Copies the bytes instead of going through a Context, because the block may still be raw
    // memory. The handle must not be null.
    std::memcpy(&word, handle->context, sizeof word);
    return word == Context::kMagic;
}

namespace impl {

void LogInvocation(const SourceLocation& location) {
    // The cutoff test spares building the name string when the line would not be logged.
    if (velk::log::Cutoff() > 8) VELK_LOG_DEBUG("Invoking SDK API '%s'.", ApiFunctionName(location).c_str());
}

velksdk_err_code Failed(velksdk_dev_ctx* handle, const char* what) noexcept {
    const char* text = what != nullptr ? what : "unknown exception";
    // ApiCall without CheckMagic can arrive here with no context in the block, so the magic is
    // tested before ContextIn is used.
    if (HoldsContext(handle)) {
        try {
            ContextIn(handle)->ApiErrorMsg(text);
        } catch (...) {
            // No memory for the text: the code still tells the failure.
        }
    }
    if (what != nullptr) {
        VELK_LOG_ERROR("SDK API call failed with an exception: %s.", text);
    } else {
        VELK_LOG_ERROR("SDK API call failed with an unknown exception.");
    }
    return VELKSDK_ERR_EFAULT;
}

}  // namespace impl

SdkDevice* RequireDevice(const Context* context) {
    SdkDevice* device = context->Device();
    if (device == nullptr) VELK_LOG_ERROR(kDeviceInvalid, "device");
    return device;
}

velksdk_err_code RefuseInCallback(const Context* context, const char* what) {
    if (!InAcquisitionCallback(context)) return VELKSDK_SUCCESS;
    VELK_LOG_ERROR("Cannot %s from inside the acquisition callback.", what);
    return VELKSDK_ERR_BAD_STATE;
}

bool AcquisitionRunning(const SdkDevice& device, const char* what) {
    for (const acquisition::IAcquisition* module : device.ModulesOfType<acquisition::IAcquisition>()) {
        if (module != nullptr && module->IsRunning()) {
            VELK_LOG_ERROR("Cannot %s while an acquisition is running.", what);
            return true;
        }
    }
    return false;
}

std::size_t FitCount(std::size_t capacity, std::size_t available, const char* warning) {
    // An exact fit is silent: capacity 4 with 4 results returns 4, while 6 results log the warning
    // and return 4.
    if (available <= capacity) return available;
    VELK_LOG_WARN(warning, static_cast<unsigned long>(capacity), static_cast<unsigned long>(available));
    return capacity;
}

}  // namespace velk::sdk
