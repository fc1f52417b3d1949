// Timepix2 frame descramblers: frames and raw bytes per second at each pixel depth.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "velk/log.hpp"
#include "velk/sdk/frames/frame_store.hpp"
#include "velk/sdk/frames/tpx2_descrambler_10bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_14bit.hpp"
#include "velk/sdk/frames/tpx2_descrambler_8bit.hpp"
#include "velk/streamgen/tpx2.hpp"

#include "../targets.hpp"

namespace {

using namespace velk::sdk::acquisition;
namespace tpx2 = velk::streamgen::tpx2;

// Depths 8 and 10 are matched by number; any other value falls through to the 14-bit descrambler.
// The log threshold is set before construction, so it already applies when the descrambler is
// built.
std::unique_ptr<FrameDescrambler> Make(unsigned bits) {
    velk::log::SetStderrVerbosity(velk::log::kWarning);
    switch (bits) {
        case 8: return std::make_unique<Tpx2Descrambler8Bit>();
        case 10: return std::make_unique<Tpx2Descrambler10Bit>();
        default: return std::make_unique<Tpx2Descrambler14Bit>();
    }
}

// The seed is the depth itself, so each depth gets its own input and both benchmarks of one depth
// decode the same frame.
tpx2::Frame MakeFrame(unsigned bits) {
    tpx2::Config c;
    c.bits = bits;
    c.seed = bits;
    return tpx2::Generate(c).front();
}

// Transform alone, into one reused frame.
void BM_Transform(benchmark::State& state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    const tpx2::Frame truth = MakeFrame(bits);
    auto d = Make(bits);
    std::vector<uint16_t> frame(tpx2::kPixels);
    for (auto _ : state) {
        for (const auto& transfer : truth.transfers)
            benchmark::DoNotOptimize(d->Transform(transfer, frame));
        // Forces the compiler to treat the pixel writes as observed, so the decoding cannot be
        // optimised away.
        benchmark::ClobberMemory();
    }
    // Counted after the timed loop, so the comparison costs nothing in the figures. The frame is
    // reused, so this checks what the last iteration left. A mismatch returns before any rate is
    // set.
    std::uint64_t wrong = 0;
    for (std::size_t i = 0; i < frame.size(); ++i)
        wrong += frame[i] != truth.pixels[i] ? 1 : 0;
    if (!velk::bench::Expect(state, "wrong pixels", wrong, 0)) return;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tpx2::FrameBytes(bits)));
    // One iteration decodes one frame, and kIsRate divides by the run's time: 1,000 iterations in
    // 2 s show as 500.
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Transform)->Arg(8)->Arg(10)->Arg(14);

// One data unit as the acquisition handles it: keep the buffers, start a zeroed frame, decode
// every buffer into it, clear the store.
void BM_FrameUnit(benchmark::State& state) {
    const unsigned bits = static_cast<unsigned>(state.range(0));
    const tpx2::Frame truth = MakeFrame(bits);
    std::vector<std::shared_ptr<std::vector<std::byte>>> buffers;
    // The bytes are copied into shared buffers once, outside the timed loop.
    for (const auto& t : truth.transfers)
        buffers.push_back(std::make_shared<std::vector<std::byte>>(t));
    auto d = Make(bits);
    FrameStore store;
    for (auto _ : state) {
        for (const auto& b : buffers)
            store.AddRaw(b);
        const auto frame = store.NewFrame(tpx2::kPixels);
        for (const auto& raw : store.RawFrames())
            benchmark::DoNotOptimize(d->Transform(raw, frame));
        benchmark::ClobberMemory();
        // Empties the store within the timed pass, so that the next one decodes its own buffers
        // and not the earlier ones as well.
        store.Clear();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tpx2::FrameBytes(bits)));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameUnit)->Arg(8)->Arg(10)->Arg(14);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // An error set on a run does not change the exit code by itself; the fault count, complete
    // once all runs are done, does.
    return velk::bench::ExitStatus();
}
