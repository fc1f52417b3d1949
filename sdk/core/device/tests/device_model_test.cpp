/*
 * Tests how a device keeps its modules and item sets and how modules check the items they need.
 * The fixture puts a TestDevice on an emulated board; its constructor registers the first modules,
 * and a successful LoadItemSets adds the item sets and a probe module that uses them. Loading
 * needs a connected link, so those tests call Connect first. The last test leaves the device
 * object aside and builds probes directly on item sets of its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "test_device.hpp"

namespace coretest {
namespace {

using velk::sdk::DeviceModule;
using velk::sdk::IAxiLite;
using velk::sdk::IDeviceConnection;
using velk::sdk::UsbDeviceProperties;

// A device with the tests' module set on an emulated Vorn board.
class DeviceModelTest : public DeviceCoreTest {
protected:
    void SetUp() override {
        DeviceCoreTest::SetUp();
        plugged_ = PlugReadout(BoardKind::Vorn, {.serial = "MODEL001"});
        usb_ = std::make_shared<UsbDevice>(First());
        // The device object shares the USB handle but does not open it; a test that talks to the
        // board has to connect first.
        device_ = std::make_unique<TestDevice>(usb_, DeviceInfo{});
    }
    void TearDown() override {
        // The device object and its modules go before the fixture's own share of the USB handle.
        device_.reset();
        usb_.reset();
        DeviceCoreTest::TearDown();
    }

    Plugged plugged_;
    std::shared_ptr<UsbDevice> usb_;
    std::unique_ptr<TestDevice> device_;
};

TEST_F(DeviceModelTest, ModulesAreRegisteredByInterfaceWithStableIds) {
    // The constructor's modules, each first of its interface.
    ASSERT_EQ(device_->ModulesOfType<IDeviceConnection>().size(), 1u);
    EXPECT_STREQ(device_->FirstModule<IDeviceConnection>()->Name(), "USB link");
    EXPECT_STREQ(device_->FirstModule<UsbDeviceProperties>()->Name(), "Device properties");
    EXPECT_STREQ(device_->FirstModule<IAxiLite>()->Name(), "AXILite bus");

    // Follows the number of living probes, so that the end of the test can show that the device
    // destroyed its modules.
    int live = 0;
    const auto first = device_->NewModule<CountingProbe, IProbe>(10, &live);
    const auto second = device_->NewModule<CountingProbe, IProbe>(20, &live);
    // Indexes count within one interface: the constructor's modules are there already, yet the
    // first probe gets 0.
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(second.index, 1u);
    const std::vector<IProbe*> probes = device_->ModulesOfType<IProbe>();
    ASSERT_EQ(probes.size(), 2u);
    // Modules come back in the order of their registration, as the very objects that NewModule
    // reported.
    EXPECT_EQ(probes[0], first.module);
    EXPECT_EQ(probes[1]->Probe(), 20);
    EXPECT_EQ(device_->FirstModule<IProbe>(), first.module);

    // A constructor that throws adds nothing; ids stay as they were.
    EXPECT_THROW((device_->NewModule<ThrowingProbe, IProbe>()), std::runtime_error);
    EXPECT_EQ(device_->ModulesOfType<IProbe>(), probes);
    // The next probe gets 2, right after 0 and 1, so the failed construction has used up no index.
    EXPECT_EQ((device_->NewModule<CountingProbe, IProbe>(30, &live).index), 2u);

    // An interface without modules.
    EXPECT_TRUE(device_->ModulesOfType<DeviceModule>().empty());
    // The lookup goes by the interface named at registration. Nothing was registered under
    // DeviceModule, so the list is empty and the first module is null.
    EXPECT_EQ(device_->FirstModule<DeviceModule>(), nullptr);

    EXPECT_EQ(live, 3);
    device_.reset();
    EXPECT_EQ(live, 0);  // the registry destroyed them
}

TEST_F(DeviceModelTest, ItemSetsAreLoadedOnceAndModulesReachTheDeviceThroughThem) {
    // The item sets do not exist before the load, and the getter says so with null.
    EXPECT_EQ(device_->GetVersions(), nullptr);
    auto& link = *device_->FirstModule<IDeviceConnection>();
    ASSERT_FALSE(link.Connect());
    ASSERT_FALSE(device_->LoadItemSets());
    ASSERT_NE(device_->GetVersions(), nullptr);
    std::string fx3;
    ASSERT_FALSE(device_->GetVersions()->GetValue("FX3_FW", fx3));
    EXPECT_EQ(fx3, "1.2.0");

    const std::vector<IProbe*> probes = device_->ModulesOfType<IProbe>();
    ASSERT_EQ(probes.size(), 1u);
    // The same pointer, not an equal copy: the module works on the device's own set. A kind of set
    // that the module was not given, monitors here, reads as null.
    EXPECT_EQ(probes[0]->GetCommands(), device_->GetCommands());
    ASSERT_NE(probes[0]->GetStates(), nullptr);
    EXPECT_EQ(probes[0]->GetMonitors(), nullptr);
    int bias = 0;
    ASSERT_FALSE(probes[0]->GetStates()->GetValue("BIAS", bias));
    EXPECT_EQ(bias, 50);

    // A second load changes nothing.
    velk::sdk::Versions* versions = device_->GetVersions();
    // The repeated load is answered with an error. The unchanged pointers below show that neither
    // the sets nor the probe were built again, so pointers taken earlier stay usable.
    EXPECT_TRUE(device_->LoadItemSets());
    EXPECT_EQ(device_->GetVersions(), versions);
    EXPECT_EQ(device_->ModulesOfType<IProbe>(), probes);
}

TEST_F(DeviceModelTest, AFailedLoadAddsNoModules) {
    // The stalled request is one that loading sends. Connecting does not meet it and still
    // succeeds below.
    plugged_.device->AddFault(velk::emu::Fault::Stall().OnRequest({.bRequest = 0x03, .wValue = 1, .wIndex = 3}));
    ASSERT_FALSE(device_->FirstModule<IDeviceConnection>()->Connect());
    LogCapture log(velk::log::kError);
    EXPECT_EQ(device_->LoadItemSets(), std::errc::io_error);
    EXPECT_EQ(log.Count(velk::log::kError, "Failed to load device item sets: "), 1u);
    EXPECT_TRUE(device_->ModulesOfType<IProbe>().empty());
    // A load that fails midway leaves the device as before: no probe and no versions, although
    // other requests of the load may have succeeded.
    EXPECT_EQ(device_->GetVersions(), nullptr);
}

// The requirement check of a module, against the item sets of the emulated board.
TEST_F(DeviceModelTest, RequirementChecks) {
    // Opened directly, since no device object with a link takes part. The three sets refer to this
    // handle, and the probes below refer to the sets, so each has to outlive its users.
    ASSERT_FALSE(usb_->Open());
    velk::sdk::Commands commands(*usb_);
    velk::sdk::States states(*usb_);
    velk::sdk::Monitors monitors(*usb_);

    // No entries at all.
    {
        LogCapture log(velk::log::kError);
        // The second argument decides what an unmet requirement does: false logs it and lets the
        // module be built, true throws from the constructor.
        const ItemProbe probe(DeviceModule::ItemSets{}, false);
        EXPECT_EQ(log.Count(velk::log::kError, "BUG: No items specified for the module."), 1u);
        EXPECT_EQ(probe.GetCommands(), nullptr);
        try {
            const ItemProbe throwing(DeviceModule::ItemSets{}, true);
            // Reached only if the constructor did not throw; without this line such a run would
            // pass unnoticed.
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no items specified for the module");
        }
    }

    DeviceModule::ItemSets missing;
    // One existing and one unknown name: the existing one must not appear in the log. The monitors
    // below are mixed in the same way, so five names give three messages.
    missing.commands.emplace(commands, std::vector<std::string>{"TPX_CHIP_INFO", "NO_SUCH_CMD"});
    missing.states.emplace(states, std::vector<std::string>{"no_such_state"});
    missing.monitors.emplace(monitors, std::vector<std::string>{"U_BIAS", "NO_SUCH_MON"});

    // Without the flag: every missing item logged in the order commands, states, monitors.
    {
        LogCapture log(velk::log::kError);
        const ItemProbe probe(missing, false);
        const std::vector<std::string> expected = {
            "Item collection of commands doesn't contain 'NO_SUCH_CMD' required by the module.",
            "Item collection of states doesn't contain 'no_such_state' required by the module.",
            "Item collection of monitors doesn't contain 'NO_SUCH_MON' required by the module.",
        };
        EXPECT_EQ(log.Matching(velk::log::kError, "Item collection of "), expected);
        // The module keeps the sets it was given even though items are missing, so with the flag
        // off it can still use what is there.
        EXPECT_EQ(probe.GetCommands(), &commands);
        EXPECT_EQ(probe.GetStates(), &states);
        EXPECT_EQ(probe.GetMonitors(), &monitors);
    }
    // With the flag: the first missing item throws.
    {
        LogCapture log(velk::log::kError);
        try {
            const ItemProbe probe(missing, true);
            ADD_FAILURE() << "constructed";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "module requirements not met");
        }
        // A single line shows that the check stopped at the first missing item, the unknown
        // command, and did not go on to states and monitors.
        EXPECT_EQ(log.Count(velk::log::kError, "Item collection of "), 1u);
    }
    // Everything present: no line.
    {
        DeviceModule::ItemSets present;
        // Naming one kind of set is enough to count as specified; the other kinds may stay absent,
        // and their getters return null.
        present.monitors.emplace(monitors, std::vector<std::string>{"U_BIAS", "PG_DETECTOR"});
        LogCapture log(velk::log::kError);
        const ItemProbe probe(present, true);
        EXPECT_EQ(log.Lines().size(), 0u);
        EXPECT_EQ(probe.GetCommands(), nullptr);
        EXPECT_EQ(probe.GetMonitors(), &monitors);
    }
}

}  // namespace
}  // namespace coretest
