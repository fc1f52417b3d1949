#pragma once

// Test support: the SDK's side of an emulated board, reached as the library reaches a real one.

#include <memory>
#include <vector>

#include "velk/usb/device.hpp"

namespace velk::testing {

// The USB ids of every read-out board the SDK drives.
inline constexpr std::uint16_t kBoardVendorId = 0x1209;
inline constexpr std::uint16_t kBoardProductId = 0xAD0E;

// A USB context as the library makes it: its event thread is named "UsbEvents".
std::unique_ptr<usb::device::UsbContext> MakeUsbContext();

// The attached boards, closed, in enumeration order.
std::vector<usb::device::UsbDevice> EnumerateBoards(usb::device::UsbContext& context);

// The first attached board, opened. Throws when there is none or it does not open.
std::shared_ptr<usb::device::UsbDevice> OpenFirstBoard(usb::device::UsbContext& context);

// The one attached board, opened. Throws when there is not exactly one or it does not open.
std::shared_ptr<usb::device::UsbDevice> OpenOnlyBoard(usb::device::UsbContext& context);

}  // namespace velk::testing
