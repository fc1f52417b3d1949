/*
 * Empties the bulk IN data endpoint before a readout starts and winds down its transfer when one
 * stops. A stop aborts the transfer and waits a bounded time; a transfer that outlasts the wait
 * moves, together with its future, into the caller's `stopped`. The next discard settles that
 * leftover first and reads the endpoint only once it has ended. The functions keep no state of
 * their own: the caller owns the transfer, the leftover and the byte count.
 */
#include "stream_control.hpp"

#include <algorithm>
#include <new>
#include <variant>
#include <vector>

#include "velk/usb/error.hpp"

namespace velk::sdk::acquisition::detail {

// The result points into the device's endpoint list and is not owned by the caller; null, already
// logged, when no bulk endpoint has the address.
usb::device::BulkEndpoint* FindDataEndpoint(usb::device::UsbDevice& device) {
    for (usb::device::EndpointVariant& endpoint : device.GetEndpoints()) {
        auto* bulk = std::get_if<usb::device::BulkEndpoint>(&endpoint);
        if (bulk != nullptr && bulk->GetAddress() == kDataEndpoint) return bulk;
    }
    VELK_LOG_ERROR("There is no bulk IN endpoint 0x%02X on the device.", kDataEndpoint);
    return nullptr;
}

// Reads and throws away data until a read times out empty. `discarded` is also valid on failure:
// it counts what was read up to then.
std::error_code DrainEndpoint(usb::device::UsbDevice& device, std::uint64_t& discarded) {
    using usb::error::TransferErrCode;
    discarded = 0;
    usb::device::BulkEndpoint* endpoint = FindDataEndpoint(device);
    if (endpoint == nullptr) return std::make_error_code(std::errc::no_such_device);
    if (const std::error_code ec = endpoint->Reset()) {
        VELK_LOG_ERROR("Failed to reset the bulk endpoint 0x%02X.", kDataEndpoint);
        return ec;
    }
    // Whole packets a read, so that the device never sends more than a read takes.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    // At least 1, because the size is taken modulo the packet below.
    const std::size_t packet = std::max<std::size_t>(endpoint->GetMaxPktSize(), 1);
    std::size_t size =
        std::min<std::size_t>(kChunk, static_cast<std::size_t>(std::max(endpoint->MaxTransferSize(), 1)));
    // Rounds down to whole packets, but never below one: a limit of 1,000,000 with 1024-byte
    // packets gives 999,424, and a limit of 512 gives 0, raised to 1024.
    size = std::max(size - size % packet, packet);
    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(size);
    } catch (const std::bad_alloc&) {
        VELK_LOG_ERROR("Failed to allocate %zu bytes to read what the device still holds on endpoint 0x%02X.", size,
                       kDataEndpoint);
        return std::make_error_code(std::errc::not_enough_memory);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainBound;
    std::error_code result;
    for (;;) {
        std::size_t got = 0;
        const std::error_code ec = endpoint->TransferIn(buffer, usb::device::Timeout(kDrainSilence), &got);
        discarded += got;
        // Only an empty timeout counts as silence. A timeout that still brought bytes, or an empty
        // read without an error, goes round again.
        const bool silent = got == 0 && (ec == TransferErrCode::TimedOut || ec == std::errc::timed_out);
        if (silent) break;
        if (ec == TransferErrCode::Stall) {
            // A halt left by the earlier readout: cleared, and the data behind it follows.
            if (const std::error_code reset = endpoint->Reset()) {
                VELK_LOG_ERROR("Failed to reset the bulk endpoint 0x%02X.", kDataEndpoint);
                result = reset;
                break;
            }
        } else if (ec && ec != TransferErrCode::TimedOut && ec != std::errc::timed_out) {
            VELK_LOG_ERROR("Failed to read what the device still holds on endpoint 0x%02X - %s: %s.", kDataEndpoint,
                           ec.category().name(), ec.message().c_str());
            result = ec;
            break;
        }
        // Reached after data and after a cleared stall alike, so neither a steady sender nor a
        // repeatedly halted endpoint can hold the loop past the bound by more than the read in
        // progress.
        if (std::chrono::steady_clock::now() >= deadline) {
            VELK_LOG_ERROR(
                "The device kept sending on endpoint 0x%02X for %lld ms before the start (%llu bytes "
                "discarded); is an earlier readout still running?",
                kDataEndpoint, static_cast<long long>(kDrainBound.count()), static_cast<unsigned long long>(discarded));
            result = std::make_error_code(std::errc::device_or_resource_busy);
            break;
        }
    }
    if (discarded > 0) {
        VELK_LOG_WARN("Discarded %llu bytes that an earlier readout left on endpoint 0x%02X.",
                      static_cast<unsigned long long>(discarded), kDataEndpoint);
    }
    return result;
}

// Refuses with a busy error while a transfer is set or a stopped one has not ended, so the drain
// does not compete with it for data. May block while settling the stopped one.
std::error_code DiscardStale(usb::device::UsbDevice& device, const std::optional<usb::device::AsyncState>& transfer,
                             std::unique_ptr<StoppedTransfer>& stopped, std::uint64_t& discarded) {
    discarded = 0;
    if (!device.IsOpen()) {
        VELK_LOG_ERROR("The USB device is not open: nothing to read from endpoint 0x%02X.", kDataEndpoint);
        return std::make_error_code(std::errc::no_such_device);
    }
    if (transfer) return std::make_error_code(std::errc::device_or_resource_busy);
    if (stopped && !SettleStopped(stopped)) {
        VELK_LOG_ERROR("The previous USB transfer on endpoint 0x%02X has not ended yet.", kDataEndpoint);
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    return DrainEndpoint(device, discarded);
}

// True once the future is ready; the result is left in it for the caller to get. False on an
// invalid future or when the bound runs out.
bool AwaitTransferEnd(usb::device::AsyncState& state, std::future<usb::device::UsbResult>& future, bool abort_failed,
                      std::chrono::milliseconds bound) {
    if (!future.valid()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    constexpr std::chrono::milliseconds kStep{50};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // After a failed abort the wait is cut into steps so that the abort can be repeated: a
        // bound of 120 ms gives waits of about 50, 50 and 20 ms. Otherwise one wait covers the
        // whole remainder.
        const auto wait = abort_failed ? std::min<std::chrono::steady_clock::duration>(kStep, deadline - now)
                                       : deadline - now;
        // The deadline may already have passed, which makes the wait negative; clamped to zero it
        // still polls the future once.
        if (future.wait_for(std::max<std::chrono::steady_clock::duration>(wait, {})) == std::future_status::ready)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A transfer whose cancellation failed ends only when cancelled or completed.
        if (abort_failed) abort_failed = static_cast<bool>(state.AbortTransfer());
    }
}

// Needs a non-null `stopped`. Requests the abort again before waiting; on false the leftover stays
// in place for a later attempt.
bool SettleStopped(std::unique_ptr<StoppedTransfer>& stopped) {
    if (!AwaitTransferEnd(stopped->state, stopped->future, static_cast<bool>(stopped->state.AbortTransfer()),
                          kStopBound))
        return false;
    const usb::device::UsbResult result = stopped->future.get();
    VELK_LOG_INFO("The previous USB transfer on endpoint 0x%02X has ended - %s: %s.", kDataEndpoint,
                  result.error.category().name(), result.error.message().c_str());
    stopped.reset();
    return true;
}

// Needs a set `transfer`, and leaves it empty on every path. True means nothing is left to wait
// for, but `result` is written only when the future delivered one; false means the transfer now
// lives in `stopped`.
bool AbortTransfer(std::optional<usb::device::AsyncState>& transfer, std::unique_ptr<StoppedTransfer>& stopped,
                   usb::device::UsbResult& result) {
    const std::error_code abort_error = transfer->AbortTransfer();
    if (abort_error) {
        VELK_LOG_ERROR("Failed to abort USB transfer - %s: %s.", abort_error.category().name(),
                       abort_error.message().c_str());
    }
    std::future<usb::device::UsbResult> future = transfer->Future();
    if (!future.valid()) {
        VELK_LOG_ERROR("Transfer future is invalid.");
        transfer.reset();
        return true;
    }
    VELK_LOG_DEBUG("Awaiting async USB transfer transfer completion...");
    if (!AwaitTransferEnd(*transfer, future, static_cast<bool>(abort_error), kStopBound)) {
        VELK_LOG_ERROR(
            "USB transfer on endpoint 0x%02X did not end within %lld ms of the abort; its buffers stay "
            "lent until it does.",
            kDataEndpoint, static_cast<long long>(kStopBound.count()));
        // State and future travel together, since settling needs the one to abort again and the
        // other to wait.
        stopped = std::make_unique<StoppedTransfer>(StoppedTransfer{std::move(*transfer), std::move(future)});
        // Moving out of the optional's value leaves the optional set; without the reset
        // DiscardStale would keep reporting busy.
        transfer.reset();
        return false;
    }
    result = future.get();
    transfer.reset();
    return true;
}

}  // namespace velk::sdk::acquisition::detail
