#include "velk/streamgen/tpx3_fb.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "velk/streamgen/random.hpp"

namespace velk::streamgen::tpx3 {

FbStream GenerateFb(const FbConfig& config) {
    if (config.hits_per_frame > 65536)
        throw std::invalid_argument("streamgen: a frame holds at most 65536 pixels");
    Rng rng(config.seed);
    FbStream stream;
    stream.mode = config.mode;
    const std::size_t packets = std::size_t{config.frames} * (config.hits_per_frame + config.control_packets_per_frame);
    stream.bytes.reserve(packets * kPacketBytes);

    std::vector<uint32_t> addresses(65536);
    std::iota(addresses.begin(), addresses.end(), 0u);
    std::vector<uint64_t> controls;
    for (uint32_t f = 0; f < config.frames; ++f) {
        FbFrame frame;
        frame.byte_begin = stream.bytes.size();
        frame.record_begin = config.mode == FbMode::kToaTot ? stream.toa_tot.size() : stream.itot_event.size();

        controls.clear();
        for (uint32_t i = 0; i < config.control_packets_per_frame; ++i)
            controls.push_back(rng.Below(uint64_t{config.hits_per_frame} + 1));
        std::sort(controls.begin(), controls.end());
        std::size_t next_control = 0;
        auto flush_controls = [&](uint64_t before) {
            for (; next_control < controls.size() && controls[next_control] <= before; ++next_control)
                Append(stream.bytes, TimestampWord(rng.Next()));
        };

        for (uint32_t i = 0; i < config.hits_per_frame; ++i) {
            flush_controls(i);
            // Distinct addresses: a partial shuffle of the address table.
            std::swap(addresses[i], addresses[i + rng.Below(65536 - i)]);
            const uint32_t address = addresses[i];
            if (config.mode == FbMode::kToaTot) {
                const FbToaTotRecord r{address, static_cast<uint32_t>(rng.Below(1024)), rng.Below(1u << 20)};
                Append(stream.bytes, FbToaTotWord(r.address, r.tot, static_cast<uint32_t>(r.toa)));
                stream.toa_tot.push_back(r);
            } else {
                const FbItotEventRecord r{address, static_cast<uint32_t>(rng.Below(1u << 14)), rng.Below(1024)};
                const uint8_t unused = config.noise_in_unused_bits ? static_cast<uint8_t>(rng.Below(64)) : 0;
                Append(stream.bytes, FbItotEventWord(r.address, static_cast<uint32_t>(r.evcount), r.itot, unused));
                stream.itot_event.push_back(r);
            }
        }
        flush_controls(UINT64_MAX);
        frame.byte_end = stream.bytes.size();
        frame.record_end = config.mode == FbMode::kToaTot ? stream.toa_tot.size() : stream.itot_event.size();
        stream.frames.push_back(frame);
    }
    return stream;
}

std::vector<Slice> SliceFb(const FbStream& stream, const SliceOptions& options) {
    std::vector<std::pair<std::size_t, std::size_t>> units;
    units.reserve(stream.frames.size());
    for (const FbFrame& f : stream.frames)
        units.emplace_back(f.byte_begin, f.byte_end);
    return SliceUnits(units, options);
}

}  // namespace velk::streamgen::tpx3
