// Soak of the sorted data-driven mode: shutters from streamgen generators go out on the emulated
// Timepix3 board's data endpoint as fast as the host takes them, through the arena provider and
// the sorted ToA/ToT acquisition (mode 10) until aborted. Each delivered hit is checked against
// its shutter's truth, shutter by shutter, so that only a few shutters are ever held. 10^8 packets
// in a plain build, at most 10^6 under the sanitizers (VELK_SOAK_PACKETS).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "velk/emu/firmware/chips/data_source.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx3_dd_toa_tot.hpp"
#include "velk/sdk/acquisition/usb_arena_provider.hpp"
#include "velk/sdk/items.hpp"
#include "velk/streamgen/tpx3_dd.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"

#ifndef VELK_SOAK_PACKETS
#error "the build sets VELK_SOAK_PACKETS"
#endif

namespace {

namespace chips = velk::emu::firmware::chips;
namespace sg = velk::streamgen::tpx3;
using namespace velk::sdk::acquisition;
using velk::testing::ThreadCountReaches;

constexpr std::uint64_t kPackets = VELK_SOAK_PACKETS;
// 10 ms shutters at 80 M hits/s (the chip's ceiling), 1 ms apart, 100 TDC events each, pixels up
// to 10 us late; under the sanitizers a quarter of the hits.
constexpr bool kFullSoak = kPackets >= 100'000'000;
constexpr std::uint64_t kHitsPerShutter = kFullSoak ? 800'000 : 200'000;
// About 200 control packets a shutter: the full soak reaches kPackets, a short one stays below.
constexpr auto kShutters =
    static_cast<std::uint32_t>(kFullSoak ? kPackets / kHitsPerShutter : kPackets / (kHitsPerShutter + 1000));
// Shutters queued whose hits have not all come: with the generators' own, what the soak holds.
constexpr std::size_t kShuttersAhead = 3;
// Bounds that only keep a failing soak from hanging.
constexpr auto kRunBound = std::chrono::seconds(280);
constexpr std::chrono::duration<double> kAwaitBound{60.0};

constexpr std::uint32_t kGenerators = 3;
constexpr std::uint64_t kShutterLength = 6'400'000;  // ToA units
constexpr std::uint64_t kShutterGap = 640'000;
constexpr std::uint64_t kFirstStart = 0x10000;

// Generator g makes shutters g, g + kGenerators, ... of the soak's stream.
sg::DdConfig LaneConfig(std::uint32_t g) {
    sg::DdConfig c;
    c.seed = 17 + g;
    c.shutters = (kShutters - g + kGenerators - 1) / kGenerators;
    c.hits_per_shutter = kHitsPerShutter;
    c.first_start = kFirstStart + g * (kShutterLength + kShutterGap);
    c.shutter_length = kShutterLength;
    c.shutter_gap = kGenerators * (kShutterLength + kShutterGap) - kShutterLength;
    c.tdcs_per_shutter = 100;
    c.distinct_toas = true;  // the sorted order of a shutter's hits is unique
    c.stream.max_disorder = 6400;
    return c;
}

// One shutter's truth as the sorted mode must deliver it.
struct ShutterTruth {
    std::uint64_t start = 0;
    std::vector<sg::Hit> hits;  // by time
    std::array<std::vector<std::uint64_t>, 3> tdc;
    // Received so far.
    std::size_t next_hit = 0;
    bool arrived = false;  // every hit has come
    std::array<std::vector<std::uint64_t>, 3> got_tdc;
};

// Checks the delivered blocks against the truth of the shutters in flight, in order. Runs on the
// thread that delivers the blocks; a checked shutter is dropped and makes room for the next one.
class Checker {
public:
    // Feeder side: waits until fewer than kShuttersAhead shutters wait for hits (false when the
    // soak was called off), then queues the truth before its bytes go out. The sorter releases a
    // shutter's last hits only once a later shutter's data has come.
    bool Queue(ShutterTruth truth) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return awaited_ < kShuttersAhead || cancelled_; });
        if (cancelled_) return false;
        pending_.push_back(std::move(truth));
        ++awaited_;
        return true;
    }
    void Cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        room_.notify_all();
    }

    // One delivered block.
    void OnBlock(const ToaTotData& data) {
        ++blocks_;
        ShutterTruth* truth = ShutterOf(data.shutter_time);
        if (truth == nullptr) return;
        if (data.tdc_count != 3 || data.tdcs == nullptr) {
            Fail("a block with " + std::to_string(data.tdc_count) + " TDC lists");
            return;
        }
        for (std::size_t i = 0; i < 3; ++i)
            truth->got_tdc[i].insert(truth->got_tdc[i].end(), data.tdcs[i].timestamps,
                                     data.tdcs[i].timestamps + data.tdcs[i].count);
        for (std::uint64_t i = 0; i < data.packet_count; ++i) {
            const auto& p = data.packets[i];
            if (truth->next_hit == truth->hits.size()) {
                Fail("more hits than its shutter at " + std::to_string(truth->start) + " holds");
                return;
            }
            const sg::Hit& want = truth->hits[truth->next_hit++];
            if (p.Address() != want.address || p.Tot() != want.tot || p.Toa() != want.toa) {
                Fail("hit " + std::to_string(checked_hits_) + " is {" + std::to_string(p.Address()) + ", " +
                     std::to_string(p.Tot()) + ", " + std::to_string(p.Toa()) + "}, not {" +
                     std::to_string(want.address) + ", " + std::to_string(want.tot) + ", " + std::to_string(want.toa) +
                     "}");
                return;
            }
            ++checked_hits_;
        }
        if (truth->next_hit == truth->hits.size()) Arrived(*truth);
    }
    // After the last block: the shutters still held must be complete.
    void Finish() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty()) return;
            }
            Close();
        }
    }

    std::uint64_t CheckedHits() const { return checked_hits_; }
    std::uint64_t CheckedShutters() const { return checked_shutters_; }
    std::uint64_t Blocks() const { return blocks_; }
    std::uint64_t Failures() const { return failures_.load(); }
    std::string FirstFailure() const {
        std::lock_guard lock(mutex_);
        return first_failure_;
    }

private:
    // The shutter a block belongs to: the oldest unchecked one, or a later one once every hit of
    // the older ones has come.
    ShutterTruth* ShutterOf(std::uint64_t shutter_time) {
        for (;;) {
            ShutterTruth* front = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (!pending_.empty()) front = &pending_.front();
            }
            if (front == nullptr) {
                Fail("a block of shutter " + std::to_string(shutter_time) + " with no shutter left to check");
                return nullptr;
            }
            if (front->start == shutter_time) return front;
            if (front->start > shutter_time) {
                Fail("a block of shutter " + std::to_string(shutter_time) + " after shutter " +
                     std::to_string(front->start));
                return nullptr;
            }
            Close();
        }
    }
    // Every hit of the shutter has come: room for the next one.
    void Arrived(ShutterTruth& truth) {
        if (truth.arrived) return;
        truth.arrived = true;
        std::lock_guard lock(mutex_);
        --awaited_;
        room_.notify_all();
    }
    // Checks the oldest shutter complete and drops it.
    void Close() {
        ShutterTruth* front = nullptr;
        {
            std::lock_guard lock(mutex_);
            front = &pending_.front();
        }
        Arrived(*front);
        ShutterTruth done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(pending_.front());
            pending_.pop_front();
        }
        if (done.next_hit != done.hits.size())
            Fail("shutter " + std::to_string(done.start) + " delivered " + std::to_string(done.next_hit) + " of " +
                 std::to_string(done.hits.size()) + " hits");
        if (done.got_tdc != done.tdc) Fail("shutter " + std::to_string(done.start) + " has other TDC times");
        ++checked_shutters_;
    }
    void Fail(const std::string& what) {
        if (failures_.fetch_add(1) == 0) {
            std::lock_guard lock(mutex_);
            first_failure_ = what;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<ShutterTruth> pending_;  // references stay valid as the feeder appends
    std::size_t awaited_ = 0;           // pending shutters whose hits have not all come
    bool cancelled_ = false;
    std::uint64_t checked_hits_ = 0;
    std::uint64_t checked_shutters_ = 0;
    std::uint64_t blocks_ = 0;
    std::atomic<std::uint64_t> failures_{0};
    std::string first_failure_;
};

// What the generator made.
struct Generated {
    std::uint64_t shutters = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hits = 0;
    std::uint64_t control_packets = 0;
};

// A shutter made ready for the device: its bytes and its truth.
struct Prepared {
    std::vector<std::uint8_t> bytes;
    ShutterTruth truth;
    std::uint64_t hits = 0;
    std::uint64_t control_packets = 0;
};

// Generates the shutters and queues each on the device after its truth. kGenerators generators
// work at once, each on its own stream of every kGenerators-th shutter (their shutters interleave
// into one stream), so that the device has data ahead of the host.
class Feeder {
public:
    Feeder(chips::ChipDataSource& source, Checker& checker) {
        for (std::uint32_t g = 0; g < kGenerators; ++g)
            lanes_[g].thread = std::thread([this, g] { Generate(g); });
        pusher_ = std::thread([this, &source, &checker] { Push(source, checker); });
    }
    ~Feeder() { Join(); }

    void Join() {
        if (pusher_.joinable()) pusher_.join();
        for (Lane& lane : lanes_)
            if (lane.thread.joinable()) lane.thread.join();
    }

    bool Done() const { return done_.load(); }
    // After Done.
    const Generated& Totals() const { return totals_; }
    const std::string& Error() const { return error_; }

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Prepared> ready;  // at most one
        bool ended = false;
        std::string error;
        std::thread thread;
    };

    void Generate(std::uint32_t g) {
        Lane& lane = lanes_[g];
        try {
            sg::DdGenerator generator(LaneConfig(g));
            sg::DdShutterData shutter;
            while (generator.Next(shutter)) {
                Prepared p;
                p.truth.start = shutter.shutter.start;
                p.truth.hits = shutter.hits;
                std::sort(p.truth.hits.begin(), p.truth.hits.end(),
                          [](const sg::Hit& a, const sg::Hit& b) { return a.toa < b.toa; });
                p.truth.tdc = shutter.shutter.tdc;
                p.bytes.resize(shutter.bytes.size());
                std::memcpy(p.bytes.data(), shutter.bytes.data(), p.bytes.size());
                p.hits = shutter.hits.size();
                p.control_packets = shutter.control_packets;
                std::unique_lock lock(lane.mutex);
                lane.cv.wait(lock, [&] { return lane.ready.empty() || stop_.load(); });
                if (stop_.load()) break;
                lane.ready.push_back(std::move(p));
                lane.cv.notify_all();
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(lane.mutex);
            lane.error = e.what();
        }
        std::lock_guard lock(lane.mutex);
        lane.ended = true;
        lane.cv.notify_all();
    }

    // Shutter i comes from generator i % kGenerators.
    void Push(chips::ChipDataSource& source, Checker& checker) {
        for (std::uint32_t i = 0; i < kShutters; ++i) {
            Lane& lane = lanes_[i % kGenerators];
            Prepared p;
            {
                std::unique_lock lock(lane.mutex);
                lane.cv.wait(lock, [&] { return !lane.ready.empty() || lane.ended; });
                if (lane.ready.empty()) {
                    error_ = lane.error.empty() ? "a generator ended early" : lane.error;
                    break;
                }
                p = std::move(lane.ready.front());
                lane.ready.pop_front();
                lane.cv.notify_all();
            }
            totals_.shutters += 1;
            totals_.bytes += p.bytes.size();
            totals_.hits += p.hits;
            totals_.control_packets += p.control_packets;
            if (!checker.Queue(std::move(p.truth))) break;
            source.PushUnit(std::move(p.bytes));
        }
        stop_ = true;
        for (Lane& lane : lanes_) {
            std::lock_guard lock(lane.mutex);
            lane.cv.notify_all();
        }
        done_ = true;
    }

    std::array<Lane, kGenerators> lanes_;
    std::atomic<bool> stop_{false};
    Generated totals_;
    std::string error_;
    std::atomic<bool> done_{false};
    std::thread pusher_;
};

class DdSoak : public velk::emu::BusTest {
protected:
    void SetUp() override {
        velk::emu::BusTest::SetUp();
        board_ = std::make_shared<chips::ChipBoard>(std::make_shared<chips::Timepix3Chip>());
        // The board's data endpoint sends the generator's shutters, each ending with its short transfer.
        board_->SetInSource(chips::kDataInEndpoint, source_);
        plugged_ = PlugModel(board_);
        context_ = velk::testing::MakeUsbContext();
        device_ = velk::testing::OpenOnlyBoard(*context_);
        commands_ = std::make_unique<velk::sdk::Commands>(*device_);
        provider_ = std::make_unique<UsbArenaProvider>(*device_);
        acquisition_ = std::make_unique<Tpx3AcqDDToAToTSorted>(*commands_, *provider_);
    }
    void TearDown() override {
        acquisition_.reset();
        provider_.reset();
        commands_.reset();
        if (device_) (void)device_->Close();
        device_.reset();
        context_.reset();
        EXPECT_TRUE(ThreadCountReaches("Consumer", 0));
        EXPECT_TRUE(ThreadCountReaches("Processing", 0));
        EXPECT_TRUE(ThreadCountReaches("ResultAwait", 0));
        velk::emu::BusTest::TearDown();
    }

    std::shared_ptr<chips::ChipDataSource> source_ = std::make_shared<chips::ChipDataSource>();
    std::shared_ptr<chips::ChipBoard> board_;
    std::shared_ptr<velk::emu::Device> plugged_;
    std::unique_ptr<velk::usb::device::UsbContext> context_;
    std::shared_ptr<velk::usb::device::UsbDevice> device_;
    std::unique_ptr<velk::sdk::Commands> commands_;
    std::unique_ptr<UsbArenaProvider> provider_;
    std::unique_ptr<Tpx3AcqDDToAToTSorted> acquisition_;
};

TEST_F(DdSoak, EveryHitOfTheSortedStreamArrivesOnceAndInOrder) {
    Checker checker;
    std::uint64_t bad_kinds = 0;
    IAcquisition& acq = *acquisition_;
    ASSERT_EQ(acq.ExpectFrames(-1), std::error_code());  // until aborted
    ASSERT_EQ(acq.StartReadout({}, Flags::Processed, {},
                               [&](IAcquisition& a) {
                                   const AcquisitionDataView view = a.Data();
                                   if (const auto* data = std::get_if<const ToaTotData*>(&view))
                                       checker.OnBlock(**data);
                                   else
                                       ++bad_kinds;
                               }),
              std::error_code());
    Feeder feeder(*source_, checker);
    // Every byte the device sent has gone into the pipeline; the abort releases what the sorter holds.
    const bool streamed = velk::testing::WaitFor(
        [&] {
            return checker.Failures() != 0 || !acq.IsRunning() ||
                   (feeder.Done() && acq.Counts().bytes_delivered == feeder.Totals().bytes);
        },
        kRunBound);
    EXPECT_TRUE(streamed) << "delivered " << acq.Counts().bytes_delivered << " bytes";
    checker.Cancel();  // a feeder still waiting for room gives up
    feeder.Join();
    EXPECT_EQ(acq.AbortReadout(AbortType::WaitForData), std::error_code());
    EXPECT_EQ(acq.AwaitReadoutEnd(kAwaitBound), std::error_code());
    checker.Finish();
    EXPECT_EQ(checker.Failures(), 0u) << checker.FirstFailure();
    EXPECT_EQ(bad_kinds, 0u);

    const Generated& made = feeder.Totals();
    EXPECT_EQ(feeder.Error(), "");
    EXPECT_EQ(made.shutters, kShutters);
    EXPECT_EQ(made.bytes % sg::kPacketBytes, 0u);
    const std::uint64_t packets = made.bytes / sg::kPacketBytes;
    EXPECT_EQ(packets, made.hits + made.control_packets);
    if (kFullSoak)
        EXPECT_GE(packets, kPackets);
    else
        EXPECT_LE(packets, kPackets);
    EXPECT_EQ(checker.CheckedShutters(), made.shutters);
    EXPECT_EQ(checker.CheckedHits(), made.hits);
    // The acquisition's own counts: every byte and hit received and delivered, every block handed over.
    const AcquisitionCounts counts = acq.Counts();
    EXPECT_EQ(counts.bytes_received, made.bytes);
    EXPECT_EQ(counts.bytes_delivered, made.bytes);
    EXPECT_EQ(counts.bytes_dropped, 0u);
    EXPECT_EQ(counts.packets_received, made.hits);
    EXPECT_EQ(counts.packets_delivered, made.hits);
    EXPECT_EQ(counts.packets_dropped, 0u);
    EXPECT_EQ(counts.units_received, checker.Blocks());
    EXPECT_EQ(counts.units_delivered, checker.Blocks());
    EXPECT_EQ(counts.units_dropped, 0u);
    std::printf("soak: %llu shutters, %llu packets (%llu hits) in %llu blocks\n",
                static_cast<unsigned long long>(made.shutters), static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(made.hits), static_cast<unsigned long long>(checker.Blocks()));
}

}  // namespace
