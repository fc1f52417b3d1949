// Creating and releasing contexts, the locator forms, handles that hold no context.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api_utils.hpp"
#include "capi_fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/version_numbers.h"
#include "velksdk/internal/api.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;

class ContextTest : public CapiTest {};

TEST_F(ContextTest, LocatorForms) {
    // A serial number must have exactly 8 characters: 7 and 9 are refused. The text after "ix:" is
    // not checked to be a number when the context is created, so "abc" passes.
    const struct {
        const char* locator;
        velksdk_err_code rc;
    } cases[] = {
        {"usb:sn:ABCDEFGH", VELKSDK_SUCCESS},
        {"usb:ix:0", VELKSDK_SUCCESS},
        {"usb:ix:abc", VELKSDK_SUCCESS},
        {"usb:sn:ABCDEFG", VELKSDK_ERR_EINVAL},
        {"usb:sn:ABCDEFGHI", VELKSDK_ERR_EINVAL},
        {"usb:xx:12345678", VELKSDK_ERR_EINVAL},
        {"usb:", VELKSDK_ERR_EINVAL},
        {"", VELKSDK_ERR_EINVAL},
        {nullptr, VELKSDK_ERR_EINVAL},
    };
    for (const auto& c : cases) {
        const std::string text = c.locator != nullptr ? c.locator : "(null)";
        // A new capture for each case, so that a line logged for an earlier locator cannot satisfy
        // the checks.
        LogCapture log;
        // Zeroed for each case, because a block that still holds a context is refused with EBUSY.
        velksdk_dev_ctx handle{};
        EXPECT_EQ(velksdk_ctx_create(&handle, c.locator), c.rc) << text;
        if (c.rc == VELKSDK_SUCCESS) {
            EXPECT_TRUE(log.Has(velk::log::kInfo,
                                "Context for device '" + text + "' created, SDK version " VELK_VERSION_TEXT));
            // The block is local to the loop and unknown to the fixture, whose TearDown would not
            // release it.
            EXPECT_EQ(velksdk_ctx_release(&handle), VELKSDK_SUCCESS);
        } else if (c.locator != nullptr) {
            // Two lines are expected: the reason the parser gives and then the locator that was
            // refused.
            EXPECT_TRUE(log.Has(velk::log::kError, "Locator string parsing failed - ")) << text;
            EXPECT_TRUE(log.Has(velk::log::kError, "Device locator '" + text + "' is not valid.")) << text;
            // Nothing was built: the block is still refused.
            EXPECT_EQ(velksdk_ctx_release(&handle), VELKSDK_ERR_EINVAL) << text;
        } else {
            // A null locator is caught as a bad parameter, before any parsing.
            EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'locator' is invalid."));
        }
    }
}

TEST_F(ContextTest, ReleasedBlockIsRefusedAndCanBeCreatedAgain) {
    velksdk_dev_ctx handle{};
    ASSERT_EQ(velksdk_ctx_create(&handle, "usb:sn:ABCDEFGH"), VELKSDK_SUCCESS);
    LogCapture log;
    ASSERT_EQ(velksdk_ctx_release(&handle), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Context released."));
    // Starts as true, so the false expected after the second creation must come from the call.
    bool open = true;
    EXPECT_EQ(velksdk_dev_is_open(&handle, &open), VELKSDK_ERR_EINVAL);
    // A second release is refused with an error; it does not free the context again.
    EXPECT_EQ(velksdk_ctx_release(&handle), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_dev_open(&handle), VELKSDK_ERR_EINVAL);
    // The released block can be used again as it is; the caller does not have to zero it first.
    ASSERT_EQ(velksdk_ctx_create(&handle, "usb:ix:0"), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_is_open(&handle, &open), VELKSDK_SUCCESS);
    EXPECT_FALSE(open);
    EXPECT_EQ(velksdk_ctx_release(&handle), VELKSDK_SUCCESS);
}

TEST_F(ContextTest, CreateOverALiveContextIsRefused) {
    velksdk_dev_ctx* handle = NewContext();
    LogCapture log;
    // Overwriting the block would lose the only handle to the first context, so the call fails and
    // leaves it alone.
    EXPECT_EQ(velksdk_ctx_create(handle, "usb:sn:ABCDEFGH"), VELKSDK_ERR_EBUSY);
    EXPECT_TRUE(log.Has(velk::log::kError, "already holds a context"));
    // The first context is untouched.
    EXPECT_EQ(ContextOf(handle).locator.value, "EMU00001");
}

TEST_F(ContextTest, ReplaceLocator) {
    velksdk_dev_ctx* handle = NewContext();
    LogCapture log;
    EXPECT_EQ(velksdk_ctx_replace_locator(handle, "usb:sn:NEW00002"), VELKSDK_SUCCESS);
    // The context keeps the bare serial number, without the "usb:sn:" in front.
    EXPECT_EQ(ContextOf(handle).locator.value, "NEW00002");
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Context USB locator changed to 'usb:sn:NEW00002'."));
    // Three characters instead of eight. The new locator is checked before it replaces the old
    // one, which the comparison after the null case confirms.
    EXPECT_EQ(velksdk_ctx_replace_locator(handle, "usb:sn:BAD"), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_ctx_replace_locator(handle, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(ContextOf(handle).locator.value, "NEW00002");
    velksdk_dev_ctx zeroed{};
    EXPECT_EQ(velksdk_ctx_replace_locator(&zeroed, "usb:ix:0"), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_ctx_replace_locator(nullptr, "usb:ix:0"), VELKSDK_ERR_EINVAL);
}

// A plain TEST, since the version needs neither a context nor a board.
TEST(Version, StaticThreeNumbers) {
    const uint16_t* version = velksdk_version_get();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version[0], VELK_VERSION_MAJOR);
    EXPECT_EQ(version[1], VELK_VERSION_MINOR);
    EXPECT_EQ(version[2], VELK_VERSION_PATCH);
    // Each call returns the same array, so the pointer stays valid and the caller must not free
    // it.
    EXPECT_EQ(velksdk_version_get(), version);
}

// Every function that takes a handle refuses a null handle and a block of zeros, logging nothing.
TEST_F(ContextTest, NullAndZeroedHandlesAreRefused) {
    velksdk_dev_ctx zeroed{};
    // Both ways of holding no context: no block at all, and a block in which nothing was created.
    velksdk_dev_ctx* handles[] = {nullptr, &zeroed};
    LogCapture log;
    for (velksdk_dev_ctx* h : handles) {
        bool flag = false;
        uint8_t count = 1;
        velksdk_enum_info info{};
        velksdk_dev_unit_info unit{};
        velksdk_log_fmt fmt{true, true, true, true};
        velksdk_comp_info comp{};
        void* state = nullptr;
        EXPECT_EQ(velksdk_ctx_release(h), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_open(h), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_close(h), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_is_open(h, &flag), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_get_info(h, &info), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_get_unit_count(h, &count), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_get_unit_info(h, &unit, &count), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_power_up_unit(h, 0), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_power_down_unit(h, 0), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_is_unit_powered(h, 0, &flag), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_power_up(h), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_power_down(h), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_dev_is_powered(h, &flag), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_log_set_cb(h, nullptr, &fmt, nullptr), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_script_execute(h, "x = 1"), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_ctx_replace_locator(h, "usb:ix:0"), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_get_script_state(h, &state), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_comp_get_ver_count(h, &count), VELKSDK_ERR_EINVAL);
        EXPECT_EQ(velksdk_comp_get_info(h, &comp, &count), VELKSDK_ERR_EINVAL);
        // The refused calls have not written their outputs: flag and count still have the values
        // set at the top of the loop.
        EXPECT_FALSE(flag);
        EXPECT_EQ(count, 1);
    }
    EXPECT_EQ(velksdk_ctx_create(nullptr, "usb:ix:0"), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Lines().empty());
}

// A fresh context has no device: the calls that need one answer -19.
TEST_F(ContextTest, CallsWithoutDevice) {
    velksdk_dev_ctx* handle = NewContext();
    LogCapture log;
    bool flag = true;
    uint8_t count = 3;
    velksdk_enum_info info{};
    velksdk_dev_unit_info unit{};
    velksdk_comp_info comp{};
    // The one query here that succeeds without a device: not having one simply means not open.
    EXPECT_EQ(velksdk_dev_is_open(handle, &flag), VELKSDK_SUCCESS);
    EXPECT_FALSE(flag);
    EXPECT_EQ(velksdk_dev_is_open(handle, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'is_open' is invalid."));
    EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_dev_get_info(handle, &info), VELKSDK_ERR_ENODEV);
    // This function checks the pointer first and gives EINVAL; the component functions below check
    // the device first.
    EXPECT_EQ(velksdk_dev_get_info(handle, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_dev_get_unit_count(handle, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_dev_get_unit_info(handle, &unit, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_dev_power_up_unit(handle, 0), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_dev_power_down_unit(handle, 0), VELKSDK_ERR_ENODEV);
    flag = true;
    EXPECT_EQ(velksdk_dev_is_unit_powered(handle, 0, &flag), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_dev_power_down(handle), VELKSDK_ERR_ENODEV);
    // Set to true again, because the call must write false even though it fails: a caller that
    // ignores the code does not take the device for powered.
    flag = true;
    EXPECT_EQ(velksdk_dev_is_powered(handle, &flag), VELKSDK_ERR_ENODEV);
    EXPECT_FALSE(flag);
    EXPECT_EQ(velksdk_comp_get_ver_count(handle, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_comp_get_info(handle, &comp, &count), VELKSDK_ERR_ENODEV);
    // The device is tested before the pointers of the component functions.
    EXPECT_EQ(velksdk_comp_get_ver_count(handle, nullptr), VELKSDK_ERR_ENODEV);
    // None of the failed count queries has touched the 3 set at the start.
    EXPECT_EQ(count, 3);
    // Thirteen calls above answer ENODEV, and at least twelve of them must have logged this line.
    EXPECT_GE(log.Count(velk::log::kError, "Device pointer 'device' is invalid."), 12u);
}

}  // namespace
}  // namespace capitest
