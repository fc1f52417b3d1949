// The device's AXI-Lite registers (internal: the legacy interface reaches them). The result is 100
// plus the bus operation's error value, so 100 means success.

#include <exception>

#include "api_utils.hpp"
#include "velk/sdk/modules/axi_lite.hpp"
#include "velksdk/internal/api.h"

namespace velk::sdk {

namespace {

// The offset keeps bus results apart from the SDK's own codes: a bus error value of 5 comes back
// as 105, while a bad argument, a missing device or an exception returns its VELKSDK code without
// the offset.
constexpr int kAxiResultBase = 100;

// On null, code holds the reason for the caller to return; on success code is left alone, so it
// may only be read when the pointer is null. Module 0 is the one that gets used.
IAxiLite* AxiOf(const Context* context, int& code) {
    SdkDevice* device = context->Device();
    if (device == nullptr) {
        VELK_LOG_ERROR("Device is not initialized/open.");
        code = VELKSDK_ERR_ENODEV;
        return nullptr;
    }
    IAxiLite* axi = ModuleById<IAxiLite>(*device, 0);
    if (axi == nullptr) {
        VELK_LOG_ERROR("Device doesn't have an AXILite module.");
        code = VELKSDK_ERR_EFAULT;
    }
    return axi;
}

// Runs the operation and passes its result through unchanged. The callers are extern "C"
// functions, which a C++ exception must not leave, so both handlers turn it into a code without
// the bus offset.
template <typename Operation>
int AxiCall(const char* what, Operation operation) {
    try {
        return operation();
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("AXI %s call failed with an exception: %s.", what, e.what());
    } catch (...) {
        VELK_LOG_ERROR("AXI %s call failed with an unknown exception.", what);
    }
    return VELKSDK_ERR_EFAULT;
}

}  // namespace

}  // namespace velk::sdk

extern "C" {

int velksdk_axi_read_internal(velksdk_dev_ctx* handle, uint32_t address, uint32_t* value) {
    using namespace velk::sdk;
    // The handle is tested before ContextIn uses it, and outside AxiCall, so a refusal here is not
    // logged.
    if (handle == nullptr || value == nullptr || !HoldsContext(handle)) return VELKSDK_ERR_EINVAL;
    const Context* context = ContextIn(handle);
    return AxiCall("read", [&] {
        int code = 0;
        IAxiLite* axi = AxiOf(context, code);
        if (axi == nullptr) return code;
        // A failed read leaves the caller's value as it was.
        std::uint32_t read = 0;
        const std::error_code ec = axi->ReadRegister(AxiAddress(address), read);
        if (ec)
            VELK_LOG_ERROR("Failed to read from AXI - %s: %s", Category(ec), ec.message().c_str());
        else
            *value = read;
        return kAxiResultBase + ec.value();
    });
}

int velksdk_axi_write_internal(velksdk_dev_ctx* handle, uint32_t address, uint32_t value) {
    using namespace velk::sdk;
    if (handle == nullptr || !HoldsContext(handle)) return VELKSDK_ERR_EINVAL;
    const Context* context = ContextIn(handle);
    return AxiCall("write", [&] {
        int code = 0;
        IAxiLite* axi = AxiOf(context, code);
        if (axi == nullptr) return code;
        // A failed write is logged and still returned with the offset, just as for a read.
        const std::error_code ec = axi->WriteRegister(AxiAddress(address), value);
        if (ec) VELK_LOG_ERROR("Failed to write data to AXI - %s: %s", Category(ec), ec.message().c_str());
        return kAxiResultBase + ec.value();
    });
}

}  // extern "C"
