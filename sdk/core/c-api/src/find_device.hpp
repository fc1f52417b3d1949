#pragma once

// Finding the USB device a locator names, and describing a device in the C interface's record.

#include <optional>
#include <system_error>
#include <vector>

#include "velk/sdk/locator.hpp"
#include "velk/usb/device.hpp"
#include "velksdk/enumeration.h"

namespace velk::sdk {

// The USB ids of every board the library drives.
inline constexpr std::uint16_t kVendorId = 0x1209;
inline constexpr std::uint16_t kProductId = 0xAD0E;

// The attached boards, closed, in enumeration order (through a temporary USB context whose event
// thread is "UsbEvents"; the devices stay usable after it is gone).
std::vector<velk::usb::device::UsbDevice> ListBoards();

// The device the locator names, or ENODEV. An index whose text is not a decimal number, or a
// number beyond any index, throws std::invalid_argument or std::out_of_range.
std::error_code FindDeviceByLocator(const UsbLocator& locator, std::optional<velk::usb::device::UsbDevice>& found);

// Zeroes the record and fills it from the device's descriptor texts.
void FillEnumInfo(velksdk_enum_info& record, const velk::usb::device::DeviceInfo& info);

}  // namespace velk::sdk
