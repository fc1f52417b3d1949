// libFuzzer target of the text of a USB string descriptor as a device sends it (the whole input,
// at most 255 bytes). It is decoded here as the USB format says: byte 0 the descriptor's length
// (at most what came), byte 1 the type 3, then UTF-16LE code units; a unit below 0x80 is its ASCII
// character, any other '?', the text ends at the first unit 0 or at the last whole unit. Anything
// else is refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "string_descriptor.hpp"
#include "velk/fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 255) return 0;
    const std::optional<std::string> text =
        velk::usb::device::impl::StringDescriptorText(std::span<const std::uint8_t>(data, size));
    if (size < 2 || data[1] != 3 || data[0] > size) {
        VELK_FUZZ_CHECK(!text);
        return 0;
    }
    std::string want;
    for (std::size_t unit = 1; 2 * unit + 2 <= data[0]; ++unit) {
        const unsigned code = data[2 * unit] + 256u * data[2 * unit + 1];
        if (code == 0) break;
        want += code < 0x80 ? static_cast<char>(code) : '?';
    }
    VELK_FUZZ_CHECK(text && *text == want);
    return 0;
}
