// The sorted data-driven mode end to end: packets per second from the emulated Timepix3 board
// through the arena provider, the sorted ToA/ToT acquisition (mode 10, its pipeline) and a no-op
// end-of-unit function, beside the emulator's raw bulk rate for the same stream (plain libusb, the
// provider's 16 transfers of 0xF0000 bytes), the arena provider alone and the same pipeline fed
// from memory, all in one run. The stream: 20 shutters of 10 ms at 80 M hits/s (16 M packets,
// 96 MB), queued on the device before each run.
//
// Last, one 10^8-packet run whose shutters are generated as it goes (one generator, which bounds
// its rate) reports the resident memory along the run, which must stay flat: before it, after its
// first tenth, its peak and after it (the 96 MB stream of the other benchmarks stays resident).
#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>
#include <sys/resource.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "tpx3_pipeline/pipeline/factory.hpp"
#include "velk/emu/bus.hpp"
#include "velk/emu/firmware/chips/data_source.hpp"
#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx3_dd_toa_tot.hpp"
#include "velk/sdk/acquisition/usb_arena_provider.hpp"
#include "velk/sdk/items.hpp"
#include "velk/streamgen/slicing.hpp"
#include "velk/streamgen/tpx3_dd.hpp"
#include "velk/thread/thread.hpp"
#include "velk/usb/device.hpp"

#include "../plain_libusb.hpp"
#include "../targets.hpp"

namespace {

namespace chips = velk::emu::firmware::chips;
namespace dev = velk::usb::device;
namespace sg = velk::streamgen::tpx3;
namespace acq = velk::sdk::acquisition;
using tpx3_pipeline::common::Command;

// Measures how fast an emulated USB board's packet stream gets through successive layers of the
// SDK, and checks that no hit is lost on the way. Runs share one generated stream, except the
// last, which makes its shutters as it streams. In the USB runs on the shared stream the shutters
// are queued while the device holds them back, so the clock covers streaming and not the copying.
// Consumers on other threads count bytes or tally hits, and the benchmark thread waits for the
// expected total before it compares. Afterwards main sets the measured rates against each other as
// ratios.
constexpr std::uint16_t kVendorId = 0x1209;
constexpr std::uint16_t kProductId = 0xAD0E;
// 983,040 bytes, which at six bytes a packet is exactly 163,840 packets, so no packet straddles
// two full blocks.
constexpr std::size_t kBlock = 0xF0000;  // transfer and arena block of the data-driven modes
constexpr int kTransfers = acq::UsbArenaProvider::kTransfers;
// Caps TBB's parallelism in the runs that have a pipeline; the USB event thread and the
// benchmarks' own threads come on top.
constexpr std::size_t kThreads = 8;

// Every pixel hit and the fingerprint of the sampled ones: of the input, or of what a consumer took.
struct Tally {
    // Both fields are plain integers without a lock: one thread adds, and another may read only
    // once the adding thread has finished.
    std::uint64_t hits = 0;
    // A sum that wraps modulo 2^64, so the order of the hits does not matter: the truth is added
    // as generated, the results as the sorter releases them, and equal sets of hits give equal
    // sums.
    std::uint64_t fingerprint = 0;

    // A template because the SDK's units and the pipeline's own items both pass through it; the
    // type needs Address(), Tot() and Toa(). With a count of 0 the pointer is not read.
    template <typename P>
    void Add(const P* packets, std::uint64_t count) {
        // Every hit counts here, while only those whose address is in the sample are mixed below,
        // so a loss outside the sample shows in the count alone.
        hits += count;
        for (std::uint64_t i = 0; i < count; ++i)
            if (velk::bench::InSample(packets[i].Address()))
                fingerprint += velk::bench::PacketMix(packets[i].Address(), packets[i].Tot(), packets[i].Toa());
    }
    // Must mix the same three values in the same order as Add, or the fingerprints differ for
    // equal hits.
    void AddHits(std::span<const sg::Hit> truth) {
        hits += truth.size();
        for (const auto& h : truth)
            if (velk::bench::InSample(h.address)) fingerprint += velk::bench::PacketMix(h.address, h.tot, h.toa);
    }
};

// Stops at the first mismatch: when the counts differ, the fingerprints are not compared.
bool Check(benchmark::State& state, const Tally& got, const Tally& truth) {
    return velk::bench::Expect(state, "pixel hits", got.hits, truth.hits) &&
           velk::bench::Expect(state, "fingerprint of sampled hits", got.fingerprint, truth.fingerprint);
}

// The data callback of the runs: takes every unit's pixels into the tally.
acq::IAcquisition::DataCallback Taking(Tally& tally) {
    // Holds the tally by reference, so the tally must outlive the readout and may be read only
    // after the readout's end was awaited, as Finish does.
    return [&tally](acq::IAcquisition& a) {
        const acq::AcquisitionDataView view = a.Data();
        // Tested before std::get, which throws when the variant holds another alternative.
        if (acq::KindOf(view) != acq::DataKind::ToaTot) return;
        const acq::ToaTotData* data = std::get<const acq::ToaTotData*>(view);
        if (data != nullptr && data->packets != nullptr) tally.Add(data->packets, data->packet_count);
    };
}

// Times are in ToA units of 1.5625 ns: 6,400,000 are the 10 ms of a shutter, 640,000 a gap of 1
// ms, and a disorder of 6,400 is 10 us. 800,000 hits in 10 ms make the 80 M hits/s.
sg::DdConfig StreamConfig(std::uint32_t shutters) {
    sg::DdConfig c;
    c.seed = 3;
    c.shutters = shutters;
    c.hits_per_shutter = 800'000;
    c.shutter_length = 6'400'000;
    c.shutter_gap = 640'000;
    c.tdcs_per_shutter = 100;
    c.stream.max_disorder = 6400;
    return c;
}

struct Input {
    sg::DdStream stream;
    // Offsets and lengths into stream.bytes, not copies, so the stream must stay in place as long
    // as they are used.
    std::vector<velk::streamgen::Slice> slices;  // as the provider cuts them: up to two blocks
    Tally truth;
    std::uint64_t Packets() const { return stream.PacketCount(); }
};

// Built on the first call and then shared by the benchmarks as a constant. The building falls
// outside the timed sections, since the callers ask for the input before they start a clock.
const Input& TheInput() {
    static const Input input = [] {
        Input in;
        in.stream = sg::GenerateDd(StreamConfig(20));
        // Has to come before the hits are dropped; afterwards the tally is what remains of them.
        in.truth.AddHits(in.stream.hits);
        // Assigning {} empties the list but can keep its capacity; shrink_to_fit asks for the
        // memory back, so that it does not weigh on the resident figures of the last run.
        in.stream.hits = {};
        in.stream.hits.shrink_to_fit();
        // The upper limit of two blocks, 1,966,080 bytes, is also what BM_ProviderOnly configures
        // the arena with, so memory and USB runs work on slices of like size.
        in.slices = sg::SliceDd(in.stream, {2 * kBlock, 0, 1, false});
        return in;
    }();
    return input;
}

// Page faults of the process so far (all its threads, the emulator's included).
double Faults() {
    // Callers take the difference around their whole loop, so faults from queuing the input count
    // too, although that part is not timed.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// Matches the key at the start of a line, then lets stoul skip the blanks and stop at the unit:
// "VmRSS:   2048 kB" gives 2048. Returns 0 when no line has the key.
std::size_t ReadKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::string(key).size()));
    return 0;
}

// The emulated board: a Timepix3 chip board whose data endpoint sends queued shutters.
struct Board {
    // Declared first and so destroyed last, after the device plugged into it.
    velk::emu::Bus bus;
    std::shared_ptr<chips::ChipDataSource> source = std::make_shared<chips::ChipDataSource>();
    std::shared_ptr<chips::ChipBoard> model;
    std::shared_ptr<velk::emu::Device> device;

    Board() : model(std::make_shared<chips::ChipBoard>(std::make_shared<chips::Timepix3Chip>())) {
        // The source is attached before the board is plugged in, so the data endpoint already has
        // it when the host first sees the device.
        model->SetInSource(chips::kDataInEndpoint, source);
        device = bus.Plug(model);
    }
    // Queues the shutters of the input, held back until Release.
    void QueueInput(const Input& in) {
        // Must precede the pushes: a host with transfers pending would otherwise draw the first
        // shutters before the clock starts.
        source->Withhold(true);
        for (std::size_t i = 0; i < in.stream.shutters.size(); ++i) {
            const auto bytes = in.stream.ShutterBytes(i);
            // Each shutter becomes a vector of its own because PushUnit is given it by move, while
            // the input must survive for the next run.
            std::vector<std::uint8_t> unit(bytes.size());
            std::memcpy(unit.data(), bytes.data(), bytes.size());
            source->PushUnit(std::move(unit));
        }
    }
    void Release() { source->Withhold(false); }
};

// ---- the emulator's raw rate: plain libusb ----

constexpr std::size_t kSampleBytes = 96;

// Whether the `length` bytes received at stream offset `at` begin as the input does there.
bool SampleMatches(std::span<const std::byte> input, std::uint64_t at, const void* got, std::size_t length) {
    // A transfer shorter than the sample is compared over its own length. The modulo serves
    // counters that run on over several iterations: with a stream of T bytes, position 2T +
    // 983,040 is compared at 983,040. A sample that would reach past the end counts as a mismatch.
    // The input must not be empty.
    const std::size_t n = std::min(length, kSampleBytes);
    const std::uint64_t offset = at % input.size();
    return offset + n <= input.size() && std::memcmp(input.data() + offset, got, n) == 0;
}

// Polls on the calling thread, so an end is noticed some 200 us late, which is part of the
// measured time. The condition is tested before the deadline, so one that already holds returns at
// once; after 120 s without it the wait throws.
void WaitUntil(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) throw std::runtime_error("stream stalled");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void BM_EmulatorRawBulk(benchmark::State& state) {
    const Input& in = TheInput();
    const std::uint64_t total = in.stream.bytes.size();
    Board board;
    // Bytes received; the first bytes of every transfer are compared with the input's at their place
    // (a sample of what came in).
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> differing{0};
    // Created before the first QueueInput and kept for all iterations, so its transfers are
    // already waiting when the stream is released.
    velk::bench::PlainBulkReader reader(kVendorId, kProductId, chips::kDataInEndpoint, static_cast<int>(kTransfers),
                                        static_cast<int>(kBlock), 0,
                                        [&](const unsigned char* data, std::size_t length) {
                                            // Uses the count before this transfer is added, which
                                            // is the transfer's own offset in the stream. The
                                            // mismatch is also recorded before the add: the
                                            // waiting thread wakes on `received`, and must then
                                            // find the last transfer's result in `differing`.
                                            if (!SampleMatches(in.stream.bytes, received.load(), data, length))
                                                differing.fetch_add(1);
                                            received.fetch_add(length);
                                        });
    const double faults_before = Faults();
    for (auto _ : state) {
        board.QueueInput(in);
        // The count is not reset between iterations, so the targets are T, 2T, 3T and so on. Read
        // while the device still withholds, so nothing can arrive in between.
        const std::uint64_t target = received.load() + total;
        const auto start = std::chrono::steady_clock::now();
        board.Release();
        WaitUntil([&] { return received.load() >= target; });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The wait ends at or above the target; this comparison also catches bytes beyond it.
        if (!velk::bench::Expect(state, "bytes received", received.load(), target) ||
            !velk::bench::Expect(state, "transfers whose first bytes differ", differing.load(), 0))
            break;
    }

    state.counters["faults/run"] = (Faults() - faults_before) / static_cast<double>(state.iterations());
    // The rate divides the packets of all iterations by the time set with SetIterationTime, so
    // queuing and checking do not lower it.
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(in.Packets() * state.iterations()), benchmark::Counter::kIsRate);
}

// ---- through the SDK ----

// The board opened by the SDK with the sorted ToA/ToT acquisition (mode 10) on it, endless until
// aborted.
struct SdkBoard {
    // First member, so the emulated device outlives every SDK object that talks to it.
    Board board;
    std::unique_ptr<dev::UsbContext> context;
    std::shared_ptr<dev::UsbDevice> device;
    std::unique_ptr<velk::sdk::Commands> commands;
    std::unique_ptr<acq::UsbArenaProvider> provider;
    std::unique_ptr<acq::Tpx3AcqDDToAToTSorted> acquisition;

    SdkBoard() {
        velk::thread::ThreadParams params;
        params.name = "UsbEvents";
        context = std::make_unique<dev::UsbContext>(params);
        auto found = context->EnumerateDevices(kVendorId, kProductId);
        // Demands exactly one match: none means the board did not enumerate, and with several the
        // right one could not be told.
        if (found.size() != 1) throw std::runtime_error("no emulated board");
        device = std::make_shared<dev::UsbDevice>(std::move(found.front()));
        // A result that tests true is an error, here as in the start, abort and await calls below.
        if (device->Open()) throw std::runtime_error("open");
        commands = std::make_unique<velk::sdk::Commands>(*device);
        provider = std::make_unique<acq::UsbArenaProvider>(*device);
        acquisition = std::make_unique<acq::Tpx3AcqDDToAToTSorted>(*commands, *provider);
        (void)acquisition->ExpectFrames(-1);
    }
    ~SdkBoard() {
        // Takes things down against the order of construction: the acquisition refers to the
        // commands and the provider, and both refer to the device. They must be gone before the
        // device is closed, and the device before its context.
        acquisition.reset();
        provider.reset();
        commands.reset();
        (void)device->Close();
        device.reset();
        context.reset();
    }

    // The callback is moved into the acquisition; what it captures has to live until Finish
    // returns.
    void Start(acq::IAcquisition::DataCallback on_data) {
        if (acquisition->StartReadout({}, acq::Flags::Processed, {}, std::move(on_data)))
            throw std::runtime_error("start");
    }
    // Once `bytes` have gone into the pipeline: the abort releases the blocks the sorter holds.
    void Finish(std::uint64_t bytes) {
        // Also leaves the wait when the readout has stopped by itself, so a failure shows below
        // instead of after the 120 s limit.
        WaitUntil([&] { return acquisition->Counts().bytes_delivered >= bytes || !acquisition->IsRunning(); });
        // Awaiting the end is what makes the caller's tally complete and readable. If the abort
        // fails, there is no await.
        if (acquisition->AbortReadout(acq::AbortType::Immediate) ||
            acquisition->AwaitReadoutEnd(std::chrono::duration<double>(60.0)))
            throw std::runtime_error("readout failed");
        // Read again after the end, when the counts no longer move. They must equal this run's
        // bytes alone, so the check relies on counts that begin at zero with each start.
        const acq::AcquisitionCounts counts = acquisition->Counts();
        if (counts.bytes_delivered != bytes || counts.bytes_dropped != 0 || counts.packets_dropped != 0)
            throw std::runtime_error("data lost");
    }
};

void BM_EndToEnd(benchmark::State& state) {
    const Input& in = TheInput();
    const std::uint64_t total = in.stream.bytes.size();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    // Opened once for all iterations; each iteration starts and ends a readout of its own on it.
    SdkBoard sdk;
    std::uint64_t delivered = 0;
    const double faults_before = Faults();
    for (auto _ : state) {
        sdk.board.QueueInput(in);
        Tally got;
        sdk.Start(Taking(got));
        // Starting the readout is not timed, but Finish is, with its abort and the release of the
        // last blocks.
        const auto start = std::chrono::steady_clock::now();
        sdk.board.Release();
        sdk.Finish(total);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        delivered += sdk.acquisition->Counts().packets_delivered;
        if (!Check(state, got, in.truth) ||
            !velk::bench::Expect(state, "packets delivered", sdk.acquisition->Counts().packets_delivered,
                                 in.truth.hits))
            return;
    }
    state.counters["faults/run"] = (Faults() - faults_before) / static_cast<double>(state.iterations());
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(in.Packets() * state.iterations()), benchmark::Counter::kIsRate);
    // The division leaves no remainder, as each iteration was checked to deliver the same number
    // of hits.
    state.counters["hits"] = static_cast<double>(delivered / static_cast<std::uint64_t>(state.iterations()));
}

void BM_PipelineFromMemory(benchmark::State& state) {
    const Input& in = TheInput();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    const double faults_before = Faults();
    for (auto _ : state) {
        // A fresh pipeline for each iteration, created before the clock starts.
        auto pipeline = tpx3_pipeline::dd_toa_tot::factory::CreateToaSortPipeline();
        const auto start = std::chrono::steady_clock::now();
        Tally got;
        std::jthread processing([&] {
            for (;;) {
                auto item = pipeline->Pop();
                // Added before the test for the end, because the end item may itself carry the
                // last packets.
                got.Add(item.packets.get(), item.count);
                if (tpx3_pipeline::common::IsEnd(item.kind)) return;
            }
        });
        pipeline->Start();
        const std::byte* base = in.stream.bytes.data();
        for (const auto& s : in.slices) {
            tpx3_pipeline::common::DataEntry e;
            // Only the last slice of a shutter ends it; a shutter of several slices sends Data for
            // the others.
            e.kind = s.last ? Command::EndOfShutter : Command::Data;
            // Points straight into the shared input, which outlives the pipeline, so no arena is
            // named and no bytes are copied.
            e.slice = std::make_unique<tpx3_pipeline::ArenaSlice>(tpx3_pipeline::ArenaSlice{nullptr, base + s.offset,
                                                                                            s.length});
            pipeline->Push(std::move(e));
        }
        // Stop brings the end item on which the consumer returns, so it must come before the join;
        // and the join must come before `got` is read.
        pipeline->Stop();
        processing.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!Check(state, got, in.truth)) return;
    }
    state.counters["faults/run"] = (Faults() - faults_before) / static_cast<double>(state.iterations());
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(in.Packets() * state.iterations()), benchmark::Counter::kIsRate);
}

// 10^8 packets end to end, each shutter generated while the earlier ones stream (at most three
// on the device): the resident memory after the first tenth of the run, its peak and its end.
void BM_ResidentMemory1e8(benchmark::State& state) {
    constexpr std::uint64_t kPackets = 100'000'000;
    // 100,000,000 / 800,000 = 125 shutters.
    const sg::DdConfig config = StreamConfig(static_cast<std::uint32_t>(kPackets / 800'000));
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, kThreads);
    SdkBoard sdk;
    std::uint64_t packets = 0;
    // Declared outside the loop and never cleared, which fits the single iteration this benchmark
    // is registered with.
    Tally truth, got;
    double rss_start = 0, rss_tenth = 0, rss_peak = 0, rss_end = 0;
    for (auto _ : state) {
        rss_start = static_cast<double>(ReadKb("VmRSS:")) / 1024.0;
        sdk.Start(Taking(got));
        const auto start = std::chrono::steady_clock::now();
        sg::DdGenerator generator(config);
        sg::DdShutterData shutter;
        std::uint64_t bytes = 0;
        std::size_t largest = 0;
        while (generator.Next(shutter)) {
            // Updated before the wait, so the limit already allows for the shutter about to be
            // queued.
            largest = std::max(largest, shutter.bytes.size());
            // Tallied shutter by shutter, so the hits of the whole run never need to be held at
            // once.
            truth.AddHits(shutter.hits);
            // This is what bounds the memory: at about 4.8 MB a shutter, it waits until no more
            // than 9.6 MB are queued and then adds one, for some 14.4 MB at most. Nothing is
            // withheld here, so the device sends while the next shutter is generated.
            WaitUntil([&] { return sdk.board.source->StreamBytesQueued() <= 2 * largest; });
            std::vector<std::uint8_t> unit(shutter.bytes.size());
            std::memcpy(unit.data(), shutter.bytes.data(), unit.size());
            bytes += unit.size();
            sdk.board.source->PushUnit(std::move(unit));
            const double rss = static_cast<double>(ReadKb("VmRSS:")) / 1024.0;
            // Overwritten until the tenth is passed: 12 * 10 <= 125 still holds and 13 * 10 does
            // not, so the value kept is the one after shutter 12.
            if (generator.Produced() * 10 <= config.shutters) rss_tenth = rss;
            // Sampled once per shutter rather than taken from the kernel's high-water mark, which
            // would include the benchmarks before.
            rss_peak = std::max(rss_peak, rss);
        }
        // The total is known only now, after the last shutter was generated.
        sdk.Finish(bytes);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        rss_end = static_cast<double>(ReadKb("VmRSS:")) / 1024.0;
        packets += bytes / sg::kPacketBytes;
        if (!Check(state, got, truth)) return;
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["rss_start_MB"] = rss_start;
    state.counters["rss_tenth_MB"] = rss_tenth;
    state.counters["rss_peak_MB"] = rss_peak;
    state.counters["rss_end_MB"] = rss_end;
}

// Where the time goes between the two: the arena provider alone, its slices released at once.
void BM_ProviderOnly(benchmark::State& state) {
    const Input& in = TheInput();
    const std::uint64_t total = in.stream.bytes.size();
    SdkBoard sdk;
    (void)sdk.provider->Configure(std::any(tpx3_pipeline::Arena::Settings{kBlock, 2 * kBlock}));
    const double faults_before = Faults();
    for (auto _ : state) {
        sdk.board.QueueInput(in);
        (void)sdk.provider->Start(kBlock);
        std::atomic<std::uint64_t> got{0};
        // Needs no atomic: the reader writes it, and it is read after the join.
        std::uint64_t differing = 0;
        std::thread reader([&] {
            for (;;) {
                // Local to the pass, so each slice is destroyed before the next one is asked for
                // and its block can be used again.
                std::unique_ptr<acq::IArenaDataProvider::ReadoutSlice> s;
                // An error or an empty pointer ends the thread; Stop below is what brings this
                // about in a normal run.
                if (sdk.provider->ReadData(s) || !s) return;
                if (s->slice.length != 0 && !SampleMatches(in.stream.bytes, got.load(), s->slice.data, s->slice.length))
                    ++differing;
                got += s->slice.length;
            }
        });
        const auto start = std::chrono::steady_clock::now();
        sdk.board.Release();
        WaitUntil([&] { return got.load() >= total; });
        // The clock stops when the last byte was read, so stopping the provider and joining the
        // reader are not in the figure.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        (void)sdk.provider->Stop(nullptr);
        // The reader must have left ReadData before the provider is reset for the next iteration.
        reader.join();
        sdk.provider->Reset();
        if (!velk::bench::Expect(state, "bytes read", got.load(), total) ||
            !velk::bench::Expect(state, "slices whose first bytes differ", differing, 0))
            return;
    }
    state.counters["faults/run"] = (Faults() - faults_before) / static_cast<double>(state.iterations());
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(in.Packets() * state.iterations()), benchmark::Counter::kIsRate);
}
// The minimum time becomes part of the run's name, as in "/min_time:2.000/manual_time". Main looks
// the figures up by these names, so a change here must be made there too.
BENCHMARK(BM_EmulatorRawBulk)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ProviderOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EndToEnd)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PipelineFromMemory)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Registered last and for one iteration, so that its resident figures start from what the others
// left behind.
BENCHMARK(BM_ResidentMemory1e8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    velk::log::SetStderrVerbosity(velk::log::kWarning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Keeps the figures of the runs while it reports them, so it has to outlive the target block
    // below.
    velk::bench::TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    {
        using velk::bench::Targets;
        Targets t;
        const auto rate = [&](const char* run) { return reporter.Figure(run, "packets/s"); };
        const auto raw = rate("BM_EmulatorRawBulk/min_time:2.000/manual_time");
        const auto provider = rate("BM_ProviderOnly/min_time:2.000/manual_time");
        const auto e2e = rate("BM_EndToEnd/min_time:2.000/manual_time");
        const auto memory = rate("BM_PipelineFromMemory/min_time:2.000/manual_time");
        t.ForScale("emulator raw bulk (plain libusb), M packets/s", Targets::Millions(raw), "M/s");
        t.ForScale("end to end, M packets/s", Targets::Millions(e2e), "M/s");
        // The targets are ratios of rates from one process on one machine, so they depend far less
        // on its speed than the absolute figures above, which are given for scale. At 100 M/s raw,
        // for example, the provider alone must reach 90 M/s and the end-to-end run 60 M/s.
        t.AtLeast("arena provider alone / plain libusb", Targets::Ratio(provider, raw), 0.9);
        t.AtLeast("end to end / pipeline fed from memory", Targets::Ratio(e2e, memory), 0.9);
        t.AtLeast("end to end / emulator raw bulk", Targets::Ratio(e2e, raw), 0.6);
    }
    benchmark::Shutdown();
    return velk::bench::ExitStatus();
}
