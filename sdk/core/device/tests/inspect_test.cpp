/*
 * Checks how a connected board is matched to an identity and, when it sits in boot-loader mode,
 * how it is given firmware and started first, using emulated boards on an emulated bus. One table
 * test calls the product and release matching directly; the fixture tests plug boards, list them
 * and pass a UsbDevice through InspectDevice. Outcomes are read from the returned code, the
 * identity, the captured log and the counters of the emulated board. Boards must be plugged before
 * the listing, planted image files must exist before the inspection, and a LogCapture must be
 * alive before the call whose lines it counts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "support.hpp"
#include "velk/firmware/stand_in_image.hpp"
#include "velk/sdk/locator.hpp"
#include "velk/usb/bootloader/error.hpp"

namespace coretest {
namespace {

using velk::emu::Fault;
using velk::sdk::InspectDevice;
using velk::sdk::UsbLocator;
using velk::sdk::VelkDeviceId;
namespace stand_in = velk::firmware::stand_in;

// File name looked up for a VORN board of release 3.00. The same name labels the embedded image in
// the log, so a planted file must carry exactly this name to take its place.
constexpr const char* kVornImage = "vorn-fw_v3_0_0.img";

// Truncation matters when a test plants several images in turn: a shorter one leaves no tail of
// the one before. Binary mode keeps the bytes from being altered as text on platforms that
// translate line ends.
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The product and release decide whether an emulated board agrees to run the image. The name comes
// back as started->name after the jump, which is how a test tells a planted image from the
// embedded one.
std::vector<std::uint8_t> StandIn(const std::string& product, const std::string& hw, const std::string& name,
                                  std::size_t size = 4096) {
    return stand_in::BuildStandInImage({product, hw, "9.9.9", name, size});
}

struct Inspection {
    std::error_code ec;
    DeviceInfo info;
    VelkDeviceId identity = 0;
};

// Runs in an empty working directory of its own (image files there replace embedded images).
class InspectTest : public DeviceCoreTest {
protected:
    // The directory has to exist before the process moves into it. Without the move, an image file
    // lying where the tests were started could change which firmware is sent.
    void SetUp() override {
        DeviceCoreTest::SetUp();
        dir_ = MakeTempDir("cwd");
        cwd_ = std::make_unique<ScopedWorkingDir>(dir_);
    }
    void TearDown() override {
        // Ends the working-directory scope before the base class tears down; left to the
        // destructor of the fixture, it would last until after TearDown.
        cwd_.reset();
        DeviceCoreTest::TearDown();
    }
    // Call it before the inspection, because the file is read while InspectDevice runs. A second
    // call replaces the first file.
    void PlantImage(const std::vector<std::uint8_t>& bytes) { WriteFile(dir_ + "/" + kVornImage, bytes); }

    // The device is passed closed and by reference, so the caller can check afterwards that the
    // inspection did not leave it open.
    Inspection Inspect(UsbDevice& device) {
        Inspection r;
        // 0xEE is 238, outside the identities 1 to 10 expected in these tests, so a refused call
        // that still wrote an identity would be noticed.
        r.identity = 0xEE;  // written only on success
        r.ec = InspectDevice(device, r.info, r.identity);
        return r;
    }
    // For tests with a single board on the bus. The UsbDevice is local and gone on return, so its
    // open state is saved first for the test to check.
    Inspection InspectFirst() {
        UsbDevice device = First();
        Inspection r = Inspect(device);
        last_open_after_ = device.IsOpen();
        return r;
    }
    // Set by InspectFirst only; after a direct call of Inspect it still holds the older value.
    bool last_open_after_ = false;
    std::string dir_;
    std::unique_ptr<ScopedWorkingDir> cwd_;
};

// Both strings are compared whole, without trimming, case folding or numeric reading: "3.00" is
// accepted for VORN while "3.0" and "3.00 " are refused. An unknown product and an unknown release
// of a known product give the same error code but different log lines.
TEST(Identify, ExactMatchesOfProductAndRelease) {
    struct Case {
        const char* product;
        const char* version;
        int identity;  // -1: refused
        // Read for refused rows only, which is why the accepted rows leave it null.
        const char* line;
    };
    // The release means nothing without the product: "3.00" is identity 10 for VORN but 2 for
    // HLVX. Two releases may also share an identity, as 2.02 and 2.03 of HLVX do with 1.
    const Case cases[] = {
        {"VORN", "3.00", 10, nullptr},
        {"VORN", "2.01", 3, nullptr},
        {"VORN", "2.10", 6, nullptr},
        {"VORN", "2.11", 7, nullptr},
        {"HLVX", "3.00", 2, nullptr},
        {"HLVX", "2.02", 1, nullptr},
        {"HLVX", "2.03", 1, nullptr},
        {"HLVX", "3.01", 4, nullptr},
        {"HLVX", "3.02", 5, nullptr},
        {"HLVX", "3.03", 8, nullptr},
        {"HLVX", "3.83", 9, nullptr},
        {"VORN", "3.0", -1, "VoRN version 3.0 is not supported by this version of SDK."},
        {"VORN", "3.00 ", -1, "VoRN version 3.00  is not supported by this version of SDK."},
        {"VORN", "3.03", -1, "VoRN version 3.03 is not supported by this version of SDK."},
        {"HLVX", "2.01", -1, "Halvex version 2.01 is not supported by this version of SDK."},
        {"VOR", "3.00", -1, "'VOR' device is not supported by this version of SDK."},
        {"VORNX", "3.00", -1, "'VORNX' device is not supported by this version of SDK."},
        {"vorn", "3.00", -1, "'vorn' device is not supported by this version of SDK."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.version);
        // A new capture for each row keeps the count of 1 from being met, or spoiled, by the line
        // of an earlier row.
        LogCapture log(velk::log::kError);
        VelkDeviceId identity = 0xEE;
        const std::error_code ec = velk::sdk::impl::IdentifyDevice(c.product, c.version, identity);
        if (c.identity >= 0) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(identity, c.identity);
        } else {
            EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_device));
            EXPECT_EQ(identity, 0xEE);
            EXPECT_EQ(log.Count(velk::log::kError, c.line), 1u);
        }
    }
}

// Without bcd_device a board reports the release of its kind; with it, the hexadecimal digits
// become the version text. The second board is thus identity 8 by its default 3.03, while the
// fourth, of the same kind but with 0x0300, reads as "3.00" and becomes identity 2.
TEST_F(InspectTest, ApplicationBoardsOfEachIdentity) {
    PlugReadout(BoardKind::Vorn, {.serial = "VORN0300"});
    PlugReadout(BoardKind::HalvexTpx3, {.serial = "HLVX0303"});
    PlugReadout(BoardKind::HalvexTavin, {.serial = "HLVX0383"});
    PlugReadout(BoardKind::HalvexTpx3, {.serial = "HLVX0300", .bcd_device = 0x0300});
    PlugReadout(BoardKind::Vorn, {.serial = "VORN0201", .bcd_device = 0x0201});
    // Keyed by serial so that the test does not depend on the order in which the devices are
    // listed.
    const std::map<std::string, int> expected = {
        {"VORN0300", 10}, {"HLVX0303", 8}, {"HLVX0383", 9}, {"HLVX0300", 2}, {"VORN0201", 3}};

    LogCapture log(velk::log::kInfo);
    std::vector<UsbDevice> devices = Enumerate();
    ASSERT_EQ(devices.size(), expected.size());
    for (UsbDevice& device : devices) {
        const Inspection r = Inspect(device);
        // The serial is known only once the inspection has filled the info, so the trace cannot be
        // set earlier.
        SCOPED_TRACE(r.info.serial);
        ASSERT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.identity, expected.at(r.info.serial));
        EXPECT_FALSE(device.IsOpen());  // closed on success
        EXPECT_EQ(log.Count(velk::log::kInfo, "Using device " + r.info.product + ", version: " + r.info.version +
                                                  ", s/n: " + r.info.serial + "."),
                  1u);
    }
    // IsOpen answers for the SDK handle; this asks the emulated devices themselves, after all
    // inspections are done.
    for (const auto& device : bus().Devices())
        EXPECT_TRUE(AllClosed(device));
}

// Covers both ways to be refused with real listed devices: the first fails on its product, the
// second on its release, since 0x0299 reads as "2.99" and VORN has no such entry.
TEST_F(InspectTest, UnsupportedProductsAndReleasesAreRefused) {
    PlugReadout(BoardKind::Unsupported, {.serial = "TPXQ0001"});
    PlugReadout(BoardKind::Vorn, {.serial = "VORN0299", .bcd_device = 0x0299});
    LogCapture log(velk::log::kError);
    std::vector<UsbDevice> devices = Enumerate();
    ASSERT_EQ(devices.size(), 2u);
    for (UsbDevice& device : devices)
        EXPECT_EQ(Inspect(device).ec, std::make_error_code(std::errc::no_such_device));
    EXPECT_EQ(log.Count(velk::log::kError, "'TPXQ' device is not supported by this version of SDK."), 1u);
    EXPECT_EQ(log.Count(velk::log::kError, "VoRN version 2.99 is not supported by this version of SDK."), 1u);
}

// An unknown serial and an index past the end both give no_such_device: with two boards, index 2
// is already too high. The index is read as a decimal number, so "001" means 1 and finds the
// second device of the listing.
TEST_F(InspectTest, DevicesAreFoundBySerialAndByIndex) {
    PlugReadout(BoardKind::Vorn, {.serial = "FIRST001"});
    PlugReadout(BoardKind::HalvexTpx3, {.serial = "SECOND02"});
    const std::vector<std::string> order = SerialsInOrder();  // the index form follows the listing
    ASSERT_EQ(order.size(), 2u);
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"usb:sn:SECOND02", "SECOND02"}, {"usb:sn:FIRST001", "FIRST001"}, {"usb:sn:NOSUCH00", std::nullopt},
        {"usb:ix:0", order[0]},          {"usb:ix:1", order[1]},          {"usb:ix:2", std::nullopt},
        {"usb:ix:001", order[1]},
    };
    for (const auto& [text, serial] : cases) {
        SCOPED_TRACE(text);
        const auto locator = UsbLocator::TryFromString(text);
        ASSERT_TRUE(locator.has_value());
        auto found = FindByLocator(*locator);
        if (!serial) {
            EXPECT_EQ(std::get<std::error_code>(found), std::make_error_code(std::errc::no_such_device));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<UsbDevice>(found));
        const Inspection r = Inspect(std::get<UsbDevice>(found));
        ASSERT_FALSE(r.ec);
        EXPECT_EQ(r.info.serial, *serial);
    }
    // An index that is not a number fails only when it is used.
    const auto letters = UsbLocator::TryFromString("usb:ix:x");
    ASSERT_TRUE(letters.has_value());
    // This failure arrives as an exception, unlike the missing devices above, which come back as
    // an error code inside the variant.
    EXPECT_THROW(FindByLocator(*letters), std::invalid_argument);
}

// The boot-loader board receives the embedded image, starts it in place and is identified on the
// same open handle: same address, one device on the bus throughout.
TEST_F(InspectTest, ABootLoaderBoardReceivesTheEmbeddedImageAndComesBackAsTheApplication) {
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNBOOT", .boot_loader = true});
    // Noted before the inspection, so the comparison further down can show that starting the image
    // did not make the board enumerate again.
    const std::uint8_t address = plugged.device->Address();
    // No level is passed, because the expected steps include the failed file read, which shows at
    // debug level only.
    LogCapture log;
    const Inspection r = InspectFirst();
    ASSERT_FALSE(r.ec) << r.ec.category().name() << ": " << r.ec.message();
    EXPECT_EQ(r.identity, 10);
    EXPECT_FALSE(last_open_after_);

    EXPECT_FALSE(plugged.board->InBootLoader());
    const auto stats = plugged.board->BootLoader();
    ASSERT_TRUE(stats.started.has_value());
    EXPECT_EQ(stats.started->name, "vorn-fw_v3_0_0");
    EXPECT_EQ(stats.jumps, 1u);
    EXPECT_EQ(bus().Devices().size(), 1u);
    // Compares the device objects, so a replacement that happened to get the same address would
    // not pass.
    EXPECT_EQ(bus().Devices().front(), plugged.device);
    EXPECT_EQ(plugged.device->Address(), address);
    EXPECT_TRUE(AllClosed(plugged.device));

    // The steps in order.
    const std::vector<std::string> steps = {
        "Found device in bootloader mode - product: VORNBTL, version: 1.4.0.2.",
        "Failed to read firmware from file 'vorn-fw_v3_0_0.img' - generic: ",
        "Using firmware image 'embedded: vorn-fw_v3_0_0.img', version 0.19.3.",
        "Downloading firmware image section n.0 (address: 0x40003000,",
        "Firmware image section n.1 - OK.",
        "Switching to application, entrypoint: 0x40003000.",
        "Using device Vorn read-out board, version: 3.00, s/n: VORNBOOT.",
    };
    // Walks the log once and advances only when a line starts with the step awaited next. Other
    // lines may lie between, but order counts: if "section n.1 - OK" came before "Downloading ...
    // n.0", next would stop at 4 and the message would name that step. Matching the start only
    // leaves out text that can vary, such as the system's wording for a missing file.
    std::size_t next = 0;
    for (const auto& [v, text] : log.Lines())
        if (next < steps.size() && text.starts_with(steps[next])) ++next;
    EXPECT_EQ(next, steps.size()) << "missing step: " << (next < steps.size() ? steps[next] : "");
}

// Both boards share a product and differ in release, so the release must select the image. Having
// them on the bus together also shows that each gets its own, and the identities 8 and 9 are those
// of the same boards when they start as applications.
TEST_F(InspectTest, EachHalvexBootLoaderGetsItsOwnImage) {
    const Plugged tpx3 = PlugReadout(BoardKind::HalvexTpx3, {.serial = "HLVXB303", .boot_loader = true});
    const Plugged tavin = PlugReadout(BoardKind::HalvexTavin, {.serial = "HLVXB383", .boot_loader = true});
    std::vector<UsbDevice> devices = Enumerate();
    ASSERT_EQ(devices.size(), 2u);
    std::map<std::string, int> identities;
    for (UsbDevice& device : devices) {
        const Inspection r = Inspect(device);
        ASSERT_FALSE(r.ec) << r.ec.message();
        identities[r.info.serial] = r.identity;
    }
    EXPECT_EQ(identities, (std::map<std::string, int>{{"HLVXB303", 8}, {"HLVXB383", 9}}));
    EXPECT_EQ(tpx3.board->BootLoader().started->name, "hlvx-fw_v3_0_3");
    EXPECT_EQ(tavin.board->BootLoader().started->name, "hlvx-fw_v3_0_3_tavin");
}

// HLVX 3.00 is a known release (identity 2), yet no image is found for its boot loader. The result
// is therefore operation_not_supported and not no_such_device, and it is decided before a single
// RAM write.
TEST_F(InspectTest, ABootLoaderWithoutAnImageIsRefusedAndClosed) {
    const Plugged plugged =
        PlugReadout(BoardKind::HalvexTpx3, {.serial = "HLVXB300", .bcd_device = 0x0300, .boot_loader = true});
    LogCapture log(velk::log::kError);
    const Inspection r = InspectFirst();
    EXPECT_EQ(r.ec, std::make_error_code(std::errc::operation_not_supported));
    EXPECT_EQ(log.Count(velk::log::kError, "Unknown or unsupported filename/location of firmware image ('not found')."),
              1u);
    EXPECT_FALSE(last_open_after_);  // the boot-loader client closed it
    EXPECT_TRUE(plugged.board->InBootLoader());
    EXPECT_EQ(plugged.board->BootLoader().ram_writes, 0u);
}

// A board that re-enumerates after the jump (as real FX3 hardware does) is not followed: the
// inspection fails at once with a clear error instead of waiting, and the board can be inspected
// again where it reappears.
TEST_F(InspectTest, ABoardThatReenumeratesAfterTheJumpFailsCleanly) {
    const Plugged plugged =
        PlugReadout(BoardKind::Vorn,
                    {.serial = "VORNREEN", .boot_loader = true, .jump = boards::JumpMode::Reenumerate});
    const std::uint8_t address = plugged.device->Address();
    LogCapture log;
    const Inspection r = InspectFirst();
    ASSERT_TRUE(r.ec);
    EXPECT_EQ(r.ec, std::errc::no_such_device) << r.ec.category().name() << ": " << r.ec.message();
    EXPECT_EQ(r.identity, 0xEE);
    EXPECT_FALSE(last_open_after_);
    EXPECT_EQ(log.CountAny("Using device"), 0u);

    // It comes back at the same port with a new address.
    ASSERT_TRUE(WaitFor([&] {
        const auto devices = bus().Devices();
        // The size is tested first so that front() is not called on an empty list while the board
        // is away. The address must differ too, or the entry from before the jump could end the
        // wait early.
        return devices.size() == 1 && devices.front()->Address() != address && devices.front()->IsPlugged();
    }));
    EXPECT_EQ(bus().Devices().front()->Port(), plugged.device->Port());
    ReleaseSdk();  // a fresh listing sees the device at its new address
    const Inspection again = InspectFirst();
    ASSERT_FALSE(again.ec) << again.ec.message();
    EXPECT_EQ(again.identity, 10);
    EXPECT_EQ(plugged.board->BootLoader().jumps, 1u);  // started once, not loaded again
}

// A file of the image's name in the working directory is preferred; one that is not a valid image
// is refused before anything is sent, and the embedded image is used instead.
TEST_F(InspectTest, AValidImageFileInTheWorkingDirectoryIsPreferred) {
    // Product and release fit the board, so the jump is accepted; only the name differs from the
    // embedded image and proves which one ran.
    PlantImage(StandIn("VORN", "3.00", "from-file"));
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNFILE", .boot_loader = true});
    LogCapture log(velk::log::kInfo);
    const Inspection r = InspectFirst();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(log.Count(velk::log::kInfo, "Using firmware image from file 'vorn-fw_v3_0_0.img'."), 1u);
    EXPECT_EQ(plugged.board->BootLoader().started->name, "from-file");
}

// Three files, each broken in one place so that a different check refuses it. In each round the
// inspection must still succeed by falling back to the embedded image.
TEST_F(InspectTest, InvalidImageFilesAreNeverSent) {
    std::vector<std::uint8_t> bad_header = StandIn("VORN", "3.00", "bad-header");
    // Only the type byte is changed, so the refusal comes from the header before sizes or checksum
    // matter.
    bad_header[3] = 0xB1;
    std::vector<std::uint8_t> overflow = StandIn("VORN", "3.00", "overflow");
    // The length is stored low byte first. At four bytes a word, 0x40000000 words are 0x100000000
    // bytes, which becomes 0 in 32 bits, so a limit tested after a 32-bit multiplication would not
    // catch it.
    overflow[4] = 0x00, overflow[5] = 0x00, overflow[6] = 0x00, overflow[7] = 0x40;  // L = 0x40000000 words
    std::vector<std::uint8_t> checksum = StandIn("VORN", "3.00", "checksum");
    // Flipping a bit changes the byte whatever its value was, while header and lengths stay valid,
    // so the reader gets as far as the checksum.
    checksum.back() ^= 0x01;
    const std::pair<std::vector<std::uint8_t>, std::string> files[] = {
        {bad_header, "fwimg: unknown/unsupported image type."},
        {overflow, "fwimg: invalid image size."},
        {checksum, "fwimg: invalid image checksum."},
    };
    std::uint64_t embedded_writes = 0;
    for (const auto& [bytes, reason] : files) {
        SCOPED_TRACE(reason);
        PlantImage(bytes);
        const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNBAD0", .boot_loader = true});
        LogCapture log;
        const Inspection r = InspectFirst();
        ASSERT_FALSE(r.ec) << r.ec.message();
        // The file's error shows at debug level only; the embedded image was sent and started.
        EXPECT_EQ(log.Count(velk::log::kDebug, "Failed to read firmware from file 'vorn-fw_v3_0_0.img' - " + reason),
                  1u);
        EXPECT_EQ(log.CountAny("Using firmware image from file"), 0u);
        const auto stats = plugged.board->BootLoader();
        EXPECT_EQ(stats.started->name, "vorn-fw_v3_0_0");
        // The first round sets the baseline, with 0 standing for "not set yet"; the later rounds
        // must need exactly as many writes. Data sent from a refused file would raise the count.
        if (embedded_writes == 0) embedded_writes = stats.ram_writes;
        EXPECT_EQ(stats.ram_writes, embedded_writes);  // nothing of the file was written
        // The next round plugs a new board with the same serial. The old one has to leave the bus
        // and the SDK has to list afresh, or InspectFirst could pick the wrong device.
        plugged.device->Unplug();
        ReleaseSdk();
    }
}

// A failed download leaves the board in boot-loader mode and everything usable: the next
// inspection succeeds.
TEST_F(InspectTest, AFailedDownloadLeavesTheBootLoaderAndAllowsAnotherTry) {
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNFAIL", .boot_loader = true});
    // The target address is split over the setup packet, low half in wValue and high half in
    // wIndex: 0x4000 and 0x3000 give 0x40003000, where the first section starts. The fault stays
    // in force until it is removed, so repeating the request would not get past it.
    const velk::emu::FaultId fault = plugged.device->AddFault(
        Fault::Stall()
            .OnRequest({.bmRequestType = 0x40, .bRequest = 0xA0, .wValue = 0x3000, .wIndex = 0x4000})
            .Always());
    LogCapture log(velk::log::kError);
    const Inspection failed = InspectFirst();
    ASSERT_TRUE(failed.ec);
    EXPECT_EQ(log.Count(velk::log::kError, "Failed to download firmware image to the device - "), 1u);
    EXPECT_TRUE(plugged.board->InBootLoader());
    EXPECT_FALSE(last_open_after_);
    EXPECT_TRUE(AllClosed(plugged.device));

    // The same board is tried again without being plugged anew and without ReleaseSdk, so both the
    // board and the SDK must have come out of the failure in working order.
    plugged.device->RemoveFault(fault);
    const Inspection r = InspectFirst();
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.identity, 10);
    EXPECT_FALSE(plugged.board->InBootLoader());
}

TEST_F(InspectTest, ACorruptReadBackStopsBeforeTheJump) {
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNCORR", .boot_loader = true});
    // An offset of 100 bytes into the first section, address 0x40003064. The writes themselves
    // succeed; the difference shows only when the data is read back and compared.
    plugged.board->CorruptReadBack(0x40003000 + 100);
    LogCapture log(velk::log::kError);
    const Inspection r = InspectFirst();
    EXPECT_EQ(r.ec, make_error_code(velk::usb::bootloader::error::BootloaderErrCode::DataMismatch));
    EXPECT_EQ(log.Count(velk::log::kError,
                        "Failed to download firmware image to the device - bootloader: firmware data mismatch."),
              1u);
    // Comparison comes before the start, so an image that does not match is not run and the board
    // can still be loaded.
    EXPECT_EQ(plugged.board->BootLoader().jumps, 0u);
    EXPECT_TRUE(plugged.board->InBootLoader());
}

// An image the board does not run (built for another product) is downloaded, but the jump is
// refused: the start fails and the board stays in boot-loader mode.
TEST_F(InspectTest, AFailedStartIsReported) {
    // Planted under the VORN file name, so it is chosen for this board although its content is for
    // HLVX. It is well formed and passes the file checks; the mismatch comes to light only at the
    // jump.
    PlantImage(StandIn("HLVX", "3.03", "wrong-board"));
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNWRNG", .boot_loader = true});
    LogCapture log(velk::log::kError);
    const Inspection r = InspectFirst();
    ASSERT_TRUE(r.ec);
    EXPECT_EQ(log.Count(velk::log::kError, "Failed to switch the device to application mode - "), 1u);
    EXPECT_EQ(plugged.board->BootLoader().refused_jumps, 1u);
    EXPECT_TRUE(plugged.board->InBootLoader());
    EXPECT_FALSE(last_open_after_);
}

}  // namespace
}  // namespace coretest
