// Temperature, bias, EEPROM and monitor-control modules against the emulated boards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <numeric>
#include <thread>

#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/bias.hpp"
#include "velk/sdk/modules/eeprom.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/modules/temperature.hpp"
#include "velk/testing/power_fixture.hpp"
#include "velk/testing/wait.hpp"

namespace powertest {
namespace {

using emu_power::BoardKind;
using velk::emu::firmware::DeviceError;
using namespace velk::sdk;

// Fixture that plugs an emulated board and opens its states and monitors. A test must call Open
// before using states_ or monitors_, so that it can adjust the board options first.
class ModulesTest : public PowerBoardTest {
protected:
    void Open(BoardKind kind) { Open(kind, emu_power::PowerBoard::DefaultOptions(kind)); }
    void Open(BoardKind kind, const emu_power::PowerBoard::Options& options) {
        PlugBoard(kind, options);
        states_ = std::make_unique<States>(Device());
        monitors_ = std::make_unique<Monitors>(Device());
    }
    void TearDown() override {
        // Both were created from the device, so they go before the base class takes it down.
        states_.reset();
        monitors_.reset();
        PowerBoardTest::TearDown();
    }
    int StateOf(const std::string& name) {
        // A failed read marks the test as failed but does not stop it, and the caller then gets
        // -1.
        int value = -1;
        EXPECT_FALSE(states_->GetValue(name, value));
        return value;
    }
    // State writes the device received, as the integers sent.
    std::vector<int> WritesOf(const std::string& name) {
        std::vector<int> out;
        // The id is used unchecked below, so the name must be a state of the plugged board.
        const auto id = board_->items->StateId(name);
        // Payloads are four bytes, lowest first, so 24 is sent as 18 00 00 00 in hex. The result
        // keeps the journal's order and covers the test so far, not just the last call.
        for (const auto& e : emu_->GetJournal().Controls())
            if (e.setup.bRequest == 0x03 && e.setup.wValue == 3 && e.setup.wIndex == *id && e.data.size() == 4)
                out.push_back(static_cast<int>(e.data[0] | e.data[1] << 8 | e.data[2] << 16 | e.data[3] << 24));
        return out;
    }
    static std::error_code Edom() { return std::make_error_code(std::errc::argument_out_of_domain); }

    std::unique_ptr<States> states_;
    std::unique_ptr<Monitors> monitors_;
};

// ---- Temperature ----------------------------------------------------------------------------

TEST_F(ModulesTest, TemperatureRefusesValuesOutsideTheLimitsButAcceptsOff) {
    auto options = emu_power::PowerBoard::DefaultOptions(BoardKind::HalvexTpx3);
    // Zero lies outside these limits on purpose, so accepting it later proves that off bypasses
    // the range check.
    options.temperature.limits = {10, 40};
    Open(BoardKind::HalvexTpx3, options);
    LogCapture log;
    TemperatureControl temp(*states_, *monitors_, std::make_unique<DefaultTempElement>("PELTIER", "TSENS_TEMP", 1));
    EXPECT_STREQ(temp.Name(), "Temperature control (degree Celsius)");
    EXPECT_EQ(temp.ValueUnit(), 1);

    velk::range::Range<float> range;
    ASSERT_FALSE(temp.Range(range));
    EXPECT_EQ(range, velk::range::Range<float>(10.0f, 40.0f));
    EXPECT_EQ(temp.SetValue(5.0f), Edom());
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Desired temperature value == 5.000000 is not within range [10.000000, 40.000000]."));
    // NaN is neither below nor above the limits; it is refused because the check asks for being
    // inside them.
    EXPECT_EQ(temp.SetValue(std::numeric_limits<float>::quiet_NaN()), Edom());
    EXPECT_EQ(temp.SetValue(40.5f), Edom());
    // None of the three refusals may have reached the device.
    EXPECT_TRUE(WritesOf("PELTIER").empty());

    // The default element truncates, so 24.9 is stored as 24 and also reads back as 24.
    ASSERT_FALSE(temp.SetValue(24.9f));
    EXPECT_EQ(StateOf("PELTIER"), 24);
    float value = 0;
    ASSERT_FALSE(temp.GetValue(value));
    EXPECT_EQ(value, 24.0f);
    // 0 (and -0) skips the range check and goes to the device, which keeps its own limits.
    (void)temp.SetValue(0.0f);
    (void)temp.SetValue(-0.0f);
    // Both zeros were sent after the 24. Their results are ignored above, since this test is about
    // what the module sends and not about the device's answer.
    EXPECT_EQ(WritesOf("PELTIER"), (std::vector<int>{24, 0, 0}));

    // The loop moves the measurement toward the set point.
    board_->temperature->SetTemperature(20.0f);
    // Rising from 20 to 21 fits a set point of 24, not one of 0.
    ASSERT_FALSE(temp.MeasureValue(value));
    EXPECT_EQ(value, 21.0f);
}

TEST_F(ModulesTest, VornTemperatureElementsConvertTenthsAndPercent) {
    auto options = emu_power::PowerBoard::DefaultOptions(BoardKind::Vorn);
    // Raw limits in tenths for PELT1, which the range below shows as -10 to 35.
    options.temperature.limits = {-100, 350};
    Open(BoardKind::Vorn, options);
    TemperatureControl pelt1(*states_, *monitors_, std::make_unique<VornPidTempElement>("PELT1", "TSENS_TEMP", 1));
    // No monitor id and a unit other than 1, which selects the percentage name and the fallback in
    // MeasureValue.
    TemperatureControl pelt2(*states_, *monitors_, std::make_unique<DefaultTempElement>("PELT2", std::nullopt, 2));
    EXPECT_STREQ(pelt2.Name(), "Temperature control (percentage)");

    velk::range::Range<float> range;
    ASSERT_FALSE(pelt1.Range(range));
    EXPECT_EQ(range, velk::range::Range<float>(-10.0f, 35.0f));
    // 21.37 times 10 is 213.7, rounded down to 213.
    ASSERT_FALSE(pelt1.SetValue(21.37f));
    EXPECT_EQ(StateOf("PELT1"), 213);
    // The negative case tells rounding down from truncation: -25.5 must become -26, not -25.
    ASSERT_FALSE(pelt1.SetValue(-2.55f));
    EXPECT_EQ(StateOf("PELT1"), -26);
    // The state is set on the board itself, so this checks the reading direction without relying
    // on SetValue.
    ASSERT_TRUE(board_->items->SetStateValue("PELT1", 215));
    float value = 0;
    ASSERT_FALSE(pelt1.GetValue(value));
    EXPECT_FLOAT_EQ(value, 21.5f);

    ASSERT_FALSE(pelt2.SetValue(40.0f));
    ASSERT_FALSE(pelt2.MeasureValue(value));  // no monitor: the set point
    EXPECT_EQ(value, 40.0f);
}

TEST_F(ModulesTest, TemperatureReadFailuresAreReportedAndNothingIsWritten) {
    Open(BoardKind::HalvexTavin);
    LogCapture log;
    TemperatureControl temp(*states_, *monitors_, std::make_unique<DefaultTempElement>("PELTIER", "TSENS_TEMP", 1));
    // This makes the read of the limits fail, which SetValue needs before it may write.
    board_->FailRead("PELTIER", DeviceError::I2c(8), 2, 4);
    EXPECT_TRUE(temp.SetValue(20.0f));
    // One failure gives two log lines: Range reports the state by name, then SetValue reports that
    // it could not get the range.
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to get limits for PELTIER: - i2c:"));
    EXPECT_TRUE(log.Has(velk::log::kError, "Temperature value range cannot be retrieved: - i2c:"));
    EXPECT_TRUE(WritesOf("PELTIER").empty());

    board_->FailRead("TSENS_TEMP", DeviceError::I2c(8));
    float value = 0;
    // The set point is still readable here, but a failing monitor must not be replaced by it.
    EXPECT_TRUE(temp.MeasureValue(value));
    EXPECT_TRUE(log.Has(velk::log::kError, "Measured temperature value cannot be retrieved: - i2c:"));
    board_->FailRead("PELTIER", DeviceError::I2c(8));
    EXPECT_TRUE(temp.GetValue(value));
    EXPECT_TRUE(log.Has(velk::log::kError, "Desired temperature value cannot be retrieved: - i2c:"));
}

// ---- Bias -----------------------------------------------------------------------------------

TEST_F(ModulesTest, BiasRoundsWithinTheLimitsAndRefusesTheRest) {
    Open(BoardKind::HalvexTpx3);  // limits [0, 200]
    LogCapture log;
    BiasCtrl bias(*states_, *monitors_, {"BIAS", "U_BIAS"});
    EXPECT_STREQ(bias.Name(), "Bias control");
    struct Case {
        float volts;
        // Empty means that the voltage must be refused and nothing sent.
        std::optional<int> written;
    };
    // Accepted values round to the nearest integer: 99.5 gives 100 and 0.49 gives 0. The check
    // applies before rounding, so -0.4 and 200.01 are refused although they would round to 0 and
    // 200.
    for (const Case& c : {Case{99.5f, 100}, Case{0.49f, 0}, Case{200.0f, 200}, Case{-0.4f, std::nullopt},
                          Case{200.01f, std::nullopt}, Case{std::numeric_limits<float>::quiet_NaN(), std::nullopt}}) {
        // The journal keeps the writes of earlier cases, so a refusal is recognized by an
        // unchanged count.
        const std::size_t before = WritesOf("BIAS").size();
        const std::error_code ec = bias.SetVoltage(c.volts);
        if (c.written) {
            EXPECT_FALSE(ec) << c.volts;
            EXPECT_EQ(WritesOf("BIAS").back(), *c.written);
        } else {
            EXPECT_EQ(ec, Edom()) << c.volts;
            EXPECT_EQ(WritesOf("BIAS").size(), before);
        }
    }
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Provided bias voltage (-0.40V) is not within valid range [0.00V, 200.00V]."));

    ASSERT_FALSE(bias.SetVoltage(150.0f));
    board_->tree->ForceOn("DETECTOR_EN");
    // The offset separates the two readings: the measurement comes from the monitor as 150 - 1.5 =
    // 148.5, while the set voltage stays 150.
    board_->bias->SetOffset(-1.5f);
    float volts = 0;
    ASSERT_FALSE(bias.MeasureVoltage(volts));
    EXPECT_EQ(volts, 148.5f);
    ASSERT_FALSE(bias.GetVoltage(volts));
    EXPECT_EQ(volts, 150.0f);

    board_->FailRead("BIAS", DeviceError::I2c(8));
    // A nonzero start value shows that GetVoltage sets its output to 0 on failure, unlike
    // TemperatureControl::GetValue, which leaves it alone.
    volts = 7.0f;
    EXPECT_TRUE(bias.GetVoltage(volts));
    EXPECT_EQ(volts, 0.0f);
    // Now the read of the limits fails, so SetVoltage has no range to check against and must give
    // up.
    board_->FailRead("BIAS", DeviceError::I2c(8), 1, 4);
    EXPECT_TRUE(bias.SetVoltage(10.0f));
    EXPECT_TRUE(log.Has(velk::log::kError, "Bias cannot be set - bias range retrieval failed."));
}

TEST_F(ModulesTest, BiasRangeOfNegativeLimits) {
    auto options = emu_power::PowerBoard::DefaultOptions(BoardKind::Vorn);
    options.bias.limits = {-500, 0};
    Open(BoardKind::Vorn, options);
    BiasCtrl bias(*states_, *monitors_, {"BIAS", "TPX_BIAS_U"});
    velk::range::Range<float> range;
    ASSERT_FALSE(bias.Range(range));
    EXPECT_EQ(range, velk::range::Range<float>(-500.0f, 0.0f));
    // The nearest integer is -120; rounding down would give -121.
    ASSERT_FALSE(bias.SetVoltage(-120.4f));
    EXPECT_EQ(StateOf("BIAS"), -120);
}

// ---- EEPROM ---------------------------------------------------------------------------------

class EepromTest : public ModulesTest {
protected:
    // The base must be set up before Open, and the board must be plugged before the modules can
    // take its device.
    void SetUp() override {
        ModulesTest::SetUp();
        Open(BoardKind::HalvexTpx3);
        // Two modules reach the same emulated chip at different bus addresses: one for the main
        // memory, one for the security registers.
        main_ =
            std::make_unique<Eeprom24CS512>(Device(), velk::usb::vendor_cmd::i2c::DeviceAddress(0x50), "i2c0-eeprom");
        secure_ = std::make_unique<Eeprom24CS512Secure>(Device(), velk::usb::vendor_cmd::i2c::DeviceAddress(0x58),
                                                        "i2c0-eeprom-security");
    }
    void TearDown() override {
        // The modules were built on the device, so they are destroyed before the base fixtures
        // release it.
        main_.reset();
        secure_.reset();
        ModulesTest::TearDown();
    }
    // Lengths of the writes the chip has seen so far, in order; they add up over a whole test.
    std::vector<std::size_t> WriteLengths() const {
        std::vector<std::size_t> out;
        for (const auto& w : board_->eeprom->Writes())
            out.push_back(w.length);
        return out;
    }
    std::unique_ptr<Eeprom24CS512> main_;
    std::unique_ptr<Eeprom24CS512Secure> secure_;
};

TEST_F(EepromTest, WritesGoOutInPageChunksAndReadBack) {
    std::vector<std::uint8_t> data(300);
    // The bytes count up and wrap after 255, so the pattern repeats every 256 bytes, not every
    // 128. Two neighboring pages that were swapped would show in the comparison.
    std::iota(data.begin(), data.end(), 0);
    std::size_t done = 0;
    ASSERT_FALSE(main_->Write(RegisterAddress(0), data, done));
    EXPECT_EQ(done, 300u);
    // 300 bytes from a page start split into 128 + 128 + 44.
    EXPECT_EQ(WriteLengths(), (std::vector<std::size_t>{128, 128, 44}));
    EXPECT_EQ(board_->eeprom->BusyRefusals(), 0u);  // the module waits out every write cycle

    std::vector<std::uint8_t> back(300);
    done = 0;
    ASSERT_FALSE(main_->Read(RegisterAddress(0), back, done));
    EXPECT_EQ(back, data);

    // An unaligned write is cut at the page end, so the chip never wraps it.
    std::vector<std::uint8_t> more(200, 0x5A);
    done = 0;
    // 0x1010 is 16 bytes into its 128-byte page, so the first chunk holds 112 bytes and the second
    // the remaining 88.
    ASSERT_FALSE(main_->Write(RegisterAddress(0x1010), more, done));
    EXPECT_EQ(board_->eeprom->Main(0x1010, 200), more);
    for (const auto& w : board_->eeprom->Writes())
        EXPECT_FALSE(w.crossed_page);
    EXPECT_EQ(WriteLengths().back(), 88u);

    done = 0;
    // These four bytes held 0x10 to 0x13 from the first write, so reading 0xFF shows that the
    // erase took effect.
    ASSERT_FALSE(main_->Erase(RegisterAddress(0x10), 4, done));
    EXPECT_EQ(board_->eeprom->Main(0x10, 4), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(EepromTest, RangesOutsideTheRegionsAreRefusedBeforeAnyTransfer) {
    LogCapture log;
    struct Case {
        bool secure;
        bool write;
        std::uint16_t address;
        std::size_t size;
        bool ok;
        const char* message;
    };
    // The pairs sit on either side of a boundary: 0xFFFF takes one byte but not two, and 0x087F
    // with two bytes runs from the read-only region into the writable one. The read of 0x100 bytes
    // at 0x0800 is refused although each half is readable, because a range must lie within one
    // region. An empty read is refused at address 0 but accepted at 0x0010.
    const Case cases[] = {
        {false, false, 0xFFFF, 2, false, "Read exceeds EEPROM address range."},
        {false, false, 0xFFFF, 1, true, nullptr},
        {false, false, 0x0000, 0, false, "Read exceeds EEPROM address range."},
        {false, false, 0x0010, 0, true, nullptr},
        {true, true, 0x0800, 1, false, "The region containing the address range is read-only."},
        {true, true, 0x087F, 2, false, "Write exceeds the valid EEPROM address range."},
        {true, true, 0x0900, 1, false, "Write exceeds the valid EEPROM address range."},
        {true, true, 0x0880, 0x80, true, nullptr},
        {true, false, 0x0800, 0x100, false, "Read exceeds EEPROM address range."},
        {true, false, 0x0800, 0x80, true, nullptr},
    };
    for (const Case& c : cases) {
        Eeprom24CS512& eeprom = c.secure ? *secure_ : *main_;
        std::vector<std::uint8_t> data(c.size, 0x11);
        // Requests are counted before and after the call, so a refusal can be shown to send
        // nothing, not merely to return an error.
        const std::size_t before = emu_->GetJournal().Count([](const velk::emu::JournalEntry& e) {
            return e.kind == velk::emu::EventKind::Control && e.setup.bRequest == 0x92;
        });
        std::size_t done = 0;
        const std::error_code ec = c.write ? eeprom.Write(RegisterAddress(c.address), data, done)
                                           : eeprom.Read(RegisterAddress(c.address), data, done);
        const std::size_t after = emu_->GetJournal().Count([](const velk::emu::JournalEntry& e) {
            return e.kind == velk::emu::EventKind::Control && e.setup.bRequest == 0x92;
        });
        if (c.ok) {
            EXPECT_FALSE(ec) << c.address;
            // For the accepted empty read this expects 0 bytes.
            EXPECT_EQ(done, c.size);
        } else {
            EXPECT_EQ(ec, std::errc::invalid_argument) << c.address;
            EXPECT_EQ(after, before) << c.address;
            EXPECT_TRUE(log.Has(velk::log::kError, c.message)) << c.message;
        }
    }
    // Offset 0x80 here is address 0x0880 of the module, so the accepted write landed in the
    // writable half.
    EXPECT_EQ(board_->eeprom->Security(0x80, 0x80), std::vector<std::uint8_t>(0x80, 0x11));

    IEepromControl::EepromInfo info;
    ASSERT_FALSE(secure_->Info(info));
    EXPECT_EQ(info.name, "i2c0-eeprom-security");
    EXPECT_EQ(info.part, "24CS512");
    ASSERT_EQ(info.regions.size(), 2u);
    EXPECT_EQ(info.regions[0].writable, 0);
    EXPECT_EQ(info.regions[1].first, 0x0880u);
    // The same info object is filled again; one region instead of two shows that old entries do
    // not remain.
    ASSERT_FALSE(main_->Info(info));
    ASSERT_EQ(info.regions.size(), 1u);
    // 512 pages of 128 bytes make 65536 bytes, hence the last address 0xFFFF.
    EXPECT_EQ(info.regions[0].page_count, 512);
    EXPECT_EQ(info.regions[0].last, 0xFFFFu);
}

TEST_F(EepromTest, EraseRefusesItsRangeBeforeBuildingTheBlankData) {
    LogCapture log;
    struct Case {
        bool secure;
        std::uint16_t address;
        std::size_t length;
        const char* message;  // null: accepted
    };
    // 0x0010 plus SIZE_MAX wraps around to 0x000F, so a check that simply adds address and length
    // would let it pass. 0x10001 is one byte more than the chip holds. The last case ends exactly
    // at 0xFFFF and must be accepted.
    const Case cases[] = {
        {false, 0x0010, SIZE_MAX, "Write exceeds the valid EEPROM address range."},
        {false, 0x0000, std::size_t{1} << 63, "Write exceeds the valid EEPROM address range."},
        {false, 0x0010, std::size_t{256} << 20, "Write exceeds the valid EEPROM address range."},
        {false, 0x0000, 0x10001, "Write exceeds the valid EEPROM address range."},
        {true, 0x0800, 4, "The region containing the address range is read-only."},
        {true, 0x0880, SIZE_MAX, "Write exceeds the valid EEPROM address range."},
        {false, 0xFF80, 0x80, nullptr},
    };
    const auto i2c_requests = [this] {
        return emu_->GetJournal().Count([](const velk::emu::JournalEntry& e) {
            return e.kind == velk::emu::EventKind::Control && e.setup.bRequest == 0x92;
        });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + " + " + std::to_string(c.length));
        // Several cases expect the same message, so the log is emptied to keep an earlier case
        // from satisfying a later one.
        log.Clear();
        const std::size_t before = i2c_requests();
        std::size_t done = 0;
        std::error_code ec;
        // A buffer of SIZE_MAX bytes cannot be allocated, so building the blank data before the
        // range check would throw here.
        ASSERT_NO_THROW(ec = (c.secure ? *secure_ : *main_).Erase(RegisterAddress(c.address), c.length, done));
        if (c.message == nullptr) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(done, c.length);
            continue;
        }
        EXPECT_EQ(ec, std::errc::invalid_argument);
        // A refused erase reports no progress.
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(i2c_requests(), before);
        EXPECT_TRUE(log.Has(velk::log::kError, c.message));
    }
    EXPECT_EQ(board_->eeprom->Main(0xFF80, 0x80), std::vector<std::uint8_t>(0x80, 0xFF));
}

TEST_F(EepromTest, AFailedChunkLeavesTheEarlierOnesWritten) {
    LogCapture log;
    // The first access succeeds and the second fails, so the write breaks off between its first
    // two chunks.
    board_->eeprom->FailAccesses(1, 1);
    std::vector<std::uint8_t> data(300, 0x33);
    std::size_t done = 0;
    const std::error_code ec = main_->Write(RegisterAddress(0), data, done);
    EXPECT_STREQ(ec.category().name(), "i2c");
    // The count covers completed chunks alone, which tells a caller where the data on the chip
    // ends.
    EXPECT_EQ(done, 128u);
    EXPECT_TRUE(log.Has(velk::log::kError, "I2C transfer failed - i2c:"));
    EXPECT_EQ(board_->eeprom->Main(0, 128), std::vector<std::uint8_t>(128, 0x33));
    // The first byte of the failed chunk still reads as blank.
    EXPECT_EQ(board_->eeprom->Main(128, 1), std::vector<std::uint8_t>{0xFF});
}

// ---- Monitor control ------------------------------------------------------------------------

MonitorControl::MonMetadata Metadata(BoardKind kind) {
    // Names and types come from the emulator's table for the same board kind, so Start accepts
    // them. A single id pair has a legacy name; other ids take the fallback path.
    MonitorControl::MonMetadata meta;
    for (const auto& [name, type] : emu_power::BoardMonitors(kind))
        meta.regular_ids_to_types.emplace(name, static_cast<velk::sdk::monitor::ValueType>(type));
    meta.regular_to_legacy_ids = {{"TSENS_TEMP", "T_SENS"}};
    meta.legacy_to_regular_ids = {{"T_SENS", "TSENS_TEMP"}};
    return meta;
}

// Adds nothing to the fixture but gives the monitor tests a suite name of their own to filter by.
class MonitorTest : public ModulesTest {};

TEST_F(MonitorTest, ReadsTypesAndIdConversions) {
    Open(BoardKind::HalvexTavin);
    LogCapture log;
    MonitorControl control(SharedDevice(), 0x82, *monitors_, Metadata(BoardKind::HalvexTavin));
    EXPECT_STREQ(control.Name(), "Synchronous and asynchronous monitor control");
    EXPECT_EQ(control.Ids().size(), 24u);

    // The fraction of .9 tells truncation, which gives 3, from rounding, which would give 4.
    ASSERT_TRUE(board_->items->SetMonitorValue("VCC_INT", 3.9f));
    unsigned u = 0;
    ASSERT_FALSE(control.Value("VCC_INT", u));
    EXPECT_EQ(u, 3u);
    float f = 0;
    EXPECT_EQ(control.Value("NOPE", f), std::errc::invalid_argument);

    velk::sdk::monitor::ValueType type{};
    ASSERT_FALSE(control.ValueType("PG_1V2_A", type));
    EXPECT_EQ(type, velk::sdk::monitor::ValueType::Float);
    EXPECT_EQ(control.RegularToLegacyId("TSENS_TEMP"), "T_SENS");
    EXPECT_EQ(control.LegacyToRegularId("T_SENS"), "TSENS_TEMP");
    // Both results are held as references across later calls. This one refers to the key in the
    // metadata table; the next is made from a temporary string that is gone after its statement,
    // so it must refer to a stored copy.
    const std::string& same = control.RegularToLegacyId("VCC_INT");
    const std::string& unknown = control.LegacyToRegularId(std::string("NOT_A_MONITOR"));
    (void)control.RegularToLegacyId("ANOTHER_ONE");
    EXPECT_EQ(same, "VCC_INT");
    EXPECT_EQ(unknown, "NOT_A_MONITOR");  // still valid after other calls

    // The unknown id is refused before the empty callback is stored. ValueType and Register each
    // log their own line, which are checked below.
    const std::error_code ec = control.SetCallback("NOPE", IMonitorControl::ValueCallback{});
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError, "Monitor with id \"NOPE\" has not been recognized."));
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to retrieve the type of monitor NOPE - generic:"));
}

TEST_F(MonitorTest, MetadataThatDoesNotDescribeTheDeviceStartsNothing) {
    Open(BoardKind::HalvexTavin);
    LogCapture log;
    auto meta = Metadata(BoardKind::HalvexTavin);
    // One record fewer than the device has monitors, so the count check fails with 23 against 24.
    meta.regular_ids_to_types.erase("PG_1V8_D");
    MonitorControl fewer(SharedDevice(), 0x82, *monitors_, meta);
    EXPECT_TRUE(fewer.Start());
    EXPECT_FALSE(fewer.IsRunning());
    EXPECT_TRUE(log.Has(velk::log::kError, "(23 != 24)"));

    // The added record brings the count back to 24, so now just the lookup by name can find the
    // mismatch.
    meta.regular_ids_to_types.emplace("SOMETHING_ELSE", velk::sdk::monitor::ValueType::Float);
    MonitorControl renamed(SharedDevice(), 0x82, *monitors_, meta);
    EXPECT_EQ(renamed.Start(), std::errc::invalid_argument);
    EXPECT_FALSE(renamed.IsRunning());
}

TEST_F(MonitorTest, PushedValuesReachTheRegisteredCallbacks) {
    Open(BoardKind::Vorn);
    MonitorControl control(SharedDevice(), 0x82, *monitors_, Metadata(BoardKind::Vorn));

    // Filled by the callbacks while the test waits, so the mutex guards each access.
    struct Seen {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::tuple<std::string, std::variant<float, std::uint32_t>, std::uint32_t, std::uint8_t, int>>
            values;
    } seen;
    // The tag is stored with each value and tells which registration delivered it.
    auto record = [](int tag) {
        return [tag](OnValueChangedArgs args, void* user) {
            auto* s = static_cast<Seen*>(user);
            std::lock_guard lock(s->mutex);
            // The name is copied because args.info is valid only during the call.
            s->values.emplace_back(args.info->name, args.value, args.timestamp, args.flags.Bits(), tag);
            s->cv.notify_all();
        };
    };
    // Returns false on timeout instead of hanging. The predicate also covers values that arrived
    // before the wait began.
    auto wait_for = [&](std::size_t n) {
        std::unique_lock lock(seen.mutex);
        return seen.cv.wait_for(lock, velk::testing::kWaitBound, [&] { return seen.values.size() >= n; });
    };

    ASSERT_FALSE(control.SetCallback("FPGA_TEMP_0", IMonitorControl::ValueCallback{record(1), &seen}));
    ASSERT_FALSE(control.SetCallback("PG_DDR_PWR", IMonitorControl::ValueCallback{record(1), &seen}));
    // Replaces the callback registered one line earlier for the same monitor; tag 1 must not
    // appear for it.
    ASSERT_FALSE(control.SetCallback("PG_DDR_PWR", IMonitorControl::ValueCallback{record(2), &seen}));
    // A callback may register callbacks itself.
    std::atomic<bool> reentered{false};
    ASSERT_FALSE(control.SetCallback(
        "V_MON", IMonitorControl::ValueCallback{
                     [&](OnValueChangedArgs, void*) {
                         // The callback overwrites its own entry while it is running. That works
                         // because Deliver calls a copy without holding the observer's mutex. Tag
                         // 0 below marks this first delivery.
                         reentered = !control.SetCallback("V_MON", IMonitorControl::ValueCallback{record(3), &seen});
                         std::lock_guard lock(seen.mutex);
                         seen.values.emplace_back("V_MON", 0.0f, 0, 0, 0);
                         seen.cv.notify_all();
                     },
                     nullptr}));
    ASSERT_FALSE(control.Start());
    EXPECT_TRUE(control.IsRunning());

    ASSERT_TRUE(board_->PushValue("FPGA_TEMP_0", 41.5f, 100, 0x03));
    ASSERT_TRUE(board_->PushValue("PG_DDR_PWR", 1.7f, 101));
    ASSERT_TRUE(board_->PushValue("V_MON", 3.3f, 102));
    // Waiting for all three values ensures that the V_MON callback has registered its successor
    // before the next push.
    ASSERT_TRUE(wait_for(3));
    ASSERT_TRUE(board_->PushValue("V_MON", 3.3f, 103));
    ASSERT_TRUE(wait_for(4));
    EXPECT_TRUE(reentered);
    // The receiver is stopped before the collected values are examined.
    ASSERT_FALSE(control.Stop());

    std::lock_guard lock(seen.mutex);
    // These flags keep the loop from passing when an expected monitor never shows up.
    bool temp = false, pg = false;
    for (const auto& [name, value, time, flags, tag] : seen.values) {
        if (name == "FPGA_TEMP_0") {
            temp = true;
            EXPECT_EQ(std::get<float>(value), 41.5f);
            EXPECT_EQ(time, 100u);
            EXPECT_EQ(flags, 0x03);
        } else if (name == "PG_DDR_PWR") {
            pg = true;
            EXPECT_EQ(std::get<std::uint32_t>(value), 1u);  // integer monitors: truncated
            EXPECT_EQ(tag, 2);                              // only the second registration
        }
    }
    EXPECT_TRUE(temp);
    EXPECT_TRUE(pg);
    // The second V_MON push comes last and must carry tag 3, the registration made inside the
    // callback.
    EXPECT_EQ(std::get<4>(seen.values.back()), 3);
}

}  // namespace
}  // namespace powertest
