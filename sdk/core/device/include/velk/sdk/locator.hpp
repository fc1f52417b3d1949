#pragma once

// Which device a context stands for (the locator string), and the inspection that opens it, loads
// its firmware when the FX3 controller still runs its boot loader, and identifies the board.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

// A parsed locator string:
//   "usb:sn:" + 8 characters (exactly 15 in all): the device with that serial text;
//   "usb:ix:" + index: the position in the list of attached devices (value converted later).
struct UsbLocator {
    static constexpr std::string_view kSerialPrefix = "usb:sn:";
    static constexpr std::string_view kIndexPrefix = "usb:ix:";

    // Throws std::invalid_argument "string '<text>' is not a valid USB locator".
    explicit UsbLocator(std::string_view locator);
    // The constructor with the parse error logged ("Locator string parsing failed - %s.") and no
    // value returned instead of the exception.
    static std::optional<UsbLocator> TryFromString(std::string_view locator);

    std::string text;   // the whole string; empty for an index form whose rest is not 0-2 digits
    std::string value;  // the characters after the prefix
    bool by_serial = false;
};

// The 8-bit device identity (1 to 10) that selects the board class.
using VelkDeviceId = std::uint8_t;

// Opens the device, reads its descriptor texts into `info`, downloads and starts the application
// when the FX3 boot loader answers, and identifies the product by its FX3 identification text and
// USB release. On success `identity` is written and the device is closed again.
std::error_code InspectDevice(velk::usb::device::UsbDevice& device, velk::usb::device::DeviceInfo& info,
                              VelkDeviceId& identity);

namespace impl {

// The identity of a product code ("VORN", "HLVX") with a USB release text ("3.00"): exact matches
// only. ENODEV (logged) for an unknown product or an unknown release of a known one.
std::error_code IdentifyDevice(std::string_view product, std::string_view version, VelkDeviceId& identity);

}  // namespace impl

}  // namespace velk::sdk
