// The power units of an opened device.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capi_fixture.hpp"
#include "velk/testing/log_capture.hpp"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// Runs the power functions against a TestDevice whose units can be made to fail and whose calls
// list records each attempt to switch a unit, such as "frontend up". The tests compare that list
// to check order and to show that a unit was left alone.
class PowerTest : public CapiTest {
protected:
    // The device has to be installed in the context before velksdk_dev_open. The returned
    // reference lets a test change the units behind the API's back. With default options, unit 0
    // is "backend" and unit 1 "frontend".
    TestDevice& Open(TestDevice::Options options = {}) {
        PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
        handle_ = NewContext();
        TestDevice& device = InstallDevice(handle_, std::move(options));
        EXPECT_EQ(velksdk_dev_open(handle_), VELKSDK_SUCCESS);
        // Drops whatever opening recorded, so the list holds only what the test itself causes.
        device.calls.clear();
        return device;
    }
    velksdk_dev_ctx* handle_ = nullptr;
};

TEST_F(PowerTest, CountAndInformation) {
    // Longer than the name field can hold: 63 characters are kept and the terminator follows, so 7
    // of the 70 are cut off.
    const std::string long_name(70, 'n');
    Open({.units = {"backend", long_name}});
    uint8_t count = 0;
    ASSERT_EQ(velksdk_dev_get_unit_count(handle_, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 2);

    velksdk_dev_unit_info infos[3];
    std::memset(infos, 0x5a, sizeof infos);
    // The count goes in as the capacity of the array and comes out as the number of entries
    // filled: 3 in, 2 out. The third entry has to keep its 0x5a filler.
    count = 3;
    ASSERT_EQ(velksdk_dev_get_unit_info(handle_, infos, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(infos[0].id, 0);
    EXPECT_STREQ(infos[0].name, "backend");
    EXPECT_EQ(infos[0].name[63], '\0');
    EXPECT_EQ(infos[1].id, 1);
    EXPECT_EQ(std::string(infos[1].name), long_name.substr(0, 63));
    EXPECT_EQ(infos[2].id, 0x5a);

    LogCapture log;
    // An array that is too small is not an error: the first unit is delivered, the count stays at
    // 1 and a warning gives both sizes.
    count = 1;
    ASSERT_EQ(velksdk_dev_get_unit_info(handle_, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "provided array of size 1, got 2 elements"));
    count = 0;
    ASSERT_EQ(velksdk_dev_get_unit_info(handle_, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);

    EXPECT_EQ(velksdk_dev_get_unit_count(handle_, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'count' is invalid."));
    // The count is 0 at this point, so a null array is refused even when there is no room for an
    // entry.
    EXPECT_EQ(velksdk_dev_get_unit_info(handle_, nullptr, &count), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'unit_infos' is invalid."));
}

TEST_F(PowerTest, DeviceWithoutUnits) {
    Open({.units = {}});
    LogCapture log;
    uint8_t count = 5;
    // Asking for the number of units fails on such a device, while listing them just below
    // succeeds and sets the count to 0.
    EXPECT_EQ(velksdk_dev_get_unit_count(handle_, &count), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "BUG: Device does not have a power control module."));
    velksdk_dev_unit_info info{};
    EXPECT_EQ(velksdk_dev_get_unit_info(handle_, &info, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_power_down(handle_), VELKSDK_SUCCESS);
    bool powered = true;
    // Switching a device without units succeeds with nothing to do, yet it does not count as
    // powered. The variable starts as true, so the call must have written the false.
    EXPECT_EQ(velksdk_dev_is_powered(handle_, &powered), VELKSDK_SUCCESS);
    EXPECT_FALSE(powered);
}

TEST_F(PowerTest, SingleUnitsUpAndDown) {
    TestDevice& device = Open();
    LogCapture log;
    bool powered = true;
    ASSERT_EQ(velksdk_dev_is_unit_powered(handle_, 1, &powered), VELKSDK_SUCCESS);
    EXPECT_FALSE(powered);
    EXPECT_EQ(velksdk_dev_power_up_unit(handle_, 1), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Unit 1 ('frontend') successfully powered up."));
    ASSERT_EQ(velksdk_dev_is_unit_powered(handle_, 1, &powered), VELKSDK_SUCCESS);
    EXPECT_TRUE(powered);
    // Repeating a request is refused with a warning: EBUSY when the unit is already on, BAD_STATE
    // further down when it is already off.
    EXPECT_EQ(velksdk_dev_power_up_unit(handle_, 1), VELKSDK_ERR_EBUSY);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Unit 1 ('frontend') is already powered."));
    // One of two units on: the device is not powered.
    ASSERT_EQ(velksdk_dev_is_powered(handle_, &powered), VELKSDK_SUCCESS);
    EXPECT_FALSE(powered);

    EXPECT_EQ(velksdk_dev_power_down_unit(handle_, 1), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Unit 1 ('frontend') successfully powered down."));
    EXPECT_EQ(velksdk_dev_power_down_unit(handle_, 1), VELKSDK_ERR_BAD_STATE);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Unit 1 ('frontend') is already powered down."));
    // Four requests but two entries: the refused repeats never reached the unit.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"frontend up", "frontend down"}));

    // With two units, 2 is the first invalid ID and 255 the largest that fits the type. The log is
    // cleared per round so that the three lines counted, one for each call, belong to this ID.
    for (uint8_t bad : {uint8_t{2}, uint8_t{255}}) {
        log.Clear();
        EXPECT_EQ(velksdk_dev_power_up_unit(handle_, bad), VELKSDK_ERR_EFAULT);
        EXPECT_EQ(velksdk_dev_power_down_unit(handle_, bad), VELKSDK_ERR_EFAULT);
        EXPECT_EQ(velksdk_dev_is_unit_powered(handle_, bad, &powered), VELKSDK_ERR_EFAULT);
        EXPECT_EQ(log.Count(velk::log::kError,
                            "Value '" + std::to_string(bad) + "' is not a valid power controller ID."),
                  3u);
    }
    EXPECT_EQ(velksdk_dev_is_unit_powered(handle_, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_dev_is_powered(handle_, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'is_powered' is invalid."));
}

TEST_F(PowerTest, WholeDeviceInOrder) {
    TestDevice& device = Open({.units = {"backend", "frontend", "extra"}});
    LogCapture log;
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Device successfully powered up."));
    EXPECT_EQ(log.CountAny("successfully powered up."), 4u);  // one line per unit and the summary
    bool powered = false;
    ASSERT_EQ(velksdk_dev_is_powered(handle_, &powered), VELKSDK_SUCCESS);
    EXPECT_TRUE(powered);

    log.Clear();
    // EBUSY needs every unit to be on already. The summary line says "already fully powered up",
    // so it does not add to the three unit lines counted next.
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_ERR_EBUSY);
    EXPECT_EQ(log.CountAny("is already powered."), 3u);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Device is already fully powered up."));

    EXPECT_EQ(velksdk_dev_power_down(handle_), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Device successfully powered down."));
    EXPECT_EQ(velksdk_dev_power_down(handle_), VELKSDK_ERR_BAD_STATE);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Device is already fully powered down."));
    // Units go up by ascending ID and down in reverse, so the last one on is the first one off.
    // The repeated requests in between left no entries.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"backend up", "frontend up", "extra up", "extra down",
                                                      "frontend down", "backend down"}));

    // Partly powered: up powers the rest and succeeds.
    device.units[0]->powered = true;
    // After the power-down only unit 0 has been set to on again, so units 1 and 2 are left to
    // switch, and one unit that is already on does not turn the result into EBUSY.
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
}

TEST_F(PowerTest, FailingUnitStopsTheSequence) {
    TestDevice& device = Open({.units = {"backend", "frontend", "extra"}});
    device.units[1]->fail_power = true;
    LogCapture log;
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to power up unit: 1 ('frontend'): - generic: "));
    // The failing attempt is recorded too, but "extra" was never tried.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"backend up", "frontend up"}));
    // There is no rollback: the unit switched on before the failure stays on.
    EXPECT_TRUE(device.units[0]->powered);
    EXPECT_FALSE(device.units[2]->powered);

    device.units[1]->fail_power = false;
    // Unit 0 is still on from the first half, so with these two the whole device counts as on and
    // the way down starts at unit 2.
    device.units[1]->powered = true;
    device.units[2]->powered = true;
    device.units[1]->fail_power = true;
    device.calls.clear();
    EXPECT_EQ(velksdk_dev_power_down(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to power down unit: 1 ('frontend'): - generic: "));
    // The way down stops at the failure as well, so "backend" is not tried.
    EXPECT_EQ(device.calls, (std::vector<std::string>{"extra down", "frontend down"}));
}

TEST_F(PowerTest, StatusThatCannotBeRead) {
    TestDevice& device = Open();
    device.units[0]->fail_status = true;
    LogCapture log;
    bool powered = true;
    EXPECT_EQ(velksdk_dev_is_unit_powered(handle_, 0, &powered), VELKSDK_ERR_EFAULT);
    // A status that can't be read is reported as not powered along with the error, overwriting the
    // true set before.
    EXPECT_FALSE(powered);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to read status of unit 0 ('backend'): - generic: "));
    powered = true;
    EXPECT_EQ(velksdk_dev_is_powered(handle_, &powered), VELKSDK_ERR_EFAULT);
    EXPECT_FALSE(powered);
    // Powering up depends on the current status. When that can't be read the request fails before
    // anything is switched, so the calls list stays empty even for the whole device.
    EXPECT_EQ(velksdk_dev_power_up_unit(handle_, 0), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(device.calls.empty());
}

}  // namespace
}  // namespace capitest
