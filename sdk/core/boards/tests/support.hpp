#pragma once

// Emulator-backed fixture of the board tests: an emulated read-out board behind the real libusb,
// opened the way the device context opens a device (locator, inspection with the boot-loader
// step, board class by identity, connection, item sets, prologue), and a capture of the log lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/sdk/context.hpp"
#include "velk/sdk/locator.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/usb/device.hpp"

namespace boardstest {

namespace emu_boards = velk::emu::firmware::boards;
using emu_boards::BoardKind;
using emu_boards::BoardOptions;
using velk::sdk::IPowerControl;
using velk::sdk::SdkDevice;
using LogCapture = velk::testing::LogCapture;

// The module names of a registry list, in id order.
template <typename T>
std::vector<std::string> Names(const SdkDevice& device) {
    std::vector<std::string> names;
    for (T* module : device.ModulesOfType<T>())
        names.emplace_back(module->Name());
    return names;
}

class BoardTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void TearDown() override;

    // Plugs an emulated board of this kind (its items may be changed before Open). Its rails report
    // power-good (the power-good monitors read 1), so the power scripts succeed.
    emu_boards::ReadoutBoard& Plug(BoardKind kind, BoardOptions options = {});
    // The next `times` vendor requests `request` are refused with a firmware time-out.
    void RefuseRequest(std::uint8_t request, unsigned times = 1);
    // The first invocation of the command from now on is refused with a firmware time-out.
    void RefuseFirstInvocation(const std::string& command);
    // Every switch of the power scripts on: the board is found powered when it is opened.
    void LeavePowered();

    // Finds the device the locator names, inspects it (loading the application when the boot loader
    // answers) and builds its board class; then shares the device with the Lua state, connects and
    // loads the item sets. The first failing step's error; the board is kept when it was built.
    std::error_code Build(const std::string& locator = "usb:ix:0", bool load_items = true);
    // Build, then the prologue.
    std::error_code Open(const std::string& locator = "usb:ix:0");
    // The closing steps of the device context: epilogue, disconnect, destruction (with the Lua
    // share of the device removed). Returns the epilogue's result.
    std::error_code Close();

    SdkDevice& Board() { return *context_->Device(); }
    template <typename T>
    T& BoardAs() {
        T* board = dynamic_cast<T*>(context_->Device());
        if (board == nullptr) throw std::runtime_error("the opened board has another class");
        return *board;
    }
    velk::sdk::Context& Ctx() { return *context_; }
    // The power unit of that name.
    IPowerControl& Unit(const std::string& name);
    bool Powered(const std::string& name);
    // The identity the inspection found.
    velk::sdk::VelkDeviceId Identity() const { return identity_; }

    std::shared_ptr<emu_boards::ReadoutBoard> readout_;
    std::shared_ptr<velk::emu::Device> emu_;
    std::shared_ptr<velk::usb::device::UsbDevice> usb_;
    LogCapture log_{velk::log::kDebug};

private:
    std::optional<velk::emu::firmware::Answer> Intercept(const velk::emu::Setup& setup, std::span<std::uint8_t> data);

    std::mutex hook_mutex_;
    std::map<std::uint8_t, unsigned> refused_;
    std::unique_ptr<velk::usb::device::UsbContext> usb_context_;
    std::unique_ptr<velk::sdk::Context> context_;
    velk::sdk::VelkDeviceId identity_ = 0;
};

}  // namespace boardstest
