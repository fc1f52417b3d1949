// The Vorn board on the emulated board: opened as the device context opens it, powered, closed;
// the edge cases of its power callbacks and of its item sets.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/peripherals.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/boards/vorn.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/axi_lite.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/bias.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/eeprom.hpp"
#include "velk/sdk/modules/flash.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/modules/temperature.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/sdk/modules/usb_properties.hpp"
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

const Strings kBackEndModules = {"S25FS128S flash memory"};
// In id order, with the back end's flash first. This holds when the back end is powered before the
// front end.
const Strings kFlashes = {"S25FS128S flash memory", "S25FL128S flash memory"};

class VornTest : public BoardTest {
protected:
    void PlugVorn(BoardOptions options = {.serial = "VORN0001"}) { Plug(BoardKind::Vorn, std::move(options)); }
    std::size_t Added(const std::string& name) {
        return log_.Count(kDebug, "Module '" + name + "' added to the device");
    }
};

// The life of one board from the boot loader to the released USB device. The back end and front
// end appear only with their power units, each adding its own flash, and stay listed through a
// second power-up and a power-down.
TEST_F(VornTest, OpensPowersAndClosesInTheBoardsOrder) {
    PlugVorn({.serial = "VORN0001", .boot_loader = true});
    ASSERT_FALSE(Open("usb:sn:VORN0001"));
    EXPECT_FALSE(readout_->InBootLoader());
    EXPECT_EQ(Identity(), 10);
    auto& vorn = BoardAs<velk::sdk::Vorn>();
    EXPECT_EQ(vorn.Info().serial, "VORN0001");
    ASSERT_NE(vorn.GetVersions(), nullptr);

    // Constructor and LoadItems, each module logged with its id, in this order.
    const Strings expected_lines = {
        "Module 'USB link' added to the device (index 0).",
        "Module 'Device properties' added to the device (index 0).",
        "Module 'AXILite bus' added to the device (index 0).",
        "Module '24CS512 EEPROM memory controller' added to the device (index 0).",
        "Module '24CS512 EEPROM memory controller' added to the device (index 1).",
        "Module 'Synchronous and asynchronous monitor control' added to the device (index 0).",
        "Module 'Temperature control (degree Celsius)' added to the device (index 0).",
        "Module 'Temperature control (percentage)' added to the device (index 1).",
        "Module 'Bias control' added to the device (index 0).",
        "Module 'VoRN' added to the device (index 0).",
        "Module 'BRASK' added to the device (index 1).",
    };
    EXPECT_EQ(log_.Matching(kDebug, "Module '"), expected_lines);
    const auto counts = log_.Matching(velk::log::kInfo, "Device items loaded: ");
    // ASSERT rather than EXPECT, since counts[0] is read next and would not exist in an empty
    // list. The command and state counts are left open, while 43 monitors and 4 versions are
    // fixed; the 43 returns in the monitor mismatch test.
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_NE(counts[0].find(" commands, "), std::string::npos);
    EXPECT_NE(counts[0].find(" states, 43 monitors, 4 versions."), std::string::npos);

    std::vector<std::string> eeproms;
    // Both controllers carry the same module name, so only Info tells them apart: index 0 must be
    // i2c0-eeprom and index 1 i2c0-eeprom-security.
    for (auto* eeprom : Board().ModulesOfType<velk::sdk::IEepromControl>()) {
        velk::sdk::IEepromControl::EepromInfo info;
        ASSERT_FALSE(eeprom->Info(info));
        eeproms.push_back(info.name);
    }
    EXPECT_EQ(eeproms, (Strings{"i2c0-eeprom", "i2c0-eeprom-security"}));
    ASSERT_NE(Board().FirstModule<IMonitorControl>(), nullptr);
    EXPECT_TRUE(Board().FirstModule<IMonitorControl>()->IsRunning());  // started by the prologue
    EXPECT_EQ(Names<velk::sdk::IPowerControl>(Board()), (Strings{"VoRN", "BRASK"}));
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    EXPECT_TRUE(Names<IFrontend>(Board()).empty());
    EXPECT_TRUE(Names<ITimepixChip>(Board()).empty());
    EXPECT_TRUE(Names<IAcquisition>(Board()).empty());
    // Nothing has been switched on yet, so LoadItems found both units off and completed neither
    // end of the device; that is why the four lists above are empty.
    EXPECT_FALSE(Powered("VoRN"));
    EXPECT_FALSE(Powered("BRASK"));

    ASSERT_FALSE(Unit("VoRN").PowerUp());
    EXPECT_TRUE(Powered("VoRN"));
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Digital BackEnd"});
    EXPECT_EQ(Names<IFlashControl>(Board()), kBackEndModules);
    ASSERT_FALSE(Unit("BRASK").PowerUp());
    EXPECT_TRUE(Powered("BRASK"));
    EXPECT_EQ(Names<IFrontend>(Board()), Strings{"Timepix2 frontend"});
    EXPECT_EQ(Names<ITimepixChip>(Board()), Strings{"Timepix2 chip"});
    EXPECT_EQ(Names<IAcquisition>(Board()), Strings{"Timepix 2 acquisition"});
    EXPECT_EQ(Names<IFlashControl>(Board()), kFlashes);
    // The std::string on the right makes this a comparison of text, not of pointers.
    EXPECT_EQ(Board().FirstModule<IBackend>()->Pipeline()->Name(), std::string("VoRN data processing pipeline"));

    // Powering again adds nothing.
    ASSERT_FALSE(Unit("VoRN").PowerUp());
    ASSERT_FALSE(Unit("BRASK").PowerUp());
    EXPECT_TRUE(log_.Has(kDebug, "Device backend power-up callback already invoked, skipping."));
    EXPECT_TRUE(log_.Has(kDebug, "Device frontend already created, skipping."));
    EXPECT_EQ(Names<IBackend>(Board()).size(), 1u);
    EXPECT_EQ(Names<IFrontend>(Board()).size(), 1u);
    EXPECT_EQ(Names<IFlashControl>(Board()), kFlashes);

    // Powering down removes nothing.
    ASSERT_FALSE(Unit("BRASK").PowerDown());
    ASSERT_FALSE(Unit("VoRN").PowerDown());
    EXPECT_FALSE(Powered("VoRN"));
    EXPECT_EQ(Names<IAcquisition>(Board()).size(), 1u);

    // Closing: the epilogue stops the monitor processing; destroying the board releases its share
    // of the USB device and every thread it started.
    EXPECT_FALSE(Close());
    EXPECT_EQ(velk::testing::CountThreads("MonitorReceiver"), 0u);
    ASSERT_FALSE(Ctx().Lua()->RunUserScript("collectgarbage()"));
    EXPECT_EQ(usb_.use_count(), 1);
    EXPECT_FALSE(usb_->IsOpen());
}

TEST_F(VornTest, UnitsFoundPoweredAtOpenCompleteTheDeviceInsideLoadItems) {
    PlugVorn();
    LeavePowered();
    ASSERT_FALSE(Build());
    EXPECT_TRUE(log_.Has(kDebug, "Executing post-powerup callback") == false);  // not a PowerUp call
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Digital BackEnd"});
    EXPECT_EQ(Names<IFrontend>(Board()), Strings{"Timepix2 frontend"});
    EXPECT_EQ(Names<ITimepixChip>(Board()), Strings{"Timepix2 chip"});
    EXPECT_EQ(Names<IAcquisition>(Board()), Strings{"Timepix 2 acquisition"});
    EXPECT_EQ(Names<IFlashControl>(Board()), kFlashes);
    ASSERT_FALSE(Board().Prologue());
    EXPECT_FALSE(Close());
}

// Two ways to the same callback. Through PowerUp the script fails first; called directly, the
// callback returns success and adds nothing, because a missing component is not an error to it.
TEST_F(VornTest, WithoutTheVornComponentNoBackEndIsAdded) {
    PlugVorn({.serial = "VORN0001", .without_versions = {"VORN"}});
    ASSERT_FALSE(Open());
    // The back-end script reads the component's version and fails.
    EXPECT_TRUE(Unit("VoRN").PowerUp());
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    EXPECT_TRUE(Names<IFlashControl>(Board()).empty());
    // Found powered at open, the callback runs and adds neither the back end nor its flash.
    EXPECT_FALSE(BoardAs<velk::sdk::Vorn>().OnBackendPoweredUp());
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    EXPECT_TRUE(Names<IFlashControl>(Board()).empty());
    EXPECT_FALSE(Close());
}

// The back-end callback adds nothing here, but the front end does not depend on it and is
// completed. Its flash is then the only one and takes the first place in the list, which belongs
// to the back end's flash in kFlashes.
TEST_F(VornTest, WithoutTheVornComponentFoundPoweredAtOpenNothingOfTheBackEnd) {
    PlugVorn({.serial = "VORN0001", .without_versions = {"VORN"}});
    LeavePowered();
    ASSERT_FALSE(Open());
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    EXPECT_EQ(Names<IFlashControl>(Board()), Strings{"S25FL128S flash memory"});  // the front end's
    EXPECT_FALSE(Close());
}

TEST_F(VornTest, AComponentListedTwiceGivesOneBackEnd) {
    PlugVorn();
    // The board already lists a VORN version, so this makes a second entry of the same name.
    // Adding one back end per entry would list two and could add the flash twice as well.
    readout_->items->AddVersion("VORN", "2.1.0");
    ASSERT_FALSE(Open());
    ASSERT_FALSE(Unit("VoRN").PowerUp());
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Digital BackEnd"});
    EXPECT_EQ(Names<IFlashControl>(Board()), kBackEndModules);
    EXPECT_FALSE(Close());
}

TEST_F(VornTest, FrontEndCallbackChecksTheChip) {
    // One row per way the chip check can fail. Types 3 and 0 are read and refused as unsupported;
    // at -1 the read itself fails, which gives another error code and another line.
    struct Case {
        const char* name;
        int chip_type;  // -1: the chip information cannot be read
        std::error_code result;
        const char* line;
    };
    const Case cases[] = {
        {"Timepix3", 3, std::make_error_code(std::errc::operation_not_supported), "Unknown/unsupported chip type '3'"},
        {"no chip", 0, std::make_error_code(std::errc::operation_not_supported), "Unknown/unsupported chip type '0'"},
        {"unreadable", -1, std::make_error_code(std::errc::invalid_argument),
         "Failed to build a device after power up. Cannot fetch a chip info."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlugVorn();
        const int type = c.chip_type;
        readout_->items->SetCommandHandler("TPX_CHIP_INFO", [type](const velk::emu::Setup&,
                                                                   std::span<std::uint8_t> data) {
            if (type < 0) return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kTimeout));
            std::fill(data.begin(), data.end(), 0);
            data[0] = static_cast<std::uint8_t>(type);
            return fw::Answer::Done(fw::wire::Served(data, 8));
        });
        ASSERT_FALSE(Open());
        // The script has powered the hardware; the callback's error is the result.
        EXPECT_EQ(Unit("BRASK").PowerUp(), c.result);
        EXPECT_TRUE(Powered("BRASK"));
        EXPECT_TRUE(log_.Has(kError, c.line));
        EXPECT_TRUE(Names<IFrontend>(Board()).empty());
        EXPECT_TRUE(Names<ITimepixChip>(Board()).empty());
        EXPECT_TRUE(Names<IAcquisition>(Board()).empty());
        EXPECT_TRUE(Names<IFlashControl>(Board()).empty());
        EXPECT_FALSE(Close());
        // Ends the case by hand. The log is cleared after TearDown so that lines written while the
        // fixture is taken down cannot satisfy the next case, and SetUp gives both the next case
        // and GoogleTest's own final TearDown a working bus.
        TearDown();
        log_.Clear();
        SetUp();
    }
}

TEST_F(VornTest, FrontEndFlashFailureLeavesTheFrontEndToTheNextPowerUp) {
    PlugVorn();
    ASSERT_FALSE(Open());
    // Armed after Open, so the single refusal is left for the front-end power-up. It is used up by
    // the first attempt, and the second one goes through.
    RefuseRequest(fw::kSpiResetRequest);
    // The flash error arrives as an exception through PowerUp, not as an error code. Since no
    // front end is listed afterwards, the next power-up does not take it as already created.
    EXPECT_THROW(Unit("BRASK").PowerUp(), std::runtime_error);
    EXPECT_TRUE(Names<IFrontend>(Board()).empty());
    EXPECT_TRUE(Names<ITimepixChip>(Board()).empty());
    EXPECT_TRUE(Names<IAcquisition>(Board()).empty());
    // The next power-up builds the whole front end.
    ASSERT_FALSE(Unit("BRASK").PowerUp());
    EXPECT_EQ(Names<IFrontend>(Board()), Strings{"Timepix2 frontend"});
    EXPECT_EQ(Names<ITimepixChip>(Board()), Strings{"Timepix2 chip"});
    EXPECT_EQ(Names<IAcquisition>(Board()), Strings{"Timepix 2 acquisition"});
    EXPECT_EQ(Names<IFlashControl>(Board()), Strings{"S25FL128S flash memory"});
    EXPECT_FALSE(Close());
}

TEST_F(VornTest, BackEndFlashFailureLeavesTheBackEndToTheNextPowerUp) {
    PlugVorn();
    ASSERT_FALSE(Open());
    RefuseFirstInvocation("FLASH_INIT0");
    // With the first FLASH_INIT0 refused, the back end is not listed, so the retry runs the
    // callback in full instead of skipping it, and the flash is listed once.
    EXPECT_THROW(Unit("VoRN").PowerUp(), std::runtime_error);
    EXPECT_TRUE(Names<IBackend>(Board()).empty());
    ASSERT_FALSE(Unit("VoRN").PowerUp());
    EXPECT_EQ(Names<IBackend>(Board()), Strings{"Digital BackEnd"});
    EXPECT_EQ(Names<IFlashControl>(Board()), kBackEndModules);
    EXPECT_FALSE(Close());
}

TEST_F(VornTest, MonitorTableThatDoesNotMatchFailsThePrologue) {
    PlugVorn();
    // The board now reports 44 monitors against the 43 that the table knows, which is the pair in
    // the logged line.
    readout_->items->AddMonitor("EXTRA_MON", 1.0f, {0.0f, 2.0f});
    // Build and Prologue are called apart to show that loading accepts the extra monitor and only
    // the start of the monitors fails. On the Halvex boards the same mismatch appears at the back
    // end's power-up and is merely logged.
    ASSERT_FALSE(Build());
    EXPECT_EQ(Board().Prologue(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(log_.Has(kError, "(43 != 44)"));
    EXPECT_TRUE(log_.Has(kError, "Failed to start asynchronous monitor processing: - generic: Invalid argument."));
    EXPECT_FALSE(Board().FirstModule<IMonitorControl>()->IsRunning());
    EXPECT_FALSE(Close());
}

TEST_F(VornTest, SecondLoadItemsIsRefusedAndChangesNothing) {
    PlugVorn();
    ASSERT_FALSE(Open());
    velk::sdk::Versions* versions = Board().GetVersions();
    // These are pointers, so the comparison below proves that the same unit objects remain, not
    // new ones of the same names. The version set is checked by address as well.
    const auto modules = Board().ModulesOfType<velk::sdk::IPowerControl>();
    log_.Clear();
    EXPECT_EQ(Board().LoadItems(*Ctx().Lua()), std::make_error_code(std::errc::device_or_resource_busy));
    EXPECT_TRUE(log_.Has(kError, "Device items are loaded already; loading them again is refused."));
    EXPECT_FALSE(log_.Has(kDebug, "Module '"));
    EXPECT_EQ(Board().GetVersions(), versions);
    EXPECT_EQ(Board().ModulesOfType<velk::sdk::IPowerControl>(), modules);
    EXPECT_EQ(Names<IMonitorControl>(Board()).size(), 1u);
    // The modules still work on the sets they were given.
    ASSERT_FALSE(Unit("VoRN").PowerUp());
    EXPECT_EQ(Names<IBackend>(Board()).size(), 1u);
    EXPECT_FALSE(Close());
}

TEST_F(VornTest, BeforeLoadItemsThereIsNoVersionSetAndThePrologueIsRefused) {
    PlugVorn();
    ASSERT_FALSE(Build("usb:ix:0", false));
    EXPECT_EQ(Board().GetVersions(), nullptr);
    EXPECT_TRUE(Names<velk::sdk::IPowerControl>(Board()).empty());
    // Without the items there are no monitors to start or stop, so both the prologue and the
    // epilogue refuse.
    EXPECT_EQ(Board().Prologue(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(log_.Has(kError,
                         "Pointer to monitor control object is not valid, skipping asynchronous monitors "
                         "initialization."));
    EXPECT_EQ(Board().Epilogue(), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(log_.Has(velk::log::kWarning, "Pointer to monitor control object is not valid."));
    // Close runs the epilogue again, disconnects and destroys the board; the destructor's own
    // attempt is the one checked next. The result is ignored, since the epilogue is bound to fail
    // here.
    Close();
    // The destructor runs the epilogue too.
    EXPECT_TRUE(log_.Has(kError, "VoRN epilogue failed inside the destructor: - generic: Invalid argument."));
}

TEST_F(VornTest, UnreadableItemSetsGiveEioAndNoModules) {
    PlugVorn();
    // One refusal, meant for the first LoadItems: Build is told not to load, so the item sets are
    // still unread when it returns.
    RefuseRequest(fw::kMonitorRequest);
    ASSERT_FALSE(Build("usb:ix:0", false));
    EXPECT_EQ(Board().LoadItems(*Ctx().Lua()), std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(log_.Has(kError, "Failed to load device item sets:"));
    // The sets are taken over together or not at all. After the failure the board looks as it did
    // before loading, which is what lets the second call pass the loaded-already check.
    EXPECT_EQ(Board().GetVersions(), nullptr);
    EXPECT_TRUE(Names<IMonitorControl>(Board()).empty());
    EXPECT_TRUE(Names<velk::sdk::IPowerControl>(Board()).empty());
    // Nothing was kept: a later load reads them.
    ASSERT_FALSE(Board().LoadItems(*Ctx().Lua()));
    EXPECT_EQ(Names<velk::sdk::IPowerControl>(Board()), (Strings{"VoRN", "BRASK"}));
    Close();
}

TEST_F(VornTest, PowerUnitThatCannotBeCreatedFailsLoadItemsWithEnodev) {
    PlugVorn();
    ASSERT_FALSE(Build("usb:ix:0", false));
    // Takes the vendor command away from the scripts, so the power check of the first unit fails
    // and loading ends there. One log line instead of two shows that the second unit was not
    // tried.
    ASSERT_FALSE(Ctx().Lua()->RunUserScript("Usb.VendorCmd = nil"));
    EXPECT_EQ(Board().LoadItems(*Ctx().Lua()), std::make_error_code(std::errc::no_such_device));
    EXPECT_EQ(log_.Count(kError, "Failed to initialize power module - Initial power check failed"), 1u);
    EXPECT_TRUE(Names<velk::sdk::IPowerControl>(Board()).empty());
    Close();
}

TEST_F(VornTest, ANewBoardObjectReusesTheMonitorTables) {
    // The second round builds a new board in the same process, so the name lookups, which are
    // tried in both directions, must also work after an earlier board has used the monitor tables.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PlugVorn();
        ASSERT_FALSE(Open());
        IMonitorControl* monitors = Board().FirstModule<IMonitorControl>();
        EXPECT_EQ(monitors->RegularToLegacyId("TSENS_TEMP"), "T_SENS");
        EXPECT_EQ(monitors->LegacyToRegularId("U_BIAS_FE"), "TPX_BIAS_U");
        velk::usb::vendor_cmd::monitor::ValueType type{};
        ASSERT_FALSE(monitors->ValueType("PG_1V2", type));
        EXPECT_EQ(type, velk::usb::vendor_cmd::monitor::ValueType::Integer);
        EXPECT_FALSE(Close());
        TearDown();
        SetUp();
    }
}

TEST(VornBoard, NullDeviceIsRefused) {
    // A try block instead of EXPECT_THROW because the text is checked too. FAIL covers the
    // constructor returning normally; an exception of another type leaves the test and is reported
    // by GoogleTest.
    try {
        velk::sdk::Vorn board(nullptr, {});
        FAIL() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "BUG: USB device must not be nullptr");
    }
}

}  // namespace
}  // namespace boardstest
