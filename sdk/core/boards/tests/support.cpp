/*
 * Opens an emulated board over the real USB stack the way a device context would, so that tests
 * run against the real board classes. Plug puts the board on the bus with its power-good readings
 * set; Build enumerates it, picks the class by identity, connects and loads the items; Open adds
 * the prologue, and Close runs the epilogue and destroys the board. Failures are armed between
 * these steps, in the USB hook or in a command handler. The context owns the board, while usb_
 * keeps a share of the device that tests use to check for leftover owners.
 */
#include "support.hpp"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/boards/vorn.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/testing/usb_board.hpp"

namespace boardstest {

// Users go before what they use: the context with the board and its share of the device, the
// device, the USB context it came from, then the emulated side.
void BoardTest::TearDown() {
    context_.reset();
    usb_.reset();
    usb_context_.reset();
    emu_.reset();
    readout_.reset();
    BusTest::TearDown();
}

emu_boards::ReadoutBoard& BoardTest::Plug(BoardKind kind, BoardOptions options) {
    readout_ = emu_boards::MakeBoard(kind, std::move(options));
    for (const auto& monitor : readout_->items->Monitors())
        if (monitor.name.starts_with("PG_")) readout_->items->SetMonitorValue(monitor.name, 1.0f);
    readout_->SetHook([this](const velk::emu::Setup& setup, std::span<std::uint8_t> data) {
        return Intercept(setup, data);
    });
    emu_ = bus().Plug(readout_);
    return *readout_;
}

void BoardTest::RefuseRequest(std::uint8_t request, unsigned times) {
    std::lock_guard lock(hook_mutex_);
    refused_[request] = times;
}

void BoardTest::RefuseFirstInvocation(const std::string& command) {
    namespace fw = velk::emu::firmware;
    // The handler may be copied, so the flag is shared between copies. exchange returns the old
    // value: false on the first call, which is refused, and true from then on, which reports
    // success without doing any work.
    auto refused = std::make_shared<std::atomic<bool>>(false);
    readout_->items->SetCommandHandler(command, [refused](const velk::emu::Setup&, std::span<std::uint8_t>) {
        if (!refused->exchange(true)) return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kTimeout));
        return fw::Answer::Done();
    });
}

void BoardTest::LeavePowered() {
    for (const char* name : {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3", "DDR_PWR_EN", "GPIF_EN", "MAIN_CLK", "DETECTOR_EN",
                             "FRONTEND_EN", "CHIP_EN", "TPX_1V2"})
        readout_->items->SetStateValue(name, 1);
}

// Decides about a request before the board answers it. An empty result hands the request on; with
// times at 2, the first two matching requests are refused while the count falls to 0, and the
// third reaches the board. The lock covers the count because a test may arm it while requests are
// being served.
std::optional<velk::emu::firmware::Answer> BoardTest::Intercept(const velk::emu::Setup& setup,
                                                                std::span<std::uint8_t>) {
    namespace fw = velk::emu::firmware;
    std::lock_guard lock(hook_mutex_);
    if (auto it = refused_.find(setup.bRequest); it != refused_.end() && it->second > 0) {
        --it->second;
        return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kTimeout));
    }
    return std::nullopt;
}

std::error_code BoardTest::Build(const std::string& text, bool load_items) {
    const velk::sdk::UsbLocator locator(text);
    context_ = std::make_unique<velk::sdk::Context>(locator);
    // Power-good waits of the scripts cost no time.
    if (const std::error_code ec = context_->Lua()->RunUserScript("Std.sleep = function(s) end")) return ec;
    if (!usb_context_) usb_context_ = velk::testing::MakeUsbContext();

    std::vector<velk::usb::device::UsbDevice> devices = velk::testing::EnumerateBoards(*usb_context_);
    std::unique_ptr<velk::usb::device::UsbDevice> found;
    if (locator.by_serial) {
        for (auto& device : devices) {
            velk::usb::device::DeviceInfo info;
            if (!device.GetInfo(info) && info.serial == locator.value) {
                found = std::make_unique<velk::usb::device::UsbDevice>(std::move(device));
                break;
            }
        }
    } else if (const unsigned long index = std::stoul(locator.value); index < devices.size()) {
        found = std::make_unique<velk::usb::device::UsbDevice>(std::move(devices[index]));
    }
    if (!found) return std::make_error_code(std::errc::no_such_device);
    usb_ = std::shared_ptr<velk::usb::device::UsbDevice>(std::move(found));

    velk::usb::device::DeviceInfo info;
    if (const std::error_code ec = velk::sdk::InspectDevice(*usb_, info, identity_)) return ec;
    std::unique_ptr<SdkDevice> board;
    switch (identity_) {
        case 3:
        case 6:
        case 7:
        case 10: board = std::make_unique<velk::sdk::Vorn>(usb_, info); break;
        case 8: board = std::make_unique<velk::sdk::HalvexTpx3>(usb_, info); break;
        case 9: board = std::make_unique<velk::sdk::HalvexTavin>(usb_, info); break;
        default: return std::make_error_code(std::errc::not_supported);
    }
    context_->UseDevice(std::move(board));

    auto* link = Board().FirstModule<velk::sdk::IDeviceConnection>();
    if (link == nullptr) throw std::runtime_error("the board has no connection module");
    // Starts as true, so a query that left it untouched would end in a refusal and not be taken
    // for a closed link.
    bool connected = true;
    if (const std::error_code ec = link->IsConnected(connected)) return ec;
    if (connected) return std::make_error_code(std::errc::device_or_resource_busy);
    if (const std::error_code ec = link->Connect()) return ec;
    if (const std::error_code ec = context_->Lua()->ShareUsbDevice(usb_)) return ec;
    if (!load_items) return {};
    return Board().LoadItems(*context_->Lua());
}

std::error_code BoardTest::Open(const std::string& locator) {
    if (const std::error_code ec = Build(locator)) return ec;
    return Board().Prologue();
}

// Does nothing when no board was built or it was closed before. The epilogue runs while the board
// is still connected, and Lua's share is removed before the board is dropped so that the device
// can be released. The epilogue's error is kept and returned after the cleanup.
std::error_code BoardTest::Close() {
    if (!context_ || context_->Device() == nullptr) return {};
    const std::error_code result = Board().Epilogue();
    if (auto* link = Board().FirstModule<velk::sdk::IDeviceConnection>()) (void)link->Disconnect();
    context_->Lua()->RemoveDevices();
    context_->DropDevice();
    return result;
}

// The reference is good only while the board lives, so it must not be kept past Close.
IPowerControl& BoardTest::Unit(const std::string& name) {
    for (IPowerControl* unit : Board().ModulesOfType<IPowerControl>())
        if (unit->Name() == name) return *unit;
    throw std::runtime_error("no power unit " + name);
}

bool BoardTest::Powered(const std::string& name) {
    bool powered = false;
    if (Unit(name).IsPowered(powered)) throw std::runtime_error("power state of " + name + " unreadable");
    return powered;
}

}  // namespace boardstest
