// Listing, finding, opening and closing devices; their description.

#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "capi_fixture.hpp"
#include "velk/emu/fault.hpp"
#include "velk/testing/log_capture.hpp"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// Adds nothing to CapiTest; the name groups the tests of velksdk_enum_get_info, which takes no
// context handle.
class EnumerationTest : public CapiTest {};

// The count argument works both ways: it carries the array's capacity in and the number of records
// written out. The two plugged boards are listed with room for three, one and zero records, then
// with null pointers.
TEST_F(EnumerationTest, FillsTheRecordsThatFit) {
    PlugReadout(boards::BoardKind::Vorn, "EMU00001");
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00002");
    velksdk_enum_info infos[3];
    // The 0x5a fill lets the checks below tell a zero written by the library from a byte it left
    // alone.
    std::memset(infos, 0x5a, sizeof infos);
    size_t count = 3;
    ASSERT_EQ(velksdk_enum_get_info(infos, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 2u);
    // In enumeration order, which need not be the order of plugging.
    const std::string first = infos[0].serial;
    // Comparing sets ignores the order and still catches one board listed twice, since two equal
    // serials would collapse into one element.
    EXPECT_EQ((std::set<std::string>{first, infos[1].serial}), (std::set<std::string>{"EMU00001", "EMU00002"}));
    EXPECT_EQ(std::string(infos[0].connection_string), "usb:sn:" + first);
    // "usb:sn:" has 7 characters and the serial 8, so a complete string is 15 long.
    EXPECT_EQ(std::strlen(infos[0].connection_string), 15u);
    EXPECT_GT(std::strlen(infos[0].product), 0u);
    // Counts over 64 bytes instead of stopping at the terminator; leftover fill could not add to
    // the result, as 0x5a is 'Z' and not a dot.
    EXPECT_EQ(std::count(infos[0].instance_path, infos[0].instance_path + 64, '.'), 2);
    // Unused bytes are zero; the third record is untouched.
    EXPECT_EQ(infos[0].serial[15], '\0');
    EXPECT_EQ(static_cast<unsigned char>(infos[2].serial[0]), 0x5a);

    // The connection string is a locator that create takes back.
    velksdk_dev_ctx handle{};
    // This handle is a local that did not come from NewContext, so the test releases it itself.
    EXPECT_EQ(velksdk_ctx_create(&handle, infos[1].connection_string), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_ctx_release(&handle), VELKSDK_SUCCESS);

    LogCapture log;
    // Too little room is still a success: the first record is the same as before, and count comes
    // back as 1, not as the 2 devices present. Just the warning tells that one was left out.
    count = 1;
    ASSERT_EQ(velksdk_enum_get_info(infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(infos[0].serial, first);
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "Cannot fit all device information structs into the array: provided array of size 1, got 2 "
                        "elements"));
    count = 0;
    ASSERT_EQ(velksdk_enum_get_info(infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0u);

    // count is 0 at this point, so a null array is refused even though no record would be stored
    // in it.
    EXPECT_EQ(velksdk_enum_get_info(nullptr, &count), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'infos' is invalid."));
    EXPECT_EQ(velksdk_enum_get_info(infos, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'info_count' is invalid."));
}

TEST_F(EnumerationTest, NoDevices) {
    velksdk_enum_info info{};
    // Starts above zero, so the 0 expected below must have been written by the call.
    size_t count = 4;
    ASSERT_EQ(velksdk_enum_get_info(&info, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0u);
}

// Devices reach the context in two ways here: by discovery from the locator, or through
// InstallDevice, which hands over a TestDevice that notes its steps in calls and can be told to
// fail at one of them.
class OpenTest : public CapiTest {};

TEST_F(OpenTest, LocatorThatFindsNoDevice) {
    PlugReadout(boards::BoardKind::Vorn, "EMU00001");
    PlugReadout(boards::BoardKind::Vorn, "EMU00002");
    // With two boards plugged the indices 0 and 1 exist, so 2 is the first one past the end; the
    // serial matches neither board.
    for (const char* locator : {"usb:sn:EMU00003", "usb:ix:2", "usb:ix:99"}) {
        velksdk_dev_ctx* handle = NewContext(locator);
        LogCapture log;
        EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_ENODEV) << locator;
        EXPECT_TRUE(log.Has(velk::log::kError, "USB device unavailable.")) << locator;
        // Preset to the opposite of the expected answer, so a call that wrote nothing would fail
        // the next check.
        bool open = true;
        EXPECT_EQ(velksdk_dev_is_open(handle, &open), VELKSDK_SUCCESS);
        EXPECT_FALSE(open);
    }
}

TEST_F(OpenTest, IndexThatIsNotANumberFailsAtOpen) {
    PlugReadout(boards::BoardKind::Vorn, "EMU00001");
    PlugReadout(boards::BoardKind::Vorn, "EMU00002");
    // Index 1 exists, so a lenient parser that skipped the space or the plus sign, or stopped at
    // the 'x', would open a board. The last number is too large for a 64-bit integer.
    for (const char* locator :
         {"usb:ix:abc", "usb:ix:1x", "usb:ix: 1", "usb:ix:-1", "usb:ix:+1", "usb:ix:99999999999999999999999"}) {
        velksdk_dev_ctx* handle = NewContext(locator);
        LogCapture log;
        // EFAULT, not ENODEV: an index that cannot be parsed ends in an exception, while a
        // well-formed index without a board is an ordinary "not found".
        EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EFAULT) << locator;
        EXPECT_TRUE(log.Has(velk::log::kError, "SDK API call failed with an exception: ")) << locator;
        // "no error" is the text of a context that has seen no exception. The parser's own wording
        // is left open here.
        EXPECT_NE(ContextOf(handle).last_error, "no error") << locator;
        EXPECT_EQ(ContextOf(handle).Device(), nullptr);
    }
}

TEST_F(OpenTest, UnknownBoardFailsInspection) {
    PlugReadout(boards::BoardKind::Unsupported, "EMU00001");
    velksdk_dev_ctx* handle = NewContext("usb:ix:0");
    LogCapture log;
    // The locator does match a board on the bus, so the failure comes later than discovery and is
    // EFAULT instead of ENODEV.
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to inspect the device: - "));
    EXPECT_EQ(ContextOf(handle).Device(), nullptr);
}

// The steps after discovery, on a device handed to the context.
TEST_F(OpenTest, OpenAndCloseAnInstalledDevice) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    TestDevice& device = InstallDevice(handle);
    LogCapture log;
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "There is already a device, device discovery skipped."));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Device is using the 'USB link' as a connection module."));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Open successful, connected to the device."));
    // Comparing the whole list fixes the order, items loaded before the prologue runs, and shows
    // that neither step ran twice.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"load", "prologue"}));
    bool open = false;
    EXPECT_EQ(velksdk_dev_is_open(handle, &open), VELKSDK_SUCCESS);
    EXPECT_TRUE(open);

    velksdk_enum_info info;
    std::memset(&info, 0x5a, sizeof info);
    ASSERT_EQ(velksdk_dev_get_info(handle, &info), VELKSDK_SUCCESS);
    EXPECT_STREQ(info.serial, "EMU00001");
    EXPECT_STREQ(info.connection_string, "usb:sn:EMU00001");
    EXPECT_EQ(info.product[63], '\0');

    log.Clear();
    // The refusal leaves the existing connection alone: the close below still succeeds.
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EBUSY);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Device is already connected."));

    ASSERT_EQ(velksdk_dev_close(handle), VELKSDK_SUCCESS);
    // A close takes the device out of the context, even one that was installed by hand. From then
    // on is_open still succeeds and answers false, while a second close has nothing to act on and
    // gives ENODEV.
    EXPECT_EQ(ContextOf(handle).Device(), nullptr);
    EXPECT_EQ(velksdk_dev_is_open(handle, &open), VELKSDK_SUCCESS);
    EXPECT_FALSE(open);
    EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_ERR_ENODEV);
}

// Both failures happen after the connection is made, so open returns an error and yet leaves a
// connected device behind. The host has to close before it can open again.
TEST_F(OpenTest, FailedStepsKeepTheDevice) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    const struct {
        TestDevice::Options options;
        const char* message;
    } cases[] = {
        {{.fail_load = true}, "Failed to load device items: - generic: "},
        {{.fail_prologue = true}, "Device prologue failed: - generic: "},
    };
    // The cases share one plugged board, so each round closes and releases its context before the
    // next one installs a device.
    for (const auto& c : cases) {
        velksdk_dev_ctx* handle = NewContext();
        InstallDevice(handle, c.options);
        LogCapture log;
        EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EFAULT) << c.message;
        EXPECT_TRUE(log.Has(velk::log::kError, c.message));
        EXPECT_NE(ContextOf(handle).Device(), nullptr);
        // Connected: a second open is refused, a close goes through.
        EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EBUSY);
        EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_SUCCESS);
        Release(handle);
    }
}

TEST_F(OpenTest, FailedConnectIsRetriedByTheNextOpen) {
    auto board = PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    TestDevice& device = InstallDevice(handle);
    auto emulated = bus().Devices().front();
    // An interface can be claimed by either of these two ioctls. Both get a fault, so the test
    // does not depend on which one the USB code uses, and Once lets the second open succeed.
    for (unsigned long code : {USBDEVFS_CLAIMINTERFACE, USBDEVFS_DISCONNECT_CLAIM})
        emulated->AddFault(velk::emu::Fault::IoctlError(EBUSY).OnIoctl(code).Once());
    LogCapture log;
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to connect to the device: - "));
    // Connecting comes before loading and the prologue, so neither may have run.
    EXPECT_TRUE(device.calls.empty());
    // A failed connect leaves the context unconnected, so the next open is a real attempt and not
    // refused with EBUSY as it is after a failed load or prologue.
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    EXPECT_EQ(device.calls, (std::vector<std::string>{"load", "prologue"}));
}

TEST_F(OpenTest, CloseRefusedByTheEpilogueKeepsTheDevice) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    InstallDevice(handle, {.fail_epilogue = true});
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    LogCapture log;
    // The epilogue can stop a close: when it fails, the device stays in the context and connected,
    // and the host still has to deal with it.
    EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Device epilogue failed: - generic: "));
    EXPECT_NE(ContextOf(handle).Device(), nullptr);
    bool open = false;
    EXPECT_EQ(velksdk_dev_is_open(handle, &open), VELKSDK_SUCCESS);
    EXPECT_TRUE(open);
}

TEST_F(OpenTest, DeviceWithoutUsbProperties) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    InstallDevice(handle, {.with_properties = false});
    // Missing properties do not hinder the open; they matter when the description is asked for,
    // which has its own code, BAD_STATE.
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    LogCapture log;
    velksdk_enum_info info{};
    EXPECT_EQ(velksdk_dev_get_info(handle, &info), VELKSDK_ERR_BAD_STATE);
    EXPECT_TRUE(log.Has(velk::log::kError, "Device has no USB properties."));
}

TEST_F(OpenTest, DescriptionOfAClosedDeviceFails) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    InstallDevice(handle);  // not opened: the USB device is closed
    LogCapture log;
    velksdk_enum_info info;
    std::memset(&info, 0x5a, sizeof info);
    EXPECT_EQ(velksdk_dev_get_info(handle, &info), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to obtain device USB properties: "));
    // A failed call leaves the caller's record as it was; the first byte still holds the fill.
    EXPECT_EQ(static_cast<unsigned char>(info.serial[0]), 0x5a);
}

TEST_F(OpenTest, DeviceThatLeaves) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    InstallDevice(handle);
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    bus().Devices().front()->Unplug();
    bool open = true;
    // Polls, because the unplugging may be noticed with a delay. The condition needs both a
    // successful call and the answer false, so an error code does not pass as "closed".
    EXPECT_TRUE(velk::testing::WaitFor([&] { return velksdk_dev_is_open(handle, &open) == VELKSDK_SUCCESS && !open; }));
    // The context can still be closed and released.
    EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_SUCCESS);
    Release(handle);
}

}  // namespace
}  // namespace capitest
