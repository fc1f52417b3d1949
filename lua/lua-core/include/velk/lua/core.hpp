#pragma once

// The core Lua library of every Lua state of the SDK: the tables `Log`, `Std` and `Std.Bitmanip`.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "velk/lua/bind.hpp"

namespace velk::lua::core {

inline constexpr char LUA_LIB_STD_NAME[] = "Std";
inline constexpr char LUA_LIB_LOG_NAME[] = "Log";
inline constexpr char LUA_LIB_BITMANIP_NAME[] = "Bitmanip";

namespace impl {

// A byte buffer owned by Lua (`Std.MemSlab`); its size is fixed at construction.
class MemSlab {
public:
    // n bytes, all 0 (n above the vector's max_size throws std::length_error).
    explicit MemSlab(std::size_t n) : bytes_(n) {}
    // A copy of the text's bytes, zero bytes included.
    explicit MemSlab(std::string_view text) : bytes_(text.begin(), text.end()) {}

    std::uint8_t* Data() noexcept { return bytes_.data(); }
    const std::uint8_t* Data() const noexcept { return bytes_.data(); }
    std::size_t Size() const noexcept { return bytes_.size(); }
    std::span<std::uint8_t> AsSpan() noexcept { return bytes_; }
    std::vector<std::uint8_t>& Bytes() noexcept { return bytes_; }
    const std::vector<std::uint8_t>& Bytes() const noexcept { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace impl

// Opens the libraries debug, base and string, installs the table `Log` and makes
// LuaExceptionHandler the state's exception handler. Always succeeds.
std::error_code AddLogging(bind::StateView lua);

// Installs `Std` (sleep, FilePath, Errc, make_error_code, ErrorCode, MemSlab, ByteSpan) and
// `Std.Bitmanip`. Always succeeds; registration failures (out of memory) throw.
std::error_code AddStdlibBindings(bind::StateView lua);

// Logs "An exception occurred while running a Lua script: <text>." at ERROR and pushes the
// exception's description as the Lua error value.
int LuaExceptionHandler(lua_State* L, const std::exception* exception, std::string_view description);

}  // namespace velk::lua::core
