#pragma once

#include <libusb-1.0/libusb.h>

#include <array>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "velk/usb/device/usb_device.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

// Framing of vendor requests on endpoint 0 and the reply paths that decide when the device's error
// reply is read.
//
//  - plain: one control transfer; its result is returned.
//  - value read (RecvViaCmd): an IN request into a zero-filled buffer of N bytes; a stall or an
//    unusable reply is resolved by the device's error reply.
//  - value write (SendViaCmd): an OUT request of 4 bytes, always followed by the error read.
//  - direct: a request with the caller's data, then DeviceOrOtherError.
//
// A request and the error read that explains it form one transaction on the device: concurrent
// callers never see each other's device errors. A request that stalls while the device reports no
// error returns the stall itself, never success.
namespace velk::usb::vendor_cmd {

using Timeout = std::chrono::duration<double>;
using velk::usb::device::UsbDevice;

// A vendor request as the transport frames it.
template <typename C>
concept UsbVendorCommand = requires(const C& c) {
    { c.Command() } -> std::convertible_to<CommandId>;
    { c.Value() } -> std::convertible_to<wValue>;
    { c.Index() } -> std::convertible_to<wIndex>;
};

namespace impl {

class VendorCommand {
public:
    explicit VendorCommand(std::uint8_t command) : command_(command) {}
    VendorCommand(std::uint8_t command, std::span<std::uint8_t> buffer) : command_(command), buffer_(buffer) {}
    VendorCommand(std::uint8_t command, std::uint16_t value, std::uint16_t index, std::span<std::uint8_t> buffer = {})
        : command_(command), value_(value), index_(index), buffer_(buffer) {}

    CommandId Command() const noexcept { return CommandId(command_); }
    wValue Value() const noexcept { return wValue(value_); }
    wIndex Index() const noexcept { return wIndex(index_); }
    std::span<std::uint8_t> Buffer() const noexcept { return buffer_; }

private:
    std::uint8_t command_ = 0;
    std::uint16_t value_ = 0;
    std::uint16_t index_ = 0;
    std::span<std::uint8_t> buffer_;
};

static_assert(UsbVendorCommand<VendorCommand>);

// The largest data stage a request can carry (wLength is 16 bits).
inline constexpr std::size_t kMaxDataStage = 0xFFFF;

// The lock behind a VendorTransaction: recursive within one thread, taken with a deadline.
class TransactionLock {
public:
    bool TryLockUntil(std::chrono::steady_clock::time_point deadline);
    void Unlock();

private:
    std::mutex mutex_;
    std::condition_variable released_;
    std::thread::id owner_;
    unsigned depth_ = 0;
};

// Holds the device's vendor-transaction lock. Every request function of this layer takes it around
// its request and the error read; callers that issue a request on the control endpoint themselves
// and then call DeviceOrOtherError take it around both. Recursive within one thread. Waits at most
// the time-out; Acquired() is false (and Error() EBUSY) when the device stays busy.
class VendorTransaction {
public:
    VendorTransaction(UsbDevice& device, Timeout timeout);
    ~VendorTransaction();
    VendorTransaction(const VendorTransaction&) = delete;
    VendorTransaction& operator=(const VendorTransaction&) = delete;

    bool Acquired() const noexcept { return error_.value() == 0; }
    // EBUSY when the lock stayed taken, ENOTCONN when the device is not open, EINVAL for a time-out
    // that is not a number.
    std::error_code Error() const noexcept { return error_; }

private:
    std::shared_ptr<TransactionLock> lock_;
    std::error_code error_;
};

// The setup of a request (bmRequestType 0x40; the control endpoint sets the direction bit).
inline libusb_control_setup MakeSetup(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
    libusb_control_setup setup{};
    setup.bmRequestType = 0x40;  // vendor type, device recipient
    setup.bRequest = request;
    setup.wValue = value;
    setup.wIndex = index;
    setup.wLength = 0;
    return setup;
}
template <UsbVendorCommand C>
libusb_control_setup MakeSetup(const C& command) {
    return MakeSetup(command.Command().get(), command.Value().get(), command.Index().get());
}

// Stall-like: equal to std::errc::io_error (a stalled transfer is). Success never is.
bool IsStallLike(const std::error_code& ec) noexcept;

// Reads the device's 4-byte error reply (request 0x00). A failed read is returned and
// `deviceError` is left unchanged.
std::error_code ReadDeviceError(UsbDevice& device, std::error_code& deviceError, Timeout timeout);

// The check after a request issued directly on the control endpoint: a failure that is not
// stall-like is returned unchanged; otherwise the device error is read (a failed read is logged as
// a warning and returned).
std::error_code DeviceOrOtherError(UsbDevice& device, const std::error_code& transferResult, Timeout timeout);

namespace detail {
using ParseFn = std::function<bool(std::span<std::uint8_t>)>;
// Value read of `buffer.size()` bytes (zero-filled here); `parse` decodes the buffer.
std::error_code Receive(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> buffer,
                        Timeout timeout, const ParseFn& parse);
// Value write of the 4 bytes in `buffer`.
std::error_code Send(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> buffer,
                     Timeout timeout);
}  // namespace detail

// Direct and plain requests with the caller's data stage. Spans longer than 65535 bytes are refused
// with EINVAL before anything is sent. `transferred`, when given, receives the data-stage bytes.
std::error_code DirectIn(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> data,
                         Timeout timeout, std::size_t* transferred = nullptr);
std::error_code DirectOut(UsbDevice& device, const libusb_control_setup& setup, std::span<const std::uint8_t> data,
                          Timeout timeout);
std::error_code PlainIn(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> data,
                        Timeout timeout, std::size_t* transferred = nullptr);
std::error_code PlainOut(UsbDevice& device, const libusb_control_setup& setup, std::span<const std::uint8_t> data,
                         Timeout timeout);

// The value-read path: N zero-filled bytes; the parser always sees all N bytes.
template <typename T, UsbVendorCommand C, std::size_t N>
std::error_code RecvViaCmd(UsbDevice& device, const C& command, T& out, Timeout timeout,
                           const std::function<bool(std::span<std::uint8_t>, T&)>& parse) {
    std::array<std::uint8_t, N> buffer{};
    return detail::Receive(device, MakeSetup(command), buffer, timeout,
                           [&](std::span<std::uint8_t> bytes) { return parse(bytes, out); });
}

// The value-write path: the serializer writes the value into 4 zeroed bytes.
template <typename T, UsbVendorCommand C, std::size_t N = 4>
std::error_code SendViaCmd(UsbDevice& device, const C& command, const T& value, Timeout timeout,
                           const std::function<void(const T&, std::span<std::uint8_t>)>& serialize) {
    static_assert(N == 4, "value writes carry 4 bytes");
    std::array<std::uint8_t, N> buffer{};
    serialize(value, buffer);
    return detail::Send(device, MakeSetup(command), buffer, timeout);
}

// Standard parsers: uint32 and int32 of 4 bytes, a text of 33 bytes, a float of 4 bytes.
std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, std::uint32_t& out, Timeout timeout);
std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, int& out, Timeout timeout);
std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, std::string& out, Timeout timeout);
std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, float& out, Timeout timeout);

// Standard serializers: 4 little-endian bytes.
std::error_code SendViaCmd(UsbDevice& device, const VendorCommand& command, int value, Timeout timeout);
std::error_code SendViaCmd(UsbDevice& device, const VendorCommand& command, unsigned value, Timeout timeout);
std::error_code SendViaCmd(UsbDevice& device, const VendorCommand& command, float value, Timeout timeout);

}  // namespace impl
}  // namespace velk::usb::vendor_cmd
