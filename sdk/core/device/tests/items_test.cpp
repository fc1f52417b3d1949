/*
 * Checks access by name to the commands, states, monitors and versions of a board, against
 * emulated firmware. Building one of the four sets on an open device reads its names; later calls
 * look a name up in that list and send a request with the item's position. The fixture tests fill
 * the tables, call Open to plug the firmware and open the device, then build their sets. The
 * journal of control requests shows what was sent and what was not. The last test runs the same
 * sets against complete emulated boards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"
#include "velk/sdk/items.hpp"

namespace coretest {
namespace {

namespace fw = velk::emu::firmware;
using velk::sdk::Commands;
using velk::sdk::Monitors;
using velk::sdk::States;
using velk::sdk::Versions;
using velk::usb::vendor_cmd::command::ChipType;
using velk::usb::vendor_cmd::command::FeChipInfo;

// A board with item tables the test fills before the device is opened.
class ItemsTest : public DeviceCoreTest {
protected:
    // The firmware and the test share one table object, so items added after Attach are still
    // published, provided they are there before a set reads its names.
    void SetUp() override {
        DeviceCoreTest::SetUp();
        firmware_ = std::make_shared<fw::VendorFirmware>();
        items_ = std::make_shared<fw::NamedItems>();
        firmware_->Attach(items_);
    }
    void TearDown() override {
        // Drops the SDK handle before the base class tears down; as a member it would otherwise
        // live until after TearDown.
        device_.reset();
        DeviceCoreTest::TearDown();
    }

    // Call once per test, after the tables are filled. The returned reference stays valid until
    // TearDown.
    UsbDevice& Open() {
        emu_ = bus().Plug(firmware_);
        device_ = std::make_unique<UsbDevice>(First());
        // Fatal gtest assertions need a function that returns void, so a failure leaves here as an
        // exception, which gtest reports as a failed test.
        if (const std::error_code ec = device_->Open()) throw std::system_error(ec, "open");
        return *device_;
    }
    // Vendor requests since the device was opened.
    std::size_t VendorRequests() const {
        std::size_t n = 0;
        // Bits 5 and 6 of bmRequestType hold the request type, and 0x40 under the mask 0x60 means
        // vendor. Both directions count, 0x40 and 0xC0, while standard requests such as 0x80 do
        // not.
        for (const auto& e : emu_->GetJournal().Controls())
            if ((e.setup.bmRequestType & 0x60) == 0x40) ++n;
        return n;
    }

    std::shared_ptr<fw::VendorFirmware> firmware_;
    std::shared_ptr<fw::NamedItems> items_;
    // Empty until Open has run, so VendorRequests may be called only after it.
    std::shared_ptr<velk::emu::Device> emu_;
    std::unique_ptr<UsbDevice> device_;
};

TEST_F(ItemsTest, ListsAreReadOnceInTheDevicesOrder) {
    items_->AddCommand("CMD_A");
    items_->AddCommand("CMD_B");
    items_->AddState("STATE_A", 1, {1, 5});
    items_->AddMonitor("MON_A", 1.5f, {1.0f, 2.0f});
    items_->AddVersion("FX3_FW", "1.2.3");
    items_->AddVersion("FPGA", "4.5.6");
    UsbDevice& device = Open();

    // The names are read here, while the sets are being built, and kept in the order the firmware
    // lists them.
    const Commands commands(device);
    const States states(device);
    const Monitors monitors(device);
    const Versions versions(device);
    EXPECT_EQ(commands.Names(), (std::vector<std::string>{"CMD_A", "CMD_B"}));
    EXPECT_EQ(states.Names(), (std::vector<std::string>{"STATE_A"}));
    EXPECT_EQ(monitors.Names(), (std::vector<std::string>{"MON_A"}));
    EXPECT_EQ(versions.Names(), (std::vector<std::string>{"FX3_FW", "FPGA"}));
    // These are the nouns used in the "is not recognized by the device" errors; note that Versions
    // calls its items components.
    EXPECT_STREQ(commands.ItemName(), "command");
    EXPECT_STREQ(states.ItemName(), "state");
    EXPECT_STREQ(monitors.ItemName(), "monitor");
    EXPECT_STREQ(versions.ItemName(), "component");

    // Later requests address the items by position; nothing is listed again.
    emu_->GetJournal().Clear();
    // With the journal just cleared, the first request recorded from here on belongs to GetValue,
    // so a repeated listing would be seen at the front.
    std::string text;
    ASSERT_FALSE(versions.GetValue("FPGA", text));
    EXPECT_EQ(text, "4.5.6");
    const auto controls = emu_->GetJournal().Controls();
    ASSERT_FALSE(controls.empty());
    EXPECT_EQ(controls.front().setup.bRequest, 0x02);
    EXPECT_EQ(controls.front().setup.wValue, 2);
    // wIndex carries the position counted from zero: "FPGA" was added after "FX3_FW", so it is 1.
    EXPECT_EQ(controls.front().setup.wIndex, 1);
}

// The four states take positions 0 to 3. "DUP" resolves to 0 and reads the value 1, so the second
// "DUP" at position 2 cannot be reached by name. "Dup" is a separate item, and an empty name is
// looked up like others and gives 3.
TEST_F(ItemsTest, LookupsAreExactAndTheFirstOfTwoNamesWins) {
    items_->AddState("DUP", 1, {1, 9});
    items_->AddState("Dup", 2, {1, 9});
    items_->AddState("DUP", 3, {1, 9});
    items_->AddState("", 4, {1, 9});
    UsbDevice& device = Open();
    const States states(device);

    EXPECT_EQ(states.FindId<velk::sdk::StateId>("DUP"), velk::sdk::StateId(0));
    EXPECT_EQ(states.FindId<velk::sdk::StateId>("Dup"), velk::sdk::StateId(1));
    EXPECT_EQ(states.FindId<velk::sdk::StateId>(""), velk::sdk::StateId(3));
    int value = 0;
    ASSERT_FALSE(states.GetValue("DUP", value));
    EXPECT_EQ(value, 1);

    LogCapture log(velk::log::kError);
    // Building the set has already sent requests, so the check compares counts before and after
    // instead of expecting zero.
    const std::size_t before = VendorRequests();
    EXPECT_EQ(states.GetValue("dup", value), std::errc::invalid_argument);
    EXPECT_EQ(states.SetValue("DUP ", 1), std::errc::invalid_argument);
    EXPECT_EQ(VendorRequests(), before);  // nothing sent for an unknown name
    EXPECT_EQ(log.Count(velk::log::kError, "state 'dup' is not recognized by the device."), 1u);
    EXPECT_EQ(log.Count(velk::log::kError, "state 'DUP ' is not recognized by the device."), 1u);
}

// A board without items is valid: the sets are built without error and hold no names. Each lookup
// then fails with invalid_argument, including the empty name, which is found only if the device
// lists such an item.
TEST_F(ItemsTest, EmptyListsGiveEmptySetsAndEveryLookupFails) {
    UsbDevice& device = Open();
    const Commands commands(device);
    const Monitors monitors(device);
    const Versions versions(device);
    EXPECT_TRUE(commands.Names().empty());
    LogCapture log(velk::log::kError);
    EXPECT_EQ(commands.Invoke(""), std::errc::invalid_argument);
    float f = 0;
    EXPECT_EQ(monitors.GetValue("TEMP", f), std::errc::invalid_argument);
    std::string text;
    EXPECT_EQ(versions.GetValue("FX3_FW", text), std::errc::invalid_argument);
    EXPECT_EQ(log.Count(velk::log::kError, "command '' is not recognized by the device."), 1u);
    EXPECT_EQ(log.Count(velk::log::kError, "monitor 'TEMP' is not recognized by the device."), 1u);
    EXPECT_EQ(log.Count(velk::log::kError, "component 'FX3_FW' is not recognized by the device."), 1u);
}

TEST_F(ItemsTest, AFailingNameRequestEndsTheConstruction) {
    for (const char* name : {"S0", "S1", "S2", "S3"})
        items_->AddState(name, 1, {1, 2});
    // The name of state 2 is refused with the firmware status "bad index".
    firmware_->SetHook([](const velk::emu::Setup& setup, std::span<std::uint8_t>) -> std::optional<fw::Answer> {
        // wValue 1 together with wIndex 2 picks out the name request for the third state. For
        // everything else the hook returns nullopt, which leaves the answer to the normal tables,
        // so the names of S0 and S1 are still delivered.
        if (setup.bRequest == fw::kStateRequest && setup.wValue == 1 && setup.wIndex == 2)
            return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kBadIndex));
        return std::nullopt;
    });
    UsbDevice& device = Open();
    // The constructor has no error code to return, so a failed name request comes out as an
    // exception and no set with a partial list exists.
    try {
        const States states(device);
        ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text.starts_with("firmware: ")) << text;
        // The prefix is the name of the error category; some description has to follow it.
        EXPECT_GT(text.size(), std::string("firmware: ").size());
    }
}

TEST_F(ItemsTest, CommandsLogAndSendTheirData) {
    items_->AddCommand("RESET");
    items_->AddCommand("SETUP");
    // The pattern repeats every 256 bytes, so the last byte of a 1024-byte block is 1023 mod 256 =
    // 255. The zero-filled buffer would show a transfer that stopped short.
    items_->AddCommand("READ", [](const velk::emu::Setup&, std::span<std::uint8_t> data) {
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<std::uint8_t>(i);
        return fw::Answer::Done(data.size());
    });
    items_->AddCommand("TPX_CHIP_INFO", [](const velk::emu::Setup&, std::span<std::uint8_t> data) {
        // Multi-byte fields are high byte first: 0x03E8 is 1000, and 0xFF38 read as a signed
        // 16-bit value is 65336 - 65536 = -200.
        const std::uint8_t record[8] = {3, 2, 0x03, 0xE8, 0, 0xFF, 0x38, 0};  // Tpx3, CdTe, 1000 um, -200 V
        // The requested length may be shorter than the record, so the copy is limited to the
        // smaller of the two.
        std::copy_n(record, std::min<std::size_t>(8, data.size()), data.begin());
        return fw::Answer::Done(std::min<std::size_t>(8, data.size()));
    });
    items_->AddCommand("BROKEN", [](const velk::emu::Setup&, std::span<std::uint8_t>) {
        return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kTimeout));
    });
    UsbDevice& device = Open();
    const Commands commands(device);
    LogCapture log(velk::log::kInfo);

    ASSERT_FALSE(commands.Invoke("RESET"));
    const std::array<std::uint8_t, 12> payload = {0x60, 0, 0x1E, 0, 8, 4, 0x19, 0, 2, 0, 2, 0};
    ASSERT_FALSE(commands.InvokeOut("SETUP", payload));
    EXPECT_EQ(items_->Command("SETUP")->last_data, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    std::array<std::uint8_t, 1024> block{};
    ASSERT_FALSE(commands.InvokeIn("READ", block));
    EXPECT_EQ(block[1023], static_cast<std::uint8_t>(1023));

    FeChipInfo info;
    ASSERT_FALSE(commands.InvokeIn("TPX_CHIP_INFO", info));
    EXPECT_EQ(info.GetChipType(), ChipType::Tpx3);
    EXPECT_EQ(info.GetThickness(), 1000);
    EXPECT_EQ(info.GetRecBias(), -200);
    // Every argument is set explicitly so that the comparison with the copy can show a failed
    // InvokeIn left the caller's record alone.
    FeChipInfo untouched(ChipType::Tpx2, velk::usb::vendor_cmd::command::Material::Si, 300,
                         velk::usb::vendor_cmd::command::Coating::None, 100);
    const FeChipInfo copy = untouched;
    const std::error_code ec = commands.InvokeIn("BROKEN", untouched);
    // The firmware's timeout status is compared with the generic timed_out condition, so callers
    // need not know the firmware's own status values.
    EXPECT_EQ(ec, std::errc::timed_out) << ec.category().name() << ": " << ec.message();
    EXPECT_EQ(untouched, copy);

    // BROKEN is in the list as well: the line reports that a command was invoked, not that it
    // succeeded.
    for (const char* name : {"RESET", "SETUP", "READ", "TPX_CHIP_INFO", "BROKEN"})
        EXPECT_EQ(log.Count(velk::log::kInfo, std::string("Command ") + name + " invoked."), 1u) << name;
}

TEST_F(ItemsTest, StatesLogChangesBeforeTheRequest) {
    items_->AddState("BIAS", 10, {1, 200});
    // The callback refuses each write to this state, which gives an error from the firmware and
    // not from the lookup.
    items_->AddState("LOCKED", 5, {1, 9}, true, [](int) { return fw::DeviceError::Firmware(fw::status::kNotIdle); });
    UsbDevice& device = Open();
    const States states(device);
    LogCapture log(velk::log::kInfo);

    ASSERT_FALSE(states.SetValue("BIAS", 150));
    int value = 0;
    ASSERT_FALSE(states.GetValue("BIAS", value));
    EXPECT_EQ(value, 150);
    velk::range::Range<int> limits;
    ASSERT_FALSE(states.GetLimits("BIAS", limits));
    EXPECT_EQ(limits, velk::range::Range<int>(1, 200));

    // 7 lies inside the limits 1 to 9, so the refusal can only come from the callback.
    const std::error_code refused = states.SetValue("LOCKED", 7);
    EXPECT_TRUE(refused);
    EXPECT_STREQ(refused.category().name(), "firmware");
    EXPECT_EQ(log.Count(velk::log::kInfo, "State LOCKED set to 7."), 1u);  // logged although it failed
    EXPECT_EQ(log.Count(velk::log::kInfo, "State BIAS set to 150."), 1u);
    EXPECT_EQ(log.CountAny("State BIAS set to"), 1u);  // reads log nothing
}

// An unsigned range holds each bound truncated toward zero and kept within 0..4294967295, so the
// minimum never exceeds the maximum.
TEST_F(ItemsTest, MonitorRangesConvertToUnsignedWithoutWrapping) {
    // -1.5 would truncate to -1 and is held at 0, while 300.7 becomes 300. In HUGE both bounds
    // exceed 4294967295 and meet at that value. PLAIN shows truncation instead of rounding: 1.9
    // and 7.9 give 1 and 7. Limiting has to come before the cast, since converting an out-of-range
    // float to unsigned is undefined in C++.
    items_->AddMonitor("NEG", 1.0f, {-1.5f, 300.7f});
    items_->AddMonitor("HUGE", 1.0f, {5e9f, 6e9f});
    items_->AddMonitor("PLAIN", 2.25f, {1.9f, 7.9f});
    UsbDevice& device = Open();
    const Monitors monitors(device);

    velk::range::Range<unsigned> range;
    ASSERT_FALSE(monitors.GetRange("NEG", range));
    EXPECT_EQ(range, velk::range::Range<unsigned>(0, 300));
    ASSERT_FALSE(monitors.GetRange("HUGE", range));
    EXPECT_EQ(range, velk::range::Range<unsigned>(4294967295u, 4294967295u));
    ASSERT_FALSE(monitors.GetRange("PLAIN", range));
    EXPECT_EQ(range, velk::range::Range<unsigned>(1, 7));

    // The float form returns the bounds as the device reports them, negative values and fractions
    // included.
    velk::range::Range<float> floats;
    ASSERT_FALSE(monitors.GetRange("NEG", floats));
    EXPECT_EQ(floats, velk::range::Range<float>(-1.5f, 300.7f));
    float value = 0;
    ASSERT_FALSE(monitors.GetValue("PLAIN", value));
    EXPECT_EQ(value, 2.25f);

    // A range that differs from the last result, so the check below shows that a failed lookup
    // does not write to the output.
    const velk::range::Range<unsigned> before(3, 4);
    range = before;
    EXPECT_EQ(monitors.GetRange("MISSING", range), std::errc::invalid_argument);
    EXPECT_EQ(range, before);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// Every emulated board publishes the item tables its board class loads.
TEST_F(DeviceCoreTest, EachBoardPublishesItsItemTables) {
    // Monitors are compared by number only, versions by their full names in order.
    struct Expected {
        BoardKind kind;
        std::string serial;
        std::size_t monitors;
        std::vector<std::string> versions;
    };
    const std::vector<Expected> boards = {
        {BoardKind::Vorn, "ITEMS001", 43, {"FX3_FW", "VORN", "BRASK", "TPX2"}},
        {BoardKind::HalvexTpx3, "ITEMS002", 26, {"FX3_FW", "Halvex", "ORVID"}},
        {BoardKind::HalvexTavin, "ITEMS003", 24, {"FX3_FW", "Halvex", "TAVIN"}},
        {BoardKind::Unsupported, "ITEMS004", 1, {"FX3_FW"}},
    };
    for (const Expected& b : boards)
        PlugReadout(b.kind, {.serial = b.serial});
    for (UsbDevice& device : Enumerate()) {
        // The info is read before the device is opened, because the serial is needed to find the
        // matching row.
        DeviceInfo info;
        ASSERT_FALSE(device.GetInfo(info));
        SCOPED_TRACE(info.serial);
        // The search result is dereferenced directly, which relies on the boards having been
        // plugged from this same table, so each serial has a row.
        const Expected& b =
            *std::find_if(boards.begin(), boards.end(), [&](const Expected& e) { return e.serial == info.serial; });
        ASSERT_FALSE(device.Open());
        const Commands commands(device);
        const States states(device);
        const Monitors monitors(device);
        const Versions versions(device);
        EXPECT_EQ(monitors.Names().size(), b.monitors);
        EXPECT_EQ(versions.Names(), b.versions);
        // The unsupported board has to build all four sets and match its counts, but it is not
        // expected to offer the items checked below.
        if (b.kind == BoardKind::Unsupported) continue;
        EXPECT_TRUE(commands.Contains("TPX_CHIP_INFO"));
        EXPECT_TRUE(commands.Contains("FLASH_INIT0"));
        EXPECT_TRUE(states.Contains("BIAS"));
        EXPECT_TRUE(states.Contains("TPX_SHUT_DUR"));
        FeChipInfo chip;
        ASSERT_FALSE(commands.InvokeIn("TPX_CHIP_INFO", chip));
        // Only the HalvexTpx3 board reports Tpx3; the HalvexTavin board reports Tpx2, as the Vorn
        // board does, so the product family alone does not tell the chip type.
        EXPECT_EQ(chip.GetChipType(), b.kind == BoardKind::HalvexTpx3 ? ChipType::Tpx3 : ChipType::Tpx2);
    }
}

}  // namespace
}  // namespace coretest
