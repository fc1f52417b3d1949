#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "velk/range.hpp"
#include "velk/usb/vendor_cmd/transport.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

// The four lists of named items the firmware publishes. An item's id is its position 0..count-1 in
// the device's list and travels in wIndex; wValue selects the form of the request.
namespace velk::usb::vendor_cmd {

namespace command {
inline constexpr std::uint8_t kRequest = 0x01;
std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout);
std::error_code GetName(UsbDevice& device, CmdId id, std::string& name, Timeout timeout);
std::error_code Invoke(UsbDevice& device, CmdId id, Timeout timeout);
std::error_code InvokeDataOut(UsbDevice& device, CmdId id, std::span<std::uint8_t> data, Timeout timeout);
// The received bytes land in the span (wLength = its size).
std::error_code InvokeDataIn(UsbDevice& device, CmdId id, std::span<std::uint8_t> data, Timeout timeout);
}  // namespace command

namespace version {
inline constexpr std::uint8_t kRequest = 0x02;
std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout);
std::error_code GetName(UsbDevice& device, VersionId id, std::string& name, Timeout timeout);
std::error_code GetString(UsbDevice& device, VersionId id, std::string& text, Timeout timeout);
}  // namespace version

namespace state {
inline constexpr std::uint8_t kRequest = 0x03;
std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout);
std::error_code GetName(UsbDevice& device, StateId id, std::string& name, Timeout timeout);
std::error_code GetValue(UsbDevice& device, StateId id, int& value, Timeout timeout);
std::error_code SetValue(UsbDevice& device, StateId id, int value, Timeout timeout);
// A reply with a 0 bound is resolved by the device error reply.
std::error_code GetLimits(UsbDevice& device, StateId id, velk::range::Range<int>& limits, Timeout timeout);
}  // namespace state

namespace monitor {
inline constexpr std::uint8_t kRequest = 0x05;
std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout);
std::error_code GetName(UsbDevice& device, MonitorId id, std::string& name, Timeout timeout);
std::error_code GetValue(UsbDevice& device, MonitorId id, float& value, Timeout timeout);
// A NaN maximum gives minimum = maximum; a NaN minimum is resolved by the device error reply.
std::error_code GetRange(UsbDevice& device, MonitorId id, velk::range::Range<float>& range, Timeout timeout);
}  // namespace monitor

}  // namespace velk::usb::vendor_cmd
