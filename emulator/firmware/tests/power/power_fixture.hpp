/*
 * Runs a test's USB calls against an emulated board and records what the process logs meanwhile. A
 * test first plugs a board, which puts it on the emulated bus; the first request for the device
 * then starts the USB context, enumerates, and opens the first match, and later requests reuse it.
 * Closing drops the device and context but leaves the board plugged, so the next request connects
 * again to the same board state. The log capture is independent of this and gathers lines through
 * a callback under its own mutex.
 */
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
#include "velk/usb/device.hpp"

namespace powertest {

namespace emu_power = velk::emu::firmware::power;

// Collects the log lines of the process while it lives.
class LogCapture {
public:
    explicit LogCapture(int verbosity = velk::log::kDebug) {
        // The counter gives each capture its own callback id, so several can live at once and each
        // destructor removes only its own.
        static std::atomic<int> counter{0};
        id_ = "powertest-" + std::to_string(counter++);
        // The callback may run as soon as it is registered. The mutex and the line list already
        // exist by then, because members are built before the constructor body.
        velk::log::AddCallback(id_, &LogCapture::Fn, this, verbosity);
    }
    ~LogCapture() { velk::log::RemoveCallback(id_); }
    // The registered callback keeps the address of this object, so it must not be copied.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines at exactly this verbosity that contain the text.
    std::size_t Count(int verbosity, const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [v, line] : lines_)
            if (v == verbosity && line.find(text) != std::string::npos) ++n;
        return n;
    }
    bool Has(int verbosity, const std::string& text) const { return Count(verbosity, text) > 0; }
    std::vector<std::pair<int, std::string>> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The message texts that contain `text`, in order.
    std::vector<std::string> Matching(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [v, line] : lines_)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    // The callback is a plain function, so the object comes back through the user pointer. The
    // lock is needed because lines can come from other threads while a test reads them.
    static void Fn(void* user, const velk::log::Message& m) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(m.verbosity, m.message);
    }
    std::string id_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

class PowerBoardTest : public velk::emu::BusTest {
protected:
    // Releases from the host side inwards: the device goes before the context it was opened
    // through, then the emulated device and the board. The bus of the base class goes last because
    // the board was plugged into it.
    void TearDown() override {
        device_.reset();
        context_.reset();
        emu_.reset();
        board_.reset();
        BusTest::TearDown();
    }

    void PlugBoard(emu_power::BoardKind kind) { PlugBoard(kind, emu_power::PowerBoard::DefaultOptions(kind)); }
    void PlugBoard(emu_power::BoardKind kind, const emu_power::PowerBoard::Options& options) {
        // The fixture shares the board with the bus, so a test can inspect or change its state
        // while the SDK talks to it.
        board_ = std::make_shared<emu_power::PowerBoard>(kind, options);
        emu_ = bus().Plug(board_);
    }

    std::shared_ptr<velk::usb::device::UsbDevice> SharedDevice() {
        if (device_) return device_;
        if (!context_) {
            velk::thread::ThreadParams params;
            params.name = "UsbEvents";
            context_ = std::make_unique<velk::usb::device::UsbContext>(params);
        }
        // Both ids must match what the emulated board reports, otherwise the list is empty and the
        // call throws.
        auto devices = context_->EnumerateDevices(0x1209, 0xAD0E);
        if (devices.empty()) throw std::runtime_error("no emulated board found");
        device_ = std::make_shared<velk::usb::device::UsbDevice>(std::move(devices.front()));
        if (const std::error_code ec = device_->Open()) throw std::system_error(ec, "open");
        return device_;
    }
    // The reference is valid only until CloseDevice or TearDown, unless the test also holds the
    // shared pointer.
    velk::usb::device::UsbDevice& Device() { return *SharedDevice(); }
    // Closes the SDK's device (the board keeps its state).
    void CloseDevice() {
        device_.reset();
        context_.reset();
    }

    std::shared_ptr<emu_power::PowerBoard> board_;
    std::shared_ptr<velk::emu::Device> emu_;

private:
    // Declared before the device so that implicit destruction, which runs in reverse order, also
    // releases the device first.
    std::unique_ptr<velk::usb::device::UsbContext> context_;
    std::shared_ptr<velk::usb::device::UsbDevice> device_;
};

}  // namespace powertest
