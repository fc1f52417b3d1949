/*
 * Switches a power unit on and off and queries it through three functions taken from a table that
 * a Lua script returns. The constructor loads the script, fetches the functions and checks the
 * power state once. The post power-up callback runs after a successful PowerUp, or during
 * construction if the unit is already on. Script calls and the release of the function references
 * happen under the lock of the shared Lua state, while the callback is invoked after the module
 * has let go of its own hold on that lock.
 */
#include "velk/sdk/modules/power.hpp"

#include <mutex>
#include <stdexcept>

#include "velk/log.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/power_scripts.hpp"

namespace velk::sdk {

namespace bind = velk::lua::bind;

namespace {

// Turns a table entry into a function reference by pushing it and referring to stack index -1. It
// uses the Lua stack, so the caller must hold the state's lock.
bind::Function FunctionOf(const bind::Table& table, const char* key) {
    const bind::Object value = table.Get<bind::Object>(key);
    if (value.IsNil()) throw std::runtime_error(std::string("BUG: Invalid function: '") + key + "' in lua script.");
    lua_State* L = table.State();
    bind::detail::StackGuard guard(L);
    value.Push(L);
    return bind::Function(L, -1);
}

}  // namespace

// Names are compared over their full length, so a prefix does not match. An unknown name gives an
// empty view.
std::string_view PowerScript(std::string_view name) noexcept {
    for (const EmbeddedFile& file : EmbeddedPowerScripts())
        if (std::string_view(file.name, file.name_size) == name) return std::string_view(file.data);
    return {};
}

PowerModule::PowerModule(const std::string& script, LuaState& lua, const std::string& name,
                         std::function<std::error_code()> on_powered_up)
    : lua_(lua), name_(name), on_powered_up_(std::move(on_powered_up)) {
    {
        std::lock_guard guard(lua_.Lock());
        const bind::StateView view(lua_.Inner().Raw());
        // Source text only, like host scripts: a precompiled chunk is not verified by Lua.
        const bind::CallResult chunk = bind::SafeScript(view, script, {}, bind::LoadMode::kText);
        const bind::Table table = chunk.Get<bind::Table>(0);
        powerup_ = FunctionOf(table, "powerup_unit");
        powerdown_ = FunctionOf(table, "powerdown_unit");
        is_powered_ = FunctionOf(table, "is_unit_powered");
    }
    try {
        bool powered = false;
        if (const std::error_code ec = IsPowered(powered)) throw std::system_error(ec, "Initial power check failed");
        // A unit found already on gets the callback here, because it may never go through PowerUp.
        if (powered && on_powered_up_) {
            if (const std::error_code ec = on_powered_up_())
                throw std::system_error(ec, "Post power-up callback failed");
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the references have to be
        // dropped here to be released under the lock.
        ReleaseReferences();
        throw;
    }
}

PowerModule::~PowerModule() { ReleaseReferences(); }

void PowerModule::ReleaseReferences() noexcept {
    // References into the state are released under its lock.
    std::lock_guard guard(lua_.Lock());
    powerup_.Reset();
    powerdown_.Reset();
    is_powered_.Reset();
}

std::error_code PowerModule::CallScript(const bind::Function& function, const char* name) {
    std::lock_guard guard(lua_.Lock());
    // A default or reset reference has no state and must be caught before the call.
    if (function.State() == nullptr || function.IsNil()) {
        VELK_LOG_ERROR("BUG: %s function was not found in script.", name);
        return std::make_error_code(std::errc::invalid_argument);
    }
    const bind::CallResult result = function.Call();
    if (!result.Ok()) {
        VELK_LOG_ERROR("BUG: The script function '%s' failed: %s", name, result.error.c_str());
        return std::make_error_code(std::errc::invalid_argument);
    }
    // A result that is not an error code is a fault of the script, reported like one.
    if (result.values.empty() || !result.values.front().Is<std::error_code>()) {
        VELK_LOG_ERROR("BUG: The script function '%s' returned a value that is not an error code.", name);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // The script's own verdict, passed on unchanged whether it means success or failure.
    return result.values.front().As<std::error_code>();
}

std::error_code PowerModule::PowerUp() {
    if (const std::error_code ec = CallScript(powerup_, "powerup_unit")) return ec;
    if (!on_powered_up_) return {};
    VELK_LOG_DEBUG("Executing post-powerup callback for '%s'.", name_.c_str());
    // An error here becomes the result of PowerUp although the script has already succeeded; no
    // power-down follows.
    return on_powered_up_();
}

std::error_code PowerModule::PowerDown() { return CallScript(powerdown_, "powerdown_unit"); }

std::error_code PowerModule::IsPowered(bool& powered) {
    std::lock_guard guard(lua_.Lock());
    bind::CallResult result;
    if (is_powered_.State() != nullptr) result = is_powered_.Call();
    // The state is tested again because a default result does not tell that no call took place.
    if (is_powered_.State() == nullptr || !result.Ok()) {
        VELK_LOG_ERROR("BUG: The power state check function failed to execute for power module '%s'.", name_.c_str());
        return std::make_error_code(std::errc::bad_address);
    }
    // A script that returns nothing counts as not powered. On the error path above, the output
    // keeps its old value.
    powered = !result.values.empty() && result.values.front().Truthy();
    return {};
}

}  // namespace velk::sdk
