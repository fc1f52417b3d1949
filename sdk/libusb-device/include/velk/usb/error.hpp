/*
 * Gives libusb's two sets of numeric results, call errors and transfer statuses, a form that fits
 * std::error_code. Each enum takes its values straight from libusb's constants, and the
 * make_error_code overloads turn an enum value or a raw libusb number into an error code.
 */
#pragma once

#include <libusb-1.0/libusb.h>

#include <system_error>

namespace velk::usb::error {

// libusb's negative result codes.
enum class LibusbErrCode : int {
    Io = LIBUSB_ERROR_IO,
    InvalidParam = LIBUSB_ERROR_INVALID_PARAM,
    Access = LIBUSB_ERROR_ACCESS,
    NoDevice = LIBUSB_ERROR_NO_DEVICE,
    NotFound = LIBUSB_ERROR_NOT_FOUND,
    Busy = LIBUSB_ERROR_BUSY,
    Timeout = LIBUSB_ERROR_TIMEOUT,
    Overflow = LIBUSB_ERROR_OVERFLOW,
    Pipe = LIBUSB_ERROR_PIPE,
    Interrupted = LIBUSB_ERROR_INTERRUPTED,
    NoMem = LIBUSB_ERROR_NO_MEM,
    NotSupported = LIBUSB_ERROR_NOT_SUPPORTED,
    Other = LIBUSB_ERROR_OTHER,
};

// Completion status of a libusb transfer.
enum class TransferErrCode : int {
    // This is 0 in libusb, so an error code that holds it tests false and reads as success in an
    // `if (ec)` check.
    Completed = LIBUSB_TRANSFER_COMPLETED,
    Error = LIBUSB_TRANSFER_ERROR,
    TimedOut = LIBUSB_TRANSFER_TIMED_OUT,
    Cancelled = LIBUSB_TRANSFER_CANCELLED,
    Stall = LIBUSB_TRANSFER_STALL,
    NoDevice = LIBUSB_TRANSFER_NO_DEVICE,
    Overflow = LIBUSB_TRANSFER_OVERFLOW,
};

const std::error_category& libusb_category() noexcept;
const std::error_category& transfer_category() noexcept;

std::error_code make_error_code(LibusbErrCode code) noexcept;
// A raw libusb result (negative codes arrive converted to unsigned); the value is kept as given.
std::error_code make_error_code(unsigned int raw) noexcept;
std::error_code make_error_code(TransferErrCode code) noexcept;
std::error_code make_error_code(libusb_transfer_status status) noexcept;

}  // namespace velk::usb::error

// Lets a plain enum value convert implicitly to std::error_code, which then finds make_error_code
// through the enum's own namespace.
template <>
struct std::is_error_code_enum<velk::usb::error::LibusbErrCode> : std::true_type {};
template <>
struct std::is_error_code_enum<velk::usb::error::TransferErrCode> : std::true_type {};
