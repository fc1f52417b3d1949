/*
 * Feeds hand-built byte replies to the vendor-command decoders and compares both the decoded value
 * and the returned flag, with no device involved. Le and Bits build the little-endian words and
 * float patterns, which the tests then pass in whole, short or out of range. Flag and output are
 * checked separately, because a decoder may overwrite its output and still call the reply
 * unusable. Compile-time checks on the identifier types and a test of I2C address bits complete
 * the set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/parsers.hpp"

namespace {

using namespace velk::usb::vendor_cmd;
namespace i2c = velk::usb::vendor_cmd::i2c;  // the addresses, not the error category of that name
using Bytes = std::vector<std::uint8_t>;

// Mixing up identifiers, or passing a bare integer for one, must fail to compile. The register
// types are held to more: even an explicit construction of the 8-bit form from the 16-bit one must
// not exist.
static_assert(!std::is_convertible_v<state::StateId, monitor::MonitorId>);
static_assert(!std::is_convertible_v<std::uint16_t, command::CmdId>);
static_assert(!std::is_constructible_v<i2c::RegisterAddress8, i2c::RegisterAddress16>);

// Shifting makes the result little-endian on any host: 0xFFFFFFFE becomes FE FF FF FF.
Bytes Le(std::initializer_list<std::uint32_t> words) {
    Bytes b;
    for (auto w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return b;
}

// Keeps the bit pattern instead of converting the value: 0.5f gives 0x3F000000.
std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Parsers, Numbers) {
    Bytes four = Le({0xFFFFFFFE});
    std::uint32_t u = 1;
    EXPECT_TRUE(parse::Uint32(four, u));
    EXPECT_EQ(u, 0xFFFFFFFEu);
    int i = 1;
    EXPECT_TRUE(parse::Int32(four, i));
    EXPECT_EQ(i, -2);
    // Two bytes are too few for a word. The integer parser still returns true and replaces the
    // earlier value with 0, whereas the float parser below refuses the same buffer.
    Bytes shorter = {1, 2};
    EXPECT_TRUE(parse::Uint32(shorter, u));
    EXPECT_EQ(u, 0u);

    float f = 0;
    Bytes half = Le({Bits(0.5f)});
    EXPECT_TRUE(parse::Float(half, f));
    EXPECT_EQ(f, 0.5f);
    Bytes nan = Le({Bits(std::numeric_limits<float>::quiet_NaN())});
    EXPECT_FALSE(parse::Float(nan, f));
    EXPECT_FALSE(parse::Float(shorter, f));
    EXPECT_TRUE(std::isnan(f));

    Bytes out(4, 0xEE);
    parse::Serialize(-120, out);
    EXPECT_EQ(out, Le({static_cast<std::uint32_t>(-120)}));
    parse::Serialize(2.5f, out);
    EXPECT_EQ(out, Le({Bits(2.5f)}));
    // One byte short of a word: nothing may be written, not even a truncated value, so the 0xEE
    // fill survives.
    Bytes tiny(3, 0xEE);
    parse::Serialize(7u, tiny);
    EXPECT_EQ(tiny, Bytes(3, 0xEE));
}

TEST(Parsers, Texts) {
    struct Case {
        Bytes reply;
        std::size_t size;
        std::string want;
        bool usable;
    };
    // Cuts or zero-pads to exactly n bytes, so a text of n or more characters arrives without a
    // terminator.
    auto text = [](std::string s, std::size_t n) {
        Bytes b(n, 0);
        std::copy(s.begin(), s.begin() + std::min(s.size(), n), b.begin());
        return b;
    };
    const std::string forty(40, 'x');
    // The last byte of a full buffer is never text: 33 bytes of x decode to 32 characters. A
    // leading zero ends the text at once, whatever follows it, and an empty text is unusable.
    const Case cases[] = {
        {text("TPX_CHIP_INFO", 33), 33, "TPX_CHIP_INFO", true},
        {text("", 33), 33, "", false},
        {Bytes{0, 'A', 'B'}, 3, "", false},
        {text(forty, 33), 33, std::string(32, 'x'), true},
        {text("FX3ABCDEFG", 8), 8, "FX3ABCD", true},
    };
    for (Case c : cases) {
        std::string out = "old";
        EXPECT_EQ(parse::Text(c.reply, out), c.usable);
        EXPECT_EQ(out, c.want);
    }
}

TEST(Parsers, Ranges) {
    struct IntCase {
        std::int32_t min, max, want_min, want_max;
        bool usable;
    };
    // A max below min is raised to min, and usability depends on the result: 3,0 becomes 3,3 and
    // passes, while 0,10 and -4,0 keep a zero bound and fail.
    for (const IntCase c : {IntCase{0, 10, 0, 10, false}, IntCase{5, 2, 5, 5, true}, IntCase{-5, 7, -5, 7, true},
                            IntCase{3, 0, 3, 3, true}, IntCase{-4, 0, -4, 0, false}}) {
        Bytes b = Le({static_cast<std::uint32_t>(c.min), static_cast<std::uint32_t>(c.max)});
        velk::range::Range<int> r;
        EXPECT_EQ(parse::IntRange(b, r), c.usable) << c.min << "," << c.max;
        EXPECT_EQ(r.Min(), c.want_min);
        EXPECT_EQ(r.Max(), c.want_max);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    velk::range::Range<float> fr;
    // A NaN max collapses onto min just as a low one does. A NaN min leaves nothing to fall back
    // on, so that range is refused.
    Bytes nan_max = Le({Bits(1.0f), Bits(nan)});
    EXPECT_TRUE(parse::FloatRange(nan_max, fr));
    EXPECT_EQ(fr.Min(), 1.0f);
    EXPECT_EQ(fr.Max(), 1.0f);
    Bytes nan_min = Le({Bits(nan), Bits(1.0f)});
    EXPECT_FALSE(parse::FloatRange(nan_min, fr));
    Bytes lower = Le({Bits(3.0f), Bits(-1.0f)});
    EXPECT_TRUE(parse::FloatRange(lower, fr));
    EXPECT_EQ(fr.Max(), 3.0f);
}

TEST(Parsers, VersionStatsAndChipInfo) {
    Bytes v = {3, 0, 1, 0, 7, 0, 42, 0};
    cypress::Version version;
    EXPECT_TRUE(parse::FxVersion(v, version));
    EXPECT_EQ(version, (cypress::Version{3, 1, 7, 42}));

    Bytes s = Le({1, 2, 3, 4, 5, 6});
    spi::Stats stats;
    EXPECT_TRUE(parse::SpiStats(s, stats));
    EXPECT_EQ(stats, (spi::Stats{1, 2, 3, 4, 5, 6}));

    struct Case {
        Bytes bytes;
        command::ChipType type;
        command::Material material;
        std::uint16_t thickness;
        std::int16_t bias;
    };
    // Thickness and bias are big-endian, unlike the version and stats above: 01 2C is 300, and FF
    // 88 in bytes 5 and 6 is -120. Unknown type and material codes do not spoil the numbers, an
    // eighth byte is ignored, and six bytes are too few, so all fields take their defaults.
    const Case cases[] = {
        {{3, 1, 0x01, 0x2C, 0xFF, 0xFF, 0x88}, command::ChipType::Tpx3, command::Material::Si, 300, -120},
        {{7, 9, 0x01, 0x2C, 0x00, 0xFF, 0x88, 0}, command::ChipType::Unknown, command::Material::Unknown, 300, -120},
        {{3, 1, 0x2C, 0x01, 0x00, 0x88, 0xFF}, command::ChipType::Tpx3, command::Material::Si, 0x2C01, -30465},
        {{3, 1, 0x01, 0x2C, 0xFF, 0xFF}, command::ChipType::Unknown, command::Material::Unknown, 0, 0},
    };
    for (const Case& c : cases) {
        const auto info = command::FeChipInfo::Deserialize(c.bytes);
        EXPECT_EQ(info.GetChipType(), c.type);
        EXPECT_EQ(info.GetMaterial(), c.material);
        EXPECT_EQ(info.GetThickness(), c.thickness);
        EXPECT_EQ(info.GetRecBias(), c.bias);
        EXPECT_EQ(info.GetCoating(), command::Coating::None);
    }
}

TEST(Parsers, ChipGeometry) {
    struct Lines {
        std::mutex m;
        std::vector<std::string> text;
        static void Fn(void* u, const velk::log::Message& msg) {
            auto* l = static_cast<Lines*>(u);
            std::lock_guard lock(l->m);
            l->text.emplace_back(msg.message);
        }
    } lines;
    velk::log::AddCallback("geo", &Lines::Fn, &lines, velk::log::kError);

    Bytes reply(256, 0);
    Bytes header = Le({2, 3});
    std::copy(header.begin(), header.end(), reply.begin());
    for (int i = 0; i < 6; ++i)
        reply[8 + i] = static_cast<std::uint8_t>(i + 1);
    Matrix<std::uint8_t> m;
    ASSERT_TRUE(parse::ChipGeometry(reply, m));
    ASSERT_EQ(m.Rows(), 2u);
    EXPECT_EQ(m[0], (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(m[1], (std::vector<std::uint8_t>{4, 5, 6}));

    // The 8-byte header leaves 248 cells, too few for 16x16. 0x10000 squared wraps to 0 in 32 bits
    // and 70000x0 is 0 anyway, so a 32-bit product alone would let both through. A refused reply
    // must leave the matrix alone.
    for (const auto& [rows, cols] : {std::pair{16u, 16u}, std::pair{0x10000u, 0x10000u}, std::pair{70000u, 0u}}) {
        Bytes big(256, 0);
        Bytes h = Le({rows, cols});
        std::copy(h.begin(), h.end(), big.begin());
        Matrix<std::uint8_t> untouched(1, 1);
        EXPECT_FALSE(parse::ChipGeometry(big, untouched)) << rows << "x" << cols;
        EXPECT_EQ(untouched.Rows(), 1u);
    }
    velk::log::RemoveCallback("geo");
    ASSERT_FALSE(lines.text.empty());
    EXPECT_EQ(lines.text[0], "Received invalid chip count from the device: 256 > 248");
}

TEST(I2cAddress, Direction) {
    EXPECT_TRUE(i2c::IsRead(0xA1));
    EXPECT_FALSE(i2c::IsRead(0xA0));
    EXPECT_TRUE(i2c::IsRead(0xF100));
    EXPECT_FALSE(i2c::IsRead(0xF001));  // 10-bit form: bit 0 is an address bit
    EXPECT_EQ(0xA1 | i2c::kRegister8, 0x1A1);
}

}  // namespace
