/*
 * Turns firmware image error codes into std::error_code values of one shared category, with a
 * message for each code. make_error_code joins the enum value to that category, and comparisons
 * with a condition then go through its two equivalent overloads. Codes for malformed content match
 * illegal_byte_sequence, so callers can test for them without naming this category.
 */
#include "velk/usb/fw_image/error.hpp"

#include <string>

namespace velk::usb::fw_image::error {

namespace {

class FwImageCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "fwimg"; }

    std::string message(int code) const override {
        switch (static_cast<FwImageErrCode>(code)) {
            case FwImageErrCode::InvalidChecksum: return "invalid image checksum";
            case FwImageErrCode::NoExecutableCode: return "image doesn't contain executable code";
            case FwImageErrCode::UnsupportedType: return "unknown/unsupported image type";
            case FwImageErrCode::InvalidSize: return "invalid image size";
            case FwImageErrCode::InvalidSignature: return "invalid image signature";
        }
        return "unknown error";
    }

    // A malformed image is an illegal byte sequence; a wrong size compares equal to nothing.
    bool equivalent(int code, const std::error_condition& condition) const noexcept override {
        switch (static_cast<FwImageErrCode>(code)) {
            case FwImageErrCode::InvalidChecksum:
            case FwImageErrCode::NoExecutableCode:
            case FwImageErrCode::UnsupportedType:
            case FwImageErrCode::InvalidSignature: return condition == std::errc::illegal_byte_sequence;
            default: return false;
        }
    }

    // Asked from the condition's side of a comparison; with false, no code matches a condition
    // through this overload.
    bool equivalent(const std::error_code&, int) const noexcept override { return false; }
};

}  // namespace

const std::error_category& fw_image_category() noexcept {
    // Categories compare by address, so equal codes stay equal only with a single shared object.
    static const FwImageCategory category;
    return category;
}

std::error_code make_error_code(FwImageErrCode code) noexcept { return {static_cast<int>(code), fw_image_category()}; }

}  // namespace velk::usb::fw_image::error
