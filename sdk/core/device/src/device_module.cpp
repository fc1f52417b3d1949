/*
 * Ties a module to the item sets it works with and checks at construction that the device
 * publishes each name the module requires. An entry pairs a reference to a set with its required
 * names, so the sets must outlive the module. The getters hand the sets back, with null for one
 * that was not given.
 */
#include "velk/sdk/device_module.hpp"

#include <stdexcept>

#include "velk/log.hpp"

namespace velk::sdk {

namespace {

// Logs every required name the collection lacks; true when one is missing.
template <typename Set>
bool CheckEntry(const std::optional<std::pair<std::reference_wrapper<Set>, std::vector<std::string>>>& entry,
                bool throw_if_missing) {
    // A set that was not given has no requirements to check.
    if (!entry) return false;
    const Set& set = entry->first.get();
    bool missing = false;
    for (const std::string& name : entry->second) {
        if (set.Contains(name)) continue;
        VELK_LOG_ERROR("Item collection of %ss doesn't contain '%s' required by the module.", set.ItemName(),
                       name.c_str());
        // With throwing on, the first missing name ends construction; otherwise each one is logged
        // and the module is still built.
        if (throw_if_missing) throw std::runtime_error("module requirements not met");
        missing = true;
    }
    return missing;
}

}  // namespace

DeviceModule::DeviceModule(const ItemSets& items, bool throw_if_missing) : items_(std::make_unique<ItemSets>(items)) {
    if (!items_->commands && !items_->states && !items_->monitors) {
        VELK_LOG_ERROR("BUG: No items specified for the module.");
        if (throw_if_missing) throw std::runtime_error("no items specified for the module");
        return;
    }
    CheckEntry(items_->commands, throw_if_missing);
    CheckEntry(items_->states, throw_if_missing);
    CheckEntry(items_->monitors, throw_if_missing);
}

DeviceModule::~DeviceModule() = default;

Commands* DeviceModule::GetCommands() const noexcept {
    // Both tests are needed: items_ itself can be null, and the entry can be empty.
    return items_ && items_->commands ? &items_->commands->first.get() : nullptr;
}

States* DeviceModule::GetStates() const noexcept {
    return items_ && items_->states ? &items_->states->first.get() : nullptr;
}

Monitors* DeviceModule::GetMonitors() const noexcept {
    return items_ && items_->monitors ? &items_->monitors->first.get() : nullptr;
}

}  // namespace velk::sdk
