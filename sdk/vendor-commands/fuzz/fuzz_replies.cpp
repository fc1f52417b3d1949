// libFuzzer target of the fixed-size reply parsers. The first byte picks the parser, the rest is
// the reply. Each parser runs on the reply as the transport hands it over (its fixed size, zero
// filled) and on the bare bytes (shorter or longer); both must agree with an independent decoding
// of the little-endian layout, including whether the reply is usable, and numbers must give their
// bytes back when serialised again. A refused chip geometry leaves the caller's matrix as it was.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/parsers.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

namespace {

namespace vc = velk::usb::vendor_cmd;
namespace parse = vc::parse;
using Bytes = std::vector<std::uint8_t>;

// Zeroed only by CheckGeometry, just before the parser call it measures; the other checks let it
// grow and never read it.
int g_error_lines = 0;

// Runs for each message the log hands to the "fuzz" callback; only the error level counts, so a
// warning or debug line can't upset the count in CheckGeometry.
void Collect(void*, const velk::log::Message& m) {
    if (m.verbosity == velk::log::kError) ++g_error_lines;
}

// Little-endian uint32 at offset, 0 when the bytes are not all there.
std::uint32_t U32(const Bytes& b, std::size_t at) {
    // A partly present word counts as wholly absent: bytes 01 02 03 give 0, not 0x030201.
    if (b.size() < at + 4) return 0;
    std::uint32_t v = 0;
    // Starts at the highest byte, so 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | b[at + i];
    return v;
}

bool Missing(const Bytes& b, std::size_t at) { return b.size() < at + 4; }

// An absent float is NaN, not 0.0, so it stays distinct from four received zero bytes.
float F32(const Bytes& b, std::size_t at) {
    return Missing(b, at) ? std::numeric_limits<float>::quiet_NaN() : std::bit_cast<float>(U32(b, at));
}

// Compares bit patterns: a NaN equals itself, which == would deny, and +0 differs from -0.
bool SameFloat(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

Bytes Fixed(const Bytes& reply, std::size_t n) {
    Bytes b(n, 0);
    std::copy_n(reply.begin(), std::min(n, reply.size()), b.begin());
    return b;
}

void CheckNumbers(Bytes b) {
    // The outputs start non-zero so that a parser which leaves them untouched on a short reply
    // fails the comparison with 0.
    std::uint32_t u = 1;
    VELK_FUZZ_CHECK(parse::Uint32(b, u) && u == U32(b, 0));
    int i = 1;
    VELK_FUZZ_CHECK(parse::Int32(b, i) && static_cast<std::uint32_t>(i) == U32(b, 0));
    float f = 1.0f;
    // A NaN is unusable whether its bytes were received or are missing, yet f must still carry it.
    const bool usable = parse::Float(b, f);
    VELK_FUZZ_CHECK(SameFloat(f, F32(b, 0)) && usable == !std::isnan(f));
    if (b.size() >= 4) {
        Bytes out(4, 0);
        parse::Serialize(u, out);
        VELK_FUZZ_CHECK(std::equal(out.begin(), out.end(), b.begin()));
        parse::Serialize(i, out);
        VELK_FUZZ_CHECK(std::equal(out.begin(), out.end(), b.begin()));
        parse::Serialize(f, out);
        VELK_FUZZ_CHECK(std::equal(out.begin(), out.end(), b.begin()));
    }
}

void CheckText(Bytes b) {
    // Text writes into its buffer (the last byte must end up 0), so the expectation needs the
    // bytes as they were.
    const Bytes before = b;
    std::string text = "previous";
    const bool usable = parse::Text(b, text);
    if (before.empty()) {
        VELK_FUZZ_CHECK(!usable && text.empty());
        return;
    }
    std::string expected;
    // The last byte never counts as text, because the terminator replaces it: "ABC" without a 0
    // gives "AB", and a one-byte reply gives an empty, unusable text.
    for (std::size_t k = 0; k + 1 < before.size() && before[k] != 0; ++k)
        expected.push_back(static_cast<char>(before[k]));
    VELK_FUZZ_CHECK(text == expected && usable == !expected.empty());
    VELK_FUZZ_CHECK(text.size() < before.size() && b.back() == 0);
}

void CheckRanges(Bytes b) {
    velk::range::Range<int> ints;
    const bool ints_usable = parse::IntRange(b, ints);
    const int lo = static_cast<int>(U32(b, 0));
    // A maximum below the minimum collapses onto it. The zero test below uses the adjusted bound:
    // 5 and 0 become 5..5 and are usable, while -5 and 0 stay -5..0 and are not.
    const int hi = std::max(lo, static_cast<int>(U32(b, 4)));
    VELK_FUZZ_CHECK(ints.Min() == lo && ints.Max() == hi && ints_usable == (lo != 0 && hi != 0));

    velk::range::Range<float> floats;
    const bool floats_usable = parse::FloatRange(b, floats);
    const float fmin = F32(b, 0);
    const float fmax = F32(b, 4);
    VELK_FUZZ_CHECK(SameFloat(floats.Min(), fmin));
    // Any comparison with NaN is false, so a NaN or missing maximum yields the minimum; a NaN
    // minimum fills both bounds.
    VELK_FUZZ_CHECK(SameFloat(floats.Max(), fmin < fmax ? fmax : fmin));
    VELK_FUZZ_CHECK(floats_usable == !std::isnan(fmin));
}

void CheckVersionAndStats(Bytes b) {
    vc::cypress::Version v;
    VELK_FUZZ_CHECK(parse::FxVersion(b, v));
    auto at = [&](std::size_t k) -> std::uint8_t { return k < b.size() ? b[k] : 0; };
    // The four fields sit at even offsets; the odd bytes between them are ignored, and an absent
    // byte reads as 0 without making the reply unusable.
    VELK_FUZZ_CHECK(v == (vc::cypress::Version{at(0), at(2), at(4), at(6)}));
    vc::spi::Stats s;
    VELK_FUZZ_CHECK(parse::SpiStats(b, s));
    VELK_FUZZ_CHECK(s == (vc::spi::Stats{U32(b, 0), U32(b, 4), U32(b, 8), U32(b, 12), U32(b, 16), U32(b, 20)}));
}

void CheckGeometry(Bytes b) {
    // Held in 64 bits so the product can't wrap: 0x10000 * 0x10000 would be 0 in 32 bits and pass
    // the chip limit.
    const std::uint64_t rows = U32(b, 0);
    const std::uint64_t columns = U32(b, 4);
    // The separate bounds on rows and columns matter when the other is 0: 0 x 70000 has a product
    // of 0 but must be refused.
    const bool fits = rows * columns <= parse::kGeometryMaxChips && b.size() >= 8 + rows * columns && rows <= 0xFFFF &&
                      columns <= 0xFFFF;
    // A marked 2 x 1 matrix makes any write during a refusal visible.
    vc::Matrix<std::uint8_t> matrix(2, 1);
    matrix[1][0] = 0x5A;
    const vc::Matrix<std::uint8_t> before = matrix;
    g_error_lines = 0;
    const bool usable = parse::ChipGeometry(b, matrix);
    VELK_FUZZ_CHECK(usable == fits);
    if (!fits) {
        VELK_FUZZ_CHECK(matrix == before && g_error_lines == 1);
        return;
    }
    VELK_FUZZ_CHECK(g_error_lines == 0 && matrix.Rows() == rows);
    // Cells follow the 8-byte header row by row: in a 2 x 3 geometry, [1][2] is byte 8 + 3 + 2 =
    // 13.
    for (std::size_t r = 0; r < rows; ++r) {
        VELK_FUZZ_CHECK(matrix[r].size() == columns);
        for (std::size_t c = 0; c < columns; ++c)
            VELK_FUZZ_CHECK(matrix[r][c] == b[8 + r * columns + c]);
    }
}

void CheckChipInfo(const Bytes& b) {
    using namespace vc::command;
    const FeChipInfo info = FeChipInfo::Deserialize(b);
    // Byte 6 is the last one read, so seven bytes suffice; anything shorter must give the default
    // object.
    if (b.size() < 7) {
        VELK_FUZZ_CHECK(info == FeChipInfo());
        return;
    }
    // A type outside 1..4 becomes 0, as does a material outside 1..2 below.
    VELK_FUZZ_CHECK(static_cast<int>(info.GetChipType()) == (b[0] >= 1 && b[0] <= 4 ? b[0] : 0));
    VELK_FUZZ_CHECK(static_cast<int>(info.GetMaterial()) == (b[1] >= 1 && b[1] <= 2 ? b[1] : 0));
    // High byte first here, unlike the little-endian replies above: 01 2C is 300.
    VELK_FUZZ_CHECK(info.GetThickness() == (b[2] << 8 | b[3]));
    VELK_FUZZ_CHECK(info.GetCoating() == Coating::None);
    // The cast lets a negative value match the unsigned bytes: -100 compares as 0xFF9C.
    VELK_FUZZ_CHECK(static_cast<std::uint16_t>(info.GetRecBias()) == (b[5] << 8 | b[6]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no parser to pick, and data + 1 would lie beyond the end.
    if (size == 0) return 0;
    const Bytes reply(data + 1, data + size);
    // The modulo gives every first byte a parser; 9, for example, picks case 2.
    switch (data[0] % 7) {
        case 0:
            CheckNumbers(Fixed(reply, 4));
            CheckNumbers(reply);
            break;
        case 1:  // names, version texts, chip ids
            CheckText(Fixed(reply, parse::kTextReplySize));
            CheckText(reply);
            break;
        case 2:  // the FX3 identification
            CheckText(Fixed(reply, parse::kFx3IdReplySize));
            break;
        case 3:
            CheckRanges(Fixed(reply, parse::kRangeReplySize));
            CheckRanges(reply);
            break;
        case 4:
            CheckVersionAndStats(Fixed(reply, parse::kVersionReplySize));
            // Both parsers run on both sizes, so each also meets a reply sized for the other.
            CheckVersionAndStats(Fixed(reply, parse::kSpiStatsReplySize));
            CheckVersionAndStats(reply);
            break;
        case 5:
            CheckGeometry(Fixed(reply, parse::kGeometryReplySize));
            CheckGeometry(reply);
            break;
        case 6:
            CheckChipInfo(Fixed(reply, 8));
            CheckChipInfo(reply);
            break;
    }
    return 0;
}
