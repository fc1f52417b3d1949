/*
 * Turns the steps of bringing a board up and down into logged calls with error codes. LoadItemSets
 * and PowerUnitFailed map exceptions to codes, while AddPowerUnit lets them through to its caller.
 * Nothing is stored here except the constant EEPROM map; the other functions work on the device,
 * sets or tables passed in.
 */
#include "board_support.hpp"

#include <algorithm>
#include <exception>

#include "velk/sdk/modules/power.hpp"

namespace velk::sdk::boards {

const std::unordered_map<std::uint16_t, std::string>& EepromMap() {
    static const std::unordered_map<std::uint16_t, std::string> map = {
        {0x50, "i2c0-eeprom"},
        {0x58, "i2c0-eeprom-security"},
    };
    return map;
}

// The sets are built in a local first and moved to `out` only when all four exist. If, say, the
// monitors throw, the commands and states already read are destroyed and `out` stays untouched.
std::error_code LoadItemSets(velk::usb::device::UsbDevice& device, int verbosity, LoadedItems& out) {
    LoadedItems loaded;
    try {
        loaded.commands = std::make_unique<Commands>(device);
        loaded.states = std::make_unique<States>(device);
        loaded.monitors = std::make_unique<Monitors>(device);
        loaded.versions = std::make_unique<Versions>(device);
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("Failed to load device item sets: %s.", e.what());
        return std::make_error_code(std::errc::io_error);
    }
    VELK_LOG(verbosity, "Device items loaded: %zu commands, %zu states, %zu monitors, %zu versions.",
             loaded.commands->Names().size(), loaded.states->Names().size(), loaded.monitors->Names().size(),
             loaded.versions->Names().size());
    out = std::move(loaded);
    return {};
}

std::error_code CheckNotLoaded(const Commands* commands) {
    if (commands == nullptr) return {};
    VELK_LOG_ERROR("Device items are loaded already; loading them again is refused.");
    return std::make_error_code(std::errc::device_or_resource_busy);
}

MonitorControl::MonMetadata MakeMetadata(std::unordered_map<std::string, monitor::ValueType> types,
                                         std::unordered_map<std::string, std::string> regular_to_legacy) {
    MonitorControl::MonMetadata metadata;
    metadata.regular_ids_to_types = std::move(types);
    // Has to run before the table is moved away below. If two regular ids share a legacy id,
    // emplace keeps the one met first, and the order of an unordered map is unspecified.
    for (const auto& [regular, legacy] : regular_to_legacy)
        metadata.legacy_to_regular_ids.emplace(legacy, regular);
    metadata.regular_to_legacy_ids = std::move(regular_to_legacy);
    return metadata;
}

bool HasComponent(const Versions& versions, std::string_view name) {
    const std::vector<std::string>& names = versions.Names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void AddPowerUnit(SdkDevice& device, std::string_view script, LuaState& lua, std::string name,
                  std::function<std::error_code()> on_powered_up) {
    // The script is copied into a string of its own, but `lua` is passed on by reference.
    AddModule<PowerModule, IPowerControl>(device, std::string(script), lua, std::move(name), std::move(on_powered_up));
}

std::error_code StopMonitors(SdkDevice& device, const char* missing_line) {
    IMonitorControl* monitors = device.FirstModule<IMonitorControl>();
    if (monitors == nullptr) {
        VELK_LOG_WARN("%s", missing_line);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Monitors that are not running count as success, so an epilogue may call this again after a
    // stop.
    if (!monitors->IsRunning()) return {};
    if (const std::error_code ec = monitors->Stop()) {
        VELK_LOG_ERROR("Failed to stop asynchronous monitor processing: - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    return {};
}

std::error_code PowerUnitFailed(const char* format, const std::exception& e) {
    // `format` is used as the format string itself, so it must contain exactly one %s, for the
    // exception text.
    VELK_LOG(velk::log::kError, format, e.what());
    return std::make_error_code(std::errc::no_such_device);
}

}  // namespace velk::sdk::boards
