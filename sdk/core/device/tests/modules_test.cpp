/*
 * Runs the SDK's connection, properties and AXI-Lite modules against one emulated read-out board.
 * The fixture plugs the board and takes the matching UsbDevice, still closed; each test builds its
 * module on that device and opens it through the link or directly. Unplugging, faults and register
 * contents are set on the emulator side through plugged_, and their effect is checked on the host
 * side. A std::error_code converts to true on failure, so ASSERT_FALSE around a call means that it
 * succeeded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support.hpp"
#include "velk/sdk/modules/axi_lite.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/usb_properties.hpp"

namespace coretest {
namespace {

namespace fw = velk::emu::firmware;
using velk::sdk::AxiAddress;

class ModulesTest : public DeviceCoreTest {
protected:
    void SetUp() override {
        DeviceCoreTest::SetUp();
        // The board has to be plugged before First() enumerates, since First() throws when it
        // finds no device.
        plugged_ = PlugReadout(BoardKind::HalvexTpx3, {.serial = "MODULE01"});
        usb_ = std::make_unique<UsbDevice>(First());
    }
    void TearDown() override {
        // The device goes first, because the base TearDown releases the USB context it was
        // enumerated from.
        usb_.reset();
        DeviceCoreTest::TearDown();
    }

    Plugged plugged_;
    std::unique_ptr<UsbDevice> usb_;
};

TEST_F(ModulesTest, TheLinkConnectsOnceAndNoticesADeviceThatIsGone) {
    velk::sdk::UsbLink link(*usb_);
    EXPECT_STREQ(link.Name(), "USB link");
    // Starts at the opposite of the expected answer, so the check proves that IsConnected wrote
    // it.
    bool connected = true;
    ASSERT_FALSE(link.IsConnected(connected));
    EXPECT_FALSE(connected);

    ASSERT_FALSE(link.Connect());
    EXPECT_TRUE(usb_->IsOpen());
    ASSERT_FALSE(link.IsConnected(connected));
    EXPECT_TRUE(connected);
    // A second Connect reports busy and must not close or replace the handle that is already open.
    EXPECT_EQ(link.Connect(), std::errc::device_or_resource_busy);  // stays open
    EXPECT_TRUE(usb_->IsOpen());

    plugged_.device->Unplug();
    connected = true;
    // A device that is gone is an answer, not an error: the call succeeds and sets the flag to
    // false.
    ASSERT_FALSE(link.IsConnected(connected));
    EXPECT_FALSE(connected);
    (void)link.Disconnect();
    EXPECT_FALSE(usb_->IsOpen());
}

TEST_F(ModulesTest, TheLinkReturnsOtherStatusFailures) {
    velk::sdk::UsbLink link(*usb_);
    ASSERT_FALSE(link.Connect());
    // In USB terms 0x82 is a standard device-to-host request addressed to an endpoint; requests of
    // this type now fail with EPROTO.
    plugged_.device->AddFault(velk::emu::Fault::ErrorStatus(-EPROTO).OnRequest({.bmRequestType = 0x82}));
    bool connected = false;
    // Unlike an unplugged device, this failure comes back as an error and the output keeps its
    // earlier value.
    const std::error_code ec = link.IsConnected(connected);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(connected);  // untouched
    ASSERT_FALSE(link.Disconnect());
    EXPECT_FALSE(usb_->IsOpen());
}

TEST_F(ModulesTest, PropertiesNeedAnOpenDevice) {
    velk::sdk::UsbDeviceProperties properties(*usb_);
    EXPECT_STREQ(properties.Name(), "Device properties");
    DeviceInfo info;
    // A marker that shows whether a failed GetInfo writes to its output.
    info.serial = "untouched";
    LogCapture log(velk::log::kWarning);
    EXPECT_EQ(properties.GetInfo(info), std::errc::io_error);
    EXPECT_EQ(log.Count(velk::log::kWarning, "Cannot read info, device is not opened."), 1u);
    EXPECT_EQ(info.serial, "untouched");

    ASSERT_FALSE(usb_->Open());
    // The same properties object works once the device is open, so it need not be rebuilt after
    // Open.
    ASSERT_FALSE(properties.GetInfo(info));
    EXPECT_EQ(info.serial, "MODULE01");
    EXPECT_EQ(info.version, "3.03");
    EXPECT_EQ(info.product, "Halvex read-out board (Timepix3)");
}

TEST_F(ModulesTest, AxiRegistersAreReadAndWritten) {
    plugged_.board->axi->Map(0x40000010, 0xCAFE0001);
    // The false makes this register refuse writes; its value 7 differs from the 1 written later,
    // so a write that slipped through would show.
    plugged_.board->axi->Map(0x40000014, 7, false);
    ASSERT_FALSE(usb_->Open());
    velk::sdk::AxiLite axi(*usb_);
    EXPECT_STREQ(axi.Name(), "AXILite bus");

    std::uint32_t value = 0;
    ASSERT_FALSE(axi.ReadRegister(AxiAddress(0x40000010), value));
    EXPECT_EQ(value, 0xCAFE0001u);
    ASSERT_FALSE(axi.WriteRegister(AxiAddress(0x40000010), 0x12345678));
    // Read from the board's own bus rather than through the module, which proves that the write
    // arrived there.
    EXPECT_EQ(plugged_.board->axi->Read(0x40000010), 0x12345678u);

    const std::error_code unmapped = axi.ReadRegister(AxiAddress(0x50000000), value);
    // The category tells a refusal by the AXI bus from a USB transfer error, which would carry
    // another category.
    EXPECT_STREQ(unmapped.category().name(), "axi");
    EXPECT_EQ(unmapped.value(), fw::status::kAxiDecodeError);
    const std::error_code read_only = axi.WriteRegister(AxiAddress(0x40000014), 1);
    EXPECT_STREQ(read_only.category().name(), "axi");
    EXPECT_EQ(plugged_.board->axi->Read(0x40000014), 7u);
}

}  // namespace
}  // namespace coretest
