#pragma once

// The abstract opened device: a module registry with the steps of opening and closing that each
// board class implements.

#include <system_error>

#include "velk/sdk/device_module.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modular.hpp"

namespace velk::sdk {

class LuaState;

class SdkDevice : public impl::Modular<DeviceModule> {
public:
    ~SdkDevice() override = default;

    // Reads the device's item sets and adds the modules that exist before any unit is powered,
    // the power units included (their scripts run in `lua`).
    virtual std::error_code LoadItems(LuaState& lua) = 0;
    // The component versions; null before LoadItems succeeded.
    virtual Versions* GetVersions() = 0;
    // Last step of opening.
    virtual std::error_code Prologue() = 0;
    // First step of closing.
    virtual std::error_code Epilogue() = 0;
};

}  // namespace velk::sdk
