/*
 * Supplies small probe modules and a complete SdkDevice with which tests can watch module
 * lifetimes and the order of device calls. TestDevice shares ownership of the USB device and owns
 * the item sets, while its modules are registered with the base class and work on references to
 * both. Construction adds the modules that need only the USB device, and LoadItemSets adds the
 * item sets and the probe that depends on them. Prologue, loading, epilogue and destruction are
 * reported as text to an optional callback.
 */
#pragma once

// A device of the tests' own, built the way the board classes build theirs: the connection, USB
// properties and AXI-Lite modules in the constructor, the item sets and a module that requires
// items in LoadItems, and modules destroyed before the item sets they reference.

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/log.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/axi_lite.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/usb_properties.hpp"
#include "velk/sdk/sdk_device.hpp"

namespace coretest {

// A module interface of the tests.
class IProbe : public velk::sdk::DeviceModule {
public:
    using DeviceModule::DeviceModule;
    virtual int Probe() const = 0;
};

// Counts its live instances.
class CountingProbe final : public IProbe {
public:
    // The counter belongs to the caller and must outlive the probe; null turns counting off.
    // Construction and destruction change it by one each, so it returns to its start value when
    // all probes are gone.
    explicit CountingProbe(int value, int* live = nullptr) : value_(value), live_(live) {
        if (live_ != nullptr) ++*live_;
    }
    ~CountingProbe() override {
        if (live_ != nullptr) --*live_;
    }
    const char* Name() const override { return "Counting probe"; }
    int Probe() const override { return value_; }

private:
    int value_;
    int* live_;
};

// Cannot be constructed, which lets a test see what adding a module does when its constructor
// throws. The overrides exist only to make the class concrete.
class ThrowingProbe final : public IProbe {
public:
    ThrowingProbe() { throw std::runtime_error("probe failed"); }
    const char* Name() const override { return "Throwing probe"; }
    int Probe() const override { return -1; }
};

// Requires items of the device.
class ItemProbe final : public IProbe {
public:
    // Passes the required items straight to the DeviceModule constructor that IProbe inherits, so
    // the check happens there, before the probe exists.
    ItemProbe(const ItemSets& items, bool throw_if_missing) : IProbe(items, throw_if_missing) {}
    const char* Name() const override { return "Item probe"; }
    int Probe() const override { return 1; }
};

class TestDevice final : public velk::sdk::SdkDevice {
public:
    using Events = std::function<void(const std::string&)>;

    TestDevice(std::shared_ptr<velk::usb::device::UsbDevice> usb, velk::usb::device::DeviceInfo info,
               Events events = {})
        : usb_(std::move(usb)), info_(std::move(info)), events_(std::move(events)) {
        // The body uses the member usb_, since the parameter was moved from and is null by now.
        // The pointer passed in must not be null, because it is dereferenced for each module.
        Add<velk::sdk::UsbLink, velk::sdk::IDeviceConnection>(*usb_);
        Add<velk::sdk::UsbDeviceProperties, velk::sdk::UsbDeviceProperties>(*usb_);
        Add<velk::sdk::AxiLite, velk::sdk::IAxiLite>(*usb_);
    }

    ~TestDevice() override {
        // Runs while modules and item sets still exist. A destructor cannot return the error, so
        // it is only logged.
        if (const std::error_code ec = Epilogue())
            VELK_LOG_ERROR("Test device epilogue failed inside the destructor: - %s: %s.", ec.category().name(),
                           ec.message().c_str());
        ClearModules();  // before the item sets they reference
        // The callback member lives until this body ends, so it can still be called; whatever it
        // captured has to outlive the device.
        Record("destroyed");
    }

    // The item sets are read once; a second call is refused and changes nothing.
    std::error_code LoadItems(velk::sdk::LuaState&) override { return LoadItemSets(); }
    std::error_code LoadItemSets() {
        // versions_ is created last, so a non-null pointer means that all four sets were built.
        // After a failed attempt it is null again and loading may be retried.
        if (versions_) return std::make_error_code(std::errc::operation_in_progress);
        try {
            commands_ = std::make_unique<velk::sdk::Commands>(*usb_);
            states_ = std::make_unique<velk::sdk::States>(*usb_);
            monitors_ = std::make_unique<velk::sdk::Monitors>(*usb_);
            versions_ = std::make_unique<velk::sdk::Versions>(*usb_);
        } catch (const std::exception& e) {
            VELK_LOG_ERROR("Failed to load device item sets: %s.", e.what());
            // Drops the sets built before the failure: if Monitors throws, Commands and States
            // already exist and are freed here.
            commands_.reset();
            states_.reset();
            monitors_.reset();
            versions_.reset();
            return std::make_error_code(std::errc::io_error);
        }
        velk::sdk::DeviceModule::ItemSets required;
        // Only one command and one state are demanded; monitors and versions are not part of the
        // requirement.
        required.commands.emplace(*commands_, std::vector<std::string>{"TPX_CHIP_INFO"});
        required.states.emplace(*states_, std::vector<std::string>{"BIAS"});
        Add<ItemProbe, IProbe>(required, true);
        // Recorded after Add returns, so the event also tells that the item probe is in place.
        Record("items loaded");
        return {};
    }
    // Null until LoadItemSets has built the sets; the device keeps ownership. The same holds for
    // GetCommands.
    velk::sdk::Versions* GetVersions() override { return versions_.get(); }
    std::error_code Prologue() override {
        Record("prologue");
        return {};
    }
    std::error_code Epilogue() override {
        Record("epilogue");
        return {};
    }

    velk::sdk::Commands* GetCommands() const { return commands_.get(); }

    // Impl is the class to build and Iface the type it is registered under, for example UsbLink as
    // IDeviceConnection. The remaining arguments are forwarded to NewModule.
    template <typename Impl, typename Iface, typename... Args>
    ModuleItem<Iface> Add(Args&&... args) {
        auto item = NewModule<Impl, Iface>(std::forward<Args>(args)...);
        VELK_LOG_DEBUG("Module '%s' added to the device (index %zu).", item.module->Name(), item.index);
        return item;
    }

private:
    // Does nothing when no callback was given. The callback runs synchronously, also from within
    // the destructor.
    void Record(const std::string& event) {
        if (events_) events_(event);
    }

    // Declared before the item sets, so it is destroyed after them; they were built on a reference
    // to this device.
    std::shared_ptr<velk::usb::device::UsbDevice> usb_;
    velk::usb::device::DeviceInfo info_;
    Events events_;
    std::unique_ptr<velk::sdk::Commands> commands_;
    std::unique_ptr<velk::sdk::States> states_;
    std::unique_ptr<velk::sdk::Monitors> monitors_;
    std::unique_ptr<velk::sdk::Versions> versions_;
};

}  // namespace coretest
