#include "board_fixture.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/boards/vorn.hpp"
#include "velk/sdk/locator.hpp"
#include "velk/sdk/lua_state.hpp"

namespace capitest {

velksdk_dev_ctx* BoardCapiTest::OpenBoard(boards::BoardKind kind, const char* serial) {
    board_ = PlugReadout(kind, serial);
    velksdk_dev_ctx* handle = NewContext((std::string("usb:sn:") + serial).c_str());
    velk::sdk::Context& context = ContextOf(handle);
    if (context.Lua()->RunUserScript("Std.sleep = function(s) end")) throw std::runtime_error("Lua state");

    if (!usb_) usb_ = velk::testing::MakeUsbContext();
    std::vector<velk::usb::device::UsbDevice> found = velk::testing::EnumerateBoards(*usb_);
    if (found.empty()) throw std::runtime_error("no emulated board");
    auto usb = std::make_shared<velk::usb::device::UsbDevice>(std::move(found.front()));
    velk::usb::device::DeviceInfo info;
    velk::sdk::VelkDeviceId identity{};
    if (velk::sdk::InspectDevice(*usb, info, identity)) throw std::runtime_error("inspection failed");
    std::unique_ptr<velk::sdk::SdkDevice> device;
    switch (kind) {
        case boards::BoardKind::Vorn: device = std::make_unique<velk::sdk::Vorn>(usb, info); break;
        case boards::BoardKind::HalvexTpx3: device = std::make_unique<velk::sdk::HalvexTpx3>(usb, info); break;
        case boards::BoardKind::HalvexTavin: device = std::make_unique<velk::sdk::HalvexTavin>(usb, info); break;
        default: throw std::runtime_error("no board class");
    }
    if (context.Lua()->ShareUsbDevice(usb)) throw std::runtime_error("sharing the device");
    context.UseDevice(std::move(device));
    EXPECT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    return handle;
}

velksdk_dev_ctx* BoardCapiTest::OpenPowered(boards::BoardKind kind, const char* serial) {
    velksdk_dev_ctx* handle = OpenBoard(kind, serial);
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    return handle;
}

}  // namespace capitest
