// The versions of the device's components.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi_fixture.hpp"
#include "velk/emu/fault.hpp"
#include "velk/testing/log_capture.hpp"
#include "velksdk/internal/api.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// Open installs the device in the context but does not open it, so a test can look at the state
// before velksdk_dev_open and must make that call itself.
class VersionsTest : public CapiTest {
protected:
    // A Vorn board with a component whose version text is 40 characters long.
    void Open(TestDevice::Options options = {}) {
        auto board = boards::MakeBoard(boards::BoardKind::Vorn, {.serial = "EMU00001"});
        // Longer than the text field of a record, so the copy has to be cut: 31 of the 40
        // characters remain, followed by the terminator.
        board->items->AddVersion("LONG", std::string(40, 'v'));
        bus().Plug(board);
        handle_ = NewContext();
        InstallDevice(handle_, std::move(options));
    }
    velksdk_dev_ctx* handle_ = nullptr;
};

TEST_F(VersionsTest, OneRecordPerComponent) {
    Open();
    LogCapture log;
    uint8_t count = 0;
    // Before the items are loaded there are no versions.
    EXPECT_EQ(velksdk_comp_get_ver_count(handle_, &count), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Device component versions are unavailable."));
    velksdk_comp_info infos[8];
    count = 8;
    EXPECT_EQ(velksdk_comp_get_info(handle_, infos, &count), VELKSDK_ERR_EFAULT);

    ASSERT_EQ(velksdk_dev_open(handle_), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_comp_get_ver_count(handle_, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 5);
    // The pattern shows which bytes the call writes. The zero at version[31] of the first record
    // means its short text is padded to that byte, and the sixth record must keep 0x5a because
    // there are five components.
    std::memset(infos, 0x5a, sizeof infos);
    count = 8;
    ASSERT_EQ(velksdk_comp_get_info(handle_, infos, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 5);
    EXPECT_STREQ(infos[0].name, "FX3_FW");
    EXPECT_STREQ(infos[0].version, "1.2.0");
    EXPECT_STREQ(infos[1].name, "VORN");
    EXPECT_STREQ(infos[4].name, "LONG");
    EXPECT_EQ(std::string(infos[4].version), std::string(31, 'v'));
    EXPECT_EQ(infos[0].version[31], '\0');
    EXPECT_EQ(static_cast<unsigned char>(infos[5].name[0]), 0x5a);

    // A short array is filled as far as it goes and the call succeeds with a warning; a size of 0
    // also succeeds.
    count = 2;
    ASSERT_EQ(velksdk_comp_get_info(handle_, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "Cannot fit all component information structs into the array: provided array of size 2, got "
                        "5 elements"));
    count = 0;
    ASSERT_EQ(velksdk_comp_get_info(handle_, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(velksdk_comp_get_ver_count(handle_, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_comp_get_info(handle_, nullptr, &count), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_comp_get_info(handle_, infos, nullptr), VELKSDK_ERR_EINVAL);
}

// A version that cannot be read still gives its record: the component's name, no version.
TEST_F(VersionsTest, UnreadableVersionGivesAnEmptyText) {
    Open();
    ASSERT_EQ(velksdk_dev_open(handle_), VELKSDK_SUCCESS);
    // Added after the device is open, so opening is not disturbed. The stall matches the request
    // for VORN's version, and the versions of other components can still be read.
    bus().Devices().front()->AddFault(
        velk::emu::Fault::Stall().OnRequest({.bRequest = 0x02, .wValue = 2, .wIndex = 1}).Always());
    LogCapture log;
    velksdk_comp_info infos[5];
    std::memset(infos, 0x5a, sizeof infos);
    uint8_t count = 5;
    ASSERT_EQ(velksdk_comp_get_info(handle_, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 5);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to obtain version string for component 'VORN' - "));
    EXPECT_STREQ(infos[1].name, "VORN");
    EXPECT_STREQ(infos[1].version, "");
    // EXPECT_STREQ stops at the first zero, so this loop checks that no 0x5a is left behind it.
    for (char c : infos[1].version)
        EXPECT_EQ(c, '\0');
    // The failure does not end the loop over the components: the next record is complete.
    EXPECT_STREQ(infos[2].name, "BRASK");
    EXPECT_STREQ(infos[2].version, "1.0.4");
}

}  // namespace
}  // namespace capitest
