// The emulated power side, driven through the SDK's vendor-command functions.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numeric>
#include <thread>

#include "velk/testing/power_fixture.hpp"
#include "velk/usb/vendor_cmd.hpp"

namespace powertest {
namespace {

namespace vc = velk::usb::vendor_cmd;
using emu_power::BoardKind;
using velk::emu::firmware::DeviceError;
// Shared upper bound for the vendor commands sent here, so a board that never answers fails the
// test instead of hanging it.
constexpr std::chrono::duration<double> kTimeout{10.0};

// Turns item names into SDK calls: a helper looks the name up in the plugged board's item table,
// wraps the id and sends the vendor command to Device(). PlugBoard has to run first, and the name
// must exist on that board, because the lookup result is dereferenced unchecked. Set, Invoke and
// InvokeOut hand back the error code, where true means refused or failed; Get and Monitor report a
// failure themselves and return the value.
class EmuPowerTest : public PowerBoardTest {
protected:
    std::error_code Set(const std::string& name, int value) {
        return vc::state::SetValue(Device(), vc::state::StateId(*board_->items->StateId(name)), value, kTimeout);
    }
    int Get(const std::string& name) {
        int value = -1;
        // EXPECT rather than ASSERT, since a fatal gtest assertion can't be used in a function
        // that returns a value. After a failure the caller still goes on with whatever is in
        // value, initially -1.
        EXPECT_FALSE(vc::state::GetValue(Device(), vc::state::StateId(*board_->items->StateId(name)), value, kTimeout));
        return value;
    }
    float Monitor(const std::string& name) {
        float value = -1;
        EXPECT_FALSE(vc::monitor::GetValue(Device(), vc::monitor::MonitorId(*board_->items->MonitorId(name)), value,
                                           kTimeout));
        return value;
    }
    std::error_code Invoke(const std::string& name) {
        return vc::command::Invoke(Device(), vc::command::CmdId(*board_->items->CommandId(name)), kTimeout);
    }
    std::error_code InvokeOut(const std::string& name, std::vector<std::uint8_t> data) {
        return vc::command::InvokeDataOut(Device(), vc::command::CmdId(*board_->items->CommandId(name)), data,
                                          kTimeout);
    }
    // The order matters: DDR_PWR_EN and FPGA_CONF are refused while the DC rails are off, and
    // MAIN_CLK goes last. A failed ASSERT leaves only this helper, so the calling test carries on.
    void BackEndUp() {
        for (const char* rail : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "DDR_PWR_EN"})
            ASSERT_FALSE(Set(rail, 1));
        ASSERT_FALSE(Invoke("FPGA_CONF"));
        ASSERT_FALSE(Set("GPIF_EN", 1));
        ASSERT_FALSE(Set("MAIN_CLK", 1));
    }
};

TEST_F(EmuPowerTest, RailsFollowTheirRequirementsAndSwitchOffWhatNeedsThem) {
    PlugBoard(BoardKind::HalvexTpx3);
    // Nothing above the DC rails comes up before them.
    const std::error_code early = Set("DDR_PWR_EN", 1);
    // The category shows that the power logic refused the request, as opposed to a transfer that
    // broke down on the way.
    EXPECT_STREQ(early.category().name(), "power");
    EXPECT_TRUE(Invoke("FPGA_CONF"));
    EXPECT_TRUE(Set("FRONTEND_EN", 1));
    BackEndUp();
    EXPECT_TRUE(board_->tree->FpgaDone());
    ASSERT_FALSE(Set("FRONTEND_EN", 1));
    ASSERT_FALSE(Set("DETECTOR_EN", 1));
    for (const char* pg : {"PG_FE_5V", "PG_1V8", "PG_VDD", "PG_VDDA"})
        EXPECT_EQ(Monitor(pg), 1.0f) << pg;
    EXPECT_EQ(Monitor("MONITOR_5V"), 5.0f);

    // Losing a DC rail takes down the FPGA, the clock and the front end.
    ASSERT_FALSE(Set("DC_2V5", 0));
    EXPECT_FALSE(board_->tree->FpgaDone());
    EXPECT_EQ(Get("MAIN_CLK"), 0);
    EXPECT_EQ(Get("DETECTOR_EN"), 0);
    EXPECT_EQ(Monitor("PG_VDD"), 0.0f);
    // Only what depends on DC_2V5 falls; a sibling rail keeps its state.
    EXPECT_EQ(Get("DC_1V0"), 1);

    // MAIN_PWR_RESET switches every rail off.
    ASSERT_FALSE(Invoke("MAIN_PWR_RESET"));
    EXPECT_EQ(Get("DC_1V0"), 0);
    EXPECT_EQ(Get("DDR_PWR_EN"), 0);
}

TEST_F(EmuPowerTest, FpgaReconfigurationAndPersistenceAcrossReopen) {
    PlugBoard(BoardKind::Vorn);
    BackEndUp();
    // The first payload byte picks the outcome: 0 leaves the FPGA unconfigured and drops MAIN_CLK,
    // 1 allows the clock again, and 2 is refused.
    ASSERT_FALSE(InvokeOut("FPGA_RECONF", {0, 0, 0, 0}));
    EXPECT_FALSE(board_->tree->FpgaDone());
    EXPECT_EQ(Get("MAIN_CLK"), 0);
    EXPECT_EQ(Get("DC_3V3"), 1);  // the rails stay on
    EXPECT_TRUE(InvokeOut("FPGA_RECONF", {2, 0, 0, 0}));
    ASSERT_FALSE(InvokeOut("FPGA_RECONF", {1, 0, 0, 0}));
    // The clock does not return by itself after the reconfiguration; it has to be set again.
    ASSERT_FALSE(Set("MAIN_CLK", 1));

    CloseDevice();
    EXPECT_EQ(Get("MAIN_CLK"), 1);
    EXPECT_TRUE(board_->tree->FpgaDone());
    // The last event is still the clock being set, so closing, reopening and reading logged
    // nothing after it.
    EXPECT_EQ(board_->tree->Events().back(), "MAIN_CLK=1");
}

TEST_F(EmuPowerTest, PowerGoodComesUpAfterItsDelayOrNever) {
    PlugBoard(BoardKind::Vorn);
    // Two readings after the enable still give 0 and the third gives 1.
    board_->tree->SetTiming("PG_DDR_PWR", {.readings = 2});
    board_->tree->SetTiming("PG_DETECTOR", {.never = true});
    for (const char* rail : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"})
        ASSERT_FALSE(Set(rail, 1));
    EXPECT_EQ(Monitor("PG_DDR_PWR"), 0.0f);  // not enabled yet
    ASSERT_FALSE(Set("DDR_PWR_EN", 1));
    EXPECT_EQ(Monitor("PG_DDR_PWR"), 0.0f);
    EXPECT_EQ(Monitor("PG_DDR_PWR"), 0.0f);
    EXPECT_EQ(Monitor("PG_DDR_PWR"), 1.0f);
    // One reading before the enable plus three after it. The early one is counted here but does
    // not use up the delay.
    EXPECT_EQ(board_->tree->Readings("PG_DDR_PWR"), 4u);

    // Switches the items on directly in the tree, without a Set for each. PG_DETECTOR must stay 0
    // even then, because its timing says never.
    board_->tree->ForceAllOn();
    EXPECT_EQ(Get("TPX_1V2"), 1);
    EXPECT_EQ(Monitor("PG_TPX_1V2_A"), 1.0f);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Monitor("PG_DETECTOR"), 0.0f);
}

TEST_F(EmuPowerTest, InjectedFailuresCarryTheirDeviceError) {
    PlugBoard(BoardKind::Vorn);
    board_->tree->ForceAllOn();
    // The last two arguments are failures and passes before them: call 1 succeeds, calls 2 and 3
    // fail, call 4 succeeds again. The SDK reports this firmware error as timed_out.
    board_->tree->FailItem("XSPI0_INIT", DeviceError::Firmware(69), 2, 1);
    EXPECT_FALSE(Invoke("XSPI0_INIT"));
    EXPECT_EQ(Invoke("XSPI0_INIT"), std::errc::timed_out);
    EXPECT_EQ(Invoke("XSPI0_INIT"), std::errc::timed_out);
    EXPECT_FALSE(Invoke("XSPI0_INIT"));

    board_->FailRead("DC_1V8", DeviceError::I2c(8));
    int value = 0;
    // Calls the SDK directly because Get would record the expected error as a test failure.
    const std::error_code read =
        vc::state::GetValue(Device(), vc::state::StateId(*board_->items->StateId("DC_1V8")), value, kTimeout);
    EXPECT_STREQ(read.category().name(), "i2c");
    // The injected read error is used up by one read, and the state behind it is unchanged.
    EXPECT_EQ(Get("DC_1V8"), 1);
}

TEST_F(EmuPowerTest, TemperatureMovesTowardTheDesiredValue) {
    PlugBoard(BoardKind::Vorn);
    ASSERT_FALSE(Set("PELT1", 280));  // 28.0 degrees
    // Each reading moves the temperature by one degree, from 25 to 26, 27 and 28, where it stops.
    // An additional Monitor call would therefore shift the values expected below.
    EXPECT_FLOAT_EQ(Monitor("TSENS_TEMP"), 26.0f);
    EXPECT_FLOAT_EQ(Monitor("TSENS_TEMP"), 27.0f);
    EXPECT_FLOAT_EQ(Monitor("TSENS_TEMP"), 28.0f);
    EXPECT_FLOAT_EQ(Monitor("TSENS_TEMP"), 28.0f);
    ASSERT_FALSE(Set("PELT1", 0));  // off: back to ambient
    EXPECT_FLOAT_EQ(Monitor("TSENS_TEMP"), 27.0f);
    // One step above the maximum of 450, which is 45.0 degrees in the tenths used here.
    EXPECT_TRUE(Set("PELT1", 451));
    ASSERT_FALSE(Set("PELT2", -40));
    // Starts at zero so that the expected -100 and 450 can only come from the device.
    velk::range::Range<int> limits{0, 0};
    ASSERT_FALSE(vc::state::GetLimits(Device(), vc::state::StateId(*board_->items->StateId("PELT1")), limits,
                                      kTimeout));
    EXPECT_EQ(limits.Min(), -100);
    EXPECT_EQ(limits.Max(), 450);
}

TEST_F(EmuPowerTest, BiasSourceKeepsItsLimitsAndMeasuresWhileEnabled) {
    PlugBoard(BoardKind::HalvexTavin);
    // The set point is accepted and kept while the detector is off; only the measurement stays at
    // 0.
    ASSERT_FALSE(Set("BIAS", 120));
    EXPECT_EQ(Monitor("U_BIAS"), 0.0f);  // detector off
    board_->tree->ForceOn("DETECTOR_EN");
    EXPECT_EQ(Monitor("U_BIAS"), 120.0f);
    board_->bias->SetOffset(-0.5f);
    // 120 - 0.5 = 119.5, which a float holds exactly, so plain equality works.
    EXPECT_EQ(Monitor("U_BIAS"), 119.5f);
    EXPECT_TRUE(Set("BIAS", 201));
    EXPECT_TRUE(Set("BIAS", -1));
    // Neither refused value, 201 or -1, replaced the earlier set point.
    EXPECT_EQ(board_->bias->SetPoint(), 120);
}

TEST_F(EmuPowerTest, EepromPagesWrapAndTheChipIsBusyDuringItsWriteCycle) {
    PlugBoard(BoardKind::HalvexTpx3);
    std::vector<std::uint8_t> data(20);
    // Distinct values 1 to 20 show which byte landed where after the wrap.
    std::iota(data.begin(), data.end(), 1);
    // A long write cycle, so the access right after the write meets it whatever the machine's load.
    board_->eeprom->SetWriteCycle(std::chrono::seconds(30));
    // 20 bytes at 0x70: 16 fit the page, 4 wrap to 0x00.
    ASSERT_FALSE(vc::i2c::Transfer(Device(), vc::i2c::DeviceAddress(0x50 << 1), vc::i2c::RegisterAddress16(0x70), data,
                                   kTimeout));
    // At once again: the chip is still in its write cycle.
    const std::error_code busy = vc::i2c::Transfer(Device(), vc::i2c::DeviceAddress(0x50 << 1 | 1),
                                                   vc::i2c::RegisterAddress16(0), data, kTimeout);
    EXPECT_STREQ(busy.category().name(), "i2c");
    EXPECT_EQ(board_->eeprom->BusyRefusals(), 1u);
    // Affects the security write further down; the 30-second cycle already running is ended
    // separately by the next call.
    board_->eeprom->SetWriteCycle(std::chrono::milliseconds(5));
    board_->eeprom->EndWriteCycle();
    // The expected bytes come from data, which was also the buffer of the refused read, so this
    // relies on that read leaving it untouched.
    EXPECT_EQ(board_->eeprom->Main(0x70, 16), std::vector<std::uint8_t>(data.begin(), data.begin() + 16));
    EXPECT_EQ(board_->eeprom->Main(0x00, 4), std::vector<std::uint8_t>(data.begin() + 16, data.end()));
    // The byte after the page is still 0xFF: the write wrapped within 0x70 to 0x7F and 0x00
    // onwards, and did not run on into 0x80.
    EXPECT_EQ(board_->eeprom->Main(0x80, 1), std::vector<std::uint8_t>{0xFF});
    // ASSERT, because the next line indexes the first entry.
    ASSERT_EQ(board_->eeprom->Writes().size(), 1u);
    EXPECT_TRUE(board_->eeprom->Writes()[0].crossed_page);

    // Security area: the factory half is read-only, outside it nothing answers.
    std::vector<std::uint8_t> one{0x42};
    EXPECT_TRUE(vc::i2c::Transfer(Device(), vc::i2c::DeviceAddress(0x58 << 1), vc::i2c::RegisterAddress16(0x0800), one,
                                  kTimeout));
    EXPECT_TRUE(vc::i2c::Transfer(Device(), vc::i2c::DeviceAddress(0x58 << 1 | 1), vc::i2c::RegisterAddress16(0x0900),
                                  one, kTimeout));
    // 0x0880 is the first byte past the factory half, so this write is accepted.
    ASSERT_FALSE(vc::i2c::Transfer(Device(), vc::i2c::DeviceAddress(0x58 << 1), vc::i2c::RegisterAddress16(0x0880), one,
                                   kTimeout));
    // Outlasts the 5 ms write cycle started by the write above; a read before its end would be
    // refused as busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    std::vector<std::uint8_t> back(2);
    // Two bytes from 0x087F straddle the halves: the last factory byte, at offset 0x7F of the
    // area, then the 0x42 just written at 0x0880.
    ASSERT_FALSE(vc::i2c::Transfer(Device(), vc::i2c::DeviceAddress(0x58 << 1 | 1), vc::i2c::RegisterAddress16(0x087F),
                                   back, kTimeout));
    EXPECT_EQ(back[0], board_->eeprom->Security(0x7F, 1)[0]);
    EXPECT_EQ(back[1], 0x42);
}

TEST_F(EmuPowerTest, EveryBoardListsItsMonitorsInOrder) {
    for (const auto& [kind, count] : {std::pair{BoardKind::Vorn, 43u}, std::pair{BoardKind::HalvexTpx3, 26u},
                                      std::pair{BoardKind::HalvexTavin, 24u}}) {
        const auto expected = emu_power::BoardMonitors(kind);
        ASSERT_EQ(expected.size(), count);
        // Built directly, with no plugging or SDK call, since only the item table is compared.
        emu_power::PowerBoard board(kind);
        const auto listed = board.items->Monitors();
        // Stops before the loop, which indexes both lists up to count.
        ASSERT_EQ(listed.size(), count);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ(listed[i].name, expected[i].first);
    }
}

}  // namespace
}  // namespace powertest
