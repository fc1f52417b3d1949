/*
 * Receives USB data into arena blocks and hands it out as readout slices. Configure sets the block
 * size, which Start needs and uses as the size of each transfer. The producer is shared with the
 * running stream and holds the slices until ReadData takes them. mutex_ guards the running
 * transfer, the stopped one and the transfer size, so starting, stopping and configuring exclude
 * each other.
 */
#include "velk/sdk/acquisition/usb_arena_provider.hpp"

#include <cstring>
#include <typeinfo>

#include "buffer_producers.hpp"
#include "helpers.hpp"
#include "stream_control.hpp"
#include "velk/log.hpp"

namespace velk::sdk::acquisition {

UsbArenaProvider::UsbArenaProvider(usb::device::UsbDevice& device)
    : producer_(std::make_shared<detail::UsbArenaBufferProvider>()), device_(device) {}

UsbArenaProvider::~UsbArenaProvider() {
    // A running transfer is aborted first and the stopped one then awaited; the producer is reset
    // last, when no transfer can still be using its buffers.
    std::lock_guard lock(mutex_);
    if (transfer_) {
        usb::device::UsbResult result;
        (void)detail::AbortTransfer(transfer_, stopped_, result);
    }
    if (stopped_ && !detail::SettleStopped(stopped_))
        VELK_LOG_ERROR("Waiting for the end of the USB transfer on endpoint 0x%02X.", detail::kDataEndpoint);
    // Ends only once the transfer has given back its buffers.
    stopped_.reset();
    producer_->Reset();
    VELK_LOG_DEBUG("Provider destroyed.");
}

// The size argument is ignored in favour of the configured block size.
std::error_code UsbArenaProvider::Start(std::size_t /*transfer_size*/) {
    std::lock_guard lock(mutex_);
    if (!device_.IsOpen()) {
        VELK_LOG_ERROR("BUG: The USB device is present, but not open.");
        return std::make_error_code(std::errc::no_such_device);
    }
    // A second start is refused before anything is touched, so the running stream goes on
    // undisturbed.
    if (transfer_) return std::make_error_code(std::errc::device_or_resource_busy);
    if (transfer_size_ == 0) {
        VELK_LOG_ERROR("The receive arenas are not configured.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Slices left from an earlier stream would be stale, and its arenas' positions no longer hold.
    return detail::StartStream(device_, producer_, transfer_, stopped_, kTransfers, transfer_size_,
                               [this] { producer_->Reset(); });
}

std::error_code UsbArenaProvider::Stop(std::error_code* transfer_result) {
    std::lock_guard lock(mutex_);
    // Without a transfer the caller gets operation_canceled, and transfer_result is left as it
    // was.
    if (!transfer_) {
        VELK_LOG_WARN("Already stopped, skipping USB transfer abort.");
        return std::make_error_code(std::errc::operation_canceled);
    }
    return detail::StopStream(*producer_, transfer_, stopped_, "Total received raw bytes of data: %zu.",
                              transfer_result);
}

std::error_code UsbArenaProvider::DiscardStaleData(std::uint64_t& discarded) {
    std::lock_guard lock(mutex_);
    return detail::DiscardStale(device_, transfer_, stopped_, discarded);
}

bool UsbArenaProvider::IsStarted() const {
    std::lock_guard lock(mutex_);
    // A transfer whose device has been closed does not count as started.
    return device_.IsOpen() && transfer_.has_value();
}

std::error_code UsbArenaProvider::Configure(const std::any& settings) {
    // Tested first because any_cast throws on another type.
    if (!Holds<tpx3_pipeline::Arena::Settings>(settings)) {
        VELK_LOG_ERROR("BUG: Invalid configuration parameter type.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    const auto arena = std::any_cast<tpx3_pipeline::Arena::Settings>(settings);
    if (const char* problem = detail::ArenaSettingsProblem(arena)) {
        VELK_LOG_ERROR("Invalid receive arena settings (block size %llu, capacity %llu): %s.",
                       static_cast<unsigned long long>(arena.block_size),
                       static_cast<unsigned long long>(arena.capacity), problem);
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Locked only after the checks, so rejected settings leave the earlier ones in force.
    std::lock_guard lock(mutex_);
    producer_->SetSettings(arena);
    transfer_size_ = static_cast<std::uint32_t>(arena.block_size);
    return {};
}

std::error_code UsbArenaProvider::ReadData(std::unique_ptr<ReadoutSlice>& out) {
    // Taken without mutex_, so a read in progress does not keep Stop from getting the lock.
    out = producer_->Read();
    return {};
}

void UsbArenaProvider::Reset() {
    std::lock_guard lock(mutex_);
    // Resetting during a transfer would pull the arenas away from under it, so the call is refused
    // with a log entry.
    if (transfer_) {
        VELK_LOG_WARN("BUG: Attempted to reset running provider.");
        return;
    }
    producer_->Reset();
}

void UsbArenaProvider::SetHoldLimit(std::uint64_t bytes) noexcept { producer_->SetHoldLimit(bytes); }
std::uint64_t UsbArenaProvider::HoldLimit() const noexcept { return producer_->HoldLimit(); }

}  // namespace velk::sdk::acquisition
