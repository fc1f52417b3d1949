#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "velk/firmware/stand_in_image.hpp"
#include "velk/usb/bootloader/firmware_image.hpp"
#include "velk/usb/fw_image/error.hpp"

namespace {

using velk::usb::bootloader::FirmwareImage;
using velk::usb::bootloader::kMaxImageSize;
using velk::usb::fw_image::error::FwImageErrCode;
using Bytes = std::vector<std::uint8_t>;
namespace stand_in = velk::firmware::stand_in;

// Appends the low byte first: 0x11223344 becomes 44 33 22 11.
void Put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A record without words would be written with length 0, which the format reads as the terminator.
struct Record {
    std::uint32_t address;
    std::vector<std::uint32_t> words;
};

// A well-formed image of the given records and entry.
Bytes MakeImage(const std::vector<Record>& records, std::uint32_t entry) {
    Bytes b = {'C', 'Y', 0x00, 0xB0};
    // Sums data words only, not lengths or addresses, and wraps modulo 2^32. For the words 1, 2,
    // 3, 0xFFFFFFFF and 5 used below the result is 10.
    std::uint32_t sum = 0;
    for (const auto& r : records) {
        Put32(b, static_cast<std::uint32_t>(r.words.size()));
        Put32(b, r.address);
        for (auto w : r.words) {
            Put32(b, w);
            sum += w;
        }
    }
    // Length 0 marks the terminator, whose address field holds the entry; the checksum follows as
    // the last word.
    Put32(b, 0);
    Put32(b, entry);
    Put32(b, sum);
    return b;
}

// make_error_code is found through the namespace of its argument's enum type.
std::error_code Fw(FwImageErrCode c) { return make_error_code(c); }

TEST(FirmwareImage, ValidationTable) {
    const Bytes good = MakeImage({{0x40000000, {1, 2, 3}}, {0x40001000, {0xFFFFFFFF, 5}}}, 0x40000000);

    // Each change works on a fresh copy, so the cases do not affect one another.
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    // The real length is 4 GiB in a 20-byte image; a bounds check on the wrapped product would see
    // a record of 0 bytes and let it pass.
    Bytes huge_length = {'C', 'Y', 0x00, 0xB0};
    Put32(huge_length, 0x40000000);  // 4 x L wraps to 0 in 32 bits
    Put32(huge_length, 0x40000000);
    Put32(huge_length, 0);
    Put32(huge_length, 0);
    // Announces three words, 12 bytes, but only 8 bytes follow the record header.
    Bytes past_end = {'C', 'Y', 0x00, 0xB0};
    Put32(past_end, 3);
    Put32(past_end, 0x40000000);
    Put32(past_end, 7);
    Put32(past_end, 0);

    struct Case {
        const char* what;
        Bytes bytes;
        std::error_code want;
    };
    // An empty error_code means the image must load. Control byte 0xFE is accepted because only
    // bit 0 marks an image without code. Removing 12 bytes takes away the terminator record and
    // the checksum together, and flipping 0x80 in the last byte turns the checksum 0x0000000A into
    // 0x8000000A. With both signature and type spoiled, the signature error must win.
    const std::vector<Case> cases = {
        {"empty", {}, Fw(FwImageErrCode::InvalidSize)},
        {"6 bytes", {'C', 'Y', 0, 0xB0, 0, 0}, Fw(FwImageErrCode::InvalidSize)},
        {"limit + 4", with([](Bytes& b) { b.resize(kMaxImageSize + 4); }), Fw(FwImageErrCode::InvalidSize)},
        {"signature", with([](Bytes& b) { b[1] = 'X'; }), Fw(FwImageErrCode::InvalidSignature)},
        {"no code", with([](Bytes& b) { b[2] = 0x01; }), Fw(FwImageErrCode::NoExecutableCode)},
        {"other control bits", with([](Bytes& b) { b[2] = 0xFE; }), {}},
        {"type", with([](Bytes& b) { b[3] = 0xB1; }), Fw(FwImageErrCode::UnsupportedType)},
        {"signature before type", with([](Bytes& b) { b[0] = 0, b[3] = 0; }), Fw(FwImageErrCode::InvalidSignature)},
        {"record past the end", past_end, Fw(FwImageErrCode::InvalidSize)},
        {"length wrapping in 32 bits", huge_length, Fw(FwImageErrCode::InvalidSize)},
        {"no terminator", with([](Bytes& b) { b.resize(b.size() - 12); }), Fw(FwImageErrCode::InvalidSize)},
        {"word after checksum", with([](Bytes& b) { Put32(b, 0); }), Fw(FwImageErrCode::InvalidSize)},
        {"checksum", with([](Bytes& b) { b.back() ^= 0x80; }), Fw(FwImageErrCode::InvalidChecksum)},
        {"good", good, {}},
    };
    for (const auto& c : cases) {
        // Each input in its own exactly sized buffer, so that a read past its end is caught.
        auto buffer = std::make_unique<std::uint8_t[]>(c.bytes.size());
        // For the empty case the array has length 0, yet its pointer is not null, so Load sees an
        // empty span with a real address.
        std::copy(c.bytes.begin(), c.bytes.end(), buffer.get());
        // A new object for each case, so no result depends on an earlier load.
        FirmwareImage image;
        EXPECT_EQ(image.Load({buffer.get(), c.bytes.size()}), c.want) << c.what;
    }
}

TEST(FirmwareImage, SectionsAndEntry) {
    FirmwareImage image;
    EXPECT_EQ(image.Entry(), 0u);
    const Bytes minimal = MakeImage({}, 0x40003000);
    // Four words: header, length 0, entry and checksum. An image without any section is still
    // valid.
    ASSERT_EQ(minimal.size(), 16u);
    ASSERT_FALSE(image.Load(minimal));
    EXPECT_TRUE(image.Sections().empty());
    EXPECT_EQ(image.Entry(), 0x40003000u);

    ASSERT_FALSE(image.Load(MakeImage({{0x100, {0x11223344}}, {0x200, {5, 6}}}, 0x100)));
    const auto sections = image.Sections();
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].address, 0x100u);
    EXPECT_EQ(sections[1].address, 0x200u);
    ASSERT_EQ(sections[0].data.size(), 4u);
    // Section data keeps the byte order of the file, so the low byte of 0x11223344 comes first.
    EXPECT_EQ(sections[0].data[0], 0x44);
    EXPECT_EQ(sections[1].data.size(), 8u);
    // The sections point into the image's own bytes.
    const auto bytes = image.Bytes();
    // The first data follows the 4-byte header and an 8-byte record header, at 12. One data word
    // and another record header put the second at 12 + 4 + 8 = 24.
    EXPECT_EQ(sections[0].data.data(), bytes.data() + 12);
    EXPECT_EQ(sections[1].data.data(), bytes.data() + 24);
}

TEST(FirmwareImage, ReloadKeepsOnlyTheNewSections) {
    FirmwareImage image;
    Bytes bad = MakeImage({{0x1000, {1}}, {0x2000, {2}}, {0x3000, {3}}}, 0x1000);
    // Changes only the checksum, so the three records themselves are well formed. None of them may
    // show up after the next load.
    bad.back() ^= 1;
    EXPECT_EQ(image.Load(bad), Fw(FwImageErrCode::InvalidChecksum));
    ASSERT_FALSE(image.Load(MakeImage({{0x5000, {9}}}, 0x5000)));
    const auto sections = image.Sections();
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].address, 0x5000u);
    EXPECT_EQ(image.Entry(), 0x5000u);
}

class FirmwareFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("velk_fwimg_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
        const auto path = dir_ / name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(FirmwareFile, LoadFromFile) {
    FirmwareImage image;
    ASSERT_FALSE(image.Load(MakeImage({{0x10, {1}}}, 0x10)));

    // Missing file: ENOENT, image unchanged.
    EXPECT_EQ(image.LoadFromFile(dir_ / "missing.img"), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(image.Entry(), 0x10u);
    ASSERT_EQ(image.Sections().size(), 1u);

    // The entry is the second word of the section at 0x20, so it need not be a section's start.
    const Bytes file = MakeImage({{0x20, {7, 8}}}, 0x24);
    EXPECT_FALSE(image.LoadFromFile(Write("good.img", file)));
    EXPECT_EQ(image.Entry(), 0x24u);
    EXPECT_EQ(Bytes(image.Bytes().begin(), image.Bytes().end()), file);

    // Larger than the format allows: refused without reading it all.
    Bytes big = file;
    big.resize(kMaxImageSize + 8, 0);
    EXPECT_EQ(image.LoadFromFile(Write("big.img", big)), Fw(FwImageErrCode::InvalidSize));
    // Unlike a missing file, an oversized one does not leave the previously loaded sections in
    // place.
    EXPECT_TRUE(image.Sections().empty());
    EXPECT_LE(image.Bytes().size(), kMaxImageSize);
}

TEST(FwImageCategory, NamesMessagesAndConditions) {
    // Plain numbers are used on purpose below: they pin the values of the enum as well as the
    // texts. 0 and 9 belong to no enumerator.
    const auto& cat = velk::usb::fw_image::error::fw_image_category();
    EXPECT_STREQ(cat.name(), "fwimg");
    EXPECT_EQ(cat.message(1), "invalid image checksum");
    EXPECT_EQ(cat.message(2), "image doesn't contain executable code");
    EXPECT_EQ(cat.message(3), "unknown/unsupported image type");
    EXPECT_EQ(cat.message(4), "invalid image size");
    EXPECT_EQ(cat.message(9), "unknown error");
    EXPECT_EQ(cat.message(5), "invalid image signature");
    EXPECT_EQ(cat.message(0), "unknown error");

    for (int code : {1, 2, 3, 5})
        EXPECT_TRUE(std::error_code(code, cat) == std::errc::illegal_byte_sequence) << code;
    // 4 is the invalid size, the one known code that is not an illegal byte sequence.
    EXPECT_FALSE(std::error_code(4, cat) == std::errc::illegal_byte_sequence);
    EXPECT_FALSE(std::error_code(1, cat) == std::errc::invalid_argument);
    // Covers the overload that takes a foreign error code, which refuses even the matching generic
    // error.
    EXPECT_FALSE(cat.equivalent(std::make_error_code(std::errc::illegal_byte_sequence), 1));
}

TEST(StandInImage, ValidWithIdentityAtTheEntry) {
    // With 4 sections the overhead is 48 bytes, leaving 1012 words. The identity block takes 32
    // and the other 980 are split into 245 each, so the first section has 277 words and the others
    // 245. They start at 0x40003000, 0x40004000, 0x40005000 and 0x40006000.
    for (const unsigned sections : {1u, 2u, 4u}) {
        const Bytes bytes =
            stand_in::BuildStandInImage({"HLVX", "3.83", "1.3.0", "hlvx-fw_v3_0_3_tavin", 4096, 0x40003000, sections});
        ASSERT_EQ(bytes.size(), 4096u);
        FirmwareImage image;
        ASSERT_FALSE(image.Load(bytes)) << sections;
        const auto list = image.Sections();
        ASSERT_EQ(list.size(), sections);
        EXPECT_EQ(image.Entry(), 0x40003000u);
        EXPECT_EQ(list[0].address, image.Entry());

        const auto id = stand_in::ParseIdentity(list[0].data);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->product, "HLVX");
        EXPECT_EQ(id->hw_version, "3.83");
        EXPECT_EQ(id->image_version, "1.3.0");
        EXPECT_EQ(id->name, "hlvx-fw_v3_0_3_tavin");
        ASSERT_EQ(id->sections.size(), sections);
        for (unsigned i = 0; i < sections; ++i) {
            EXPECT_EQ(id->sections[i].address, list[i].address);
            EXPECT_EQ(id->sections[i].words * 4u, list[i].data.size());
            EXPECT_EQ(list[i].address % 4, 0u);
        }

        // Memory as the boot loader would hold it after the download.
        auto read = [&](std::uint32_t address) -> std::optional<std::uint32_t> {
            for (const auto& s : list) {
                // All four bytes must lie within one section; addresses in the gaps between
                // sections give no word.
                if (address >= s.address && address + 4 <= s.address + s.data.size()) {
                    const auto* p = s.data.data() + (address - s.address);
                    // The top byte is widened to unsigned first, since a value of 0x80 or more
                    // shifted by 24 does not fit an int.
                    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
                }
            }
            return std::nullopt;
        };
        EXPECT_TRUE(stand_in::VerifyPayload(*id, read));
        // A missing last word or a changed word is noticed.
        auto short_read = [&](std::uint32_t address) -> std::optional<std::uint32_t> {
            const auto& last = list.back();
            // Matches the address of the last word of the last section; VerifyPayload fails as
            // soon as a word is missing.
            if (address + 4 == last.address + last.data.size()) return std::nullopt;
            return read(address);
        };
        EXPECT_FALSE(stand_in::VerifyPayload(*id, short_read));
        auto changed = [&](std::uint32_t address) -> std::optional<std::uint32_t> {
            auto w = read(address);
            // Flipping bit 0 shifts the payload sum by one. The word lies outside the identity
            // block even with one section, and must, because words of the block are not summed.
            if (w && address + 4 == list.back().address + list.back().data.size()) *w ^= 1;
            return w;
        };
        EXPECT_FALSE(stand_in::VerifyPayload(*id, changed));
    }
}

TEST(StandInImage, DeterministicAndRefusesImpossibleParameters) {
    const stand_in::ImageParams params{"VORN", "3.00", "0.19.3", "vorn-fw_v3_0_0", 2048};
    EXPECT_EQ(stand_in::BuildStandInImage(params), stand_in::BuildStandInImage(params));
    auto other = params;
    // The name seeds the filler data and is also stored in the identity block, so another name
    // changes both.
    other.name = "other";
    EXPECT_NE(stand_in::BuildStandInImage(params), stand_in::BuildStandInImage(other));

    // In order: a size that is no multiple of 4; one below the minimum of 32 + 128 + 4 = 164 bytes
    // for two sections; one above the limit; a product of 8 characters, which leaves no room for
    // its NUL; and 5 sections where 4 are allowed.
    for (const auto& bad : {stand_in::ImageParams{"VORN", "3.00", "0.19.3", "x", 2046},
                            stand_in::ImageParams{"VORN", "3.00", "0.19.3", "x", 64},
                            stand_in::ImageParams{"VORN", "3.00", "0.19.3", "x", kMaxImageSize + 4},
                            stand_in::ImageParams{"VORNVORN", "3.00", "0.19.3", "x", 2048},
                            stand_in::ImageParams{"VORN", "3.00", "0.19.3", "x", 2048, 0x40003000, 5}}) {
        EXPECT_THROW(stand_in::BuildStandInImage(bad), std::invalid_argument) << bad.size;
    }
    // Bytes that are no identity block.
    Bytes zeros(stand_in::kIdentitySize, 0);
    // The zeros have the full length but no tag; the second input has the right tag but only 8 of
    // the 128 bytes.
    EXPECT_FALSE(stand_in::ParseIdentity(zeros));
    EXPECT_FALSE(stand_in::ParseIdentity(Bytes(stand_in::kTag.begin(), stand_in::kTag.end())));
}

}  // namespace
