/*
 * Runs Lua sources from disk in the caller's state and turns the table a script returns into a
 * list of cases.
 */
#include "velk/testing/lua_runner.hpp"

#include <algorithm>

#include "velk/testing/files.hpp"

namespace velk::testing {

namespace bind = lua::bind;

void LoadLuaHelpers(bind::StateView lua) {
    const std::filesystem::path helpers = std::filesystem::path(VELK_TESTING_LUA) / "helpers.lua";
    bind::SafeScript(lua, ReadFile(helpers), "@helpers.lua");
}

std::vector<LuaCase> LuaScriptCases(bind::StateView lua, const std::filesystem::path& file) {
    const std::string text = ReadFile(file);
    // ReadFile gives the same empty text for an unreadable and an empty file, so both end here.
    if (text.empty()) throw bind::Error("cannot read " + file.string());
    const bind::Table tests = bind::SafeScript(lua, text, "@" + file.filename().string()).Get<bind::Table>(0);
    std::vector<LuaCase> cases;
    for (const auto& [key, value] : tests.Pairs())
        cases.emplace_back(key.As<std::string>(), value.As<bind::Function>());
    // Lua leaves the traversal order of a table unspecified; sorting makes it repeatable.
    std::sort(cases.begin(), cases.end(), [](const LuaCase& a, const LuaCase& b) { return a.first < b.first; });
    return cases;
}

}  // namespace velk::testing
