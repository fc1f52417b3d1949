// libFuzzer target of the FX3 boot image: the input is an image file. Checked against an
// independent decoding of the format:
//  - the load succeeds exactly when the decoding does, else fails with its "fwimg" code (the first
//    check that fails), from bytes and from a file alike;
//  - a loaded image gives the input back when its header, sections, entry record and checksum are
//    written out again, and its sections lie inside the image's own bytes;
//  - an image is loaded into an object that held another image, whose sections must not survive;
//  - the input with its last word replaced by the sum of its data words loads whenever only the
//    checksum was wrong.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/usb/bootloader/firmware_image.hpp"
#include "velk/usb/fw_image/error.hpp"

namespace {

using velk::usb::bootloader::FirmwareImage;
using velk::usb::bootloader::ImageSection;
using velk::usb::fw_image::error::FwImageErrCode;

int g_fd = -1;
std::string g_path;

std::uint32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (at + 4 > bytes.size()) return 0;
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void PutWord(std::vector<std::uint8_t>& out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
}

struct Decoded {
    int code = 0;  // 0: a valid image
    struct Record {
        std::uint32_t address;
        std::size_t offset;  // of the data
        std::size_t size;
    };
    std::vector<Record> records;
    std::uint32_t entry = 0;
    std::uint32_t sum = 0;
};

Decoded Decode(const std::vector<std::uint8_t>& b) {
    Decoded d;
    const std::size_t n = b.size();
    if (n == 0 || n % 4 != 0 || n > 0x80000) return d.code = 4, d;
    if (b[0] != 'C' || b[1] != 'Y') return d.code = 5, d;
    if (b[2] & 1) return d.code = 2, d;
    if (b[3] != 0xB0) return d.code = 3, d;
    std::size_t at = 4;
    bool terminated = false;
    while (at < n && !terminated) {
        const std::uint64_t words = Word(b, at);
        const std::uint32_t address = Word(b, at + 4);
        if (words == 0) {
            d.entry = address;
            terminated = true;
            at += 8;
            continue;
        }
        if (at + 8 + 4 * words > n) return d.code = 4, d;
        d.records.push_back({address, at + 8, static_cast<std::size_t>(4 * words)});
        for (std::uint64_t w = 0; w < words; ++w)
            d.sum += Word(b, at + 8 + 4 * w);
        at += 8 + 4 * words;
    }
    if (!terminated || at != n - 4) return d.code = 4, d;
    if (Word(b, n - 4) != d.sum) return d.code = 1, d;
    return d;
}

void CheckResult(const FirmwareImage& image, const std::error_code& ec, const std::vector<std::uint8_t>& bytes,
                 const Decoded& d) {
    if (d.code != 0) {
        VELK_FUZZ_CHECK(ec == std::error_code(d.code, velk::usb::fw_image::error::fw_image_category()));
        VELK_FUZZ_CHECK((ec == std::errc::illegal_byte_sequence) == (d.code != 4));
        VELK_FUZZ_CHECK(!ec.message().empty());
        VELK_FUZZ_CHECK(image.Entry() == 0);
        return;
    }
    VELK_FUZZ_CHECK(!ec);
    VELK_FUZZ_CHECK(image.Entry() == d.entry);
    const auto own = image.Bytes();
    VELK_FUZZ_CHECK(std::vector<std::uint8_t>(own.begin(), own.end()) == bytes);
    const std::vector<ImageSection> sections = image.Sections();
    VELK_FUZZ_CHECK(sections.size() == d.records.size());
    std::vector<std::uint8_t> written(bytes.begin(), bytes.begin() + 4);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const ImageSection& s = sections[i];
        VELK_FUZZ_CHECK(s.address == d.records[i].address);
        VELK_FUZZ_CHECK(s.data.data() == own.data() + d.records[i].offset && s.data.size() == d.records[i].size);
        VELK_FUZZ_CHECK(!s.data.empty() && s.data.size() % 4 == 0);
        PutWord(written, static_cast<std::uint32_t>(s.data.size() / 4));
        PutWord(written, s.address);
        written.insert(written.end(), s.data.begin(), s.data.end());
    }
    PutWord(written, 0);
    PutWord(written, image.Entry());
    PutWord(written, d.sum);
    VELK_FUZZ_CHECK(written == bytes);
}

std::error_code LoadFile(FirmwareImage& image, const std::vector<std::uint8_t>& bytes) {
    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::perror("writing the image file");
        std::abort();
    }
    return image.LoadFromFile(g_path);
}

// A valid image with two sections, loaded first so that a later load must replace its sections.
FirmwareImage Preloaded() {
    const std::vector<std::uint8_t> valid = {'C', 'Y', 0x1C, 0xB0, 1, 0,    0, 0,    0,    0x30, 0,    0x40, 1, 2, 3, 4,
                                             2,   0,   0,    0,    0, 0x40, 0, 0x40, 5,    0,    0,    0,    6, 0, 0, 0,
                                             0,   0,   0,    0,    0, 0x30, 0, 0x40, 0x0C, 0x02, 0x03, 0x04};
    FirmwareImage image;
    VELK_FUZZ_CHECK(!image.Load(valid) && image.Sections().size() == 2 && image.Entry() == 0x40003000);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_fd = memfd_create("image.img", 0);
    if (g_fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const Decoded d = Decode(bytes);

    FirmwareImage from_bytes = Preloaded();
    CheckResult(from_bytes, from_bytes.Load(bytes), bytes, d);

    FirmwareImage from_file = Preloaded();
    CheckResult(from_file, LoadFile(from_file, bytes), bytes, d);

    if (d.code == 1) {
        std::vector<std::uint8_t> fixed = bytes;
        fixed.resize(fixed.size() - 4);
        PutWord(fixed, d.sum);
        const Decoded fixed_d = Decode(fixed);
        VELK_FUZZ_CHECK(fixed_d.code == 0);
        CheckResult(from_bytes, from_bytes.Load(fixed), fixed, fixed_d);
    }
    return 0;
}
