/*
 * Carries out vendor control requests so that a request and the query for its error form one unit
 * per device. A VendorTransaction checks the device and the time-out, then takes a lock that all
 * transactions on the same handle share. Direct transfers and the typed Receive and Send hold it
 * until the device error is known, and Plain transfers skip that query. The time-out applies to
 * each step separately (waiting for the lock, the transfer, the error query), so a call can last
 * about three times as long. The typed overloads at the end bind a reply size and a parser or
 * serializer.
 */
#include "velk/usb/vendor_cmd/transport.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/error.hpp"
#include "velk/usb/vendor_cmd/parsers.hpp"

namespace velk::usb::vendor_cmd::impl {
namespace {

constexpr std::uint8_t kErrorRequest = 0x00;
constexpr std::size_t kErrorReplySize = 4;
constexpr double kMaxWaitSeconds = 1e9;  // keeps the deadline arithmetic in range

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

// One lock per opened USB device (keyed by its libusb handle, which moves with the UsbDevice
// object). An entry lives while a transaction holds it; the next transaction after that makes a
// fresh one.
std::shared_ptr<TransactionLock> DeviceLock(UsbDevice& device) {
    static std::mutex registry_mutex;
    static std::unordered_map<const void*, std::weak_ptr<TransactionLock>> registry;
    std::lock_guard lock(registry_mutex);
    // Keeps the map from growing as devices come and go. Only expired entries may go: dropping a
    // live one would give the same device a second lock, and two transactions could then
    // interleave.
    if (registry.size() > 64) std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    // A new key starts with an empty weak_ptr, so an unknown handle and an expired entry take the
    // same path below.
    auto& slot = registry[device.ControlEndpoint().Device()];
    std::shared_ptr<TransactionLock> lock_entry = slot.lock();
    if (!lock_entry) {
        lock_entry = std::make_shared<TransactionLock>();
        slot = lock_entry;
    }
    return lock_entry;
}

// The device error after a request; a stall that the device does not explain stays a failure.
std::error_code Resolve(std::uint8_t request, const std::error_code& transfer, const std::error_code& device_error) {
    // The device's own error names the cause, so it wins over the generic stall.
    if (device_error) return device_error;
    if (transfer) {
        VELK_LOG_WARN("Vendor request 0x%02X stalled and the device reports no error - %s: %s.", request,
                      transfer.category().name(), transfer.message().c_str());
        return transfer;
    }
    return {};
}

// The caller must hold the device's transaction; otherwise another thread's request could slip in
// and its error would be read instead. The return value tells whether the query worked,
// device_error what it said, and the latter is written only on success.
std::error_code ReadDeviceErrorLocked(UsbDevice& device, std::error_code& device_error, Timeout timeout) {
    std::array<std::uint8_t, kErrorReplySize> reply{};
    const std::error_code ec = device.ControlEndpoint().TransferIn(MakeSetup(kErrorRequest, 0, 0), reply, timeout);
    if (ec) return ec;
    // Bytes the device did not send stay 0.
    device_error = error::DecodeDeviceError(reply);
    return {};
}

bool FitsDataStage(const libusb_control_setup& setup, std::size_t size) {
    if (size <= kMaxDataStage) return true;
    VELK_LOG_ERROR("Vendor request 0x%02X not sent: %zu data bytes exceed the %zu bytes a request can carry.",
                   setup.bRequest, size, kMaxDataStage);
    return false;
}

}  // namespace

// The owning thread may lock again, which just raises the depth. DirectIn relies on this: it holds
// a transaction while DeviceOrOtherError opens a second one, so the depth runs 1, 2, 1, 0. With a
// plain lock the inner one would wait for its own thread until the deadline.
bool TransactionLock::TryLockUntil(std::chrono::steady_clock::time_point deadline) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return true;
    }
    // The condition is tested before any waiting, so a deadline that has already passed still
    // succeeds on a free lock. It also covers spurious wake-ups.
    if (!released_.wait_until(lock, deadline, [&] { return depth_ == 0; })) return false;
    owner_ = self;
    depth_ = 1;
    return true;
}

// Must be called once per successful TryLockUntil, by the thread that holds the lock; neither is
// checked. Just the outermost call frees it.
void TransactionLock::Unlock() {
    {
        std::lock_guard lock(mutex_);
        if (--depth_ > 0) return;
        owner_ = {};
    }
    // Notifying after the mutex is released spares the woken thread from blocking on it at once.
    // One waiter is enough, as a single thread can take the lock.
    released_.notify_one();
}

// A failed construction does not throw: callers must test Acquired before they touch the endpoint
// and return Error otherwise.
VendorTransaction::VendorTransaction(UsbDevice& device, Timeout timeout) {
    if (!device.IsOpen()) {
        VELK_LOG_ERROR("Vendor request on device '%s' refused: the device is not open.", device.Path());
        error_ = Errc(std::errc::not_connected);
        return;
    }
    // Tested before the clamp, which would let NaN through into the conversion to clock ticks.
    if (std::isnan(timeout.count())) {
        VELK_LOG_ERROR("Vendor request on device '%s' refused: the time-out is not a number.", device.Path());
        error_ = Errc(std::errc::invalid_argument);
        return;
    }
    lock_ = DeviceLock(device);
    // A negative time-out becomes 0, a single attempt without waiting, and an infinite one becomes
    // the maximum.
    const double seconds = std::clamp(timeout.count(), 0.0, kMaxWaitSeconds);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(Timeout(seconds));
    if (!lock_->TryLockUntil(deadline)) {
        VELK_LOG_DEBUG("Vendor transaction on device '%s' not started - the device stayed busy.", device.Path());
        // Without this the destructor would release a lock that another thread holds.
        lock_.reset();
        error_ = Errc(std::errc::device_or_resource_busy);
    }
}

VendorTransaction::~VendorTransaction() {
    if (lock_) lock_->Unlock();
}

// Compares with a generic condition, so codes of other categories that map to io_error match too.
bool IsStallLike(const std::error_code& ec) noexcept { return ec && ec == std::errc::io_error; }

std::error_code ReadDeviceError(UsbDevice& device, std::error_code& deviceError, Timeout timeout) {
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    return ReadDeviceErrorLocked(device, deviceError, timeout);
}

// The device is asked even after a successful transfer, since it may accept a request and still
// report a failure. Errors that are not stall-like return at once, without a query.
std::error_code DeviceOrOtherError(UsbDevice& device, const std::error_code& transferResult, Timeout timeout) {
    if (transferResult && !IsStallLike(transferResult)) return transferResult;
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    std::error_code device_error;
    if (const std::error_code read = ReadDeviceErrorLocked(device, device_error, timeout)) {
        if (velk::log::Enabled(velk::log::kWarning)) {
            VELK_LOG_WARN("Failed to retrieve error code of last operation - %s: %s", read.category().name(),
                          read.message().c_str());
        }
        return read;
    }
    if (device_error) return device_error;
    if (transferResult) {
        VELK_LOG_WARN("Vendor request stalled and the device reports no error - %s: %s.",
                      transferResult.category().name(), transferResult.message().c_str());
        return transferResult;
    }
    return {};
}

namespace detail {

std::error_code Receive(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> buffer,
                        Timeout timeout, const ParseFn& parse) {
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    // Cleared so that the parser sees zeros, not old content, where a short reply leaves a gap.
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    const std::error_code ec = device.ControlEndpoint().TransferIn(setup, buffer, timeout);
    if (ec && !IsStallLike(ec)) return ec;
    // Runs after a stall as well, so the caller's output may have been written although an error
    // is returned.
    const bool usable = parse(buffer);
    // A good reply saves the extra error request. An unusable one without a transfer error depends
    // on the device: if it reports nothing, the result is success, so a caller who must know keeps
    // the parser's verdict, as ReadChipGeometry does.
    if (!ec && usable) return {};
    std::error_code device_error;
    if (const std::error_code read = ReadDeviceErrorLocked(device, device_error, timeout)) return read;
    return Resolve(setup.bRequest, ec, device_error);
}

// An OUT request brings no reply to judge, so the device error is queried every time, not just on
// doubt.
std::error_code Send(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> buffer,
                     Timeout timeout) {
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    const std::error_code ec = device.ControlEndpoint().TransferOut(setup, buffer, timeout);
    if (ec && !IsStallLike(ec)) return ec;
    std::error_code device_error;
    if (const std::error_code read = ReadDeviceErrorLocked(device, device_error, timeout)) return read;
    return Resolve(setup.bRequest, ec, device_error);
}

}  // namespace detail

// This transaction spans the transfer and the nested one of the error query, so no other thread
// gets in between. Unlike Receive, it does not clear the buffer first.
std::error_code DirectIn(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> data,
                         Timeout timeout, std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!FitsDataStage(setup, data.size())) return Errc(std::errc::invalid_argument);
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    const std::error_code ec = device.ControlEndpoint().TransferIn(setup, data, timeout, transferred);
    return DeviceOrOtherError(device, ec, timeout);
}

std::error_code DirectOut(UsbDevice& device, const libusb_control_setup& setup, std::span<const std::uint8_t> data,
                          Timeout timeout) {
    if (!FitsDataStage(setup, data.size())) return Errc(std::errc::invalid_argument);
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    const std::error_code ec = device.ControlEndpoint().TransferOut(setup, data, timeout);
    return DeviceOrOtherError(device, ec, timeout);
}

// Returns the transfer result as it is: a stall stays a plain I/O error and the device is not
// asked for a reason.
std::error_code PlainIn(UsbDevice& device, const libusb_control_setup& setup, std::span<std::uint8_t> data,
                        Timeout timeout, std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!FitsDataStage(setup, data.size())) return Errc(std::errc::invalid_argument);
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    return device.ControlEndpoint().TransferIn(setup, data, timeout, transferred);
}

std::error_code PlainOut(UsbDevice& device, const libusb_control_setup& setup, std::span<const std::uint8_t> data,
                         Timeout timeout) {
    if (!FitsDataStage(setup, data.size())) return Errc(std::errc::invalid_argument);
    VendorTransaction tx(device, timeout);
    if (!tx.Acquired()) return tx.Error();
    return device.ControlEndpoint().TransferOut(setup, data, timeout);
}

// The explicit template arguments select the template, so this overload does not call itself. The
// others below work the same way.
std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, std::uint32_t& out, Timeout timeout) {
    return RecvViaCmd<std::uint32_t, VendorCommand, 4>(device, command, out, timeout, parse::Uint32);
}

std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, int& out, Timeout timeout) {
    return RecvViaCmd<int, VendorCommand, 4>(device, command, out, timeout, parse::Int32);
}

std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, std::string& out, Timeout timeout) {
    return RecvViaCmd<std::string, VendorCommand, parse::kTextReplySize>(device, command, out, timeout, parse::Text);
}

// A NaN reply counts as unusable and triggers the device error query.
std::error_code RecvViaCmd(UsbDevice& device, const VendorCommand& command, float& out, Timeout timeout) {
    return RecvViaCmd<float, VendorCommand, 4>(device, command, out, timeout, parse::Float);
}

std::error_code SendViaCmd(UsbDevice& device, const VendorCommand& command, int value, Timeout timeout) {
    return SendViaCmd<int, VendorCommand, 4>(
        device, command, value, timeout, [](const int& v, std::span<std::uint8_t> out) { parse::Serialize(v, out); });
}

std::error_code SendViaCmd(UsbDevice& device, const VendorCommand& command, unsigned value, Timeout timeout) {
    return SendViaCmd<unsigned, VendorCommand, 4>(device, command, value, timeout,
                                                  [](const unsigned& v, std::span<std::uint8_t> out) {
                                                      // The cast picks the 32-bit unsigned Serialize
                                                      // exactly, whatever type std::uint32_t is on the
                                                      // platform.
                                                      parse::Serialize(static_cast<std::uint32_t>(v), out);
                                                  });
}

// Sends the bit pattern, not a converted number: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
std::error_code SendViaCmd(UsbDevice& device, const VendorCommand& command, float value, Timeout timeout) {
    return SendViaCmd<float, VendorCommand, 4>(
        device, command, value, timeout, [](const float& v, std::span<std::uint8_t> out) { parse::Serialize(v, out); });
}

}  // namespace velk::usb::vendor_cmd::impl
