#pragma once

// Emulator-backed fixture of the device-core tests: emulated read-out boards behind the real
// libusb, the SDK's USB context, the device lookup by locator, and a capture of the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/sdk/locator.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"

namespace coretest {

namespace boards = velk::emu::firmware::boards;
using boards::BoardKind;
using boards::BoardOptions;
using velk::usb::device::DeviceInfo;
using velk::usb::device::UsbDevice;

using LogCapture = velk::testing::LogCapture;

// Waits (bounded) until the condition holds; the bound only keeps a failing test from hanging.
using velk::testing::WaitFor;

// Threads of this process with this name.
using velk::testing::CountThreads;
using velk::testing::ThreadCountReaches;

// Changes the working directory for its lifetime.
class ScopedWorkingDir {
public:
    explicit ScopedWorkingDir(const std::string& dir);
    ~ScopedWorkingDir();

private:
    std::string previous_;
};

// A fresh empty folder below the test's temporary directory.
std::string MakeTempDir(const std::string& name);

class DeviceCoreTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void TearDown() override;

    struct Plugged {
        std::shared_ptr<boards::ReadoutBoard> board;
        std::shared_ptr<velk::emu::Device> device;
    };
    Plugged PlugReadout(BoardKind kind, BoardOptions options = {});

    // The SDK's USB context (created on first use, after the boards are plugged).
    velk::usb::device::UsbContext& UsbContext();
    // The attached devices with the supported ids, in enumeration order.
    std::vector<UsbDevice> Enumerate();
    // The device a locator names, as the C interface finds it: by serial, the first device whose
    // serial text equals the value; by index, that position (std::stoul of the value). ENODEV
    // when nothing matches.
    std::variant<UsbDevice, std::error_code> FindByLocator(const velk::sdk::UsbLocator& locator);
    // The first attached device (closed).
    UsbDevice First();
    // The serial texts of the attached devices in enumeration order.
    std::vector<std::string> SerialsInOrder();
    // True once the host holds no handle of the emulated device any more.
    static bool AllClosed(const std::shared_ptr<velk::emu::Device>& device);

    void ReleaseSdk();

private:
    std::unique_ptr<velk::usb::device::UsbContext> context_;
};

}  // namespace coretest
