#pragma once

// Timepix2 frames as the read-out sends them, with the pixel values they carry.
//
//   velk::streamgen::tpx2::Config config;
//   config.bits = 14;
//   config.frames = 4;
//   for (const auto& frame : velk::streamgen::tpx2::Generate(config)) {
//       // frame.transfers: one buffer (8, 10 bits) or two (14 bits: the 10-bit plane, then the
//       // 4-bit plane); frame.pixels: what a correct descrambler yields.
//   }
//
// Packing (pixel values P[0..N-1]):
// - 8 bits: N bytes, byte i = P[i] & 0xFF.
// - 10 bits: 5N/4 bytes; the pixels, last first, packed most significant bit first into groups
//   of five bytes, and the whole buffer reversed.
// - 14 bits, plane 1 (5N/4 bytes): the low 10 bits of the pixels, first first, packed as
//   above and reversed; plane 2 (N/2 bytes): byte k holds bits 13..10 of P[2k] in its high
//   nibble and of P[2k+1] in its low nibble, and the whole plane is reversed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velk::streamgen::tpx2 {

inline constexpr std::size_t kPixels = 65536;                   // 256 × 256
inline constexpr std::size_t kPlane10Bytes = kPixels * 10 / 8;  // 81,920
inline constexpr std::size_t kPlane4Bytes = kPixels / 2;        // 32,768

// Bytes of one frame of `pixels` at `bits` (8, 10 or 14; 14 counts both planes).
std::size_t FrameBytes(unsigned bits, std::size_t pixels = kPixels);

// Packers; they throw std::invalid_argument when the pixel count does not fit the depth
// (8 bits: a multiple of 4; 10 and 14 bits: a multiple of 16). Values are cut to the depth.
std::vector<std::byte> Pack8(std::span<const uint16_t> pixels);
std::vector<std::byte> Pack10(std::span<const uint16_t> pixels);
std::vector<std::byte> Pack14Plane10(std::span<const uint16_t> pixels);
std::vector<std::byte> Pack14Plane4(std::span<const uint16_t> pixels);
// One buffer per transfer: {Pack8} / {Pack10} / {Pack14Plane10, Pack14Plane4}.
std::vector<std::vector<std::byte>> Pack(unsigned bits, std::span<const uint16_t> pixels);

struct Frame {
    std::vector<uint16_t> pixels;
    std::vector<std::vector<std::byte>> transfers;
};

struct Config {
    uint64_t seed = 1;
    unsigned bits = 8;  // 8, 10 or 14
    uint32_t frames = 1;
    std::size_t pixels = kPixels;
    // Share of pixels with a count (out of 1000); the others are 0. Counts are uniform over
    // [1, 2^bits - 1].
    uint32_t occupancy_permille = 1000;
};

// Throws std::invalid_argument for an unsupported depth or pixel count.
std::vector<Frame> Generate(const Config& config);

}  // namespace velk::streamgen::tpx2
