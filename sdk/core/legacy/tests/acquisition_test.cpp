// The legacy acquisition functions on the emulated Vorn board: channels, the record the data
// callback reads, and its lifetime while an acquisition runs.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "legacy_context.hpp"
#include "legacy_fixture.hpp"
#include "velk/emu/bus.hpp"
#include "velk/emu/firmware/answer.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/reply.hpp"
#include "velk/testing/wait.hpp"

namespace legacytest {
namespace {

using velk::testing::WaitFor;

struct Units {
    std::mutex mutex;
    std::vector<std::vector<uint16_t>> frames;
    std::vector<uint64_t> raw_sizes;
    std::vector<uint64_t> counts;
    std::atomic<int> calls{0};

    static void Fn(velk_acq_data* data, void* user) {
        auto* self = static_cast<Units*>(user);
        uint64_t count = 0, size = 0;
        const uint8_t* raw = nullptr;
        const uint16_t* frames = nullptr;
        EXPECT_EQ(velk_acq_tpx2_get_frame_count(data, &count), 0);
        EXPECT_EQ(velk_acq_raw_get_data(data, &raw, &size), 0);
        EXPECT_EQ(velk_acq_tpx2_get_event_frames(data, &frames), 0);
        const void* packets = nullptr;
        EXPECT_EQ(velk_acq_tpx3_get_packets(data, &packets), -2);
        std::lock_guard lock(self->mutex);
        self->counts.push_back(count);
        self->raw_sizes.push_back(raw != nullptr ? size : 0);
        self->frames.emplace_back();
        if (frames != nullptr && count > 0) self->frames.back().assign(frames, frames + 256 * 256 * count);
        ++self->calls;
    }
};

class LegacyAcquisitionTest : public LegacyTest {
protected:
    velk_ctx* Powered(boards::BoardKind kind = boards::BoardKind::Vorn, const char* mode = "tpx2-cont-evcount-8bit") {
        board_ = Plug(kind);
        // Shutters of kLongShutter pass in 1 ms: the end's await (the shutter and 0.1 s of real
        // time) keeps its window on a loaded machine.
        if (board_->tpx2) board_->tpx2->SetTimeScale(velk::testing::kLongShutterTimeScale);
        for (const auto& monitor : board_->items->Monitors())
            if (monitor.name.starts_with("PG_")) board_->items->SetMonitorValue(monitor.name, 1.0f);
        velk_ctx* ctx = OpenCtx();
        int units = 0;
        EXPECT_EQ(velk_board_count(ctx, &units), 0);
        for (int i = 0; i < units; ++i) {
            const char* name = nullptr;
            EXPECT_EQ(velk_board_id(ctx, i, &name), 0);
            EXPECT_EQ(velk_board_power_on(ctx, std::string(name).c_str()), 0) << name;
        }
        EXPECT_EQ(velk_chip_mode_select(ctx, mode), 0);
        return ctx;
    }

    std::shared_ptr<boards::ReadoutBoard> board_;
};

TEST_F(LegacyAcquisitionTest, FramesAndRawDataByChannel) {
    velk_ctx* ctx = Powered();
    ASSERT_EQ(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), 0);
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, velk::testing::kLongShutter), 0);
    Units processed;
    ASSERT_EQ(velk_acq_set_data_callback(ctx, "1", &Units::Fn, &processed), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    ASSERT_EQ(velk_trigger(ctx), 0);
    ASSERT_TRUE(WaitFor([&] { return processed.calls >= 1; }));
    ASSERT_EQ(velk_acq_end(ctx, "1"), 0);
    EXPECT_EQ(ctx->acq, nullptr);
    const auto units = board_->tpx2->StreamUnits();
    ASSERT_EQ(units.size(), 1u);
    ASSERT_EQ(processed.calls, 1);
    EXPECT_EQ(processed.counts[0], 1u);
    EXPECT_EQ(processed.frames[0], units[0].frame.pixels);
    uint64_t bytes = 0;
    for (const auto& t : units[0].transfers)
        bytes += t.size();
    EXPECT_EQ(processed.raw_sizes[0], bytes);

    // "raw": the raw bytes only.
    Units raw;
    ASSERT_EQ(velk_acq_set_data_callback(ctx, "raw", &Units::Fn, &raw), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "raw"), 0);
    ASSERT_EQ(velk_trigger(ctx), 0);
    ASSERT_TRUE(WaitFor([&] { return raw.calls >= 1; }));
    ASSERT_EQ(velk_acq_end(ctx, "raw"), 0);
    EXPECT_EQ(raw.counts[0], 0u);
    EXPECT_TRUE(raw.frames[0].empty());
    EXPECT_GT(raw.raw_sizes[0], 0u);

    EXPECT_EQ(velk_acq_begin(ctx, "x"), -5);  // no mode flags
    EXPECT_EQ(velk_acq_set_data_callback(ctx, "x", &Units::Fn, &raw), -5);
    EXPECT_EQ(velk_acq_abort(ctx, "x"), -5);
}

TEST_F(LegacyAcquisitionTest, ARunningAcquisitionKeepsItsRecord) {
    velk_ctx* ctx = Powered();
    // The hardware stops the shutter: the acquisition runs until it is aborted.
    ASSERT_EQ(velk_trigger_mode_select(ctx, "hardware-start-hardware-stop:edge"), 0);
    Units first, second;
    ASSERT_EQ(velk_acq_set_data_callback(ctx, "1", &Units::Fn, &first), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    velk_acq_data* running = ctx->acq;
    ASSERT_NE(running, nullptr);

    ASSERT_EQ(velk_acq_set_data_callback(ctx, "raw", &Units::Fn, &second), 0);
    EXPECT_EQ(velk_acq_begin(ctx, "raw"), -2);
    EXPECT_EQ(ctx->acq, running);
    EXPECT_EQ(running->user, &first);
    EXPECT_EQ(running->flags, 3u);

    // A wrong channel neither waits nor frees the record the acquisition writes.
    EXPECT_EQ(velk_acq_end(ctx, "x"), -5);
    EXPECT_EQ(ctx->acq, running);
    ASSERT_EQ(velk_acq_abort(ctx, "1"), 0);
    EXPECT_EQ(ctx->acq, running);  // the abort keeps the record
    ASSERT_EQ(velk_acq_end(ctx, "1"), 0);
    EXPECT_EQ(ctx->acq, nullptr);
    EXPECT_EQ(second.calls, 0);

    // A new acquisition starts with the new settings (the hardware-stop mode left the duration at
    // 0: it is set again before the mode that needs it).
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, velk::testing::kLongShutter), 0);
    ASSERT_EQ(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "raw"), 0);
    ASSERT_EQ(velk_trigger(ctx), 0);
    ASSERT_TRUE(WaitFor([&] { return second.calls >= 1; }));
    EXPECT_EQ(velk_acq_end(ctx, "raw"), 0);
}

// A shutter that is never fired: the end fails at the await's time-out (-2) and nothing runs
// afterwards; the next acquisition works.
TEST_F(LegacyAcquisitionTest, AnEndThatTimesOutFails) {
    velk_ctx* ctx = Powered();
    ASSERT_EQ(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), 0);
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, 0.001f), 0);
    Units units;
    ASSERT_EQ(velk_acq_set_data_callback(ctx, "1", &Units::Fn, &units), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    EXPECT_EQ(velk_acq_end(ctx, "1"), -2);
    EXPECT_EQ(units.calls, 0);
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, velk::testing::kLongShutter), 0);
    ASSERT_EQ(velk_acq_begin(ctx, "1"), 0);
    ASSERT_EQ(velk_trigger(ctx), 0);
    ASSERT_TRUE(WaitFor([&] { return units.calls >= 1; }));
    EXPECT_EQ(velk_acq_end(ctx, "1"), 0);
    EXPECT_EQ(ctx->acq, nullptr);
}

// What the first data unit saw of the context's record, through the getter that reads it.
struct FirstUnit {
    velk_ctx* ctx = nullptr;
    std::atomic<bool> begun{false};  // velk_acq_begin has returned
    std::atomic<int> calls{0};
    std::atomic<int> before_begun{0};  // units that came before velk_acq_begin returned
    std::atomic<int> failed{0};        // the getter found no record
    static void Fn(velk_acq_data* data, void* user) {
        auto* self = static_cast<FirstUnit*>(user);
        uint32_t count = 99;
        if (velk_acq_meta_get_tdc_info(self->ctx, &count) != 0) ++self->failed;
        uint64_t packets = 0;
        EXPECT_EQ(velk_acq_tpx3_get_packet_count(data, &packets), 0);
        if (!self->begun) ++self->before_begun;
        ++self->calls;
    }
};

// With a hardware-start trigger the first unit may come before velk_acq_begin returns: here the
// board holds back its answer to the clock synchronisation, the last step of the start, until the
// shutter's first unit has been handed over. The callback already finds the context's record in
// place. Then a refused start (one is running) leaves the running acquisition's record as it was.
TEST_F(LegacyAcquisitionTest, TheRecordIsInPlaceBeforeTheFirstUnit) {
    velk_ctx* ctx = Powered(boards::BoardKind::HalvexTpx3, "tpx3-toa-tot-dd");
    board_->tpx3->SetStreamSettings({.seed = 3, .hit_rate = 1e7});
    // The shutter is the trigger's 40,000 ticks; the configured duration gives the end its window.
    board_->tpx3->SetTimeScale(velk::testing::kLongShutterTimeScale);
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, velk::testing::kLongShutter), 0);
    ASSERT_EQ(velk_trigger_mode_select(ctx, "hardware-start-shutter-duration"), 0);
    FirstUnit first;
    first.ctx = ctx;
    ASSERT_EQ(velk_acq_set_data_callback(ctx, "1", &FirstUnit::Fn, &first), 0);
    // The board holds back its answer to the clock synchronisation until the first unit has come.
    struct Sync {
        std::atomic<bool> asked{false};
        std::atomic<bool> answer{false};
    };
    auto sync = std::make_shared<Sync>();
    ASSERT_TRUE(board_->items->SetCommandHandler("TPX_T0_SYNC", [sync](const velk::emu::Setup&, std::span<uint8_t>) {
        sync->asked = true;
        if (!sync->answer) return velk::emu::firmware::Answer::With(velk::emu::Reply::Nak());
        return velk::emu::firmware::Answer::Done();
    }));
    std::thread shutter([&] {
        // The shutter opens while the host waits for the answer, which comes after the first unit.
        if (WaitFor([&] { return sync->asked.load(); })) {
            EXPECT_TRUE(board_->tpx3->FireExternalTrigger(40000));
            EXPECT_TRUE(WaitFor([&] { return first.calls.load() >= 1; }));
        }
        sync->answer = true;
        if (const auto device = board_->PluggedDevice()) device->Wake(0);
    });
    EXPECT_EQ(velk_acq_begin(ctx, "1"), 0);
    first.begun = true;
    shutter.join();
    ASSERT_TRUE(WaitFor([&] { return first.calls.load() >= 1; }));
    EXPECT_EQ(first.failed, 0);
    EXPECT_GE(first.before_begun, 1);
    velk_acq_data* running = ctx->acq;
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(running->user, &first);

    EXPECT_EQ(velk_acq_begin(ctx, "raw"), -2);
    EXPECT_EQ(ctx->acq, running);
    // The hardware-start trigger runs until it is stopped.
    EXPECT_EQ(velk_acq_abort(ctx, "1"), 0);
    EXPECT_EQ(velk_acq_end(ctx, "1"), 0);
    EXPECT_EQ(ctx->acq, nullptr);
}

TEST_F(LegacyAcquisitionTest, RecordGettersAndUnsupportedOnes) {
    velk_acq_data data{};
    uint64_t tdcs[2][3] = {{1, 2, 3}, {4, 5, 6}};
    velksdk_acq_tpx3_tdc_toa lists[2] = {{tdcs[0], 3}, {tdcs[1], 2}};
    uint64_t count = 7;
    const uint64_t* values = nullptr;
    EXPECT_EQ(velk_acq_meta_get_tdc_toas(&data, 0, &values), -2);  // no TDC lists
    EXPECT_EQ(velk_acq_tpx3_get_binned_itots_count(&data, &count), -2);
    EXPECT_EQ(velk_acq_tpx3_get_binned_hitcounters(&data, &values), -2);
    EXPECT_EQ(count, 7u);
    data.toa_tot.tdcs = lists;
    data.toa_tot.tdc_count = 2;
    ASSERT_EQ(velk_acq_meta_get_tdc_toas_count(&data, 1, &count), 0);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(velk_acq_meta_get_tdc_toas(&data, 0, &values), 0);
    EXPECT_EQ(values, tdcs[0]);
    EXPECT_EQ(velk_acq_meta_get_tdc_toas(&data, -1, &values), -3);
    EXPECT_EQ(velk_acq_meta_get_tdc_toas(&data, 2, &values), -3);
    EXPECT_EQ(velk_acq_meta_get_tdc_toas_count(&data, 2, &count), -3);

    // The unsupported getters write nothing.
    const uint16_t* frames = nullptr;
    const uint32_t* words = nullptr;
    count = 7;
    EXPECT_EQ(velk_acq_tpx_get_frame_count(&data, &count), -2);
    EXPECT_EQ(velk_acq_tpx3_get_vec_length(&data, &count), -2);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(velk_acq_tpx_get_frames(&data, &frames), -2);
    EXPECT_EQ(velk_acq_tpx2_get_toa_frames(&data, &frames), -2);
    EXPECT_EQ(frames, nullptr);
    EXPECT_EQ(velk_acq_tpx3_get_toa_vec(&data, &values), -2);
    EXPECT_EQ(velk_acq_tpx3_get_event_vec(&data, &values), -2);
    EXPECT_EQ(values, tdcs[0]);
    EXPECT_EQ(velk_acq_tpx3_get_tot_vec(&data, &words), -2);
    EXPECT_EQ(velk_acq_tpx3_get_itot_vec(&data, &words), -2);
    EXPECT_EQ(velk_acq_tpx3_get_pixel_address_vec(&data, &words), -2);
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(velk_acq_tpx3_get_toa_vec(nullptr, &values), -3);
    EXPECT_EQ(velk_acq_tpx3_get_toa_vec(&data, nullptr), -3);
    const char* text = "untouched";
    velk_ctx* ctx = NewCtx();
    EXPECT_EQ(velk_acq_get_last_error(ctx, &text), -2);
    EXPECT_EQ(velk_acq_get_last_error(nullptr, &text), -3);
    EXPECT_STREQ(text, "untouched");
    uint32_t tdc = 9;
    EXPECT_EQ(velk_acq_meta_get_tdc_info(ctx, &tdc), -3);  // no record
    EXPECT_EQ(tdc, 9u);
}

}  // namespace
}  // namespace legacytest
