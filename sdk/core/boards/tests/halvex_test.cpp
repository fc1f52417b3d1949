// The read-out boards (HalvexTpx3, HalvexTavin) on the emulated boards: opened as the device
// context opens them, powered, closed; the edge cases of their power callbacks and item sets.

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/flash.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/testing/wait.hpp"

namespace boardstest {
namespace {

namespace fw = velk::emu::firmware;
using velk::sdk::IBackend;
using velk::sdk::IFlashControl;
using velk::sdk::IFrontend;
using velk::sdk::IMonitorControl;
using velk::sdk::ITimepixChip;
using velk::sdk::acquisition::IAcquisition;
using Strings = std::vector<std::string>;

using velk::log::kDebug;
using velk::log::kError;
using velk::log::kInfo;

// Ids 0 to 6: the frame-based ToA/ToT first, the frame-based iToT/EvCount last.
const Strings kTpx3Acquisitions = {
    "Tpx3_fbtoatot",
    "Timepix3 data-driven event counts summed acquisition",
    "Timepix3 data-driven ToA+ToT acquisition",
    "Timepix3 data-driven sorted ToA+ToT acquisition",
    "Timepix3 data-driven integrated time over threshold binned acquisition",
    "Timepix3 data-driven integrated time over threshold summed acquisition",
    "Tpx3_fbitotev",
};

// The expected values of one board. The test bodies are shared and read them through GetParam(),
// branching on IsTpx3() where the boards differ. The string lists are compared whole with Names(),
// which keeps id order, so their order counts as much as their content.
struct Kind {
    BoardKind kind;
    const char* name;
    int identity;
    Strings frontend;
    Strings chip;
    Strings acquisitions;
    int foreign_chip;  // a chip type the board does not carry
};

// The acquisition list is copied here while the file's constants are initialised, which happens
// from top to bottom, so it has to stay defined above this line. The foreign chip is type 2 for
// this board and type 3 for the one below.
const Kind kTpx3{BoardKind::HalvexTpx3, "HalvexTpx3",      8, {"Timepix3 extended frontend"},
                 {"Timepix3 chip"},     kTpx3Acquisitions, 2};
const Kind kTavin{
    BoardKind::HalvexTavin, "HalvexTavin", 9, {"Timepix2 chip board"}, {"Timepix2 chip"}, {"Timepix 2 acquisition"}, 3};

// GoogleTest finds this overload through the namespace of Kind and prints the board's name when a
// parameter appears in its output; without it the struct would be dumped as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

class HalvexTest : public BoardTest, public ::testing::WithParamInterface<Kind> {
protected:
    // An argument replaces the default options whole, so a test that sets another field has to
    // give the serial again if it opens the board by serial number.
    void PlugHalvex(BoardOptions options = {.serial = "HLVX0001"}) { Plug(GetParam().kind, std::move(options)); }
    bool IsTpx3() const { return GetParam().kind == BoardKind::HalvexTpx3; }
    // Dereferences the first monitor module without a check, so it may be called only after
    // LoadItems has added one.
    bool MonitorsRunning() { return Board().FirstModule<IMonitorControl>()->IsRunning(); }
};

// Walks one board through its whole life, from the boot loader to the released USB device. The
// module lists are checked at each power stage, so a module that arrives too early or too late
// shows up where it happens.
TEST_P(HalvexTest, OpensPowersAndClosesInTheBoardsOrder) {
    const Kind& kind = GetParam();
    PlugHalvex({.serial = "HLVX0001", .boot_loader = true});
    // A std::error_code is true when it holds an error, so ASSERT_FALSE here and below means that
    // the call succeeded.
    ASSERT_FALSE(Open("usb:sn:HLVX0001"));
    EXPECT_FALSE(readout_->InBootLoader());
    EXPECT_EQ(Identity(), kind.identity);
    ASSERT_NE(Board().GetVersions(), nullptr);

    // The index counts within one kind of module, not over the device: the two EEPROM controllers
    // are 0 and 1, and the next module starts at 0 again. The power units share one list, which is
    // why the back end is 0 and the front end 1.
    const Strings expected_lines = {
        "Module 'USB link' added to the device (index 0).",
        "Module 'Device properties' added to the device (index 0).",
        "Module 'AXILite bus' added to the device (index 0).",
        "Module '24CS512 EEPROM memory controller' added to the device (index 0).",
        "Module '24CS512 EEPROM memory controller' added to the device (index 1).",
        "Module 'Synchronous and asynchronous monitor control' added to the device (index 0).",
        "Module 'Temperature control (degree Celsius)' added to the device (index 0).",
        "Module 'Bias control' added to the device (index 0).",
        "Module 'backend' added to the device (index 0).",
        "Module 'frontend' added to the device (index 1).",
    };
    EXPECT_EQ(log_.Matching(kDebug, "Module '"), expected_lines);
    EXPECT_EQ(log_.Count(IsTpx3() ? kInfo : kDebug, "Device items loaded: "), 1u);
    if (IsTpx3()) {
        EXPECT_TRUE(log_.Has(kDebug, "USB single-transaction provider added to the device."));
        EXPECT_TRUE(log_.Has(kDebug, "USB aggregated-transactions provider added to the device."));
    }
    EXPECT_EQ(Names<velk::sdk::IPowerControl>(Board()), (Strings{"backend", "frontend"}));
    // The prologue does nothing: the monitors start with the back end.
    EXPECT_FALSE(MonitorsRunning());
    EXPECT_TRUE(Names<IBackend>(Board()).empty());

    log_.Clear();
    ASSERT_FALSE(Unit("backend").PowerUp());
    EXPECT_TRUE(MonitorsRunning());
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Halvex"});
    EXPECT_EQ(Names<IFlashControl>(Board()), Strings{"S25FS128S flash memory"});
    EXPECT_EQ(log_.Count(IsTpx3() ? kInfo : kDebug, "Module 'Halvex' added to the device (index 0)."), 1u);

    ASSERT_FALSE(Unit("frontend").PowerUp());
    EXPECT_EQ(Names<IFrontend>(Board()), kind.frontend);
    EXPECT_EQ(Names<ITimepixChip>(Board()), kind.chip);
    EXPECT_EQ(Names<IAcquisition>(Board()), kind.acquisitions);
    // The position in the expected list is also the id the board must give: for HalvexTpx3 the
    // first entry is index 0 and the last index 6.
    for (std::size_t id = 0; id < kind.acquisitions.size(); ++id)
        EXPECT_TRUE(log_.Has(kDebug, "Module '" + kind.acquisitions[id] + "' added to the device (index " +
                                         std::to_string(id) + ")."));
    if (!IsTpx3()) {
        EXPECT_TRUE(log_.Has(kInfo, "On frontend powered up"));
        EXPECT_TRUE(log_.Has(kInfo, "Module 'Timepix2 chip board' added to the device (index 0)."));
        EXPECT_NE(Board().FirstModule<IFrontend>()->Pipeline(), nullptr);
    }

    // Again: nothing added, no start of the running monitors and no error line.
    log_.Clear();
    ASSERT_FALSE(Unit("backend").PowerUp());
    ASSERT_FALSE(Unit("frontend").PowerUp());
    EXPECT_TRUE(log_.Has(kDebug, "Device backend power-up callback already invoked, skipping."));
    EXPECT_TRUE(log_.Has(kDebug, "Device frontend already created, skipping."));
    EXPECT_FALSE(log_.Has(kError, "asynchronous monitor"));
    EXPECT_EQ(Names<IBackend>(Board()).size(), 1u);
    EXPECT_EQ(Names<IFlashControl>(Board()).size(), 1u);
    EXPECT_EQ(Names<IAcquisition>(Board()), kind.acquisitions);

    // Powered down in the reverse order. The modules stay registered, so the acquisitions are
    // still listed afterwards.
    ASSERT_FALSE(Unit("frontend").PowerDown());
    ASSERT_FALSE(Unit("backend").PowerDown());
    EXPECT_FALSE(Powered("backend"));
    EXPECT_EQ(Names<IAcquisition>(Board()), kind.acquisitions);

    EXPECT_FALSE(Close());
    EXPECT_EQ(velk::testing::CountThreads("MonitorReceiver"), 0u);
    // Lua objects that still hold a share of the USB device let go of it only when they are
    // collected. After a full collection the fixture's usb_ must be the one owner left, hence a
    // use count of 1.
    ASSERT_FALSE(Ctx().Lua()->RunUserScript("collectgarbage()"));
    EXPECT_EQ(usb_.use_count(), 1);
    EXPECT_FALSE(usb_->IsOpen());
}

// Build is used instead of Open so that the checks run before the prologue: the running monitors
// and the complete module lists can then come only from LoadItems, which runs the power callbacks
// itself for units it finds switched on.
TEST_P(HalvexTest, UnitsFoundPoweredAtOpenCompleteTheDeviceInsideLoadItems) {
    const Kind& kind = GetParam();
    PlugHalvex();
    LeavePowered();
    ASSERT_FALSE(Build());
    EXPECT_TRUE(MonitorsRunning());
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Halvex"});
    EXPECT_EQ(Names<IFrontend>(Board()), kind.frontend);
    EXPECT_EQ(Names<IAcquisition>(Board()), kind.acquisitions);
    ASSERT_FALSE(Board().Prologue());
    EXPECT_FALSE(Close());
}

TEST_P(HalvexTest, ChipThatDoesNotMatchTheBoardAddsNoFrontEnd) {
    PlugHalvex();
    const int type = GetParam().foreign_chip;
    // Replaces the chip's answer with 8 bytes that are zero except for the first, the chip type.
    // The type is captured by value because the handler is kept by the emulated board and runs
    // later, during the front end's power-up.
    readout_->items->SetCommandHandler("TPX_CHIP_INFO", [type](const velk::emu::Setup&, std::span<std::uint8_t> data) {
        std::fill(data.begin(), data.end(), 0);
        data[0] = static_cast<std::uint8_t>(type);
        return fw::Answer::Done(fw::wire::Served(data, 8));
    });
    ASSERT_FALSE(Open());
    ASSERT_FALSE(Unit("backend").PowerUp());
    EXPECT_EQ(Unit("frontend").PowerUp(), std::make_error_code(std::errc::operation_not_supported));
    EXPECT_TRUE(log_.Has(kError, "Failed to set a device. Unknown/unsupported chip type."));
    EXPECT_TRUE(Names<IFrontend>(Board()).empty());
    EXPECT_TRUE(Names<ITimepixChip>(Board()).empty());
    EXPECT_TRUE(Names<IAcquisition>(Board()).empty());
    // Repeating the power-up repeats the check.
    EXPECT_EQ(Unit("frontend").PowerUp(), std::make_error_code(std::errc::operation_not_supported));
    EXPECT_EQ(log_.Count(kError, "Failed to set a device. Unknown/unsupported chip type."), 2u);
    EXPECT_FALSE(Close());
}

// One monitor more than the board's table expects. These boards start the monitors in the back-end
// callback, which logs the failure and still adds the back end, so the power-up succeeds with the
// monitors stopped.
TEST_P(HalvexTest, MonitorTableThatDoesNotMatchIsLoggedAndThePowerUpGoesOn) {
    PlugHalvex();
    readout_->items->AddMonitor("EXTRA_MON", 1.0f, {0.0f, 2.0f});
    ASSERT_FALSE(Open());
    EXPECT_FALSE(Unit("backend").PowerUp());
    EXPECT_TRUE(log_.Has(kError, "Failed to start asynchronous monitor processing: - generic: Invalid argument."));
    EXPECT_TRUE(log_.Has(kError, "Failed to start asynchronous monitors: - generic: Invalid argument."));
    EXPECT_FALSE(MonitorsRunning());
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Halvex"});
    EXPECT_FALSE(Close());
}

TEST_P(HalvexTest, BackEndFlashFailureLeavesTheBackEndToTheNextPowerUp) {
    PlugHalvex();
    ASSERT_FALSE(Open());
    RefuseFirstInvocation("FLASH_INIT0");
    EXPECT_THROW(Unit("backend").PowerUp(), std::runtime_error);
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    ASSERT_FALSE(Unit("backend").PowerUp());
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Halvex"});
    EXPECT_EQ(Names<IFlashControl>(Board()), Strings{"S25FS128S flash memory"});
    EXPECT_FALSE(Close());
}

TEST_P(HalvexTest, SecondLoadItemsIsRefusedAndChangesNothing) {
    PlugHalvex();
    ASSERT_FALSE(Open());
    velk::sdk::Versions* versions = Board().GetVersions();
    const auto units = Board().ModulesOfType<velk::sdk::IPowerControl>();
    log_.Clear();
    EXPECT_EQ(Board().LoadItems(*Ctx().Lua()), std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_TRUE(log_.Has(kError, "Device items are loaded already; loading them again is refused."));
    EXPECT_FALSE(log_.Has(kDebug, "Module '"));
    EXPECT_EQ(Board().GetVersions(), versions);
    EXPECT_EQ(Board().ModulesOfType<velk::sdk::IPowerControl>(), units);
    ASSERT_FALSE(Unit("backend").PowerUp());
    ASSERT_FALSE(Unit("frontend").PowerUp());
    EXPECT_EQ(Names<IAcquisition>(Board()), GetParam().acquisitions);
    EXPECT_FALSE(Close());
}

// Without the item sets there is no monitor module. The prologue succeeds all the same because it
// does nothing on these boards, while the epilogue needs the monitors and reports their absence.
TEST_P(HalvexTest, EpilogueBeforeLoadItemsIsRefused) {
    PlugHalvex();
    ASSERT_FALSE(Build("usb:ix:0", false));
    EXPECT_EQ(Board().GetVersions(), nullptr);
    EXPECT_FALSE(Board().Prologue());
    EXPECT_EQ(Board().Epilogue(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(log_.Has(velk::log::kWarning, "Async monitors unavailable, skipping attempt to stop them."));
    log_.Clear();
    // The board is dropped directly, since Close would call the epilogue itself and its warning
    // would hide whether the destructor does.
    Ctx().DropDevice();
    // No epilogue on destruction.
    EXPECT_FALSE(log_.Has(velk::log::kWarning, "Async monitors unavailable"));
}

TEST_P(HalvexTest, PowerUnitThatCannotBeCreatedFailsLoadItemsWithEnodev) {
    PlugHalvex();
    ASSERT_FALSE(Build("usb:ix:0", false));
    // The scripts' power check cannot reach the device.
    ASSERT_FALSE(Ctx().Lua()->RunUserScript("Usb.VendorCmd = nil"));
    EXPECT_EQ(Board().LoadItems(*Ctx().Lua()), std::make_error_code(std::errc::no_such_device));
    const std::string line = IsTpx3() ? "Failed to initialize power module - Initial power check failed"
                                      : "Failed to initialize power module: Initial power check failed";
    // A count of one shows that loading stopped at the back-end unit; a try at the front-end unit
    // would have logged the line again.
    EXPECT_EQ(log_.Count(kError, line), 1u);
    // The front-end unit is not attempted.
    EXPECT_TRUE(Names<velk::sdk::IPowerControl>(Board()).empty());
    Close();
}

TEST_P(HalvexTest, ANewBoardObjectReusesTheMonitorTables) {
    // Two boards one after the other in the same process: what the first one leaves behind in the
    // monitor tables must not disturb the lookups or the start of the monitors in the second.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PlugHalvex();
        ASSERT_FALSE(Open());
        IMonitorControl* monitors = Board().FirstModule<IMonitorControl>();
        EXPECT_EQ(monitors->RegularToLegacyId("VP_VN"), "U_FPGA_VP_VN");
        EXPECT_EQ(monitors->LegacyToRegularId("T_SENS"), "TSENS_TEMP");
        // The bias rows are HalvexTavin's only.
        EXPECT_EQ(monitors->RegularToLegacyId("U_BIAS"), IsTpx3() ? "U_BIAS" : "TPX_BIAS_U");
        ASSERT_FALSE(Unit("backend").PowerUp());
        EXPECT_TRUE(MonitorsRunning());
        EXPECT_FALSE(Close());
        // Called by hand to end the round with a fresh bus. SetUp has to follow in the last round
        // too, because GoogleTest calls TearDown once more when the test ends.
        TearDown();
        SetUp();
    }
}

// The name function ends the test names in HalvexTpx3 and HalvexTavin rather than 0 and 1.
INSTANTIATE_TEST_SUITE_P(Boards, HalvexTest, ::testing::Values(kTpx3, kTavin),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

class HalvexTavinTest : public BoardTest {};

TEST_F(HalvexTavinTest, WithoutTheHalvexComponentOnlyTheFlashIsAddedAndOnlyOnce) {
    Plug(BoardKind::HalvexTavin, {.without_versions = {"Halvex"}});
    LeavePowered();
    ASSERT_FALSE(Open());
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    EXPECT_EQ(Names<IFlashControl>(Board()), Strings{"S25FS128S flash memory"});
    // The back-end script needs the component; the callback found it powered at open runs again.
    EXPECT_TRUE(Unit("backend").PowerUp());
    auto& tavin = BoardAs<velk::sdk::HalvexTavin>();
    EXPECT_FALSE(tavin.OnBackendPoweredUp());
    EXPECT_FALSE(tavin.OnBackendPoweredUp());
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    EXPECT_EQ(Names<IFlashControl>(Board()), Strings{"S25FS128S flash memory"});
    // Opening initialised the flash once. Neither the failed power-up nor the two direct calls of
    // the callback repeated the command, so the count is still 1.
    EXPECT_EQ(readout_->items->Command("FLASH_INIT0")->invocations, 1u);
    EXPECT_FALSE(Close());
}

TEST(HalvexBoards, NullDeviceIsRefused) {
    EXPECT_THROW(velk::sdk::HalvexTpx3(nullptr, {}), std::invalid_argument);
    EXPECT_THROW(velk::sdk::HalvexTavin(nullptr, {}), std::invalid_argument);
}

}  // namespace
}  // namespace boardstest
