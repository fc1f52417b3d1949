// Whole data pipelines fed from memory: a generated data-driven stream cut into full transfers
// (0xF0000 bytes) goes in, a consumer thread takes and releases the results as the Processing
// thread of an acquisition does. Reports packets per second and the peak resident memory of the
// process during each benchmark (the 96 MB input included, and what earlier benchmarks left
// resident). First the sorted pipeline over up to 10^9 packets (one generated shutter replayed
// with shifted times) for its peak resident memory, before the other benchmarks leave theirs;
// the serial stages alone come last, on one thread. After the runs, the targets with their
// figures.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <oneapi/tbb/global_control.h>

#include "tpx3_pipeline/memory_allocator.hpp"
#include "tpx3_pipeline/packet_unpack.hpp"
#include "tpx3_pipeline/pipeline/factory.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"
#include "velk/log.hpp"
#include "velk/streamgen/streamgen.hpp"

#include "../targets.hpp"

namespace {

namespace tpx = velk::streamgen::tpx3;
namespace factory = tpx3_pipeline::dd_toa_tot::factory;
using tpx3_pipeline::ArenaSlice;
using tpx3_pipeline::common::BinnedOutput;
using tpx3_pipeline::common::Command;
using tpx3_pipeline::common::DataEntry;
using namespace tpx3_pipeline::binning;

// 20 shutters of 10 ms with 800,000 hits each (80 M hits/s, the chip's ceiling), disorder up to
// 10 us: 16 M pixel packets, about 96 MB.
constexpr std::uint32_t kShutters = 20;
constexpr std::uint64_t kHitsPerShutter = 800'000;
constexpr std::uint64_t kShutterLength = 6'400'000;  // ToA units: 10 ms
// Scan lines of 256 bins (39 us each, about 3,100 hits per bin).
constexpr std::uint32_t kWidth = 256;
constexpr ScanParameters kScan{kShutterLength / kWidth, kWidth, kShutters};

// What a run must give back: every pixel hit, and the fingerprint of the sampled ones.
struct Truth {
    std::uint64_t hits = 0;
    std::uint64_t tot_sum = 0;
    std::uint64_t fingerprint = 0;  // of the hits in the sample
};

// Tally of what a consumer took out, in the same terms.
struct Tally {
    std::uint64_t hits = 0;
    std::uint64_t tot_sum = 0;
    std::uint64_t fingerprint = 0;

    void Add(std::span<const tpx3_pipeline::common::Packet> packets) {
        hits += packets.size();
        for (const auto& p : packets)
            if (velk::bench::InSample(p.Address()))
                fingerprint += velk::bench::PacketMix(p.Address(), p.Tot(), p.Toa());
    }
    // Pixels only (for the binned results, which keep no times).
    void Add(const tpx3_pipeline::common::ExtendToasOutput& item) {
        if (item.block) Add(item.block->Packets());
    }
    void Add(const tpx3_pipeline::common::SortToasFinalOutput& item) { Add(item.Packets()); }
};

bool Check(benchmark::State& state, const Tally& got, const Truth& truth, bool packets) {
    using velk::bench::Expect;
    if (!Expect(state, "pixel hits", got.hits, truth.hits)) return false;
    if (packets) return Expect(state, "fingerprint of sampled hits", got.fingerprint, truth.fingerprint);
    return Expect(state, "sum of ToT", got.tot_sum, truth.tot_sum);
}

Truth TruthOf(std::span<const tpx::Hit> hits) {
    Truth t;
    t.hits = hits.size();
    for (const auto& h : hits) {
        t.tot_sum += h.tot;
        if (velk::bench::InSample(h.address)) t.fingerprint += velk::bench::PacketMix(h.address, h.tot, h.toa);
    }
    return t;
}

struct Input {
    tpx::DdStream stream;
    std::vector<velk::streamgen::Slice> slices;
    Truth truth;
};

const Input& TheInput() {
    static const Input input = [] {
        tpx::DdConfig c;
        c.seed = 3;
        c.shutters = kShutters;
        c.hits_per_shutter = kHitsPerShutter;
        c.shutter_length = kShutterLength;
        c.shutter_gap = 640'000;
        c.tdcs_per_shutter = 100;
        c.stream.max_disorder = 6400;
        c.stream.timestamp_interval = 0x1000;
        Input in;
        in.stream = tpx::GenerateDd(c);
        in.slices = tpx::SliceDd(in.stream, {0xF0000, 0, 1, false});
        in.truth = TruthOf(in.stream.hits);
        in.stream.hits = {};  // the rest of the truth is not needed here
        in.stream.hits.shrink_to_fit();
        return in;
    }();
    return input;
}

std::size_t ReadKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stoul(line.substr(std::string(key).size()));
    return 0;
}

void ResetPeakRss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

// What a consumer takes from the results of each pipeline.
template <typename Item>
void TallyItem(Tally& t, const Item& item) {
    t.Add(item);
}
template <typename R>
void TallyItem(Tally& t, const BinnedOutput<R>& item) {
    if constexpr (std::is_same_v<R, BinnedData>) {
        for (const std::uint64_t n : item.result.event_counts)
            t.hits += n;
        for (const std::uint64_t n : item.result.itot_sums)
            t.tot_sum += n;
    } else {
        (void)t;
        (void)item;
    }
}
void TallyCounts(Tally& t, const BinnedOutput<std::vector<std::uint64_t>>& item, bool tot) {
    for (const std::uint64_t n : item.result)
        (tot ? t.tot_sum : t.hits) += n;
}

// Runs the input through a pipeline; returns what the consumer took out (the end item included).
template <typename P, typename Take>
Tally RunOnce(P& pipeline, const Input& in, Take take) {
    Tally tally;
    std::thread consumer([&] {
        for (;;) {
            auto item = pipeline.Pop();
            take(tally, item);
            if (tpx3_pipeline::common::IsEnd(item.kind)) return;
        }
    });
    pipeline.Start();
    const std::byte* base = in.stream.bytes.data();
    for (const auto& s : in.slices) {
        DataEntry e;
        e.kind = s.last ? Command::EndOfShutter : Command::Data;
        e.slice = std::make_unique<ArenaSlice>(ArenaSlice{nullptr, base + s.offset, s.length});
        pipeline.Push(std::move(e));
    }
    pipeline.Stop();
    consumer.join();
    return tally;
}

// What each result kind can show of the input: the sorted and extended pipelines every hit and
// the sample's fingerprint, the count-sum writer the hits, the ToT-sum writer the sum of ToT, the
// per-pixel writer both.
enum class Shows { kPackets, kHits, kTotSum, kHitsAndTotSum };

template <typename Make>
void RunBench(benchmark::State& state, Make make, Shows shows) {
    const Input& in = TheInput();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    auto take = [shows](Tally& t, const auto& item) {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, BinnedOutput<std::vector<std::uint64_t>>>)
            TallyCounts(t, item, shows == Shows::kTotSum);
        else
            TallyItem(t, item);
    };
    Truth expected = in.truth;
    if (shows == Shows::kHits) expected.tot_sum = 0;
    if (shows == Shows::kTotSum) expected.hits = 0;
    auto check = [&](const Tally& got) {
        if (shows == Shows::kPackets) return Check(state, got, expected, true);
        return velk::bench::Expect(state, "pixel hits", got.hits, expected.hits) &&
               velk::bench::Expect(state, "sum of ToT", got.tot_sum, expected.tot_sum);
    };
    {
        auto warm_up = make();  // first touch of the packet ring's pages
        if (!check(RunOnce(*warm_up, in, take))) return;
    }
    ResetPeakRss();
    for (auto _ : state) {
        auto pipeline = make();
        const Tally got = RunOnce(*pipeline, in, take);
        state.PauseTiming();
        const bool same = check(got);
        state.ResumeTiming();
        if (!same) return;
    }
    const double packets = static_cast<double>(in.stream.PacketCount());
    state.counters["packets/s"] =
        benchmark::Counter(packets * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = static_cast<double>(ReadKb("VmHWM:")) / 1024.0;
}

// One shutter of 4 M hits at 80 M hits/s (50 ms, disorder 10 us), replayed again and again: each
// replay k moves every timestamp k periods later, a period being a multiple of 2^16 coarse ticks
// (so the pixels' 16-bit coarse times stay as they are) that leaves a gap of at least 2^16 ticks.
struct Replay {
    std::vector<std::byte> bytes;
    std::vector<velk::streamgen::Slice> slices;
    std::vector<std::size_t> stamps;  // offsets of the control packets that carry a timestamp
    std::uint64_t period = 0;         // coarse ticks
    std::uint64_t packets = 0;
    Truth truth;  // of one replay, with the times of replay 0
};

const Replay& TheReplay() {
    static const Replay replay = [] {
        namespace dp = peripherals::timepix3::data_packet;
        tpx::DdConfig c;
        c.seed = 5;
        c.shutters = 1;
        c.hits_per_shutter = 4'000'000;
        c.shutter_length = 32'000'000;  // 50 ms
        c.tdcs_per_shutter = 100;
        c.stream.max_disorder = 6400;
        c.stream.timestamp_interval = 0x1000;
        auto stream = tpx::GenerateDd(c);
        Replay r;
        r.slices = tpx::SliceDd(stream, {0xF0000, 0, 1, false});
        r.truth = TruthOf(stream.hits);
        r.bytes = std::move(stream.bytes);
        r.packets = r.bytes.size() / dp::kPacketSize;
        for (std::size_t at = 0; at + dp::kPacketSize <= r.bytes.size(); at += dp::kPacketSize) {
            const std::uint64_t v = dp::Read(r.bytes.data() + at);
            if (dp::TypeOf(v) == dp::PacketType::Control && v != dp::kPacketBits &&
                (v & 0x3FFFFFFFFFFFull) != 0x3FFFFFFFFFFFull)
                r.stamps.push_back(at);
        }
        const std::uint64_t span = (c.first_start + c.shutter_length) / 16 + 0x10000;
        r.period = (span + 0xFFFF) & ~std::uint64_t{0xFFFF};
        return r;
    }();
    return replay;
}

// Writes replay k's timestamps into buffer (a copy of the shutter).
void ShiftReplay(const Replay& r, std::uint64_t k, std::vector<std::byte>& buffer) {
    namespace dp = peripherals::timepix3::data_packet;
    const std::uint64_t shift = k * r.period;
    for (const std::size_t at : r.stamps) {
        const std::uint64_t v = dp::Read(r.bytes.data() + at);
        dp::Write(buffer.data() + at, (v & ~std::uint64_t{0xFFFFFFFF}) | ((v + shift) & 0xFFFFFFFF));
    }
}

// The sorted pipeline (8 threads) over replays of one shutter until `packets` packets went in.
// Replays alternate between two buffers; a buffer is rewritten once the consumer has seen the end
// of the shutter it held, so every slice of it has been converted. Returns what was released,
// the sampled hits with the times of replay 0 (a replay's times lie within one period).
Tally RunReplays(std::uint64_t packets, std::array<std::vector<std::byte>, 2>& buffers) {
    const Replay& r = TheReplay();
    const std::uint64_t replays = (packets + r.packets - 1) / r.packets;
    auto pipeline = factory::CreateToaSortPipeline();
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t shutters = 0;
    Tally released;
    const std::uint64_t period = r.period * 16;  // ToA units
    std::thread consumer([&] {
        for (;;) {
            auto item = pipeline->Pop();
            released.hits += item.count;  // the end item may carry the last block
            for (const auto& p : item.Packets())
                if (velk::bench::InSample(p.Address()))
                    released.fingerprint += velk::bench::PacketMix(p.Address(), p.Tot(), p.Toa() % period);
            if (tpx3_pipeline::common::IsEnd(item.kind)) return;
            if (item.ends_shutter) {
                std::lock_guard lock(mutex);
                ++shutters;
                ended.notify_one();
            }
        }
    });
    pipeline->Start();
    for (std::uint64_t k = 0; k < replays; ++k) {
        auto& buffer = buffers[k % 2];
        if (k >= 2) {
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return shutters + 1 >= k; });  // replay k - 2 is through
        }
        ShiftReplay(r, k, buffer);
        for (const auto& s : r.slices) {
            DataEntry e;
            e.kind = s.last ? Command::EndOfShutter : Command::Data;
            e.slice = std::make_unique<ArenaSlice>(ArenaSlice{nullptr, buffer.data() + s.offset, s.length});
            pipeline->Push(std::move(e));
        }
    }
    pipeline->Stop();
    consumer.join();
    return released;
}

Truth Times(const Truth& t, std::uint64_t n) { return {t.hits * n, t.tot_sum * n, t.fingerprint * n}; }

// Peak resident memory over range(0) packets, after a warm-up run of 10 replays; ring_MiB is the
// part of the packet ring ever handed out.
void BM_ToaSortReplay(benchmark::State& state) {
    const Replay& r = TheReplay();
    const auto packets = static_cast<std::uint64_t>(state.range(0));
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    std::array<std::vector<std::byte>, 2> buffers{r.bytes, r.bytes};
    if (!Check(state, RunReplays(10 * r.packets, buffers), Times(r.truth, 10), true)) return;
    ResetPeakRss();
    Tally released;
    for (auto _ : state)
        released = RunReplays(packets, buffers);
    const std::uint64_t replays = (packets + r.packets - 1) / r.packets;
    if (!Check(state, released, Times(r.truth, replays), true)) return;
    const double in = static_cast<double>(replays * r.packets);
    state.counters["packets"] = in;
    state.counters["released_pixels"] = static_cast<double>(released.hits);
    state.counters["packets/s"] =
        benchmark::Counter(in * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = static_cast<double>(ReadKb("VmHWM:")) / 1024.0;
    state.counters["ring_MiB"] =
        static_cast<double>(tpx3_pipeline::raw_pkt_converter::ArenaAllocatorSingleton::GetInstance()->HighWater()) /
        (1 << 20);
}
BENCHMARK(BM_ToaSortReplay)
    ->ArgName("packets")
    ->Arg(10'000'000)
    ->Arg(100'000'000)
    ->Arg(1'000'000'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ToaExtension(benchmark::State& state) {
    RunBench(
        state, [] { return factory::CreateToaExtensionPipeline(); }, Shows::kPackets);
}
void BM_ToaSort(benchmark::State& state) {
    RunBench(
        state, [] { return factory::CreateToaSortPipeline(); }, Shows::kPackets);
}
void BM_BinnedCountSums(benchmark::State& state) {
    RunBench(
        state, [] { return factory::CreateBinningPipeline<BinWriterCountSums>(kScan); }, Shows::kHits);
}
void BM_BinnedItotSums(benchmark::State& state) {
    RunBench(
        state, [] { return factory::CreateBinningPipeline<BinWriterItotSums>(kScan); }, Shows::kTotSum);
}
void BM_BinnedPackets(benchmark::State& state) {
    RunBench(
        state, [] { return factory::CreateBinningPipeline<BinWriterPackets>(kScan); }, Shows::kHitsAndTotSum);
}

int AllCores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 8 : static_cast<int>(n);
}

#define PIPELINE_BENCH(fn) \
    BENCHMARK(fn)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)
PIPELINE_BENCH(BM_ToaExtension);
// The sorted pipeline also on every core of the machine.
void SortThreads(benchmark::internal::Benchmark* b) {
    b->ArgName("threads");
    for (const int n : {1, 2, 4, 8})
        if (n < AllCores()) b->Arg(n);
    b->Arg(AllCores());
}
BENCHMARK(BM_ToaSort)->Apply(SortThreads)->UseRealTime()->Unit(benchmark::kMillisecond);
PIPELINE_BENCH(BM_BinnedCountSums);
PIPELINE_BENCH(BM_BinnedItotSums);
PIPELINE_BENCH(BM_BinnedPackets);

// ---- the serial stages alone, one thread each, on the input of the other runs ----

// range(0): 0 the conversion (with its release of each block), 1 the main sort of pre-sorted
// blocks, 2 the split into results and their push into the output queue. The pipeline cannot
// pass the rate of its slowest serial stage, whatever the number of threads.
void BM_SerialStage(benchmark::State& state) {
    const Input& in = TheInput();
    const int stage = static_cast<int>(state.range(0));
    static const char* const names[] = {"convert", "main sort", "split+push"};
    state.SetLabel(names[stage]);
    const std::byte* base = in.stream.bytes.data();
    auto entries = [&] {
        std::vector<DataEntry> out;
        for (const auto& s : in.slices) {
            DataEntry e;
            e.kind = s.last ? Command::EndOfShutter : Command::Data;
            e.slice = std::make_unique<ArenaSlice>(ArenaSlice{nullptr, base + s.offset, s.length});
            out.push_back(std::move(e));
        }
        return out;
    };
    std::uint64_t hits = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<DataEntry> input = entries();
        tpx3_pipeline::ExtendToasStep convert;
        std::vector<tpx3_pipeline::common::ExtendToasOutput> converted;
        std::vector<tpx3_pipeline::common::SortToasOutput> sorted;
        tpx3_pipeline::OutputQueue<tpx3_pipeline::common::SortToasFinalOutput> queue;
        queue.SetUnbounded();
        tpx3_pipeline::SortToasFinalStep split({&queue});
        if (stage != 0) {
            tpx3_pipeline::SortToasStep sort;
            for (auto& e : input)
                converted.push_back(tpx3_pipeline::SortToasStep::PreSort(convert.Convert(std::move(e))));
            tpx3_pipeline::common::ExtendToasOutput stop;
            stop.kind = Command::Stop;
            converted.push_back(std::move(stop));
            if (stage == 2)
                for (auto& c : converted)
                    sorted.push_back(sort.MainSort(std::move(c)));
        }
        tpx3_pipeline::SortToasStep sort;
        state.ResumeTiming();
        if (stage == 0) {
            for (auto& e : input) {
                auto out = convert.Convert(std::move(e));
                if (out.block) hits += out.block->count;
            }
        } else if (stage == 1) {
            for (auto& c : converted)
                sorted.push_back(sort.MainSort(std::move(c)));
        } else {
            for (auto& o : sorted)
                split.Split(std::move(o));
        }
        state.PauseTiming();
        if (stage == 1)
            for (const auto& o : sorted)
                for (const auto& b : o.blocks)
                    hits += b.count;
        while (auto item = queue.TryPop())
            hits += item->count;
        sorted.clear();
        state.ResumeTiming();
    }
    const auto iterations = static_cast<std::uint64_t>(state.iterations());
    if (!velk::bench::Expect(state, "pixel hits", hits, in.truth.hits * iterations)) return;
    state.counters["packets/s"] =
        benchmark::Counter(static_cast<double>(in.stream.PacketCount() * iterations), benchmark::Counter::kIsRate);
    state.counters["ns/packet"] = benchmark::Counter(static_cast<double>(in.stream.PacketCount() * iterations),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SerialStage)->ArgName("stage")->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- the first run of a process against its second ----

constexpr const char* kFirstRunChild = "--first-run-child";
constexpr int kFirstRunProcesses = 5;

// Page faults of the process so far (all its threads).
long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// In a fresh process: the sorted pipeline on all cores over the input, twice; prints the two
// times in seconds, or "lost" when an output differed from the input.
int FirstRunChild() {
    const Input& in = TheInput();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(AllCores()));
    double seconds[2] = {0, 0};
    long faults[2] = {0, 0};
    for (int run = 0; run < 2; ++run) {
        double& t = seconds[run];
        const long faults_before = MinorFaults();
        auto pipeline = factory::CreateToaSortPipeline();
        const auto start = std::chrono::steady_clock::now();
        const Tally got = RunOnce(*pipeline, in, [](Tally& tally, const auto& item) { tally.Add(item); });
        t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        faults[run] = MinorFaults() - faults_before;
        if (got.hits != in.truth.hits || got.fingerprint != in.truth.fingerprint) {
            std::printf("lost %llu %llu\n", static_cast<unsigned long long>(got.hits),
                        static_cast<unsigned long long>(in.truth.hits));
            return 1;
        }
    }
    std::printf("%.9f %.9f %ld %ld\n", seconds[0], seconds[1], faults[0], faults[1]);
    return 0;
}

// Runs this program as a first-run child; false when it failed.
bool SpawnFirstRun(double& first, double& second, double faults[2], std::string& failure) {
    int fds[2];
    if (pipe(fds) != 0) {
        failure = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char self[] = "/proc/self/exe";
    std::string flag = kFirstRunChild;
    char* args[] = {self, flag.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    if (spawned != 0) {
        failure = "cannot start a fresh process";
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "%lf %lf %lf %lf", &first, &second, &faults[0], &faults[1]) != 4) {
        failure = "fresh process failed: " + text;
        return false;
    }
    return true;
}

// Median over fresh processes of the first run's rate against the second's (the sorted pipeline
// on all cores, the 16 M packets of the other runs); the times are the medians of each.
void BM_FirstRun(benchmark::State& state) {
    std::vector<double> firsts, seconds, ratios, first_faults, second_faults;
    for (auto _ : state) {
        for (int i = 0; i < kFirstRunProcesses; ++i) {
            double first = 0, second = 0, faults[2] = {0, 0};
            std::string failure;
            if (!SpawnFirstRun(first, second, faults, failure)) {
                if (failure.find("lost") != std::string::npos)
                    velk::bench::Expect(state, "first-run process hits", 0, 1);
                else
                    state.SkipWithError(failure.c_str());
                return;
            }
            firsts.push_back(first);
            seconds.push_back(second);
            ratios.push_back(second / first);
            first_faults.push_back(faults[0]);
            second_faults.push_back(faults[1]);
        }
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["first_ms"] = median(firsts) * 1e3;
    state.counters["second_ms"] = median(seconds) * 1e3;
    state.counters["first/second"] = median(ratios);
    state.counters["first_faults"] = median(first_faults);
    state.counters["second_faults"] = median(second_faults);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}
BENCHMARK(BM_FirstRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The binning stage alone (one thread): the lists of sorted blocks the main sort releases, binned.
const std::vector<std::list<tpx3_pipeline::common::PacketView>>& SortedLists() {
    static const auto lists = [] {
        const Input& in = TheInput();
        tpx3_pipeline::ExtendToasStep convert;
        tpx3_pipeline::SortToasStep sort;
        std::vector<std::list<tpx3_pipeline::common::PacketView>> out;
        const std::byte* base = in.stream.bytes.data();
        for (const auto& s : in.slices) {
            DataEntry e;
            e.kind = s.last ? Command::EndOfShutter : Command::Data;
            e.slice = std::make_unique<ArenaSlice>(ArenaSlice{nullptr, base + s.offset, s.length});
            out.push_back(sort.MainSort(tpx3_pipeline::SortToasStep::PreSort(convert.Convert(std::move(e)))).blocks);
        }
        tpx3_pipeline::common::ExtendToasOutput stop;
        stop.kind = Command::Stop;
        out.push_back(sort.MainSort(std::move(stop)).blocks);
        return out;
    }();
    return lists;
}

template <typename W>
void BM_BinWriterStage(benchmark::State& state) {
    const auto& lists = SortedLists();
    for (auto _ : state) {
        W writer(kScan);
        for (const auto& l : lists) {
            auto r = writer.ProduceBins(l);
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(TheInput().stream.PacketCount()) *
                                                         static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BinWriterStage<BinWriterCountSums>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinWriterStage<BinWriterItotSums>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinWriterStage<BinWriterPackets>)->Unit(benchmark::kMillisecond);

// The pre-sort alone (one thread) on the converted blocks: the pipeline's radix sort against the
// block sort of the sorter's package.
const std::vector<std::vector<tpx3_pipeline::common::Packet>>& ConvertedBlocks() {
    static const auto blocks = [] {
        const Input& in = TheInput();
        tpx3_pipeline::ExtendToasStep convert;
        std::vector<std::vector<tpx3_pipeline::common::Packet>> out;
        const std::byte* base = in.stream.bytes.data();
        for (const auto& s : in.slices) {
            DataEntry e;
            e.kind = s.last ? Command::EndOfShutter : Command::Data;
            e.slice = std::make_unique<ArenaSlice>(ArenaSlice{nullptr, base + s.offset, s.length});
            const auto block = convert.Convert(std::move(e)).block;
            if (!block) continue;
            out.emplace_back(block->Packets().begin(), block->Packets().end());
        }
        return out;
    }();
    return blocks;
}

void BM_PreSortStage(benchmark::State& state) {
    const auto& blocks = ConvertedBlocks();
    std::vector<tpx3_pipeline::common::Packet> work;
    std::size_t b = 0;
    std::int64_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work = blocks[b];
        b = (b + 1) % blocks.size();
        state.ResumeTiming();
        tpx3_pipeline::SortPacketBlock(work);
        benchmark::DoNotOptimize(work.data());
        packets += static_cast<std::int64_t>(work.size());
    }
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreSortStage)->Unit(benchmark::kMicrosecond);

void ReportTargets(const velk::bench::TargetReporter& r) {
    using velk::bench::Targets;
    Targets t;
    auto rate = [&](const std::string& run) { return Targets::Millions(r.Figure(run, "packets/s")); };
    const std::string all = "BM_ToaSort/threads:" + std::to_string(AllCores()) + "/real_time";
    t.AtLeast("sorted pipeline, 1 thread, M packets/s", rate("BM_ToaSort/threads:1/real_time"), 100, "M/s");
    t.AtLeast("sorted pipeline, 8 threads, M packets/s", rate("BM_ToaSort/threads:8/real_time"), 300, "M/s");
    t.AtLeast("sorted pipeline, " + std::to_string(AllCores()) + " threads (all cores), M packets/s", rate(all), 450,
              "M/s");
    t.AtLeast("sorted pipeline, all cores / 8 threads",
              Targets::Ratio(r.Figure(all, "packets/s"), r.Figure("BM_ToaSort/threads:8/real_time", "packets/s")), 1.3);
    double slowest = 0;
    for (int stage = 0; stage < 3; ++stage) {
        static const char* const names[] = {"convert", "main sort", "split+push"};
        const auto ns = r.Figure("BM_SerialStage/stage:" + std::to_string(stage) + "/iterations:5", "ns/packet");
        t.ForScale(std::string("serial stage ") + names[stage] + ", ns per packet", ns ? std::optional(*ns * 1e9) : ns,
                   "ns");
        if (ns) slowest = std::max(slowest, *ns);
    }
    t.ForScale("bound of the slowest serial stage, M packets/s",
               slowest > 0 ? std::optional(1e-6 / slowest) : std::optional<double>(), "M/s");
    t.AtLeast("first run of a process / its second (fresh processes, median)",
              r.Figure("BM_FirstRun/iterations:1/real_time", "first/second"), 0.9);
    t.AtLeast("binned count sums, 8 threads, M packets/s", rate("BM_BinnedCountSums/threads:8/real_time"), 150, "M/s");
    t.AtLeast("binned ToT sums, 8 threads, M packets/s", rate("BM_BinnedItotSums/threads:8/real_time"), 150, "M/s");
    t.AtLeast("binned per-pixel, 8 threads, M packets/s", rate("BM_BinnedPackets/threads:8/real_time"), 150, "M/s");
    t.AtLeast("pre-sort stage, M packets/s per core", rate("BM_PreSortStage"), 100, "M/s");
    const auto peak = [&](const char* packets) {
        return r.Figure(std::string("BM_ToaSortReplay/packets:") + packets + "/iterations:1/real_time", "peak_MB");
    };
    t.ForScale("sorted pipeline peak resident, 10^7 packets, MB", peak("10000000"), "MB");
    t.ForScale("sorted pipeline peak resident, 10^8 packets, MB", peak("100000000"), "MB");
    t.ForScale("sorted pipeline peak resident, 10^9 packets, MB", peak("1000000000"), "MB");
    // Flat: a hundred times the packets, at most a quarter more (what stays is the ring's peak in
    // flight, which grows with the longest stall of a thread on a loaded machine, not with packets).
    t.AtMost("sorted pipeline peak resident, 10^9 / 10^7 packets", Targets::Ratio(peak("1000000000"), peak("10000000")),
             1.25);
}

}  // namespace

int main(int argc, char** argv) {
    velk::log::SetStderrVerbosity(velk::log::kWarning);
    if (argc == 2 && std::strcmp(argv[1], kFirstRunChild) == 0) return FirstRunChild();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    velk::bench::TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ReportTargets(reporter);
    benchmark::Shutdown();
    return velk::bench::ExitStatus();
}
