// Bulk IN streaming from the emulated board: the SDK's perpetual transfers next to a plain libusb
// loop that does the same with the same sizes, so the emulator's own ceiling shows in the baseline.
#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velk/emu/bus.hpp"
#include "velk/log.hpp"
#include "velk/usb/device.hpp"

#include "../plain_libusb.hpp"

namespace {

namespace dev = velk::usb::device;
namespace emu = velk::emu;

constexpr std::uint64_t kBytesPerIteration = 256ull << 20;
constexpr int kPairs = 5;  // plain and SDK runs per shape, alternating

// Bytes per second of every repetition, keyed by "<path>/<queue>/<size>".
std::map<std::string, std::vector<double>>& Results() {
    static std::map<std::string, std::vector<double>> results;
    return results;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Counts delivered bytes and lets the benchmark loop wait for the next batch.
class Counter {
public:
    void Add(std::uint64_t n) {
        const std::uint64_t total = bytes_.fetch_add(n, std::memory_order_relaxed) + n;
        if (total >= target_.load(std::memory_order_relaxed)) {
            std::lock_guard lock(mutex_);
            cv_.notify_all();
        }
    }
    void WaitFor(std::uint64_t total) {
        target_.store(total, std::memory_order_relaxed);
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return bytes_.load() >= total; }))
            throw std::runtime_error("stream stalled");
    }
    std::uint64_t Bytes() const { return bytes_.load(); }

private:
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> target_{~0ull};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// The emulated board: every IN transfer on 0x81 is answered in full at once.
struct Board {
    emu::Bus bus;
    std::shared_ptr<emu::Device> device;
    Board() {
        auto model = std::make_shared<emu::Model>(emu::DeviceSpec::Default());
        model->SetInSource(0x81, std::make_shared<emu::FunctionSource>([](std::span<std::uint8_t> b) {
                               return emu::Reply::Ack(b.size());
                           }));
        device = bus.Plug(model);
    }
};

template <typename Body>
void Measure(benchmark::State& state, const std::string& path, Counter& counter, Body&& settle) {
    settle();
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t first = counter.Bytes();
    std::uint64_t target = first;
    for (auto _ : state) {
        target += kBytesPerIteration;
        counter.WaitFor(target);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(counter.Bytes() - first) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
    state.counters["MB/s"] = rate / 1e6;
    Results()[path + "/" + std::to_string(state.range(0)) + "/" + std::to_string(state.range(1))].push_back(rate);
}

// ---- plain libusb ----

void BM_PlainLibusb(benchmark::State& state) {
    const int queue = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    Board board;
    Counter counter;
    velk::bench::PlainBulkReader reader(0x1209, 0xAD0E, 0x81, queue, size, 10000,
                                        [&](const unsigned char*, std::size_t length) { counter.Add(length); });
    Measure(state, "plain", counter, [&] { counter.WaitFor(static_cast<std::uint64_t>(queue) * size); });
}

// ---- SDK ----

// A fixed pool of buffers handed out round-robin; delivered buffers only count bytes.
class PoolProducer : public dev::IUsbDataProducer {
public:
    PoolProducer(std::size_t count, std::uint32_t size, Counter& counter) : size_(size), counter_(counter) {
        for (std::size_t i = 0; i < count; ++i) {
            storage_.push_back(std::make_unique<std::uint8_t[]>(size));
            free_.push_back(storage_.back().get());
        }
    }
    dev::UsbBuffer AllocateBuffer(std::uint32_t) override {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        std::uint8_t* p = free_.back();
        free_.pop_back();
        return {p, size_, 0};
    }
    void BufferReady(dev::UsbBuffer buffer) override { counter_.Add(buffer.actual); }
    void DiscardBuffer(dev::UsbBuffer buffer) override {
        std::lock_guard lock(mutex_);
        free_.push_back(buffer.buffer);
    }

private:
    std::uint32_t size_;
    Counter& counter_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> storage_;
    std::vector<std::uint8_t*> free_;
};

void BM_SdkPerpetual(benchmark::State& state) {
    const auto queue = static_cast<std::uint16_t>(state.range(0));
    const auto size = static_cast<std::uint32_t>(state.range(1));
    Board board;
    velk::thread::ThreadParams params;
    params.name = "UsbEvents";
    auto context = std::make_unique<dev::UsbContext>(params);
    auto devices = context->EnumerateDevices(0x1209, 0xAD0E);
    if (devices.empty() || devices[0].Open()) throw std::runtime_error("open");
    dev::BulkEndpoint* ep = nullptr;
    for (auto& e : devices[0].GetEndpoints())
        if (auto* b = std::get_if<dev::BulkEndpoint>(&e); b != nullptr && b->GetAddress() == 0x81) ep = b;
    if (ep == nullptr) throw std::runtime_error("no bulk IN endpoint");

    Counter counter;
    // One spare buffer per transfer: a completed buffer is replaced before it is given back.
    auto producer = std::make_shared<PoolProducer>(2 * queue, size, counter);
    auto started = ep->TransferInAsync(queue, size, producer, dev::Timeout(10.0));
    if (!std::holds_alternative<dev::AsyncState>(started)) throw std::runtime_error("TransferInAsync");
    dev::AsyncState stream = std::move(std::get<dev::AsyncState>(started));
    Measure(state, "sdk", counter, [&] { counter.WaitFor(static_cast<std::uint64_t>(queue) * size); });

    (void)stream.AbortTransfer();
    const dev::UsbResult result = stream.Future().get();
    if (result.error) state.SkipWithError(result.error.message().c_str());
    devices.clear();
    context.reset();
}

// Both paths per shape, one after the other, so that a drift of the machine affects both alike.
void Register() {
    const std::vector<std::pair<std::int64_t, std::int64_t>> shapes = {{16, 1 << 20}, {16, 256 << 10}, {4, 1 << 20}};
    for (const auto& [queue, size] : shapes) {
        for (int rep = 0; rep < kPairs; ++rep) {
            benchmark::RegisterBenchmark("BM_PlainLibusb", BM_PlainLibusb)
                ->Args({queue, size})
                ->Iterations(8)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark("BM_SdkPerpetual", BM_SdkPerpetual)
                ->Args({queue, size})
                ->Iterations(8)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Shorter timer slack makes the emulator's round trips cheaper (see the emulation notes).
    prctl(PR_SET_TIMERSLACK, 1);
    velk::log::SetStderrVerbosity(velk::log::kWarning);
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Each SDK run is compared with the plain run just before it, so that a change of the machine's
    // load between runs does not count as a difference of the two paths.
    std::printf(
        "\nSDK perpetual transfers against plain libusb (medians over %d alternating pairs, "
        "MB = 1e6 bytes):\n",
        kPairs);
    for (const auto& [key, rates] : Results()) {
        if (key.rfind("sdk/", 0) != 0) continue;
        const std::string shape = key.substr(4);
        const auto plain = Results().find("plain/" + shape);
        if (plain == Results().end()) continue;
        std::vector<double> ratios;
        for (std::size_t i = 0; i < rates.size() && i < plain->second.size(); ++i)
            ratios.push_back(rates[i] / plain->second[i]);
        std::sort(ratios.begin(), ratios.end());
        std::printf("  queue/size %-14s plain %8.1f MB/s  sdk %8.1f MB/s  sdk/plain %5.1f%% (pairs %.1f%% to %.1f%%)\n",
                    shape.c_str(), Median(plain->second) / 1e6, Median(rates) / 1e6, 100.0 * Median(ratios),
                    100.0 * ratios.front(), 100.0 * ratios.back());
    }
    return 0;
}
