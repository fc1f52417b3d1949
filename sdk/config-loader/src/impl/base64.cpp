/*
 * Decodes base64 in two passes: the text is checked in full against a lookup table, then its 6-bit
 * values are gathered into bytes. This order leaves the output untouched when the text is refused.
 */
#include "impl/base64.hpp"

#include <array>
#include <cstdint>

namespace velk::configuration::impl {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;

// Maps each byte value to its 6-bit value, or to kInvalid; '=' is not in the alphabet, so padding
// in a wrong place is refused as well.
constexpr std::array<std::uint8_t, 256> MakeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table)
        v = kInvalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

std::optional<std::size_t> Base64Decode(std::string_view text, std::span<std::byte> out) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text[text.size() - 2] == '=') padding = 2;
    }
    // For "TWE=" this is 4 / 4 * 3 - 1 = 2 bytes.
    const std::size_t length = text.size() / 4 * 3 - padding;
    if (length > out.size()) return std::nullopt;
    const std::size_t data_chars = text.size() - padding;
    for (std::size_t i = 0; i < data_chars; ++i)
        if (kTable[static_cast<unsigned char>(text[i])] == kInvalid) return std::nullopt;

    std::size_t o = 0;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        // Old bits shifted out at the top were already written. "TW" gives 19 << 6 | 22 = 1238,
        // and 1238 >> 4 = 77 ('M').
        acc = (acc << 6) | kTable[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<std::byte>((acc >> bits) & 0xFF);
        }
    }
    // The bits left over from a padded group carry no data.
    return o;
}

}  // namespace velk::configuration::impl
