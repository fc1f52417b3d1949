// Serial Timepix3 kernels on one core, against a memory baseline that moves the same bytes.
//
// Input: a data-driven stream from the generator, large enough to be out of cache, consumed in
// slices of two transfer blocks (327,680 packets, what a slice of the ToA/ToT modes holds).
// Counters: items_per_second is packets per second; peak_rss_MiB is the process's peak resident
// memory at the end of the run (the input stream included, see input_MiB); ring_touched_MiB is
// the part of the packet ring ever handed out.
//
// Baselines: BM_MemoryBaseline writes the records into one buffer that stays in cache and copies
// the input; BM_DramBaseline does the same at the next place of buffers four times the size of
// the last-level cache. After the runs, the targets: convert+extend of each vector kernel against
// both baselines, and the per-block sort at the streams' disorder of 10 us.
//
// BM_GenerateDd times the stream generator that feeds these benchmarks (and the tests): the same
// 20 M hits as 1 or 320 shutters, whole or shutter by shutter; items_per_second is hits per second.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tpx3_pipeline/converters.hpp"
#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "tpx3_pipeline/detail/sort_candidates.hpp"
#include "tpx3_pipeline/memory_allocator.hpp"
#include "tpx3_pipeline/toa_sorter.hpp"
#include "velk/streamgen/streamgen.hpp"

#include "../targets.hpp"

namespace {

namespace sgt = velk::streamgen::tpx3;
using namespace tpx3_pipeline::raw_pkt_converter;
using dd_toa_tot::Packet;
using dd_toa_tot::PacketView;

constexpr std::size_t kSlicePackets = 2 * 0xF0000 / 6;  // 327,680
constexpr std::size_t kChunks = 8;
constexpr std::uint64_t kChunkHits = 12'000'000;

double PeakRssMiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// About 96 M packets (576 MB) in consecutive shutters; 1 hit per coarse tick on average,
// a timestamp every 0x1000 ticks, disorder 10 us.
const std::vector<std::byte>& BigStream() {
    static const std::vector<std::byte> bytes = [] {
        std::vector<std::byte> all;
        std::uint64_t start = 0x1000 * 16;
        for (std::size_t c = 0; c < kChunks; ++c) {
            sgt::DdConfig config;
            config.seed = 100 + c;
            config.hits_per_shutter = kChunkHits;
            config.first_start = start;
            config.shutter_length = kChunkHits * 16;
            config.stream.max_disorder = 6400;
            auto s = sgt::GenerateDd(config);
            if (all.empty()) all.reserve(s.bytes.size() * kChunks + s.bytes.size());
            all.insert(all.end(), s.bytes.begin(), s.bytes.end());
            start += config.shutter_length + 0x1000 * 16;
        }
        return all;
    }();
    return bytes;
}

// Hits and the fingerprint of the sampled ones over packets.
struct Tally {
    std::uint64_t hits = 0;
    std::uint64_t fingerprint = 0;
    void Add(std::span<const Packet> packets) {
        hits += packets.size();
        for (const auto& p : packets)
            if (velk::bench::InSample(p.Address()))
                fingerprint += velk::bench::PacketMix(p.Address(), p.Tot(), p.Toa());
    }
    bool operator==(const Tally&) const = default;
};

bool Check(benchmark::State& state, const Tally& got, const Tally& expected) {
    return velk::bench::Expect(state, "pixel hits", got.hits, expected.hits) &&
           velk::bench::Expect(state, "fingerprint of sampled hits", got.fingerprint, expected.fingerprint);
}

// One pass of the slices the convert benchmark takes from the big stream, with the plain kernel
// (which the stream-truth tests hold to the generator's truth).
const Tally& ConvertPassTruth(std::size_t slice) {
    static const Tally truth = [slice] {
        tpx3_pipeline::detail::ForceKernel(tpx3_pipeline::detail::ConvertKernel::Scalar);
        const auto& in = BigStream();
        dd_toa_tot::Logic<> logic;
        Tally t;
        for (std::size_t at = 0; at + slice <= in.size(); at += slice) {
            auto view = logic.ProcessTpx3Packets(in.data() + at, in.data() + at + slice);
            t.Add(view.Packets());
        }
        tpx3_pipeline::detail::ForceKernel(tpx3_pipeline::detail::ConvertKernel::Auto);
        return t;
    }();
    return truth;
}

void Counters(benchmark::State& state, std::size_t packets_per_iteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packets_per_iteration));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packets_per_iteration * 6));
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["input_MiB"] = static_cast<double>(BigStream().size()) / (1 << 20);
}

// Writes N output records and copies the N packets' input bytes: what one core can move here.
void BM_MemoryBaseline(benchmark::State& state) {
    const auto& in = BigStream();
    const std::size_t slice = kSlicePackets * 6;
    std::vector<std::byte> out(kSlicePackets * 16 + 64);
    std::vector<std::byte> copy(slice);
    std::memset(out.data(), 1, out.size());
    std::memset(copy.data(), 1, copy.size());
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + slice > in.size()) at = 0;
        std::memset(out.data() + 8, 0x5A, kSlicePackets * 16);
        std::memcpy(copy.data(), in.data() + at, slice);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        at += slice;
    }
    Counters(state, kSlicePackets);
}
BENCHMARK(BM_MemoryBaseline)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Bytes of the last-level cache: what the kernel's cache listing says (a virtual machine may pass
// the host's size to the C library), else the C library's figure, else 64 MiB.
std::size_t LastLevelCacheBytes() {
    std::size_t bytes = 0;
    for (int index = 0; index < 8; ++index) {
        std::ifstream f("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
        std::string size;
        if (!(f >> size) || size.empty()) continue;
        std::size_t value = std::stoul(size);
        if (size.back() == 'K')
            value <<= 10;
        else if (size.back() == 'M')
            value <<= 20;
        bytes = std::max(bytes, value);
    }
    if (bytes != 0) return bytes;
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return l3 > 0 ? static_cast<std::size_t>(l3) : std::size_t{64} << 20;
}

// The same bytes moved through memory: memset of 16N and memcpy of 6N bytes per slice, each slice
// at the next place of buffers several times larger than the last-level cache, so that every
// byte goes to and comes from memory.
void BM_DramBaseline(benchmark::State& state) {
    const auto& in = BigStream();
    const std::size_t slice = kSlicePackets * 6;
    const std::size_t out_slice = kSlicePackets * 16;
    const std::size_t places = std::max<std::size_t>(4, 4 * LastLevelCacheBytes() / out_slice + 1);
    std::vector<std::byte> out(places * out_slice + 64);
    std::vector<std::byte> copy(places * slice);
    std::memset(out.data(), 1, out.size());
    std::memset(copy.data(), 1, copy.size());
    std::size_t at = 0;
    std::size_t place = 0;
    for (auto _ : state) {
        if (at + slice > in.size()) at = 0;
        std::memset(out.data() + 8 + place * out_slice, 0x5A, out_slice);
        std::memcpy(copy.data() + place * slice, in.data() + at, slice);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        at += slice;
        place = (place + 1) % places;
    }
    Counters(state, kSlicePackets);
    state.counters["buffers_MiB"] = static_cast<double>(out.size() + copy.size()) / (1 << 20);
}
BENCHMARK(BM_DramBaseline)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A plain scalar decode loop without extension, for scale.
void BM_PlainScalarLoop(benchmark::State& state) {
    const auto& in = BigStream();
    const std::size_t slice = kSlicePackets * 6;
    std::vector<Packet> out(kSlicePackets);
    std::size_t at = 0;
    for (auto _ : state) {
        if (at + slice > in.size()) at = 0;
        const std::byte* p = in.data() + at;
        for (std::size_t i = 0; i < kSlicePackets; ++i) {
            const std::uint64_t v = peripherals::timepix3::data_packet::Read(p + 6 * i);
            out[i] = Packet(static_cast<std::uint32_t>((v >> 30) & 0xFFFF),
                            static_cast<std::uint32_t>((v >> 20) & 0x3FF), v & 0xFFFFF);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
        at += slice;
    }
    Counters(state, kSlicePackets);
}
BENCHMARK(BM_PlainScalarLoop)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Convert plus extend with the pipeline's converter; each view is released before the next
// slice, as the pipeline's later steps do, so the ring is reused.
void BM_ConvertExtend(benchmark::State& state) {
    const auto kernel = static_cast<tpx3_pipeline::detail::ConvertKernel>(state.range(0));
    state.SetLabel(tpx3_pipeline::detail::KernelName(kernel));
    if (!tpx3_pipeline::detail::KernelAvailable(kernel)) {
        state.SkipWithError("kernel not supported by this processor");
        return;
    }
    const auto& in = BigStream();
    const std::size_t slice = kSlicePackets * 6;
    const Tally& truth = ConvertPassTruth(slice);
    tpx3_pipeline::detail::ForceKernel(kernel);
    dd_toa_tot::Logic<> logic;
    std::size_t at = 0;
    std::uint64_t packets = 0;
    Tally pass;  // of the pass under way; each whole pass must give the plain kernel's
    bool same = true;
    // The sample of each slice is taken untimed.
    for (auto _ : state) {
        if (at + slice > in.size()) {
            state.PauseTiming();
            same = Check(state, pass, truth);
            state.ResumeTiming();
            if (!same) break;
            pass = {};
            at = 0;
            logic.Reset();
        }
        auto view = logic.ProcessTpx3Packets(in.data() + at, in.data() + at + slice);
        packets += view.count;
        benchmark::DoNotOptimize(view.packets.get());
        state.PauseTiming();
        pass.Add(view.Packets());
        state.ResumeTiming();
        at += slice;
    }
    tpx3_pipeline::detail::ForceKernel(tpx3_pipeline::detail::ConvertKernel::Auto);
    if (!same) return;
    // The pass the runs ended in, completed untimed.
    for (; at + slice <= in.size(); at += slice)
        pass.Add(logic.ProcessTpx3Packets(in.data() + at, in.data() + at + slice).Packets());
    if (!Check(state, pass, truth)) return;
    Counters(state, kSlicePackets);
    state.counters["pixels_per_slice"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
    state.counters["ring_touched_MiB"] =
        static_cast<double>(ArenaAllocatorSingleton::GetInstance()->HighWater()) / (1 << 20);
}
BENCHMARK(BM_ConvertExtend)
    ->ArgName("kernel")
    ->Arg(static_cast<int>(tpx3_pipeline::detail::ConvertKernel::Scalar))
    ->Arg(static_cast<int>(tpx3_pipeline::detail::ConvertKernel::Avx2))
    ->Arg(static_cast<int>(tpx3_pipeline::detail::ConvertKernel::Avx512))
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Blocks as the pre-sort sees them: converted slices of a stream with the given disorder.
struct SortInput {
    std::vector<std::vector<Packet>> blocks;
    std::size_t packets = 0;
};

const SortInput& Blocks(std::uint64_t disorder) {
    static std::map<std::uint64_t, SortInput> cache;
    auto it = cache.find(disorder);
    if (it != cache.end()) return it->second;
    sgt::DdConfig config;
    config.seed = 7;
    config.hits_per_shutter = 16 * kSlicePackets / 10;
    config.shutter_length = config.hits_per_shutter * 6;  // about 60 M hits/s
    config.stream.max_disorder = disorder;
    config.stream.timestamp_interval = disorder > 0x40000 ? 0x400 : 0x1000;
    const auto s = sgt::GenerateDd(config);
    SortInput input;
    dd_toa_tot::Logic<> logic;
    const std::size_t slice = kSlicePackets / 4 * 6;  // 81,920 packets: several blocks per window
    for (std::size_t at = 0; at < s.bytes.size(); at += slice) {
        const std::size_t len = std::min(slice, s.bytes.size() - at);
        auto v = logic.ProcessTpx3Packets(s.bytes.data() + at, s.bytes.data() + at + len);
        input.blocks.emplace_back(v.packets.get(), v.packets.get() + v.count);
        input.packets += v.count;
    }
    return cache.emplace(disorder, std::move(input)).first->second;
}

const char* BlockSortName(int m) {
    static const char* names[] = {"std::sort", "pdqsort", "spinsort", "flat_stable_sort", "spreadsort", "bucket"};
    return names[m];
}

void BM_BlockSort(benchmark::State& state) {
    const auto method = static_cast<tpx3_pipeline::detail::BlockSortMethod>(state.range(0));
    const auto& input = Blocks(static_cast<std::uint64_t>(state.range(1)));
    state.SetLabel(BlockSortName(static_cast<int>(state.range(0))));
    std::vector<Packet> work;
    std::size_t b = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work = input.blocks[b];
        state.ResumeTiming();
        tpx3_pipeline::detail::SortBlockWith(method, std::span(work));
        benchmark::DoNotOptimize(work.data());
        state.PauseTiming();
        // The sorted block holds the same packets, by time.
        Tally before, after;
        before.Add(input.blocks[b]);
        after.Add(work);
        const bool ordered = std::is_sorted(work.begin(), work.end(),
                                            [](const Packet& x, const Packet& y) { return x.Toa() < y.Toa(); });
        b = (b + 1) % input.blocks.size();
        state.ResumeTiming();
        if (!Check(state, after, before) || !velk::bench::Expect(state, "blocks out of order", ordered ? 0 : 1, 0))
            return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (input.packets / input.blocks.size())));
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void BlockSortArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"method", "disorder"});
    for (std::int64_t d : {0, 6400, 64000, 500000})
        for (int m = 0; m < 6; ++m)
            b->Args({m, d});
}
BENCHMARK(BM_BlockSort)->Apply(BlockSortArgs)->Unit(benchmark::kMicrosecond);

// The sorter's main sort: the main-sort step's sequence (push, find, release) over a stream of
// pre-sorted blocks, with the stable merge (ToaSorter) or a stable insertion sort across blocks.
PacketView ToView(const std::vector<Packet>& p) {
    PacketView v;
    v.packets = dd_toa_tot::AllocatePacketArray(p.size());
    std::copy(p.begin(), p.end(), v.packets.get());
    v.count = p.size();
    return v;
}

std::list<PacketView>::iterator FindSortable(std::list<PacketView>& blocks) {
    if (blocks.size() < 2) return blocks.end();
    const auto& newest = blocks.back();
    const std::uint64_t a = newest.count ? newest.packets[0].Toa() : newest.shutter_start;
    if (a < tpx3_pipeline::ToaSorter::kSortWindow) return blocks.end();
    auto it = blocks.end();
    do {
        --it;
        const std::uint64_t last = it->count ? it->packets[it->count - 1].Toa() : a;
        if (last < a - tpx3_pipeline::ToaSorter::kSortWindow) return it;
    } while (it != blocks.begin());
    return blocks.end();
}

void BM_MainSort(benchmark::State& state) {
    const bool insertion = state.range(0) == 1;
    const auto& input = Blocks(static_cast<std::uint64_t>(state.range(1)));
    state.SetLabel(insertion ? "insertion" : "merge");
    std::vector<std::vector<Packet>> sorted = input.blocks;
    for (auto& b : sorted)
        tpx3_pipeline::SortPacketBlock(std::span(b));
    std::size_t held_max = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<PacketView> views;
        for (const auto& b : sorted)
            views.push_back(ToView(b));
        state.ResumeTiming();
        std::size_t released = 0;
        auto count = [](const std::list<PacketView>& blocks) {
            std::size_t n = 0;
            for (const auto& v : blocks)
                n += v.count;
            return n;
        };
        if (!insertion) {
            tpx3_pipeline::ToaSorter sorter;
            for (auto& v : views) {
                sorter.PushPacketBlock(std::move(v));
                held_max = std::max(held_max, sorter.BlockCount());
                auto it = sorter.FindNearestSortableBlock();
                if (it != sorter.GetLastBlockEnd()) released += count(sorter.SortUpTo(it));
            }
            released += count(sorter.SortUpTo(sorter.GetLastBlockEnd()));
        } else {
            std::list<PacketView> blocks;
            std::size_t merged = 0;
            for (auto& v : views) {
                blocks.push_back(std::move(v));
                held_max = std::max(held_max, blocks.size());
                auto it = FindSortable(blocks);
                if (it != blocks.end()) {
                    tpx3_pipeline::detail::InsertionSortBlocks(blocks, merged);
                    std::list<PacketView> out;
                    out.splice(out.end(), blocks, blocks.begin(), it);
                    released += count(out);
                    merged = blocks.size();
                }
            }
            tpx3_pipeline::detail::InsertionSortBlocks(blocks, merged);
            released += count(blocks);
        }
        benchmark::DoNotOptimize(released);
        if (!velk::bench::Expect(state, "packets released", released, input.packets)) return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * input.packets));
    state.counters["held_blocks_max"] = static_cast<double>(held_max);
    state.counters["peak_rss_MiB"] = PeakRssMiB();
}

void MainSortArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"insertion", "disorder"});
    for (std::int64_t d : {0, 6400, 64000, 500000})
        for (int m = 0; m < 2; ++m)
            b->Args({m, d});
}
BENCHMARK(BM_MainSort)->Apply(MainSortArgs)->Unit(benchmark::kMillisecond);

void BM_GenerateDd(benchmark::State& state) {
    sgt::DdConfig config;
    config.seed = 3;
    config.shutters = static_cast<std::uint32_t>(state.range(0));
    config.hits_per_shutter = 20'000'000 / config.shutters;
    config.tdcs_per_shutter = 10;
    config.stream.max_disorder = 6400;
    const bool by_shutter = state.range(1) == 1;
    for (auto _ : state) {
        if (by_shutter) {
            sgt::DdGenerator generator(config);
            sgt::DdShutterData shutter;
            while (generator.Next(shutter))
                benchmark::DoNotOptimize(shutter.bytes.data());
        } else {
            const auto s = sgt::GenerateDd(config);
            benchmark::DoNotOptimize(s.bytes.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * config.shutters * config.hits_per_shutter));
}
BENCHMARK(BM_GenerateDd)
    ->ArgNames({"shutters", "by_shutter"})
    ->Args({1, 0})
    ->Args({320, 0})
    ->Args({320, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void ReportTargets(const velk::bench::TargetReporter& r) {
    using tpx3_pipeline::detail::ConvertKernel;
    using velk::bench::Targets;
    Targets t;
    const auto in_cache = r.Figure("BM_MemoryBaseline/min_time:2.000", "items_per_second");
    const auto dram = r.Figure("BM_DramBaseline/min_time:2.000", "items_per_second");
    t.ForScale("memory baseline in cache, M packets/s", Targets::Millions(in_cache), "M/s");
    t.ForScale("memory baseline through DRAM, M packets/s", Targets::Millions(dram), "M/s");
    for (auto kernel : {ConvertKernel::Scalar, ConvertKernel::Avx2, ConvertKernel::Avx512}) {
        const std::string name = tpx3_pipeline::detail::KernelName(kernel);
        const auto run =
            r.Figure("BM_ConvertExtend/kernel:" + std::to_string(static_cast<int>(kernel)) + "/min_time:2.000",
                     "items_per_second");
        if (kernel == ConvertKernel::Scalar) {
            t.ForScale("convert+extend " + name + " / in-cache baseline", Targets::Ratio(run, in_cache));
            t.ForScale("convert+extend " + name + " / DRAM baseline", Targets::Ratio(run, dram));
            continue;
        }
        t.AtLeast("convert+extend " + name + " / in-cache baseline", Targets::Ratio(run, in_cache), 0.7);
        t.AtLeast("convert+extend " + name + " / DRAM baseline", Targets::Ratio(run, dram), 0.9);
    }
    t.AtLeast("pre-sort (bucket), disorder 10 us, M packets/s per core",
              Targets::Millions(r.Figure("BM_BlockSort/method:5/disorder:6400", "items_per_second")), 100, "M/s");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    velk::bench::TargetReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ReportTargets(reporter);
    benchmark::Shutdown();
    return velk::bench::ExitStatus();
}
