// Bias sources and temperature controllers of the emulated read-out boards.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "board_fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velksdk/bias.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// Checks the C API's bias-source and temperature-controller calls, first on a context with no
// device and then on emulated boards. Each board test follows the same path: open the board, ask
// for the count, fetch the ranges, then derive set points from those ranges instead of fixed
// numbers. A set point is written, read back, and read again after refused writes to show that the
// old value survives. Log captures are created before the calls whose messages they must hold, so
// their position matters.
class BiasTempTest : public BoardCapiTest {};

// With both faults present, the error code shows which check runs first. A null value pointer
// gives ENODEV from the bias getter but EINVAL from the temperature getter, so swapping the checks
// in either family breaks a row.
TEST_F(BiasTempTest, WithoutDeviceAndNullPointers) {
    velksdk_dev_ctx* handle = NewContext();
    uint8_t count = 0;
    // The temperature info call takes its capacity as size_t while the bias one takes uint8_t,
    // hence two counters.
    size_t wide = 1;
    float value = 0;
    velksdk_bias_info bias{};
    velksdk_temp_ctrl_info temp{};
    // Each family checks the pointers and the device in its own order.
    struct Case {
        const char* what;
        velksdk_err_code rc;
        velksdk_err_code expected;
    } cases[] = {
        {"bias count", velksdk_bias_get_count(handle, &count), VELKSDK_ERR_ENODEV},
        {"bias count null", velksdk_bias_get_count(handle, nullptr), VELKSDK_ERR_EINVAL},
        {"bias info", velksdk_bias_get_info(handle, &bias, &count), VELKSDK_ERR_ENODEV},
        {"bias desired null", velksdk_bias_get_desired(handle, 0, nullptr), VELKSDK_ERR_ENODEV},
        {"bias set", velksdk_bias_set_desired(handle, 0, 10.0f), VELKSDK_ERR_ENODEV},
        {"bias actual", velksdk_bias_get_actual(handle, 0, &value), VELKSDK_ERR_ENODEV},
        {"temp count", velksdk_temp_get_count(handle, &count), VELKSDK_ERR_ENODEV},
        {"temp count null", velksdk_temp_get_count(handle, nullptr), VELKSDK_ERR_EINVAL},
        {"temp info null", velksdk_temp_get_info(handle, nullptr, &wide), VELKSDK_ERR_EINVAL},
        {"temp info", velksdk_temp_get_info(handle, &temp, &wide), VELKSDK_ERR_ENODEV},
        {"temp desired null", velksdk_temp_get_desired(handle, 0, nullptr), VELKSDK_ERR_EINVAL},
        {"temp set", velksdk_temp_set_desired(handle, 0, 0.0f), VELKSDK_ERR_ENODEV},
        {"temp actual", velksdk_temp_get_actual(handle, 0, &value), VELKSDK_ERR_ENODEV},
    };
    // The calls have already run while the table was being initialised; this loop only compares
    // the stored codes, and the text names the failing row.
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, c.expected) << c.what;
}

TEST_F(BiasTempTest, BiasSetReadAndOutOfRange) {
    velksdk_dev_ctx* handle = OpenBoard(boards::BoardKind::HalvexTpx3);
    uint8_t count = 0;
    ASSERT_EQ(velksdk_bias_get_count(handle, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 1);

    // The second element is a sentinel: with one bias source, its -7 must survive a call that was
    // offered room for two.
    velksdk_bias_info infos[2] = {{-1, -1}, {-7, -7}};
    // The count goes in as the array capacity and comes back as the number of entries written,
    // here 2 in and 1 out.
    count = 2;
    ASSERT_EQ(velksdk_bias_get_info(handle, infos, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 1);
    EXPECT_LT(infos[0].min, infos[0].max);
    EXPECT_EQ(infos[1].min, -7);

    LogCapture log;
    // Zero capacity still succeeds, with a warning. The range in infos[0] from the earlier call is
    // used again below.
    count = 0;
    ASSERT_EQ(velksdk_bias_get_info(handle, infos, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "provided array of size 0, got 1 elements"));

    // The added 0.3 shows that set points are kept in whole volts. If the range were 10 to 100,
    // the midpoint 55 would be sent as 55.3 and read back as 55.
    const float inside = std::round((infos[0].min + infos[0].max) / 2) + 0.3f;
    ASSERT_EQ(velksdk_bias_set_desired(handle, 0, inside), VELKSDK_SUCCESS);
    float value = 0;
    ASSERT_EQ(velksdk_bias_get_desired(handle, 0, &value), VELKSDK_SUCCESS);
    EXPECT_EQ(value, std::round(inside));
    EXPECT_EQ(velksdk_bias_get_actual(handle, 0, &value), VELKSDK_SUCCESS);

    // One volt beyond each end covers the limits. NaN needs its own case because every ordered
    // comparison with it is false, so a plain "below min or above max" test would let it through.
    const float refused[] = {infos[0].max + 1, infos[0].min - 1, std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity()};
    for (const float volts : refused) {
        EXPECT_EQ(velksdk_bias_set_desired(handle, 0, volts), VELKSDK_ERR_EFAULT) << volts;
        ASSERT_EQ(velksdk_bias_get_desired(handle, 0, &value), VELKSDK_SUCCESS);
        EXPECT_EQ(value, std::round(inside)) << volts;
    }
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure bias voltage: - "));

    // With a single source only ID 0 exists, and the voltage is one accepted above, so the ID
    // alone causes the refusal.
    EXPECT_EQ(velksdk_bias_set_desired(handle, 1, inside), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '1' is not a valid bias controller ID."));
    EXPECT_EQ(velksdk_bias_get_desired(handle, 1, &value), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_bias_get_actual(handle, 1, &value), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_bias_get_actual(handle, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'value' is invalid."));
}

TEST_F(BiasTempTest, VornTemperatureControllers) {
    velksdk_dev_ctx* handle = OpenBoard(boards::BoardKind::Vorn);
    uint8_t count = 0;
    ASSERT_EQ(velksdk_temp_get_count(handle, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 2);
    velksdk_temp_ctrl_info infos[3];
    // Marks the spare third slot, which must stay at 77 because only two controllers are reported.
    infos[2].unit = 77;
    size_t capacity = 3;
    ASSERT_EQ(velksdk_temp_get_info(handle, infos, &capacity), VELKSDK_SUCCESS);
    ASSERT_EQ(capacity, 2u);
    EXPECT_EQ(infos[0].unit, 1u);
    EXPECT_EQ(infos[1].unit, 2u);
    EXPECT_EQ(infos[2].unit, 77u);

    for (uint8_t id = 0; id < 2; ++id) {
        const velksdk_temp_ctrl_info& info = infos[id];
        ASSERT_LT(info.min, info.max);
        const float inside = std::round((info.min + info.max) / 2);
        ASSERT_EQ(velksdk_temp_set_desired(handle, id, inside), VELKSDK_SUCCESS) << int(id);
        // A starting value far from the set point exposes a getter that reports success without
        // writing.
        float value = -1000;
        ASSERT_EQ(velksdk_temp_get_desired(handle, id, &value), VELKSDK_SUCCESS);
        EXPECT_NEAR(value, inside, 0.5f);
        // For controller 0 only the return code is checked, since its reading need not match the
        // set point.
        EXPECT_EQ(velksdk_temp_get_actual(handle, id, &value), VELKSDK_SUCCESS);
        if (id == 1) {
            EXPECT_NEAR(value, inside, 0.5f);  // no sensor: the set point
        }

        // Created anew in each pass, so a message logged for controller 0 cannot satisfy the check
        // for controller 1.
        LogCapture log;
        EXPECT_EQ(velksdk_temp_set_desired(handle, id, info.max + 1), VELKSDK_ERR_EFAULT);
        EXPECT_TRUE(log.Has(velk::log::kError, "Failed to set desired value: - "));
        EXPECT_EQ(velksdk_temp_set_desired(handle, id, std::numeric_limits<float>::quiet_NaN()), VELKSDK_ERR_EFAULT);
        ASSERT_EQ(velksdk_temp_get_desired(handle, id, &value), VELKSDK_SUCCESS);
        EXPECT_NEAR(value, inside, 0.5f);
    }
    // 0 switches a controller off whatever its range.
    EXPECT_EQ(velksdk_temp_set_desired(handle, 0, 0.0f), VELKSDK_SUCCESS);

    LogCapture log;
    float value = 0;
    // Zero is accepted for a valid controller, so this failure can only come from the ID, the
    // first one past the end.
    EXPECT_EQ(velksdk_temp_set_desired(handle, 2, 0.0f), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Value '2' is not a valid temperature controller ID."));
    EXPECT_EQ(velksdk_temp_get_desired(handle, 2, &value), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_temp_get_actual(handle, 2, &value), VELKSDK_ERR_EFAULT);
    // Too small an array is not an error: one of the two entries is delivered, the capacity stays
    // 1 and a warning gives the full number.
    capacity = 1;
    ASSERT_EQ(velksdk_temp_get_info(handle, infos, &capacity), VELKSDK_SUCCESS);
    EXPECT_EQ(capacity, 1u);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "provided array of size 1, got 2 elements"));
}

// Capacity matches the single controller exactly here, and the unit code 1 equals that of the
// first Vorn controller. The bias count is checked on the same handle to show that this board has
// one of each.
TEST_F(BiasTempTest, HalvexHasOneCelsiusController) {
    velksdk_dev_ctx* handle = OpenBoard(boards::BoardKind::HalvexTavin);
    uint8_t count = 0;
    ASSERT_EQ(velksdk_temp_get_count(handle, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 1);
    velksdk_temp_ctrl_info info{};
    size_t capacity = 1;
    ASSERT_EQ(velksdk_temp_get_info(handle, &info, &capacity), VELKSDK_SUCCESS);
    EXPECT_EQ(info.unit, 1u);
    ASSERT_EQ(velksdk_bias_get_count(handle, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace capitest
