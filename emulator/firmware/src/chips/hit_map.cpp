/*
 * Turns a grey picture into a weighting for where hits land: the brighter a pixel, the more often
 * it is hit. FromPgm parses a text or binary PGM file and passes the samples to the constructor,
 * which checks them and builds running sums. Draw picks addresses that may repeat, DrawDistinct
 * picks each address at most once, and Keeps thins out hits that exist already. The map does not
 * change after construction; the randomness comes from the caller's generator, so an equal seed
 * gives equal hits.
 */
#include "velk/emu/firmware/chips/hit_map.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velk::emu::firmware::chips {

namespace {

constexpr std::size_t kMapPixels = std::size_t{HitMap::kSide} * HitMap::kSide;

// The header fields and the samples of a PGM file, one token at a time ('#' comments skipped).
class PgmReader {
public:
    PgmReader(std::string bytes, std::string path) : bytes_(std::move(bytes)), path_(std::move(path)) {}

    [[noreturn]] void Fail(const std::string& what) const { throw std::runtime_error("'" + path_ + "' " + what); }

    std::string Token() {
        SkipSpace();
        std::string token;
        while (pos_ < bytes_.size() && !std::isspace(static_cast<unsigned char>(bytes_[pos_])) && bytes_[pos_] != '#')
            token += bytes_[pos_++];
        return token;
    }

    unsigned long Number(const char* what) {
        const std::string token = Token();
        // At most six digits keep std::stoul from overflowing and still let 65536 to 999999
        // through to the clearer range messages in FromPgm.
        if (token.empty() || token.size() > 6 ||
            !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
            Fail("is not a PGM picture: its " + std::string(what) + " is not a number");
        return std::stoul(token);
    }

    // After the maximum grey value: one whitespace byte, then the binary samples.
    std::size_t BinaryStart() {
        if (pos_ >= bytes_.size() || !std::isspace(static_cast<unsigned char>(bytes_[pos_])))
            Fail("is not a PGM picture: no whitespace after its maximum grey value");
        // Exactly one byte is skipped. SkipSpace would also swallow first samples that happen to
        // have the value of a space or a newline.
        return pos_ + 1;
    }

    const std::string& Bytes() const { return bytes_; }

private:
    void SkipSpace() {
        while (pos_ < bytes_.size()) {
            const char c = bytes_[pos_];
            if (c == '#') {
                while (pos_ < bytes_.size() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r')
                    ++pos_;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    std::string bytes_;
    std::string path_;
    std::size_t pos_ = 0;
};

}  // namespace

HitMap::HitMap(std::vector<std::uint16_t> grey, std::uint16_t max_grey) : grey_(std::move(grey)), max_grey_(max_grey) {
    if (grey_.size() != kMapPixels)
        throw std::invalid_argument("a hit map has " + std::to_string(kMapPixels) + " pixels, not " +
                                    std::to_string(grey_.size()));
    if (max_grey_ == 0) throw std::invalid_argument("a hit map's maximum grey value is 1 at least");
    // Each entry is the sum of all greys up to and including its pixel: greys 0, 3, 2 give 0, 3,
    // 5. The 64-bit sum holds every pixel at 65535.
    cumulative_.resize(kMapPixels);
    std::uint64_t sum = 0;
    for (std::size_t a = 0; a < kMapPixels; ++a) {
        if (grey_[a] > max_grey_)
            throw std::invalid_argument("a hit map's pixel " + std::to_string(a) + " is above its maximum grey value");
        if (grey_[a] > 0) ++lit_;
        sum += grey_[a];
        cumulative_[a] = sum;
    }
    // Draw and DrawDistinct draw below the sum of the greys, so that sum must not be 0.
    if (lit_ == 0) throw std::invalid_argument("a hit map has no pixel above 0: no hit could land");
}

HitMap HitMap::FromPgm(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot open '" + path + "'");
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw std::runtime_error("cannot read '" + path + "'");
    PgmReader reader(std::move(bytes), path);
    const std::string magic = reader.Token();
    if (magic != "P5" && magic != "P2") reader.Fail("is not a PGM picture (P5 or P2)");
    const unsigned long width = reader.Number("width");
    const unsigned long height = reader.Number("height");
    const unsigned long max_grey = reader.Number("maximum grey value");
    if (width != kSide || height != kSide)
        reader.Fail("has " + std::to_string(width) + " x " + std::to_string(height) + " pixels; the chip has " +
                    std::to_string(kSide) + " x " + std::to_string(kSide));
    if (max_grey < 1 || max_grey > 65535) reader.Fail("has a maximum grey value outside 1 to 65535");
    std::vector<std::uint16_t> grey(kMapPixels);
    if (magic == "P5") {
        const std::size_t start = reader.BinaryStart();
        // Samples take two bytes, the high one first, once the maximum exceeds 255: 01 2C is 300.
        const std::size_t sample = max_grey < 256 ? 1 : 2;
        if (reader.Bytes().size() < start + kMapPixels * sample) reader.Fail("is cut short");
        const auto* data = reinterpret_cast<const unsigned char*>(reader.Bytes().data()) + start;
        for (std::size_t i = 0; i < kMapPixels; ++i)
            grey[i] = sample == 1 ? data[i] : static_cast<std::uint16_t>((data[2 * i] << 8) | data[2 * i + 1]);
    } else {
        for (std::size_t i = 0; i < kMapPixels; ++i) {
            const unsigned long v = reader.Number("pixel");
            if (v > 65535) reader.Fail("has a pixel above 65535");
            grey[i] = static_cast<std::uint16_t>(v);
        }
    }
    // Checked here as well as in the constructor, because this message can name the pixel by
    // column and row.
    for (std::size_t i = 0; i < kMapPixels; ++i)
        if (grey[i] > max_grey)
            reader.Fail("has pixel (" + std::to_string(i % kSide) + "," + std::to_string(i / kSide) +
                        ") above its maximum grey value");
    try {
        return HitMap(std::move(grey), static_cast<std::uint16_t>(max_grey));
    } catch (const std::invalid_argument& e) {
        // Size, maximum and samples have been checked by now, so what is left to catch is a
        // picture with no pixel above 0.
        reader.Fail(std::string("is no hit map: ") + e.what());
    }
}

std::uint32_t HitMap::Draw(streamgen::Rng& rng) const {
    // Finds the first running sum above the draw. With sums 0, 3, 5, draws 0 to 2 give pixel 1 and
    // draws 3 and 4 give pixel 2; pixel 0 has weight 0 and is not hit.
    const std::uint64_t at = rng.Below(cumulative_.back());
    return static_cast<std::uint32_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), at) -
                                      cumulative_.begin());
}

// A hit stays with the chance grey / maximum: 50 of 200 keeps one in four, the maximum keeps all
// and 0 keeps none. Each call uses up a draw, even for a dark pixel.
bool HitMap::Keeps(std::uint32_t address, streamgen::Rng& rng) const { return rng.Below(max_grey_) < grey_[address]; }

std::vector<std::uint32_t> HitMap::DrawDistinct(std::uint32_t count, streamgen::Rng& rng) const {
    // No more addresses than lit pixels, so weight is left for each draw and total stays above 0.
    count = std::min(count, lit_);
    // A Fenwick tree of the weights not yet drawn: each draw finds and removes one address.
    std::vector<std::uint64_t> tree(kMapPixels + 1, 0);
    for (std::size_t a = 0; a < kMapPixels; ++a) {
        // i & (~i + 1) is the lowest set bit of i, the number of pixels that node covers: 12
        // covers four and passes its weight on to 16.
        for (std::size_t i = a + 1; i <= kMapPixels; i += i & (~i + 1))
            tree[i] += grey_[a];
    }
    std::uint64_t total = cumulative_.back();
    std::vector<std::uint32_t> drawn;
    drawn.reserve(count);
    for (std::uint32_t n = 0; n < count; ++n) {
        std::uint64_t at = rng.Below(total);
        std::size_t pos = 0;
        // Walks down in halving steps, which needs a power of two as the pixel count. With four
        // greys 0, 3, 2, 1 the tree is 0, 3, 2, 6. A draw of 4 skips node 4 (6), takes node 2 (3)
        // and goes on with 1, then skips node 3 (2), so pos is 2.
        for (std::size_t step = kMapPixels; step > 0; step >>= 1) {
            if (pos + step <= kMapPixels && tree[pos + step] <= at) {
                pos += step;
                at -= tree[pos];
            }
        }
        // pos is the address whose range holds the draw.
        drawn.push_back(static_cast<std::uint32_t>(pos));
        // Taking the weight out of the tree and the total keeps this address from being drawn
        // again and the others in proportion.
        const std::uint64_t weight = grey_[pos];
        for (std::size_t i = pos + 1; i <= kMapPixels; i += i & (~i + 1))
            tree[i] -= weight;
        total -= weight;
    }
    return drawn;
}

}  // namespace velk::emu::firmware::chips
