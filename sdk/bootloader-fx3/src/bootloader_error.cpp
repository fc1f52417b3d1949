/*
 * Lets boot loader failures travel as std::error_code: make_error_code pairs the enum value with
 * the one category object, which supplies the text and the comparison with generic conditions.
 */
#include "velk/usb/bootloader/error.hpp"

#include <string>

namespace velk::usb::bootloader::error {

namespace {

class BootloaderCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "bootloader"; }

    std::string message(int code) const override {
        if (static_cast<BootloaderErrCode>(code) == BootloaderErrCode::DataMismatch) return "firmware data mismatch";
        return "unknown error";
    }

    // Every failed download is an illegal byte sequence.
    bool equivalent(int, const std::error_condition& condition) const noexcept override {
        return condition == std::errc::illegal_byte_sequence;
    }

    // Asked when the condition, not the code, belongs to this category.
    bool equivalent(const std::error_code&, int) const noexcept override { return false; }
};

}  // namespace

const std::error_category& bootloader_category() noexcept {
    // Categories are compared by address, so every code must refer to this single object.
    static const BootloaderCategory category;
    return category;
}

std::error_code make_error_code(BootloaderErrCode code) noexcept {
    return {static_cast<int>(code), bootloader_category()};
}

}  // namespace velk::usb::bootloader::error
