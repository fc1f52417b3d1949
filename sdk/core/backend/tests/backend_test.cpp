// Back-end modules against the emulated back-end registers.
#include <gtest/gtest.h>

#include "velk/emu/firmware/flash/registers.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/testing/vendor_fixture.hpp"

namespace {

using namespace velk::sdk;
using vendortest::Bytes;
namespace fw = velk::emu::firmware;
using trigger::Type;

// Runs the back ends against emulated registers. The registers are installed in SetUp, while the
// driver objects are built on first use, so a test can prepare device states before a back end
// exists.
class BackendTest : public vendortest::VendorTest {
protected:
    void SetUp() override {
        VendorTest::SetUp();
        regs_.Install(*board_->items);
        pipeline_.Install(*board_->items);
    }
    void TearDown() override {
        // The back end works through the commands and states objects, so it is released first, and
        // all three go before the base class takes the device down.
        backend_.reset();
        states_.reset();
        commands_.reset();
        VendorTest::TearDown();
    }
    // Builds the back end on demand. After `backend_.reset()` the next call also replaces the
    // commands and states objects and gives a back end with an empty synchronization record, while
    // the emulated registers keep their values.
    HalvexBackend& Halvex() {
        if (!backend_) {
            commands_ = std::make_unique<Commands>(Device());
            states_ = std::make_unique<States>(Device());
            backend_ = std::make_unique<HalvexBackend>(*commands_, *states_);
        }
        return *backend_;
    }
    int State(const char* name) const { return board_->items->State(name)->value; }
    // Counts writes rather than comparing values, which also reveals a write that stores the value
    // already there.
    std::uint64_t Writes(const char* name) const { return board_->items->State(name)->writes; }

    fw::flash::BackendRegisters regs_;
    fw::flash::PipelineRegister pipeline_;
    std::unique_ptr<Commands> commands_;
    std::unique_ptr<States> states_;
    std::unique_ptr<HalvexBackend> backend_;
};

TEST_F(BackendTest, ExternalSyncOptions) {
    struct Case {
        int option;
        const char* state;
        int before, after;
        SyncOptions expected;
    };
    // The start values are chosen so that each option has to change one bit and keep the other.
    // Bit 0 belongs to the input and bit 1 to the output: option 5 turns 3 into 2, option 8 turns
    // 0 into 2, and option 12 turns 1 into 3.
    const Case cases[] = {
        {5, "READY_IO_EN", 3, 2, {{0, 0, 0, 0, 0}, {}}},
        {6, "READY_IO_EN", 2, 3, {{0, 0, 0, 1, 1}, {}}},
        {7, "READY_IO_EN", 3, 1, {{}, {0, 0, 0, 0, 0}}},
        {8, "READY_IO_EN", 0, 2, {{}, {0, 0, 0, 1, 1}}},
        {9, "SYNC_IO_ACT_LOW", 3, 2, {}},
        {10, "SYNC_IO_ACT_LOW", 0, 1, {{0, 1, 0, 0, 0}, {}}},
        {11, "SYNC_IO_ACT_LOW", 3, 1, {}},
        {12, "SYNC_IO_ACT_LOW", 1, 3, {{}, {0, 1, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // A fresh back end per row keeps the record of earlier options out of the comparison with
        // `expected`.
        backend_.reset();
        board_->items->SetStateValue(c.state, c.before);
        ASSERT_FALSE(Halvex().SetExternalSyncMode(static_cast<extsync::Type>(c.option)));
        EXPECT_EQ(State(c.state), c.after);
        EXPECT_EQ(Halvex().GetSyncOptions(), c.expected);
    }
    // Trigger outputs.
    const std::pair<int, const char*> outputs[] = {
        {2, "TRIG_O_LEVEL"}, {3, "TRIG_O_EDGE"}, {4, "TRIG_O_1PULSE"}, {1, "TRIG_O_DISABLE"}};
    // These options run on the back end left by the last row, so the check after the loop also
    // shows that choosing a trigger output keeps the recorded polarity.
    for (const auto& [option, command] : outputs) {
        ASSERT_FALSE(Halvex().SetExternalSyncMode(static_cast<extsync::Type>(option)));
        EXPECT_EQ(regs_.TriggerOutput(), command);
    }
    EXPECT_EQ(Halvex().GetSyncOptions().output, (SyncGroup{0, 1, 0, 0, 0}));  // active low from option 12
    // Clock outputs.
    ASSERT_FALSE(Halvex().SetExternalSyncMode(extsync::Type::ClockOutputNo));
    ASSERT_FALSE(Halvex().SetExternalSyncMode(extsync::Type::ClockOutputYes));
    // The comparison covers the whole list, so it also proves that none of the options tried
    // before the clock outputs sent a clock setup.
    EXPECT_EQ(regs_.ClockSetups(), (std::vector<Bytes>{{0x80, 0, 4, 0}, {0x00, 0, 4, 0}}));
    EXPECT_EQ(State("MAIN_CLK"), 1);

    vendortest::LogCapture log;
    // 0 and 17 are the values just outside the 16 supported options, 1 to 16.
    EXPECT_EQ(Halvex().SetExternalSyncMode(static_cast<extsync::Type>(0)), std::errc::invalid_argument);
    EXPECT_EQ(Halvex().SetExternalSyncMode(static_cast<extsync::Type>(17)), std::errc::invalid_argument);
    EXPECT_EQ(log.CountAny("Invalid external synchronization option"), 2u);
    EXPECT_EQ(Halvex().SupportedExtSync().size(), 16u);
    EXPECT_EQ(Halvex().BoardName(), "HLVX");
    EXPECT_EQ(Halvex().Pipeline(), nullptr);
}

TEST_F(BackendTest, ClockInputChange) {
    const Bytes internal = {0x60, 0x00, 0x1E, 0x00, 0x08, 0x04, 0x19, 0x00, 0x02, 0x00, 0x02, 0x00};
    const Bytes external = {0x78, 0x00, 0x1E, 0x00, 0x02, 0x04, 0x19, 0x00, 0x03, 0x00, 0x02, 0x00};
    // Only the value 1 blocks the change. The value 2 is included to show that the condition is
    // not simply "non-zero", and ending with 0 leaves the clock free to change for the checks
    // after the loop.
    for (int detector : {1, 2, 0}) {
        SCOPED_TRACE(detector);
        board_->items->SetStateValue("DETECTOR_EN", detector);
        const auto setups = regs_.ClockSetups().size();
        const auto clock_writes = Writes("MAIN_CLK");
        const std::error_code ec = Halvex().SetExternalSyncMode(extsync::Type::ClockInputInternal200MHz);
        if (detector == 1) {
            EXPECT_EQ(ec, std::errc::operation_not_permitted);
            // The raw value is pinned as well as the condition: `operation_not_permitted` is
            // EPERM, which is 1.
            EXPECT_EQ(ec.value(), 1);
            // The refusal has to come before any device access: neither a setup nor a clock write
            // may have been added.
            EXPECT_EQ(regs_.ClockSetups().size(), setups);
            EXPECT_EQ(Writes("MAIN_CLK"), clock_writes);
        } else {
            ASSERT_FALSE(ec);
            EXPECT_EQ(regs_.ClockSetups().back(), internal);
            // The clock is switched off before the setup and on again after it, hence two writes
            // and a final value of 1.
            EXPECT_EQ(Writes("MAIN_CLK"), clock_writes + 2);
            EXPECT_EQ(State("MAIN_CLK"), 1);
        }
    }
    ASSERT_FALSE(Halvex().SetExternalSyncMode(extsync::Type::ClockInputExternal40MHz));
    EXPECT_EQ(regs_.ClockSetups().back(), external);
    // A failing setup leaves the clock off.
    regs_.SetFailure("MAIN_CLK_SETUP", fw::DeviceError::I2c(8));
    EXPECT_TRUE(Halvex().SetExternalSyncMode(extsync::Type::ClockInputExternal40MHz));
    EXPECT_EQ(State("MAIN_CLK"), 0);
}

TEST_F(BackendTest, TriggerInput) {
    struct Case {
        int type;
        const char* command;  // expected TRIG_I_* ("" none)
        SyncGroup input;
    };
    // Types 1 and 2 start internally and need no trigger input, so no command is sent and the
    // record stays empty. The other three each select their own input command.
    const Case cases[] = {
        {1, "", {}},
        {2, "", {}},
        {3, "TRIG_I_1PULSE", {3, 0, 0, 1, 0}},
        {4, "TRIG_I_LEVEL", {2, 0, 1, 1, 0}},
        {5, "TRIG_I_EDGE", {1, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        backend_.reset();
        board_->items->SetStateValue("SYNC_IO_ACT_LOW", 3);
        ASSERT_FALSE(Halvex().ConfigTrigger(static_cast<Type>(c.type)));
        EXPECT_EQ(regs_.TriggerInput(), c.command);
        EXPECT_EQ(Halvex().GetSyncOptions().input, c.input);
        // Configuring an input clears bit 0 of the polarity and keeps the output's bit 1, so 3
        // becomes 2; without an input command the state is not touched.
        EXPECT_EQ(State("SYNC_IO_ACT_LOW"), std::string(c.command).empty() ? 3 : 2);
    }
    vendortest::LogCapture log;
    // Compared again at the end of the test to show that neither an invalid type nor a refused
    // level command falls back to the edge command.
    const auto before = board_->items->Command("TRIG_I_EDGE")->invocations;
    EXPECT_EQ(Halvex().ConfigTrigger(Type::Invalid), std::errc::invalid_argument);
    EXPECT_EQ(Halvex().ConfigTrigger(static_cast<Type>(6)), std::errc::invalid_argument);
    EXPECT_EQ(log.CountAny("Invalid trigger option."), 2u);
    // A refused input command leaves the record unchanged.
    regs_.SetFailure("TRIG_I_LEVEL", fw::DeviceError::Timepix(1));
    // The back end still holds the record of type 5 from the last row. Since that record is not
    // empty, a partial update by the refused level trigger would show.
    const SyncOptions kept = Halvex().GetSyncOptions();
    EXPECT_TRUE(Halvex().ConfigTrigger(Type::ExternalStartExternalStopLevel));
    EXPECT_EQ(Halvex().GetSyncOptions(), kept);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure trigger input as hardware-start-hardware-stop:level"));
    EXPECT_EQ(board_->items->Command("TRIG_I_EDGE")->invocations, before);
}

TEST_F(BackendTest, RecordChangesOnlyOnSuccess) {
    board_->items->SetStateValue("READY_IO_EN", 0);
    // Every state write is refused.
    board_->SetHook([](const velk::emu::Setup& s, std::span<std::uint8_t>) -> std::optional<fw::Answer> {
        // Only the request that writes a state is answered with an error. The empty answer below
        // leaves other requests to the emulator, so the device otherwise works as usual.
        if (s.bRequest == 0x03 && s.wValue == 3) return fw::Answer::Refuse(fw::DeviceError::Firmware(64));
        return std::nullopt;
    });
    vendortest::LogCapture log;
    EXPECT_TRUE(Halvex().SetExternalSyncMode(extsync::Type::ReadyOutYes));
    // The record is still the default one, although a successful ready-out option would have set
    // two fields of the output group.
    EXPECT_EQ(Halvex().GetSyncOptions(), SyncOptions{});
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure the 'ready-out:yes' synchronization option."));
}

TEST_F(BackendTest, VornBackendAndPipeline) {
    Commands commands(Device());
    VornBackend vorn(commands);
    EXPECT_STREQ(vorn.Name(), "Digital BackEnd");
    EXPECT_EQ(vorn.BoardName(), "VoRN");
    EXPECT_EQ(vorn.SupportedTriggers(),
              (std::set<Type>{Type::InternalStartShutterDuration, Type::InternalStartContinuous,
                              Type::ExternalStartShutterDuration, Type::ExternalStartExternalStopEdge}));
    // This back end accepts the trigger and the synchronization option without recording anything,
    // so the caller cannot tell from GetSyncOptions that they were requested.
    EXPECT_FALSE(vorn.ConfigTrigger(Type::ExternalStartExternalStopEdge));
    EXPECT_EQ(vorn.GetSyncOptions(), SyncOptions{});
    EXPECT_FALSE(vorn.SetExternalSyncMode(extsync::Type::ClockOutputYes));
    ASSERT_NE(vorn.Pipeline(), nullptr);
    EXPECT_STREQ(vorn.Pipeline()->Name(), "VoRN data processing pipeline");

    vendortest::LogCapture log;
    ASSERT_FALSE(vorn.Pipeline()->SetBitDepth(BackendPipelineBitDepth::Bits10));
    EXPECT_EQ(pipeline_.BitDepth(), 2);
    // The bit depth is not checked against the known values: 7 goes to the device as it is, and
    // just the log text falls back to a placeholder.
    ASSERT_FALSE(vorn.Pipeline()->SetBitDepth(static_cast<BackendPipelineBitDepth>(7)));
    EXPECT_EQ(pipeline_.BitDepth(), 7);
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Pipeline configured for 10 bits per pixel."));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Pipeline configured for <UNKNOWN>."));
}

}  // namespace
