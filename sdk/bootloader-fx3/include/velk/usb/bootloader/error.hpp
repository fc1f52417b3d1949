#pragma once

#include <system_error>

namespace velk::usb::bootloader::error {

// Failures of a download through the FX3 boot loader, category "bootloader".
enum class BootloaderErrCode : int {
    DataMismatch = 2,  // a section read back differs from the image
};

const std::error_category& bootloader_category() noexcept;
std::error_code make_error_code(BootloaderErrCode code) noexcept;

}  // namespace velk::usb::bootloader::error

template <>
struct std::is_error_code_enum<velk::usb::bootloader::error::BootloaderErrCode> : std::true_type {};
