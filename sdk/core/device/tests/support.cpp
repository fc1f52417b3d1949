/*
 * Implements the fixture that puts emulated boards behind the SDK's USB layer. The lookups by
 * locator, by position and by serial each start from a fresh Enumerate(), which goes through one
 * lazily created USB context. Boards are therefore plugged first and looked up afterwards. Devices
 * leave these functions by move, and the rest of the enumerated list is destroyed on return.
 * TearDown drops the context before the emulated bus is taken down.
 */
#include "support.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include "velk/testing/files.hpp"
#include "velk/testing/usb_board.hpp"

namespace coretest {
ScopedWorkingDir::ScopedWorkingDir(const std::string& dir) : previous_(std::filesystem::current_path()) {
    // The old path is already stored here. If this throws, the destructor does not run and the
    // directory is unchanged. The setting applies to the whole process, not just to this thread.
    std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed return to the old
    // folder is ignored.
    std::filesystem::current_path(previous_, ec);
}

std::string MakeTempDir(const std::string& name) {
    return velk::testing::MakeTestTempDir("velk_core_device", name).string();
}

void DeviceCoreTest::TearDown() {
    ReleaseSdk();
    velk::emu::BusTest::TearDown();
}

DeviceCoreTest::Plugged DeviceCoreTest::PlugReadout(BoardKind kind, BoardOptions options) {
    auto board = boards::MakeBoard(kind, std::move(options));
    auto device = bus().Plug(board);
    // The board is the same object the bus received, so a test can change its registers while the
    // device is plugged.
    return {board, device};
}

velk::usb::device::UsbContext& DeviceCoreTest::UsbContext() {
    // Later calls reuse this context until ReleaseSdk() resets it; references obtained before that
    // are then dangling.
    if (!context_) context_ = velk::testing::MakeUsbContext();
    return *context_;
}

std::vector<UsbDevice> DeviceCoreTest::Enumerate() { return velk::testing::EnumerateBoards(UsbContext()); }

std::variant<UsbDevice, std::error_code> DeviceCoreTest::FindByLocator(const velk::sdk::UsbLocator& locator) {
    std::vector<UsbDevice> devices = Enumerate();
    if (locator.by_serial) {
        for (UsbDevice& device : devices) {
            DeviceInfo info;
            // An error here means the texts could not be read; the device is skipped and the
            // search goes on.
            if (device.GetInfo(info)) continue;
            if (info.serial == locator.value) return std::move(device);
        }
    } else {
        // std::stoul throws when the value does not begin with a number, as with an empty value or
        // x, and stops at the first non-digit, so 4a selects index 4.
        const unsigned long index = std::stoul(locator.value);
        // With two devices, index 1 gives the second one and index 2 falls through to the error
        // below.
        if (index < devices.size()) return std::move(devices[index]);
    }
    return std::make_error_code(std::errc::no_such_device);
}

UsbDevice DeviceCoreTest::First() {
    std::vector<UsbDevice> devices = Enumerate();
    if (devices.empty()) throw std::runtime_error("no emulated board found");
    return std::move(devices.front());
}

std::vector<std::string> DeviceCoreTest::SerialsInOrder() {
    std::vector<std::string> serials;
    for (UsbDevice& device : Enumerate()) {
        DeviceInfo info;
        // Throws instead of skipping, so that position i of the result stays device i of the
        // enumeration.
        if (device.GetInfo(info)) throw std::runtime_error("cannot read a device's texts");
        serials.push_back(info.serial);
    }
    return serials;
}

// The emulator notices a closed handle shortly after the host closed it.
bool DeviceCoreTest::AllClosed(const std::shared_ptr<velk::emu::Device>& device) {
    return WaitFor([&] { return device->OpenHandles() == 0; });
}

void DeviceCoreTest::ReleaseSdk() { context_.reset(); }

}  // namespace coretest
