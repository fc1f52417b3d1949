// Triggers and external synchronisation through the C functions on the emulated read-out boards.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "capi_fixture.hpp"
#include "velk/emu/firmware/answer.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/testing/log_capture.hpp"

namespace capitest {
namespace {

using velk::testing::LogCapture;

// Fixture that gives a test one emulated board, plugged into the bus of the base fixture and
// reached through one context. A test calls OpenBoard first, then uses the C functions on handle_
// and checks the effect on board_ or on the C++ modules behind the handle.
class TriggerTest : public CapiTest {
protected:
    // The close comes before the base class tears down, because the context was made by that base.
    // Its result is dropped, and a test that ended before OpenBoard made a context has a null
    // handle_ and skips the close.
    void TearDown() override {
        if (handle_ != nullptr) (void)velksdk_dev_close(handle_);
        CapiTest::TearDown();
    }
    // With power false the device is open but its frontend and backend modules are missing, which
    // is the state the module error tests need. The function returns void because the ASSERT
    // macros leave it with a plain return.
    void OpenBoard(boards::BoardKind kind, bool power = true) {
        board_ = boards::MakeBoard(kind, {.serial = "EMU00001"});
        // The PG_ monitors are set before the board is plugged in, so they already read 1.0 when
        // the device is opened and powered up.
        for (const auto& monitor : board_->items->Monitors())
            if (monitor.name.starts_with("PG_")) board_->items->SetMonitorValue(monitor.name, 1.0f);
        bus().Plug(board_);
        handle_ = NewContext();
        ASSERT_EQ(velksdk_dev_open(handle_), VELKSDK_SUCCESS);
        if (power) {
            ASSERT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
        }
    }
    // Any int as the mode, as a C host may pass it (written as bytes: C++ must not hold an enum
    // value outside its range).
    velksdk_err_code Configure(int mode, float seconds) {
        // The initialiser holds a valid enumerator; the copy below then replaces its bytes with
        // those of the int, so config.mode must be as wide as an int.
        velksdk_trigger_config config{VELKSDK_INT_START_SHUT_DUR, seconds};
        std::memcpy(&config.mode, &mode, sizeof mode);
        return velksdk_trigger_configure(handle_, &config);
    }
    // Dereferences the module without a check, so it may be used only after OpenBoard with power.
    velk::sdk::IFrontend& Frontend() { return *ContextOf(handle_).Device()->FirstModule<velk::sdk::IFrontend>(); }

    // Shared with the bus, so a test can change the emulated items or read the recorded shutters
    // while the device is open.
    std::shared_ptr<boards::ReadoutBoard> board_;
    velksdk_dev_ctx* handle_ = nullptr;
};

TEST_F(TriggerTest, ListsTheModesBothBoardsSupport) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    // Two more slots than the board has modes, so the returned count must come from the board and
    // not from the array size.
    velksdk_trigger_mode modes[6] = {};
    size_t count = 6;
    ASSERT_EQ(velksdk_trigger_list(handle_, modes, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 4u);
    // Mode 2 is missing from the list, which matches its refusal by Configure on this front end.
    EXPECT_EQ(std::vector<int>(modes, modes + 4), (std::vector<int>{1, 3, 4, 5}));

    LogCapture log;
    // count is the array size on the way in and the number of modes written on the way out. A
    // short array still succeeds: it gets the first two modes, and a warning tells how many there
    // were.
    count = 2;
    ASSERT_EQ(velksdk_trigger_list(handle_, modes, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(modes[0], VELKSDK_INT_START_SHUT_DUR);
    EXPECT_EQ(modes[1], VELKSDK_EXT_START_SHUT_DUR);
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "Cannot fit all trigger modes into the array: provided array of size 2, got 4 elements"));

    EXPECT_EQ(velksdk_trigger_list(handle_, nullptr, &count), VELKSDK_ERR_EINVAL);
    // The handle is null here too, yet the error names mode_count, so the pointer is reported
    // before the missing context.
    EXPECT_EQ(velksdk_trigger_list(nullptr, modes, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'mode_count' is invalid."));
}

// Each function names the modules it needs: listing the modes needs frontend and backend,
// configuring needs the backend, firing needs the frontend. A missing module gives EFAULT, a
// context without a device ENODEV.
TEST_F(TriggerTest, WithoutTheBoardsModulesNothingIsConfigured) {
    OpenBoard(boards::BoardKind::HalvexTpx3, false);
    LogCapture log;
    velksdk_trigger_mode modes[5];
    size_t count = 5;
    EXPECT_EQ(velksdk_trigger_list(handle_, modes, &count), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Frontend or backend module is not available."));
    EXPECT_EQ(Configure(1, 0.1f), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Backend module is not available."));
    EXPECT_EQ(velksdk_trigger_now(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Frontend module is not available."));
    velksdk_extsync_option opts[4];
    count = 4;
    EXPECT_EQ(velksdk_extsync_list(handle_, opts, &count), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Device doesn't support external synchronization (no backend)."));
    // No device at all.
    velksdk_dev_ctx* bare = NewContext();
    EXPECT_EQ(velksdk_trigger_now(bare), VELKSDK_ERR_ENODEV);
    // A count of 0 succeeds on an opened device, so the error can come only from the missing
    // device.
    EXPECT_EQ(velksdk_extsync_configure(bare, opts, 0), VELKSDK_ERR_ENODEV);
}

// A refused mode or duration leaves the trigger and the acquisitions' frame counts as they were.
TEST_F(TriggerTest, RefusedModesAndDurationsChangeNothing) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    // A duration of 0 is accepted here because the edge mode stops on an external signal. Starting
    // from an external trigger also makes a wrongly applied internal one visible below.
    ASSERT_EQ(Configure(VELKSDK_EXT_START_EXT_STOP_EDGE, 0.0f), VELKSDK_SUCCESS);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int mode;
        float seconds;
        const char* line;
    };
    // The modes cover values on both sides of the enum, and the durations cover zero, negative,
    // NaN and infinity. -255 is 0xFFFFFF01, so a mode cut to its low byte would pass as the valid
    // mode 1.
    const Case cases[] = {
        {0, 0.1f, "Unsupported trigger mode (0)."},       {-1, 0.1f, "Unsupported trigger mode (-1)."},
        {-255, 0.1f, "Unsupported trigger mode (-255)."}, {6, 0.1f, "Unsupported trigger mode (6)."},
        {9, 0.1f, "Unsupported trigger mode (9)."},       {INT_MAX, 0.1f, "Unsupported trigger mode (2147483647)."},
        {2, 0.1f, "Unsupported trigger mode (2)."},  // not on the Timepix3 front end
        {1, 0.0f, "is not a positive number of seconds"}, {1, -1.0f, "is not a positive number of seconds"},
        {3, nan, "is not a positive number of seconds"},  {1, inf, "is not a positive number of seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LogCapture log;
        EXPECT_EQ(Configure(c.mode, c.seconds), VELKSDK_ERR_EINVAL);
        EXPECT_TRUE(log.Has(velk::log::kError, c.line));
        // The trigger is read again after each refusal. The variant holds pointers, so get_if
        // gives a pointer to a pointer, which is null when another kind of trigger is set.
        const velk::sdk::TriggerRef trigger = Frontend().GetTrigger();
        const auto* external = std::get_if<velk::sdk::trigger::ExternalTrigger*>(&trigger);
        ASSERT_NE(external, nullptr);
        EXPECT_EQ((*external)->kind, velk::sdk::trigger::Type::ExternalStartExternalStopEdge);
    }
    LogCapture log;
    EXPECT_EQ(velksdk_trigger_configure(nullptr, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'config' is invalid."));
}

// Configuring programs the board: the internal single shutter fires once per call; an external one
// cannot be fired.
TEST_F(TriggerTest, ConfigureAndFire) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    LogCapture log;
    // 0.5 has an exact float form, so the widened duration can be compared with 0.5 as a double.
    ASSERT_EQ(Configure(VELKSDK_INT_START_SHUT_DUR, 0.5f), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Setting trigger for ORVID to InternalStartShutterDuration."));
    const velk::sdk::TriggerRef trigger = Frontend().GetTrigger();
    const auto* internal = std::get_if<velk::sdk::trigger::InternalTrigger*>(&trigger);
    ASSERT_NE(internal, nullptr);
    EXPECT_DOUBLE_EQ((*internal)->shutter_duration, 0.5);

    ASSERT_EQ(velksdk_chip_set_mode(handle_, VELKSDK_TOA_TOT_DD), VELKSDK_SUCCESS);
    // A short shutter keeps the test quick and shows the truncation: 0.0001f is slightly below
    // 0.0001, so times 4e7 it gives 3999.9999 and the unit holds 3999 ticks, not 4000.
    ASSERT_EQ(Configure(VELKSDK_INT_START_SHUT_DUR, 0.0001f), VELKSDK_SUCCESS);
    // The number of units is taken first, so the check below counts just the two shutters fired
    // here.
    const std::size_t before = board_->tpx3->StreamUnits().size();
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    // The units are read after a bounded wait for the shutters; reading them straight after the
    // calls could miss one.
    ASSERT_TRUE(board_->tpx3->AwaitShutters(velk::testing::kWaitBound));
    const auto units = board_->tpx3->StreamUnits();
    ASSERT_EQ(units.size(), before + 2);
    // The 40 MHz ticks of the duration (the float widened, then truncated).
    EXPECT_EQ(units.back().duration_ticks, static_cast<std::uint64_t>(static_cast<double>(0.0001f) * 4e7));
    EXPECT_FALSE(units.back().external);

    // The same call that fired twice above is now refused, since the trigger in force is external.
    ASSERT_EQ(Configure(VELKSDK_EXT_START_SHUT_DUR, 0.25f), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_trigger_now(handle_), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot fire external shutter triggers."));
}

TEST_F(TriggerTest, ExternalSynchronisationOptions) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    // The option arrays as a C host sees them: 4-byte ints.
    int opts[20];
    auto* options = reinterpret_cast<velksdk_extsync_option*>(opts);
    // 77 is not an option value, so a slot that still holds it was not written.
    std::fill(std::begin(opts), std::end(opts), 77);
    size_t count = 20;
    ASSERT_EQ(velksdk_extsync_list(handle_, options, &count), VELKSDK_SUCCESS);
    ASSERT_EQ(count, 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(opts[i], i + 1);
    // The four slots beyond the 16 options are cleared to 0; they do not keep the 77.
    for (int i = 16; i < 20; ++i)
        EXPECT_EQ(opts[i], 0);

    LogCapture log;
    count = 4;
    std::fill(std::begin(opts), std::end(opts), 77);
    ASSERT_EQ(velksdk_extsync_list(handle_, options, &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 4u);
    // With room for four, the fifth slot keeps its 77, so nothing is written past the given count.
    // Unlike the list of trigger modes, a short array gives no warning here.
    EXPECT_EQ(std::vector<int>(opts, opts + 5), (std::vector<int>{1, 2, 3, 4, 77}));
    EXPECT_FALSE(log.Has(velk::log::kWarning, "Cannot fit"));

    // 0 and 17 lie just outside the options 1 to 16. They are skipped with a warning and the call
    // still succeeds, so the valid options beside them must both take effect.
    int values[] = {0, VELKSDK_EXTSYNC_IN_POL_LOW, 17, VELKSDK_EXTSYNC_TOUT_PULSE};
    auto* list = reinterpret_cast<velksdk_extsync_option*>(values);
    ASSERT_EQ(velksdk_extsync_configure(handle_, list, 4), VELKSDK_SUCCESS);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Value '0' is not valid external synchronization option, value ignored."));
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "Value '17' is not valid external synchronization option, value ignored."));
    velk::sdk::IBackend& backend = *ContextOf(handle_).Device()->FirstModule<velk::sdk::IBackend>();
    EXPECT_EQ(backend.GetSyncOptions().input.active_low, 1);
    EXPECT_EQ(backend.GetSyncOptions().output.mode, 3);  // pulse
    // A null list is refused even with a count of 0, while a valid pointer with a count of 0
    // succeeds and applies nothing.
    EXPECT_EQ(velksdk_extsync_configure(handle_, nullptr, 0), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'list' is invalid."));
    EXPECT_EQ(velksdk_extsync_configure(handle_, list, 0), VELKSDK_SUCCESS);

    // The first failure stops the loop: the option before it stays applied, the one after it is
    // not tried.
    board_->items->SetCommandHandler("TRIG_O_EDGE", [](const velk::emu::Setup&, std::span<std::uint8_t>) {
        return velk::emu::firmware::Answer::Refuse(
            velk::emu::firmware::DeviceError::Firmware(velk::emu::firmware::status::kTimeout));
    });
    // Input polarity goes from 1 to 0 before the edge option is refused. Had the loop gone on to
    // the level option, the output mode would no longer be 3.
    velksdk_extsync_option more[] = {VELKSDK_EXTSYNC_IN_POL_HIGH, VELKSDK_EXTSYNC_TOUT_EDGE,
                                     VELKSDK_EXTSYNC_TOUT_LEVEL};
    EXPECT_EQ(velksdk_extsync_configure(handle_, more, 3), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to apply external synchronization option '3' - "));
    EXPECT_EQ(backend.GetSyncOptions().input.active_low, 0);
    EXPECT_EQ(backend.GetSyncOptions().output.mode, 3);  // still the pulse
}

// A backend without options is no error: the call succeeds with a count of 0 and clears the whole
// array, as it does with unused slots on the other board.
TEST_F(TriggerTest, VornBackendHasNoSynchronisationOptions) {
    OpenBoard(boards::BoardKind::Vorn);
    int opts[3] = {77, 77, 77};
    size_t count = 3;
    ASSERT_EQ(velksdk_extsync_list(handle_, reinterpret_cast<velksdk_extsync_option*>(opts), &count), VELKSDK_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(std::vector<int>(opts, opts + 3), (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace capitest
