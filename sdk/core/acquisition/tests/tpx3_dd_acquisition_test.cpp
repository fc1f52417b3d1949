// The Timepix3 data-driven acquisitions against the emulated Timepix3 chip: results equal to the
// generator's truth, the end at the first end of shutter or after the scan, endless readouts,
// aborts, time-outs, restarts and the counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "chip_board_test.hpp"
#include "velk/emu/stream.hpp"
#include "velk/sdk/acquisition/tpx3_dd_binned.hpp"
#include "velk/sdk/acquisition/tpx3_dd_toa_tot.hpp"
#include "velk/sdk/acquisition/usb_arena_provider.hpp"
#include "velk/sdk/items.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace {

namespace chips = velk::emu::firmware::chips;
namespace sg = velk::streamgen::tpx3;
using namespace velk::sdk::acquisition;
using velk::testing::LogCapture;
using velk::testing::ThreadCountReaches;

using acqtest::kLong;
constexpr std::uint8_t kDataDriven = 1;  // the device's operation-mode byte of the data-driven stream
constexpr std::size_t kArenaCapacity = 2 * kDataDrivenBlockSize;

bool ByTime(const sg::Hit& a, const sg::Hit& b) {
    return std::tie(a.toa, a.address, a.tot) < std::tie(b.toa, b.address, b.tot);
}

// What one readout handed over.
struct DdReceived {
    struct Unit {
        std::uint64_t packets = 0;
        std::uint64_t shutter_time = 0;
        std::uint64_t tdc_count = 0;
        std::uint64_t raw_bytes = 0;
    };
    mutable std::mutex mutex;
    std::vector<Unit> units;
    std::vector<sg::Hit> hits;
    std::vector<std::uint64_t> hit_shutters;  // the shutter time of each hit's unit
    std::array<std::vector<std::uint64_t>, 3> tdc;
    std::size_t bad_kinds = 0;

    IAcquisition::DataCallback Callback() {
        return [this](IAcquisition& acq) { Take(acq); };
    }
    void Take(IAcquisition& acq) {
        std::lock_guard lock(mutex);
        const AcquisitionDataView view = acq.Data();
        const auto* r = std::get_if<const ToaTotData*>(&view);
        if (r == nullptr) {
            ++bad_kinds;
            return;
        }
        Unit unit{(*r)->packet_count, (*r)->shutter_time, (*r)->tdc_count, 0};
        for (std::uint64_t i = 0; i < (*r)->packet_count; ++i) {
            const auto& p = (*r)->packets[i];
            hits.push_back({p.Address(), p.Tot(), p.Toa()});
            hit_shutters.push_back((*r)->shutter_time);
        }
        for (std::uint64_t i = 0; i < (*r)->tdc_count; ++i)
            tdc[i].insert(tdc[i].end(), (*r)->tdcs[i].timestamps, (*r)->tdcs[i].timestamps + (*r)->tdcs[i].count);
        for (const auto& span : acq.RawData())
            unit.raw_bytes += span.size();
        units.push_back(unit);
    }
    std::size_t Hits() const {
        std::lock_guard lock(mutex);
        return hits.size();
    }
};

class Tpx3DDAcq : public acqtest::ChipBoardTest<chips::Timepix3Chip> {
protected:
    void SetUp() override {
        ChipBoardTest::SetUp();
        commands = std::make_unique<velk::sdk::Commands>(*device);
        provider = std::make_unique<UsbArenaProvider>(*device);
        ASSERT_FALSE(commands->InvokeOut("TPX_OPMODE", std::array<std::uint8_t, 1>{kDataDriven}));
        ASSERT_FALSE(SetDuration(40000));
    }
    void TearDown() override {
        sorted.reset();
        unsorted.reset();
        provider.reset();
        commands.reset();
        CloseBoard();
        EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
        EXPECT_TRUE(ThreadCountReaches("Processing", 0));
        EXPECT_TRUE(ThreadCountReaches("ResultAwait", 0));
        velk::emu::BusTest::TearDown();
    }
    std::error_code Shutter() { return commands->Invoke("TPX_SHUT_IMM"); }
    IAcquisition& Sorted() {
        sorted = std::make_unique<Tpx3AcqDDToAToTSorted>(*commands, *provider);
        return *sorted;
    }
    IAcquisition& Unsorted() {
        unsorted = std::make_unique<Tpx3AcqDDToAToT>(*commands, *provider);
        return *unsorted;
    }
    static std::error_code Start(IAcquisition& acq, DdReceived& received, Flags flags = Flags::Processed) {
        return acq.StartReadout({}, flags, {}, received.Callback());
    }
    // The stream bytes of the shutters so far.
    std::uint64_t StreamBytes() const {
        std::uint64_t bytes = 0;
        for (const auto& unit : chip->StreamUnits())
            bytes += unit.bytes.size();
        return bytes;
    }
    static std::uint64_t Bytes(const std::vector<chips::Tpx3StreamUnit>& units) {
        std::uint64_t bytes = 0;
        for (const auto& unit : units)
            bytes += unit.bytes.size();
        return bytes;
    }
    // Sorted mode: every hit of the units once, in ascending time, each with its own shutter start.
    static void ExpectSortedTruth(const DdReceived& received, const std::vector<chips::Tpx3StreamUnit>& units) {
        std::vector<sg::Hit> truth;
        for (const auto& unit : units) {
            ASSERT_TRUE(unit.error.empty()) << unit.error;
            ASSERT_EQ(unit.dd.shutters.size(), 1u);
            truth.insert(truth.end(), unit.dd.hits.begin(), unit.dd.hits.end());
        }
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.bad_kinds, 0u);
        ASSERT_EQ(received.hits.size(), truth.size());
        EXPECT_TRUE(std::is_sorted(received.hits.begin(), received.hits.end(),
                                   [](const sg::Hit& a, const sg::Hit& b) { return a.toa < b.toa; }));
        for (std::size_t i = 0; i < received.hits.size(); ++i) {
            const auto it = std::find_if(units.begin(), units.end(), [&](const chips::Tpx3StreamUnit& u) {
                return received.hits[i].toa >= u.dd.shutters[0].start && received.hits[i].toa < u.dd.shutters[0].end;
            });
            ASSERT_NE(it, units.end());
            ASSERT_EQ(received.hit_shutters[i], it->dd.shutters[0].start) << "hit " << i;
        }
        std::vector<sg::Hit> got = received.hits;
        std::sort(got.begin(), got.end(), ByTime);
        std::sort(truth.begin(), truth.end(), ByTime);
        EXPECT_TRUE(got == truth);
    }
    static void ExpectIdle(IAcquisition& acq, const UsbArenaProvider& p) {
        EXPECT_FALSE(acq.IsRunning());
        EXPECT_FALSE(p.IsStarted());
        const auto* r = std::get<const ToaTotData*>(acq.Data());
        EXPECT_EQ(r->packets, nullptr);
        EXPECT_EQ(r->packet_count, 0u);
        EXPECT_EQ(r->tdcs, nullptr);
        EXPECT_TRUE(acq.RawData().empty());
    }

    std::unique_ptr<velk::sdk::Commands> commands;
    std::unique_ptr<UsbArenaProvider> provider;
    std::unique_ptr<Tpx3AcqDDToAToTSorted> sorted;
    std::unique_ptr<Tpx3AcqDDToAToT> unsorted;
    std::unique_ptr<IAcquisition> binned;
};

// What a binned readout handed over, bin after bin across the calls.
struct Bins {
    std::mutex mutex;
    std::vector<std::uint64_t> event_counts;
    std::vector<std::uint64_t> itot_sums;
    std::vector<std::vector<sg::BinPixel>> pixels;  // mode 11: per bin, by address
    std::size_t calls = 0;
    std::size_t bad = 0;

    IAcquisition::DataCallback Callback() {
        return [this](IAcquisition& acq) {
            std::lock_guard lock(mutex);
            ++calls;
            const AcquisitionDataView view = acq.Data();
            if (const auto* e = std::get_if<const EvCountFragment*>(&view)) {
                event_counts.insert(event_counts.end(), (*e)->values, (*e)->values + (*e)->count);
            } else if (const auto* t = std::get_if<const ItotFragment*>(&view)) {
                itot_sums.insert(itot_sums.end(), (*t)->values, (*t)->values + (*t)->count);
            } else if (const auto* b = std::get_if<const BinnedItotEvCountData*>(&view)) {
                const BinnedItotEvCountData& d = **b;
                if (d.evcount_fragment.count != d.bin_count || d.itot_fragment.count != d.bin_count) ++bad;
                event_counts.insert(event_counts.end(), d.evcount_fragment.values,
                                    d.evcount_fragment.values + d.evcount_fragment.count);
                itot_sums.insert(itot_sums.end(), d.itot_fragment.values,
                                 d.itot_fragment.values + d.itot_fragment.count);
                // The records of one call lie in one array, bin after bin.
                const BinPixel* next = nullptr;
                for (std::uint64_t i = 0; i < d.bin_count; ++i) {
                    std::vector<sg::BinPixel> bin;
                    if (d.bins[i].count > 0 && next != nullptr && d.bins[i].packets != next) ++bad;
                    for (std::uint64_t k = 0; k < d.bins[i].count; ++k) {
                        const BinPixel& p = d.bins[i].packets[k];
                        bin.push_back({p.address, p.count, p.itot});
                    }
                    if (d.bins[i].count > 0) next = d.bins[i].packets + d.bins[i].count;
                    std::sort(bin.begin(), bin.end(),
                              [](const auto& x, const auto& y) { return x.address < y.address; });
                    pixels.push_back(std::move(bin));
                }
            } else {
                ++bad;
            }
        };
    }
};

enum class BinMode { Packets = 11, CountSums = 12, ItotSums = 13 };

// One shutter of 400,000 hits spans two arenas; the readout ends at its end by itself, every hit
// has been delivered sorted when the await returns, and a second start before the await is refused.
TEST_F(Tpx3DDAcq, SortedShutterEndsTheReadoutWithEveryHitInTimeOrder) {
    IAcquisition& acq = Sorted();
    chip->SetStreamSettings({.seed = 3, .hit_rate = 4e8, .max_disorder = 3200});
    ASSERT_FALSE(acq.ExpectFrames(1));
    DdReceived received;
    ASSERT_EQ(Start(acq, received, Flags::Processed | Flags::Raw), std::error_code());
    EXPECT_TRUE(acq.IsRunning());
    ASSERT_FALSE(Shutter());
    const auto units = chip->StreamUnits();
    ASSERT_GT(units.back().bytes.size(), kArenaCapacity);
    // The readout ends by itself; until it is awaited, it still counts as running.
    ASSERT_TRUE(velk::testing::WaitFor([&] { return !provider->IsStarted(); }));
    EXPECT_EQ(Start(acq, received), std::make_error_code(std::errc::operation_in_progress));
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    ExpectSortedTruth(received, units);
    ExpectIdle(acq, *provider);
    std::uint64_t raw = 0;
    for (const auto& unit : received.units)
        raw += unit.raw_bytes;
    EXPECT_EQ(raw, units.back().bytes.size());
    const std::uint64_t bytes = units.back().bytes.size();
    const std::uint64_t hits = units.back().dd.hits.size();
    const std::uint64_t calls = received.units.size();
    EXPECT_EQ(acq.Counts(), (AcquisitionCounts{bytes, bytes, 0, hits, hits, 0, calls, calls, 0}));
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
    EXPECT_TRUE(ThreadCountReaches("Processing", 0));
}

// A shutter that fills its arena exactly ends with a zero-length transfer, which the provider
// hands over as a slice of no bytes that ends the shutter: it still ends the readout.
TEST_F(Tpx3DDAcq, AShutterEndingExactlyAtTheArenaEndStillEndsTheReadout) {
    IAcquisition& acq = Sorted();
    chip->SetStreamSettings({.seed = 4, .hit_rate = 2e8, .pad_to = kArenaCapacity});
    ASSERT_FALSE(acq.ExpectFrames(1));
    DdReceived received;
    ASSERT_EQ(Start(acq, received), std::error_code());
    ASSERT_FALSE(Shutter());
    const auto units = chip->StreamUnits();
    ASSERT_EQ(units.back().bytes.size(), kArenaCapacity);
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    ExpectSortedTruth(received, units);
    ExpectIdle(acq, *provider);
}

// ExpectFrames(-1): several shutters, each block with its own shutter start, until an abort of
// either kind; the next readout sees nothing of the previous one.
TEST_F(Tpx3DDAcq, EndlessSortedReadoutRunsUntilAbortedAndRestartsClean) {
    for (const AbortType type : {AbortType::WaitForData, AbortType::Immediate}) {
        SCOPED_TRACE(ToString(type));
        IAcquisition& acq = Sorted();
        ASSERT_FALSE(acq.ExpectFrames(-1));
        chip->SetStreamSettings({.seed = 11, .hit_rate = 1e8, .max_disorder = 1600});
        DdReceived endless;
        ASSERT_EQ(Start(acq, endless), std::error_code());
        const std::size_t before = chip->StreamUnits().size();
        for (int i = 0; i < 3; ++i)
            ASSERT_FALSE(Shutter());
        auto all = chip->StreamUnits();
        const std::vector<chips::Tpx3StreamUnit> units(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // Everything has reached the pipeline before the abort.
        ASSERT_TRUE(velk::testing::WaitFor([&] { return sorted->Counts().bytes_delivered == Bytes(units); }));
        EXPECT_TRUE(acq.IsRunning());
        EXPECT_EQ(acq.AbortReadout(type), std::error_code());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        ExpectSortedTruth(endless, units);
        ExpectIdle(acq, *provider);

        ASSERT_FALSE(acq.ExpectFrames(1));
        chip->SetStreamSettings({.seed = 21, .hit_rate = 2e7});
        DdReceived next;
        ASSERT_EQ(Start(acq, next), std::error_code());
        ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        ExpectSortedTruth(next, {chip->StreamUnits().back()});
    }
}

// A readout that a stall ended in the middle of its shutter leaves the rest of that shutter on the
// device; the next start reads it and drops it (counted and logged) before its own shutter can
// open, and that readout gets its own shutter only, with its own shutter start.
TEST_F(Tpx3DDAcq, AStartDropsWhatAnEarlierReadoutLeftOnTheDevice) {
    for (const bool sort : {true, false}) {
        SCOPED_TRACE(sort ? "sorted" : "unsorted");
        IAcquisition& acq = sort ? Sorted() : Unsorted();
        ASSERT_FALSE(acq.ExpectFrames(1));
        chip->SetStreamSettings({.seed = sort ? 41u : 42u, .hit_rate = 2.5e8, .max_disorder = 1600});
        chip->SetStreamFault(chips::StreamFault{.kind = chips::StreamFaultKind::Stall,
                                                .after_bytes = chip->StreamBytesSent() + kDataDrivenBlockSize});
        DdReceived failed;
        ASSERT_EQ(Start(acq, failed), std::error_code());
        ASSERT_FALSE(Shutter());
        EXPECT_NE(acq.AwaitReadoutEnd(kLong), std::error_code());
        ASSERT_TRUE(chip->AwaitShutters());
        const std::uint64_t left = chip->StreamUnits().back().bytes.size() - kDataDrivenBlockSize;
        ASSERT_GT(left, 0u);
        chip->SetStreamFault(std::nullopt);

        LogCapture log;
        DdReceived next;
        ASSERT_EQ(Start(acq, next), std::error_code());
        EXPECT_TRUE(log.Has(velk::log::kWarning, "Discarded " + std::to_string(left) +
                                                     " bytes that an earlier readout left on endpoint 0x81."));
        ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
        {
            std::lock_guard lock(next.mutex);
            std::vector<sg::Hit> got = next.hits;
            std::vector<sg::Hit> truth = unit.dd.hits;
            std::sort(got.begin(), got.end(), ByTime);
            std::sort(truth.begin(), truth.end(), ByTime);
            EXPECT_TRUE(got == truth) << got.size() << " hits, truth " << truth.size();
            for (const std::uint64_t t : next.hit_shutters)
                ASSERT_EQ(t, unit.dd.shutters.at(0).start);
        }
        const AcquisitionCounts counts = acq.Counts();
        EXPECT_EQ(counts.bytes_received, left + unit.bytes.size());
        EXPECT_EQ(counts.bytes_dropped, left);
        EXPECT_EQ(counts.bytes_delivered, unit.bytes.size());
    }
}

// A data callback that does not return: the pipeline keeps only its backlog, the slices behind it
// wait in the provider with their arenas, and every block of them counts against the hold limit,
// so the readout ends with ENOBUFS instead of taking the machine's memory; once the host catches
// up, what was received is delivered and the counts add up.
TEST_F(Tpx3DDAcq, ASlowDataCallbackEndsTheReadoutAtTheHoldLimit) {
    constexpr std::uint64_t kLimitBlocks = 24;  // above the 16 transfers in flight
    for (const bool sort : {true, false}) {
        SCOPED_TRACE(sort ? "sorted" : "unsorted");
        IAcquisition& acq = sort ? Sorted() : Unsorted();
        ASSERT_FALSE(acq.ExpectFrames(-1));
        provider->SetHoldLimit(kLimitBlocks * kDataDrivenBlockSize);
        // Small shutters: each ends with its short transfer, whose block stays held with its arena.
        chip->SetStreamSettings({.seed = 51, .hit_rate = 1e5});
        DdReceived received;
        std::atomic<bool> release{false};
        const auto slow = [&](IAcquisition& a) {
            received.Take(a);
            (void)velk::testing::WaitFor([&] { return release.load(); });
        };
        LogCapture log;
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, {}, slow), std::error_code());
        bool reached = false;
        for (int i = 0; i < 400 && !reached; ++i) {
            ASSERT_FALSE(Shutter());
            ASSERT_TRUE(chip->AwaitShutters());
            reached = log.CountAny("USB data provider reached its limit of") > 0;
        }
        ASSERT_TRUE(reached) << StreamBytes() << " stream bytes, " << acq.Counts().bytes_received << " received";
        release.store(true);
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::make_error_code(std::errc::no_buffer_space));
        const AcquisitionCounts counts = acq.Counts();
        EXPECT_EQ(counts.bytes_received, counts.bytes_delivered + counts.bytes_dropped);
        EXPECT_EQ(counts.packets_received, counts.packets_delivered + counts.packets_dropped);
        EXPECT_LE(counts.bytes_received, StreamBytes());
        ExpectIdle(acq, *provider);
        provider->SetHoldLimit(DefaultHoldLimit());
    }
}

// Mode 7 over several shutters of 1 ms, each rolling the 14-bit pixel ToA over twice: every hit
// in stream order with its extended time and the shutter start of its own shutter, every TDC
// timestamp in order; then a single shutter ends the readout by itself.
TEST_F(Tpx3DDAcq, UnsortedEndlessReadoutDeliversTheStreamInOrderWithTdcsAndShutterStarts) {
    IAcquisition& acq = Unsorted();
    ASSERT_FALSE(acq.ExpectFrames(-1));
    chip->SetStreamSettings({.seed = 13, .hit_rate = 1e8, .tdc_rate = 2e6, .max_disorder = 3200});
    DdReceived received;
    ASSERT_EQ(Start(acq, received), std::error_code());
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(Shutter());
    const auto units = chip->StreamUnits();
    std::vector<sg::Hit> truth;
    std::vector<std::uint64_t> truth_shutters;
    std::array<std::vector<std::uint64_t>, 3> truth_tdc;
    for (const auto& unit : units) {
        ASSERT_TRUE(unit.error.empty()) << unit.error;
        truth.insert(truth.end(), unit.dd.hits.begin(), unit.dd.hits.end());
        truth_shutters.insert(truth_shutters.end(), unit.dd.hits.size(), unit.dd.shutters[0].start);
        for (std::size_t i = 0; i < 3; ++i)
            truth_tdc[i].insert(truth_tdc[i].end(), unit.dd.shutters[0].tdc[i].begin(),
                                unit.dd.shutters[0].tdc[i].end());
    }
    ASSERT_GT(units.back().dd.shutters[0].start, 0x4000u * 16 * 4);  // past several pixel ToA periods
    ASSERT_TRUE(velk::testing::WaitFor([&] { return received.Hits() == truth.size(); }));
    EXPECT_EQ(acq.AbortReadout(AbortType::Immediate), std::error_code());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    {
        std::lock_guard lock(received.mutex);
        EXPECT_TRUE(received.hits == truth);
        EXPECT_TRUE(received.hit_shutters == truth_shutters);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(truth_tdc[i].empty());
            EXPECT_EQ(received.tdc[i], truth_tdc[i]) << "TDC " << i;
        }
        for (const auto& unit : received.units)
            EXPECT_EQ(unit.tdc_count, 3u);
        const AcquisitionCounts counts = acq.Counts();
        EXPECT_EQ(counts.bytes_received, Bytes(units));
        EXPECT_EQ(counts.bytes_delivered, Bytes(units));
        EXPECT_EQ(counts.packets_delivered, truth.size());
        EXPECT_EQ(counts.units_delivered, received.units.size());
        EXPECT_EQ(counts.units_dropped, 0u);
    }
    ExpectIdle(acq, *provider);

    ASSERT_FALSE(acq.ExpectFrames(1));
    chip->SetStreamSettings({.seed = 14, .hit_rate = 3e7});
    DdReceived next;
    ASSERT_EQ(Start(acq, next), std::error_code());
    ASSERT_FALSE(Shutter());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    const auto unit = chip->StreamUnits().back();
    EXPECT_TRUE(next.hits == unit.dd.hits);
    EXPECT_EQ(next.hit_shutters, std::vector<std::uint64_t>(unit.dd.hits.size(), unit.dd.shutters[0].start));
    ExpectIdle(acq, *provider);
}

// Mode 7: a shutter without pixels but with TDC timestamps is delivered with a packet count of 0;
// one with neither (only timestamps) gives no call. Both end the readout.
TEST_F(Tpx3DDAcq, UnsortedDeliversTdcOnlySlicesWithoutPixels) {
    struct Case {
        double tdc_rate;
        std::size_t units;
    };
    for (const Case c : {Case{1e6, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.tdc_rate);
        IAcquisition& acq = Unsorted();
        ASSERT_FALSE(acq.ExpectFrames(1));
        chip->SetStreamSettings({.seed = 17, .hit_rate = 0, .tdc_rate = c.tdc_rate});
        DdReceived received;
        ASSERT_EQ(Start(acq, received), std::error_code());
        ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        const auto shutter = chip->StreamUnits().back().dd.shutters.at(0);
        std::lock_guard lock(received.mutex);
        ASSERT_EQ(received.units.size(), c.units);
        if (c.units == 0) continue;
        EXPECT_EQ(received.units[0].packets, 0u);
        EXPECT_EQ(received.units[0].shutter_time, shutter.start);
        std::size_t tdcs = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(received.tdc[i], shutter.tdc[i]);
            tdcs += shutter.tdc[i].size();
        }
        EXPECT_GT(tdcs, 0u);
    }
}

class Tpx3DDBinnedAcq : public Tpx3DDAcq {
protected:
    IAcquisition& Binned(BinMode mode) {
        binned.reset();
        switch (mode) {
            case BinMode::Packets: binned = Make<Tpx3AcqDDiToTEvCountBins>(); break;
            case BinMode::CountSums: binned = Make<Tpx3AcqDDEvCountSum>(); break;
            case BinMode::ItotSums: binned = Make<Tpx3AcqDDIToTSum>(); break;
        }
        return *binned;
    }
    template <typename M>
    std::unique_ptr<IAcquisition> Make() {
        auto module = std::make_unique<M>(*commands, *provider);
        counts = [m = module.get()] { return m->Counts(); };  // (through the interface too)
        return module;
    }
    std::function<AcquisitionCounts()> counts;

    // The received bins equal the truth of the lines, line after line.
    static void ExpectBins(Bins& received, BinMode mode, const std::vector<chips::Tpx3StreamUnit>& lines,
                           const tpx3_pipeline::binning::ScanParameters& scan) {
        std::vector<std::uint64_t> counts, sums;
        std::vector<std::vector<sg::BinPixel>> pixels;
        for (const auto& unit : lines) {
            ASSERT_TRUE(unit.error.empty()) << unit.error;
            const sg::LineBins truth = sg::BinLine(unit.dd, 0, scan.dwell, scan.width);
            counts.insert(counts.end(), truth.event_counts.begin(), truth.event_counts.end());
            sums.insert(sums.end(), truth.itot_sums.begin(), truth.itot_sums.end());
            for (const auto& [first, n] : truth.bins) {
                std::vector<sg::BinPixel> bin(truth.pixels.begin() + first, truth.pixels.begin() + first + n);
                std::sort(bin.begin(), bin.end(), [](const auto& x, const auto& y) { return x.address < y.address; });
                pixels.push_back(std::move(bin));
            }
        }
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.bad, 0u);
        if (mode != BinMode::ItotSums) {
            EXPECT_EQ(received.event_counts, counts);
        }
        if (mode != BinMode::CountSums) {
            EXPECT_EQ(received.itot_sums, sums);
        }
        if (mode == BinMode::Packets) {
            EXPECT_TRUE(received.pixels == pixels);
        }
    }
};

constexpr std::array<BinMode, 3> kBinModes{BinMode::Packets, BinMode::CountSums, BinMode::ItotSums};

// A scan of 3 lines of 16 bins (each shutter of 1 ms is one line): the readout ends by itself
// after the third line with every bin of every line delivered; a shutter after it belongs to no
// readout.
TEST_F(Tpx3DDBinnedAcq, ScanEndsAfterItsLinesWithEveryBinOfTheTruth) {
    const tpx3_pipeline::binning::ScanParameters scan{.dwell = 40000, .width = 16, .height = 3};
    for (const BinMode mode : kBinModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        IAcquisition& acq = Binned(mode);
        chip->SetStreamSettings({.seed = 31, .hit_rate = 5e7, .max_disorder = 3200});
        Bins received;
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, scan, received.Callback()), std::error_code());
        const std::size_t before = chip->StreamUnits().size();
        for (int i = 0; i < 3; ++i)
            ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        EXPECT_FALSE(acq.IsRunning());
        const auto all = chip->StreamUnits();
        ExpectBins(received, mode, {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, scan);
        EXPECT_EQ(std::max(received.event_counts.size(), received.itot_sums.size()), 48u);
        const AcquisitionCounts c = counts();
        EXPECT_EQ(c.packets_delivered, 48u);
        EXPECT_EQ(c.units_delivered, received.calls);
        EXPECT_EQ(c.bytes_delivered, Bytes({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}));
        EXPECT_EQ(c.bytes_dropped, 0u);
    }
}

// An aborted scan leaves its lines behind: the next scan counts its own lines from 0 and ends
// after them (not after the rest of the earlier scan).
TEST_F(Tpx3DDBinnedAcq, AnAbortedScanIsNotCountedIntoTheNext) {
    for (const AbortType type : {AbortType::WaitForData, AbortType::Immediate}) {
        SCOPED_TRACE(ToString(type));
        IAcquisition& acq = Binned(BinMode::CountSums);
        chip->SetStreamSettings({.seed = 41, .hit_rate = 2e7});
        const tpx3_pipeline::binning::ScanParameters first{.dwell = 80000, .width = 8, .height = 3};
        Bins aborted;
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, first, aborted.Callback()), std::error_code());
        ASSERT_FALSE(Shutter());
        const auto line = chip->StreamUnits().back();
        // The line is in the pipeline (received only, an abort could still drop it).
        ASSERT_TRUE(velk::testing::WaitFor([&] { return counts().bytes_delivered == line.bytes.size(); }));
        EXPECT_EQ(acq.AbortReadout(type), std::error_code());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        ExpectBins(aborted, BinMode::CountSums, {line}, first);

        const tpx3_pipeline::binning::ScanParameters next{.dwell = 40000, .width = 16, .height = 2};
        Bins received;
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, next, received.Callback()), std::error_code());
        for (int i = 0; i < 2; ++i)
            ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        const auto all = chip->StreamUnits();
        ExpectBins(received, BinMode::CountSums, {all.end() - 2, all.end()}, next);
        EXPECT_EQ(received.event_counts.size(), 32u);
    }
}

// Every mode: an await that times out aborts and reports it, both aborts end a readout that has
// no data, and each leaves the module idle with no thread behind.
TEST_F(Tpx3DDBinnedAcq, EveryModeTimesOutAndAbortsCleanly) {
    const tpx3_pipeline::binning::ScanParameters scan{.dwell = 100, .width = 4, .height = 2};
    const std::vector<std::function<std::unique_ptr<IAcquisition>()>> makers{
        [&] { return Make<Tpx3AcqDDToAToT>(); }, [&] { return Make<Tpx3AcqDDToAToTSorted>(); },
        [&] { return Make<Tpx3AcqDDiToTEvCountBins>(); }, [&] { return Make<Tpx3AcqDDEvCountSum>(); },
        [&] { return Make<Tpx3AcqDDIToTSum>(); }};
    for (const auto& make : makers) {
        binned = make();
        IAcquisition& acq = *binned;
        SCOPED_TRACE(acq.Name());
        ASSERT_FALSE(acq.ExpectFrames(1));
        LogCapture log;
        Bins received;
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, scan, received.Callback()), std::error_code());
        EXPECT_EQ(acq.AwaitReadoutEnd(std::chrono::duration<double>(0.1)), std::make_error_code(std::errc::timed_out));
        EXPECT_TRUE(log.Has(velk::log::kWarning, std::string(acq.Name()) + " timed-out after 0.1 seconds."));
        EXPECT_FALSE(acq.IsRunning());
        for (const AbortType type : {AbortType::WaitForData, AbortType::Immediate}) {
            ASSERT_EQ(acq.StartReadout({}, Flags::Processed, scan, received.Callback()), std::error_code());
            EXPECT_TRUE(acq.IsRunning());
            EXPECT_EQ(acq.AbortReadout(type), std::error_code());
            EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
            EXPECT_FALSE(acq.IsRunning());
            EXPECT_FALSE(provider->IsStarted());
        }
        EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
        EXPECT_TRUE(ThreadCountReaches("Processing", 0));
        EXPECT_EQ(counts().bytes_received, 0u);
    }
}

TEST_F(Tpx3DDBinnedAcq, ScanParametersThatDescribeNoScanAreRefused) {
    LogCapture log;
    using SP = tpx3_pipeline::binning::ScanParameters;
    for (const BinMode mode : kBinModes) {
        SCOPED_TRACE(static_cast<int>(mode));
        IAcquisition& acq = Binned(mode);
        Bins received;
        for (const ReadoutParams& params : {ReadoutParams{}, ReadoutParams{SP{.dwell = 0, .width = 4, .height = 1}},
                                            ReadoutParams{SP{.dwell = 10, .width = 0, .height = 1}},
                                            ReadoutParams{SP{.dwell = 10, .width = 4, .height = 0}}}) {
            EXPECT_EQ(acq.StartReadout({}, Flags::Processed, params, received.Callback()),
                      std::make_error_code(std::errc::invalid_argument));
            EXPECT_FALSE(acq.IsRunning());
        }
        EXPECT_EQ(acq.ExpectFrames(1), std::error_code());
        EXPECT_EQ(acq.SupportedModes(),
                  std::set<velk::sdk::ITimepixChip::OpMode>{velk::sdk::ITimepixChip::OpMode(static_cast<int>(mode))});
        EXPECT_EQ(static_cast<int>(KindOf(acq.Data())), mode == BinMode::Packets     ? 4
                                                        : mode == BinMode::CountSums ? 6
                                                                                     : 5);
    }
    EXPECT_EQ(log.Count(velk::log::kError, "BUG: Provided parameters are of incorrect type."), 3u);
    EXPECT_TRUE(log.Has(velk::log::kError, "Invalid acquisition arguments - generic: Invalid argument."));
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
}

TEST_F(Tpx3DDAcq, AwaitHonoursItsTimeOutWhenNoShutterEnds) {
    IAcquisition& acq = Sorted();
    ASSERT_FALSE(acq.ExpectFrames(1));
    DdReceived received;
    LogCapture log;
    ASSERT_EQ(Start(acq, received), std::error_code());
    EXPECT_EQ(acq.AwaitReadoutEnd(std::chrono::duration<double>(0.2)), std::make_error_code(std::errc::timed_out));
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "Timepix3 data-driven sorted ToA+ToT acquisition timed-out after 0.2 seconds."));
    ExpectIdle(acq, *provider);
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
    EXPECT_TRUE(ThreadCountReaches("Processing", 0));
    // The time-out is not carried into the next readout.
    chip->SetStreamSettings({.seed = 2, .hit_rate = 1e7});
    DdReceived next;
    ASSERT_EQ(Start(acq, next), std::error_code());
    ASSERT_FALSE(Shutter());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    ExpectSortedTruth(next, {chip->StreamUnits().back()});
}

// A slow host: the await times out while the data callback still holds the first result and the
// consumer waits to list the raw bytes of the shutter's last slice. That slice, already on the
// host, still goes through the pipeline to the callback before the await returns ETIMEDOUT, and
// nothing is dropped. Emulated time is held so that the last slice comes while the callback runs.
TEST_F(Tpx3DDAcq, ATimedOutAwaitStillDeliversWhatTheHostReceived) {
    IAcquisition& acq = Unsorted();
    ASSERT_FALSE(acq.ExpectFrames(1));
    chip->SetStreamSettings({.seed = 3, .hit_rate = 4e8});
    chip->SetTimeScale(0);
    DdReceived received;
    LogCapture log;
    std::atomic<int> calls{0};
    ASSERT_EQ(acq.StartReadout({}, Flags::Processed | Flags::Raw, {},
                               [&](IAcquisition& a) {
                                   received.Take(a);
                                   if (calls++ == 0) {
                                       EXPECT_TRUE(velk::testing::WaitFor([&] {
                                           return log.CountAny("timed-out") > 0;
                                       }));
                                   }
                               }),
              std::error_code());
    const std::uint64_t sent = chip->StreamBytesSent();
    ASSERT_FALSE(Shutter());
    chip->AdvanceTime(36000);  // 90 % of the shutter: more than the first arena's two blocks
    ASSERT_TRUE(velk::testing::WaitFor([&] { return calls.load() > 0; }));
    chip->AdvanceTime(4000);  // the shutter closes
    ASSERT_TRUE(chip->AwaitShutters());
    const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
    ASSERT_TRUE(unit.error.empty()) << unit.error;
    ASSERT_GT(unit.bytes.size(), kArenaCapacity);
    // The whole shutter is on the host: sent, and each of its transfers given back to the device.
    ASSERT_TRUE(velk::testing::WaitFor([&] {
        return chip->StreamBytesSent() == sent + unit.bytes.size() &&
               plugged->PendingTransfers(0x81) == UsbArenaProvider::kTransfers;
    }));
    EXPECT_EQ(acq.AwaitReadoutEnd(std::chrono::duration<double>(0.1)), std::make_error_code(std::errc::timed_out));
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Timepix3 data-driven ToA+ToT acquisition timed-out after 0.1 seconds."));
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.hits.size(), unit.dd.hits.size());
        EXPECT_TRUE(received.hits == unit.dd.hits);
        const std::uint64_t bytes = unit.bytes.size();
        const std::uint64_t hits = unit.dd.hits.size();
        const std::uint64_t n = received.units.size();
        EXPECT_EQ(acq.Counts(), (AcquisitionCounts{bytes, bytes, 0, hits, hits, 0, n, n, 0}));
    }
    ExpectIdle(acq, *provider);
}

// The data-driven modules share one provider. A readout's await times out while its data callback
// holds the first result: the stream is stopped, but the consumer has the shutter's last slices and
// the stream's end still to read. Awaiting another, idle module meanwhile leaves them in the
// provider: the readout still delivers every hit and ends.
TEST_F(Tpx3DDAcq, AwaitingAnIdleModuleLeavesTheRunningReadoutItsData) {
    IAcquisition& acq = Unsorted();
    IAcquisition& idle = Sorted();
    ASSERT_FALSE(acq.ExpectFrames(1));
    chip->SetStreamSettings({.seed = 4, .hit_rate = 4e8});
    chip->SetTimeScale(0);
    DdReceived received;
    LogCapture log;
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    ASSERT_EQ(acq.StartReadout({}, Flags::Processed | Flags::Raw, {},
                               [&](IAcquisition& a) {
                                   received.Take(a);
                                   if (calls++ == 0) {
                                       EXPECT_TRUE(velk::testing::WaitFor([&] { return release.load(); }));
                                   }
                               }),
              std::error_code());
    const std::uint64_t sent = chip->StreamBytesSent();
    ASSERT_FALSE(Shutter());
    chip->AdvanceTime(36000);
    ASSERT_TRUE(velk::testing::WaitFor([&] { return calls.load() > 0; }));
    chip->AdvanceTime(4000);  // the shutter closes
    ASSERT_TRUE(chip->AwaitShutters());
    const chips::Tpx3StreamUnit unit = chip->StreamUnits().back();
    ASSERT_TRUE(unit.error.empty()) << unit.error;
    ASSERT_TRUE(velk::testing::WaitFor([&] {
        return chip->StreamBytesSent() == sent + unit.bytes.size() &&
               plugged->PendingTransfers(0x81) == UsbArenaProvider::kTransfers;
    }));

    std::atomic<bool> awaited{false};
    std::error_code result;
    std::thread awaiting([&] {
        result = acq.AwaitReadoutEnd(std::chrono::duration<double>(0.1));
        awaited.store(true);
    });
    ASSERT_TRUE(velk::testing::WaitFor([&] { return log.CountAny("timed-out") > 0 && !provider->IsStarted(); }));
    EXPECT_EQ(idle.AwaitReadoutEnd(std::chrono::duration<double>(0.1)), std::error_code());
    release.store(true);
    const bool ended = velk::testing::WaitFor([&] { return awaited.load(); });
    if (!ended) {
        // The stream's end was thrown away: a new stream's stop gives the consumer one.
        (void)provider->Start(kDataDrivenBlockSize);
        (void)provider->Stop(nullptr);
    }
    awaiting.join();
    ASSERT_TRUE(ended) << "the readout never ended";
    EXPECT_EQ(result, std::make_error_code(std::errc::timed_out));
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.hits.size(), unit.dd.hits.size());
        EXPECT_TRUE(received.hits == unit.dd.hits);
    }
    ExpectIdle(acq, *provider);
}

TEST_F(Tpx3DDAcq, StopFromInsideTheCallbackNeitherDeadlocksNorCrashes) {
    IAcquisition& acq = Sorted();
    chip->SetStreamSettings({.seed = 6, .hit_rate = 4e8});
    ASSERT_FALSE(acq.ExpectFrames(-1));
    std::vector<std::error_code> results;
    ASSERT_EQ(acq.StartReadout({}, Flags::Processed, {},
                               [&](IAcquisition& a) {
                                   if (!results.empty()) return;
                                   results.push_back(a.AbortReadout(AbortType::WaitForData));
                                   results.push_back(a.AwaitReadoutEnd(kLong));
                               }),
              std::error_code());
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(Shutter());
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_EQ(results, (std::vector<std::error_code>{std::error_code(),
                                                     std::make_error_code(std::errc::resource_deadlock_would_occur)}));
    ExpectIdle(acq, *provider);
    // What reached the module after the stop is dropped, and counted.
    const AcquisitionCounts c = acq.Counts();
    EXPECT_EQ(c.bytes_received, c.bytes_delivered + c.bytes_dropped);
    EXPECT_EQ(c.units_received, c.units_delivered + c.units_dropped);
    EXPECT_EQ(c.packets_received, c.packets_delivered + c.packets_dropped);
    EXPECT_LE(c.bytes_received, StreamBytes());
}

// A data callback that throws is caught and logged; the readout ends, later results are counted
// as dropped, and the next readout runs as usual.
TEST_F(Tpx3DDAcq, ADataCallbackThatThrowsEndsTheReadoutNotTheProcess) {
    for (const bool sorted_mode : {true, false}) {
        SCOPED_TRACE(sorted_mode);
        IAcquisition& acq = sorted_mode ? Sorted() : Unsorted();
        chip->SetStreamSettings({.seed = 8, .hit_rate = 4e8});
        ASSERT_FALSE(acq.ExpectFrames(-1));
        LogCapture log;
        std::atomic<std::uint64_t> total{0};  // the stream bytes once every shutter has run
        ASSERT_EQ(acq.StartReadout({}, Flags::Processed, {},
                                   [&](IAcquisition&) {
                                       // Nothing of these shutters is left on the device for the next readout.
                                       EXPECT_TRUE(velk::testing::WaitFor([&] {
                                           const std::uint64_t t = total.load();
                                           return t != 0 && chip->StreamBytesSent() >= t;
                                       }));
                                       throw std::runtime_error("host failure");
                                   }),
                  std::error_code());
        // Enough shutters for the sorter to release a block before the stop.
        for (int i = 0; i < 4; ++i)
            ASSERT_FALSE(Shutter());
        total.store(StreamBytes());
        ASSERT_TRUE(velk::testing::WaitFor([&] { return !provider->IsStarted(); }));
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        EXPECT_TRUE(log.Has(velk::log::kError,
                            std::string(acq.Name()) + ": the data callback threw, the readout ends: host failure."));
        ExpectIdle(acq, *provider);
        const AcquisitionCounts c = acq.Counts();
        EXPECT_EQ(c.units_delivered, 0u);
        EXPECT_GE(c.units_dropped, 1u);
        EXPECT_EQ(c.units_received, c.units_dropped);
        EXPECT_EQ(c.packets_received, c.packets_dropped);
        EXPECT_EQ(c.bytes_received, c.bytes_delivered + c.bytes_dropped);

        ASSERT_FALSE(acq.ExpectFrames(1));
        chip->SetStreamSettings({.seed = 9, .hit_rate = 1e7});
        DdReceived next;
        ASSERT_EQ(Start(acq, next), std::error_code());
        ASSERT_FALSE(Shutter());
        EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());
        EXPECT_EQ(next.Hits(), chip->StreamUnits().back().dd.hits.size());
        EXPECT_EQ(acq.Counts().units_dropped, 0u);
    }
}

// Data the pipeline cannot convert (pixels of a shutter that brought no timestamp) ends the
// readout with an error instead of a reported success.
TEST_F(Tpx3DDAcq, APipelineFailureEndsTheReadoutWithAnError) {
    auto source = std::make_shared<velk::emu::QueueSource>();
    board->SetInSource(0x81, source);
    IAcquisition& acq = Sorted();
    ASSERT_FALSE(acq.ExpectFrames(-1));
    DdReceived received;
    LogCapture log;
    ASSERT_EQ(Start(acq, received), std::error_code());
    source->Push({0x00, 0x00, 0x00, 0x00, 0x00, 0xB0});  // one pixel packet, as a short transfer
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(log.Has(velk::log::kError, "Pipeline terminated with exception:"));
    ExpectIdle(acq, *provider);
    EXPECT_EQ(acq.Counts().bytes_received, 6u);
    EXPECT_TRUE(received.units.empty());
}

TEST_F(Tpx3DDAcq, AnUnplugEndsTheReadoutWithAnErrorAndJoinsEveryThread) {
    IAcquisition& acq = Sorted();
    ASSERT_FALSE(acq.ExpectFrames(-1));
    DdReceived received;
    ASSERT_EQ(Start(acq, received), std::error_code());
    plugged->Unplug();
    EXPECT_NE(acq.AwaitReadoutEnd(kLong), std::error_code());
    EXPECT_FALSE(acq.IsRunning());
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
    EXPECT_TRUE(ThreadCountReaches("Processing", 0));
}

TEST_F(Tpx3DDAcq, DestroyingARunningModuleStopsItAndJoinsItsThreads) {
    for (const bool sorted_mode : {true, false}) {
        SCOPED_TRACE(sorted_mode);
        IAcquisition& acq = sorted_mode ? Sorted() : Unsorted();
        chip->SetStreamSettings({.seed = 10, .hit_rate = 1e8});
        ASSERT_FALSE(acq.ExpectFrames(-1));
        DdReceived received;
        ASSERT_EQ(Start(acq, received), std::error_code());
        ASSERT_FALSE(Shutter());
        const std::uint64_t bytes = chip->StreamUnits().back().bytes.size();
        ASSERT_TRUE(velk::testing::WaitFor([&] { return acq.Counts().bytes_received == bytes; }));
        sorted.reset();
        unsorted.reset();
        EXPECT_FALSE(provider->IsStarted());
        EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
        EXPECT_TRUE(ThreadCountReaches("Processing", 0));
    }
}

TEST_F(Tpx3DDAcq, RefusedAndFailedStartsLeaveTheModuleIdle) {
    IAcquisition& acq = Sorted();
    LogCapture log;
    EXPECT_EQ(acq.StartReadout({}, Flags::Processed, {}, nullptr), std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(acq.IsRunning());
    // Another module's readout holds the shared provider.
    ASSERT_EQ(provider->Configure(std::any(tpx3_pipeline::Arena::Settings{kDataDrivenBlockSize, kArenaCapacity})),
              std::error_code());
    ASSERT_EQ(provider->Start(kDataDrivenBlockSize), std::error_code());
    DdReceived received;
    EXPECT_EQ(Start(acq, received), std::make_error_code(std::errc::operation_in_progress));
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Timepix3 data-driven sorted ToA+ToT acquisition already in progress."));
    ASSERT_EQ(provider->Stop(nullptr), std::error_code());
    provider->Reset();
    EXPECT_FALSE(acq.IsRunning());
    // The provider cannot start on a closed device: no thread is left waiting for its data.
    ASSERT_FALSE(device->Close());
    EXPECT_EQ(Start(acq, received), std::make_error_code(std::errc::no_such_device));
    EXPECT_TRUE(log.Has(velk::log::kError, "Unable to start data provider"));
    EXPECT_FALSE(acq.IsRunning());
    EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
    EXPECT_TRUE(ThreadCountReaches("Processing", 0));
    EXPECT_EQ(acq.AwaitReadoutEnd(kLong), std::error_code());

    EXPECT_EQ(acq.SetPixelDepth(PixelDepth::Bit48Depth), std::error_code());
    EXPECT_EQ(acq.SetPixelDepth(PixelDepth::Bit14Depth), std::make_error_code(std::errc::invalid_argument));
    EXPECT_TRUE(
        log.Has(velk::log::kError,
                "BUG: Pixel depth Bit14Depth is not valid for Timepix3 data-driven sorted ToA+ToT acquisition."));
    EXPECT_EQ(acq.SupportedModes(),
              std::set<velk::sdk::ITimepixChip::OpMode>{velk::sdk::ITimepixChip::OpMode::ToAToTS});
    EXPECT_EQ(std::string(Unsorted().Name()), "Timepix3 data-driven ToA+ToT acquisition");
    EXPECT_EQ(unsorted->SupportedModes(),
              std::set<velk::sdk::ITimepixChip::OpMode>{velk::sdk::ITimepixChip::OpMode::ToAToTDD});
    EXPECT_EQ(KindOf(unsorted->Data()), DataKind::ToaTot);
}

}  // namespace
