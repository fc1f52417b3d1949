#pragma once

// Test support for the power side: a PowerBoard behind the real libusb, the SDK's USB context and
// the opened device, and a capture of the log lines.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/emu/firmware/power/power_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/usb/device.hpp"

namespace powertest {

namespace emu_power = velk::emu::firmware::power;

using LogCapture = velk::testing::LogCapture;

class PowerBoardTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void TearDown() override {
        device_.reset();
        context_.reset();
        emu_.reset();
        board_.reset();
        BusTest::TearDown();
    }

    void PlugBoard(emu_power::BoardKind kind) { PlugBoard(kind, emu_power::PowerBoard::DefaultOptions(kind)); }
    void PlugBoard(emu_power::BoardKind kind, const emu_power::PowerBoard::Options& options) {
        board_ = std::make_shared<emu_power::PowerBoard>(kind, options);
        emu_ = bus().Plug(board_);
    }

    std::shared_ptr<velk::usb::device::UsbDevice> SharedDevice() {
        if (device_) return device_;
        if (!context_) context_ = velk::testing::MakeUsbContext();
        device_ = velk::testing::OpenFirstBoard(*context_);
        return device_;
    }
    velk::usb::device::UsbDevice& Device() { return *SharedDevice(); }
    // Closes the SDK's device (the board keeps its state).
    void CloseDevice() {
        device_.reset();
        context_.reset();
    }

    std::shared_ptr<emu_power::PowerBoard> board_;
    std::shared_ptr<velk::emu::Device> emu_;

private:
    std::unique_ptr<velk::usb::device::UsbContext> context_;
    std::shared_ptr<velk::usb::device::UsbDevice> device_;
};

}  // namespace powertest
