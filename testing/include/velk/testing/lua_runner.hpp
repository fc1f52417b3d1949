#pragma once

// Test support: Lua test scripts. A script returns a table of test functions (name -> function);
// helpers.lua gives them their assertions.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velk/lua/bind.hpp"

namespace velk::testing {

using LuaCase = std::pair<std::string, lua::bind::Function>;

// Runs helpers.lua in the state; throws lua::bind::Error when it fails.
void LoadLuaHelpers(lua::bind::StateView lua);

// The test functions of a script, sorted by name; throws lua::bind::Error when the script does not
// load or return a table.
std::vector<LuaCase> LuaScriptCases(lua::bind::StateView lua, const std::filesystem::path& file);

}  // namespace velk::testing
