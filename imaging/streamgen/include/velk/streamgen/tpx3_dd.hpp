#pragma once

// Data-driven Timepix3 streams with their ground truth.
//
//   velk::streamgen::tpx3::DdConfig config;
//   config.seed = 7;
//   config.shutters = 3;
//   config.hits_per_shutter = 100000;
//   config.stream.max_disorder = 6400;           // 10 us, ToA units
//   const auto stream = velk::streamgen::tpx3::GenerateDd(config);
//   for (const auto& slice : velk::streamgen::tpx3::SliceDd(stream, {})) {
//       // stream.bytes.data() + slice.offset, slice.length, slice.last (ends a shutter)
//   }
//   // Unsorted truth: stream.hits (stream order, true 64-bit ToA). Sorted truth:
//   // stream.SortedHits(). Per shutter: stream.shutters[i].start, .tdc[0..2].
//
// Or hand-made shutters: BuildDdStream({ShutterSpec{start, length, hits, tdcs}}, options).
//
// A run too long to hold comes shutter by shutter, byte for byte the stream GenerateDd gives:
//   velk::streamgen::tpx3::DdGenerator generator(config);
//   velk::streamgen::tpx3::DdShutterData shutter;
//   while (generator.Next(shutter)) {
//       // shutter.bytes, shutter.hits, shutter.shutter (start, TDC lists, place in the stream)
//   }
//
// Layout of a shutter in the stream: its opening timestamp packet (the shutter start, the first
// control packet of the shutter), then pixel, TDC and periodic timestamp packets in emission
// order. Emission order is time order with a bounded disorder: a pixel of true time t is
// emitted at t + j with j drawn from [0, max_disorder]; control packets have no delay.
// Each shutter starts with the opening timestamp except the first shutter when leading_pixels
// is set. Shutters never mix in the stream, so a slice that ends a shutter ends its bytes.
//
// Guarantees of a generated stream (checked when it is built; std::invalid_argument otherwise):
// - every pixel lies in [start, start + length) of its shutter; shutter starts are multiples of
//   16 (the timestamp carries coarse ticks) and increase from shutter to shutter;
// - consecutive packets in stream order lie within the extension's window of each other (a
//   timestamp at least every timestamp_interval coarse ticks, interval + disorder < 0x7FFF ticks);
// - the first shutter starts before 2^32 coarse ticks, and each gap is below 2^31 coarse ticks,
//   so that the shutter start of each shutter is recovered from its 32-bit timestamp;
// - max_disorder < 0x7FFF0 (the sorter's window): a sorter that waits for its window releases
//   packets in global time order;
// - leading pixels (first shutter only) lie within the extension's window after its start, so
//   an extension that takes the shutter start as the earlier time for them recovers them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "velk/streamgen/slicing.hpp"
#include "velk/streamgen/tpx3_packets.hpp"

namespace velk::streamgen::tpx3 {

// A pixel hit; the layout of the decoded data-driven packet (16 bytes: address, tot, toa).
struct Hit {
    uint32_t address = 0;  // 16 bits
    uint32_t tot = 0;      // 10 bits
    uint64_t toa = 0;      // true time of arrival, ToA units (coarse × 16 + fine)

    friend bool operator==(const Hit&, const Hit&) = default;
};
static_assert(sizeof(Hit) == 16);

struct TdcEvent {
    uint8_t channels = 1;  // bit i: the packet feeds TDC list i (at least one of bits 0..2)
    uint64_t toa = 0;      // ToA units; the packet carries toa / 16 (the fine part is lost)
};

struct ShutterSpec {
    uint64_t start = 0;          // ToA units, multiple of 16
    uint64_t length = 0;         // ToA units; hits lie in [start, start + length)
    std::vector<Hit> hits;       // any order; emitted by true time plus disorder
    std::vector<TdcEvent> tdcs;  // any order; toa within [start, start + length)
};

struct StreamOptions {
    uint64_t seed = 1;
    // Largest delay of a pixel packet behind its true time (ToA units), below kSortWindow.
    uint64_t max_disorder = 0;
    // Coarse ticks between periodic timestamps inside a shutter, 1 to 0x4000.
    uint64_t timestamp_interval = 0x1000;
    // Pixel packets placed ahead of the first shutter's opening timestamp (then no control packet
    // precedes them in the stream). They must lie within 0x7FFF coarse ticks of the start.
    uint32_t leading_pixels = 0;
    // Words 0xFFFFFFFFFFFF inserted at random positions of each shutter (after its opening
    // timestamp); they carry nothing and must change nothing.
    uint32_t noop_packets = 0;
};

struct DdShutter {
    uint64_t start = 0;                        // ToA units: the shutter start a correct converter reports
    uint64_t end = 0;                          // start + length (exclusive)
    std::size_t byte_begin = 0, byte_end = 0;  // its bytes in DdStream::bytes
    std::size_t hit_begin = 0, hit_end = 0;    // its hits in DdStream::hits
    // TDC timestamps in ToA units (coarse × 16), per list, in stream order.
    std::array<std::vector<uint64_t>, 3> tdc;
};

struct DdStream {
    std::vector<std::byte> bytes;
    std::vector<Hit> hits;  // every pixel packet, in stream order, with its true time
    std::vector<DdShutter> shutters;
    uint64_t control_packets = 0;  // timestamps, TDCs and no-op words

    std::size_t PacketCount() const noexcept { return bytes.size() / kPacketBytes; }
    std::span<const std::byte> ShutterBytes(std::size_t i) const noexcept {
        return {bytes.data() + shutters[i].byte_begin, shutters[i].byte_end - shutters[i].byte_begin};
    }
    std::span<const Hit> ShutterHits(std::size_t i) const noexcept {
        return {hits.data() + shutters[i].hit_begin, shutters[i].hit_end - shutters[i].hit_begin};
    }
    // All hits stably sorted by time (equal times keep stream order; a sorter whose per-block
    // sort is unstable may order equal times differently).
    std::vector<Hit> SortedHits() const;
    // The hits of one shutter, stably sorted by time.
    std::vector<Hit> SortedShutterHits(std::size_t i) const;
};

DdStream BuildDdStream(std::span<const ShutterSpec> shutters, const StreamOptions& options = {});

struct DdConfig {
    uint64_t seed = 1;
    uint32_t shutters = 1;
    uint64_t hits_per_shutter = 10000;
    uint64_t first_start = 0x1000 * 16;    // ToA units; rounded down to a multiple of 16
    uint64_t shutter_length = 6400000;     // ToA units (10 ms)
    uint64_t shutter_gap = 640000;         // ToA units from one shutter's end to the next start (1 ms)
    uint32_t tdcs_per_shutter = 0;         // TDC events at random times, random channel sets
    uint32_t address_count = 65536;        // addresses drawn from [0, address_count)
    uint32_t tot_min = 1, tot_max = 1023;  // ToT drawn from [tot_min, tot_max]
    // No two hits of a shutter share a time (their order after sorting is then unique);
    // needs hits_per_shutter <= shutter_length.
    bool distinct_toas = false;
    StreamOptions stream;  // its seed is replaced by one derived from `seed`
};

// Shutters of random hits, spread uniformly over each shutter.
std::vector<ShutterSpec> MakeDdShutters(const DdConfig& config);
DdStream GenerateDd(const DdConfig& config);

// One shutter of a generated stream with its truth.
struct DdShutterData {
    std::vector<std::byte> bytes;  // the shutter's bytes
    std::vector<Hit> hits;         // its pixel packets, in stream order, with their true times
    // Start, end and TDC lists; byte_begin/byte_end and hit_begin/hit_end give its place in the
    // whole stream (bytes[0] is the stream's byte byte_begin).
    DdShutter shutter;
    uint64_t control_packets = 0;  // its timestamps, TDCs and no-op words
};

// GenerateDd one shutter at a time, holding only the shutter being made: the shutters it yields,
// one after the other, are GenerateDd(config), bytes and truth alike.
class DdGenerator {
public:
    // Throws std::invalid_argument for a configuration GenerateDd refuses before its first shutter.
    explicit DdGenerator(const DdConfig& config);
    ~DdGenerator();
    DdGenerator(DdGenerator&&) noexcept;
    DdGenerator& operator=(DdGenerator&&) noexcept;

    // Shutters yielded so far.
    std::size_t Produced() const noexcept;
    // True when every shutter has been yielded (or an error stopped the generator).
    bool Done() const noexcept;
    // The next shutter into `out`, whose buffers are reused; false, leaving `out` as it was, after
    // the last. Throws std::invalid_argument where GenerateDd would (for that shutter; `out` then
    // holds a part of it), and std::logic_error on every call after such an error.
    bool Next(DdShutterData& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The stream cut into slices, shutter by shutter (the last slice of each shutter is `last`).
std::vector<Slice> SliceDd(const DdStream& stream, const SliceOptions& options);

// Ground truth of a binned scan line: the shutter's hits in bins of `dwell` ToA units starting
// at the shutter start; hits at or after start + width × dwell are dropped.
struct BinPixel {
    uint32_t address = 0, count = 0, itot = 0;
    friend bool operator==(const BinPixel&, const BinPixel&) = default;
};
struct LineBins {
    std::vector<uint64_t> event_counts;  // per bin
    std::vector<uint64_t> itot_sums;     // per bin
    // Per bin, its pixels in the order of their first hit (by time; equal times by stream
    // order), each address once; bins[i] = {first index in pixels, number of pixels}.
    std::vector<BinPixel> pixels;
    std::vector<std::pair<uint32_t, uint32_t>> bins;
};
LineBins BinLine(const DdStream& stream, std::size_t shutter, uint64_t dwell, uint32_t width);

}  // namespace velk::streamgen::tpx3
