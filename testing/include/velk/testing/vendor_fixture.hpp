#pragma once

// Emulator-backed fixture of the vendor-command tests: the generic test board behind the real
// libusb, the SDK's USB context and the opened device, and a capture of the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velk/emu/firmware/test_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"

namespace vendortest {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr std::chrono::duration<double> kTimeout{10.0};

using LogCapture = velk::testing::LogCapture;

// Waits (bounded) until the condition holds; the bound only keeps a failing test from hanging.
using velk::testing::WaitFor;

using velk::testing::CountThreads;
using velk::testing::ThreadCountReaches;

class VendorTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void SetUp() override;
    void TearDown() override;

    // The description of the board the suite plugs.
    virtual velk::emu::DeviceSpec Spec() const { return velk::emu::DeviceSpec::Default(); }
    // The board the suite plugs (built from Spec()).
    virtual std::shared_ptr<velk::emu::firmware::TestBoard> MakeBoard() const {
        return std::make_shared<velk::emu::firmware::TestBoard>(Spec());
    }

    // The opened SDK device (opened on first use).
    velk::usb::device::UsbDevice& Device() { return *SharedDevice(); }
    std::shared_ptr<velk::usb::device::UsbDevice> SharedDevice();
    void ReleaseSdk();

    // Control transfers since the last ClearJournal (the device's own record).
    std::vector<velk::emu::JournalEntry> Controls() const { return emu_->GetJournal().Controls(); }
    void ClearJournal() { emu_->GetJournal().Clear(); }
    // The vendor control requests since the last ClearJournal, in order.
    std::vector<velk::emu::JournalEntry> VendorRequests() const;
    std::size_t ErrorReads() const;  // requests 0x00 among them

public:
    std::shared_ptr<velk::emu::firmware::TestBoard> board_;
    std::shared_ptr<velk::emu::Device> emu_;

private:
    std::unique_ptr<velk::usb::device::UsbContext> context_;
    std::shared_ptr<velk::usb::device::UsbDevice> device_;
};

}  // namespace vendortest
