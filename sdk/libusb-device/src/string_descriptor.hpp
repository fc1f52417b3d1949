#pragma once

// The text of a USB string descriptor, decoded as libusb_get_string_descriptor_ascii does.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace velk::usb::device::impl {

inline constexpr std::uint8_t kStringDescriptorType = 3;

// `reply` holds the bytes the device sent. None when it is not a string descriptor or claims more
// bytes than came; else its UTF-16LE characters, those outside ASCII as '?', up to the first NUL
// (a last, incomplete character is dropped).
inline std::optional<std::string> StringDescriptorText(std::span<const std::uint8_t> reply) {
    if (reply.size() < 2 || reply[0] > reply.size() || reply[1] != kStringDescriptorType) return std::nullopt;
    std::string text;
    for (std::size_t i = 2; i + 1 < reply[0]; i += 2) {
        const bool ascii = (reply[i] & 0x80) == 0 && reply[i + 1] == 0;
        if (ascii && reply[i] == 0) break;  // the text ends at its first NUL
        text.push_back(ascii ? static_cast<char>(reply[i]) : '?');
    }
    return text;
}

}  // namespace velk::usb::device::impl
