// Whole data pipelines fed from memory: a generated data-driven stream cut into full transfers
// (0xF0000 bytes) goes in, a consumer thread takes and releases the results as the Processing
// thread of an acquisition does. Reports packets per second and the peak resident memory of the
// process during each benchmark (the 96 MB input included, and what earlier benchmarks left
// resident). The serial stages alone follow, on one thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "tpx3_pipeline/pipeline/factory.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"
#include "velk/log.hpp"
#include "velk/streamgen/streamgen.hpp"

namespace {

namespace tpx = velk::streamgen::tpx3;
namespace factory = tpx3_pipeline::dd_toa_tot::factory;
using tpx3_pipeline::ArenaSlice;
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

struct Input {
    tpx::DdStream stream;
    std::vector<velk::streamgen::Slice> slices;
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
        in.stream.hits = {};  // the truth is not needed here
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

template <typename P>
void RunOnce(P& pipeline, const Input& in) {
    std::thread consumer([&] {
        for (;;) {
            auto item = pipeline.Pop();
            if (tpx3_pipeline::common::IsEnd(item.kind)) return;
            benchmark::DoNotOptimize(item);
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
}

template <typename Make>
void RunBench(benchmark::State& state, Make make) {
    const Input& in = TheInput();
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    {
        auto warm_up = make();  // first touch of the packet ring's pages
        RunOnce(*warm_up, in);
    }
    ResetPeakRss();
    for (auto _ : state) {
        auto pipeline = make();
        RunOnce(*pipeline, in);
    }
    const double packets = static_cast<double>(in.stream.PacketCount());
    state.counters["packets/s"] =
        benchmark::Counter(packets * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_MB"] = static_cast<double>(ReadKb("VmHWM:")) / 1024.0;
}

void BM_ToaExtension(benchmark::State& state) {
    RunBench(state, [] { return factory::CreateToaExtensionPipeline(); });
}
void BM_ToaSort(benchmark::State& state) {
    RunBench(state, [] { return factory::CreateToaSortPipeline(); });
}
void BM_BinnedCountSums(benchmark::State& state) {
    RunBench(state, [] { return factory::CreateBinningPipeline<BinWriterCountSums>(kScan); });
}
void BM_BinnedItotSums(benchmark::State& state) {
    RunBench(state, [] { return factory::CreateBinningPipeline<BinWriterItotSums>(kScan); });
}
void BM_BinnedPackets(benchmark::State& state) {
    RunBench(state, [] { return factory::CreateBinningPipeline<BinWriterPackets>(kScan); });
}

#define PIPELINE_BENCH(fn) \
    BENCHMARK(fn)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)
PIPELINE_BENCH(BM_ToaExtension);
PIPELINE_BENCH(BM_ToaSort);
PIPELINE_BENCH(BM_BinnedCountSums);
PIPELINE_BENCH(BM_BinnedItotSums);
PIPELINE_BENCH(BM_BinnedPackets);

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

}  // namespace

int main(int argc, char** argv) {
    velk::log::SetStderrVerbosity(velk::log::kWarning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
