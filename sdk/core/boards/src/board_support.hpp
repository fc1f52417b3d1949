#pragma once

// What the board classes share: the logged module registration, loading the item sets, the EEPROM
// map, the monitor metadata and the first steps of the power callbacks.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "velk/log.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk::boards {

// The interrupt IN endpoint of the pushed monitor updates.
inline constexpr std::uint8_t kAsyncMonitorEndpoint = 0x82;

// I2C device address (7-bit) of each EEPROM area and its module name.
const std::unordered_map<std::uint16_t, std::string>& EepromMap();

// Adds Impl under Iface and logs it with its name and id at `verbosity` (debug for AddModule).
template <typename Impl, typename Iface, typename... Args>
Iface* AddModuleLogged(SdkDevice& device, int verbosity, Args&&... args) {
    auto item = device.NewModule<Impl, Iface>(std::forward<Args>(args)...);
    VELK_LOG(verbosity, "Module '%s' added to the device (index %zu).", item.module->Name(), item.index);
    return item.module;
}

template <typename Impl, typename Iface, typename... Args>
Iface* AddModule(SdkDevice& device, Args&&... args) {
    return AddModuleLogged<Impl, Iface>(device, velk::log::kDebug, std::forward<Args>(args)...);
}

// The four item sets, read in the order commands, states, monitors, versions.
struct LoadedItems {
    std::unique_ptr<Commands> commands;
    std::unique_ptr<States> states;
    std::unique_ptr<Monitors> monitors;
    std::unique_ptr<Versions> versions;
};

// Reads the item sets; a failure is logged and gives EIO, and nothing is returned then. The item
// counts are logged at `verbosity`.
std::error_code LoadItemSets(velk::usb::device::UsbDevice& device, int verbosity, LoadedItems& out);

// Refuses a second load (EBUSY, logged): the modules keep references to the loaded sets.
std::error_code CheckNotLoaded(const Commands* commands);

// The monitor metadata of a board from its type table and its regular-to-legacy table; the inverse
// table is filled from the latter.
MonitorControl::MonMetadata MakeMetadata(std::unordered_map<std::string, monitor::ValueType> types,
                                         std::unordered_map<std::string, std::string> regular_to_legacy);

// Whether the version set lists a component of exactly this name.
bool HasComponent(const Versions& versions, std::string_view name);

// Adds a power unit running `script` in `lua` under IPowerControl (logged); throws what the unit's
// constructor throws.
void AddPowerUnit(SdkDevice& device, std::string_view script, LuaState& lua, std::string name,
                  std::function<std::error_code()> on_powered_up);

// Stops the asynchronous monitor processing when it runs (the epilogue of every board). Without
// a monitor control module `missing_line` is logged as a warning and EINVAL returned.
std::error_code StopMonitors(SdkDevice& device, const char* missing_line);

// Logs a power-unit construction failure with `format` (one %s) and gives ENODEV.
std::error_code PowerUnitFailed(const char* format, const std::exception& e);

}  // namespace velk::sdk::boards
