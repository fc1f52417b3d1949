#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "velk/usb/device/endpoint.hpp"

namespace velk::usb::device {

namespace impl {
class EventHandler;
}  // namespace impl

// Identification texts of a device.
struct DeviceInfo {
    std::string manufacturer;
    std::string product;
    std::string version;
    std::string serial;
    std::string path;
};

// One USB device with its endpoints. Open and Close (and moves) must not run concurrently; transfers
// on the endpoints may run from any thread.
class UsbDevice {
public:
    // Takes over one libusb reference to the device; the device is closed.
    UsbDevice(libusb_device* device, std::shared_ptr<impl::EventHandler>& events);
    UsbDevice(UsbDevice&& other) noexcept;
    UsbDevice& operator=(UsbDevice&& other) noexcept;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;
    ~UsbDevice();

    // Opens the device: configuration 1, interface 0 claimed, endpoints listed. EBUSY when open. A
    // failing step returns its error (EAGAIN when a thread cannot be started) and leaves the
    // device closed, with every earlier step undone.
    std::error_code Open();
    // Destroys the endpoints (aborting their transfers), releases interface 0 and closes the handle.
    std::error_code Close();
    bool IsOpen() const noexcept { return handle_ != nullptr; }

    // Works open or closed; `info` is untouched on failure.
    std::error_code GetInfo(DeviceInfo& info);
    // "bus.port.address"; valid while the device lives.
    const char* Path() const noexcept { return path_.c_str(); }

    // The endpoints of the open device (empty when closed); valid until Close.
    std::span<EndpointVariant> GetEndpoints() noexcept { return endpoints_; }
    // Endpoint 0; the device must be open.
    velk::usb::device::ControlEndpoint& ControlEndpoint();

    // GET_STATUS of one of this device's endpoints: ENOTCONN when closed, EINVAL for an endpoint of
    // another device, EPROTO for a reply without data.
    std::error_code IsEndpointHalted(const EndpointVariant& endpoint, bool& halted);

private:
    std::error_code OpenSteps();
    std::error_code ReadInfo(DeviceInfo& info);
    std::string ReadOpenString(std::uint8_t index);
    void CloseHandle() noexcept;
    void ReleaseDevice() noexcept;

    std::string path_;
    libusb_device* device_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::vector<EndpointVariant> endpoints_;
    std::shared_ptr<impl::EventHandler> events_;
};

}  // namespace velk::usb::device
