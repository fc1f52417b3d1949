// Std.Bitmanip: pure functions that give Lua integers the device's fixed widths.

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "velk/lua/bitmanip.hpp"
#include "velk/lua/core.hpp"

namespace velk::lua::core {
namespace {

using ByteSpan = std::span<std::uint8_t>;

// Index 0 is the least significant byte: for 0x11223344, index 1 gives 0x33. The guard also keeps
// the shift below 32, where it would be undefined.
std::uint8_t GetByteU32(std::uint32_t value, std::uint8_t index) {
    if (index > 3) return 0;
    return static_cast<std::uint8_t>(value >> (8 * index));
}

// Bit numbers of a slice must lie in 0..31; larger ones are refused instead of shifting by them.
void CheckBitNumber(std::uint8_t bit, int arg, const char* what) {
    // arg is the position of the bad argument in the slice function's own parameter list, counted
    // from 1, so a new parameter there means renumbering the calls.
    if (bit > 31)
        throw bind::ArgumentError{arg, std::string(what) + " " + std::to_string(bit) +
                                           " is outside the bit numbers 0 to 31"};
}

// Returns bits lsb to msb, both included, moved down to bit 0. For 0xABCD with msb 11 and lsb 4,
// kept is 0xBCD, the mask leaves 0xBC0 and the result is 0xBC.
std::uint32_t GetBitSlice(std::uint32_t value, std::uint8_t msb, std::uint8_t lsb) {
    CheckBitNumber(msb, 2, "msb");
    CheckBitNumber(lsb, 3, "lsb");
    const std::uint32_t mask = 0xFFFFFFFFu << lsb;
    // Pushes the bits above msb out at the top, then brings the rest back; zeros fill in because
    // the value is unsigned.
    const std::uint32_t kept = (value << (31 - msb)) >> (31 - msb);
    return (kept & mask) >> lsb;  // 0 when lsb > msb
}

// Returns value with bits lsb to msb replaced by the low bits of field. For 0xFFFF, field 0x12,
// msb 11 and lsb 4, the mask is 0xFF0 and the result 0xF12F.
std::uint32_t SetBitSlice(std::uint32_t value, std::uint32_t field, std::uint8_t msb, std::uint8_t lsb) {
    CheckBitNumber(msb, 3, "msb");
    CheckBitNumber(lsb, 4, "lsb");
    const std::uint32_t mask = (0xFFFFFFFFu << lsb) & (0xFFFFFFFFu >> (31 - msb));  // 0 when lsb > msb
    // The XOR pair takes masked bits from field and the others from value, so field bits too wide
    // for the slice are dropped and an empty mask returns value unchanged.
    return value ^ ((value ^ (field << lsb)) & mask);
}

// The count wraps at 32, which keeps the shift defined: 33 shifts by 1, and 32 returns value
// unchanged, not 0.
std::uint32_t LeftShiftBits(std::uint32_t value, std::uint8_t n) { return value << (n % 32); }

// This and the three helpers below index four bytes without a check, so callers must test the size
// first.
std::uint32_t ReadLe(const ByteSpan& v) {
    return std::uint32_t{v[0]} | (std::uint32_t{v[1]} << 8) | (std::uint32_t{v[2]} << 16) | (std::uint32_t{v[3]} << 24);
}
std::uint32_t ReadBe(const ByteSpan& v) {
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | std::uint32_t{v[3]};
}
void WriteLe(std::uint32_t value, const ByteSpan& v) {
    // Least significant byte first: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void WriteBe(std::uint32_t value, const ByteSpan& v) {
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// destination[i] = reverse(source[n-1-i]); correct also when the two views overlap.
void BitReverseSpan(const ByteSpan& source, const ByteSpan& destination) {
    const std::size_t n = source.size();
    // Empty views or views of different lengths leave destination untouched, and no error is
    // raised.
    if (n == 0 || n != destination.size()) return;
    const auto* src_begin = source.data();
    const auto* dst_begin = destination.data();
    // Two ranges of n bytes overlap when each starts before the other ends. std::less orders
    // pointers even when they belong to different arrays, where a plain < is unspecified.
    const bool overlap = std::less<>{}(src_begin, dst_begin + n) && std::less<>{}(dst_begin, src_begin + n);
    std::vector<std::uint8_t> copy;
    const std::uint8_t* src = src_begin;
    // Without the copy, early writes would destroy bytes still to be read: {1, 2} reversed in
    // place would end as {0x40, 0x02} instead of {0x40, 0x80}.
    if (overlap) {
        copy.assign(source.begin(), source.end());
        src = copy.data();
    }
    for (std::size_t i = 0; i < n; ++i)
        destination[i] = bitmanip::BitReverseUint8(src[n - 1 - i]);
}

}  // namespace

// Called by AddStdlibBindings with the `Std` table. The span functions share one rule: only the
// first four bytes count, and a shorter view is neither read nor written.
void AddBitmanipBindings(const bind::Table& std_table) {
    const bind::Table t = std_table.GetOrCreateTable(LUA_LIB_BITMANIP_NAME);
    t.SetFunction("get_byte_u32", &GetByteU32);
    t.SetFunction("bytes_to_u16", [](std::uint8_t hi, std::uint8_t lo) { return bitmanip::BytesToUint16(hi, lo); });
    t.SetFunction("bytes_to_u32", [](std::uint8_t b3, std::uint8_t b2, std::uint8_t b1, std::uint8_t b0) {
        return bitmanip::BytesToUint32(b3, b2, b1, b0);
    });
    // A short view yields NaN, which a script cannot tell from a NaN stored in the bytes.
    t.SetFunction("float_from_span_le", [](ByteSpan v) {
        return v.size() < 4 ? std::numeric_limits<float>::quiet_NaN() : std::bit_cast<float>(ReadLe(v));
    });
    t.SetFunction("float_from_span_be", [](ByteSpan v) {
        return v.size() < 4 ? std::numeric_limits<float>::quiet_NaN() : std::bit_cast<float>(ReadBe(v));
    });
    t.SetFunction("float_to_span_le", [](float value, ByteSpan v) {
        if (v.size() >= 4) WriteLe(std::bit_cast<std::uint32_t>(value), v);
    });
    t.SetFunction("float_to_span_be", [](float value, ByteSpan v) {
        if (v.size() >= 4) WriteBe(std::bit_cast<std::uint32_t>(value), v);
    });
    t.SetFunction("u32_to_span_le", [](std::uint32_t value, ByteSpan v) {
        if (v.size() >= 4) WriteLe(value, v);
    });
    t.SetFunction("u32_to_span_be", [](std::uint32_t value, ByteSpan v) {
        if (v.size() >= 4) WriteBe(value, v);
    });
    // A short view reads as 0, the same as four zero bytes, so scripts that must tell them apart
    // have to check the size.
    t.SetFunction("u32_from_span_le", [](ByteSpan v) { return v.size() < 4 ? 0u : ReadLe(v); });
    t.SetFunction("u32_from_span_be", [](ByteSpan v) { return v.size() < 4 ? 0u : ReadBe(v); });
    // The cast to unsigned keeps the two's complement bits: -2 becomes 0xFFFFFFFE and is stored as
    // FE FF FF FF.
    t.SetFunction("i32_to_span_le", [](std::int32_t value, ByteSpan v) {
        if (v.size() >= 4) WriteLe(static_cast<std::uint32_t>(value), v);
    });
    t.SetFunction("i32_to_span_be", [](std::int32_t value, ByteSpan v) {
        if (v.size() >= 4) WriteBe(static_cast<std::uint32_t>(value), v);
    });
    t.SetFunction("i32_from_span_le",
                  [](ByteSpan v) { return v.size() < 4 ? 0 : static_cast<std::int32_t>(ReadLe(v)); });
    t.SetFunction("i32_from_span_be",
                  [](ByteSpan v) { return v.size() < 4 ? 0 : static_cast<std::int32_t>(ReadBe(v)); });
    t.SetFunction("u16_to_u32", [](std::uint16_t hi, std::uint16_t lo) { return bitmanip::Uint16ToUint32(hi, lo); });
    t.SetFunction("bit_reverse_u32", [](std::uint32_t v) { return bitmanip::BitReverseUint32(v); });
    t.SetFunction("bit_reverse_u8", [](std::uint8_t v) { return bitmanip::BitReverseUint8(v); });
    t.SetFunction("bit_reverse_u16", [](std::uint16_t v) { return bitmanip::BitReverseUint16(v); });
    t.SetFunction("bit_reverse_span", &BitReverseSpan);
    t.SetFunction("get_bit_slice", &GetBitSlice);
    t.SetFunction("set_bit_slice", &SetBitSlice);
    t.SetFunction("left_shift_bits", &LeftShiftBits);
    t.SetFunction("lower_nibble", [](std::uint8_t v) { return bitmanip::LowerNibble(v); });
    t.SetFunction("upper_nibble", [](std::uint8_t v) { return bitmanip::UpperNibble(v); });
    // The bit number wraps like the shift count of left_shift_bits: n = 35 tests bit 3.
    t.SetFunction("get_bit", [](std::uint32_t value, std::uint8_t n) { return ((value >> (n % 32)) & 1u) != 0; });
    // Returns the changed number, since the argument is a copy: 8 with n = 0 and state true gives
    // 9.
    t.SetFunction("write_bit", [](std::uint32_t value, std::uint8_t n, bool state) {
        const std::uint32_t bit = 1u << (n % 32);
        return state ? (value | bit) : (value & ~bit);
    });
}

}  // namespace velk::lua::core
