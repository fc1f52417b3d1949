#pragma once

// The connection module: opens and closes the USB device and tells whether it is still reachable.

#include <system_error>

#include "velk/sdk/device_module.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class IDeviceConnection : public DeviceModule {
public:
    // EBUSY when already connected; otherwise the result of opening the device.
    virtual std::error_code Connect() = 0;
    virtual std::error_code Disconnect() = 0;
    // False (without error) for a closed device and for one that has left the bus.
    virtual std::error_code IsConnected(bool& connected) = 0;
};

class UsbLink final : public IDeviceConnection {
public:
    explicit UsbLink(velk::usb::device::UsbDevice& device) noexcept : device_(device) {}

    const char* Name() const override { return "USB link"; }
    std::error_code Connect() override;
    std::error_code Disconnect() override;
    std::error_code IsConnected(bool& connected) override;

private:
    velk::usb::device::UsbDevice& device_;
};

}  // namespace velk::sdk
