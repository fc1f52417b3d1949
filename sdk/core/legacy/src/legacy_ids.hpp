#pragma once

// Decoding of the legacy bias and cooling identifiers ("BIAS1", "PELT2").

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "legacy_context.hpp"

namespace velk::legacy {

// The prefix, at least min_length characters, and the last character a digit from 1 to the number
// of sources: kOk with the index (digit - 1); kFailed for the digit 0; kInvalid otherwise. Only
// the prefix and the last character are examined.
inline int DecodeId(const char* id, std::string_view prefix, std::size_t min_length, std::uint8_t count,
                    std::uint8_t& index) {
    const std::string_view text(id);
    if (text.size() < min_length || !text.starts_with(prefix)) return kInvalid;
    const char last = text.back();
    if (last < '0' || last > '9') return kInvalid;
    if (last == '0') return kFailed;
    const int digit = last - '0';
    if (digit > count) return kInvalid;
    index = static_cast<std::uint8_t>(digit - 1);
    return kOk;
}

}  // namespace velk::legacy
