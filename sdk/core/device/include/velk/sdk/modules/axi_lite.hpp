#pragma once

// The AXI-Lite module: 32-bit registers of the device's AXI bus through vendor requests, and the
// library-internal functions of the legacy C interface that reach it from a context.

#include <cstdint>
#include <system_error>

#include "velk/named_type.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class Context;

struct AddrPhantom {};
using AxiAddress = velk::NamedType<std::uint32_t, AddrPhantom>;

class IAxiLite : public DeviceModule {
public:
    virtual std::error_code ReadRegister(AxiAddress address, std::uint32_t& value) = 0;
    virtual std::error_code WriteRegister(AxiAddress address, std::uint32_t value) = 0;
};

class AxiLite final : public IAxiLite {
public:
    explicit AxiLite(velk::usb::device::UsbDevice& device) noexcept : device_(device) {}

    const char* Name() const override { return "AXILite bus"; }
    std::error_code ReadRegister(AxiAddress address, std::uint32_t& value) override;
    std::error_code WriteRegister(AxiAddress address, std::uint32_t value) override;

private:
    velk::usb::device::UsbDevice& device_;
};

}  // namespace velk::sdk

// Register access for the legacy C interface: -22 for a null argument, -19 without a device, -14
// without an AXI-Lite module or on an exception, otherwise 100 plus the request's error value.
int velksdk_axi_read_internal(velk::sdk::Context* context, std::uint32_t address, std::uint32_t* value);
int velksdk_axi_write_internal(velk::sdk::Context* context, std::uint32_t address, std::uint32_t value);
