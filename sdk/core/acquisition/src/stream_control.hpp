#pragma once

// Start and stop of a provider's perpetual transfer on bulk IN endpoint 0x81, shared by both
// providers. Callers hold the provider's mutex.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "buffer_producers.hpp"
#include "velk/log.hpp"
#include "velk/usb/device.hpp"

namespace velk::sdk::acquisition::detail {

inline constexpr std::uint8_t kDataEndpoint = 0x81;
// How long a stop waits for the transfer's end after the abort.
inline constexpr std::chrono::milliseconds kStopBound{3000};

// A transfer whose end was not seen within the bound; its buffers stay lent until it ends.
struct StoppedTransfer {
    usb::device::AsyncState state;
    std::future<usb::device::UsbResult> future;
};

// How long the endpoint must stay silent for a drain to end, and how long a drain may take.
inline constexpr std::chrono::milliseconds kDrainSilence{20};
inline constexpr std::chrono::milliseconds kDrainBound{5000};

// The bulk IN endpoint 0x81 of the open device, or null (logged).
usb::device::BulkEndpoint* FindDataEndpoint(usb::device::UsbDevice& device);

// Reads what the device still holds on endpoint 0x81 (data an earlier readout left behind) until
// the endpoint stays silent for kDrainSilence, and discards it (logged); `discarded` receives its
// bytes. EBUSY when the device is still sending after kDrainBound; a failed read is returned.
// Callers hold the provider's mutex, with no transfer of the provider on the endpoint.
std::error_code DrainEndpoint(usb::device::UsbDevice& device, std::uint64_t& discarded);

// Waits at most `bound` for the transfer's end, repeating a failed abort meanwhile. True when the
// future is ready.
bool AwaitTransferEnd(usb::device::AsyncState& state, std::future<usb::device::UsbResult>& future, bool abort_failed,
                      std::chrono::milliseconds bound);

// Ends a transfer left over by an earlier stop: true when it has ended (and is released).
bool SettleStopped(std::unique_ptr<StoppedTransfer>& stopped);

// A provider's discard of what the device still holds (DrainEndpoint): refused while the provider's
// transfer runs or an earlier one has not ended. Callers hold the provider's mutex.
std::error_code DiscardStale(usb::device::UsbDevice& device, const std::optional<usb::device::AsyncState>& transfer,
                             std::unique_ptr<StoppedTransfer>& stopped, std::uint64_t& discarded);

// Aborts a running transfer and waits for its end with the bound; false when it did not end (the
// transfer and its future are then kept in `stopped`). `result` receives the final result.
bool AbortTransfer(std::optional<usb::device::AsyncState>& transfer, std::unique_ptr<StoppedTransfer>& stopped,
                   usb::device::UsbResult& result);

template <typename Producer>
std::error_code StartStream(usb::device::UsbDevice& device, const std::shared_ptr<Producer>& producer,
                            std::optional<usb::device::AsyncState>& transfer, std::unique_ptr<StoppedTransfer>& stopped,
                            std::uint16_t count, std::uint32_t size, const std::function<void()>& discard_queued) {
    if (stopped && !SettleStopped(stopped)) {
        VELK_LOG_ERROR("The previous USB transfer on endpoint 0x%02X has not ended yet.", kDataEndpoint);
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    discard_queued();
    usb::device::BulkEndpoint* endpoint = FindDataEndpoint(device);
    if (endpoint == nullptr) return std::make_error_code(std::errc::no_such_device);
    if (const std::error_code ec = endpoint->Reset()) {
        VELK_LOG_ERROR("Failed to reset the bulk endpoint 0x%02X.", kDataEndpoint);
        return ec;
    }
    producer->BeginStream();
    std::error_code ec;
    try {
        auto started = endpoint->TransferInAsync(count, size, producer, usb::device::Timeout(0));
        if (auto* state = std::get_if<usb::device::AsyncState>(&started)) {
            transfer.emplace(std::move(*state));
        } else {
            ec = std::get<std::error_code>(started);
        }
    } catch (const std::system_error& e) {
        ec = e.code();
    } catch (const std::bad_alloc&) {
        ec = std::make_error_code(std::errc::not_enough_memory);
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("USB transfer creation failed: %s.", e.what());
        ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
        // Everything submitted was aborted and awaited by the USB layer.
        producer->AbortStart();
        discard_queued();
        VELK_LOG_ERROR("Failed to start the USB transfer on endpoint 0x%02X - %s: %s.", kDataEndpoint,
                       ec.category().name(), ec.message().c_str());
        return ec;
    }
    producer->StartDone();
    return {};
}

template <typename Producer>
std::error_code StopStream(Producer& producer, std::optional<usb::device::AsyncState>& transfer,
                           std::unique_ptr<StoppedTransfer>& stopped, const char* total_format,
                           std::error_code* transfer_result) {
    VELK_LOG_INFO("USB data provider stopping...");
    if (const std::size_t queued = producer.Queued(); queued > 0)
        VELK_LOG_WARN("Unconsumed buffers remaining: %zu.", queued);
    usb::device::UsbResult result;
    std::error_code outcome;
    std::error_code stream_error;
    if (AbortTransfer(transfer, stopped, result)) {
        VELK_LOG_INFO(total_format, static_cast<std::size_t>(result.bytes));
        stream_error = producer.StreamError();
        if (!stream_error) stream_error = result.error;
    } else {
        outcome = stream_error = std::make_error_code(std::errc::timed_out);
    }
    if (transfer_result != nullptr) *transfer_result = stream_error;
    producer.EndStream();
    VELK_LOG_INFO("USB data provider stopped.");
    return outcome;
}

}  // namespace velk::sdk::acquisition::detail
