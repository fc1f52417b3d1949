#pragma once

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <variant>

#include "velk/usb/device/async_transfer.hpp"

namespace velk::usb::device {

// Time-outs of every request, in seconds.
using Timeout = std::chrono::duration<double>;

// The libusb time-out of a request: whole milliseconds (a positive time-out below 1 ms gives 1 ms),
// at most 4294967295; 0 means no time-out.
std::uint32_t TimeoutToMs(Timeout timeout);

namespace impl {

class Transfer;
class TransferEndless;
class TransferHandler;

enum class TransferFlags : std::uint32_t {
    None = 0,
    Resubmit = 1,  // perpetual: completed transfers are submitted again
};

// Held from the creation of a transfer until its completion; acquired with a deadline and released
// by whichever thread completes the transfer.
class IdleLock {
public:
    bool TryAcquireUntil(std::chrono::steady_clock::time_point deadline);
    // False when the lock was not held.
    bool Release();
    bool Held();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace impl

// Base of the endpoint classes. At most one transfer runs on an endpoint at a time; a second caller
// waits at most for its own time-out and then gets EBUSY.
class UsbEndpoint {
public:
    using CurrentTransfer = std::variant<std::shared_ptr<impl::Transfer>, std::shared_ptr<impl::TransferEndless>>;

    UsbEndpoint(const libusb_endpoint_descriptor& descriptor, libusb_device_handle* handle);
    ~UsbEndpoint();
    UsbEndpoint(UsbEndpoint&& other) noexcept;
    UsbEndpoint& operator=(UsbEndpoint&& other) noexcept;
    UsbEndpoint(const UsbEndpoint&) = delete;
    UsbEndpoint& operator=(const UsbEndpoint&) = delete;

    std::uint8_t GetAddress() const noexcept { return address_; }
    std::uint16_t GetMaxPktSize() const noexcept { return max_packet_size_; }
    libusb_device_handle* Device() const noexcept { return handle_; }
    bool IsIn() const noexcept { return (address_ & LIBUSB_ENDPOINT_IN) != 0; }

    // Clears a halt of the endpoint (libusb_clear_halt).
    std::error_code Reset();

    bool operator==(const UsbEndpoint& other) const noexcept {
        return handle_ == other.handle_ && address_ == other.address_;
    }

    // Takes the endpoint for a new transfer; null when it stays busy until the time-out.
    std::shared_ptr<impl::Transfer> CreateTransfer(std::span<std::uint8_t> data, Timeout timeout);
    std::shared_ptr<impl::TransferEndless> CreateTransferEndless(std::uint16_t queue_size, std::uint32_t transfer_size,
                                                                 impl::TransferFlags flags, Timeout timeout);
    // Ends the endpoint's hold on the transfer and makes the endpoint idle.
    void CompleteTransfer(const CurrentTransfer& transfer);
    // Aborts the current transfer and waits for its completion.
    std::error_code AbortTransfer();

    impl::TransferHandler& Handler() noexcept { return *handler_; }

protected:
    // One single transfer: takes the endpoint, submits, awaits, completes. `kind` selects the log texts.
    enum class Kind { Bulk, Interrupt };
    std::error_code RunSingle(Kind kind, std::span<std::uint8_t> data, Timeout timeout, std::size_t* transferred);
    // Starts a perpetual IN transfer once the caller's own checks passed.
    std::variant<std::error_code, AsyncState> StartPerpetual(Kind kind, std::uint16_t queue_size,
                                                             std::uint32_t transfer_size,
                                                             std::shared_ptr<IUsbDataProducer> producer,
                                                             Timeout timeout);

private:
    std::uint8_t address_ = 0;
    std::uint16_t max_packet_size_ = 0;
    CurrentTransfer current_;
    std::mutex state_mutex_;
    std::condition_variable state_cv_;  // signalled when a transfer completes on the endpoint
    impl::IdleLock idle_lock_;
    bool completed_ = false;
    libusb_device_handle* handle_ = nullptr;
    std::unique_ptr<impl::TransferHandler> handler_;
};

// Endpoint 0: control transfers. The data size must fit in 16 bits.
class ControlEndpoint : public UsbEndpoint {
public:
    using UsbEndpoint::UsbEndpoint;

    // Sends the setup with bit 7 of bmRequestType cleared and wLength = data size.
    std::error_code TransferOut(const libusb_control_setup& setup, std::span<const std::uint8_t> data, Timeout timeout,
                                std::size_t* transferred = nullptr);
    // Sends the setup with bit 7 of bmRequestType set and wLength = data size; the reply lands in data.
    std::error_code TransferIn(const libusb_control_setup& setup, std::span<std::uint8_t> data, Timeout timeout,
                               std::size_t* transferred = nullptr);
    // The common body: the setup as given. `transferred`, when given, receives the data-stage bytes.
    std::error_code Transfer(const libusb_control_setup& setup, std::span<std::uint8_t> data, Timeout timeout,
                             std::size_t* transferred = nullptr);
};

class InterruptEndpoint : public UsbEndpoint {
public:
    using UsbEndpoint::UsbEndpoint;

    std::error_code TransferOut(std::span<const std::uint8_t> data, Timeout timeout,
                                std::size_t* transferred = nullptr);
    std::error_code TransferIn(std::span<std::uint8_t> buffer, Timeout timeout, std::size_t* transferred = nullptr);
    std::variant<std::error_code, AsyncState> TransferInAsync(std::uint16_t queue_size, std::uint32_t transfer_size,
                                                              std::shared_ptr<IUsbDataProducer> producer,
                                                              Timeout timeout);
};

class BulkEndpoint : public UsbEndpoint {
public:
    // IN endpoints probe the raw-I/O facility, which limits the transfer size.
    BulkEndpoint(const libusb_endpoint_descriptor& descriptor, libusb_device_handle* handle);

    std::error_code TransferOut(std::span<const std::uint8_t> data, Timeout timeout,
                                std::size_t* transferred = nullptr);
    std::error_code TransferIn(std::span<std::uint8_t> buffer, Timeout timeout, std::size_t* transferred = nullptr);
    std::variant<std::error_code, AsyncState> TransferInAsync(std::uint16_t queue_size, std::uint32_t transfer_size,
                                                              std::shared_ptr<IUsbDataProducer> producer,
                                                              Timeout timeout);

    // INT_MAX: unlimited.
    int MaxTransferSize() const noexcept { return max_transfer_size_; }

private:
    std::error_code CheckInSize(std::size_t size) const;

    int max_transfer_size_;
};

using EndpointVariant = std::variant<ControlEndpoint, InterruptEndpoint, BulkEndpoint>;

}  // namespace velk::usb::device
