// The emulated read-out boards through the C functions alone: open, describe, power, close.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capi_fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velksdk/internal/api.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// One row of the parameter table. The position in units is the expected unit id, so the order
// matters, and its size stands in for the expected unit count. The name ends up in the test's
// name, so it must be unique and made of letters, digits or underscores.
struct BoardCase {
    boards::BoardKind kind;
    const char* name;
    std::vector<std::string> units;
};

// A row added here runs through all three parameterised tests. OpenPowerAndClose reads the units
// into an array of four, so a row may list at most four.
const BoardCase kBoards[] = {
    {boards::BoardKind::Vorn, "Vorn", {"VoRN", "BRASK"}},
    {boards::BoardKind::HalvexTpx3, "HalvexTpx3", {"backend", "frontend"}},
    {boards::BoardKind::HalvexTavin, "HalvexTavin", {"backend", "frontend"}},
};

class BoardTest : public CapiTest, public ::testing::WithParamInterface<BoardCase> {};

TEST_P(BoardTest, OpenPowerAndClose) {
    const BoardCase& c = GetParam();
    PlugReadout(c.kind, "EMU00001");
    velksdk_dev_ctx* handle = NewContext("usb:sn:EMU00001");
    LogSink& sink = NewSink();
    sink.Attach(handle);

    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    sink.Sync();
    EXPECT_EQ(sink.Count(VELKSDK_LOG_INFO, "Open successful, connected to the device."), 1u);
    // Each flag starts at the opposite of the expected answer where it can, so a call that
    // succeeds without writing its output still fails the check.
    bool flag = false;
    ASSERT_EQ(velksdk_dev_is_open(handle, &flag), VELKSDK_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(velksdk_script_execute(handle, "assert(device ~= nil)"), VELKSDK_SUCCESS);

    velksdk_enum_info info{};
    ASSERT_EQ(velksdk_dev_get_info(handle, &info), VELKSDK_SUCCESS);
    EXPECT_STREQ(info.serial, "EMU00001");
    EXPECT_STREQ(info.connection_string, "usb:sn:EMU00001");

    uint8_t count = 0;
    ASSERT_EQ(velksdk_dev_get_unit_count(handle, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, c.units.size());
    velksdk_dev_unit_info units[4];
    // The count goes in as the capacity of the array and comes back as the number filled: 4 in, 2
    // out for every row of the table.
    count = 4;
    ASSERT_EQ(velksdk_dev_get_unit_info(handle, units, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, c.units.size());
    for (std::size_t id = 0; id < c.units.size(); ++id) {
        EXPECT_EQ(units[id].id, id);
        // The table's side is a std::string, so this compares the text and not two addresses.
        EXPECT_EQ(units[id].name, c.units[id]);
    }

    flag = true;
    ASSERT_EQ(velksdk_dev_is_powered(handle, &flag), VELKSDK_SUCCESS);
    EXPECT_FALSE(flag);
    // Every unit on its own, up in id order and down in reverse.
    for (uint8_t id = 0; id < c.units.size(); ++id) {
        // The device counts as powered only when its last unit is. With two units, is_powered
        // gives false after id 0 (0 + 1 is not 2) and true after id 1.
        EXPECT_EQ(velksdk_dev_power_up_unit(handle, id), VELKSDK_SUCCESS) << int(id);
        ASSERT_EQ(velksdk_dev_is_unit_powered(handle, id, &flag), VELKSDK_SUCCESS);
        EXPECT_TRUE(flag) << int(id);
        // Powering a unit that is already up is an error and not a silent success; the log counts
        // at the end rely on this refused call adding no "successfully powered" line.
        EXPECT_EQ(velksdk_dev_power_up_unit(handle, id), VELKSDK_ERR_EBUSY) << int(id);
        ASSERT_EQ(velksdk_dev_is_powered(handle, &flag), VELKSDK_SUCCESS);
        EXPECT_EQ(flag, id + 1u == c.units.size()) << int(id);
    }
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_ERR_EBUSY);
    // The test compares before it decrements, so an unsigned id can count down to zero: starting
    // at 2, the body runs with 1 and then 0, and the loop ends before the wrapped value is used.
    for (uint8_t id = static_cast<uint8_t>(c.units.size()); id-- > 0;) {
        EXPECT_EQ(velksdk_dev_power_down_unit(handle, id), VELKSDK_SUCCESS) << int(id);
        ASSERT_EQ(velksdk_dev_is_unit_powered(handle, id, &flag), VELKSDK_SUCCESS);
        EXPECT_FALSE(flag) << int(id);
        EXPECT_EQ(velksdk_dev_power_down_unit(handle, id), VELKSDK_ERR_BAD_STATE) << int(id);
    }
    EXPECT_EQ(velksdk_dev_power_down(handle), VELKSDK_ERR_BAD_STATE);
    // The size is the first id past the end: with units 0 and 1 this asks for unit 2, and a bad id
    // is told apart from a bad state by its own code.
    EXPECT_EQ(velksdk_dev_power_up_unit(handle, static_cast<uint8_t>(c.units.size())), VELKSDK_ERR_EFAULT);
    // The whole device.
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_dev_is_powered(handle, &flag), VELKSDK_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(velksdk_dev_power_down(handle), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_dev_is_powered(handle, &flag), VELKSDK_SUCCESS);
    EXPECT_FALSE(flag);
    sink.Sync();
    // Two lines per unit and direction: one from the unit-by-unit loops, one from powering the
    // whole device. A third would mean that a refused call was logged as a success.
    for (std::size_t id = 0; id < c.units.size(); ++id) {
        const std::string unit = "Unit " + std::to_string(id) + " ('" + c.units[id] + "') successfully powered ";
        EXPECT_EQ(sink.Count(VELKSDK_LOG_INFO, unit + "up."), 2u) << unit;
        EXPECT_EQ(sink.Count(VELKSDK_LOG_INFO, unit + "down."), 2u) << unit;
    }
    // These come from the two refused whole-device calls, made after the loops had already put all
    // units in the requested state.
    EXPECT_EQ(sink.Count(VELKSDK_LOG_WARNING, "Device is already fully powered up."), 1u);
    EXPECT_EQ(sink.Count(VELKSDK_LOG_WARNING, "Device is already fully powered down."), 1u);
    EXPECT_EQ(sink.Count(VELKSDK_LOG_INFO, "Device successfully powered up."), 1u);
    EXPECT_EQ(sink.Count(VELKSDK_LOG_INFO, "Device successfully powered down."), 1u);
    // Adds the log to the report only when an earlier check failed, as the codes alone rarely tell
    // which unit went wrong.
    if (HasFailure()) ADD_FAILURE() << "log:\n" << sink.Problems();

    ASSERT_EQ(velksdk_dev_close(handle), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_dev_is_open(handle, &flag), VELKSDK_SUCCESS);
    EXPECT_FALSE(flag);
    // The script global follows the device: it was set after the open and must be nil again after
    // the close, while the context itself still runs scripts.
    EXPECT_EQ(velksdk_script_execute(handle, "assert(device == nil)"), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_ERR_ENODEV);
    // Opened again on the same context.
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    // Released while powered and open: the device goes with the context.
    EXPECT_EQ(velksdk_ctx_release(handle), VELKSDK_SUCCESS);
    bool open = true;
    // EINVAL and not success with false: after the release the handle holds no context, which
    // differs from a context that has no device.
    EXPECT_EQ(velksdk_dev_is_open(handle, &open), VELKSDK_ERR_EINVAL);
}

TEST_P(BoardTest, SecondOpenIsRefused) {
    PlugReadout(GetParam().kind, "EMU00001");
    // The only plugged board has index 0, so this also covers opening by index where the test
    // before it opens by serial.
    velksdk_dev_ctx* handle = NewContext("usb:ix:0");
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    // Attached after the first open, so the counts concern the second one. That attempt leaves two
    // warnings, one for the skipped discovery and one for the existing connection.
    LogSink& sink = NewSink();
    sink.Attach(handle);
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EBUSY);
    sink.Sync();
    EXPECT_EQ(sink.Count(VELKSDK_LOG_WARNING, "There is already a device, device discovery skipped."), 1u);
    EXPECT_EQ(sink.Count(VELKSDK_LOG_WARNING, "Device is already connected."), 1u);
}

TEST_P(BoardTest, DeviceThatLeaves) {
    PlugReadout(GetParam().kind, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    bus().Devices().front()->Unplug();
    bool open = true;
    // The library notices the departure some time after Unplug returns, so the state is polled.
    // Open starts as true, and the wait ends only once a successful call has written false.
    EXPECT_TRUE(velk::testing::WaitFor([&] { return velksdk_dev_is_open(handle, &open) == VELKSDK_SUCCESS && !open; }));
    bool powered = true;
    // Any error will do here, but the output must still be written: powered goes in as true and
    // has to come back false.
    EXPECT_NE(velksdk_dev_is_powered(handle, &powered), VELKSDK_SUCCESS);
    EXPECT_FALSE(powered);
    // Whatever close answers, the release frees everything (sanitizers and the thread check tell).
    (void)velksdk_dev_close(handle);
    Release(handle);
}

// The name function replaces the numeric suffix, giving for example
// Boards/BoardTest.SecondOpenIsRefused/Vorn.
INSTANTIATE_TEST_SUITE_P(Boards, BoardTest, ::testing::ValuesIn(kBoards),
                         [](const auto& info) { return std::string(info.param.name); });

class BoardOpenTest : public CapiTest {};

// The listing is the reference: whichever board comes first in it, usb:ix:0 must open that one and
// usb:ix:1 the other. The plugging order is not assumed.
TEST_F(BoardOpenTest, IndexLocatorTakesTheEnumerationOrder) {
    PlugReadout(boards::BoardKind::Vorn, "EMU00001");
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00002");
    velksdk_enum_info infos[2];
    size_t n = 2;
    ASSERT_EQ(velksdk_enum_get_info(infos, &n), VELKSDK_SUCCESS);
    ASSERT_EQ(n, 2u);
    for (int index = 0; index < 2; ++index) {
        const std::string locator = "usb:ix:" + std::to_string(index);
        velksdk_dev_ctx* handle = NewContext(locator.c_str());
        ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS) << locator;
        velksdk_enum_info info{};
        ASSERT_EQ(velksdk_dev_get_info(handle, &info), VELKSDK_SUCCESS);
        EXPECT_STREQ(info.serial, infos[index].serial) << locator;
        // Each context goes before the next index is tried, so the two opens do not overlap.
        Release(handle);
    }
}

TEST_F(BoardOpenTest, Timepix3BoardAddsItsProcessingModesOnce) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    using velk::sdk::TimepixOpMode;
    const std::vector<TimepixOpMode> want = {TimepixOpMode::IToTImg, TimepixOpMode::EvCountImg,
                                             TimepixOpMode::IToTEvCountBin, TimepixOpMode::ToAToTS};
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    EXPECT_EQ(ContextOf(handle).GetProcessingModes(), want);
    ASSERT_EQ(velksdk_dev_close(handle), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    // The list belongs to the context and outlives the close, so a second open that simply
    // appended would leave eight modes instead of these four. The comparison covers the order too.
    EXPECT_EQ(ContextOf(handle).GetProcessingModes(), want);
}

TEST_F(BoardOpenTest, BootLoaderBoardGetsItsApplication) {
    // Built by hand because the boot loader flag is an option of MakeBoard. PowerGood has to be
    // applied here as well, since the test powers the board up after opening it.
    auto board = boards::MakeBoard(boards::BoardKind::HalvexTavin, {.serial = "EMU00001", .boot_loader = true});
    PowerGood(*board);
    bus().Plug(board);
    velksdk_dev_ctx* handle = NewContext();
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    EXPECT_FALSE(board->InBootLoader());
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
}

TEST_F(BoardOpenTest, FailedOpenLeavesNoDevice) {
    PlugReadout(boards::BoardKind::Unsupported, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    LogSink& sink = NewSink();
    sink.Attach(handle);
    // The board is found but cannot be inspected, which gives EFAULT. Afterwards the context must
    // look as if no open had been tried: not open, nothing to close and no script global.
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EFAULT);
    sink.Sync();
    EXPECT_EQ(sink.Count(VELKSDK_LOG_ERROR, "Failed to inspect the device: - "), 1u);
    bool open = true;
    EXPECT_EQ(velksdk_dev_is_open(handle, &open), VELKSDK_SUCCESS);
    EXPECT_FALSE(open);
    EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_script_execute(handle, "assert(device == nil)"), VELKSDK_SUCCESS);
}

// Known boards the library does not drive (a Halvex of release 3.00 is identity 2).
TEST_F(BoardOpenTest, UnsupportedIdentityIsRefused) {
    auto board = boards::MakeBoard(boards::BoardKind::HalvexTpx3, {.serial = "EMU00001", .bcd_device = 0x0300});
    bus().Plug(board);
    velksdk_dev_ctx* handle = NewContext();
    LogSink& sink = NewSink();
    sink.Attach(handle);
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_ERR_EINVAL);
    sink.Sync();
    EXPECT_EQ(sink.Count(VELKSDK_LOG_ERROR, "Unsupported halvex PCB version"), 1u);
    // Checked on the C++ side and from the script, since both hold a view of the device and a
    // refused open must leave neither behind.
    EXPECT_EQ(ContextOf(handle).Device(), nullptr);
    EXPECT_EQ(velksdk_script_execute(handle, "assert(device == nil)"), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_close(handle), VELKSDK_ERR_ENODEV);
}

TEST_F(BoardOpenTest, ComponentVersionsOfAnOpenedBoard) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    uint8_t count = 0;
    ASSERT_EQ(velksdk_comp_get_ver_count(handle, &count), VELKSDK_SUCCESS);
    // Asserted and not just expected: count is passed on as the capacity of an array of three, so
    // a larger value must stop the test here.
    ASSERT_EQ(count, 3);
    velksdk_comp_info infos[3];
    ASSERT_EQ(velksdk_comp_get_info(handle, infos, &count), VELKSDK_SUCCESS);
    EXPECT_STREQ(infos[0].name, "FX3_FW");
    EXPECT_STREQ(infos[1].name, "Halvex");
    EXPECT_STREQ(infos[1].version, "0.20.0");
    EXPECT_STREQ(infos[2].name, "ORVID");
}

}  // namespace
}  // namespace capitest
