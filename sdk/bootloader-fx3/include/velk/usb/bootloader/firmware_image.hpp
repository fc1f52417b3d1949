#pragma once

// An FX3 boot image, checked and split into the sections the boot loader loads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace velk::usb::bootloader {

// The largest image the format allows.
inline constexpr std::size_t kMaxImageSize = 0x80000;

struct ImageSection {
    std::uint32_t address = 0;           // load address
    std::span<const std::uint8_t> data;  // points into the owning image's bytes
};

class FirmwareImage {
public:
    // Reads the file and builds the sections. ENOENT (image unchanged) when it cannot be opened;
    // a file larger than the format allows is refused with "invalid image size" without reading
    // it beyond the limit.
    std::error_code LoadFromFile(const std::filesystem::path& path);
    // Copies the bytes and builds the sections; the "fwimg" code of the first check that fails.
    std::error_code Load(std::span<const std::uint8_t> bytes);

    // Copies of the sections; they point into this image's bytes and are valid until the next
    // load or the image's destruction. Use them only after a successful load.
    std::vector<ImageSection> Sections() const { return sections; }
    std::uint32_t Entry() const noexcept { return entry; }
    std::span<const std::uint8_t> Bytes() const noexcept { return bytes; }

private:
    std::error_code BuildSections();

    std::vector<ImageSection> sections;
    std::uint32_t entry = 0;
    std::vector<std::uint8_t> bytes;
};

namespace impl {

// A view of the first four bytes of an image.
class ImageHeader {
public:
    // The bytes must hold at least four bytes.
    explicit ImageHeader(std::span<const std::uint8_t, 4> bytes) noexcept : bytes_(bytes) {}
    // Signature "CY", executable-code bit clear, image type 0xB0, checked in this order.
    std::error_code Validate() const noexcept;

private:
    std::span<const std::uint8_t, 4> bytes_;
};

}  // namespace impl

}  // namespace velk::usb::bootloader
