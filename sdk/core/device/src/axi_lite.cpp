/*
 * Reads and writes single 32-bit registers on the device's AXI-Lite bus, through the module class
 * and through two functions with plain integer results. Those functions start from a context, take
 * its device, pick the first module registered under IAxiLite and call it, so the vendor request
 * itself is made in AxiLite alone. Their result keeps two outcomes apart: the negative constants
 * mean that no request result came back, while a number built on 100 carries the request's own
 * error value.
 */
#include "velk/sdk/modules/axi_lite.hpp"

#include <exception>

#include "request_timeout.hpp"
#include "velk/log.hpp"
#include "velk/sdk/context.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace velk::sdk {

namespace {

namespace axi = velk::usb::vendor_cmd::axi;

constexpr int kInvalidArgument = -22;
constexpr int kNoDevice = -19;
constexpr int kFault = -14;
// Added to the request's error value: success returns 100, an error of value 5 returns 105.
constexpr int kResultBase = 100;

// The first AXI-Lite module of the context's device, or the C result that explains its absence.
int FindAxiModule(Context& context, IAxiLite** module) {
    VELK_CHECK(module != nullptr, "BUG: Destination pointer for the AXI bus is null.");
    SdkDevice* device = context.Device();
    if (device == nullptr) {
        VELK_LOG_ERROR("Device is not initialized/open.");
        return kNoDevice;
    }
    *module = device->FirstModule<IAxiLite>();
    // The lookup goes by the interface type a module was added under, so an AxiLite registered as
    // AxiLite instead of IAxiLite is not found here.
    if (*module == nullptr) {
        VELK_LOG_ERROR("Device doesn't have an AXILite module.");
        return kFault;
    }
    return 0;
}

}  // namespace

std::error_code AxiLite::ReadRegister(AxiAddress address, std::uint32_t& value) {
    return axi::ReadAddress(device_, axi::Address(address.get()), value, kTimeout);
}

std::error_code AxiLite::WriteRegister(AxiAddress address, std::uint32_t value) {
    return axi::WriteAddress(device_, axi::Address(address.get()), value, kTimeout);
}

}  // namespace velk::sdk

int velksdk_axi_read_internal(velk::sdk::Context* context, std::uint32_t address, std::uint32_t* value) {
    using namespace velk::sdk;
    if (context == nullptr || value == nullptr) return kInvalidArgument;
    // Exceptions end here as a log line and -14, so none reaches a caller that cannot handle them.
    try {
        IAxiLite* module = nullptr;
        if (const int rc = FindAxiModule(*context, &module)) return rc;
        const std::error_code ec = module->ReadRegister(AxiAddress(address), *value);
        if (ec) VELK_LOG_ERROR("Failed to read from AXI - %s: %s", ec.category().name(), ec.message().c_str());
        // The number does not tell the error's category; only the log line names it.
        return kResultBase + ec.value();
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("AXI read call failed with an exception: %s.", e.what());
    } catch (...) {
        VELK_LOG_ERROR("AXI read call failed with an unknown exception.");
    }
    return kFault;
}

int velksdk_axi_write_internal(velk::sdk::Context* context, std::uint32_t address, std::uint32_t value) {
    using namespace velk::sdk;
    if (context == nullptr) return kInvalidArgument;
    try {
        IAxiLite* module = nullptr;
        // Zero means that module is set; the lookup has already logged a failure.
        if (const int rc = FindAxiModule(*context, &module)) return rc;
        const std::error_code ec = module->WriteRegister(AxiAddress(address), value);
        if (ec) VELK_LOG_ERROR("Failed to write data to AXI - %s: %s", ec.category().name(), ec.message().c_str());
        return kResultBase + ec.value();
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("AXI write call failed with an exception: %s.", e.what());
    } catch (...) {
        VELK_LOG_ERROR("AXI write call failed with an unknown exception.");
    }
    return kFault;
}
