#pragma once

// The Lua power scripts the library carries, one per power-unit kind, as NUL-terminated texts in
// read-only data.

#include <cstddef>
#include <span>
#include <string_view>

namespace velk::sdk {

struct EmbeddedFile {
    std::size_t size;  // bytes of text, without the terminating NUL
    const char* data;
    std::size_t name_size;
    const char* name;  // "lua_scripts/power_hlvx.lua" ...
};

std::span<const EmbeddedFile> EmbeddedPowerScripts() noexcept;

// The text of the script of that name ("lua_scripts/power_vorn.lua"), up to its terminating NUL;
// empty for an unknown name.
std::string_view PowerScript(std::string_view name) noexcept;

inline constexpr std::string_view kPowerScriptHlvx = "lua_scripts/power_hlvx.lua";
inline constexpr std::string_view kPowerScriptTavin = "lua_scripts/power_tavin.lua";
inline constexpr std::string_view kPowerScriptOrvid = "lua_scripts/power_orvid.lua";
inline constexpr std::string_view kPowerScriptVorn = "lua_scripts/power_vorn.lua";
inline constexpr std::string_view kPowerScriptBrask = "lua_scripts/power_brask.lua";

}  // namespace velk::sdk
