// libFuzzer target of the chip identity text decoded from the chip's efuses (the state
// TPX_CHIP_ID). The input is the 32-bit value, least significant byte first.
// The text is computed here field by field: x = bits 0-3, y = bits 4-7, w = bits 8-19, m = bits
// 20-21, e = bits 22-31; m chooses which of letter, number and wafer e replaces (none, letter,
// number, wafer); the letter is the character of code L + 64 (its low eight bits) or "X" for 0,
// the number at least two decimal digits, the wafer at least four, as "<letter><number>-W<wafer>";
// 0 is "<UNKNOWN>".

#include <cstddef>
#include <cstdint>
#include <string>

#include "velk/fuzz/check.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"

namespace {

std::string Padded(std::uint32_t v, std::size_t digits) {
    std::string s = std::to_string(v);
    if (s.size() < digits) s.insert(0, digits - s.size(), '0');
    return s;
}

std::string Expected(std::uint32_t v) {
    if (v == 0) return "<UNKNOWN>";
    std::uint32_t field[3] = {v % 16, (v / 16) % 16, (v / 256) % 4096};  // letter, number, wafer
    const std::uint32_t m = (v / 1048576) % 4;
    const std::uint32_t e = v / 4194304;
    if (m != 0) field[m - 1] = e;
    const char letter = field[0] == 0 ? 'X' : static_cast<char>((field[0] + 64) % 256);
    return std::string(1, letter) + Padded(field[1], 2) + "-W" + Padded(field[2], 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size && i < 4; ++i)
        v |= std::uint32_t{data[i]} << (8 * i);
    VELK_FUZZ_CHECK(velk::sdk::chip_detail::DecodeChipId(v) == Expected(v));
    return 0;
}
