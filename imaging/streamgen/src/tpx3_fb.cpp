/*
 * Makes synthetic frame-based packet streams together with the records a decoder should read back
 * from them. One FrameMaker does the work for both entry points: GenerateFb points its sink at
 * vectors for the whole stream, FbGenerator::Next at the caller's single-frame buffers. The random
 * state, the shuffled address table and the running stream positions carry over from frame to
 * frame, so frames have to be made in order, and both routes give the same bytes for the same
 * config. SliceFb hands the frames' byte ranges to the common slicer.
 */
#include "velk/streamgen/tpx3_fb.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "saturating.hpp"
#include "velk/streamgen/random.hpp"

namespace velk::streamgen::tpx3 {
namespace {

// Where one frame's packets and records go: the whole stream's vectors, or those of one frame.
struct FbSink {
    std::vector<std::byte>& bytes;
    std::vector<FbToaTotRecord>& toa_tot;
    std::vector<FbItotEventRecord>& itot_event;
    FbFrame& frame;
};

// Makes frame after frame; the positions it reports are those of the whole stream, whatever the
// sink holds.
struct FrameMaker {
    explicit FrameMaker(const FbConfig& config) : config(config), rng(config.seed), addresses(65536) {
        // Each hit takes an address of its own, so the table's size is the limit. The limit also
        // keeps the argument of Below in the shuffle at 1 or more.
        if (config.hits_per_frame > 65536) throw std::invalid_argument("streamgen: a frame holds at most 65536 pixels");
        std::iota(addresses.begin(), addresses.end(), 0u);
    }

    uint64_t FramePackets() const { return uint64_t{config.hits_per_frame} + config.control_packets_per_frame; }

    void AddFrame(const FbSink& out) {
        const bool toa_tot = config.mode == FbMode::kToaTot;
        // The sink may be empty or already hold earlier frames, so a frame's size is measured as
        // the growth of the vectors and then added to the stream-wide position.
        const std::size_t bytes_before = out.bytes.size();
        const std::size_t records_before = toa_tot ? out.toa_tot.size() : out.itot_event.size();
        out.frame.byte_begin = stream_bytes;
        out.frame.record_begin = stream_records;

        controls.clear();
        // A control's value is the number of hits written before it, from 0 to hits_per_frame.
        // With 3 hits and values {0, 3} the frame reads control, hit, hit, hit, control.
        for (uint32_t i = 0; i < config.control_packets_per_frame; ++i)
            controls.push_back(rng.Below(uint64_t{config.hits_per_frame} + 1));
        std::sort(controls.begin(), controls.end());
        std::size_t next_control = 0;
        // Relies on the sorted order: next_control only moves forward, so each control is written
        // once and equal values come out back to back.
        auto flush_controls = [&](uint64_t before) {
            for (; next_control < controls.size() && controls[next_control] <= before; ++next_control)
                Append(out.bytes, TimestampWord(rng.Next()));
        };

        for (uint32_t i = 0; i < config.hits_per_frame; ++i) {
            flush_controls(i);
            // Distinct addresses: a partial shuffle of the address table.
            std::swap(addresses[i], addresses[i + rng.Below(65536 - i)]);
            const uint32_t address = addresses[i];
            if (toa_tot) {
                // The braces fix the order of the two draws, left to right, which a seed needs to
                // reproduce the same stream.
                const FbToaTotRecord r{address, static_cast<uint32_t>(rng.Below(1024)), rng.Below(1u << 20)};
                Append(out.bytes, FbToaTotWord(r.address, r.tot, static_cast<uint32_t>(r.toa)));
                out.toa_tot.push_back(r);
            } else {
                // The record holds itot before evcount, while FbItotEventWord takes evcount first.
                const FbItotEventRecord r{address, static_cast<uint32_t>(rng.Below(1u << 14)), rng.Below(1024)};
                // Without noise no draw is made here, so switching it on also changes the values
                // drawn afterwards.
                const uint8_t unused = config.noise_in_unused_bits ? static_cast<uint8_t>(rng.Below(64)) : 0;
                Append(out.bytes, FbItotEventWord(r.address, static_cast<uint32_t>(r.evcount), r.itot, unused));
                out.itot_event.push_back(r);
            }
        }
        // Writes the controls whose value is hits_per_frame, which the loop does not reach; in a
        // frame without hits that is all of them.
        flush_controls(UINT64_MAX);

        out.frame.byte_end = out.frame.byte_begin + (out.bytes.size() - bytes_before);
        out.frame.record_end =
            out.frame.record_begin + ((toa_tot ? out.toa_tot.size() : out.itot_event.size()) - records_before);
        stream_bytes = out.frame.byte_end;
        stream_records = out.frame.record_end;
        ++produced;
    }

    FbConfig config;
    Rng rng;
    std::vector<uint32_t> addresses;  // shuffled from frame to frame
    std::vector<uint64_t> controls;
    // In AddFrame these totals become the next frame's begin positions.
    std::size_t stream_bytes = 0, stream_records = 0;
    uint32_t produced = 0;
};

}  // namespace

struct FbGenerator::State {
    explicit State(const FbConfig& config) : maker(config) {}
    FrameMaker maker;
};

FbGenerator::FbGenerator(const FbConfig& config) : state_(std::make_unique<State>(config)) {}
// Defaulted here, where State is complete, because unique_ptr needs that to delete it.
FbGenerator::~FbGenerator() = default;
FbGenerator::FbGenerator(FbGenerator&&) noexcept = default;
FbGenerator& FbGenerator::operator=(FbGenerator&&) noexcept = default;

std::size_t FbGenerator::Produced() const noexcept { return state_ ? state_->maker.produced : 0; }
// A moved-from generator counts as done, yet Next throws on it instead of returning false.
bool FbGenerator::Done() const noexcept { return !state_ || state_->maker.produced == state_->maker.config.frames; }

bool FbGenerator::Next(FbFrameData& out) {
    if (!state_) throw std::logic_error("streamgen: generator moved from");
    FrameMaker& maker = state_->maker;
    // Leaves before out is touched, so the caller keeps the last frame.
    if (maker.produced == maker.config.frames) return false;
    out.mode = maker.config.mode;
    out.bytes.clear();
    out.toa_tot.clear();
    out.itot_event.clear();
    out.frame = {};
    maker.AddFrame({out.bytes, out.toa_tot, out.itot_event, out.frame});
    return true;
}

FbStream GenerateFb(const FbConfig& config) {
    FrameMaker maker(config);
    FbStream stream;
    stream.mode = config.mode;
    // Sizes that overflow saturate, and reserve refuses them with std::length_error.
    stream.bytes.reserve(MulSat(MulSat(config.frames, maker.FramePackets()), kPacketBytes));
    const std::size_t records = MulSat(config.frames, config.hits_per_frame);
    if (config.mode == FbMode::kToaTot)
        stream.toa_tot.reserve(records);
    else
        stream.itot_event.reserve(records);
    stream.frames.reserve(config.frames);
    for (uint32_t f = 0; f < config.frames; ++f)
        maker.AddFrame({stream.bytes, stream.toa_tot, stream.itot_event, stream.frames.emplace_back()});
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
