/*
 * Turns libusb return codes and transfer statuses into std::error_code values under two separate
 * categories. The make_error_code overloads pick the category from the argument type. Comparing
 * such a code with a std::errc value goes through the category's equivalent, which maps the code
 * to an errno number and compares that in the generic category.
 */
#include "velk/usb/error.hpp"

#include <cerrno>
#include <string>

namespace velk::usb::error {
namespace {

int GenericFor(int code) noexcept {
    switch (code) {
        case LIBUSB_ERROR_IO: return EIO;
        case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
        case LIBUSB_ERROR_ACCESS: return EACCES;
        case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND: return EDOM;
        case LIBUSB_ERROR_BUSY: return EBUSY;
        case LIBUSB_ERROR_TIMEOUT: return ETIMEDOUT;
        case LIBUSB_ERROR_OVERFLOW: return EOVERFLOW;
        case LIBUSB_ERROR_PIPE: return EPIPE;
        case LIBUSB_ERROR_INTERRUPTED: return EINTR;
        case LIBUSB_ERROR_NO_MEM: return ENOMEM;
        case LIBUSB_ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
        // Zero stands for no errno counterpart: success and LIBUSB_ERROR_OTHER both end here, and
        // equivalent then matches nothing.
        default: return 0;
    }
}

int TransferGenericFor(int status) noexcept {
    switch (status) {
        case LIBUSB_TRANSFER_ERROR: return EIO;
        case LIBUSB_TRANSFER_TIMED_OUT: return ETIMEDOUT;
        case LIBUSB_TRANSFER_CANCELLED: return ECANCELED;
        // A stall and a plain failure share EIO, so only the exact code tells them apart.
        case LIBUSB_TRANSFER_STALL: return EIO;
        case LIBUSB_TRANSFER_NO_DEVICE: return ENODEV;
        case LIBUSB_TRANSFER_OVERFLOW: return EOVERFLOW;
        default: return 0;
    }
}

class LibusbCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "libusb"; }
    std::string message(int code) const override { return libusb_strerror(code); }
    bool equivalent(int code, const std::error_condition& condition) const noexcept override {
        const int generic = GenericFor(code);
        // The zero test keeps an unmapped code from equalling the generic condition 0, which means
        // no error. LIBUSB_ERROR_TIMEOUT gives ETIMEDOUT and so equals std::errc::timed_out.
        return generic != 0 && condition == std::error_condition(generic, std::generic_category());
    }
    // The standard comparison also asks the condition's category; answering no here adds no match
    // from that side.
    bool equivalent(const std::error_code&, int) const noexcept override { return false; }
};

class TransferCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "transfer"; }
    std::string message(int code) const override {
        switch (code) {
            case LIBUSB_TRANSFER_COMPLETED: return "completed";
            case LIBUSB_TRANSFER_ERROR: return "failed";
            case LIBUSB_TRANSFER_TIMED_OUT: return "timeout";
            case LIBUSB_TRANSFER_CANCELLED: return "cancelled";
            case LIBUSB_TRANSFER_STALL: return "halt condition/unsupported request";
            case LIBUSB_TRANSFER_NO_DEVICE: return "device was disconnected";
            case LIBUSB_TRANSFER_OVERFLOW: return "device sent more data than requested.";
            default: return "unknown error";
        }
    }
    bool equivalent(int code, const std::error_condition& condition) const noexcept override {
        const int generic = TransferGenericFor(code);
        return generic != 0 && condition == std::error_condition(generic, std::generic_category());
    }
    bool equivalent(const std::error_code&, int) const noexcept override { return false; }
};

}  // namespace

const std::error_category& libusb_category() noexcept {
    // Categories compare by address, so codes are only equal when they share this one object.
    static const LibusbCategory category;
    return category;
}

const std::error_category& transfer_category() noexcept {
    static const TransferCategory category;
    return category;
}

std::error_code make_error_code(LibusbErrCode code) noexcept { return {static_cast<int>(code), libusb_category()}; }
// A negative return code comes in wrapped to unsigned and the cast restores it: -4 arrives as
// 4294967292 and is stored as -4.
std::error_code make_error_code(unsigned int raw) noexcept { return {static_cast<int>(raw), libusb_category()}; }
std::error_code make_error_code(TransferErrCode code) noexcept { return {static_cast<int>(code), transfer_category()}; }
std::error_code make_error_code(libusb_transfer_status status) noexcept {
    return {static_cast<int>(status), transfer_category()};
}

}  // namespace velk::usb::error
