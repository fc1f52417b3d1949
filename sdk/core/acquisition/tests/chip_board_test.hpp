#pragma once

// The shared set-up of the acquisition tests: an emulated chip board behind the real libusb,
// plugged and opened, with the shutter duration state at hand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include "velk/emu/firmware/chips/timepix_chip.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace acqtest {

// How long a test waits for what it expects; only against a hang.
inline constexpr std::chrono::duration<double> kLong{velk::testing::kWaitBound};

template <typename Chip>
class ChipBoardTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    // Plugs the board of `chip` and opens it.
    void SetUp() override {
        velk::emu::BusTest::SetUp();
        board = std::make_shared<velk::emu::firmware::chips::ChipBoard>(chip);
        plugged = PlugModel(board);
        context = velk::testing::MakeUsbContext();
        device = velk::testing::OpenOnlyBoard(*context);
    }
    // Closes the device and releases the context; what uses the device is released before.
    void CloseBoard() {
        if (device) (void)device->Close();
        device.reset();
        context.reset();
    }
    // The shutter duration in ticks of the chip's clock.
    std::error_code SetDuration(std::uint32_t ticks) {
        namespace vc = velk::usb::vendor_cmd;
        return vc::state::SetValue(*device, vc::state::StateId(*board->items->StateId("TPX_SHUT_DUR")),
                                   static_cast<int>(ticks), std::chrono::duration<double>(2.0));
    }

    std::shared_ptr<Chip> chip = std::make_shared<Chip>();
    std::shared_ptr<velk::emu::firmware::chips::ChipBoard> board;
    std::shared_ptr<velk::emu::Device> plugged;
    std::unique_ptr<velk::usb::device::UsbContext> context;
    std::shared_ptr<velk::usb::device::UsbDevice> device;
};

}  // namespace acqtest
