/*
 * Packs pixel values into 8-, 10- and 14-bit byte layouts and generates random frames together
 * with their packed transfers. Generate checks the configuration, draws the pixels and hands them
 * to Pack, which selects the packers for the depth. The two wider depths share one packer and
 * differ in what they reverse around it.
 */
#include "velk/streamgen/tpx2.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "velk/streamgen/random.hpp"

namespace velk::streamgen::tpx2 {
namespace {

void CheckCount(std::size_t pixels, std::size_t multiple, const char* what) {
    if (pixels == 0 || pixels % multiple != 0)
        throw std::invalid_argument(std::string("streamgen: ") + what + " needs a pixel count that is a multiple of " +
                                    std::to_string(multiple) + ", not " + std::to_string(pixels));
}

// Four 10-bit values into five bytes, most significant bits first.
void PackGroupMsbFirst(const uint16_t* v, std::byte* out) {
    // The masks drop everything above bit 9, so 14-bit values can be passed in whole. Values 1, 0,
    // 0, 0 give the bytes 00 40 00 00 00.
    const uint64_t word = (uint64_t{v[0] & 0x3FFu} << 30) | (uint64_t{v[1] & 0x3FFu} << 20) |
                          (uint64_t{v[2] & 0x3FFu} << 10) | uint64_t{v[3] & 0x3FFu};
    for (int i = 0; i < 5; ++i)
        out[i] = static_cast<std::byte>(word >> (8 * (4 - i)));
}

std::vector<std::byte> PackMsbFirst(const std::vector<uint16_t>& values) {
    // Whole groups of four only: a remainder would be dropped, so callers run CheckCount first.
    std::vector<std::byte> out(values.size() / 4 * 5);
    for (std::size_t g = 0; g < values.size() / 4; ++g)
        PackGroupMsbFirst(values.data() + 4 * g, out.data() + 5 * g);
    return out;
}

}  // namespace

std::size_t FrameBytes(unsigned bits, std::size_t pixels) {
    switch (bits) {
        case 8: return pixels;
        case 10: return pixels * 10 / 8;
        // The 10-bit plane plus half a byte per pixel: 16 pixels take 20 + 8 = 28 bytes.
        case 14: return pixels * 10 / 8 + pixels / 2;
        default: throw std::invalid_argument("streamgen: no Timepix2 depth of " + std::to_string(bits) + " bits");
    }
}

std::vector<std::byte> Pack8(std::span<const uint16_t> pixels) {
    CheckCount(pixels.size(), 4, "an 8-bit frame");
    std::vector<std::byte> out(pixels.size());
    std::transform(pixels.begin(), pixels.end(), out.begin(), [](uint16_t p) { return static_cast<std::byte>(p); });
    return out;
}

std::vector<std::byte> Pack10(std::span<const uint16_t> pixels) {
    CheckCount(pixels.size(), 16, "a 10-bit frame");
    // Reversing the pixels before packing and the bytes after it puts pixel 0 lowest: byte 0 holds
    // its bits 7..0, byte 1 its bits 9..8 in the two lowest positions.
    std::vector<uint16_t> last_first(pixels.rbegin(), pixels.rend());
    std::vector<std::byte> out = PackMsbFirst(last_first);
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::byte> Pack14Plane10(std::span<const uint16_t> pixels) {
    CheckCount(pixels.size(), 16, "a 14-bit frame");
    // The pixels keep their order here, unlike in Pack10, so the final byte reversal puts the last
    // pixel in byte 0.
    std::vector<std::byte> out = PackMsbFirst(std::vector<uint16_t>(pixels.begin(), pixels.end()));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::byte> Pack14Plane4(std::span<const uint16_t> pixels) {
    CheckCount(pixels.size(), 16, "a 14-bit frame");
    // One byte per pair, the even pixel's bits 13..10 in the high half; after the reversal the
    // last pair comes first.
    std::vector<std::byte> out(pixels.size() / 2);
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k] = static_cast<std::byte>((((pixels[2 * k] >> 10) & 0xF) << 4) | ((pixels[2 * k + 1] >> 10) & 0xF));
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::vector<std::byte>> Pack(unsigned bits, std::span<const uint16_t> pixels) {
    std::vector<std::vector<std::byte>> out;
    switch (bits) {
        case 8: out.push_back(Pack8(pixels)); break;
        case 10: out.push_back(Pack10(pixels)); break;
        case 14:
            out.push_back(Pack14Plane10(pixels));
            out.push_back(Pack14Plane4(pixels));
            break;
        default: throw std::invalid_argument("streamgen: no Timepix2 depth of " + std::to_string(bits) + " bits");
    }
    return out;
}

std::vector<Frame> Generate(const Config& config) {
    FrameBytes(config.bits, config.pixels);  // refuses an unknown depth
    CheckCount(config.pixels, config.bits == 8 ? 4 : 16, "a Timepix2 frame");
    if (config.occupancy_permille > 1000) throw std::invalid_argument("streamgen: occupancy above 1000 per mille");
    Rng rng(config.seed);
    // The shift relies on the depth check above; at 14 bits the limit is 16383, which still fits
    // uint16_t.
    const uint64_t max_value = (uint64_t{1} << config.bits) - 1;
    std::vector<Frame> frames(config.frames);
    for (Frame& frame : frames) {
        frame.pixels.resize(config.pixels);
        for (uint16_t& p : frame.pixels)
            p = rng.Chance(config.occupancy_permille, 1000) ? static_cast<uint16_t>(rng.Between(1, max_value)) : 0;
        frame.transfers = Pack(config.bits, frame.pixels);
    }
    return frames;
}

}  // namespace velk::streamgen::tpx2
