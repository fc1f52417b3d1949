#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "velk/thread/thread.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::usb::device {

// Owner of one libusb context (never libusb's default context) and of its event handling: one
// libusb event thread runs while at least one device of the context is open.
class UsbContext {
public:
    // Throws std::runtime_error when libusb cannot be initialised.
    explicit UsbContext(const velk::thread::ThreadParams& params);
    ~UsbContext();
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;

    // The attached devices with exactly these ids, closed, in libusb's order.
    std::vector<UsbDevice> EnumerateDevices(std::uint16_t vendor_id, std::uint16_t product_id);
    std::vector<UsbDevice> EnumerateDevices(const std::function<bool(const libusb_device_descriptor&)>& predicate);

private:
    std::shared_ptr<libusb_context> context_;
    std::shared_ptr<impl::EventHandler> events_;
};

}  // namespace velk::usb::device
