#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velk::configuration::impl {

// Strict base64 (standard alphabet, "=" padding): the length must be a multiple of 4, "=" may stand
// only in the last one or two places, and nothing else (white space included) is accepted.
// Writes the decoded bytes to the front of `out` and returns their count. Returns nothing, without
// writing, for invalid text or when the decoded length exceeds out.size().
std::optional<std::size_t> Base64Decode(std::string_view text, std::span<std::byte> out);

}  // namespace velk::configuration::impl
