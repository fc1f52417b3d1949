#pragma once

// What the C interface's tests share: a handle block with its context, a callback that collects
// the context's log lines, emulated read-out boards, and a test device installed into a context
// (the board classes' seam) with power units whose answers the test sets.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "velk/emu/firmware/boards/readout_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/sdk/context.hpp"
#include "velk/sdk/items.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/sdk/modules/usb_properties.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/device.hpp"
#include "velksdk/velksdk.h"

namespace capitest {

namespace boards = velk::emu::firmware::boards;

// The acquisition mode of processed data.
inline constexpr velksdk_acq_mode_flag kProcessed = VELKSDK_ACQ_MODE_PROCESSED;

// The lines a context's log callback received, with their severities.
class LogSink {
public:
    static void Fn(const char* text, velksdk_log_severity severity, void* user) {
        auto* self = static_cast<LogSink*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(severity, text);
        self->changed_.notify_all();
    }

    // Registers the sink with all parts of the line but the preamble and waits until the logger
    // took it (its registration line arrived, or a marker logged after it).
    void Attach(velksdk_dev_ctx* handle, velksdk_log_fmt format = {false, false, false, true});
    // Logs a marker and waits until it arrives: every line logged before has arrived too.
    void Sync();

    std::vector<std::pair<velksdk_log_severity, std::string>> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t Count(const std::string& text) const;
    std::size_t Count(velksdk_log_severity severity, const std::string& text) const;
    bool Has(velksdk_log_severity severity, const std::string& text) const { return Count(severity, text) > 0; }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // The lines of errors and warnings, for a failing test's output.
    std::string Problems() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& [severity, text] : lines_)
            if (severity == VELKSDK_LOG_ERROR || severity == VELKSDK_LOG_WARNING) out += text;
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<velksdk_log_severity, std::string>> lines_;
};

// A power unit whose state and failures the test sets; it records its calls.
class FakeUnit final : public velk::sdk::IPowerControl {
public:
    FakeUnit(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
    const char* Name() const override { return name_.c_str(); }
    std::error_code PowerUp() override;
    std::error_code PowerDown() override;
    std::error_code IsPowered(bool& powered) override;

    bool powered = false;
    bool fail_power = false;
    bool fail_status = false;

private:
    std::string name_;
    std::vector<std::string>* calls_;
};

// A device built the way the boards build theirs: connection and USB properties at once, the
// component versions and the power units in LoadItems.
class TestDevice final : public velk::sdk::SdkDevice {
public:
    struct Options {
        std::vector<std::string> units{"backend", "frontend"};
        bool fail_load = false;
        bool fail_prologue = false;
        bool fail_epilogue = false;
        bool with_properties = true;
    };
    TestDevice(std::shared_ptr<velk::usb::device::UsbDevice> usb, Options options);
    ~TestDevice() override;

    std::error_code LoadItems(velk::sdk::LuaState& lua) override;
    velk::sdk::Versions* GetVersions() override { return versions_.get(); }
    std::error_code Prologue() override;
    std::error_code Epilogue() override;

    std::vector<FakeUnit*> units;
    std::vector<std::string> calls;

private:
    std::shared_ptr<velk::usb::device::UsbDevice> usb_;
    Options options_;
    std::unique_ptr<velk::sdk::Versions> versions_;
};

// A bus with read-out boards, and the handles a test creates (released at the end).
class CapiTest : public velk::emu::BusTest {
protected:
    // First member: sees the library's lines from before SetUp to after TearDown, prints them if the test failed.
    velk::testing::FailureLog failure_log_;

    void TearDown() override;

    // A board whose power-good monitors all read good: its units power up.
    std::shared_ptr<boards::ReadoutBoard> PlugReadout(boards::BoardKind kind, std::string serial);
    static void PowerGood(boards::ReadoutBoard& board);
    // A context block, created with the locator; the test fails when that does not succeed.
    velksdk_dev_ctx* NewContext(const char* locator = "usb:sn:EMU00001");
    // Creates a context and installs a test device on the first attached board (closed).
    TestDevice& InstallDevice(velksdk_dev_ctx* handle, TestDevice::Options options = {});
    // A log sink that outlives every context of the test.
    LogSink& NewSink() { return sinks_.emplace_back(); }
    // Releases one of the test's contexts before the end of the test.
    void Release(velksdk_dev_ctx* handle);
    velk::sdk::Context& ContextOf(velksdk_dev_ctx* handle) {
        return *reinterpret_cast<velk::sdk::Context*>(handle->context);
    }

    std::deque<LogSink> sinks_;  // destroyed after TearDown released the contexts
    std::vector<std::unique_ptr<velksdk_dev_ctx>> handles_;
    std::unique_ptr<velk::usb::device::UsbContext> usb_;
};

}  // namespace capitest
