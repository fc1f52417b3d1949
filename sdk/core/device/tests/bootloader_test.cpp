/*
 * Checks the boot-loader client against an emulated board, from detection through download and
 * read-back to the closing of the device. The fixture plugs in a board in boot-loader mode, opens
 * it and builds a firmware image of two sections. A test then takes a client from Client(), which
 * also clears the journal, runs a download and compares three records: the requests in the
 * journal, the board's RAM and the captured log. Faults added to the emulated device make chosen
 * requests fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"
#include "velk/usb/bootloader/error.hpp"
#include "velk/usb/bootloader/usb_bootloader.hpp"

namespace coretest {
namespace {

namespace bl = velk::usb::bootloader;
using velk::emu::Fault;

// A RAM address travels in two halves of the request: for 0x40001000 wIndex carries 0x4000 and
// wValue 0x1000. The fault filters below are written in these halves.
constexpr std::uint32_t kSection0 = 0x40001000;
constexpr std::uint32_t kSection1 = 0x40002000;

// Least significant byte first, whatever the host's byte order: 0x40001000 is appended as 00 10 00
// 40.
void PutLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An FX3 boot image of the given sections (sizes in multiples of 4 bytes).
std::vector<std::uint8_t> BuildImage(const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& sections,
                                     std::uint32_t entry) {
    std::vector<std::uint8_t> out = {'C', 'Y', 0x00, 0xB0};
    // The checksum adds up the data words alone, without section lengths and addresses, and wraps
    // around at 32 bits.
    std::uint32_t sum = 0;
    for (const auto& [address, data] : sections) {
        // The length is counted in words, so a section of 152 bytes is announced as 38.
        PutLe32(out, static_cast<std::uint32_t>(data.size() / 4));
        PutLe32(out, address);
        for (std::size_t i = 0; i < data.size(); i += 4) {
            // The top byte is widened before its shift: as a plain int, a value of 0x80 or more
            // shifted by 24 would run into the sign bit.
            const std::uint32_t word = data[i] | data[i + 1] << 8 | data[i + 2] << 16 |
                                       static_cast<std::uint32_t>(data[i + 3]) << 24;
            sum += word;
            PutLe32(out, word);
        }
    }
    // A section length of zero ends the list; the entry address and the checksum follow it.
    PutLe32(out, 0);
    PutLe32(out, entry);
    PutLe32(out, sum);
    return out;
}

// Steps of 7 wrapped to a byte give 256 different values before they repeat: seed 1 starts 1, 8,
// 15. A piece of a section written to a wrong offset within it therefore does not match.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return data;
}

// Joins the halves again: wIndex 0x4000 and wValue 0x1040 give 0x40001040.
std::uint32_t AddressOf(const velk::emu::JournalEntry& e) {
    return static_cast<std::uint32_t>(e.setup.wIndex) << 16 | e.setup.wValue;
}

class BootloaderTest : public DeviceCoreTest {
protected:
    void SetUp() override {
        DeviceCoreTest::SetUp();
        // High speed: pieces of 64 bytes.
        plugged_ =
            PlugReadout(BoardKind::Vorn, {.serial = "BOOT0001", .boot_loader = true, .speed = velk::emu::Speed::High});
        device_ = std::make_unique<UsbDevice>(First());
        // Error codes convert to true on failure, so ASSERT_FALSE here and below means that the
        // call succeeded.
        ASSERT_FALSE(device_->Open());
        // 152 is not a multiple of the 64-byte piece, so the first section ends in a short piece,
        // while the second fills exactly one.
        image_ = BuildImage({{kSection0, Pattern(152, 1)}, {kSection1, Pattern(64, 99)}}, kSection0);
        ASSERT_FALSE(firmware_.Load(image_));
    }
    void TearDown() override {
        device_.reset();
        DeviceCoreTest::TearDown();
    }

    // The RAM requests of one direction (0x40 OUT, 0xC0 IN) that carried data.
    std::vector<velk::emu::JournalEntry> RamRequests(std::uint8_t type) const {
        std::vector<velk::emu::JournalEntry> found;
        // Stalled attempts are in the journal too, which lets the retry tests count attempts and
        // not just successful writes.
        for (const auto& e : plugged_.device->GetJournal().Controls())
            if (e.setup.bRequest == 0xA0 && e.setup.bmRequestType == type && e.setup.wLength > 0) found.push_back(e);
        return found;
    }

    // A client for the open device; the journal starts after its detection request.
    bl::UsbBootloader Client() {
        // A missing client is thrown, not asserted, because the ASSERT macros can be used only in
        // functions that return void.
        auto client = bl::UsbBootloader::TryFromDevice(*device_);
        if (!client) throw std::system_error(client.error(), "no boot loader");
        plugged_.device->GetJournal().Clear();
        return std::move(client).value();
    }

    Plugged plugged_;
    std::unique_ptr<UsbDevice> device_;
    std::vector<std::uint8_t> image_;
    bl::FirmwareImage firmware_;
};

TEST(BootloaderCategory, TextsAndEquivalence) {
    using bl::error::BootloaderErrCode;
    const std::error_code mismatch = make_error_code(BootloaderErrCode::DataMismatch);
    EXPECT_STREQ(mismatch.category().name(), "bootloader");
    EXPECT_EQ(mismatch.message(), "firmware data mismatch");
    // Codes without a text of their own, 0 and 3 here, share a general message. The known message
    // is then asked for once more to show that these lookups did not disturb it.
    EXPECT_EQ(mismatch.category().message(0), "unknown error");
    EXPECT_EQ(mismatch.category().message(3), "unknown error");
    EXPECT_EQ(mismatch.message(), "firmware data mismatch");
    EXPECT_EQ(mismatch, std::errc::illegal_byte_sequence);
    // The equivalence does not depend on the code: even 7, made up for this check, compares equal
    // to the condition.
    EXPECT_EQ(std::error_code(7, bl::error::bootloader_category()), std::errc::illegal_byte_sequence);
    EXPECT_NE(mismatch, std::errc::io_error);
}

TEST_F(BootloaderTest, DetectsTheBootLoaderAndReadsItsInfo) {
    bl::UsbBootloader client = Client();
    bl::BootloaderInfo info;
    ASSERT_FALSE(client.GetInfo(info));
    EXPECT_EQ(info.id, "VORNBTL");
    EXPECT_EQ(info.version, (velk::usb::vendor_cmd::cypress::Version{1, 4, 0, 2}));
    // The entry address stays 0 until a download has succeeded; the failing downloads below check
    // the same value.
    EXPECT_EQ(client.EntryAddress(), 0u);
}

TEST_F(BootloaderTest, WritesAndVerifiesInPiecesOfTheControlPacketSize) {
    bl::UsbBootloader client = Client();
    LogCapture log(velk::log::kInfo);
    ASSERT_FALSE(client.DownloadAppImage(firmware_));
    EXPECT_EQ(client.EntryAddress(), kSection0);

    // 152 bytes in pieces of 64: 64, 64 and a last piece of 24 at the right address.
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> expected = {
        {kSection0, 64}, {kSection0 + 64, 64}, {kSection0 + 128, 24}, {kSection1, 64}};
    // Verification reads back in the same pieces as the download wrote, so one list serves both
    // directions.
    for (const std::uint8_t type : {std::uint8_t{0x40}, std::uint8_t{0xC0}}) {
        const auto requests = RamRequests(type);
        ASSERT_EQ(requests.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(AddressOf(requests[i]), expected[i].first);
            EXPECT_EQ(requests[i].setup.wLength, expected[i].second);
        }
    }
    EXPECT_EQ(plugged_.board->BootRam(kSection0, 152), Pattern(152, 1));
    EXPECT_EQ(plugged_.board->BootRam(kSection1, 64), Pattern(64, 99));

    const std::vector<std::string> order = {
        "Downloading firmware image section n.0 (address: 0x40001000, size: 152).",
        "Verifying firmware image section n.0",
        "Firmware image section n.0 - OK.",
        "Downloading firmware image section n.1 (address: 0x40002000, size: 64).",
        "Verifying firmware image section n.1",
        "Firmware image section n.1 - OK.",
    };
    // The text filter keeps the section messages alone. Their order shows that section 0 is
    // verified before the download of section 1 begins.
    std::vector<std::string> lines;
    for (const auto& [v, text] : log.Lines())
        if (v == velk::log::kInfo && (text.find("section n.") != std::string::npos)) lines.push_back(text);
    EXPECT_EQ(lines, order);
}

TEST_F(BootloaderTest, APieceThatFailsTwiceIsRetriedAndTheNextStartsAfresh) {
    // Address 0x40001040 is the second piece of section 0. It stalls twice, so the third attempt
    // goes through and the download succeeds.
    plugged_.device->AddFault(
        Fault::Stall()
            .OnRequest({.bmRequestType = 0x40, .bRequest = 0xA0, .wValue = 0x1040, .wIndex = 0x4000})
            .Times(2));
    bl::UsbBootloader client = Client();
    LogCapture log(velk::log::kInfo);
    ASSERT_FALSE(client.DownloadAppImage(firmware_));

    const auto retries = log.Matching(velk::log::kInfo, "Write to RAM at address");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_TRUE(retries[0].starts_with("Write to RAM at address 0x40001040 failed: "));
    // The wait starts at 0.1 ms and doubles with the next failure of the same piece.
    EXPECT_TRUE(retries[0].ends_with(", will retry in 1.0e-04 seconds."));
    EXPECT_TRUE(retries[1].ends_with(", will retry in 2.0e-04 seconds."));
    EXPECT_EQ(plugged_.board->BootRam(kSection0, 152), Pattern(152, 1));
}

TEST_F(BootloaderTest, APieceThatAlwaysFailsIsTriedTenTimes) {
    plugged_.device->AddFault(
        Fault::Stall()
            .OnRequest({.bmRequestType = 0x40, .bRequest = 0xA0, .wValue = 0x1000, .wIndex = 0x4000})
            .Always());
    bl::UsbBootloader client = Client();
    LogCapture log(velk::log::kInfo);
    const std::error_code ec = client.DownloadAppImage(firmware_);
    ASSERT_TRUE(ec);
    EXPECT_EQ(client.EntryAddress(), 0u);

    const auto retries = log.Matching(velk::log::kInfo, "Write to RAM at address 0x40001000 failed: ");
    // The delays are 0.0001 s times a power of two, printed with two digits: the eighth is 0.0128
    // s and appears as 1.3e-02, the tenth is 0.0512 s and appears as 5.1e-02. Each failed attempt
    // gives one line, the tenth included.
    const char* delays[] = {"1.0e-04", "2.0e-04", "4.0e-04", "8.0e-04", "1.6e-03",
                            "3.2e-03", "6.4e-03", "1.3e-02", "2.6e-02", "5.1e-02"};
    ASSERT_EQ(retries.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(retries[i].ends_with(std::string(", will retry in ") + delays[i] + " seconds.")) << retries[i];
    EXPECT_EQ(log.Count(velk::log::kError,
                        "Failed to write RAM at address 0x40001000: " + ec.message() + ", retries exhausted."),
              1u);
    EXPECT_EQ(log.Count(velk::log::kError, "Failed to write firmware image section n.0 to address 0x40001000."), 1u);
    EXPECT_EQ(RamRequests(0x40).size(), 10u);  // no eleventh attempt, nothing else written
    // Read-back begins after a section is written completely, so a failed write leaves no read
    // requests.
    EXPECT_TRUE(RamRequests(0xC0).empty());
}

TEST_F(BootloaderTest, AReadBackThatDiffersInTheLastByteStopsTheDownload) {
    // The last byte of section 0 lies in its third piece, at 128 + 23. The message must still give
    // 151, the offset within the section and not within the piece.
    plugged_.board->CorruptReadBack(kSection0 + 151);
    bl::UsbBootloader client = Client();
    LogCapture log(velk::log::kError);
    const std::error_code ec = client.DownloadAppImage(firmware_);
    EXPECT_EQ(ec, make_error_code(bl::error::BootloaderErrCode::DataMismatch));
    const auto mismatch = log.Matching(velk::log::kError, "Data mismatch (");
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_TRUE(mismatch[0].ends_with(") at offset 151.")) << mismatch[0];
    EXPECT_EQ(log.Count(velk::log::kError, "Content verification of section n.0 failed."), 1u);
    for (const auto& e : RamRequests(0x40))
        EXPECT_NE(AddressOf(e), kSection1);  // section 1 never written
    EXPECT_EQ(client.EntryAddress(), 0u);
}

TEST_F(BootloaderTest, TheClientClosesTheDeviceItLeavesOpen) {
    {
        bl::UsbBootloader client = Client();
        // Of the two, moved is destroyed first, as the later declaration, and closes the device.
        // The client it was moved from has nothing left to close.
        bl::UsbBootloader moved = std::move(client);  // only the last owner closes
        EXPECT_TRUE(device_->IsOpen());
    }
    EXPECT_FALSE(device_->IsOpen());
    EXPECT_TRUE(AllClosed(plugged_.device));
}

TEST_F(DeviceCoreTest, AnApplicationIsNotTakenForABootLoader) {
    Plugged plugged = PlugReadout(BoardKind::Vorn);
    UsbDevice device = First();
    ASSERT_FALSE(device.Open());
    // The check returns an error code, so true means that no boot loader answered. The plain
    // fixture is used because this board has to be running its application.
    EXPECT_TRUE(bl::cmd::CheckBootloader(device));
    auto client = bl::UsbBootloader::TryFromDevice(device);
    EXPECT_FALSE(client.has_value());
    EXPECT_TRUE(client.error());
    EXPECT_TRUE(device.IsOpen());  // not the client's to close
}

}  // namespace
}  // namespace coretest
