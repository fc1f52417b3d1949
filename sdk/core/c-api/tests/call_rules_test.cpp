// Calls from the wrong place or at the wrong time: what the acquisition callback may not call,
// what a running acquisition refuses, and closing or releasing while one runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capi_fixture.hpp"
#include "velk/emu/firmware/answer.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"

namespace capitest {
namespace {

using OpMode = velk::sdk::ITimepixChip::OpMode;
using velk::testing::LogCapture;
using velk::testing::WaitFor;

constexpr float kShortShutter = 0.001f;

// The errors and warnings captured, for a failing test's output.
std::string Problems(const LogCapture& log) {
    std::string out;
    for (const auto& [verbosity, line] : log.Lines())
        if (verbosity == velk::log::kError || verbosity == velk::log::kWarning) out += line + "\n";
    return out;
}

class CallRulesTest : public CapiTest {
protected:
    void TearDown() override {
        if (handle_ != nullptr && HoldsContext()) (void)velksdk_dev_close(handle_);
        CapiTest::TearDown();
        EXPECT_TRUE(velk::testing::ThreadCountReaches("Processing", 0));
        EXPECT_TRUE(velk::testing::ThreadCountReaches("Tpx3Consumer", 0));
    }
    bool HoldsContext() {
        for (const auto& h : handles_)
            if (h.get() == handle_) return true;
        return false;
    }

    // The Timepix3 board, opened and powered, in the mode.
    void OpenPowered(OpMode mode) {
        board_ = PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
        handle_ = NewContext();
        ASSERT_EQ(velksdk_dev_open(handle_), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_chip_set_mode(handle_, static_cast<velksdk_chip_mode>(mode)), VELKSDK_SUCCESS);
    }
    // The shutter is over and every hit of it was handed over: what is left for the await is the
    // module's own end (a slow, sanitized build needs the hits handed over first).
    bool AllHitsHandedOver(const std::atomic<std::uint64_t>& hits) {
        if (!board_->tpx3->AwaitShutters()) return false;
        return WaitFor([&] {
            const auto units = board_->tpx3->StreamUnits();
            return !units.empty() && hits.load() >= units.back().dd.hits.size();
        });
    }
    // Shutters of 10 s in emulated time that pass in 1 ms: the await's window (the shutter and
    // 0.1 s of real time) holds on a loaded machine. 10,000 hits a shutter.
    void UseLongShutters() {
        board_->tpx3->SetTimeScale(velk::testing::kLongShutterTimeScale);
        board_->tpx3->SetStreamSettings({.seed = 3, .hit_rate = 1e3});
        ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, velk::testing::kLongShutter), VELKSDK_SUCCESS);
    }
    velksdk_err_code Trigger(velksdk_trigger_mode mode, float seconds) {
        const velksdk_trigger_config config{mode, seconds};
        return velksdk_trigger_configure(handle_, &config);
    }

    std::shared_ptr<boards::ReadoutBoard> board_;
    velksdk_dev_ctx* handle_ = nullptr;
};

// What a callback answered for each call it is not allowed to make, and whether reading still
// worked after them.
struct Forbidden {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> answers;
    std::atomic<int> units{0};
    std::atomic<std::uint64_t> hits{0};
    std::atomic<int> read_failures{0};

    static void Fn(velksdk_dev_ctx* h, void* user) {
        auto* self = static_cast<Forbidden*>(user);
        // Only the first unit tries them: each would end the program or hang if it ran.
        if (self->units++ == 0) {
            std::lock_guard lock(self->mutex);
            self->answers.emplace_back("close", velksdk_dev_close(h));
            self->answers.emplace_back("release", velksdk_ctx_release(h));
            self->answers.emplace_back("power up", velksdk_dev_power_up(h));
            self->answers.emplace_back("power down", velksdk_dev_power_down(h));
            self->answers.emplace_back("power up unit", velksdk_dev_power_up_unit(h, 0));
            self->answers.emplace_back("power down unit", velksdk_dev_power_down_unit(h, 0));
        }
        const velksdk_acq_raw_data* raw = nullptr;
        std::uint64_t n = 0;
        if (velksdk_acq_get_raw_data(h, &raw, &n) != VELKSDK_SUCCESS) ++self->read_failures;
        velksdk_acq_tpx3_acq_toa_tot toa{};
        if (velksdk_acq_get_tessiv_packets(h, &toa) != VELKSDK_SUCCESS) ++self->read_failures;
        self->hits += toa.packet_count;
    }
};

// Inside the callback of the data-driven ("Processing") and the frame-based ("Tpx3Consumer")
// acquisitions, closing, releasing and powering are refused with BAD_STATE and a line each; the
// readers still work, and the device is open and powered afterwards.
TEST_F(CallRulesTest, TheCallbackCannotCloseReleaseOrPower) {
    OpenPowered(OpMode::ToAToTS);
    UseLongShutters();
    for (const OpMode mode : {OpMode::ToAToTS, OpMode::ToAToTFBZS}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ASSERT_EQ(velksdk_chip_set_mode(handle_, static_cast<velksdk_chip_mode>(mode)), VELKSDK_SUCCESS);
        LogCapture log;
        Forbidden seen;
        const auto raw_processed =
            static_cast<velksdk_acq_mode_flag>(VELKSDK_ACQ_MODE_RAW | VELKSDK_ACQ_MODE_PROCESSED);
        ASSERT_EQ(velksdk_acq_start(handle_, &Forbidden::Fn, raw_processed, nullptr, &seen), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return seen.units > 0; })) << Problems(log);
        // The frame-based readout ends with its frame, whatever the await's time-out.
        if (mode == OpMode::ToAToTS) {
            ASSERT_TRUE(AllHitsHandedOver(seen.hits)) << Problems(log);
        }
        ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS) << Problems(log);

        ASSERT_EQ(seen.answers.size(), 6u);
        for (const auto& [call, rc] : seen.answers)
            EXPECT_EQ(rc, VELKSDK_ERR_BAD_STATE) << call;
        EXPECT_EQ(seen.read_failures, 0) << Problems(log);
        for (const char* what : {"close the device", "release the context", "power up the device",
                                 "power down the device", "power up a unit", "power down a unit"})
            EXPECT_EQ(log.Count(velk::log::kError,
                                std::string("Cannot ") + what + " from inside the acquisition callback."),
                      1u)
                << what;
        bool open = false, powered = false;
        EXPECT_EQ(velksdk_dev_is_open(handle_, &open), VELKSDK_SUCCESS);
        EXPECT_TRUE(open);
        EXPECT_EQ(velksdk_dev_is_powered(handle_, &powered), VELKSDK_SUCCESS);
        EXPECT_TRUE(powered);
    }
    EXPECT_EQ(velksdk_dev_close(handle_), VELKSDK_SUCCESS);
}

// The refusal is the callback's own context's: a callback may close another context's device.
TEST_F(CallRulesTest, AnotherContextsCallbackMayCloseItsDevice) {
    OpenPowered(OpMode::ToAToTS);
    UseLongShutters();
    PlugReadout(boards::BoardKind::Vorn, "EMU00002");
    velksdk_dev_ctx* other = NewContext("usb:sn:EMU00002");
    ASSERT_EQ(velksdk_dev_open(other), VELKSDK_SUCCESS);
    struct Closer {
        velksdk_dev_ctx* target;
        std::atomic<int> rc{1};
        std::atomic<std::uint64_t> hits{0};
        static void Fn(velksdk_dev_ctx* h, void* user) {
            auto* self = static_cast<Closer*>(user);
            if (self->rc.load() == 1) self->rc = velksdk_dev_close(self->target);
            velksdk_acq_tpx3_acq_toa_tot toa{};
            if (velksdk_acq_get_tessiv_packets(h, &toa) == VELKSDK_SUCCESS) self->hits += toa.packet_count;
        }
    } closer{other};
    ASSERT_EQ(velksdk_acq_start(handle_, &Closer::Fn, kProcessed, nullptr, &closer), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return closer.rc.load() != 1; }));
    ASSERT_TRUE(AllHitsHandedOver(closer.hits));
    ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(closer.rc.load(), VELKSDK_SUCCESS);
    bool open = true;
    EXPECT_EQ(velksdk_dev_is_open(other, &open), VELKSDK_SUCCESS);
    EXPECT_FALSE(open);
}

// While an acquisition runs, the device's power cannot change: every power call is refused as
// busy with a line, and the units stay powered; after the end they work again.
TEST_F(CallRulesTest, PowerIsRefusedWhileAnAcquisitionRuns) {
    OpenPowered(OpMode::ToAToTS);
    // No shutter comes: the readout runs until it is aborted.
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_EXT_STOP_EDGE, 0.0f), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
    LogCapture log;
    std::uint8_t units = 0;
    ASSERT_EQ(velksdk_dev_get_unit_count(handle_, &units), VELKSDK_SUCCESS);
    ASSERT_GT(units, 0);
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_ERR_EBUSY);
    EXPECT_EQ(velksdk_dev_power_down(handle_), VELKSDK_ERR_EBUSY);
    EXPECT_EQ(velksdk_dev_power_up_unit(handle_, 0), VELKSDK_ERR_EBUSY);
    EXPECT_EQ(velksdk_dev_power_down_unit(handle_, static_cast<std::uint8_t>(units - 1)), VELKSDK_ERR_EBUSY);
    for (const char* what : {"power up the device", "power down the device", "power up a unit", "power down a unit"})
        EXPECT_TRUE(log.Has(velk::log::kError, std::string("Cannot ") + what + " while an acquisition is running."))
            << what;
    EXPECT_FALSE(log.Has(velk::log::kInfo, "successfully powered down")) << Problems(log);
    bool powered = false;
    EXPECT_EQ(velksdk_dev_is_powered(handle_, &powered), VELKSDK_SUCCESS);
    EXPECT_TRUE(powered);

    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_power_down(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
}

// A callback that is still busy with its unit when the host closes the device or releases the
// context: the acquisition is stopped and joined first, so the callback reads its unit with the
// device in place, and no acquisition thread is left when the call returns.
class CloseWhileRunningTest : public CallRulesTest {
protected:
    void EndWhileTheCallbackRuns(bool release) {
        OpenPowered(OpMode::ToAToTS);
        board_->tpx3->SetStreamSettings({.seed = 8, .hit_rate = 1e6});
        ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShortShutter), VELKSDK_SUCCESS);
        // The first unit stays in the callback until the host's call has either stopped the
        // trigger (the acquisition is being stopped) or taken the device away; then it reads.
        struct Slow {
            velk::sdk::Context* context = nullptr;
            std::atomic<bool> entered{false};
            std::atomic<bool> trigger_stopped{false};
            std::atomic<int> units{0};
            std::atomic<int> read_failures{0};
            static void Fn(velksdk_dev_ctx* h, void* user) {
                auto* self = static_cast<Slow*>(user);
                if (!self->entered.exchange(true))
                    (void)WaitFor([&] { return self->trigger_stopped.load() || self->context->Device() == nullptr; });
                velksdk_acq_tpx3_acq_toa_tot toa{};
                if (velksdk_acq_get_tessiv_packets(h, &toa) != VELKSDK_SUCCESS) ++self->read_failures;
                ++self->units;
            }
        } slow;
        slow.context = &ContextOf(handle_);
        LogCapture log;
        ASSERT_EQ(velksdk_acq_start(handle_, &Slow::Fn, kProcessed, nullptr, &slow), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return slow.entered.load(); })) << Problems(log);
        // The shutter is over: the stop only tells the callback.
        board_->items->SetCommandHandler("TPX_SHUT_STOP", [&slow](const velk::emu::Setup&, std::span<std::uint8_t>) {
            slow.trigger_stopped = true;
            return velk::emu::firmware::Answer::Done();
        });
        if (release) {
            Release(handle_);
            handle_ = nullptr;
        } else {
            EXPECT_EQ(velksdk_dev_close(handle_), VELKSDK_SUCCESS) << Problems(log);
        }
        const int units = slow.units.load();
        EXPECT_GE(units, 1);
        EXPECT_EQ(slow.read_failures, 0) << Problems(log);
        EXPECT_FALSE(log.Has(velk::log::kError, "Device pointer 'device' is invalid.")) << Problems(log);
        EXPECT_EQ(log.Count(velk::log::kWarning,
                            std::string("Timepix3 data-driven sorted ToA+ToT acquisition is still running: it is "
                                        "stopped before ") +
                                (release ? "the context is released." : "the device is closed.")),
                  1u)
            << Problems(log);
        // Every thread of the acquisition was joined: nothing is handed over any more.
        EXPECT_TRUE(velk::testing::ThreadCountReaches("Processing", 0));
        EXPECT_EQ(slow.units.load(), units);
    }
};

TEST_F(CloseWhileRunningTest, CloseStopsTheRunningAcquisitionFirst) { EndWhileTheCallbackRuns(false); }

TEST_F(CloseWhileRunningTest, ReleaseStopsTheRunningAcquisitionFirst) { EndWhileTheCallbackRuns(true); }

}  // namespace
}  // namespace capitest
