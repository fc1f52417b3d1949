/*
 * Wraps the vendor requests for four groups of device items: commands, versions, states and
 * monitors. Each function builds one request from kRequest, a number that selects the operation,
 * and the item id, then hands it to a transfer helper and returns that helper's error code. No
 * state is kept between calls. Callers typically ask for the count first and then address items by
 * id.
 */
#include "velk/usb/vendor_cmd/items.hpp"

#include "velk/usb/vendor_cmd/parsers.hpp"

namespace velk::usb::vendor_cmd {
namespace {

// wValue forms of the item requests.
constexpr std::uint16_t kCount = 0;
// Count and name use the same numbers in all four groups. From 2 on the numbers belong to the
// group: 2 is invoke for a command, the text for a version and the value for a state or monitor.
constexpr std::uint16_t kName = 1;

using impl::VendorCommand;

}  // namespace

namespace command {
constexpr std::uint16_t kInvoke = 2;

// The count concerns the whole list rather than one item, so the id argument is 0.
std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kCount, 0), count, timeout);
}
std::error_code GetName(UsbDevice& device, CmdId id, std::string& name, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kName, id.get()), name, timeout);
}
// An invocation without data is an outgoing transfer with an empty span.
std::error_code Invoke(UsbDevice& device, CmdId id, Timeout timeout) {
    return impl::DirectOut(device, impl::MakeSetup(kRequest, kInvoke, id.get()), {}, timeout);
}
// Sends the same request number as Invoke; only the attached data differs.
std::error_code InvokeDataOut(UsbDevice& device, CmdId id, std::span<std::uint8_t> data, Timeout timeout) {
    return impl::DirectOut(device, impl::MakeSetup(kRequest, kInvoke, id.get()), data, timeout);
}
// Again the same request number: the helper, DirectIn instead of DirectOut, sets the direction, so
// the caller must know which form a command expects.
std::error_code InvokeDataIn(UsbDevice& device, CmdId id, std::span<std::uint8_t> data, Timeout timeout) {
    return impl::DirectIn(device, impl::MakeSetup(kRequest, kInvoke, id.get()), data, timeout);
}
}  // namespace command

namespace version {
constexpr std::uint16_t kString = 2;

std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kCount, 0), count, timeout);
}
std::error_code GetName(UsbDevice& device, VersionId id, std::string& name, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kName, id.get()), name, timeout);
}
// The type of the output argument selects how the reply is read, here as text.
std::error_code GetString(UsbDevice& device, VersionId id, std::string& text, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kString, id.get()), text, timeout);
}
}  // namespace version

namespace state {
constexpr std::uint16_t kValue = 2;
constexpr std::uint16_t kSetValue = 3;
constexpr std::uint16_t kLimits = 4;

std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kCount, 0), count, timeout);
}
std::error_code GetName(UsbDevice& device, StateId id, std::string& name, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kName, id.get()), name, timeout);
}
// Shares its helper with GetName, but the int output makes the reply a number.
std::error_code GetValue(UsbDevice& device, StateId id, int& value, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kValue, id.get()), value, timeout);
}
// The one function of the state group that writes; it uses a request number of its own, 3, instead
// of reversing the direction of kValue.
std::error_code SetValue(UsbDevice& device, StateId id, int value, Timeout timeout) {
    return impl::SendViaCmd(device, VendorCommand(kRequest, kSetValue, id.get()), value, timeout);
}
// A range needs its reply size and its parser spelled out: kRangeReplySize is the size argument,
// and parse::IntRange fills the limits.
std::error_code GetLimits(UsbDevice& device, StateId id, velk::range::Range<int>& limits, Timeout timeout) {
    return impl::RecvViaCmd<velk::range::Range<int>, VendorCommand, parse::kRangeReplySize>(
        device, VendorCommand(kRequest, kLimits, id.get()), limits, timeout, parse::IntRange);
}
}  // namespace state

namespace monitor {
constexpr std::uint16_t kValue = 2;
constexpr std::uint16_t kRange = 3;

std::error_code GetItemCount(UsbDevice& device, std::uint32_t& count, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kCount, 0), count, timeout);
}
std::error_code GetName(UsbDevice& device, MonitorId id, std::string& name, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kName, id.get()), name, timeout);
}
std::error_code GetValue(UsbDevice& device, MonitorId id, float& value, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRequest, kValue, id.get()), value, timeout);
}
// Same form as the limits of a state, with the float parser; the request number is 3 here and 4
// there.
std::error_code GetRange(UsbDevice& device, MonitorId id, velk::range::Range<float>& range, Timeout timeout) {
    return impl::RecvViaCmd<velk::range::Range<float>, VendorCommand, parse::kRangeReplySize>(
        device, VendorCommand(kRequest, kRange, id.get()), range, timeout, parse::FloatRange);
}
}  // namespace monitor

}  // namespace velk::usb::vendor_cmd
