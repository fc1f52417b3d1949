#pragma once

// Where an emulated chip's hits land: one grey value a pixel of the 256 × 256 matrix, read from a
// picture (PGM, P2 or P5). Row r, column c of the picture (row 0 at the top) is the pixel of address
// r × 256 + c, the address x + 256 y the SDK gives for pixel (x, y): a picture taken back from the
// SDK's hits the same way shows the same shape the same way round.
//
//   const HitMap map = HitMap::FromPgm("shape.pgm");  // outlives the chip's shutters
//   board->tpx3->SetStreamSettings({.hit_rate = 1e6, .hit_map = &map});
//
// A Timepix3 data-driven hit lands on a pixel with the probability of its grey value (its share of
// the picture's sum); a frame-based frame's distinct pixels are drawn with the same weights (as
// many as there are pixels above 0 at most). A Timepix2 pixel keeps its count with the probability
// of its grey value against the picture's maximum grey value.

#include <cstdint>
#include <string>
#include <vector>

#include "velk/streamgen/random.hpp"

namespace velk::emu::firmware::chips {

class HitMap {
public:
    static constexpr std::uint32_t kSide = 256;

    // `grey`: kSide × kSide values, row by row, none above `max_grey` (1 to 65535), one above 0 at
    // least. Throws std::invalid_argument otherwise.
    HitMap(std::vector<std::uint16_t> grey, std::uint16_t max_grey);

    // Reads a PGM picture of kSide × kSide pixels; throws std::runtime_error naming the file and
    // what is wrong with it.
    static HitMap FromPgm(const std::string& path);

    std::uint16_t Grey(std::uint32_t address) const { return grey_[address]; }
    std::uint16_t MaxGrey() const { return max_grey_; }
    // Pixels with a grey value above 0.
    std::uint32_t LitPixels() const { return lit_; }

    // An address drawn with the probability of its grey value among all.
    std::uint32_t Draw(streamgen::Rng& rng) const;
    // True with the probability Grey(address) / MaxGrey().
    bool Keeps(std::uint32_t address, streamgen::Rng& rng) const;
    // `count` distinct addresses (at most LitPixels()), each next one drawn with the probability
    // of its grey value among those not yet drawn.
    std::vector<std::uint32_t> DrawDistinct(std::uint32_t count, streamgen::Rng& rng) const;

private:
    std::vector<std::uint16_t> grey_;
    std::uint16_t max_grey_;
    std::vector<std::uint64_t> cumulative_;  // cumulative_[a]: sum of the grey values up to a
    std::uint32_t lit_ = 0;
};

}  // namespace velk::emu::firmware::chips
