/*
 * Pure constexpr helpers that join bytes into wider words, split a byte into nibbles and reverse
 * bit order. They hold no state and cannot fail, and the Lua bindings in bitmanip.cpp wrap them.
 */
#pragma once

// Packing and unpacking of the device's fixed-width words.

#include <cstdint>

namespace velk::bitmanip {

// hi is promoted to int before the shift, so no bits are lost: 0x12 and 0x34 give 0x1234.
constexpr std::uint16_t BytesToUint16(std::uint8_t hi, std::uint8_t lo) noexcept {
    return static_cast<std::uint16_t>((hi << 8) | lo);
}

// b3 is the most significant byte.
constexpr std::uint32_t BytesToUint32(std::uint8_t b3, std::uint8_t b2, std::uint8_t b1, std::uint8_t b0) noexcept {
    return (std::uint32_t{b3} << 24) | (std::uint32_t{b2} << 16) | (std::uint32_t{b1} << 8) | std::uint32_t{b0};
}

constexpr std::uint32_t Uint16ToUint32(std::uint16_t hi, std::uint16_t lo) noexcept {
    return (std::uint32_t{hi} << 16) | lo;
}

constexpr std::uint8_t BitReverseUint8(std::uint8_t value) noexcept {
    // Multiply-and-mask: spreads the bits, selects them reversed, gathers them in bits 32-39.
    return static_cast<std::uint8_t>(((value * 0x80200802ULL) & 0x0884422110ULL) * 0x0101010101ULL >> 32);
}

// Reversing each byte and swapping the two reverses the whole word: 0x0001 becomes 0x8000.
constexpr std::uint16_t BitReverseUint16(std::uint16_t value) noexcept {
    return static_cast<std::uint16_t>((BitReverseUint8(static_cast<std::uint8_t>(value)) << 8) |
                                      BitReverseUint8(static_cast<std::uint8_t>(value >> 8)));
}

// Swaps bytes, then nibbles, bit pairs and single bits, so bit i ends at 31 - i: 0x00000001
// becomes 0x80000000.
constexpr std::uint32_t BitReverseUint32(std::uint32_t value) noexcept {
    value = (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
    value = ((value >> 4) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4);
    value = ((value >> 2) & 0x33333333u) | ((value & 0x33333333u) << 2);
    value = ((value >> 1) & 0x55555555u) | ((value & 0x55555555u) << 1);
    return value;
}

constexpr std::uint8_t LowerNibble(std::uint8_t value) noexcept { return value & 0x0F; }
constexpr std::uint8_t UpperNibble(std::uint8_t value) noexcept { return value >> 4; }

}  // namespace velk::bitmanip
