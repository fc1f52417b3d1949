// Acquisitions through the C functions on the emulated read-out boards: every result kind against
// the generator's truth, the raw buffers, start, await and abort, and what the callback may call.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api_acquisition.hpp"
#include "capi_fixture.hpp"
#include "velk/emu/firmware/answer.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx3_data_driven.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/streamgen/tpx3_dd.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"

namespace capitest {
namespace {

namespace chips = velk::emu::firmware::chips;
namespace sg = velk::streamgen::tpx3;
namespace acq = velk::sdk::acquisition;
using OpMode = velk::sdk::ITimepixChip::OpMode;
using velk::testing::LogCapture;

constexpr auto kRawProcessed = static_cast<velksdk_acq_mode_flag>(VELKSDK_ACQ_MODE_RAW | VELKSDK_ACQ_MODE_PROCESSED);

bool ByToa(const sg::Hit& a, const sg::Hit& b) { return a.toa < b.toa; }
bool ByTime(const sg::Hit& a, const sg::Hit& b) {
    return std::tie(a.toa, a.address, a.tot) < std::tie(b.toa, b.address, b.tot);
}

// What the host callback saw, read through the C readers only.
struct Seen {
    std::mutex mutex;
    velksdk_dev_ctx* handle = nullptr;
    std::vector<std::vector<sg::Hit>> units;  // ToA/ToT: per unit, its hits
    std::vector<std::uint64_t> shutter_times;
    std::array<std::vector<std::uint64_t>, 3> tdc;  // data-driven: the three TDC lists
    std::vector<std::uint64_t> tdc_counts;
    std::vector<std::vector<velksdk_acq_pellory>> pellory;
    std::vector<std::vector<std::uint16_t>> frames;  // Timepix2
    std::vector<std::uint64_t> evcounts, itots;      // binned and summed
    std::vector<std::vector<sg::BinPixel>> bin_pixels;
    std::uint64_t raw_bytes = 0;
    std::uint64_t raw_buffers = 0;
    int errors = 0;  // a reader failed where it should not
    // Answers of the calls the callback makes besides the readers.
    std::vector<int> await_inside, start_inside, mismatch;
    bool abort_inside = false;
    std::vector<int> abort_inside_rc;

    static void Fn(velksdk_dev_ctx* handle, void* user) { static_cast<Seen*>(user)->Take(handle); }

    void Take(velksdk_dev_ctx* h) {
        std::lock_guard lock(mutex);
        const velksdk_acq_raw_data* raw = nullptr;
        std::uint64_t n = 0;
        if (velksdk_acq_get_raw_data(h, &raw, &n) != VELKSDK_SUCCESS) ++errors;
        raw_buffers += n;
        for (std::uint64_t i = 0; i < n; ++i)
            raw_bytes += raw[i].length;

        velksdk_acq_tpx3_acq_toa_tot toa{};
        if (velksdk_acq_get_tessiv_packets(h, &toa) == VELKSDK_SUCCESS) {
            std::vector<sg::Hit> hits;
            for (std::uint64_t i = 0; i < toa.packet_count; ++i)
                hits.push_back({toa.packets[i].address, toa.packets[i].tot, toa.packets[i].toa});
            units.push_back(std::move(hits));
            shutter_times.push_back(toa.shutter_time);
            tdc_counts.push_back(toa.tdc_count);
            for (std::uint64_t t = 0; t < toa.tdc_count && t < 3; ++t)
                tdc[t].insert(tdc[t].end(), toa.tdcs[t].timestamps, toa.tdcs[t].timestamps + toa.tdcs[t].count);
            // Another reader of this unit answers with a mismatch and clears its output.
            const velksdk_acq_pellory* p = reinterpret_cast<const velksdk_acq_pellory*>(1);
            std::uint64_t c = 99;
            mismatch.push_back(velksdk_acq_get_pellory_packets(h, &p, &c));
            if (p != nullptr || c != 0) ++errors;
        }
        const velksdk_acq_pellory* pel = nullptr;
        std::uint64_t pel_count = 0;
        if (velksdk_acq_get_pellory_packets(h, &pel, &pel_count) == VELKSDK_SUCCESS)
            pellory.emplace_back(pel, pel + pel_count);
        const velksdk_acq_tpx2_frame* frames_in = nullptr;
        std::uint64_t frame_count = 0;
        if (velksdk_acq_get_tpx2_frames(h, &frames_in, &frame_count) == VELKSDK_SUCCESS) {
            for (std::uint64_t i = 0; i < frame_count; ++i)
                frames.emplace_back(frames_in[i].pixels, frames_in[i].pixels + frames_in[i].pixel_count);
            // Another reader of this unit answers with a mismatch and clears its output.
            velksdk_acq_tpx3_acq_toa_tot other;
            std::memset(&other, 0xAB, sizeof other);
            mismatch.push_back(velksdk_acq_get_tessiv_packets(h, &other));
            const velksdk_acq_tpx3_acq_toa_tot zero{};
            if (std::memcmp(&other, &zero, sizeof other) != 0) ++errors;
        }
        velksdk_acq_tpx3_evcount_fragment ev{};
        if (velksdk_acq_get_tpx3_evcount_fragment(h, &ev) == VELKSDK_SUCCESS)
            evcounts.insert(evcounts.end(), ev.binned_evcounts, ev.binned_evcounts + ev.count);
        velksdk_acq_tpx3_itot_fragment it{};
        if (velksdk_acq_get_tpx3_itot_fragment(h, &it) == VELKSDK_SUCCESS)
            itots.insert(itots.end(), it.binned_itots, it.binned_itots + it.count);
        velksdk_tpx3_acq_itot_evcount_bins bins{};
        if (velksdk_acq_get_pellory_bins(h, &bins) == VELKSDK_SUCCESS) {
            evcounts.insert(evcounts.end(), bins.evcount_fragment.binned_evcounts,
                            bins.evcount_fragment.binned_evcounts + bins.evcount_fragment.count);
            itots.insert(itots.end(), bins.itot_fragment.binned_itots,
                         bins.itot_fragment.binned_itots + bins.itot_fragment.count);
            for (std::uint64_t b = 0; b < bins.bin_count; ++b) {
                std::vector<sg::BinPixel> bin;
                for (std::uint64_t k = 0; k < bins.bins[b].count; ++k)
                    bin.push_back({bins.bins[b].packets[k].address, bins.bins[b].packets[k].count,
                                   bins.bins[b].packets[k].itot});
                std::sort(bin.begin(), bin.end(), [](const auto& x, const auto& y) { return x.address < y.address; });
                bin_pixels.push_back(std::move(bin));
            }
        }
        await_inside.push_back(velksdk_acq_await_end(h));
        start_inside.push_back(velksdk_acq_start(h, nullptr, kProcessed, nullptr, nullptr));
        if (abort_inside) abort_inside_rc.push_back(velksdk_acq_abort(h));
    }
    std::size_t Units() {
        std::lock_guard lock(mutex);
        return units.size();
    }
    std::size_t Hits() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& unit : units)
            n += unit.size();
        return n;
    }
    std::size_t Frames() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::size_t Pellories() {
        std::lock_guard lock(mutex);
        return pellory.size();
    }
    std::size_t Bins() {
        std::lock_guard lock(mutex);
        return std::max(evcounts.size(), itots.size());
    }
};

class AcquisitionTest : public CapiTest {
protected:
    void TearDown() override {
        if (handle_ != nullptr) (void)velksdk_dev_close(handle_);
        CapiTest::TearDown();
        EXPECT_TRUE(velk::testing::ThreadCountReaches("Processing", 0));
        EXPECT_TRUE(velk::testing::ThreadCountReaches("Tpx3Consumer", 0));
    }

    // Plugs a board whose rails report power-good, opens it through the C functions and powers it.
    void OpenBoard(boards::BoardKind kind, bool power = true) {
        board_ = boards::MakeBoard(kind, {.serial = "EMU00001"});
        for (const auto& monitor : board_->items->Monitors())
            if (monitor.name.starts_with("PG_")) board_->items->SetMonitorValue(monitor.name, 1.0f);
        plugged_ = bus().Plug(board_);
        handle_ = NewContext();
        ASSERT_EQ(velksdk_dev_open(handle_), VELKSDK_SUCCESS);
        if (power) {
            ASSERT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
        }
    }
    velk::sdk::SdkDevice& Device() { return *ContextOf(handle_).Device(); }
    void SetMode(OpMode mode) {
        ASSERT_EQ(velksdk_chip_set_mode(handle_, static_cast<velksdk_chip_mode>(mode)), VELKSDK_SUCCESS);
    }
    velksdk_err_code Trigger(velksdk_trigger_mode mode, float seconds) {
        const velksdk_trigger_config config{mode, seconds};
        return velksdk_trigger_configure(handle_, &config);
    }
    std::vector<chips::Tpx3StreamUnit> Units() const { return board_->tpx3->StreamUnits(); }
    // No acquisition module runs; then the board is closed, released and unplugged for the next case.
    void ExpectIdleAndUnplug() {
        for (velk::sdk::acquisition::IAcquisition* module :
             Device().ModulesOfType<velk::sdk::acquisition::IAcquisition>())
            EXPECT_FALSE(module->IsRunning()) << module->Name();
        ASSERT_EQ(velksdk_dev_close(handle_), VELKSDK_SUCCESS);
        Release(handle_);
        handle_ = nullptr;
        plugged_->Unplug();
    }
    void LongShutters() {
        if (board_->tpx3) board_->tpx3->SetTimeScale(velk::testing::kLongShutterTimeScale);
        if (board_->tpx2) board_->tpx2->SetTimeScale(velk::testing::kLongShutterTimeScale);
    }

    std::shared_ptr<boards::ReadoutBoard> board_;
    std::shared_ptr<velk::emu::Device> plugged_;
    velksdk_dev_ctx* handle_ = nullptr;
};

// A 10 s shutter in emulated time that passes in 1 ms: the await's window (the shutter and 0.1 s of
// real time) holds on a loaded machine. LongShutters() speeds the board's time up.
constexpr float kShutter = velk::testing::kLongShutter;

// Sorted data-driven ToA/ToT over one internal shutter: every hit in time order, the shutter start,
// the three TDC lists and the raw bytes equal the stream's; inside the callback awaiting is
// refused with BAD_STATE and a log line, a second start is refused as busy, another reader is a
// mismatch; outside it every reader fails and hands out nothing.
TEST_F(AcquisitionTest, SortedToaTotEqualsTheTruthAndTheCallbackMayOnlyReadAndAbort) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    LogSink& sink = NewSink();
    sink.Attach(handle_);
    SetMode(OpMode::ToAToTS);
    LongShutters();
    board_->tpx3->SetStreamSettings({.seed = 5, .hit_rate = 2e3, .tdc_rate = 50, .max_disorder = 3200});
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    Seen seen;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kRawProcessed, nullptr, &seen), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    // The shutter's hits are handed over first: the await's window is for the readout's end.
    ASSERT_TRUE(board_->tpx3->AwaitShutters(velk::testing::kWaitBound));
    ASSERT_TRUE(velk::testing::WaitFor([&] { return seen.Hits() >= Units().at(0).dd.hits.size(); }));
    ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);

    const auto units = Units();
    ASSERT_EQ(units.size(), 1u);
    ASSERT_TRUE(units[0].error.empty()) << units[0].error;
    std::vector<sg::Hit> truth = units[0].dd.SortedHits();
    ASSERT_GT(truth.size(), 1000u);
    std::vector<sg::Hit> got;
    for (const auto& unit : seen.units) {
        EXPECT_TRUE(std::is_sorted(unit.begin(), unit.end(), ByToa));
        got.insert(got.end(), unit.begin(), unit.end());
    }
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), ByToa));
    std::sort(got.begin(), got.end(), ByTime);
    std::sort(truth.begin(), truth.end(), ByTime);
    EXPECT_TRUE(got == truth) << got.size() << " hits, truth " << truth.size();
    for (std::size_t t = 0; t < 3; ++t) {
        std::vector<std::uint64_t> want = units[0].dd.shutters.at(0).tdc[t];
        std::vector<std::uint64_t> have = seen.tdc[t];
        std::sort(want.begin(), want.end());
        std::sort(have.begin(), have.end());
        EXPECT_EQ(have, want) << "TDC " << t;
    }
    for (std::uint64_t n : seen.tdc_counts)
        EXPECT_EQ(n, 3u);
    for (std::uint64_t s : seen.shutter_times)
        EXPECT_EQ(s, units[0].dd.shutters.at(0).start);
    EXPECT_EQ(seen.raw_bytes, units[0].bytes.size());
    EXPECT_EQ(seen.errors, 0);
    ASSERT_FALSE(seen.await_inside.empty());
    for (int rc : seen.await_inside)
        EXPECT_EQ(rc, VELKSDK_ERR_BAD_STATE);
    for (int rc : seen.start_inside)
        EXPECT_EQ(rc, VELKSDK_ERR_EBUSY);
    for (int rc : seen.mismatch)
        EXPECT_EQ(rc, VELKSDK_ERR_EFAULT);
    sink.Sync();
    EXPECT_TRUE(sink.Has(VELKSDK_LOG_ERROR, "Cannot await the end of the acquisition from inside its callback."));
    EXPECT_TRUE(sink.Has(VELKSDK_LOG_ERROR, "Mismatch data reading."));

    // Outside the callback: errors, and nothing of the last unit.
    velksdk_acq_tpx3_acq_toa_tot toa;
    std::memset(&toa, 0xAB, sizeof toa);
    EXPECT_EQ(velksdk_acq_get_tessiv_packets(handle_, &toa), VELKSDK_ERR_EFAULT);
    const velksdk_acq_tpx3_acq_toa_tot zero{};
    EXPECT_EQ(std::memcmp(&toa, &zero, sizeof toa), 0);
    const velksdk_acq_raw_data* raw = nullptr;
    std::uint64_t count = 7;
    EXPECT_EQ(velksdk_acq_get_raw_data(handle_, &raw, &count), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(raw, nullptr);
    const velksdk_acq_tpx2_frame* frames = nullptr;
    EXPECT_EQ(velksdk_acq_get_tpx2_frames(handle_, &frames, &count), VELKSDK_ERR_EFAULT);
    sink.Sync();
    EXPECT_TRUE(sink.Has(VELKSDK_LOG_ERROR, "There are no acquisition data."));
    EXPECT_TRUE(sink.Has(VELKSDK_LOG_ERROR, "There are no raw acquisition data."));
}

// Unsorted data-driven ToA/ToT with an external start/stop trigger fired by the emulator: three
// shutters arrive in stream order, the readout has no end of its own and the abort ends it.
TEST_F(AcquisitionTest, UnsortedToaTotOverExternalShuttersUntilTheAbort) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    SetMode(OpMode::ToAToTDD);
    board_->tpx3->SetStreamSettings({.seed = 9, .hit_rate = 1e7});
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_EXT_STOP_EDGE, 0.0f), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_trigger_now(handle_), VELKSDK_ERR_EINVAL);
    Seen seen;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &seen), VELKSDK_SUCCESS);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(board_->tpx3->FireExternalTrigger(20000));
    board_->tpx3->AwaitShutters(velk::testing::kWaitBound);
    ASSERT_TRUE(velk::testing::WaitFor([&] { return seen.Units() >= 3; }));
    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);

    const auto units = Units();
    ASSERT_EQ(units.size(), 3u);
    std::vector<sg::Hit> truth, got;
    for (const auto& unit : units) {
        EXPECT_TRUE(unit.external);
        truth.insert(truth.end(), unit.dd.hits.begin(), unit.dd.hits.end());
    }
    for (const auto& unit : seen.units)
        got.insert(got.end(), unit.begin(), unit.end());
    EXPECT_TRUE(got == truth) << got.size() << " hits, truth " << truth.size();
    // Without the RAW flag the units keep no raw buffers.
    EXPECT_EQ(seen.raw_buffers, 0u);
    EXPECT_EQ(seen.errors, 0);
}

// The frame-based Timepix3 kinds: a ToA/ToT frame and an iToT/EvCount frame equal the generator's
// frames (no shutter time, no TDC lists in the frame-based ToA/ToT record).
TEST_F(AcquisitionTest, FrameBasedKindsEqualTheGeneratorsFrames) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    LongShutters();
    board_->tpx3->SetStreamSettings({.seed = 4, .hit_rate = 200});
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);

    SetMode(OpMode::ToAToTFBZS);
    Seen toa;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &toa), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    ASSERT_TRUE(velk::testing::WaitFor([&] { return toa.Units() >= 1; }));
    ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);

    SetMode(OpMode::IToTEvCountZS);
    Seen itot;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &itot), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    ASSERT_TRUE(velk::testing::WaitFor([&] { return itot.Pellories() >= 1; }));
    ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);

    const auto units = Units();
    ASSERT_EQ(units.size(), 2u);
    ASSERT_EQ(toa.units.size(), 1u);
    std::vector<sg::FbToaTotRecord> got;
    for (const auto& h : toa.units[0])
        got.push_back({h.address, h.tot, h.toa});
    const auto truth = units[0].fb.FrameToaTot(0);
    ASSERT_GT(truth.size(), 100u);
    EXPECT_EQ(got, std::vector<sg::FbToaTotRecord>(truth.begin(), truth.end()));
    EXPECT_EQ(toa.tdc_counts, std::vector<std::uint64_t>{0});

    ASSERT_EQ(itot.pellory.size(), 1u);
    std::vector<sg::FbItotEventRecord> got2;
    for (const auto& p : itot.pellory[0])
        got2.push_back({p.address, p.itot, p.evcount});
    const auto truth2 = units[1].fb.FrameItotEvent(0);
    ASSERT_GT(truth2.size(), 100u);
    EXPECT_EQ(got2, std::vector<sg::FbItotEventRecord>(truth2.begin(), truth2.end()));
    EXPECT_EQ(toa.errors + itot.errors, 0);
}

// The three binned kinds over a scan of 3 lines of 16 bins (one 1 ms shutter a line, opened by the
// external trigger): every bin of the truth; the readout ends by itself after the last line.
TEST_F(AcquisitionTest, BinnedKindsEqualTheTruthOfTheirLines) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    // A configured duration of 10 s gives the await 10.1 s; the emulator's shutters last 1 ms.
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    velksdk_acq_params params{};
    params.halbrin = {.width = 16, .height = 3, .dwell_time = 62500};  // 40,000 ticks
    for (const OpMode mode : {OpMode::IToTEvCountBin, OpMode::EvCountImg, OpMode::IToTImg}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SetMode(mode);
        board_->tpx3->SetStreamSettings({.seed = 31, .hit_rate = 1e7, .max_disorder = 3200});
        const std::size_t before = Units().size();
        Seen seen;
        ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, &params, &seen), VELKSDK_SUCCESS);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(board_->tpx3->FireExternalTrigger(40000));
        ASSERT_TRUE(board_->tpx3->AwaitShutters(velk::testing::kWaitBound));
        ASSERT_TRUE(velk::testing::WaitFor([&] { return seen.Bins() >= 48; }));
        ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
        const auto all = Units();
        ASSERT_EQ(all.size(), before + 3);
        std::vector<std::uint64_t> counts, sums;
        std::vector<std::vector<sg::BinPixel>> pixels;
        for (std::size_t u = before; u < all.size(); ++u) {
            const sg::LineBins truth = sg::BinLine(all[u].dd, 0, 40000, 16);
            counts.insert(counts.end(), truth.event_counts.begin(), truth.event_counts.end());
            sums.insert(sums.end(), truth.itot_sums.begin(), truth.itot_sums.end());
            for (const auto& [first, n] : truth.bins) {
                std::vector<sg::BinPixel> bin(truth.pixels.begin() + first, truth.pixels.begin() + first + n);
                std::sort(bin.begin(), bin.end(), [](const auto& x, const auto& y) { return x.address < y.address; });
                pixels.push_back(std::move(bin));
            }
        }
        if (mode != OpMode::IToTImg) {
            EXPECT_EQ(seen.evcounts, counts);
        }
        if (mode != OpMode::EvCountImg) {
            EXPECT_EQ(seen.itots, sums);
        }
        if (mode == OpMode::IToTEvCountBin) {
            EXPECT_TRUE(seen.bin_pixels == pixels);
        }
        EXPECT_EQ(seen.errors, 0);
    }
}

// A readout that a transfer error ended leaves the rest of its data on the board (the board keeps
// what it has not sent); the next start reads it and drops it with a log line before its own
// shutter can open, and that readout gets its own data only. Every Timepix3 kind: the data-driven
// ToA/ToT kinds (the error in the middle of the shutter), the frame-based kinds (on the frame's
// transfer) and the binned kinds (after the first of three lines).
TEST_F(AcquisitionTest, AStartNeverDeliversWhatAnEarlierReadoutLeftOnTheBoard) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    chips::Timepix3Chip& chip = *board_->tpx3;
    const auto fail_after = [&](std::uint64_t bytes) {
        chip.SetStreamFault(chips::StreamFault{.kind = chips::StreamFaultKind::Error,
                                               .after_bytes = chip.StreamBytesSent() + bytes});
    };
    const auto discarded = [](std::uint64_t bytes) {
        return "Discarded " + std::to_string(bytes) + " bytes that an earlier readout left on endpoint 0x81.";
    };
    LongShutters();
    LogCapture log;
    // What the library logged, for a failure's message.
    const auto logged = [&log] {
        std::string all;
        for (const auto& line : log.Lines())
            all += line.second + "\n";
        return all;
    };

    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    for (const OpMode mode : {OpMode::ToAToTS, OpMode::ToAToTDD}) {
        SCOPED_TRACE(static_cast<int>(mode));
        log.Clear();
        SetMode(mode);
        chip.SetStreamSettings({.seed = 61, .hit_rate = 2.5e4});
        fail_after(acq::kDataDrivenBlockSize);
        ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        ASSERT_TRUE(chip.AwaitShutters());
        EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_EFAULT) << logged();
        chip.SetStreamFault(std::nullopt);
        const std::uint64_t left = Units().back().bytes.size() - acq::kDataDrivenBlockSize;

        Seen seen;
        ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &seen), VELKSDK_SUCCESS);
        EXPECT_TRUE(log.Has(velk::log::kWarning, discarded(left))) << logged();
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        ASSERT_TRUE(chip.AwaitShutters());
        const chips::Tpx3StreamUnit unit = Units().back();
        ASSERT_TRUE(velk::testing::WaitFor([&] { return seen.Hits() >= unit.dd.hits.size(); }));
        ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS) << logged();
        std::vector<sg::Hit> got;
        for (const auto& u : seen.units)
            got.insert(got.end(), u.begin(), u.end());
        std::vector<sg::Hit> truth = unit.dd.hits;
        std::sort(got.begin(), got.end(), ByTime);
        std::sort(truth.begin(), truth.end(), ByTime);
        EXPECT_TRUE(got == truth) << got.size() << " hits, truth " << truth.size();
        for (const std::uint64_t t : seen.shutter_times)
            EXPECT_EQ(t, unit.dd.shutters.at(0).start);
    }

    for (const OpMode mode : {OpMode::ToAToTFBZS, OpMode::IToTEvCountZS}) {
        SCOPED_TRACE(static_cast<int>(mode));
        log.Clear();
        SetMode(mode);
        chip.SetStreamSettings({.seed = 62, .hit_rate = 4e3});
        fail_after(0);
        ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        ASSERT_TRUE(chip.AwaitShutters());
        EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_EFAULT) << logged();
        chip.SetStreamFault(std::nullopt);
        const std::uint64_t left = Units().back().bytes.size();

        Seen seen;
        ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &seen), VELKSDK_SUCCESS);
        EXPECT_TRUE(log.Has(velk::log::kWarning, discarded(left))) << logged();
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        // The await's window is the shutter and 0.1 s: a slow (sanitized) build needs the frame first.
        ASSERT_TRUE(chip.AwaitShutters());
        ASSERT_TRUE(velk::testing::WaitFor([&] {
            std::lock_guard lock(seen.mutex);
            return seen.units.size() + seen.pellory.size() >= 1;
        }));
        ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS) << logged();
        const chips::Tpx3StreamUnit unit = Units().back();
        if (mode == OpMode::ToAToTFBZS) {
            ASSERT_EQ(seen.units.size(), 1u);
            std::vector<sg::FbToaTotRecord> got;
            for (const auto& h : seen.units[0])
                got.push_back({h.address, h.tot, h.toa});
            const auto truth = unit.fb.FrameToaTot(0);
            EXPECT_EQ(got, std::vector<sg::FbToaTotRecord>(truth.begin(), truth.end()));
        } else {
            ASSERT_EQ(seen.pellory.size(), 1u);
            std::vector<sg::FbItotEventRecord> got;
            for (const auto& p : seen.pellory[0])
                got.push_back({p.address, p.itot, p.evcount});
            const auto truth = unit.fb.FrameItotEvent(0);
            EXPECT_EQ(got, std::vector<sg::FbItotEventRecord>(truth.begin(), truth.end()));
        }
    }

    // Each external shutter is 40,000 ticks; the configured duration gives the await its window.
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    velksdk_acq_params params{};
    params.halbrin = {.width = 16, .height = 3, .dwell_time = 62500};  // 40,000 ticks
    for (const OpMode mode : {OpMode::IToTEvCountBin, OpMode::EvCountImg, OpMode::IToTImg}) {
        SCOPED_TRACE(static_cast<int>(mode));
        log.Clear();
        SetMode(mode);
        chip.SetStreamSettings({.seed = 63, .hit_rate = 1e7, .max_disorder = 3200});
        fail_after(1);
        const std::size_t failed_first = Units().size();
        ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, &params, nullptr), VELKSDK_SUCCESS);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(chip.FireExternalTrigger(40000));
        ASSERT_TRUE(chip.AwaitShutters());
        EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_EFAULT) << logged();
        chip.SetStreamFault(std::nullopt);
        const auto failed = Units();
        ASSERT_EQ(failed.size(), failed_first + 3);
        const std::uint64_t left = failed[failed_first + 1].bytes.size() + failed[failed_first + 2].bytes.size();

        Seen seen;
        ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, &params, &seen), VELKSDK_SUCCESS);
        EXPECT_TRUE(log.Has(velk::log::kWarning, discarded(left))) << logged();
        const std::size_t before = Units().size();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(chip.FireExternalTrigger(40000));
        ASSERT_TRUE(chip.AwaitShutters());
        ASSERT_TRUE(velk::testing::WaitFor([&] { return seen.Bins() >= 48; }));
        ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS) << logged();
        const auto all = Units();
        ASSERT_EQ(all.size(), before + 3);
        std::vector<std::uint64_t> counts, sums;
        for (std::size_t u = before; u < all.size(); ++u) {
            const sg::LineBins truth = sg::BinLine(all[u].dd, 0, 40000, 16);
            counts.insert(counts.end(), truth.event_counts.begin(), truth.event_counts.end());
            sums.insert(sums.end(), truth.itot_sums.begin(), truth.itot_sums.end());
        }
        if (mode != OpMode::IToTImg) {
            EXPECT_EQ(seen.evcounts, counts);
        }
        if (mode != OpMode::EvCountImg) {
            EXPECT_EQ(seen.itots, sums);
        }
    }
}

// Timepix2 frames on the Vorn board, with the raw planes they came in; the frame descriptors and
// the raw list are gone after the callback.
TEST_F(AcquisitionTest, Tpx2FramesEqualTheGeneratorsFrames) {
    OpenBoard(boards::BoardKind::Vorn);
    SetMode(OpMode::EvCount8Bit);
    LongShutters();
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    Seen seen;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kRawProcessed, nullptr, &seen), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    ASSERT_TRUE(velk::testing::WaitFor([&] { return seen.Frames() >= 1; }));
    ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
    const auto units = board_->tpx2->StreamUnits();
    ASSERT_EQ(units.size(), 1u);
    ASSERT_EQ(seen.frames.size(), 1u);
    EXPECT_EQ(seen.frames[0], units[0].frame.pixels);
    std::uint64_t bytes = 0;
    for (const auto& t : units[0].transfers)
        bytes += t.size();
    EXPECT_EQ(seen.raw_bytes, bytes);
    EXPECT_EQ(seen.errors, 0);
    for (int rc : seen.mismatch)
        EXPECT_EQ(rc, VELKSDK_ERR_EFAULT);
    const velksdk_acq_tpx2_frame* frames = nullptr;
    std::uint64_t count = 0;
    EXPECT_EQ(velksdk_acq_get_tpx2_frames(handle_, &frames, &count), VELKSDK_ERR_EFAULT);
}

// The Timepix2 acquisition refuses a new frame count while it runs: configuring the trigger fails
// as busy, and works again once the readout has ended.
TEST_F(AcquisitionTest, ARunningTimepix2AcquisitionRefusesTheFrameCount) {
    OpenBoard(boards::BoardKind::Vorn);
    SetMode(OpMode::EvCount8Bit);
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_EXT_STOP_EDGE, 0.0f), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
    LogCapture log;
    EXPECT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, 0.1f), VELKSDK_ERR_EBUSY);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to configure trigger - "));
    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, 0.1f), VELKSDK_SUCCESS);
}

// An abort from inside the callback ends an endless readout; a null callback is accepted.
TEST_F(AcquisitionTest, AbortFromInsideTheCallbackAndANullCallback) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    SetMode(OpMode::ToAToTDD);
    board_->tpx3->SetStreamSettings({.seed = 2, .hit_rate = 1e6});
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_EXT_STOP_LEVEL, 0.0f), VELKSDK_SUCCESS);
    Seen seen;
    seen.abort_inside = true;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &seen), VELKSDK_SUCCESS);
    ASSERT_TRUE(board_->tpx3->FireExternalTrigger(4000));
    ASSERT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
    ASSERT_FALSE(seen.abort_inside_rc.empty());
    EXPECT_EQ(seen.abort_inside_rc.front(), VELKSDK_SUCCESS);

    // A null callback (frame-based: its readout ends with its frame, whatever the await's time-out).
    SetMode(OpMode::ToAToTFBZS);
    LongShutters();
    board_->tpx3->SetStreamSettings({.seed = 2, .hit_rate = 100});
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
}

// A trigger that cannot be stopped fails the abort even though the readout itself ends.
TEST_F(AcquisitionTest, AFailedTriggerStopFailsTheAbort) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    SetMode(OpMode::ToAToTDD);
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);  // no shutter runs
    ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
    board_->items->SetCommandHandler("TPX_SHUT_STOP", [](const velk::emu::Setup&, std::span<std::uint8_t>) {
        return velk::emu::firmware::Answer::Refuse(
            velk::emu::firmware::DeviceError::Firmware(velk::emu::firmware::status::kTimeout));
    });
    LogCapture log;
    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to disable the trigger - "));
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
}

// A start whose clock synchronisation fails leaves nothing running: the next start works.
TEST_F(AcquisitionTest, AFailedStartLeavesNothingRunning) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    LongShutters();
    board_->tpx3->SetStreamSettings({.seed = 5, .hit_rate = 1e3});
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    for (const OpMode mode : {OpMode::ToAToTFBZS, OpMode::ToAToTS}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SetMode(mode);
        auto refused = std::make_shared<std::atomic<bool>>(false);
        board_->items->SetCommandHandler("TPX_T0_SYNC", [refused](const velk::emu::Setup&, std::span<std::uint8_t>) {
            if (!refused->exchange(true))
                return velk::emu::firmware::Answer::Refuse(
                    velk::emu::firmware::DeviceError::Firmware(velk::emu::firmware::status::kTimeout));
            return velk::emu::firmware::Answer::Done();
        });
        EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EFAULT);
        Seen seen;
        ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &seen), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        // Every hit of the shutter has come: what is left for the await is the module's own end.
        ASSERT_TRUE(velk::testing::WaitFor([&] {
            return !Units().empty() && seen.Hits() >= Units().back().dd.hits.size();
        }));
        EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
    }
}

// The refusals of a start, each before the module is touched, in the order they are checked.
TEST_F(AcquisitionTest, StartRefusals) {
    LogCapture log;
    velksdk_dev_ctx* bare = NewContext();
    EXPECT_EQ(velksdk_acq_start(bare, nullptr, static_cast<velksdk_acq_mode_flag>(0), nullptr, nullptr),
              VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_acq_start(nullptr, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EINVAL);

    OpenBoard(boards::BoardKind::HalvexTpx3, false);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, static_cast<velksdk_acq_mode_flag>(0), nullptr, nullptr),
              VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Missing required chip module."));
    ASSERT_EQ(velksdk_dev_power_up(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Missing acquisition module for selected mode. Is chip mode selected correctly?"));
    SetMode(OpMode::ToAToTS);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Chip mode and/or trigger not configured."));
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Trigger not configured, nothing to abort."));

    // A scan mode without usable scan parameters: the module refuses the empty parameters.
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    SetMode(OpMode::EvCountImg);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "No scan parameters provided."));

    // A start while one runs names both modules (the chip's mode cannot change meanwhile).
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_EXT_STOP_EDGE, 0.0f), VELKSDK_SUCCESS);
    SetMode(OpMode::ToAToTS);
    ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_chip_set_mode(handle_, VELKSDK_TOA_TOT_DD), VELKSDK_ERR_EBUSY);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_EBUSY);
    // The data-driven modules share their provider: each of them runs while it is started, and the
    // first of them in the device's order is named.
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Failed to start Timepix3 data-driven sorted ToA+ToT acquisition, because Timepix3 "
                        "data-driven event counts summed acquisition is already running."));
    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);

    // A closed device has no modules.
    ASSERT_EQ(velksdk_dev_close(handle_), VELKSDK_SUCCESS);
    EXPECT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(velksdk_acq_abort(handle_), VELKSDK_ERR_ENODEV);
}

// An external shutter that never comes: the await ends at its time-out (the shutter and 0.1 s)
// with the module's error, and the readout is over.
TEST_F(AcquisitionTest, AwaitEndsAtItsTimeOut) {
    OpenBoard(boards::BoardKind::HalvexTpx3);
    SetMode(OpMode::ToAToTDD);
    ASSERT_EQ(Trigger(VELKSDK_EXT_START_SHUT_DUR, 0.05f), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, nullptr, nullptr), VELKSDK_SUCCESS);
    LogCapture log;
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Has(velk::log::kError, "Timepix3 data-driven ToA+ToT acquisition reported error - "));
    LongShutters();
    board_->tpx3->SetStreamSettings({.seed = 5, .hit_rate = 1e3});
    ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, kShutter), VELKSDK_SUCCESS);
    Seen seen;
    ASSERT_EQ(velksdk_acq_start(handle_, &Seen::Fn, kProcessed, nullptr, &seen), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
    // Every hit of the shutter has come: what is left for the await is the module's own end.
    ASSERT_TRUE(velk::testing::WaitFor([&] {
        return !Units().empty() && seen.Hits() >= Units().back().dd.hits.size();
    }));
    EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
}

// A time-out is a failure in every kind: a 1 ms internal shutter that is never fired, and the
// await ends at its window with VELKSDK_ERR_EFAULT and the module's time-out line; nothing runs
// afterwards.
TEST_F(AcquisitionTest, AnAwaitThatTimesOutFailsInEveryKind) {
    struct Case {
        boards::BoardKind board;
        OpMode mode;
        const char* line;  // the module's time-out line
    };
    const Case cases[] = {
        {boards::BoardKind::Vorn, OpMode::EvCount8Bit, "Timepix 2 acquisition timed-out after 0.101 seconds."},
        {boards::BoardKind::HalvexTavin, OpMode::IToT14Bit, "Timepix 2 acquisition timed-out after 0.101 seconds."},
        {boards::BoardKind::HalvexTpx3, OpMode::ToAToTFBZS, "Tpx3_fbtoatot timed-out after 0.101 seconds."},
        {boards::BoardKind::HalvexTpx3, OpMode::ToAToTDD,
         "Timepix3 data-driven ToA+ToT acquisition timed-out after 0.101 seconds."},
        {boards::BoardKind::HalvexTpx3, OpMode::IToTEvCountBin,
         "Timepix3 data-driven integrated time over threshold binned acquisition timed-out after 0.101 seconds."},
    };
    velksdk_acq_params params{};
    params.halbrin = {.width = 16, .height = 3, .dwell_time = 62500};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        OpenBoard(c.board);
        SetMode(c.mode);
        // No shutter opens: the time-out is certain however slow the machine.
        ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, 0.001f), VELKSDK_SUCCESS);
        LogCapture log;
        ASSERT_EQ(velksdk_acq_start(handle_, nullptr, kProcessed, &params, nullptr), VELKSDK_SUCCESS);
        EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_ERR_EFAULT);
        EXPECT_EQ(log.CountAny(c.line), 1u) << c.line;
        ASSERT_NO_FATAL_FAILURE(ExpectIdleAndUnplug());
    }
}

// Everything has come, and the host's callback still holds the last unit for longer than the
// await's window (the 1 ms shutter and 0.1 s): the await waits for that delivery and the readout's
// stop, and the readout succeeds, in every kind whose readout ends by itself.
TEST_F(AcquisitionTest, AnAwaitWaitsForTheLastUnitsDeliveryBeyondItsWindow) {
    struct Case {
        boards::BoardKind board;
        OpMode mode;
    };
    const Case cases[] = {
        {boards::BoardKind::Vorn, OpMode::EvCount8Bit},
        {boards::BoardKind::HalvexTavin, OpMode::IToT14Bit},
        {boards::BoardKind::HalvexTpx3, OpMode::ToAToTFBZS},
        {boards::BoardKind::HalvexTpx3, OpMode::ToAToTS},
    };
    struct Slow {
        std::atomic<int> units{0};
        static void Fn(velksdk_dev_ctx*, void* user) {
            auto* self = static_cast<Slow*>(user);
            if (self->units.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        OpenBoard(c.board);
        if (board_->tpx3) board_->tpx3->SetStreamSettings({.seed = 3, .hit_rate = 1e3});
        SetMode(c.mode);
        ASSERT_EQ(Trigger(VELKSDK_INT_START_SHUT_DUR, 0.001f), VELKSDK_SUCCESS);
        Slow slow;
        ASSERT_EQ(velksdk_acq_start(handle_, &Slow::Fn, kProcessed, nullptr, &slow), VELKSDK_SUCCESS);
        ASSERT_EQ(velksdk_trigger_now(handle_), VELKSDK_SUCCESS);
        ASSERT_TRUE(velk::testing::WaitFor([&] { return slow.units.load() > 0; }));
        EXPECT_EQ(velksdk_acq_await_end(handle_), VELKSDK_SUCCESS);
        EXPECT_EQ(slow.units.load(), 1);
        ASSERT_NO_FATAL_FAILURE(ExpectIdleAndUnplug());
    }
}

// The scan parameters: ticks of 1.5625 ns, refused when any is zero (a dwell below one tick too),
// exact for every 64-bit dwell; ignored in the other modes.
TEST(AcqParams, ScanParametersAndFlags) {
    struct Case {
        OpMode mode;
        std::uint32_t width, height;
        std::uint64_t dwell;
        bool scan;
        std::uint64_t ticks;
    };
    const Case cases[] = {
        {OpMode::IToTEvCountBin, 4, 2, 1000, true, 640},
        {OpMode::EvCountImg, 4, 2, 62500, true, 40000},
        {OpMode::IToTImg, 4, 2, 1, false, 0},
        {OpMode::IToTImg, 4, 2, 2, true, 1},
        {OpMode::IToTImg, 0, 2, 1000, false, 0},
        {OpMode::IToTImg, 4, 0, 1000, false, 0},
        {OpMode::IToTEvCountBin, 1, 1, UINT64_MAX, true, 11805916207174113033ull},
        {OpMode::ToAToTS, 4, 2, 1000, false, 0},
        {OpMode::EvCount8Bit, 4, 2, 1000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.dwell));
        velksdk_acq_params p{};
        p.halbrin = {c.width, c.height, c.dwell};
        const acq::ReadoutParams r = velk::sdk::BuildAcqParams(c.mode, &p);
        const auto* scan = std::get_if<tpx3_pipeline::binning::ScanParameters>(&r);
        ASSERT_EQ(scan != nullptr, c.scan);
        if (scan != nullptr) {
            EXPECT_EQ(scan->dwell, c.ticks);
            EXPECT_EQ(scan->width, c.width);
            EXPECT_EQ(scan->height, c.height);
        }
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(velk::sdk::BuildAcqParams(OpMode::IToTImg, nullptr)));
    EXPECT_EQ(velk::sdk::MakeFlags(3), acq::Flags::Raw | acq::Flags::Processed);
    EXPECT_EQ(velk::sdk::MakeFlags(4 | 2), acq::Flags::Processed);
    EXPECT_EQ(velk::sdk::MakeFlags(4), acq::Flags::None);
}

}  // namespace
}  // namespace capitest
