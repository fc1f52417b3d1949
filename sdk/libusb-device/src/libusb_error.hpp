#pragma once

// The error code of a libusb return value, shared by the library's sources.

#include <system_error>

#include "velk/usb/error.hpp"

namespace velk::usb::device::impl {

inline std::error_code LibusbError(int rc) { return velk::usb::error::make_error_code(static_cast<unsigned>(rc)); }

}  // namespace velk::usb::device::impl
