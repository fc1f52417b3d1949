#pragma once

#include <string>
#include <string_view>

namespace velk::usb::device::impl {

// The library log verbosity of a libusb log level.
int LibusbLevelToVerbosity(int level) noexcept;
// A libusb log line as logged: without its line feed, and without what precedes the bracketed
// function name that follows "libusb".
std::string CleanLibusbLine(std::string_view line);

}  // namespace velk::usb::device::impl
