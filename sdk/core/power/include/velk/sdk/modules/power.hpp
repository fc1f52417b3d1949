#pragma once

// Power units: each runs a Lua power script in the device context's Lua state. Run as a chunk,
// the script returns a table with the functions `powerup_unit`, `powerdown_unit` (each returning
// a Std.ErrorCode) and `is_unit_powered` (returning a boolean). After a successful power-up the
// unit runs the board's post-power-up callback, which adds the modules that need the unit powered.

#include <functional>
#include <string>
#include <system_error>

#include "velk/lua/bind.hpp"
#include "velk/sdk/device_module.hpp"

namespace velk::sdk {

class LuaState;

class IPowerControl : public DeviceModule {
public:
    virtual std::error_code PowerUp() = 0;
    virtual std::error_code PowerDown() = 0;
    virtual std::error_code IsPowered(bool& powered) = 0;
};

class PowerModule : public IPowerControl {
public:
    // Loads the script (script faults throw std::runtime_error), asks whether the unit is powered
    // (a failure throws std::system_error "Initial power check failed") and, when it is, runs the
    // callback (a failure throws std::system_error "Post power-up callback failed"). The Lua state
    // must outlive the module.
    PowerModule(const std::string& script, LuaState& lua, const std::string& name,
                std::function<std::error_code()> on_powered_up);
    ~PowerModule() override;

    const char* Name() const override { return name_.c_str(); }
    std::error_code PowerUp() override;
    std::error_code PowerDown() override;
    std::error_code IsPowered(bool& powered) override;

protected:
    velk::lua::bind::Function powerup_;
    velk::lua::bind::Function powerdown_;
    velk::lua::bind::Function is_powered_;

private:
    std::error_code CallScript(const velk::lua::bind::Function& function, const char* name);
    void ReleaseReferences() noexcept;

    LuaState& lua_;
    std::string name_;
    std::function<std::error_code()> on_powered_up_;
};

}  // namespace velk::sdk
