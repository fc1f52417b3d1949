#pragma once

#include <system_error>

namespace velk::usb::fw_image::error {

// Failures of an FX3 boot image, category "fwimg".
enum class FwImageErrCode : int {
    InvalidChecksum = 1,
    NoExecutableCode = 2,
    UnsupportedType = 3,
    InvalidSize = 4,
    InvalidSignature = 5,
};

const std::error_category& fw_image_category() noexcept;
std::error_code make_error_code(FwImageErrCode code) noexcept;

}  // namespace velk::usb::fw_image::error

template <>
struct std::is_error_code_enum<velk::usb::fw_image::error::FwImageErrCode> : std::true_type {};
