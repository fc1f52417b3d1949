#pragma once

// The call frame every entry point of the C interface runs in, and what the workers share: the
// handle's context, module lookups, array results and fixed-size strings, the common messages.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "velk/log.hpp"
#include "velk/sdk/context.hpp"
#include "velksdk/context.h"
#include "velksdk/error.h"

namespace velk::sdk {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// Where std::source_location is missing (clang 14 with libstdc++ 12): the calling function's own
// name, which ApiFunctionName gives back as it stands.
struct SourceLocation {
    static constexpr SourceLocation current(const char* function = __builtin_FUNCTION()) noexcept {
        return SourceLocation{function};
    }
    constexpr const char* function_name() const noexcept { return function_; }
    const char* function_ = "";
};
#endif

inline constexpr const char* kParameterInvalid = "Parameter pointer '%s' is invalid.";
inline constexpr const char* kDeviceInvalid = "Device pointer '%s' is invalid.";

// The bare function name of a location: for "velksdk_err_code velksdk_dev_open(velksdk_dev_ctx*)",
// "velksdk_dev_open". A text without a parameter list (the standard allows any text) is returned
// as it stands, "?" when empty.
std::string ApiFunctionName(const SourceLocation& location);

// Whether the block starts with the magic of a live context.
bool HoldsContext(const velksdk_dev_ctx* handle) noexcept;
// The context at the start of the block (raw memory before velksdk_ctx_create built it).
inline Context* ContextIn(velksdk_dev_ctx* handle) noexcept {
    return std::launder(reinterpret_cast<Context*>(handle->context));
}

namespace impl {

// ApiFunctionName of a location's function-name text (null counts as empty).
std::string FunctionNameOf(const char* function_name);
void LogInvocation(const SourceLocation& location);
// Stores the text as the context's last error (when the block still holds one), logs it and
// gives -14; a null text stands for an exception not derived from std::exception.
velksdk_err_code Failed(velksdk_dev_ctx* handle, const char* what) noexcept;

}  // namespace impl

// Checks the handle (and, with CheckMagic, that it holds a context), logs the call at debug level,
// runs the worker and returns its result; no exception leaves it.
template <bool CheckMagic, typename Worker, typename... Args>
requires std::same_as<std::invoke_result_t<Worker&, Context*, Args...>, velksdk_err_code> velksdk_err_code ApiCall(
    velksdk_dev_ctx* handle, Worker& worker, SourceLocation location, Args... args)
noexcept {
    if (handle == nullptr) return VELKSDK_ERR_EINVAL;
    if constexpr (CheckMagic) {
        if (!HoldsContext(handle)) return VELKSDK_ERR_EINVAL;
    }
    try {
        impl::LogInvocation(location);
        return worker(ContextIn(handle), args...);
    } catch (const std::exception& e) {
        return impl::Failed(handle, e.what());
    } catch (...) {
        return impl::Failed(handle, nullptr);
    }
}

// The context's device; null (logged, the caller returns -19) without one.
SdkDevice* RequireDevice(const Context* context);

// Whether the calling thread runs the acquisition callback of the context (the acquisition
// functions mark the thread while they hand a unit over).
bool InAcquisitionCallback(const Context* context) noexcept;
// Inside the context's acquisition callback: logs "Cannot <what> from inside the acquisition
// callback." and gives -5001 (the call would end or change what the callback's own thread runs
// in); otherwise 0.
velksdk_err_code RefuseInCallback(const Context* context, const char* what);
// True (logged "Cannot <what> while an acquisition is running.") while one of the device's
// acquisitions runs.
bool AcquisitionRunning(const SdkDevice& device, const char* what);

// Logs the parameter line for a null pointer; true when it is null.
inline bool IsNullParameter(const void* pointer, const char* name) {
    if (pointer != nullptr) return false;
    VELK_LOG_ERROR(kParameterInvalid, name);
    return true;
}

// The module of interface T with the given id (its position in T's list); null when none.
template <typename T>
T* ModuleById(const SdkDevice& device, std::size_t id) {
    const std::vector<T*> modules = device.template ModulesOfType<T>();
    return id < modules.size() ? modules[id] : nullptr;
}

// The number of results that fit: min(available, capacity). More results than room log the
// warning, a format that takes the capacity and the number of results as two %lu.
std::size_t FitCount(std::size_t capacity, std::size_t available, const char* warning);

// Copies the text into the array cut to its size minus one byte; the rest is zero.
template <std::size_t N>
void CopyCut(char (&target)[N], std::string_view text) noexcept {
    static_assert(N > 0);
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(target, text.data(), n);
    std::memset(target + n, 0, N - n);
}

inline const char* Category(const std::error_code& ec) noexcept { return ec.category().name(); }

}  // namespace velk::sdk
