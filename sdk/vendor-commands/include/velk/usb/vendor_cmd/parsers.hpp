#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "velk/range.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

// Decoders of fixed-size vendor replies (little-endian). Each returns whether the reply is usable;
// bytes missing from a short span read as zero (floats as NaN).
namespace velk::usb::vendor_cmd::parse {

inline constexpr std::size_t kTextReplySize = 33;
inline constexpr std::size_t kFx3IdReplySize = 8;
inline constexpr std::size_t kRangeReplySize = 8;
inline constexpr std::size_t kVersionReplySize = 8;
inline constexpr std::size_t kSpiStatsReplySize = 24;
inline constexpr std::size_t kGeometryReplySize = 256;
inline constexpr std::size_t kGeometryMaxChips = kGeometryReplySize - 8;

bool Uint32(std::span<std::uint8_t> bytes, std::uint32_t& out);
bool Int32(std::span<std::uint8_t> bytes, int& out);
bool Float(std::span<std::uint8_t> bytes, float& out);
// Forces the last byte to NUL and takes the text up to the first NUL; usable when not empty.
bool Text(std::span<std::uint8_t> bytes, std::string& out);
bool IntRange(std::span<std::uint8_t> bytes, velk::range::Range<int>& out);
bool FloatRange(std::span<std::uint8_t> bytes, velk::range::Range<float>& out);
bool FxVersion(std::span<std::uint8_t> bytes, cypress::Version& out);
bool SpiStats(std::span<std::uint8_t> bytes, spi::Stats& out);
bool ChipGeometry(std::span<std::uint8_t> bytes, Matrix<std::uint8_t>& out);

// Writes the 4 little-endian bytes of the value when the span holds at least 4 bytes.
void Serialize(std::uint32_t value, std::span<std::uint8_t> out);
void Serialize(int value, std::span<std::uint8_t> out);
void Serialize(float value, std::span<std::uint8_t> out);

}  // namespace velk::usb::vendor_cmd::parse
