#pragma once

// Chip-module tests: one emulated board with a Timepix2 or Timepix3 chip behind the real libusb,
// the opened device with its item sets, and a capture of the log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/usb/device.hpp"

namespace chiptest {

namespace emu = velk::emu::firmware::chips;

using LogCapture = velk::testing::LogCapture;

// An opened board with one emulated chip of type ChipModel.
template <typename ChipModel>
class ChipBoardTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void SetUp() override {
        velk::emu::BusTest::SetUp();
        chip = std::make_shared<ChipModel>();
        board = std::make_shared<emu::ChipBoard>(chip);
        emu_device = PlugModel(board);
        context = velk::testing::MakeUsbContext();
        device = velk::testing::OpenOnlyBoard(*context);
        commands = std::make_unique<velk::sdk::Commands>(*device);
        states = std::make_unique<velk::sdk::States>(*device);
        monitors = std::make_unique<velk::sdk::Monitors>(*device);
    }

    void TearDown() override {
        commands.reset();
        states.reset();
        monitors.reset();
        if (device) (void)device->Close();
        device.reset();
        context.reset();
        velk::emu::BusTest::TearDown();
    }

    // A failing command: the firmware refuses it with a Timepix error.
    void FailCommand(const std::string& name) {
        board->items->SetCommandHandler(name, [](const velk::emu::Setup&, std::span<std::uint8_t>) {
            return velk::emu::firmware::Answer::Refuse(velk::emu::firmware::DeviceError::Timepix(7));
        });
    }

    std::shared_ptr<ChipModel> chip;
    std::shared_ptr<emu::ChipBoard> board;
    std::shared_ptr<velk::emu::Device> emu_device;
    std::unique_ptr<velk::usb::device::UsbContext> context;
    std::shared_ptr<velk::usb::device::UsbDevice> device;
    std::unique_ptr<velk::sdk::Commands> commands;
    std::unique_ptr<velk::sdk::States> states;
    std::unique_ptr<velk::sdk::Monitors> monitors;
    LogCapture log;
};

}  // namespace chiptest
