/*
 * Converts vendor request data between raw bytes and C++ values. The parse functions serve as
 * callbacks of the receive helpers, where a false result makes the transport ask the device for
 * its own error. Values of 32 bits are little-endian and pass through the local load and store
 * helpers, while the 16-bit chip info fields are big-endian. The functions keep no state, so they
 * need no locking and no order of calls.
 */
#include "velk/usb/vendor_cmd/parsers.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "velk/log.hpp"

namespace velk::usb::vendor_cmd {
namespace {

// Assembled by shifts, so the result does not depend on the host's byte order: 78 56 34 12 gives
// 0x12345678. A read past the end gives 0, which the caller cannot tell from a real zero.
std::uint32_t LoadU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (bytes.size() < offset + 4) return 0;
    return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// A short buffer gives NaN rather than 0, so that Float can refuse it.
float LoadF32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (bytes.size() < offset + 4) return std::numeric_limits<float>::quiet_NaN();
    return std::bit_cast<float>(LoadU32(bytes, offset));
}

void StoreU32(std::uint32_t value, std::span<std::uint8_t> out) {
    if (out.size() < 4) return;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

namespace command {
// Codes outside the known range become Unknown instead of an enum value with no name. Fewer than 7
// bytes give a default object.
FeChipInfo FeChipInfo::Deserialize(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 7) return {};
    const auto type = bytes[0] >= 1 && bytes[0] <= 4 ? static_cast<ChipType>(bytes[0]) : ChipType::Unknown;
    const auto material = bytes[1] >= 1 && bytes[1] <= 2 ? static_cast<Material>(bytes[1]) : Material::Unknown;
    const auto thickness = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
    // Going through the unsigned 16-bit type keeps the sign: bytes FF 9C form 0xFF9C, which
    // becomes -100.
    const auto bias = static_cast<std::int16_t>(static_cast<std::uint16_t>((bytes[5] << 8) | bytes[6]));
    return FeChipInfo(type, material, thickness, Coating::None, bias);
}
}  // namespace command

namespace parse {

bool Uint32(std::span<std::uint8_t> bytes, std::uint32_t& out) {
    out = LoadU32(bytes, 0);
    return true;
}

bool Int32(std::span<std::uint8_t> bytes, int& out) {
    out = static_cast<int>(LoadU32(bytes, 0));
    return true;
}

bool Float(std::span<std::uint8_t> bytes, float& out) {
    out = LoadF32(bytes, 0);
    return !std::isnan(out);
}

// Overwrites the last byte of the caller's buffer with a terminator, so n bytes yield at most n -
// 1 characters.
bool Text(std::span<std::uint8_t> bytes, std::string& out) {
    if (bytes.empty()) {
        out.clear();
        return false;
    }
    bytes.back() = 0;
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    out.assign(text, ::strnlen(text, bytes.size()));
    return !out.empty();
}

bool IntRange(std::span<std::uint8_t> bytes, velk::range::Range<int>& out) {
    out = velk::range::Range<int>(static_cast<int>(LoadU32(bytes, 0)), static_cast<int>(LoadU32(bytes, 4)));
    return out.Min() != 0 && out.Max() != 0;
}

bool FloatRange(std::span<std::uint8_t> bytes, velk::range::Range<float>& out) {
    out = velk::range::Range<float>(LoadF32(bytes, 0), LoadF32(bytes, 4));
    return !std::isnan(out.Min());
}

// Takes every second byte; missing ones count as 0.
bool FxVersion(std::span<std::uint8_t> bytes, cypress::Version& out) {
    auto at = [&](std::size_t i) -> std::uint8_t { return i < bytes.size() ? bytes[i] : 0; };
    out = cypress::Version{at(0), at(2), at(4), at(6)};
    return true;
}

bool SpiStats(std::span<std::uint8_t> bytes, spi::Stats& out) {
    out = spi::Stats{LoadU32(bytes, 0),  LoadU32(bytes, 4),  LoadU32(bytes, 8),
                     LoadU32(bytes, 12), LoadU32(bytes, 16), LoadU32(bytes, 20)};
    return true;
}

// The reply holds two 32-bit sides, then one byte per chip, row by row from offset 8. A 2 x 3
// geometry therefore needs 14 bytes. On failure, out keeps its old content.
bool ChipGeometry(std::span<std::uint8_t> bytes, Matrix<std::uint8_t>& out) {
    const std::uint64_t rows = LoadU32(bytes, 0);
    const std::uint64_t columns = LoadU32(bytes, 4);
    const std::uint64_t count = rows * columns;  // both below 2^32: no overflow in 64 bits
    if (count > kGeometryMaxChips || bytes.size() < 8 + count) {
        VELK_LOG_ERROR("Received invalid chip count from the device: %llu > %zu",
                       static_cast<unsigned long long>(count), kGeometryMaxChips);
        return false;
    }
    // For example, 0 x 70000 has a count of 0 and passes the check above, but the 16-bit cast
    // below would turn 70000 into 4464.
    if (rows > 0xFFFF || columns > 0xFFFF) {  // an empty matrix whose other side does not fit
        VELK_LOG_ERROR("Received invalid chip geometry from the device: %llu x %llu",
                       static_cast<unsigned long long>(rows), static_cast<unsigned long long>(columns));
        return false;
    }
    Matrix<std::uint8_t> matrix(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(columns));
    for (std::uint64_t r = 0; r < rows; ++r)
        for (std::uint64_t c = 0; c < columns; ++c)
            matrix[r][c] = bytes[8 + r * columns + c];
    out = std::move(matrix);
    return true;
}

void Serialize(std::uint32_t value, std::span<std::uint8_t> out) { StoreU32(value, out); }
void Serialize(int value, std::span<std::uint8_t> out) { StoreU32(static_cast<std::uint32_t>(value), out); }
void Serialize(float value, std::span<std::uint8_t> out) { StoreU32(std::bit_cast<std::uint32_t>(value), out); }

}  // namespace parse
}  // namespace velk::usb::vendor_cmd
