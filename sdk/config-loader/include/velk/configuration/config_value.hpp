#pragma once

// The value of one key of a chip configuration, and the key schemes that say which keys a dialect holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velk::configuration {

// The alternatives keep this order: callers select them by index.
using ConfigValue = std::variant<std::monostate,           // 0: not loaded
                                 std::int32_t,             // 1
                                 double,                   // 2
                                 bool,                     // 3
                                 std::string,              // 4
                                 std::vector<std::byte>>;  // 5: the pixel matrix

// Returned by the lookups when there is no value.
inline const ConfigValue c_empty{};

// The type a key of a scheme holds.
enum class KeyType { Int, Double, Bool, String, Bytes };

const char* ToString(KeyType type) noexcept;

// Key name (case-sensitive) to the key's value type.
using KeyScheme = std::unordered_map<std::string, KeyType>;

}  // namespace velk::configuration
