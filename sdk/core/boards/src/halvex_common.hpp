#pragma once

// The parts of the two read-out board classes that are the same on both.

#include <memory>
#include <string>
#include <unordered_map>

#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk::boards {

// The monitor types and legacy names shared by both front ends.
std::unordered_map<std::string, monitor::ValueType> HalvexMonitorTypes();
// The first ten rows of the legacy table; HalvexTavin adds the two bias rows.
std::unordered_map<std::string, std::string> HalvexLegacyIds();

// The item-set based modules of both front ends: the monitor control with `metadata`, the
// Peltier's temperature control and the bias control.
void AddHalvexItemModules(SdkDevice& device, const std::shared_ptr<velk::usb::device::UsbDevice>& usb, States& states,
                          Monitors& monitors, const MonitorControl::MonMetadata& metadata);

// Starts the asynchronous monitors at back-end power-up; a failure is logged and otherwise
// ignored.
void StartHalvexMonitors(SdkDevice& device);

// Stops the asynchronous monitors (the epilogue of both classes).
std::error_code StopHalvexMonitors(SdkDevice& device);

// The chip check of a front-end power-up: EINVAL when the chip info cannot be read, ENOTSUP for
// another chip type than `expected`; both logged.
std::error_code CheckHalvexChip(Commands& commands, velk::usb::vendor_cmd::command::ChipType expected);

}  // namespace velk::sdk::boards
