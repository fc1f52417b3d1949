/*
 * Receives USB data into byte vectors that readers share ownership of. Start is given the transfer
 * size, while Configure sets how many transfers run concurrently. Received buffers pass through
 * the producer to ReadData, and starting, stopping and configuring take turns under mutex_.
 */
#include "velk/sdk/acquisition/usb_vector_provider.hpp"

#include <cstring>
#include <limits>
#include <typeinfo>

#include "buffer_producers.hpp"
#include "helpers.hpp"
#include "stream_control.hpp"
#include "velk/log.hpp"

namespace velk::sdk::acquisition {

UsbVectorProvider::UsbVectorProvider(usb::device::UsbDevice& device)
    : device_(device), producer_(std::make_shared<detail::UsbVectorBufferProvider>()) {}

UsbVectorProvider::~UsbVectorProvider() {
    // The order matters: abort the transfer, wait for its end, release it, and only then clear the
    // buffers it was filling.
    std::lock_guard lock(mutex_);
    if (transfer_) {
        usb::device::UsbResult result;
        (void)detail::AbortTransfer(transfer_, stopped_, result);
    }
    if (stopped_ && !detail::SettleStopped(stopped_))
        VELK_LOG_ERROR("Waiting for the end of the USB transfer on endpoint 0x%02X.", detail::kDataEndpoint);
    stopped_.reset();
    producer_->Clear();
    VELK_LOG_DEBUG("Provider destroyed.");
}

std::error_code UsbVectorProvider::Start(std::size_t transfer_size) {
    std::lock_guard lock(mutex_);
    if (!device_.IsOpen()) {
        VELK_LOG_ERROR("BUG: The USB device is not open.");
        return std::make_error_code(std::errc::no_such_device);
    }
    // Checked before the size, so a running stream is reported as busy even if the new size is
    // invalid.
    if (transfer_) {
        VELK_LOG_WARN("Already started, skipping USB transfer creation.");
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    // The stream takes a 32-bit size; without this limit 4294967296 would be cast to 0.
    if (transfer_size == 0 || transfer_size > std::numeric_limits<std::uint32_t>::max()) {
        VELK_LOG_ERROR("Invalid USB transfer size: %zu bytes.", transfer_size);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // The callback given here clears the producer, so buffers of an earlier stream do not reach
    // the new one's reader.
    return detail::StartStream(device_, producer_, transfer_, stopped_, transfers_,
                               static_cast<std::uint32_t>(transfer_size), [this] { producer_->Clear(); });
}

std::error_code UsbVectorProvider::Stop(std::error_code* transfer_result) {
    std::lock_guard lock(mutex_);
    // Stopping twice does no harm to the state, but the second call returns operation_canceled.
    if (!transfer_) {
        VELK_LOG_WARN("Already stopped, skipping USB transfer abort.");
        return std::make_error_code(std::errc::operation_canceled);
    }
    return detail::StopStream(*producer_, transfer_, stopped_, "Total received bytes of data: %zu.", transfer_result);
}

std::error_code UsbVectorProvider::DiscardStaleData(std::uint64_t& discarded) {
    std::lock_guard lock(mutex_);
    return detail::DiscardStale(device_, transfer_, stopped_, discarded);
}

bool UsbVectorProvider::IsStarted() const {
    std::lock_guard lock(mutex_);
    return device_.IsOpen() && transfer_.has_value();
}

std::error_code UsbVectorProvider::Configure(const std::any& settings) {
    // The settings must hold exactly a 16-bit unsigned count; a plain int would make the any_cast
    // below throw.
    if (!Holds<std::uint16_t>(settings)) {
        VELK_LOG_ERROR("BUG: Invalid configuration parameter type.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    const auto count = std::any_cast<std::uint16_t>(settings);
    if (count == 0) {
        VELK_LOG_ERROR("The number of concurrent USB transfers must be above 0.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    std::lock_guard lock(mutex_);
    // Start reads this value, so a new count applies from the next stream on.
    transfers_ = count;
    return {};
}

std::error_code UsbVectorProvider::ReadData(std::shared_ptr<std::vector<std::byte>>& out) {
    // Does not take mutex_, which leaves Stop free to run during a read.
    out = producer_->Read();
    return {};
}

void UsbVectorProvider::SetHoldLimit(std::uint64_t bytes) noexcept { producer_->SetHoldLimit(bytes); }
std::uint64_t UsbVectorProvider::HoldLimit() const noexcept { return producer_->HoldLimit(); }

}  // namespace velk::sdk::acquisition
