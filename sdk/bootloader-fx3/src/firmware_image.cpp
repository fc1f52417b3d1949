/*
 * Turns the bytes of an FX3 boot image into sections and an entry address. Both load functions
 * drop the previous result, fill `bytes` and leave the parsing to BuildSections. The sections are
 * views into `bytes`, which must therefore be complete before parsing and stay untouched
 * afterwards. The entry address is set only once every check has passed, but sections found before
 * a failure stay in the list.
 */
#include "velk/usb/bootloader/firmware_image.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "velk/usb/fw_image/error.hpp"

namespace velk::usb::bootloader {

namespace {

using fw_image::error::FwImageErrCode;

std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    // The first test keeps the subtraction in the second from wrapping.
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;  // a field past the end reads as 0
    const std::uint8_t* p = bytes.data() + offset;
    // Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit an int.
    // Bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

namespace impl {

std::error_code ImageHeader::Validate() const noexcept {
    if (bytes_[0] != 'C' || bytes_[1] != 'Y') return make_error_code(FwImageErrCode::InvalidSignature);
    if ((bytes_[2] & 0x01) != 0) return make_error_code(FwImageErrCode::NoExecutableCode);
    if (bytes_[3] != 0xB0) return make_error_code(FwImageErrCode::UnsupportedType);
    return {};
}

}  // namespace impl

std::error_code FirmwareImage::LoadFromFile(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::make_error_code(std::errc::no_such_file_or_directory);

    // Read at most one byte more than the limit: anything larger is refused as it stands.
    std::vector<std::uint8_t> content(kMaxImageSize + 1);
    const std::size_t n = std::fread(content.data(), 1, content.size(), file.get());
    sections.clear();
    entry = 0;
    if (n > kMaxImageSize) {
        bytes.clear();
        return make_error_code(FwImageErrCode::InvalidSize);
    }
    content.resize(n);
    bytes = std::move(content);
    return BuildSections();
}

std::error_code FirmwareImage::Load(std::span<const std::uint8_t> data) {
    // The old sections point into `bytes`, so they go before its contents are replaced.
    sections.clear();
    entry = 0;
    bytes.assign(data.begin(), data.end());
    return BuildSections();
}

std::error_code FirmwareImage::BuildSections() {
    sections.clear();
    entry = 0;
    const std::span<const std::uint8_t> image(bytes);
    const std::size_t n = image.size();
    // A non-zero multiple of 4 is at least 4, as first<4>() below requires.
    if (n == 0 || n % 4 != 0 || n > kMaxImageSize) return make_error_code(FwImageErrCode::InvalidSize);
    if (n < 4) return make_error_code(FwImageErrCode::InvalidSize);
    if (const auto ec = impl::ImageHeader(image.first<4>()).Validate()) return ec;

    std::size_t offset = 4;
    std::uint32_t sum = 0;
    std::uint32_t entry_address = 0;
    // Each record is a length in words, an address and the data; length 0 ends the list and its
    // address is the entry. If no such record comes, the loop stops at n and the check after it
    // refuses the image.
    while (offset < n) {
        const std::uint32_t length = ReadLe32(image, offset);
        const std::uint32_t address = ReadLe32(image, offset + 4);
        if (length == 0) {
            entry_address = address;
            offset += 8;
            break;
        }
        // In 64 bits: a length near 2^32 words must not wrap around.
        const std::uint64_t data_bytes = std::uint64_t{length} * 4;
        // The first test ensures that n - offset - 8 cannot wrap.
        if (offset + 8 > n || data_bytes > n - offset - 8) return make_error_code(FwImageErrCode::InvalidSize);
        const std::size_t data_at = offset + 8;
        sections.push_back({address, image.subspan(data_at, static_cast<std::size_t>(data_bytes))});
        // The sum covers data words only, not lengths or addresses, and wraps modulo 2^32.
        for (std::size_t w = 0; w < length; ++w)
            sum += ReadLe32(image, data_at + 4 * w);
        offset = data_at + static_cast<std::size_t>(data_bytes);
    }
    // Exactly the checksum word must remain. With one section of one word, 4 + 12 + 8 = 24, so n
    // must be 28.
    if (offset != n - 4) return make_error_code(FwImageErrCode::InvalidSize);
    if (ReadLe32(image, n - 4) != sum) return make_error_code(FwImageErrCode::InvalidChecksum);
    entry = entry_address;
    return {};
}

}  // namespace velk::usb::bootloader
