// The legacy functions called from the data callback or while an acquisition runs, on the emulated
// Vorn board: closing, deleting and powering are refused, and the context goes on working.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "legacy_fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"

namespace legacytest {
namespace {

using velk::testing::LogCapture;
using velk::testing::WaitFor;

class LegacyCallRulesTest : public LegacyTest {
protected:
    // The Vorn board opened with every unit powered, in a Timepix2 mode; the names of its units.
    velk_ctx* Powered() {
        board_ = Plug(boards::BoardKind::Vorn);
        for (const auto& monitor : board_->items->Monitors())
            if (monitor.name.starts_with("PG_")) board_->items->SetMonitorValue(monitor.name, 1.0f);
        velk_ctx* ctx = OpenCtx();
        int count = 0;
        EXPECT_EQ(velk_board_count(ctx, &count), 0);
        for (int i = 0; i < count; ++i) {
            const char* name = nullptr;
            EXPECT_EQ(velk_board_id(ctx, i, &name), 0);
            units_.emplace_back(name != nullptr ? name : "");
            EXPECT_EQ(velk_board_power_on(ctx, units_.back().c_str()), 0) << units_.back();
        }
        EXPECT_EQ(velk_chip_mode_select(ctx, "tpx2-cont-evcount-8bit"), 0);
        return ctx;
    }
    bool AllPowered(velk_ctx* ctx) {
        for (const std::string& unit : units_) {
            int powered = 0;
            if (velk_board_is_powered(ctx, unit.c_str(), &powered) != 0 || powered != 1) return false;
        }
        return !units_.empty();
    }

    std::shared_ptr<boards::ReadoutBoard> board_;
    std::vector<std::string> units_;
};

struct Inside {
    velk_ctx* ctx = nullptr;
    std::string unit;
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> answers;
    std::atomic<int> calls{0};

    static void Fn(velk_acq_data*, void* user) {
        auto* self = static_cast<Inside*>(user);
        if (self->calls.load() == 0) {
            std::lock_guard lock(self->mutex);
            self->answers.emplace_back("close", velk_dev_close(self->ctx));
            self->answers.emplace_back("delete", velk_ctx_delete(self->ctx));
            self->answers.emplace_back("power off", velk_board_power_off(self->ctx, self->unit.c_str()));
        }
        ++self->calls;
    }
};

// Inside the data callback ("Consumer" thread) closing, deleting the context and powering a unit
// down are refused (-2, with the C interface's line); the acquisition ends normally and the
// context stays open, powered and usable.
TEST_F(LegacyCallRulesTest, TheDataCallbackCannotCloseDeleteOrPowerOff) {
    velk_ctx* ctx = Powered();
    ASSERT_TRUE(AllPowered(ctx));
    ASSERT_EQ(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), 0);
    // A 10 s shutter that passes in 1 ms: the end's window (the shutter and 0.1 s) holds on a
    // loaded machine.
    board_->tpx2->SetTimeScale(velk::testing::kLongShutterTimeScale);
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, velk::testing::kLongShutter), 0);
    Inside inside;
    inside.ctx = ctx;
    inside.unit = units_.back();
    LogCapture log;
    ASSERT_EQ(velk_acq_set_data_callback(ctx, "1", &Inside::Fn, &inside), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    ASSERT_EQ(velk_trigger(ctx), 0);
    ASSERT_TRUE(WaitFor([&] { return inside.calls >= 1; }));
    ASSERT_EQ(velk_acq_end(ctx, "1"), 0);

    ASSERT_EQ(inside.answers.size(), 3u);
    for (const auto& [call, rc] : inside.answers)
        EXPECT_EQ(rc, -2) << call;
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot close the device from inside the acquisition callback."));
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot release the context from inside the acquisition callback."));
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot power down a unit from inside the acquisition callback."));
    int opened = 0;
    EXPECT_EQ(velk_dev_is_opened(ctx, &opened), 0);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(AllPowered(ctx));
}

// While an acquisition runs, powering a unit down is refused (-2) and the unit stays powered;
// after the end it works.
TEST_F(LegacyCallRulesTest, PowerOffIsRefusedWhileAnAcquisitionRuns) {
    velk_ctx* ctx = Powered();
    // The hardware stops the shutter: the acquisition runs until it is aborted.
    ASSERT_EQ(velk_trigger_mode_select(ctx, "hardware-start-hardware-stop:edge"), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    LogCapture log;
    EXPECT_EQ(velk_board_power_off(ctx, units_.back().c_str()), -2);
    EXPECT_TRUE(log.Has(velk::log::kError, "Cannot power down a unit while an acquisition is running."));
    EXPECT_TRUE(AllPowered(ctx));
    ASSERT_EQ(velk_acq_abort(ctx, "1"), 0);
    ASSERT_EQ(velk_acq_end(ctx, "1"), 0);
    EXPECT_EQ(velk_board_power_off(ctx, units_.back().c_str()), 0);
}

// Deleting the context while an acquisition runs stops the acquisition first: the call succeeds
// and leaves no acquisition thread behind.
TEST_F(LegacyCallRulesTest, DeleteDuringARunningAcquisition) {
    velk_ctx* ctx = Powered();
    ASSERT_EQ(velk_trigger_mode_select(ctx, "hardware-start-hardware-stop:edge"), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    LogCapture log;
    Delete(ctx);
    EXPECT_TRUE(velk::testing::ThreadCountReaches("Consumer", 0));
    EXPECT_EQ(log.Count(velk::log::kWarning, "is still running: it is stopped before the context is released."), 1u);
}

}  // namespace
}  // namespace legacytest
