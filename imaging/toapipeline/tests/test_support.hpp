#pragma once

// Helpers shared by the packet tests: a log capture and a small stream model with ground truth.

#include <array>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tpx3_pipeline/detail/convert_kernels.hpp"
#include "tpx3_pipeline/packet_unpack.hpp"
#include "tpx3_pipeline/packets.hpp"
#include "velk/log.hpp"

namespace tpx3_test {

using tpx3_pipeline::raw_pkt_converter::dd_toa_tot::Packet;

class LogCapture {
public:
    LogCapture() : id_("tpx3-test-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
        velk::log::AddCallback(id_, &LogCapture::Receive, this, velk::log::kDebug);
    }
    ~LogCapture() { velk::log::RemoveCallback(id_); }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& text) const {
        for (const auto& l : Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void Receive(void* user, const velk::log::Message& m) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(m.message);
    }
    std::string id_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

inline void Put(std::vector<std::byte>& out, std::uint64_t v) {
    const std::size_t at = out.size();
    out.resize(at + 6);
    peripherals::timepix3::data_packet::Write(out.data() + at, v);
}

constexpr std::uint64_t PixelWord(std::uint32_t addr, std::uint32_t tot, std::uint64_t toa) {
    return (std::uint64_t{addr & 0xFFFF} << 30) | (std::uint64_t{tot & 0x3FF} << 20) | (((toa >> 4) & 0xFFFF) << 4) |
           (toa & 0xF);
}
constexpr std::uint64_t TimestampWord(std::uint64_t coarse) { return (std::uint64_t{3} << 46) | (coarse & 0xFFFFFFFF); }
constexpr std::uint64_t TdcWord(std::uint32_t flags, std::uint64_t coarse) {
    return (std::uint64_t{3} << 46) | (std::uint64_t{flags & 7} << 36) | (coarse & 0xFFFFFFFF);
}

// A data-driven stream and what converting it must give.
struct ModelStream {
    std::vector<std::byte> bytes;
    std::vector<Packet> packets;                    // in stream order
    std::array<std::vector<std::uint64_t>, 3> tdc;  // ToA units
    std::uint64_t shutter_start = 0;                // ToA units
};

struct ModelOptions {
    std::uint64_t start_coarse = 0x100;  // time of the first control packet (coarse ticks)
    std::size_t pixels = 50000;
    std::size_t lead_pixels = 3;                         // pixels in front of the first control packet
    std::uint64_t mean_step = 40;                        // ToA units between hits
    std::uint64_t disorder = 0x2000;                     // ToA units a hit may lag behind the stream time
    std::uint64_t timestamp_every = 0x2000;              // coarse ticks of stream time between timestamps
    std::uint64_t gap_every = 20000;                     // pixels between long gaps (0: none)
    std::uint64_t gap = std::uint64_t{0x40000000} * 16;  // ToA units of a long gap
    unsigned seed = 1;
};

inline void PrintTo(const ModelOptions& o, std::ostream* os) {
    *os << "start 0x" << std::hex << o.start_coarse << " gaps every " << std::dec << o.gap_every << " disorder 0x"
        << std::hex << o.disorder;
}

// Stream time T in ToA units. The stream opens with lead pixels just before a timestamp at the
// open time (their truth is extension relative to that shutter start), then hits in rough time
// order with periodic timestamps, TDCs, no-op words and long gaps announced by a timestamp.
inline ModelStream MakeModelStream(const ModelOptions& o) {
    ModelStream s;
    std::mt19937_64 rng(o.seed);
    auto uni = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
    std::uint64_t t = o.start_coarse * 16;
    s.shutter_start = (o.start_coarse & 0xFFFFFFFF) * 16;
    auto pixel = [&](std::uint64_t toa) {
        const std::uint32_t addr = static_cast<std::uint32_t>(uni(65536));
        const std::uint32_t tot = static_cast<std::uint32_t>(uni(1024));
        Put(s.bytes, PixelWord(addr, tot, toa));
        s.packets.emplace_back(addr, tot, toa);
    };
    for (std::size_t i = 0; i < o.lead_pixels; ++i)
        pixel(t >= 200 ? t - uni(200) : uni(t + 1));
    Put(s.bytes, TimestampWord(t >> 4));
    std::uint64_t last_ts = t >> 4;
    for (std::size_t i = 0; i < o.pixels; ++i) {
        t += uni(2 * o.mean_step + 1);
        if (o.gap_every != 0 && i != 0 && i % o.gap_every == 0) {
            t += o.gap;
            Put(s.bytes, TimestampWord(t >> 4));
            last_ts = t >> 4;
        }
        if ((t >> 4) - last_ts >= o.timestamp_every) {
            Put(s.bytes, TimestampWord(t >> 4));
            last_ts = t >> 4;
        }
        const std::uint64_t lag = std::min(uni(o.disorder + 1), t - (last_ts << 4));
        pixel(t - lag);
        const auto r = uni(1000);
        if (r < 3) {
            const std::uint32_t flags = static_cast<std::uint32_t>(1 + uni(7));
            Put(s.bytes, TdcWord(flags, t >> 4));
            for (int k = 0; k < 3; ++k)
                if (flags & (1u << k)) s.tdc[k].push_back((t >> 4) * 16);
        } else if (r < 5) {
            Put(s.bytes, 0xFFFFFFFFFFFFull);
        }
    }
    return s;
}

// Every conversion kernel: the tests run each one the processor supports and skip the others.
inline constexpr std::array<tpx3_pipeline::detail::ConvertKernel, 3> kKernels = {
    tpx3_pipeline::detail::ConvertKernel::Scalar, tpx3_pipeline::detail::ConvertKernel::Avx2,
    tpx3_pipeline::detail::ConvertKernel::Avx512};

// Forces a kernel for the scope of a test and goes back to the automatic choice afterwards.
class KernelScope {
public:
    explicit KernelScope(tpx3_pipeline::detail::ConvertKernel kernel) { tpx3_pipeline::detail::ForceKernel(kernel); }
    ~KernelScope() { tpx3_pipeline::detail::ForceKernel(tpx3_pipeline::detail::ConvertKernel::Auto); }
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;
};

}  // namespace tpx3_test

namespace tpx3_pipeline::detail {
inline void PrintTo(ConvertKernel kernel, std::ostream* os) { *os << KernelName(kernel); }
}  // namespace tpx3_pipeline::detail
