// Front-end modules and their trigger objects against the emulated shutter registers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "velk/emu/firmware/flash/registers.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/testing/vendor_fixture.hpp"

namespace {

using namespace velk::sdk;
using namespace std::chrono_literals;
using vendortest::Bytes;
namespace fw = velk::emu::firmware;
using Regs = fw::flash::FrontendRegisters;
using trigger::Type;
using Seconds = std::chrono::duration<double>;

TEST(TriggerTicks, Conversion) {
    // One second is 40000000 ticks. The second row is the longest duration that fits in 32 bits,
    // and the last one is a single tick.
    const std::pair<double, std::uint32_t> cases[] = {
        {1.0, 40000000u}, {107.374182375, 4294967295u}, {1e-7, 4u}, {0.0, 0u}, {2.5e-8, 1u}};
    for (const auto& [seconds, ticks] : cases) {
        // The start value differs from every expected result, so a conversion that does not write
        // its output is noticed.
        std::uint32_t got = 7;
        ASSERT_FALSE(trigger::ToTicks(Seconds(seconds), got)) << seconds;
        EXPECT_EQ(got, ticks) << seconds;
    }
    std::uint32_t got = 7;
    // 108 s would be 4320000000 ticks, just over the 32-bit range; the others are negative or not
    // finite. In each case the output has to keep its old value.
    for (double bad : {-1.0, 108.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(trigger::ToTicks(Seconds(bad), got), std::errc::invalid_argument) << bad;
        EXPECT_EQ(got, 7u);
    }
}

// Provides the shutter registers of one chip family and the driver objects on demand. The front
// ends under test are locals of the tests, so they are gone before TearDown releases the commands
// and states they use.
class FrontendTest : public vendortest::VendorTest {
protected:
    // Derived fixtures choose another family here. It is read in SetUp, not in a constructor,
    // where the override would not be reached yet.
    virtual Regs::Family Family() const { return Regs::Family::Timepix2; }
    void SetUp() override {
        VendorTest::SetUp();
        regs_ = std::make_unique<Regs>(Family());
        regs_->Install(*board_->items);
        pipeline_.Install(*board_->items);
    }
    void TearDown() override {
        states_.reset();
        commands_.reset();
        VendorTest::TearDown();
    }
    Commands& Cmds() {
        if (!commands_) commands_ = std::make_unique<Commands>(Device());
        return *commands_;
    }
    States& Sts() {
        if (!states_) states_ = std::make_unique<States>(Device());
        return *states_;
    }
    // The state is a signed int, so tick counts above 0x7FFFFFFF have to be cast back to unsigned
    // before they are compared.
    int Duration() const { return board_->items->State("TPX_SHUT_DUR")->value; }
    std::uint64_t Invocations(const char* name) const { return board_->items->Command(name)->invocations; }
    Bytes LastData(const char* name) const { return board_->items->Command(name)->last_data; }

    std::unique_ptr<Regs> regs_;
    fw::flash::PipelineRegister pipeline_;
    std::unique_ptr<Commands> commands_;
    std::unique_ptr<States> states_;
};

// Returns the trigger as the requested kind, or null if the reference holds the other kind or no
// trigger, so tests can check for null instead of catching an exception.
template <typename T>
T* As(const TriggerRef& ref) {
    return std::holds_alternative<T*>(ref) ? std::get<T*>(ref) : nullptr;
}

TEST_F(FrontendTest, Tpx2SingleTriggerClampsAndOpensTheShutter) {
    Brask brask(Cmds(), Sts());
    EXPECT_STREQ(brask.Name(), "Timepix2 frontend");
    EXPECT_EQ(brask.BoardName(), "BRASK");
    EXPECT_EQ(brask.Pipeline(), nullptr);
    // Index 0 is the reference without a trigger, which is what a new front end returns.
    EXPECT_EQ(brask.GetTrigger().index(), 0u);

    vendortest::LogCapture log;
    // 200 s would need 8000000000 ticks. The internal trigger is shortened to the maximum of
    // 4294967295 with a warning rather than refused.
    ASSERT_FALSE(brask.ConfigTrigger(Type::InternalStartShutterDuration, 200s));
    EXPECT_EQ(
        log.Count(velk::log::kWarning,
                  "Cannot set more than 4294967295[1/40000000]s for internal trigger. Adjusting shutter duration to "
                  "4294967295[1/40000000]s."),
        1u);
    EXPECT_EQ(static_cast<std::uint32_t>(Duration()), 0xFFFFFFFFu);
    EXPECT_EQ(LastData("TPX_SHUT_EXT"), Bytes{0});
    auto* single = As<trigger::InternalTrigger>(brask.GetTrigger());
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->kind, Type::InternalStartShutterDuration);

    // Fired: the shutter stays open for its duration in emulated time.
    ASSERT_FALSE(brask.ConfigTrigger(Type::InternalStartShutterDuration, 1s));
    EXPECT_EQ(Duration(), 40000000);
    // The pointer was taken before the second configuration, so this also relies on the front end
    // keeping the same trigger object when the type does not change.
    ASSERT_FALSE(single->Fire());
    EXPECT_TRUE(regs_->shutter.IsOpen());
    // Advancing to one tick before the end and then by one more pins the closing time exactly; a
    // shutter that is one tick off in either direction fails.
    regs_->shutter.Advance(39999999);
    EXPECT_TRUE(regs_->shutter.IsOpen());
    regs_->shutter.Advance(1);
    EXPECT_FALSE(regs_->shutter.IsOpen());
    ASSERT_FALSE(single->Stop());
    EXPECT_EQ(regs_->LastCommand(), "TPX_TRIG_ABORT");

    // A refused type leaves the configured trigger as it was, and nothing is sent.
    const auto sets = board_->items->State("TPX_SHUT_DUR")->writes;
    EXPECT_EQ(brask.ConfigTrigger(Type::ExternalStartShutterDuration, 1s), std::errc::invalid_argument);
    // Comparing the addresses shows that the trigger was neither replaced nor dropped by the
    // refusal.
    EXPECT_EQ(As<trigger::InternalTrigger>(brask.GetTrigger()), single);
    // Negative and NaN durations are refused before anything is sent.
    EXPECT_EQ(brask.ConfigTrigger(Type::InternalStartShutterDuration, Seconds(-1)), std::errc::invalid_argument);
    EXPECT_EQ(brask.ConfigTrigger(Type::InternalStartContinuous, Seconds(std::nan(""))), std::errc::invalid_argument);
    EXPECT_EQ(board_->items->State("TPX_SHUT_DUR")->writes, sets);
}

TEST_F(FrontendTest, Tpx2ExternalTriggerTakesAnyDurationAndRefusalsKeepTheTrigger) {
    Brask brask(Cmds(), Sts());
    vendortest::LogCapture log;
    // The external trigger uses no duration: a missing, negative or huge one is no refusal.
    for (const double seconds : {std::nan(""), -1.0, 500.0, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        // A non-zero value is put in first for each round; without it the zero from the round
        // before would hide a missing write.
        board_->items->SetStateValue("TPX_SHUT_DUR", 55);
        ASSERT_FALSE(brask.ConfigTrigger(Type::ExternalStartExternalStopEdge, Seconds(seconds)));
        EXPECT_EQ(Duration(), 0);
        EXPECT_TRUE(regs_->ExternalShutter());
        auto* ext = As<trigger::ExternalTrigger>(brask.GetTrigger());
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(ext->kind, Type::ExternalStartExternalStopEdge);
    }
    // No duration was shortened or refused on the way: the value is left out of the external
    // configuration altogether.
    EXPECT_EQ(log.CountAny("Cannot set more than"), 0u);
    EXPECT_EQ(log.CountAny("Invalid shutter duration"), 0u);

    // Refusals of any kind leave the external trigger configured and send nothing.
    const auto* ext = As<trigger::ExternalTrigger>(brask.GetTrigger());
    const auto writes = board_->items->State("TPX_SHUT_DUR")->writes;
    const auto toggles = Invocations("TPX_SHUT_EXT");
    // The first three types are refused for the type itself, as Brask does not offer them. The
    // last two types are supported and fail on the duration, which must be checked before the
    // current trigger is given up.
    const std::pair<Type, double> refused[] = {{Type::Invalid, 1.0},
                                               {Type::ExternalStartShutterDuration, 1.0},
                                               {Type::ExternalStartExternalStopLevel, 0.0},
                                               {Type::InternalStartShutterDuration, -1.0},
                                               {Type::InternalStartContinuous, std::nan("")}};
    for (const auto& [type, seconds] : refused) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(brask.ConfigTrigger(type, Seconds(seconds)), std::errc::invalid_argument);
        EXPECT_EQ(As<trigger::ExternalTrigger>(brask.GetTrigger()), ext);
    }
    EXPECT_EQ(board_->items->State("TPX_SHUT_DUR")->writes, writes);
    // The register values alone would not reveal a trigger that was switched over and then
    // restored, so the number of commands is compared as well.
    EXPECT_EQ(Invocations("TPX_SHUT_EXT"), toggles);
}

TEST_F(FrontendTest, Tpx2ContinuousAndExternal) {
    Tavin tavin(Cmds(), Sts());
    EXPECT_EQ(tavin.BoardName(), "TAVIN");
    EXPECT_EQ(tavin.SupportedTriggers(),
              (std::set<Type>{Type::InternalStartShutterDuration, Type::InternalStartContinuous,
                              Type::ExternalStartExternalStopEdge}));
    vendortest::LogCapture log;
    // 50 µs is below the minimum of the continuous trigger and is raised to 200 µs, that is 8000
    // ticks. The warning states the limit in microseconds but names no unit.
    ASSERT_FALSE(tavin.ConfigTrigger(Type::InternalStartContinuous, 50us));
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Cannot set shutter duration shorter than 200, clamping to 200."));
    EXPECT_EQ(Duration(), 8000);
    auto* cont = As<trigger::InternalTrigger>(tavin.GetTrigger());
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(cont->kind, Type::InternalStartContinuous);
    // The trigger keeps the raised duration, not the requested one, so callers can read back what
    // is really used.
    EXPECT_DOUBLE_EQ(cont->shutter_duration, 2e-4);
    ASSERT_FALSE(cont->Fire());
    // The first opening comes with Fire and a new one follows at the end of each period. After
    // three periods there have been 4 and the shutter is open again.
    regs_->shutter.Advance(8000 * 3);
    EXPECT_TRUE(regs_->shutter.IsOpen());
    EXPECT_EQ(regs_->shutter.Openings(), 4u);
    ASSERT_FALSE(cont->Stop());
    EXPECT_FALSE(regs_->shutter.IsOpen());

    // The duration is shortened as with Brask, but this front end words its warning differently,
    // so the text is checked separately.
    ASSERT_FALSE(tavin.ConfigTrigger(Type::InternalStartShutterDuration, 300s));
    EXPECT_TRUE(
        log.Has(velk::log::kWarning,
                "Specified shutter duration exceeds allowed maximum of 4294967295[1/40000000]s. Setting shutter to "
                "maximum."));

    // The 5 s are accepted and not used: the external signal decides when the shutter closes, so
    // zero is programmed.
    ASSERT_FALSE(tavin.ConfigTrigger(Type::ExternalStartExternalStopEdge, 5s));
    EXPECT_EQ(Duration(), 0);
    EXPECT_TRUE(regs_->ExternalShutter());
    auto* ext = As<trigger::ExternalTrigger>(tavin.GetTrigger());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->kind, Type::ExternalStartExternalStopEdge);
    // Plays the external start signal, which opens the shutter without any fire command.
    regs_->ExternalStart();
    EXPECT_TRUE(regs_->shutter.IsOpen());
    ASSERT_FALSE(ext->Stop());
    // Stopping has to do both: take back the external enable, so that a later signal does not open
    // the shutter, and close the shutter that is open now.
    EXPECT_FALSE(regs_->ExternalShutter());
    EXPECT_FALSE(regs_->shutter.IsOpen());

    // Disabling the external shutter fails: no abort is sent.
    regs_->SetFailure("TPX_SHUT_EXT", fw::DeviceError::Timepix(1));
    // Counted before the failing stop, because the successful stop above has already sent an
    // abort.
    const auto aborts = Invocations("TPX_TRIG_ABORT");
    EXPECT_TRUE(ext->Stop());
    EXPECT_EQ(Invocations("TPX_TRIG_ABORT"), aborts);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to disable the external shutter - "));

    ASSERT_NE(tavin.Pipeline(), nullptr);
    EXPECT_STREQ(tavin.Pipeline()->Name(), "Tavin data processing pipeline");
    // The register receives 3 for 14 bits, so the enumerator's value is a code and not the number
    // of bits.
    ASSERT_FALSE(tavin.Pipeline()->SetBitDepth(FrontendPipelineBitDepth::Bits14));
    EXPECT_EQ(pipeline_.BitDepth(), 3);
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Pipeline configured for 14 bits per pixel."));
}

// Runs on the Timepix3 registers, where the shutter is driven by other commands than on Timepix2.
class OrvidTest : public FrontendTest {
protected:
    Regs::Family Family() const override { return Regs::Family::Timepix3; }
};

TEST_F(OrvidTest, TriggerSequence) {
    Orvid orvid(Cmds(), Sts());
    EXPECT_EQ(orvid.BoardName(), "ORVID");
    EXPECT_EQ(orvid.SupportedTriggers(),
              (std::set<Type>{Type::InternalStartShutterDuration, Type::ExternalStartShutterDuration,
                              Type::ExternalStartExternalStopLevel, Type::ExternalStartExternalStopEdge}));
    // A value other than zero shows that the duration of 0 s is really written and not just left
    // over.
    board_->items->SetStateValue("TPX_SHUT_DUR", 55);
    ASSERT_FALSE(orvid.ConfigTrigger(Type::ExternalStartExternalStopLevel, 0s));
    EXPECT_EQ(Duration(), 0);
    EXPECT_TRUE(regs_->ExternalShutter());
    auto* ext = As<trigger::ExternalTrigger>(orvid.GetTrigger());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->kind, Type::ExternalStartExternalStopLevel);

    vendortest::LogCapture log;
    EXPECT_EQ(orvid.ConfigTrigger(Type::InternalStartContinuous, 1s), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError, "Invalid Tpx3 trigger type: 2"));
    // A refused type leaves Orvid without a trigger, although an external one was configured
    // before. Brask and its refusals behave differently: there the earlier trigger stays.
    EXPECT_EQ(orvid.GetTrigger().index(), 0u);

    ASSERT_FALSE(orvid.ConfigTrigger(Type::ExternalStartShutterDuration, 0.5s));
    // Unlike the Timepix2 external trigger this one uses its duration: half a second is 20000000
    // ticks.
    EXPECT_EQ(Duration(), 20000000);
    // The pointer has to be fetched again, since the refused type above left the front end without
    // a trigger.
    ext = As<trigger::ExternalTrigger>(orvid.GetTrigger());
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->kind, Type::ExternalStartShutterDuration);
    regs_->ExternalStart();
    // The external signal only starts the exposure; the shutter closes by itself once the
    // programmed ticks have passed.
    regs_->shutter.Advance(20000000);
    EXPECT_FALSE(regs_->shutter.IsOpen());
    ASSERT_FALSE(ext->Stop());

    ASSERT_FALSE(orvid.ConfigTrigger(Type::ExternalStartExternalStopEdge, 0s));
    EXPECT_EQ(As<trigger::ExternalTrigger>(orvid.GetTrigger())->kind, Type::ExternalStartExternalStopEdge);

    // Ticks that do not fit in 32 bits are refused, not cut.
    const auto sets = board_->items->State("TPX_SHUT_DUR")->writes;
    // 200 s would need 8000000000 ticks. The external trigger refuses this, whereas the internal
    // triggers of the Timepix2 front ends shorten it to the maximum.
    EXPECT_EQ(orvid.ConfigTrigger(Type::ExternalStartShutterDuration, 200s), std::errc::invalid_argument);
    EXPECT_EQ(orvid.ConfigTrigger(Type::InternalStartShutterDuration, Seconds(-0.5)), std::errc::invalid_argument);
    // One check covers both refusals above: neither the overlong nor the negative duration reached
    // the device.
    EXPECT_EQ(board_->items->State("TPX_SHUT_DUR")->writes, sets);

    ASSERT_FALSE(orvid.ConfigTrigger(Type::InternalStartShutterDuration, 2s));
    EXPECT_EQ(Duration(), 80000000);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Setting single internal trigger for 2.000s, ticks: 80000000"));
    auto* single = As<trigger::InternalTrigger>(orvid.GetTrigger());
    ASSERT_NE(single, nullptr);
    ASSERT_FALSE(single->Fire());
    EXPECT_TRUE(regs_->shutter.IsOpen());
    // The stop comes long before the 2 s are over, as no emulated time has passed, so it is the
    // command that closes the shutter.
    ASSERT_FALSE(single->Stop());
    EXPECT_FALSE(regs_->shutter.IsOpen());
}

TEST_F(OrvidTest, FireAndStopFailures) {
    Orvid orvid(Cmds(), Sts());
    ASSERT_FALSE(orvid.ConfigTrigger(Type::InternalStartShutterDuration, 1s));
    auto* single = As<trigger::InternalTrigger>(orvid.GetTrigger());
    ASSERT_NE(single, nullptr);

    // The firmware answers with its time-out while the shutter is open: fired.
    regs_->SetImmediateAnswer(fw::DeviceError::Firmware(fw::status::kTimeout));
    // The time-out is not passed on, so callers must not take a result without error to mean that
    // the exposure has finished.
    EXPECT_FALSE(single->Fire());
    // Any other device error is a real failure; this keeps the exception limited to the time-out.
    regs_->SetImmediateAnswer(fw::DeviceError::Timepix(1));
    EXPECT_TRUE(single->Fire());

    vendortest::LogCapture log;
    // The first two attempts fail and the third succeeds, so Stop reports success while both
    // failures remain in the log. This needs at least three attempts.
    regs_->FailStops(2, fw::DeviceError::Timepix(1));
    EXPECT_FALSE(single->Stop());
    EXPECT_EQ(log.CountAny("Failed to stop the single trigger - "), 2u);

    // With a device that never stops, the number of commands sent has to match the limit exactly:
    // the loop neither gives up early nor runs on.
    regs_->FailStops(Regs::kForever, fw::DeviceError::Timepix(1));
    const auto before = Invocations("TPX_SHUT_STOP");
    EXPECT_TRUE(single->Stop());
    EXPECT_EQ(Invocations("TPX_SHUT_STOP") - before, std::uint64_t(trigger::IntSingleOrvid::kStopAttempts));
}

}  // namespace
