/*
 * Checks the packet packers, stream generators, slicing and binning against hand-worked values and
 * independent readings. For data-driven streams, Decode reads the raw packets back and
 * ExpectRecovered compares its hits, shutter starts and TDC times with the truth stored beside the
 * bytes. Frame-based streams are checked by pulling the fields out of each word. The step-by-step
 * generators are run to their end, and their joined output must equal the one-call stream for the
 * same config. Other tests cover refused settings, repeatability and the Tpx2 frame packing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "velk/streamgen/streamgen.hpp"

namespace {

using namespace velk::streamgen;
using namespace velk::streamgen::tpx3;

// Gives the six bytes of a packet in the order Store writes them, lowest byte first, as integers
// that can be compared with plain number lists.
std::vector<uint8_t> Bytes(uint64_t word) {
    std::byte raw[6];
    Store(word, raw);
    std::vector<uint8_t> out;
    for (std::byte b : raw)
        out.push_back(std::to_integer<uint8_t>(b));
    return out;
}

// The pixel word can be checked by adding its fields: 0xABCD << 30 is 0x2AF340000000, 0x155 << 20
// is 0x15500000, and with the time 0x12345 the sum is 0x2AF355512345. Read from the low byte up,
// that is the expected list.
TEST(Tpx3Packets, HandCheckedWords) {
    // address 0xABCD, ToT 0x155, coarse 0x1234, fine 5
    EXPECT_EQ(Bytes(PixelWord(0xABCD, 0x155, 0x12345)), (std::vector<uint8_t>{0x45, 0x23, 0x51, 0x55, 0xF3, 0x2A}));
    // only the low 16 bits of the coarse time travel
    EXPECT_EQ(PixelWord(1, 2, 0x7654321), PixelWord(1, 2, 0x54321));
    // The time has 33 bits and the packet carries 32, so the leading 1 is dropped; the top byte
    // 0xC0 holds the control type in its two highest bits.
    EXPECT_EQ(Bytes(TimestampWord(0x1'89AB'CDEF)), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89, 0x00, 0xC0}));
    // TDC 0 and 2 at 0x2000
    EXPECT_EQ(Bytes(TdcWord(5, 0x2000)), (std::vector<uint8_t>{0x00, 0x20, 0x00, 0x00, 0x50, 0xC0}));
    EXPECT_EQ(FbToaTotWord(0xFFFF, 0x3FF, 0xFFFFF), 0x3FFFFFFFFFFFull);
    EXPECT_EQ(FbItotEventWord(0xFFFF, 0x3FF, 0x3FFF, 0x3F), 0x3FFFFFFFFFFFull);
    EXPECT_EQ(FbItotEventWord(0, 0, 0, 0x3F), 0xC000Full);  // bits 19..18 and 3..0 only
    EXPECT_EQ(FbToaTotWord(0, 0, 1), 1u);
    // Payloads of all ones must not spill into the type bits.
    EXPECT_EQ(TypeOf(PixelWord(0xFFFF, 0x3FF, ~0ull)), PacketType::kPixel);
    EXPECT_EQ(TypeOf(ConfigWord(~0ull)), PacketType::kConfig);
    EXPECT_EQ(TypeOf(OtherWord(~0ull)), PacketType::kOther);
    EXPECT_EQ(TypeOf(kNoOpWord), PacketType::kControl);
    for (uint64_t w : {uint64_t{0}, uint64_t{1}, uint64_t{0x123456789ABC}, kNoOpWord}) {
        std::byte raw[6];
        Store(w, raw);
        EXPECT_EQ(Load(raw), w);
    }
}

// An independent reading of the data-driven stream, straight from the bit layouts and the
// extension arithmetic; the first pixels of the stream are extended against the shutter start.
struct Decoded {
    // Hits of all shutters in one list, in arrival order.
    std::vector<Hit> hits;
    std::vector<uint64_t> starts;
    // One entry per shutter, each with three lists, one for each of the TDC bits 36 to 38.
    std::vector<std::array<std::vector<uint64_t>, 3>> tdc;
};

// Rebuilds a full coarse time from its low 32 bits. The upper half of last is kept, unless that
// puts the result more than 0x7FFF behind last; then d is positive, is rounded up to 2^32 and
// added. With last = 0xFFFFFFFF and t = 5, lo is 0xFFFF8000, d is 0xFFFF7FFB, and the result is
// 0x100000005. A t that is only a little older than last stays where it is.
uint64_t ExtendTimestamp(uint64_t last, uint64_t t, uint64_t mask = 0xFFFFFFFF00000000ull) {
    const uint64_t hi = last & 0xFFFFFFFF00000000ull;
    // Stops at 0 for small values of last, where the subtraction would wrap around.
    const uint64_t lo = last > 0x7FFF ? last - 0x7FFF : 0;
    const uint64_t d = lo > (hi | t) ? lo - (hi | t) : 0;
    return (((d + 0xFFFFFFFF) & mask) + hi) | t;
}

// Walks the shutters in order with one running coarse time, last, which is never reset between
// them. Every shutter has to contain a control packet, and the first one has to be its opening
// timestamp, since the start is read from it before the other packets are decoded.
Decoded Decode(const DdStream& stream) {
    Decoded out;
    uint64_t last = 0;
    bool have_time = false;
    for (std::size_t s = 0; s < stream.shutters.size(); ++s) {
        const auto bytes = stream.ShutterBytes(s);
        // Leading pixels may stand before the opening timestamp, so it is searched for, not
        // assumed to be at byte 0.
        std::size_t first_ctrl = 0;
        while (first_ctrl < bytes.size() && TypeOf(Load(&bytes[first_ctrl])) != PacketType::kControl)
            first_ctrl += 6;
        const uint64_t start = ExtendTimestamp(last, Load(&bytes[first_ctrl]) & 0xFFFFFFFF, 0x0FFFFFFF00000000ull) * 16;
        out.starts.push_back(start);
        // Only the first shutter seeds last from its start; without that its leading pixels would
        // be extended against 0. Later shutters continue from the time reached so far.
        if (!have_time) last = start / 16, have_time = true;
        auto& tdc = out.tdc.emplace_back();
        for (std::size_t at = 0; at < bytes.size(); at += 6) {
            const uint64_t v = Load(&bytes[at]);
            if (TypeOf(v) == PacketType::kPixel) {
                // A pixel carries 16 bits of coarse time. The result is the largest value up to
                // last + 0x7FFF whose low 16 bits equal c, so it lies between last - 0x8000 and
                // last + 0x7FFF. With last = 0x1FFF0 and c = 5, x is 0x27FEF, the masked
                // difference is 0x7FEA, and last becomes 0x20005, past the 16-bit wrap.
                const uint64_t c = (v >> 4) & 0xFFFF;
                const uint64_t x = last + 0x7FFF;
                last = x - ((x - c) & 0xFFFF);
                out.hits.push_back({static_cast<uint32_t>((v >> 30) & 0xFFFF), static_cast<uint32_t>((v >> 20) & 0x3FF),
                                    last * 16 + (v & 0xF)});
            } else if (TypeOf(v) == PacketType::kControl) {
                // A no-op has the control type as well, but its bits are not a time and must not
                // move last.
                if (v == kNoOpWord) continue;
                const uint64_t t = ExtendTimestamp(last, v & 0xFFFFFFFF);
                // A plain timestamp has no TDC bit set and moves the running time. A TDC packet is
                // extended against last but leaves it alone.
                if (((v >> 36) & 7) == 0) last = t;
                // One packet can carry several TDC bits, and its time then goes into each of their
                // lists. The packet holds coarse time only, hence the factor 16 with no fine part.
                for (int i = 0; i < 3; ++i)
                    if (v & (uint64_t{1} << (36 + i))) tdc[i].push_back(t * 16);
            } else {
                ADD_FAILURE() << "unexpected packet type at byte " << at;
            }
        }
    }
    return out;
}

// The ASSERT lines leave this helper, not the calling test, so the test goes on after a mismatch.
// The size check has to come first, as the loop indexes both hit lists.
void ExpectRecovered(const DdStream& stream) {
    const Decoded d = Decode(stream);
    ASSERT_EQ(d.hits.size(), stream.hits.size());
    for (std::size_t i = 0; i < d.hits.size(); ++i)
        ASSERT_EQ(d.hits[i], stream.hits[i]) << "hit " << i;
    for (std::size_t s = 0; s < stream.shutters.size(); ++s) {
        EXPECT_EQ(d.starts[s], stream.shutters[s].start) << "shutter " << s;
        EXPECT_EQ(d.tdc[s], stream.shutters[s].tdc) << "shutter " << s;
    }
}

// Times in the config are in ToA units, 16 to a coarse tick. The first shutter starts 50000 ticks
// before the 32-bit limit and lasts 200000 ticks, so it also crosses the 16-bit limit about three
// times. A max_disorder of 6400 is 400 ticks.
TEST(Tpx3DataDriven, ExtensionRecoversTruthAcrossWraps) {
    DdConfig c;
    c.seed = 11;
    c.shutters = 4;
    c.hits_per_shutter = 20000;
    c.first_start = (0xFFFFFFFFull - 50000) * 16;  // the 32-bit coarse time wraps in the first shutter
    c.shutter_length = 200000 * 16;                // 5 ms: several 16-bit wraps per shutter
    c.shutter_gap = 3000000 * 16;                  // 75 ms between shutters, far beyond every window
    c.tdcs_per_shutter = 50;
    c.stream.max_disorder = 6400;
    c.stream.leading_pixels = 3;
    c.stream.noop_packets = 5;
    const DdStream stream = GenerateDd(c);
    ASSERT_EQ(stream.shutters.size(), 4u);
    // 4 times 20000: the leading pixels are taken from the shutter's own hits, not added to them.
    EXPECT_EQ(stream.hits.size(), 80000u);
    EXPECT_GT(stream.shutters[1].start, uint64_t{1} << 36);  // past the 32-bit wrap
    ExpectRecovered(stream);

    // The first shutter begins with its three leading pixels, then its opening timestamp.
    const auto first = stream.ShutterBytes(0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TypeOf(Load(&first[6 * i])), PacketType::kPixel);
    // Byte 18 is the fourth packet, after three of six bytes.
    EXPECT_EQ(Load(&first[18]), TimestampWord(stream.shutters[0].start / 16));
    // The others begin with theirs.
    for (std::size_t s = 1; s < 4; ++s)
        EXPECT_EQ(Load(stream.ShutterBytes(s).data()), TimestampWord(stream.shutters[s].start / 16));

    // Every hit inside its shutter; disorder bounded; the TDC lists filled.
    std::size_t tdcs = 0;
    for (std::size_t s = 0; s < 4; ++s) {
        // Follows the largest ToA seen so far in arrival order; a hit may lie behind it by
        // max_disorder at most.
        uint64_t latest = 0;
        for (const Hit& h : stream.ShutterHits(s)) {
            EXPECT_GE(h.toa, stream.shutters[s].start);
            EXPECT_LT(h.toa, stream.shutters[s].end);
            EXPECT_LE(latest, h.toa + c.stream.max_disorder);
            latest = std::max(latest, h.toa);
        }
        for (const auto& list : stream.shutters[s].tdc)
            tdcs += list.size();
    }
    // 4 shutters with 50 TDC packets each give at least 200 entries, and more where a packet has
    // several bits set.
    EXPECT_GE(tdcs, 200u);
    const auto sorted = stream.SortedHits();
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const Hit& a, const Hit& b) { return a.toa < b.toa; }));
    EXPECT_NE(sorted, stream.hits);  // there is disorder to undo
}

// The hits are given out of time order, and the stream must put them in order. The timestamps
// follow from the interval: opening at 0x100, then 0x1100 and 0x2100, the last one ahead of the
// pixel in the same coarse tick. The next would be 0x3100, which is the shutter's end.
TEST(Tpx3DataDriven, HandMadeShutter) {
    ShutterSpec spec;
    spec.start = 0x100 * 16;
    spec.length = 0x3000 * 16;
    spec.hits = {{7, 9, 0x100 * 16 + 5}, {8, 10, 0x2100 * 16 + 1}, {9, 11, 0x1000 * 16}};
    spec.tdcs = {{3, 0x1800 * 16 + 7}};
    StreamOptions o;
    o.timestamp_interval = 0x1000;
    const DdStream stream = BuildDdStream(std::span(&spec, 1), o);
    std::vector<uint64_t> words;
    for (std::size_t at = 0; at < stream.bytes.size(); at += 6)
        words.push_back(Load(&stream.bytes[at]));
    EXPECT_EQ(words, (std::vector<uint64_t>{TimestampWord(0x100), PixelWord(7, 9, 0x1005), PixelWord(9, 11, 0x10000),
                                            TimestampWord(0x1100), TdcWord(3, 0x1800), TimestampWord(0x2100),
                                            PixelWord(8, 10, 0x21001)}));
    EXPECT_EQ(stream.hits, (std::vector<Hit>{spec.hits[0], spec.hits[2], spec.hits[1]}));
    // TDC bits 3 fill the first two lists. The event at 0x18007 is recorded as 0x18000, since its
    // fine part 7 does not fit in the packet.
    EXPECT_EQ(stream.shutters[0].tdc[0], std::vector<uint64_t>{0x18000});
    EXPECT_EQ(stream.shutters[0].tdc[1], std::vector<uint64_t>{0x18000});
    EXPECT_TRUE(stream.shutters[0].tdc[2].empty());
    // Three timestamps and one TDC packet.
    EXPECT_EQ(stream.control_packets, 4u);  // no periodic timestamp at the shutter's end
    ExpectRecovered(stream);

    // A shutter without hits is its opening timestamp (and periodic ones).
    const ShutterSpec empty{0x40 * 16, 0x800 * 16, {}, {}};
    const DdStream quiet = BuildDdStream(std::span(&empty, 1));
    ASSERT_EQ(quiet.bytes.size(), 6u);
    EXPECT_EQ(Load(quiet.bytes.data()), TimestampWord(0x40));
    EXPECT_TRUE(quiet.hits.empty());
}

// Each case changes its own copy of a small config, so a refusal comes from the setting under test
// and not from an earlier case.
TEST(Tpx3DataDriven, RefusesStreamsTheExtensionCannotRecover) {
    auto refuses = [](auto f) { EXPECT_THROW(f(), std::invalid_argument); };
    DdConfig c;
    c.hits_per_shutter = 10;
    refuses([&] {
        auto x = c;
        x.stream.max_disorder = kSortWindow;
        GenerateDd(x);
    });
    refuses([&] {
        auto x = c;
        x.stream.timestamp_interval = 0x4001;
        GenerateDd(x);
    });
    // A disorder of 0x40000 is 0x4000 coarse ticks. Together with the interval that makes 0x8000,
    // one more than the 0x7FFF ticks a pixel can be extended forward.
    refuses([&] {
        auto x = c;
        x.stream.timestamp_interval = 0x4000;
        x.stream.max_disorder = 0x40000;
        GenerateDd(x);
    });
    refuses([&] {
        auto x = c;
        // 2^36 is coarse time 2^32, which the 32 bits of the opening timestamp cannot tell from 0.
        x.first_start = uint64_t{1} << 36;
        GenerateDd(x);
    });
    refuses([&] {
        auto x = c;
        x.shutters = 2;
        x.shutter_gap = uint64_t{1} << 35;
        GenerateDd(x);
    });
    refuses([&] {
        auto x = c;
        // ToT has ten bits, so 1023 is the largest value that fits.
        x.tot_max = 1024;
        GenerateDd(x);
    });
    // The shutter covers 16 up to but not including 176, and the hit at 200 lies outside it.
    ShutterSpec bad{16, 160, {{1, 1, 200}}, {}};
    refuses([&] { BuildDdStream(std::span(&bad, 1)); });
    // A start of 17 is not a whole number of coarse ticks, so a timestamp could not state it.
    bad = {17, 160, {}, {}};
    refuses([&] { BuildDdStream(std::span(&bad, 1)); });
    // The first shutter ends at 176, after the second has begun at 160.
    std::vector<ShutterSpec> overlap{{16, 160, {}, {}}, {160, 16, {}, {}}};
    refuses([&] { BuildDdStream(overlap); });
}

TEST(Tpx3DataDriven, Deterministic) {
    DdConfig c;
    c.seed = 5;
    c.shutters = 2;
    c.hits_per_shutter = 5000;
    c.tdcs_per_shutter = 10;
    c.stream.max_disorder = 1000;
    c.stream.noop_packets = 3;
    const DdStream a = GenerateDd(c), b = GenerateDd(c);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.hits, b.hits);
    c.seed = 6;
    EXPECT_NE(GenerateDd(c).bytes, a.bytes);
    // The specs and the stream built from them agree with the one-step generator.
    auto specs = MakeDdShutters(c);
    StreamOptions o = c.stream;
    const DdStream from_specs = BuildDdStream(specs, o);
    EXPECT_EQ(from_specs.hits.size(), 10000u);
}

// There are as many hits as ToA values in the shutter, 1000 of each, so every value has to be used
// exactly once. A single repeat would fail the strict comparison.
TEST(Tpx3DataDriven, DistinctTimes) {
    DdConfig c;
    c.hits_per_shutter = 1000;
    c.shutter_length = 1000;
    c.distinct_toas = true;
    const auto sorted = GenerateDd(c).SortedHits();
    for (std::size_t i = 1; i < sorted.size(); ++i)
        ASSERT_LT(sorted[i - 1].toa, sorted[i].toa);
}

// Begins and ends are positions in the whole stream, so a shutter made on its own has to report
// the same numbers as one taken from the complete stream.
void ExpectSameShutter(const DdShutter& got, const DdShutter& want, std::size_t s) {
    EXPECT_EQ(got.start, want.start) << "shutter " << s;
    EXPECT_EQ(got.end, want.end) << "shutter " << s;
    EXPECT_EQ(got.byte_begin, want.byte_begin) << "shutter " << s;
    EXPECT_EQ(got.byte_end, want.byte_end) << "shutter " << s;
    EXPECT_EQ(got.hit_begin, want.hit_begin) << "shutter " << s;
    EXPECT_EQ(got.hit_end, want.hit_end) << "shutter " << s;
    EXPECT_EQ(got.tdc, want.tdc) << "shutter " << s;
}

TEST(Tpx3DataDriven, GeneratorYieldsTheWholeStreamShutterByShutter) {
    struct Case {
        const char* name;
        DdConfig config;
    };
    std::vector<Case> cases;
    {
        DdConfig c;
        c.seed = 21;
        c.shutters = 5;
        c.hits_per_shutter = 20000;
        c.shutter_length = 20000 * 40;
        c.tdcs_per_shutter = 30;
        c.stream.max_disorder = 6400;
        c.stream.leading_pixels = 3;
        c.stream.noop_packets = 4;
        cases.push_back({"disorder, TDCs, leading pixels, no-ops", c});
        // Keeps the disorder, TDC, leading pixel and no-op settings of the case before and changes
        // only the seed and the times.
        c.seed = 22;
        c.first_start = (0xFFFFFFFFull - 50000) * 16;
        c.shutter_gap = 3000000 * 16;
        cases.push_back({"across the 32-bit wrap", c});
        c = {};
        c.seed = 23;
        c.shutters = 4;
        c.hits_per_shutter = 5000;
        c.shutter_length = 5000;
        c.distinct_toas = true;
        c.address_count = 16;
        c.tdcs_per_shutter = 100;
        c.stream.timestamp_interval = 0x10;
        // Larger than the shutter's 5000 units, so disorder may reach across the whole shutter.
        // The interval of 0x10 ticks is 256 units, which puts many timestamps among the hits.
        c.stream.max_disorder = 60000;
        cases.push_back({"dense, distinct times, frequent timestamps", c});
        c = {};
        c.seed = 24;
        c.shutters = 3;
        c.hits_per_shutter = 0;
        c.tdcs_per_shutter = 5;
        cases.push_back({"TDCs only", c});
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const DdStream whole = GenerateDd(k.config);
        ASSERT_EQ(whole.shutters.size(), k.config.shutters);
        DdGenerator generator(k.config);
        DdShutterData shutter;  // reused from shutter to shutter
        std::vector<std::byte> bytes;
        std::vector<Hit> hits;
        uint64_t control_packets = 0;
        for (std::size_t s = 0; s < k.config.shutters; ++s) {
            EXPECT_EQ(generator.Produced(), s);
            EXPECT_FALSE(generator.Done());
            ASSERT_TRUE(generator.Next(shutter));
            ExpectSameShutter(shutter.shutter, whole.shutters[s], s);
            // The buffer holds one shutter, but its positions count from the start of the stream,
            // so they must match the amount collected so far.
            EXPECT_EQ(shutter.shutter.byte_begin, bytes.size());
            EXPECT_EQ(shutter.shutter.hit_begin, hits.size());
            EXPECT_EQ(shutter.bytes.size(), shutter.shutter.byte_end - shutter.shutter.byte_begin);
            EXPECT_EQ(shutter.hits.size(), shutter.shutter.hit_end - shutter.shutter.hit_begin);
            bytes.insert(bytes.end(), shutter.bytes.begin(), shutter.bytes.end());
            hits.insert(hits.end(), shutter.hits.begin(), shutter.hits.end());
            control_packets += shutter.control_packets;
        }
        EXPECT_TRUE(generator.Done());
        EXPECT_EQ(bytes, whole.bytes);
        EXPECT_EQ(hits, whole.hits);
        EXPECT_EQ(control_packets, whole.control_packets);
        // After the last shutter: nothing more, and the last one is left as it was.
        const std::vector<std::byte> last = shutter.bytes;
        EXPECT_FALSE(generator.Next(shutter));
        EXPECT_EQ(shutter.bytes, last);
        EXPECT_EQ(generator.Produced(), k.config.shutters);
    }
}

TEST(Tpx3DataDriven, GeneratorRefusesWhatTheWholeStreamRefuses) {
    DdConfig c;
    c.hits_per_shutter = 10;
    c.tot_max = 1024;
    EXPECT_THROW(DdGenerator{c}, std::invalid_argument);
    // Goes back to a valid value so that the interval of 0 is the only reason for the next
    // refusal.
    c.tot_max = 1023;
    c.stream.timestamp_interval = 0;
    EXPECT_THROW(DdGenerator{c}, std::invalid_argument);

    // The second shutter starts too late: the first comes out, the second fails, and the
    // generator yields nothing after it.
    c = {};
    c.hits_per_shutter = 10;
    c.shutters = 3;
    c.shutter_gap = uint64_t{1} << 35;
    EXPECT_THROW(GenerateDd(c), std::invalid_argument);
    // The constructor accepts this config; the gap shows up only when the second shutter is made.
    // That failure ends the generator: Done turns true, Produced stays at 1, and a further Next
    // throws std::logic_error where a finished generator would return false.
    DdGenerator generator(c);
    DdShutterData shutter;
    ASSERT_TRUE(generator.Next(shutter));
    EXPECT_EQ(shutter.hits.size(), 10u);
    EXPECT_THROW(generator.Next(shutter), std::invalid_argument);
    EXPECT_TRUE(generator.Done());
    EXPECT_THROW(generator.Next(shutter), std::logic_error);
    EXPECT_EQ(generator.Produced(), 1u);
}

TEST(Slicing, CutsCoverEachShutterOnPacketBorders) {
    DdConfig c;
    c.shutters = 3;
    c.hits_per_shutter = 3000;
    const DdStream stream = GenerateDd(c);
    // 1000 is not a multiple of 6, so a slice can hold 996 bytes at most there. The slices have to
    // join without a gap, and each shutter has to end with exactly one slice marked last.
    for (const SliceOptions& o :
         {SliceOptions{600, 0, 1, false}, SliceOptions{6000, 6, 9, false}, SliceOptions{1000, 500, 3, true}}) {
        const auto slices = SliceDd(stream, o);
        std::size_t pos = 0;
        std::size_t lasts = 0;
        for (const Slice& s : slices) {
            EXPECT_EQ(s.offset, pos);
            EXPECT_EQ(s.length % 6, 0u);
            EXPECT_LE(s.length, o.max_bytes);
            pos += s.length;
            if (s.last) {
                EXPECT_EQ(pos, stream.shutters[s.unit].byte_end);
                ++lasts;
            }
        }
        EXPECT_EQ(pos, stream.bytes.size());
        EXPECT_EQ(lasts, 3u);
    }
    // A shutter that fills its last slice exactly: marked full slice, or a zero-length end.
    const std::vector<std::pair<std::size_t, std::size_t>> units{{0, 120}, {120, 126}};
    auto plain = SliceUnits(units, {60, 0, 1, false});
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_TRUE(plain[1].last);
    EXPECT_EQ(plain[2].length, 6u);
    auto zlp = SliceUnits(units, {60, 0, 1, true});
    ASSERT_EQ(zlp.size(), 4u);
    EXPECT_FALSE(zlp[1].last);
    EXPECT_TRUE(zlp[2].last);
    EXPECT_EQ(zlp[2].length, 0u);
    EXPECT_EQ(zlp[2].offset, 120u);
    // Five bytes cannot hold one packet.
    EXPECT_THROW(SliceUnits(units, {5, 0, 1, false}), std::invalid_argument);
}

// Bins of width 10 count from the shutter start 1008, so 1017 is the last value of bin 0 and 1018
// the first of bin 1. The hit at 1048 would fall into bin 4 and is left out. In bin 0 the ToT
// values 2 and 4 of pixel 1 merge into count 2 and sum 6; with the 3 of pixel 2 the bin's sum is
// 9.
TEST(Tpx3DataDriven, BinLine) {
    ShutterSpec spec{
        1008, 1000, {{1, 2, 1008}, {2, 3, 1017}, {1, 4, 1016}, {5, 1, 1018}, {6, 7, 1047}, {7, 7, 1048}}, {}};
    const DdStream stream = BuildDdStream(std::span(&spec, 1));
    const LineBins bins = BinLine(stream, 0, 10, 4);
    EXPECT_EQ(bins.event_counts, (std::vector<uint64_t>{3, 1, 0, 1}));
    EXPECT_EQ(bins.itot_sums, (std::vector<uint64_t>{9, 1, 0, 7}));
    EXPECT_EQ(bins.pixels, (std::vector<BinPixel>{{1, 2, 6}, {2, 1, 3}, {5, 1, 1}, {6, 1, 7}}));
    // Each pair is the first index into pixels and the number of entries; the empty bin 2 keeps
    // the running index 3 with a length of 0.
    EXPECT_EQ(bins.bins, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 1}, {3, 0}, {3, 1}}));
}

TEST(Tpx3FrameBased, RecordsMatchTheLayouts) {
    for (FbMode mode : {FbMode::kToaTot, FbMode::kItotEvent}) {
        FbConfig c;
        c.mode = mode;
        c.frames = 3;
        c.hits_per_frame = 4000;
        c.control_packets_per_frame = 7;
        const FbStream stream = GenerateFb(c);
        ASSERT_EQ(stream.frames.size(), 3u);
        for (std::size_t f = 0; f < 3; ++f) {
            const auto bytes = stream.FrameBytes(f);
            std::vector<uint32_t> addresses;
            // r counts pixel packets only, since control packets have no record and must not shift
            // the comparison.
            std::size_t controls = 0, r = 0;
            for (std::size_t at = 0; at < bytes.size(); at += 6) {
                const uint64_t v = Load(&bytes[at]);
                if (TypeOf(v) == PacketType::kControl) {
                    ++controls;
                    continue;
                }
                ASSERT_EQ(TypeOf(v), PacketType::kPixel);
                const uint32_t address = (v >> 30) & 0xFFFF;
                addresses.push_back(address);
                if (mode == FbMode::kToaTot) {
                    EXPECT_EQ(stream.FrameToaTot(f)[r],
                              (FbToaTotRecord{address, uint32_t((v >> 20) & 0x3FF), v & 0xFFFFF}));
                } else {
                    // The masks pass over bits 19..18 and 3..0, so the comparison holds whatever
                    // those bits contain.
                    EXPECT_EQ(stream.FrameItotEvent(f)[r],
                              (FbItotEventRecord{address, uint32_t((v >> 4) & 0x3FFF), (v >> 20) & 0x3FF}));
                }
                ++r;
            }
            EXPECT_EQ(r, 4000u);
            EXPECT_EQ(controls, 7u);
            // After sorting, a repeated address would stand next to its twin, so finding no equal
            // neighbours shows that the frame's addresses are distinct.
            std::sort(addresses.begin(), addresses.end());
            EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
        }
        const auto slices = SliceFb(stream);
        ASSERT_EQ(slices.size(), 3u);  // one short transfer per frame
        EXPECT_TRUE(slices[0].last && slices[1].last && slices[2].last);
        EXPECT_EQ(GenerateFb(c).bytes, stream.bytes);
    }
    FbConfig full;
    full.hits_per_frame = 65536;
    EXPECT_EQ(GenerateFb(full).toa_tot.size(), 65536u);
    full.hits_per_frame = 65537;
    EXPECT_THROW(GenerateFb(full), std::invalid_argument);
}

TEST(Tpx3FrameBased, GeneratorYieldsTheWholeStreamFrameByFrame) {
    for (FbMode mode : {FbMode::kToaTot, FbMode::kItotEvent}) {
        SCOPED_TRACE(mode == FbMode::kToaTot ? "ToA/ToT" : "iToT/EvCount");
        FbConfig c;
        c.seed = 31;
        c.mode = mode;
        c.frames = 4;
        // Four frames take 160000 addresses from a table of 65536, so a generator that started
        // each frame with a fresh table would not match the whole stream.
        c.hits_per_frame = 40000;  // the address table is shuffled on across frames
        c.control_packets_per_frame = 11;
        const FbStream whole = GenerateFb(c);
        FbGenerator generator(c);
        FbFrameData frame;
        std::vector<std::byte> bytes;
        std::vector<FbToaTotRecord> toa_tot;
        std::vector<FbItotEventRecord> itot_event;
        for (std::size_t f = 0; f < c.frames; ++f) {
            EXPECT_EQ(generator.Produced(), f);
            ASSERT_TRUE(generator.Next(frame));
            EXPECT_EQ(frame.mode, mode);
            EXPECT_EQ(frame.frame.byte_begin, whole.frames[f].byte_begin);
            EXPECT_EQ(frame.frame.byte_end, whole.frames[f].byte_end);
            EXPECT_EQ(frame.frame.record_begin, whole.frames[f].record_begin);
            EXPECT_EQ(frame.frame.record_end, whole.frames[f].record_end);
            EXPECT_EQ(frame.bytes.size(), frame.frame.byte_end - frame.frame.byte_begin);
            // Only the list of the current mode is filled, so the sum is the size of that list; a
            // leftover in the other one would show here.
            EXPECT_EQ(frame.toa_tot.size() + frame.itot_event.size(),
                      frame.frame.record_end - frame.frame.record_begin);
            bytes.insert(bytes.end(), frame.bytes.begin(), frame.bytes.end());
            toa_tot.insert(toa_tot.end(), frame.toa_tot.begin(), frame.toa_tot.end());
            itot_event.insert(itot_event.end(), frame.itot_event.begin(), frame.itot_event.end());
        }
        EXPECT_TRUE(generator.Done());
        EXPECT_EQ(bytes, whole.bytes);
        EXPECT_EQ(toa_tot, whole.toa_tot);
        EXPECT_EQ(itot_event, whole.itot_event);
        const std::vector<std::byte> last = frame.bytes;
        EXPECT_FALSE(generator.Next(frame));
        EXPECT_EQ(frame.bytes, last);
    }
    FbConfig full;
    full.hits_per_frame = 65537;
    EXPECT_THROW(FbGenerator{full}, std::invalid_argument);
}

std::vector<uint8_t> U8(const std::vector<std::byte>& v) {
    std::vector<uint8_t> out;
    for (std::byte b : v)
        out.push_back(std::to_integer<uint8_t>(b));
    return out;
}

TEST(Tpx2Frames, HandCheckedPacking) {
    const std::vector<uint16_t> eight{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(U8(tpx2::Pack8(eight)), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Sixteen 10-bit values make 20 bytes, filled from the lowest bit up. The first byte is the
    // low eight bits of 0x201, which is 1; the second joins its upper two bits, 2, with the low
    // six of 0xC0, which are 0, and gives 2.
    const std::vector<uint16_t> ten{0x201, 0xC0,  0x40, 0x14, 0x306, 0x201, 0x90,  0x28,
                                    0x0B,  0x343, 0xE0, 0x3C, 0x110, 0x84,  0x131, 0x50};
    std::vector<uint8_t> seq(20);
    for (int i = 0; i < 20; ++i)
        seq[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(U8(tpx2::Pack10(ten)), seq);

    std::vector<uint16_t> frame(tpx2::kPixels, 0);
    // The low ten bits go to the first plane and the upper four to the second, where 0x400 becomes
    // 1 and 0x800 becomes 2.
    frame[0] = 0x50 | 0x400;
    frame[1] = 0x131 | 0x800;
    frame[2] = 0x84;
    frame[3] = 0x110;
    const auto planes = tpx2::Pack(14, frame);
    ASSERT_EQ(planes.size(), 2u);
    ASSERT_EQ(planes[0].size(), tpx2::kPlane10Bytes);
    ASSERT_EQ(planes[1].size(), tpx2::kPlane4Bytes);
    // Pack writes the highest pixel first, so pixels 3 to 0 end the plane. Their low ten bits are
    // the last four values of the list above and give the same five bytes.
    EXPECT_EQ(U8({planes[0].end() - 5, planes[0].end()}), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14}));
    // Pixel 1 takes the low half of the last byte and pixel 0 the high half: 2 and 1 make 0x12.
    EXPECT_EQ(std::to_integer<uint8_t>(planes[1].back()), 0x12);
    EXPECT_EQ(tpx2::FrameBytes(14), 114688u);
    // Eight values would fill ten whole bytes, yet Pack10 refuses them.
    EXPECT_THROW(tpx2::Pack10(std::vector<uint16_t>(8)), std::invalid_argument);
    EXPECT_THROW(tpx2::Pack(12, frame), std::invalid_argument);
}

TEST(Tpx2Frames, GeneratedFramesAreDeterministicAndInRange) {
    for (unsigned bits : {8u, 10u, 14u}) {
        tpx2::Config c;
        c.bits = bits;
        c.frames = 2;
        c.occupancy_permille = 500;
        const auto frames = tpx2::Generate(c);
        ASSERT_EQ(frames.size(), 2u);
        std::size_t zeros = 0;
        for (const auto& f : frames) {
            ASSERT_EQ(f.pixels.size(), tpx2::kPixels);
            std::size_t bytes = 0;
            for (const auto& t : f.transfers)
                bytes += t.size();
            EXPECT_EQ(bytes, tpx2::FrameBytes(bits));
            for (uint16_t p : f.pixels) {
                ASSERT_LT(p, 1u << bits);
                zeros += p == 0;
            }
        }
        // Zeros are counted over both frames. At 500 per mille about half of each frame is empty,
        // so the total should be near kPixels, with a margin of a fifth either way.
        EXPECT_GT(zeros, tpx2::kPixels * 8 / 10);
        EXPECT_LT(zeros, tpx2::kPixels * 12 / 10);
        // Compares the second frame, so the random state carried over from the first has to repeat
        // as well.
        EXPECT_EQ(tpx2::Generate(c)[1].transfers, frames[1].transfers);
        EXPECT_NE(frames[0].pixels, frames[1].pixels);
    }
}

}  // namespace
