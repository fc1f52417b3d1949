#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>

namespace velk::usb::device::impl {

// The raw-I/O endpoint functions of newer libusb releases, looked up at run time; null when the
// libusb in use lacks them.
struct RawIo {
    int (*supports)(libusb_device_handle* handle, std::uint8_t endpoint) = nullptr;
    int (*set)(libusb_device_handle* handle, std::uint8_t endpoint, int enable) = nullptr;
    int (*max_size)(libusb_device_handle* handle, std::uint8_t endpoint) = nullptr;

    bool Available() const noexcept { return supports != nullptr && set != nullptr && max_size != nullptr; }
};

const RawIo& GetRawIo();

}  // namespace velk::usb::device::impl
