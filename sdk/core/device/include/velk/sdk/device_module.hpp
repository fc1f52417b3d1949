#pragma once

// The base of every device module: a small object that implements one module interface on top of
// the device's item sets or the vendor-command functions, and declares the items it needs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/sdk/items.hpp"

namespace velk::sdk {

class DeviceModule {
public:
    // The items a module needs: per collection, a reference to the device's set (owned by the
    // board, borrowed here) and the names required of it.
    struct ItemSets {
        std::optional<std::pair<std::reference_wrapper<Commands>, std::vector<std::string>>> commands;
        std::optional<std::pair<std::reference_wrapper<States>, std::vector<std::string>>> states;
        std::optional<std::pair<std::reference_wrapper<Monitors>, std::vector<std::string>>> monitors;
    };

    // A module without item requirements.
    DeviceModule() = default;
    // Keeps a copy of the item sets and checks that every required name exists. Missing names
    // (and an empty requirement) are logged; with `throw_if_missing` the first one throws
    // std::runtime_error ("module requirements not met", "no items specified for the module").
    DeviceModule(const ItemSets& items, bool throw_if_missing);
    virtual ~DeviceModule();
    DeviceModule(const DeviceModule&) = delete;
    DeviceModule& operator=(const DeviceModule&) = delete;

    virtual const char* Name() const = 0;

    // The referenced collections; null without item sets or without that entry.
    Commands* GetCommands() const noexcept;
    States* GetStates() const noexcept;
    Monitors* GetMonitors() const noexcept;

private:
    std::unique_ptr<ItemSets> items_;
};

}  // namespace velk::sdk
