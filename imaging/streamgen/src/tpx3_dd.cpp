/*
 * Turns shutters of hits and TDC events into a data-driven Timepix3 packet stream and records the
 * truth beside it. ShutterMaker draws random shutters, and Builder checks each one, merges its
 * events in time order, delays pixels through a heap and writes packets and truth into a Sink.
 * GenerateDd and DdGenerator drive the same pair, one filling a whole stream and the other one
 * shutter per call. Builder carries the end time and stream positions from shutter to shutter, so
 * shutters must be added in time order. The remaining functions sort, slice or bin a finished
 * stream.
 */
#include "velk/streamgen/tpx3_dd.hpp"

#include <algorithm>
#include <memory>
#include <queue>
#include <stdexcept>
#include <string>

#include "saturating.hpp"
#include "velk/streamgen/random.hpp"

namespace velk::streamgen::tpx3 {
namespace {

constexpr uint64_t kMaxTime = uint64_t{1} << 59;  // ToA units; well inside what the extension keeps
constexpr uint64_t kMaxInterval = 0x4000;         // coarse ticks

[[noreturn]] void Refuse(const std::string& what) { throw std::invalid_argument("streamgen: " + what); }

void CheckOptions(const StreamOptions& o) {
    // Checked first, so that the sum below works on bounded values and cannot wrap.
    if (o.max_disorder >= kSortWindow)
        Refuse("disorder " + std::to_string(o.max_disorder) + " not below the sorting window");
    if (o.timestamp_interval == 0 || o.timestamp_interval > kMaxInterval)
        Refuse("timestamp interval must lie in 1..0x4000 coarse ticks");
    // The longest timestamp interval, 0x4000 ticks or 262144 units, leaves room for a disorder of
    // at most 262112: 524272 - 262144 - 16.
    if (o.timestamp_interval * 16 + o.max_disorder + 16 > kExtensionWindowCoarse * 16)
        Refuse("timestamp interval plus disorder exceed the extension window");
}

// What the emission heap orders: a packet waiting for its emission time.
struct Pending {
    uint64_t key;   // emission time
    uint64_t seq;   // arrival order, for equal keys
    uint32_t kind;  // kHit, kTdc, kTimestamp
    uint32_t index;
    // Used with std::greater, this makes the priority queue yield the smallest key first. The
    // sequence number settles equal keys, so the emission order is fully determined.
    bool operator>(const Pending& o) const noexcept { return key != o.key ? key > o.key : seq > o.seq; }
};
enum : uint32_t { kHit, kTdc, kTimestamp };

// Packets of one shutter: its opening timestamp, pixels, TDCs, periodic timestamps, no-op words.
uint64_t ShutterPackets(uint64_t length, uint64_t hits, uint64_t tdcs, const StreamOptions& o) {
    // Counts the interval multiples strictly inside the shutter. With an interval of 100 ticks
    // (1600 units), length 3200 gives one timestamp, since the second would fall on the end;
    // length 3201 gives two. AddShutter uses the same formula, and the two must agree for the
    // reserved size to fit.
    const uint64_t timestamps = length == 0 ? 0 : (length - 1) / (o.timestamp_interval * 16);
    return hits + tdcs + timestamps + 1 + o.noop_packets;
}

// Room for `extra` more elements, growing geometrically so that appending shutter after
// shutter stays linear.
template <class T>
void Grow(std::vector<T>& v, uint64_t extra) {
    // Subtracting from max_size cannot wrap, and a byte count saturated to UINT64_MAX always ends
    // up here.
    if (extra > v.max_size() - v.size()) throw std::length_error("streamgen: stream larger than a vector holds");
    const std::size_t need = v.size() + static_cast<std::size_t>(extra);
    if (need > v.capacity()) v.reserve(std::max(need, std::min(v.max_size(), 2 * v.capacity())));
}

// Saturating addition for the size of a whole stream; a size that saturates fails in Grow.
uint64_t AddSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Where one shutter's packets and truth go: the whole stream's vectors, or those of one shutter.
struct Sink {
    // References only: the caller keeps the vectors and the counter alive for the whole AddShutter
    // call. New data is appended, so a caller that wants one shutter alone clears them first.
    std::vector<std::byte>& bytes;
    std::vector<Hit>& hits;
    DdShutter& shutter;
    uint64_t& control_packets;
};

// Emits shutter after shutter; the positions it reports are those of the whole stream, whatever
// the sink holds.
class Builder {
public:
    explicit Builder(const StreamOptions& options) : options_(options), rng_(options.seed) { CheckOptions(options); }

    const StreamOptions& options() const noexcept { return options_; }

    // Appends the shutter to the sink's vectors and fills its DdShutter; throws
    // std::invalid_argument for a shutter that does not fit the ones before it.
    void AddShutter(const ShutterSpec& spec, const Sink& sink) {
        // Runs before anything is written, so a shutter refused here leaves the sink and the
        // running positions untouched.
        Check(spec);
        const std::size_t index = shutters_;
        out_ = &sink;
        DdShutter& shutter = sink.shutter;
        shutter.start = spec.start;
        shutter.end = spec.start + spec.length;
        shutter.byte_begin = stream_bytes_;
        shutter.hit_begin = stream_hits_;
        const std::size_t bytes_before = sink.bytes.size();
        const std::size_t hits_before = sink.hits.size();

        std::vector<Hit> sorted_hits;
        const std::vector<Hit>* hits = &spec.hits;
        auto by_time = [](const auto& a, const auto& b) { return a.toa < b.toa; };
        // Copies the hits only when they are out of order. The stable sort keeps hits with equal
        // times in the order given.
        if (!std::is_sorted(spec.hits.begin(), spec.hits.end(), by_time)) {
            sorted_hits = spec.hits;
            std::stable_sort(sorted_hits.begin(), sorted_hits.end(), by_time);
            hits = &sorted_hits;
        }
        std::vector<TdcEvent> tdcs = spec.tdcs;
        std::stable_sort(tdcs.begin(), tdcs.end(), by_time);

        const uint64_t interval = options_.timestamp_interval * 16;
        const uint64_t timestamps = spec.length == 0 ? 0 : (spec.length - 1) / interval;
        const uint64_t rest = hits->size() + tdcs.size() + timestamps;
        Grow(sink.bytes, MulSat(ShutterPackets(spec.length, hits->size(), tdcs.size(), options_), kPacketBytes));
        Grow(sink.hits, hits->size());

        // Positions (in the packets after the opening timestamp) where no-op words go.
        noops_.clear();
        // These draws come before the pixel delays from the same generator, so changing their
        // number or place changes the delays for a given seed. A position of 0 means before the
        // first packet, and rest means after the last.
        for (uint32_t i = 0; i < options_.noop_packets; ++i)
            noops_.push_back(rng_.Below(rest + 1));
        std::sort(noops_.begin(), noops_.end());
        next_noop_ = 0;
        emitted_ = 0;

        // Only the first shutter can send pixels ahead of its opening timestamp; every later one
        // opens with it.
        leading_left_ = index == 0 ? options_.leading_pixels : 0;
        opening_written_ = false;
        opening_coarse_ = spec.start / 16;
        if (leading_left_ == 0) WriteOpening();

        // Arrivals in true-time order; each waits in the heap until its emission time.
        std::priority_queue<Pending, std::vector<Pending>, std::greater<>> heap;
        std::size_t h = 0, t = 0;
        uint64_t ts = 1, seq = 0;
        // UINT64_MAX stands for a source that has run out. Real times stay below 2^59, so an
        // exhausted source never wins the comparison.
        auto next_ts_time = [&] { return ts <= timestamps ? spec.start + ts * interval : UINT64_MAX; };
        while (h < hits->size() || t < tdcs.size() || ts <= timestamps) {
            const uint64_t th = h < hits->size() ? (*hits)[h].toa : UINT64_MAX;
            const uint64_t tt = t < tdcs.size() ? tdcs[t].toa : UINT64_MAX;
            const uint64_t tts = next_ts_time();
            Pending p{};
            // On equal times a timestamp goes before a TDC event, and a TDC event before a pixel.
            if (tts <= tt && tts <= th) {
                p = {tts, seq++, kTimestamp, static_cast<uint32_t>(ts++)};
            } else if (tt <= th) {
                p = {tt, seq++, kTdc, static_cast<uint32_t>(t++)};
            } else {
                // Only pixels are delayed; timestamps and TDC events use their own time as key and
                // so stay in time order among themselves.
                const uint64_t delay = options_.max_disorder == 0 ? 0 : rng_.Between(0, options_.max_disorder);
                p = {th + delay, seq++, kHit, static_cast<uint32_t>(h++)};
            }
            // No later arrival can have a key below this time, so everything in the heap up to it
            // is final. With hits at 1000 (delay 60), 1050 (delay 0) and 1070, the third arrival
            // releases key 1050 and then 1060: the first two swap places.
            const uint64_t now = std::min({th, tt, tts});
            while (!heap.empty() && heap.top().key <= now) {
                Emit(heap.top(), *hits, tdcs, spec.start, interval);
                heap.pop();
            }
            heap.push(p);
        }
        while (!heap.empty()) {
            Emit(heap.top(), *hits, tdcs, spec.start, interval);
            heap.pop();
        }
        // Writes the no-op words placed after the last packet. They would otherwise be lost, as
        // Emit only flushes up to its own position.
        FlushNoops(true);
        // Still missing when the shutter had fewer hits than leading pixels requested and nothing
        // else forced it out, for example no hits at all.
        if (!opening_written_) WriteOpening();

        // Measured as growth of the sink, so the result is a whole-stream position even when the
        // sink holds just this shutter.
        shutter.byte_end = shutter.byte_begin + (sink.bytes.size() - bytes_before);
        shutter.hit_end = shutter.hit_begin + (sink.hits.size() - hits_before);
        stream_bytes_ = shutter.byte_end;
        stream_hits_ = shutter.hit_end;
        previous_end_ = shutter.end;
        ++shutters_;
        out_ = nullptr;
    }

private:
    void Check(const ShutterSpec& spec) const {
        const std::size_t index = shutters_;
        const std::string which = "shutter " + std::to_string(index) + ": ";
        if (spec.start % 16 != 0) Refuse(which + "start is not a multiple of 16");
        // The start is tested first, which keeps the subtraction from wrapping.
        if (spec.start >= kMaxTime || spec.length >= kMaxTime - spec.start) Refuse(which + "times beyond 2^59");
        // A timestamp word carries only the low 32 bits of the coarse time, so a first opening at
        // 2^32 would be sent as 0.
        if (index == 0 && spec.start / 16 > 0xFFFFFFFFull)
            Refuse(which + "the first shutter must start before 2^32 coarse ticks");
        if (index > 0) {
            if (spec.start < previous_end_) Refuse(which + "starts before the previous shutter ends");
            if ((spec.start - previous_end_) / 16 >= (uint64_t{1} << 31))
                Refuse(which + "gap of 2^31 coarse ticks or more");
        }
        for (const Hit& hit : spec.hits) {
            // Comparing the offset with the length avoids an overflowing sum. The end is
            // exclusive, so a shutter of length 0 accepts no hits.
            if (hit.toa < spec.start || hit.toa - spec.start >= spec.length) Refuse(which + "hit outside the shutter");
            if (hit.address > 0xFFFF || hit.tot > 0x3FF) Refuse(which + "hit address or ToT out of range");
        }
        for (const TdcEvent& tdc : spec.tdcs) {
            if (tdc.toa < spec.start || tdc.toa - spec.start >= spec.length)
                Refuse(which + "TDC event outside the shutter");
            if ((tdc.channels & 7) == 0 || tdc.channels > 7) Refuse(which + "TDC event without a channel");
        }
    }

    void WriteOpening() {
        Append(out_->bytes, TimestampWord(opening_coarse_));
        ++out_->control_packets;
        opening_written_ = true;
        // Ends the run of leading pixels, also when something other than a pixel forced the
        // opening out early.
        leading_left_ = 0;
    }

    void FlushNoops(bool all) {
        // The positions are sorted, so one forward index is enough, and several no-op words may
        // share a position.
        while (next_noop_ < noops_.size() && (all || noops_[next_noop_] <= emitted_)) {
            // A no-op word is a control packet and must not come before the opening timestamp.
            if (!opening_written_) WriteOpening();
            Append(out_->bytes, kNoOpWord);
            ++out_->control_packets;
            ++next_noop_;
        }
    }

    void Emit(const Pending& p, const std::vector<Hit>& hits, const std::vector<TdcEvent>& tdcs, uint64_t start,
              uint64_t interval) {
        // Must come before the packet is written: a no-op at position k belongs after exactly k
        // emitted packets. The opening timestamp and the no-ops themselves do not count in
        // emitted_.
        FlushNoops(false);
        if (p.kind == kHit) {
            const Hit& hit = hits[p.index];
            if (!opening_written_) {
                if (hit.toa - start >= kExtensionWindowCoarse * 16)
                    Refuse("leading pixel beyond the extension window of the shutter start");
            }
            Append(out_->bytes, PixelWord(hit.address, hit.tot, hit.toa));
            out_->hits.push_back(hit);
            // The decrement runs only while the opening is pending, when the count is at least 1,
            // so it cannot wrap. With two leading pixels the timestamp follows the second one.
            if (!opening_written_ && --leading_left_ == 0) WriteOpening();
        } else {
            // Any TDC event or periodic timestamp cuts the leading run short, even if more leading
            // pixels were requested.
            if (!opening_written_) WriteOpening();
            if (p.kind == kTdc) {
                const TdcEvent& tdc = tdcs[p.index];
                Append(out_->bytes, TdcWord(tdc.channels, tdc.toa / 16));
                // The packet carries coarse time only, so the truth is rounded the same way: 1000
                // becomes 62 ticks, recorded as 992. One packet with channels 5 adds an entry to
                // both tdc[0] and tdc[2].
                for (int i = 0; i < 3; ++i)
                    if (tdc.channels & (1u << i)) out_->shutter.tdc[i].push_back(tdc.toa / 16 * 16);
            } else {
                // Start and interval are both multiples of 16, so the division is exact.
                Append(out_->bytes, TimestampWord((start + p.index * interval) / 16));
            }
            ++out_->control_packets;
        }
        ++emitted_;
    }

    StreamOptions options_;
    Rng rng_;
    // Set anew by each AddShutter, since the callers pass a temporary Sink that does not outlive
    // the call.
    const Sink* out_ = nullptr;
    std::size_t shutters_ = 0;      // shutters added so far
    uint64_t previous_end_ = 0;     // end of the last one
    std::size_t stream_bytes_ = 0;  // bytes and hits of the whole stream so far
    std::size_t stream_hits_ = 0;
    std::vector<uint64_t> noops_;
    std::size_t next_noop_ = 0;
    uint64_t emitted_ = 0;
    uint32_t leading_left_ = 0;
    bool opening_written_ = false;
    uint64_t opening_coarse_ = 0;
};

// A whole stream is reserved once for its totals where they are known.
void ReserveStream(DdStream& stream, uint64_t packets, uint64_t hits, std::size_t shutters) {
    Grow(stream.bytes, MulSat(packets, kPacketBytes));
    Grow(stream.hits, hits);
    stream.shutters.reserve(shutters);
}

void AddToStream(Builder& builder, const ShutterSpec& spec, DdStream& stream) {
    // The reference stays valid because nothing else is added to the shutter list until AddShutter
    // returns.
    DdShutter& shutter = stream.shutters.emplace_back();
    builder.AddShutter(spec, {stream.bytes, stream.hits, shutter, stream.control_packets});
}

std::vector<Hit> SortedCopy(std::span<const Hit> hits) {
    std::vector<Hit> out(hits.begin(), hits.end());
    std::stable_sort(out.begin(), out.end(), [](const Hit& a, const Hit& b) { return a.toa < b.toa; });
    return out;
}

void CheckConfig(const DdConfig& c) {
    if (c.address_count == 0 || c.address_count > 65536) Refuse("address count must lie in 1..65536");
    if (c.tot_min > c.tot_max || c.tot_max > 0x3FF) Refuse("ToT range must lie in 0..1023");
    if (c.hits_per_shutter > 0 && c.shutter_length == 0) Refuse("hits in a shutter of length 0");
    // Guarantees that the backward pass in ShutterMaker::Next has room and cannot step below 0.
    if (c.distinct_toas && c.hits_per_shutter > c.shutter_length) Refuse("more distinct times than the shutter holds");
    if (c.tdcs_per_shutter > 0 && c.shutter_length < 16) Refuse("TDC events need a shutter of one coarse tick or more");
}

class ShutterMaker {
public:
    explicit ShutterMaker(const DdConfig& config) : c_(config), rng_(config.seed) { CheckConfig(config); }

    ShutterSpec Next() {
        ShutterSpec spec;
        spec.start = next_start_;
        spec.length = c_.shutter_length;
        const uint64_t end = spec.start + spec.length;
        // Rounds up to the multiple of 16 that Builder demands: an end of 1000 with a gap of 5
        // gives 1008.
        next_start_ = (end + c_.shutter_gap + 15) / 16 * 16;

        // Times uniform over the shutter in one pass: cumulative random gaps, scaled.
        const uint64_t n = c_.hits_per_shutter;
        spec.hits.resize(n);
        // The gaps are drawn twice from the same state: once for their sum, once to place the hits.
        constexpr uint64_t kGapMax = 1u << 16;
        // Copying the generator replays the same gaps without storing them. The copy must be taken
        // before the sum is drawn.
        Rng replay = rng_;
        uint64_t total = 0;
        // One gap more than there are hits, so the last hit stays short of the end. Gaps 10, 20,
        // 10 over a length of 80 give a scale of 2 and hits at 20 and 60.
        for (uint64_t i = 0; i <= n; ++i)
            total += rng_.Between(1, kGapMax);
        const double scale = static_cast<double>(spec.length) / static_cast<double>(total);
        uint64_t cum = 0;
        for (uint64_t i = 0; i < n; ++i) {
            cum += replay.Between(1, kGapMax);
            spec.hits[i].toa = std::min(static_cast<uint64_t>(static_cast<double>(cum) * scale), spec.length - 1);
        }
        // The forward pass pushes duplicates up, the clamp pulls the last hit inside, and the
        // backward pass makes room below it. For length 5, times 1, 4, 4, 4 become 1, 4, 5, 6,
        // then end as 1, 2, 3, 4.
        if (c_.distinct_toas && n > 0) {
            for (uint64_t i = 1; i < n; ++i)
                spec.hits[i].toa = std::max(spec.hits[i].toa, spec.hits[i - 1].toa + 1);
            spec.hits[n - 1].toa = std::min(spec.hits[n - 1].toa, spec.length - 1);
            for (uint64_t i = n - 1; i-- > 0;)
                spec.hits[i].toa = std::min(spec.hits[i].toa, spec.hits[i + 1].toa - 1);
        }
        for (Hit& hit : spec.hits) {
            // Times were offsets from the start until here; the passes above depend on that.
            hit.toa += spec.start;
            hit.address = static_cast<uint32_t>(rng_.Below(c_.address_count));
            hit.tot = static_cast<uint32_t>(rng_.Between(c_.tot_min, c_.tot_max));
        }
        for (uint32_t i = 0; i < c_.tdcs_per_shutter; ++i) {
            TdcEvent tdc;
            // Drawn independently, so these events may be unsorted or share a time; Builder sorts
            // them.
            tdc.toa = spec.start + rng_.Below(spec.length) / 16 * 16;
            tdc.channels = static_cast<uint8_t>(rng_.Between(1, 7));
            spec.tdcs.push_back(tdc);
        }
        return spec;
    }

private:
    DdConfig c_;
    Rng rng_;
    // Reads c_, so it must stay declared after it. Rounds down: 100 becomes 96.
    uint64_t next_start_ = c_.first_start / 16 * 16;
};

StreamOptions EmissionOptions(const DdConfig& config) {
    StreamOptions options = config.stream;
    // Replaces whatever seed the stream options held and gives emission its own random sequence,
    // apart from the one that draws the hits. The product wraps modulo 2^64.
    options.seed = config.seed * 0x9E3779B97F4A7C15ull + 0x5EED;
    return options;
}

}  // namespace

std::vector<Hit> DdStream::SortedHits() const { return SortedCopy(hits); }
std::vector<Hit> DdStream::SortedShutterHits(std::size_t i) const { return SortedCopy(ShutterHits(i)); }

DdStream BuildDdStream(std::span<const ShutterSpec> shutters, const StreamOptions& options) {
    // Constructed before the sizes are added up, because it rejects an interval of 0, by which
    // ShutterPackets would divide.
    Builder builder(options);
    uint64_t packets = 0, hits = 0;
    for (const ShutterSpec& spec : shutters) {
        packets = AddSat(packets, ShutterPackets(spec.length, spec.hits.size(), spec.tdcs.size(), options));
        hits = AddSat(hits, spec.hits.size());
    }
    DdStream stream;
    ReserveStream(stream, packets, hits, shutters.size());
    for (const ShutterSpec& spec : shutters)
        AddToStream(builder, spec, stream);
    return stream;
}

std::vector<ShutterSpec> MakeDdShutters(const DdConfig& config) {
    ShutterMaker maker(config);
    std::vector<ShutterSpec> specs;
    specs.reserve(config.shutters);
    for (uint32_t i = 0; i < config.shutters; ++i)
        specs.push_back(maker.Next());
    return specs;
}

DdStream GenerateDd(const DdConfig& config) {
    ShutterMaker maker(config);
    Builder builder(EmissionOptions(config));
    const uint64_t per_shutter =
        ShutterPackets(config.shutter_length, config.hits_per_shutter, config.tdcs_per_shutter, builder.options());
    DdStream stream;
    ReserveStream(stream, MulSat(per_shutter, config.shutters), MulSat(config.hits_per_shutter, config.shutters),
                  config.shutters);
    for (uint32_t i = 0; i < config.shutters; ++i)
        AddToStream(builder, maker.Next(), stream);
    return stream;
}

// Defined here, out of the header's sight, which is why the destructor and moves are defaulted in
// this file, where the type is complete.
struct DdGenerator::State {
    explicit State(const DdConfig& config)
        : maker(config), builder(EmissionOptions(config)), shutters(config.shutters) {}
    ShutterMaker maker;
    Builder builder;
    uint32_t shutters;
    uint32_t produced = 0;
    bool failed = false;
};

DdGenerator::DdGenerator(const DdConfig& config) : state_(std::make_unique<State>(config)) {}
DdGenerator::~DdGenerator() = default;
DdGenerator::DdGenerator(DdGenerator&&) noexcept = default;
DdGenerator& DdGenerator::operator=(DdGenerator&&) noexcept = default;

std::size_t DdGenerator::Produced() const noexcept { return state_ ? state_->produced : 0; }
// A moved-from or failed generator reports done, so a loop on Done() ends, whereas Next throws for
// both.
bool DdGenerator::Done() const noexcept { return !state_ || state_->failed || state_->produced == state_->shutters; }

bool DdGenerator::Next(DdShutterData& out) {
    if (!state_) throw std::logic_error("streamgen: generator moved from");
    if (state_->failed) throw std::logic_error("streamgen: generator stopped by an earlier error");
    // Returns before out is touched, so the caller keeps the last shutter.
    if (state_->produced == state_->shutters) return false;
    try {
        const ShutterSpec spec = state_->maker.Next();
        out.bytes.clear();
        out.hits.clear();
        out.shutter = {};
        out.control_packets = 0;
        state_->builder.AddShutter(spec, {out.bytes, out.hits, out.shutter, out.control_packets});
    } catch (...) {
        // The generators and stream positions may have advanced partway, so continuing would no
        // longer match GenerateDd. The error is final, and out may hold a partial shutter.
        state_->failed = true;
        throw;
    }
    ++state_->produced;
    return true;
}

std::vector<Slice> SliceDd(const DdStream& stream, const SliceOptions& options) {
    std::vector<std::pair<std::size_t, std::size_t>> units;
    units.reserve(stream.shutters.size());
    for (const DdShutter& s : stream.shutters)
        units.emplace_back(s.byte_begin, s.byte_end);
    return SliceUnits(units, options);
}

LineBins BinLine(const DdStream& stream, std::size_t shutter, uint64_t dwell, uint32_t width) {
    if (dwell == 0) Refuse("dwell of 0");
    if (shutter >= stream.shutters.size()) Refuse("no shutter " + std::to_string(shutter));
    const uint64_t start = stream.shutters[shutter].start;
    // Time order makes the hits of one bin adjacent, which lets a single slot table serve all bins
    // and lets the loop stop at the first bin past the width.
    const std::vector<Hit> sorted = stream.SortedShutterHits(shutter);

    LineBins out;
    out.event_counts.assign(width, 0);
    out.itot_sums.assign(width, 0);
    std::vector<std::vector<BinPixel>> per_bin(width);
    std::vector<int64_t> slot(65536, -1);  // address -> index in the current bin's list
    std::vector<uint32_t> touched;
    uint64_t current = UINT64_MAX;
    for (const Hit& hit : sorted) {
        // Keeps the unsigned subtraction below from wrapping.
        if (hit.toa < start) continue;
        const uint64_t bin = (hit.toa - start) / dwell;
        if (bin >= width) break;
        // Clears only the addresses used by the previous bin instead of all 65536 entries. The
        // initial UINT64_MAX matches no bin that passes the width check.
        if (bin != current) {
            for (uint32_t a : touched)
                slot[a] = -1;
            touched.clear();
            current = bin;
        }
        ++out.event_counts[bin];
        out.itot_sums[bin] += hit.tot;
        auto& list = per_bin[bin];
        if (slot[hit.address] < 0) {
            slot[hit.address] = static_cast<int64_t>(list.size());
            touched.push_back(hit.address);
            list.push_back({hit.address, 0, 0});
        }
        BinPixel& px = list[static_cast<std::size_t>(slot[hit.address])];
        ++px.count;
        px.itot += hit.tot;
    }
    for (const auto& list : per_bin) {
        // Each entry is the offset and count of its bin in the flat pixel list, so it must be
        // taken before the insert. Empty bins get a count of 0.
        out.bins.emplace_back(static_cast<uint32_t>(out.pixels.size()), static_cast<uint32_t>(list.size()));
        out.pixels.insert(out.pixels.end(), list.begin(), list.end());
    }
    return out;
}

}  // namespace velk::streamgen::tpx3
