// The embedded power scripts, run by power units against the emulated boards. Std.sleep is replaced
// in the test's Lua state by a counter, so the power-good waits cost no time.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/sdk/modules/power_scripts.hpp"
#include "velk/testing/power_fixture.hpp"
#include "velk/usb/vendor_cmd/lua_bindings.hpp"

namespace powertest {
namespace {

namespace bind = velk::lua::bind;
using emu_power::BoardKind;
using velk::emu::firmware::DeviceError;
using velk::sdk::LuaState;
using velk::sdk::PowerModule;
using Events = std::vector<std::string>;

// Plugs in an emulated board, gives a Lua state access to its USB device and checks what the
// embedded scripts do to the board through PowerModule units. A test calls Start first, rigs rails
// and readings if it needs to, and then makes units with Unit, because a unit queries its power
// state as it is created. PowerUp and PowerDown then drive the board, whose tree records the steps
// as text events for TakeEvents. The log, the slept counter and the callback list show failures,
// waits and completions. All units of a test share one Lua state.
class PowerScriptsTest : public PowerBoardTest {
protected:
    // The defaults depend on the board kind, so a test that changes one option starts from
    // DefaultOptions and calls the other overload.
    void Start(BoardKind kind) { Start(kind, emu_power::PowerBoard::DefaultOptions(kind)); }
    void Start(BoardKind kind, const emu_power::PowerBoard::Options& options) {
        PlugBoard(kind, options);
        lua_ = std::make_unique<LuaState>();
        {
            // The raw state is touched only while the Lua lock is held; the block ends before the
            // calls below, which go through LuaState itself.
            std::lock_guard guard(lua_->Lock());
            const bind::StateView view(lua_->Inner().Raw());
            // The Lua state installs the vendor-command library once it offers it; until then here.
            if (!bind::SafeScript(view, "return Usb ~= nil and Usb.VendorCmd ~= nil").Get<bool>(0)) {
                ASSERT_FALSE(velk::usb::vendor_cmd::AddLibraryBindings(view));
            }
        }
        ASSERT_FALSE(lua_->ShareUsbDevice(SharedDevice()));
        // slept is a Lua global that adds up the requested seconds: three sleeps of 1 give 3.
        // Slept reads it back.
        ASSERT_FALSE(lua_->RunUserScript("slept = 0; Std.sleep = function(s) slept = slept + s end"));
    }
    void TearDown() override {
        // Units are built on the Lua state and their callbacks use this fixture, so they go first,
        // then the state, and the base class's teardown comes last.
        units_.clear();
        lua_.reset();
        PowerBoardTest::TearDown();
    }
    double Slept() {
        std::lock_guard guard(lua_->Lock());
        return bind::SafeScript(bind::StateView(lua_->Inner().Raw()), "return slept").Get<double>(0);
    }
    // Creating a unit can already run its callback, when the script says the unit is powered, so
    // callbacks_ may gain the name before this returns. The reference stays valid when later calls
    // grow units_, since the vector moves the pointers and not the modules.
    PowerModule& Unit(std::string_view script, const std::string& name) {
        // The name is captured by value because the caller's argument may be a temporary made from
        // a literal.
        units_.push_back(std::make_unique<PowerModule>(std::string(velk::sdk::PowerScript(script)), *lua_, name,
                                                       [this, name] {
                                                           std::lock_guard lock(mutex_);
                                                           callbacks_.push_back(name);
                                                           return std::error_code();
                                                       }));
        return *units_.back();
    }
    // A failed query marks the test as failed but does not end it; the result is then whatever
    // IsPowered left in powered.
    bool Powered(PowerModule& unit) {
        bool powered = false;
        EXPECT_FALSE(unit.IsPowered(powered));
        return powered;
    }
    // Copies and clears, so each call yields just the steps recorded since the previous one.
    Events TakeEvents() {
        Events events = board_->tree->Events();
        board_->tree->ClearEvents();
        return events;
    }
    // Returns a copy made under the lock, so the caller compares it without holding mutex_.
    std::vector<std::string> Callbacks() {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

    std::unique_ptr<LuaState> lua_;
    std::vector<std::unique_ptr<PowerModule>> units_;
    std::mutex mutex_;
    std::vector<std::string> callbacks_;
};

// Compared exactly, in order and with the bytes after a colon. Outputs are switched off first,
// then comes the reset, then the rails from 1.0 V up to 3.3 V and DDR power, and only after these
// the FPGA configuration, the clock and the initialisations.
const Events kHlvxColdUp = {"BIAS=0",
                            "PELTIER=0",
                            "DETECTOR_EN=0",
                            "GPIF_EN=0",
                            "TUSB322",
                            "MAIN_PWR_RESET",
                            "DC_1V0=1",
                            "DC_1V8=1",
                            "DC_2V5=1",
                            "DC_3V3=1",
                            "DDR_PWR_EN=1",
                            "FPGA_CONF",
                            "GPIF_EN=1",
                            "MAIN_CLK_SETUP:60 00 1E 00 08 04 19 00 02 00 02 00",
                            "MAIN_CLK_SETUP:80 00 04 00",
                            "MAIN_CLK=1",
                            "LOAD_EEPROM",
                            "XSPI_INIT",
                            "XADC_INIT",
                            "BIAS_DAC_RESET"};
// The rails go off in the reverse of the order they came up, 3.3 V first and 1.0 V last, after the
// clock and GPIF_EN. DDR_PWR_EN has no step of its own here.
const Events kHlvxDown = {"MAIN_CLK=0", "GPIF_EN=0", "DC_3V3=0", "DC_2V5=0", "DC_1V8=0", "DC_1V0=0"};

// The backend comes up before the frontend, and they are taken down the other way round.
TEST_F(PowerScriptsTest, HalvexTpx3UnitsPowerUpAndDownInTheScriptsOrder) {
    Start(BoardKind::HalvexTpx3);
    LogCapture log;
    PowerModule& backend = Unit(velk::sdk::kPowerScriptHlvx, "backend");
    PowerModule& frontend = Unit(velk::sdk::kPowerScriptOrvid, "frontend");
    EXPECT_FALSE(Powered(backend));
    EXPECT_FALSE(Powered(frontend));
    // Both units read as unpowered at creation, so neither callback has run yet; each runs after
    // its own successful PowerUp.
    EXPECT_TRUE(Callbacks().empty());

    // A std::error_code is true when it holds an error, so ASSERT_FALSE demands success.
    ASSERT_FALSE(backend.PowerUp());
    EXPECT_EQ(TakeEvents(), kHlvxColdUp);
    EXPECT_TRUE(Powered(backend));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Component 'FX3_FW': 1.2.0"));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Component 'Halvex': 0.20.0"));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Backend successfully powered up."));

    ASSERT_FALSE(frontend.PowerUp());
    EXPECT_EQ(TakeEvents(),
              (Events{"PELTIER=35", "FRONTEND_EN=1", "IO_EXP_INIT", "ADC_INIT", "TSENS_RESET", "DETECTOR_EN=1"}));
    EXPECT_TRUE(Powered(frontend));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Frontend power rail: OK"));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Chip power rail: OK"));
    EXPECT_EQ(Callbacks(), (std::vector<std::string>{"backend", "frontend"}));
    EXPECT_EQ(Slept(), 0.0);  // every power-good answered at the first reading

    ASSERT_FALSE(frontend.PowerDown());
    EXPECT_EQ(TakeEvents(), (Events{"BIAS=0", "PELTIER=0", "DETECTOR_EN=0", "FRONTEND_EN=0"}));
    EXPECT_FALSE(Powered(frontend));
    ASSERT_FALSE(backend.PowerDown());
    EXPECT_EQ(TakeEvents(), kHlvxDown);
    EXPECT_FALSE(Powered(backend));
}

// The frontend script used here treats a missing power-good as a logged failure, not as an error:
// PowerUp still returns success. The Tavin script returns timed_out for its 1V2 rails instead.
TEST_F(PowerScriptsTest, ARailThatNeverComesUpIsLoggedAndThePowerUpGoesOn) {
    Start(BoardKind::HalvexTpx3);
    // No backend unit runs here, so the starting state is set by hand, with MAIN_CLK the last item
    // forced on.
    board_->tree->ForceAllOn();
    board_->tree->ForceAllOff();
    board_->tree->ForceOn("MAIN_CLK");
    board_->tree->SetTiming("PG_VDD", {.never = true});
    LogCapture log;
    PowerModule& frontend = Unit(velk::sdk::kPowerScriptOrvid, "frontend");
    ASSERT_FALSE(frontend.PowerUp());
    // Polling gives up after six readings with one second of sleep for each: 6 x 1 = 6.0.
    EXPECT_EQ(board_->tree->Readings("PG_VDD"), 6u);
    EXPECT_EQ(Slept(), 6.0);
    // The line shows the worst monitor, not the last one read.
    EXPECT_TRUE(log.Has(velk::log::kError, "Chip power rail: FAIL"));
    // Success of PowerUp does not mean that the unit is on: the state query still finds it
    // unpowered.
    EXPECT_FALSE(Powered(frontend));
}

TEST_F(PowerScriptsTest, HalvexBackendFindsItsRailsOnAndReconfiguresTheFpga) {
    auto options = emu_power::PowerBoard::DefaultOptions(BoardKind::HalvexTavin);
    options.halvex_version = false;
    Start(BoardKind::HalvexTavin, options);
    // With DDR power already on, the script leaves out the main power reset and sends FPGA_RECONF.
    board_->tree->ForceOn("DDR_PWR_EN");
    PowerModule& backend = Unit(velk::sdk::kPowerScriptHlvx, "backend");
    // Without the "Halvex" component the read error comes after the whole sequence.
    EXPECT_EQ(backend.PowerUp(), std::errc::invalid_argument);
    const Events events = TakeEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), "MAIN_PWR_RESET"), 0);
    EXPECT_NE(std::find(events.begin(), events.end(), "FPGA_RECONF:01 00 00 00"), events.end());
    // BIAS_DAC_RESET is the last step of the cold sequence as well, so the script got to the end
    // of its steps in spite of the error.
    EXPECT_EQ(events.back(), "BIAS_DAC_RESET");
    EXPECT_TRUE(Powered(backend));
    // PowerUp returned an error, so no callback ran, although the unit now reads as powered.
    EXPECT_TRUE(Callbacks().empty());
}

TEST_F(PowerScriptsTest, TavinFrontEndTimesOutWhenA1V2RailStaysDown) {
    Start(BoardKind::HalvexTavin);
    LogCapture log;
    PowerModule& backend = Unit(velk::sdk::kPowerScriptHlvx, "backend");
    PowerModule& frontend = Unit(velk::sdk::kPowerScriptTavin, "frontend");
    ASSERT_FALSE(backend.PowerUp());
    // Drops the backend's steps, so the next comparison sees the frontend's alone.
    TakeEvents();
    ASSERT_FALSE(frontend.PowerUp());
    EXPECT_EQ(TakeEvents(), (Events{"PELTIER=35", "ADC_INIT", "TSENS_RESET", "DETECTOR_EN=1"}));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Frontend 1V2 rails: OK"));
    // Taken before Powered because the query itself adds to the counter; waits are therefore
    // checked as differences.
    const double slept = Slept();
    EXPECT_TRUE(Powered(frontend));
    EXPECT_EQ(Slept(), slept + 1.0);  // the state query lets the hardware settle
    ASSERT_FALSE(frontend.PowerDown());
    EXPECT_EQ(TakeEvents(), (Events{"BIAS=0", "PELTIER=0", "DETECTOR_EN=0"}));

    // The rail is held down only for the second power-up, so the same unit first succeeds and then
    // times out.
    board_->tree->SetTiming("PG_1V2_A", {.never = true});
    const double before = Slept();
    EXPECT_EQ(frontend.PowerUp(), std::errc::timed_out);
    EXPECT_EQ(Slept(), before + 6.0);
    EXPECT_EQ(board_->tree->Readings("PG_1V2_A"), 7u);
    EXPECT_TRUE(log.Has(velk::log::kError, "Frontend 1V2 rails: FAIL"));
    // The second PowerUp timed out and added no name; "frontend" is there once, from its first
    // power-up.
    EXPECT_EQ(Callbacks(), (std::vector<std::string>{"backend", "frontend"}));
}

TEST_F(PowerScriptsTest, VornUnitsPowerUpAndDownInTheScriptsOrder) {
    Start(BoardKind::Vorn);
    LogCapture log;
    PowerModule& vorn = Unit(velk::sdk::kPowerScriptVorn, "VoRN");
    PowerModule& brask = Unit(velk::sdk::kPowerScriptBrask, "BRASK");
    EXPECT_FALSE(Powered(vorn));
    EXPECT_FALSE(Powered(brask));

    ASSERT_FALSE(vorn.PowerUp());
    // The Peltier outputs are set to 0 at the start and get their values as the last two steps,
    // once the rails, the FPGA and the clock are up.
    EXPECT_EQ(TakeEvents(),
              (Events{"PELT1=0", "PELT2=0", "DETECTOR_EN=0", "GPIF_EN=0", "MAIN_CLK=0", "MAIN_PWR_RESET", "DC_1V0=1",
                      "DC_1V8=1", "DC_2V5=1", "DC_3V3=1", "DDR_PWR_EN=1", "BIAS_DAC_RESET", "FPGA_CONF", "GPIF_EN=1",
                      "MAIN_CLK=1", "XSPI0_INIT", "XADC0_INIT", "PELT1=370", "PELT2=40"}));
    EXPECT_TRUE(Powered(vorn));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "DDR power rail: OK"));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Peltier configuration: OK"));

    ASSERT_FALSE(brask.PowerUp());
    EXPECT_EQ(TakeEvents(),
              (Events{"DETECTOR_EN=1", "TSENS_RESET", "CHIP_EN=1", "TPX_1V2=1", "XSPI1_INIT", "XADC1_INIT"}));
    EXPECT_TRUE(Powered(brask));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "BRASK successfully powered up."));
    EXPECT_EQ(Callbacks(), (std::vector<std::string>{"VoRN", "BRASK"}));

    ASSERT_FALSE(brask.PowerDown());
    EXPECT_EQ(TakeEvents(), (Events{"BIAS=0", "PELT1=0", "DETECTOR_EN=0"}));
    EXPECT_FALSE(Powered(brask));
    ASSERT_FALSE(vorn.PowerDown());
    EXPECT_EQ(TakeEvents(), (Events{"PELT1=0", "PELT2=0", "MAIN_CLK=0", "GPIF_EN=0", "FPGA_RECONF:00 00 00 00"}));
    // The power-down had no step for a DC rail or DDR_PWR_EN, yet the unit reads as unpowered, so
    // the state does not rest on the rails alone.
    EXPECT_FALSE(Powered(vorn));

    // The rails stayed on: the next power-up reconfigures the FPGA.
    ASSERT_FALSE(vorn.PowerUp());
    const Events again = TakeEvents();
    EXPECT_EQ(std::count(again.begin(), again.end(), "MAIN_PWR_RESET"), 0);
    EXPECT_NE(std::find(again.begin(), again.end(), "FPGA_RECONF:01 00 00 00"), again.end());
}

TEST_F(PowerScriptsTest, VornRetriesXspiAndBraskLogsARailThatNeverComesUp) {
    Start(BoardKind::Vorn);
    LogCapture log;
    // The last argument is the number of failures: five attempts fail with a warning each, and the
    // next one succeeds.
    board_->tree->FailItem("XSPI0_INIT", DeviceError::Firmware(69), 5);
    board_->tree->SetTiming("PG_DETECTOR", {.never = true});
    board_->tree->SetTiming("PG_DDR_PWR", {.readings = 2});  // comes up at the third reading
    PowerModule& vorn = Unit(velk::sdk::kPowerScriptVorn, "VoRN");
    PowerModule& brask = Unit(velk::sdk::kPowerScriptBrask, "BRASK");
    ASSERT_FALSE(vorn.PowerUp());
    EXPECT_EQ(log.Count(velk::log::kWarning, "Unable to initialize XSPI0 - firmware:"), 5u);
    EXPECT_EQ(board_->tree->Readings("PG_DDR_PWR"), 3u);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "DDR power rail: OK"));
    // Five retries of XSPI0 and two waits for PG_DDR_PWR, at one second each: 5 + 2 = 7.
    EXPECT_EQ(Slept(), 7.0);

    ASSERT_FALSE(brask.PowerUp());
    // The 7 seconds from before and 6 for PG_DETECTOR, which never comes up: 7 + 6 = 13. The
    // script still goes on to the chip rail.
    EXPECT_EQ(Slept(), 13.0);
    EXPECT_TRUE(log.Has(velk::log::kError, "Frontend power rail: FAIL"));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Chip enable rail: OK"));
    EXPECT_FALSE(Powered(brask));  // PG_DETECTOR is still down

    // A required power-down step that fails stops the sequence with its error.
    board_->tree->FailItem("MAIN_CLK", DeviceError::Power(2));
    TakeEvents();
    // The category shows that the device's own error is handed on, not replaced by a generic code.
    EXPECT_STREQ(vorn.PowerDown().category().name(), "power");
    // The failing step is recorded too; GPIF_EN=0 and FPGA_RECONF, which follow it in a full
    // power-down, are absent.
    EXPECT_EQ(TakeEvents(), (Events{"PELT1=0", "PELT2=0", "MAIN_CLK=0"}));
    EXPECT_TRUE(log.Has(velk::log::kError, "Set value 0 to state MAIN_CLK failed with: power:"));
}

TEST_F(PowerScriptsTest, AnUnreadableDcRailFailsTheQueryAndThePowerUp) {
    Start(BoardKind::Vorn);
    // The rails must be on before the unit is created, since the constructor queries the state and
    // runs the callback if the unit is on.
    board_->tree->ForceAllOn();
    LogCapture log;
    PowerModule& vorn = Unit(velk::sdk::kPowerScriptVorn, "VoRN");
    EXPECT_EQ(Callbacks(), std::vector<std::string>{"VoRN"});  // powered at creation
    board_->FailRead("DC_2V5", DeviceError::I2c(8));
    bool powered = true;
    // The caller gets bad_address, while the I2C cause is told in the log.
    EXPECT_EQ(vorn.IsPowered(powered), std::errc::bad_address);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to read state 'DC_2V5' - i2c:"));
    // Set once more so that PowerUp meets the failure too. There it ends the script function
    // itself, which the unit logs as a failed call and returns as invalid_argument.
    board_->FailRead("DC_2V5", DeviceError::I2c(8));
    EXPECT_EQ(vorn.PowerUp(), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError, "BUG: The script function 'powerup_unit' failed:"));
}

TEST(PowerScripts, EveryScriptIsEmbedded) {
    // Must match the list below: a sixth script fails here until the count is raised, and its name
    // belongs in the list as well.
    ASSERT_EQ(velk::sdk::EmbeddedPowerScripts().size(), 5u);
    for (const std::string_view name :
         {velk::sdk::kPowerScriptHlvx, velk::sdk::kPowerScriptTavin, velk::sdk::kPowerScriptOrvid,
          velk::sdk::kPowerScriptVorn, velk::sdk::kPowerScriptBrask}) {
        const std::string_view text = velk::sdk::PowerScript(name);
        // Only looks for the function's name in the text; no script is run here.
        EXPECT_NE(text.find("is_unit_powered"), std::string_view::npos) << name;
    }
    // An unknown name gives an empty text.
    EXPECT_TRUE(velk::sdk::PowerScript("lua_scripts/none.lua").empty());
}

}  // namespace
}  // namespace powertest
