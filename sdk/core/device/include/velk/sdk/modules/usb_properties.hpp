#pragma once

// The USB-properties module: the descriptor texts of the open device. Registered under its own
// type.

#include <system_error>

#include "velk/sdk/device_module.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class UsbDeviceProperties : public DeviceModule {
public:
    explicit UsbDeviceProperties(velk::usb::device::UsbDevice& device) noexcept : device_(device) {}

    const char* Name() const override { return "Device properties"; }
    // EIO (with a warning) when the device is not open; `info` is untouched on failure.
    std::error_code GetInfo(velk::usb::device::DeviceInfo& info);

private:
    velk::usb::device::UsbDevice& device_;
};

}  // namespace velk::sdk
