#pragma once

// The single-transaction provider: every USB transfer of bulk IN endpoint 0x81 fills a fresh byte
// vector, and every completed transfer with data becomes one item.

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/usb/device.hpp"

namespace velk::sdk::acquisition {

namespace detail {
class UsbVectorBufferProvider;
struct StoppedTransfer;
}  // namespace detail

class UsbVectorProvider final : public IVectorDataProvider {
public:
    explicit UsbVectorProvider(usb::device::UsbDevice& device);
    ~UsbVectorProvider() override;
    UsbVectorProvider(const UsbVectorProvider&) = delete;
    UsbVectorProvider& operator=(const UsbVectorProvider&) = delete;

    // Streams with the configured number of concurrent transfers of `transfer_size` bytes each;
    // what is still queued from an earlier stream is discarded first.
    std::error_code Start(std::size_t transfer_size) override;
    std::error_code Stop(std::error_code* transfer_result) override;
    bool IsStarted() const override;
    // A std::any holding uint16_t: the number of concurrent transfers (above 0) for the next Start.
    std::error_code Configure(const std::any& settings) override;
    std::error_code DiscardStaleData(std::uint64_t& discarded) override;
    std::error_code ReadData(std::shared_ptr<std::vector<std::byte>>& out) override;

    // The bytes the provider may hold (see DefaultHoldLimit).
    void SetHoldLimit(std::uint64_t bytes) noexcept;
    std::uint64_t HoldLimit() const noexcept;

private:
    usb::device::UsbDevice& device_;
    std::shared_ptr<detail::UsbVectorBufferProvider> producer_;
    std::uint16_t transfers_ = 4;
    std::optional<usb::device::AsyncState> transfer_;
    mutable std::mutex mutex_;
    // A stopped transfer that had not ended within the stop's bound.
    std::unique_ptr<detail::StoppedTransfer> stopped_;
};

}  // namespace velk::sdk::acquisition
