#pragma once

// The aggregated-transactions provider: 16 concurrent transfers of bulk IN endpoint 0x81 fill
// consecutive blocks of receive arenas; one slice covers everything received since the previous
// slice, up to a short transfer (the end of a shutter or scan line) or the end of an arena.

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "tpx3_pipeline/arena.hpp"
#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/usb/device.hpp"

namespace velk::sdk::acquisition {

namespace detail {
class UsbArenaBufferProvider;
struct StoppedTransfer;
}  // namespace detail

class UsbArenaProvider final : public IArenaDataProvider {
public:
    static constexpr std::uint16_t kTransfers = 16;

    explicit UsbArenaProvider(usb::device::UsbDevice& device);
    ~UsbArenaProvider() override;
    UsbArenaProvider(const UsbArenaProvider&) = delete;
    UsbArenaProvider& operator=(const UsbArenaProvider&) = delete;

    // Streams transfers of the configured block size (`transfer_size` is not used). What is still
    // queued from an earlier stream is discarded first. EINVAL until configured.
    std::error_code Start(std::size_t transfer_size) override;
    std::error_code Stop(std::error_code* transfer_result) override;
    bool IsStarted() const override;
    // A std::any holding tpx3_pipeline::Arena::Settings for the arenas made from now on; the block
    // size (even, a multiple of 6, at most 32 bits) becomes the transfer size, the capacity must be
    // a multiple of it.
    std::error_code Configure(const std::any& settings) override;
    std::error_code DiscardStaleData(std::uint64_t& discarded) override;
    std::error_code ReadData(std::unique_ptr<ReadoutSlice>& out) override;
    void Reset() override;

    void SetHoldLimit(std::uint64_t bytes) noexcept;
    std::uint64_t HoldLimit() const noexcept;

private:
    std::shared_ptr<detail::UsbArenaBufferProvider> producer_;
    usb::device::UsbDevice& device_;
    std::optional<usb::device::AsyncState> transfer_;
    std::uint32_t transfer_size_ = 0;
    mutable std::mutex mutex_;
    std::unique_ptr<detail::StoppedTransfer> stopped_;
};

}  // namespace velk::sdk::acquisition
