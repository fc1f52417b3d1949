// The named items against the emulated firmware: framing of every item request, decoding of the
// replies, and finding items by their exact names in the lists the device publishes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "velk/testing/vendor_fixture.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace vendortest {
namespace {

namespace vc = velk::usb::vendor_cmd;
namespace fw = velk::emu::firmware;
using UsbSetup = velk::emu::Setup;

// The reply of the emulated TPX_CHIP_INFO command. ValuesAndChipInfo expects it to deserialize to
// a Tpx3 chip of Si with thickness 300 (0x012C) and bias -120 (0xFF88 as a signed 16-bit number),
// so the bytes and those expectations change together.
const Bytes kChipInfo = {3, 1, 0x01, 0x2C, 0x00, 0xFF, 0x88, 0x00};

// Gives the emulated board a fixed set of commands, states, monitors and versions. An item's id is
// its position in the list of its kind, so the order of the Add calls in SetUp is part of the
// expectations: the tests address items by literal ids such as CmdId(1) for TPX_T0_SYNC.
class VendorItems : public VendorTest {
protected:
    void SetUp() override {
        VendorTest::SetUp();
        auto& items = *board_->items;
        items.AddCommand("TPX_CHIP_INFO", [](const UsbSetup& s, std::span<std::uint8_t> data) {
            if (!s.IsIn()) return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kInvalidParameter));
            // A host may ask for fewer or more bytes than there are; the smaller of the two
            // lengths is copied and reported.
            const std::size_t n = std::min(data.size(), kChipInfo.size());
            std::copy_n(kChipInfo.begin(), n, data.begin());
            return fw::Answer::Done(n);
        });
        items.AddCommand("TPX_T0_SYNC");
        // Extends the name before it, so a lookup that matched prefixes would mix the two up.
        items.AddCommand("TPX_T0_SYNC_EXT");
        items.AddState("TPX_SHUT_DUR", 4000, {1, 4000000});
        // The final false makes this state read-only; ValuesAndChipInfo relies on a write to it
        // being refused.
        items.AddState("TPX_CHIP_ID", 77, {-100, 100}, false);
        items.AddMonitor("TEMP_FPGA", 41.5f, {-40.0f, 125.0f});
        items.AddMonitor("VBIAS", -120.0f, {-300.0f, 0.0f});
        items.AddVersion("FIRMWARE", "3.83");
        items.AddVersion("FPGA", "2024.1");
    }

    // The names of one list as the device publishes them.
    template <typename Id>
    std::vector<std::string> Names(std::error_code (*count)(velk::usb::device::UsbDevice&, std::uint32_t&, vc::Timeout),
                                   std::error_code (*name)(velk::usb::device::UsbDevice&, Id, std::string&,
                                                           vc::Timeout)) {
        // Asks for the count and then for the name of each index below it. Id is deduced from the
        // name function, so one helper serves all four item kinds. n starts at 0, so a count call
        // that fails without storing anything yields an empty list.
        std::uint32_t n = 0;
        EXPECT_FALSE(count(Device(), n, kTimeout));
        std::vector<std::string> names;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string text;
            EXPECT_FALSE(name(Device(), Id(static_cast<std::uint16_t>(i)), text, kTimeout));
            names.push_back(text);
        }
        return names;
    }
};

// The position in the list is the id to send to the device. The comparison is exact in case and
// length, the first match wins, and nullopt stands for a name that is not there.
std::optional<std::uint16_t> Find(const std::vector<std::string>& names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::uint16_t>(i);
    return std::nullopt;
}

// Runs each item function once and compares the setup packet it puts on the bus, the data it
// sends, and whether it reads the device error afterwards.
TEST_F(VendorItems, RequestFraming) {
    struct Case {
        const char* name;
        std::function<std::error_code(velk::usb::device::UsbDevice&)> call;
        UsbSetup setup;
        Bytes out_data;
        // True where the call must be followed by a read of the device error. In the table these
        // are the invocations and the state write; the plain reads do without.
        bool error_read;
    };
    // The lambdas in the table capture these by reference and write their results here; this test
    // compares the requests, not the values.
    std::uint32_t count = 0;
    std::string text;
    int value = 0;
    float f = 0;
    velk::range::Range<int> limits;
    velk::range::Range<float> range;
    Bytes in8(8), out3 = {1, 2, 3};
    // A setup lists request type, request, value, index and length. 0xC0 is a vendor request to
    // the host and 0x40 one to the device; the request number selects the item kind, the value the
    // operation and the index the item id. In the state set case -2 + 0x10000 is 65534, or
    // 0x0000FFFE, which goes out low byte first as FE FF 00 00.
    const Case cases[] = {
        {"command count",
         [&](auto& d) { return vc::command::GetItemCount(d, count, kTimeout); },
         {0xC0, 0x01, 0, 0, 4},
         {},
         false},
        {"command name",
         [&](auto& d) { return vc::command::GetName(d, vc::command::CmdId(1), text, kTimeout); },
         {0xC0, 0x01, 1, 1, 33},
         {},
         false},
        {"invoke",
         [&](auto& d) { return vc::command::Invoke(d, vc::command::CmdId(1), kTimeout); },
         {0x40, 0x01, 2, 1, 0},
         {},
         true},
        {"invoke data out",
         [&](auto& d) { return vc::command::InvokeDataOut(d, vc::command::CmdId(2), out3, kTimeout); },
         {0x40, 0x01, 2, 2, 3},
         out3,
         true},
        {"invoke data in",
         [&](auto& d) { return vc::command::InvokeDataIn(d, vc::command::CmdId(0), in8, kTimeout); },
         {0xC0, 0x01, 2, 0, 8},
         {},
         true},
        {"version count",
         [&](auto& d) { return vc::version::GetItemCount(d, count, kTimeout); },
         {0xC0, 0x02, 0, 0, 4},
         {},
         false},
        {"version name",
         [&](auto& d) { return vc::version::GetName(d, vc::version::VersionId(1), text, kTimeout); },
         {0xC0, 0x02, 1, 1, 33},
         {},
         false},
        {"version string",
         [&](auto& d) { return vc::version::GetString(d, vc::version::VersionId(1), text, kTimeout); },
         {0xC0, 0x02, 2, 1, 33},
         {},
         false},
        {"state count",
         [&](auto& d) { return vc::state::GetItemCount(d, count, kTimeout); },
         {0xC0, 0x03, 0, 0, 4},
         {},
         false},
        {"state name",
         [&](auto& d) { return vc::state::GetName(d, vc::state::StateId(1), text, kTimeout); },
         {0xC0, 0x03, 1, 1, 33},
         {},
         false},
        {"state value",
         [&](auto& d) { return vc::state::GetValue(d, vc::state::StateId(0), value, kTimeout); },
         {0xC0, 0x03, 2, 0, 4},
         {},
         false},
        {"state set",
         [&](auto& d) { return vc::state::SetValue(d, vc::state::StateId(0), -2 + 0x10000, kTimeout); },
         {0x40, 0x03, 3, 0, 4},
         {0xFE, 0xFF, 0, 0},
         true},
        {"state limits",
         [&](auto& d) { return vc::state::GetLimits(d, vc::state::StateId(0), limits, kTimeout); },
         {0xC0, 0x03, 4, 0, 8},
         {},
         false},
        {"monitor count",
         [&](auto& d) { return vc::monitor::GetItemCount(d, count, kTimeout); },
         {0xC0, 0x05, 0, 0, 4},
         {},
         false},
        {"monitor name",
         [&](auto& d) { return vc::monitor::GetName(d, vc::monitor::MonitorId(1), text, kTimeout); },
         {0xC0, 0x05, 1, 1, 33},
         {},
         false},
        {"monitor value",
         [&](auto& d) { return vc::monitor::GetValue(d, vc::monitor::MonitorId(1), f, kTimeout); },
         {0xC0, 0x05, 2, 1, 4},
         {},
         false},
        {"monitor range",
         [&](auto& d) { return vc::monitor::GetRange(d, vc::monitor::MonitorId(1), range, kTimeout); },
         {0xC0, 0x05, 3, 1, 8},
         {},
         false},
    };
    // Called before the loop so that whatever the first access to the device may send is wiped by
    // ClearJournal and not counted for the first case.
    Device();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearJournal();
        EXPECT_FALSE(c.call(Device()));
        const auto requests = VendorRequests();
        ASSERT_EQ(requests.size(), c.error_read ? 2u : 1u);
        EXPECT_EQ(requests[0].setup, c.setup);
        if (!c.setup.IsIn()) {
            EXPECT_EQ(requests[0].data, c.out_data);
        }
        if (c.error_read) {
            // The error read is request 0 with value and index 0, and it asks for four bytes, the
            // size of a complete error reply.
            EXPECT_EQ(requests[1].setup, (UsbSetup{0xC0, 0x00, 0, 0, 4}));
        }
    }
}

TEST_F(VendorItems, ValuesAndChipInfo) {
    auto& d = Device();
    int value = 0;
    EXPECT_FALSE(vc::state::GetValue(d, vc::state::StateId(0), value, kTimeout));
    EXPECT_EQ(value, 4000);
    EXPECT_FALSE(vc::state::SetValue(d, vc::state::StateId(0), 123456, kTimeout));
    // Looks into the emulated board itself, which shows that the write arrived and not just that
    // the call reported success.
    EXPECT_EQ(board_->items->State("TPX_SHUT_DUR")->value, 123456);
    velk::range::Range<int> limits;
    EXPECT_FALSE(vc::state::GetLimits(d, vc::state::StateId(1), limits, kTimeout));
    EXPECT_EQ(limits, (velk::range::Range<int>{-100, 100}));
    // A read-only state refuses writes; an id beyond the list is refused by the device.
    const std::error_code ro = vc::state::SetValue(d, vc::state::StateId(1), 5, kTimeout);
    EXPECT_STREQ(ro.category().name(), "firmware");
    EXPECT_EQ(ro, std::errc::operation_not_supported);
    std::string name = "old";
    const std::error_code beyond = vc::state::GetName(d, vc::state::StateId(7), name, kTimeout);
    EXPECT_EQ(beyond.value(), 75);
    EXPECT_EQ(beyond.message(), "bad index value was passed in as parameter");
    EXPECT_EQ(beyond, std::errc::invalid_argument);

    float temp = 0;
    EXPECT_FALSE(vc::monitor::GetValue(d, vc::monitor::MonitorId(0), temp, kTimeout));
    // 41.5 has an exact binary form, so the float must come back unchanged and plain equality is
    // right.
    EXPECT_EQ(temp, 41.5f);
    velk::range::Range<float> range;
    EXPECT_FALSE(vc::monitor::GetRange(d, vc::monitor::MonitorId(1), range, kTimeout));
    EXPECT_EQ(range, (velk::range::Range<float>{-300.0f, 0.0f}));
    std::string text;
    EXPECT_FALSE(vc::version::GetString(d, vc::version::VersionId(1), text, kTimeout));
    EXPECT_EQ(text, "2024.1");

    // Filled with a value the reply does not contain, so bytes that were never written would not
    // pass for chip data.
    Bytes info(8, 0xEE);
    EXPECT_FALSE(vc::command::InvokeDataIn(d, vc::command::CmdId(0), info, kTimeout));
    const auto chip = vc::command::FeChipInfo::Deserialize(info);
    EXPECT_EQ(chip.GetChipType(), vc::command::ChipType::Tpx3);
    EXPECT_EQ(chip.GetMaterial(), vc::command::Material::Si);
    EXPECT_EQ(chip.GetThickness(), 300);
    EXPECT_EQ(chip.GetRecBias(), -120);
}

// Replaces the device's limit and range replies with chosen pairs, among them inverted ones and
// NaN, to see what range the host makes of them and how many requests it spends.
TEST_F(VendorItems, LimitAndRangeReplies) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct IntCase {
        int min, max;
        velk::range::Range<int> want;
        std::size_t requests;
    };
    // An inverted pair collapses onto its minimum: 5 and 2 become 5 to 5. The pairs 0, 10 and -3,
    // 0 are kept as sent but cost a second request, while 5, 2 takes one.
    for (const IntCase& c : {IntCase{0, 10, {0, 10}, 2}, IntCase{5, 2, {5, 5}, 1}, IntCase{-3, 0, {-3, 0}, 2}}) {
        // Captures the case by value, so the installed hook does not depend on the loop variable.
        // Returning nullopt leaves a request to the board's normal handling.
        board_->SetHook([c](const UsbSetup& s, std::span<std::uint8_t> data) -> std::optional<fw::Answer> {
            if (s.bRequest != 0x03 || s.wValue != 4) return std::nullopt;
            fw::wire::PutI32(data, 0, c.min);
            fw::wire::PutI32(data, 4, c.max);
            return fw::Answer::Done(8);
        });
        ClearJournal();
        velk::range::Range<int> got;
        EXPECT_FALSE(vc::state::GetLimits(Device(), vc::state::StateId(0), got, kTimeout));
        EXPECT_EQ(got, c.want) << c.min << "," << c.max;
        EXPECT_EQ(VendorRequests().size(), c.requests);
    }
    struct FloatCase {
        float min, max;
        float want_min, want_max;
        std::size_t requests;
    };
    // A NaN maximum is treated like an inverted pair, so 1 and NaN become 1 to 1. A NaN minimum is
    // kept and costs a second request.
    for (const FloatCase& c : {FloatCase{1.0f, nan, 1.0f, 1.0f, 1}, FloatCase{nan, 1.0f, nan, 1.0f, 2},
                               FloatCase{2.0f, -1.0f, 2.0f, 2.0f, 1}}) {
        board_->SetHook([c](const UsbSetup& s, std::span<std::uint8_t> data) -> std::optional<fw::Answer> {
            if (s.bRequest != 0x05 || s.wValue != 3) return std::nullopt;
            fw::wire::PutF32(data, 0, c.min);
            fw::wire::PutF32(data, 4, c.max);
            return fw::Answer::Done(8);
        });
        ClearJournal();
        velk::range::Range<float> got;
        EXPECT_FALSE(vc::monitor::GetRange(Device(), vc::monitor::MonitorId(0), got, kTimeout));
        // NaN compares unequal to itself, so an expected NaN needs isnan in place of EXPECT_EQ.
        if (std::isnan(c.want_min)) {
            EXPECT_TRUE(std::isnan(got.Min()));
        } else {
            EXPECT_EQ(got.Min(), c.want_min);
            EXPECT_EQ(got.Max(), c.want_max);
        }
        EXPECT_EQ(VendorRequests().size(), c.requests);
    }
}

TEST_F(VendorItems, LookupByExactName) {
    const auto commands = Names(&vc::command::GetItemCount, &vc::command::GetName);
    const auto states = Names(&vc::state::GetItemCount, &vc::state::GetName);
    const auto monitors = Names(&vc::monitor::GetItemCount, &vc::monitor::GetName);
    const auto versions = Names(&vc::version::GetItemCount, &vc::version::GetName);
    EXPECT_EQ(commands, (std::vector<std::string>{"TPX_CHIP_INFO", "TPX_T0_SYNC", "TPX_T0_SYNC_EXT"}));
    EXPECT_EQ(states, (std::vector<std::string>{"TPX_SHUT_DUR", "TPX_CHIP_ID"}));
    EXPECT_EQ(monitors, (std::vector<std::string>{"TEMP_FPGA", "VBIAS"}));
    EXPECT_EQ(versions, (std::vector<std::string>{"FIRMWARE", "FPGA"}));

    struct Case {
        std::string_view name;
        std::optional<std::uint16_t> id;
    };
    // Besides two exact names, the cases try wrong case, a mere prefix and a trailing space, all
    // of which must find nothing.
    for (const Case& c : {Case{"TPX_T0_SYNC", 1}, Case{"TPX_T0_SYNC_EXT", 2}, Case{"tpx_t0_sync", std::nullopt},
                          Case{"TPX_T0", std::nullopt}, Case{"TPX_T0_SYNC ", std::nullopt}}) {
        EXPECT_EQ(Find(commands, c.name), c.id) << c.name;
        EXPECT_EQ(board_->items->CommandId(c.name), c.id) << c.name;
    }
    // The id found by name reaches the item of that name.
    const auto id = Find(commands, "TPX_T0_SYNC_EXT");
    ASSERT_TRUE(id);
    EXPECT_FALSE(vc::command::Invoke(Device(), vc::command::CmdId(*id), kTimeout));
    EXPECT_EQ(board_->items->Command("TPX_T0_SYNC_EXT")->invocations, 1u);
    EXPECT_EQ(board_->items->Command("TPX_T0_SYNC")->invocations, 0u);
    const auto state = Find(states, "TPX_SHUT_DUR");
    ASSERT_TRUE(state);
    EXPECT_FALSE(vc::state::SetValue(Device(), vc::state::StateId(*state), 99, kTimeout));
    EXPECT_EQ(board_->items->State("TPX_SHUT_DUR")->value, 99);
    std::string text;
    EXPECT_FALSE(vc::version::GetString(Device(), vc::version::VersionId(*Find(versions, "FIRMWARE")), text, kTimeout));
    EXPECT_EQ(text, "3.83");
}

}  // namespace
}  // namespace vendortest
