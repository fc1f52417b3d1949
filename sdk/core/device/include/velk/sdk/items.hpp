#pragma once

// The named items an opened device publishes (commands, states, monitors, versions), read once
// when the board loads its items. Every operation looks its item up by exact name and performs the
// item request with a time-out of 10 s.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velk/range.hpp"
#include "velk/usb/device/usb_device.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

namespace velk::sdk {

using velk::usb::device::UsbDevice;
using CmdId = velk::usb::vendor_cmd::command::CmdId;
using StateId = velk::usb::vendor_cmd::state::StateId;
using MonitorId = velk::usb::vendor_cmd::monitor::MonitorId;
using VersionId = velk::usb::vendor_cmd::version::VersionId;

class ItemSet {
public:
    virtual ~ItemSet() = default;
    ItemSet(const ItemSet&) = delete;
    ItemSet& operator=(const ItemSet&) = delete;

    // The kind of item in messages ("command", "state", "monitor", "component").
    virtual const char* ItemName() const = 0;

    // The id of the first item of exactly this name; none (with an error line) when absent.
    template <typename Id>
    std::optional<Id> FindId(std::string_view name) const {
        if (const std::optional<std::uint16_t> index = FindIndex(name)) return Id(*index);
        return std::nullopt;
    }

    // The names in the device's order (an item's id is its position).
    const std::vector<std::string>& Names() const noexcept { return names_; }
    bool Contains(std::string_view name) const noexcept;
    UsbDevice& Device() const noexcept { return device_; }

protected:
    ItemSet(UsbDevice& device, std::vector<std::string> names) : device_(device), names_(std::move(names)) {}

private:
    std::optional<std::uint16_t> FindIndex(std::string_view name) const;

    UsbDevice& device_;
    std::vector<std::string> names_;
};

class Commands final : public ItemSet {
public:
    // Reads the device's command list; a failing request throws std::runtime_error
    // "<category>: <message>".
    explicit Commands(UsbDevice& device);
    const char* ItemName() const override { return "command"; }

    std::error_code Invoke(std::string_view name) const;
    // Runs the command and reads span.size() bytes of its data into the span.
    std::error_code InvokeIn(std::string_view name, std::span<std::uint8_t> data) const;
    // Runs the command with the span's bytes.
    std::error_code InvokeOut(std::string_view name, std::span<const std::uint8_t> data) const;

    // Fixed-size payloads for modules.
    template <std::size_t N>
    std::error_code InvokeOut(std::string_view name, const std::array<std::uint8_t, N>& value) const {
        return InvokeOut(name, std::span<const std::uint8_t>(value));
    }
    template <std::size_t N>
    std::error_code InvokeIn(std::string_view name, std::array<std::uint8_t, N>& value) const {
        return InvokeIn(name, std::span<std::uint8_t>(value));
    }
    // The command's 8-byte chip information record; untouched on failure.
    std::error_code InvokeIn(std::string_view name, velk::usb::vendor_cmd::command::FeChipInfo& info) const;
};

class States final : public ItemSet {
public:
    explicit States(UsbDevice& device);
    const char* ItemName() const override { return "state"; }

    std::error_code GetValue(std::string_view name, int& value) const;
    // Logs the change before the request.
    std::error_code SetValue(std::string_view name, int value) const;
    std::error_code GetLimits(std::string_view name, velk::range::Range<int>& limits) const;
};

class Monitors final : public ItemSet {
public:
    explicit Monitors(UsbDevice& device);
    const char* ItemName() const override { return "monitor"; }

    std::error_code GetValue(std::string_view name, float& value) const;
    std::error_code GetRange(std::string_view name, velk::range::Range<float>& range) const;
    // The float range with each bound truncated toward zero and held to 0..4294967295 (a NaN
    // bound gives 0); untouched on failure.
    std::error_code GetRange(std::string_view name, velk::range::Range<unsigned>& range) const;
};

class Versions final : public ItemSet {
public:
    explicit Versions(UsbDevice& device);
    const char* ItemName() const override { return "component"; }

    std::error_code GetValue(std::string_view name, std::string& version) const;
};

namespace impl {

// The names of one item list: the count, then the name of every id from 0 to count - 1 in turn.
// The first failing request, or a count beyond what 16-bit ids address (EPROTO), throws
// std::runtime_error "<category>: <message>".
std::vector<std::string> ReadItemNames(const std::function<std::error_code(std::uint32_t&)>& read_count,
                                       const std::function<std::error_code(std::uint16_t, std::string&)>& read_name);

}  // namespace impl

}  // namespace velk::sdk
