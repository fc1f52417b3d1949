#include "stream_control.hpp"

#include <algorithm>
#include <variant>

namespace velk::sdk::acquisition::detail {

usb::device::BulkEndpoint* FindDataEndpoint(usb::device::UsbDevice& device) {
    for (usb::device::EndpointVariant& endpoint : device.GetEndpoints()) {
        auto* bulk = std::get_if<usb::device::BulkEndpoint>(&endpoint);
        if (bulk != nullptr && bulk->GetAddress() == kDataEndpoint) return bulk;
    }
    VELK_LOG_ERROR("There is no bulk IN endpoint 0x%02X on the device.", kDataEndpoint);
    return nullptr;
}

bool AwaitTransferEnd(usb::device::AsyncState& state, std::future<usb::device::UsbResult>& future, bool abort_failed,
                      std::chrono::milliseconds bound) {
    if (!future.valid()) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    constexpr std::chrono::milliseconds kStep{50};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const auto wait = abort_failed ? std::min<std::chrono::steady_clock::duration>(kStep, deadline - now)
                                       : deadline - now;
        if (future.wait_for(std::max<std::chrono::steady_clock::duration>(wait, {})) == std::future_status::ready)
            return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // A transfer whose cancellation failed ends only when cancelled or completed.
        if (abort_failed) abort_failed = static_cast<bool>(state.AbortTransfer());
    }
}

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
        VELK_LOG_ERROR("USB transfer on endpoint 0x%02X did not end within %lld ms of the abort; its buffers stay "
                       "lent until it does.",
                       kDataEndpoint, static_cast<long long>(kStopBound.count()));
        stopped = std::make_unique<StoppedTransfer>(StoppedTransfer{std::move(*transfer), std::move(future)});
        transfer.reset();
        return false;
    }
    result = future.get();
    transfer.reset();
    return true;
}

}  // namespace velk::sdk::acquisition::detail
