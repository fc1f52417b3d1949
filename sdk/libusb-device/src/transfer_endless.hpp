#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "velk/usb/device/async_transfer.hpp"
#include "velk/usb/device/endpoint.hpp"

namespace velk::usb::device::impl {

class TransferHandler;

// A perpetual IN transfer: `queue size` libusb transfers kept in flight on one endpoint, each
// resubmitted with a fresh buffer of the producer when it completes.
class TransferEndless : public std::enable_shared_from_this<TransferEndless> {
public:
    using FillFn = void (*)(libusb_transfer* transfer, libusb_device_handle* handle, unsigned char endpoint,
                            unsigned char* buffer, int length, libusb_transfer_cb_fn callback, void* user_data,
                            unsigned int timeout);

    struct State {
        std::uint32_t owner = 0;
        std::uint64_t bytes = 0;
        std::error_code error;
        std::atomic<bool> done{false};
    };

    static std::atomic<std::uint32_t> id_provider;

    TransferEndless(std::uint16_t queue_size, std::uint32_t transfer_size, TransferFlags flags,
                    std::uint32_t timeout_ms, TransferHandler& handler);
    ~TransferEndless();
    TransferEndless(const TransferEndless&) = delete;
    TransferEndless& operator=(const TransferEndless&) = delete;

    std::uint32_t Id() const noexcept { return id_; }
    std::uint16_t QueueSize() const noexcept { return queue_size_; }
    std::uint32_t TransferSize() const noexcept { return transfer_size_; }
    std::uint32_t TimeoutMs() const noexcept { return timeout_ms_; }

    // Submits all libusb transfers. On failure what was submitted is aborted and awaited.
    std::error_code Submit(libusb_device_handle* handle, std::uint8_t address,
                           std::shared_ptr<IUsbDataProducer> producer, FillFn fill);
    // Requests the end of the stream (cancels every transfer in flight).
    std::error_code Abort();
    // Cancels and, when anything was cancelled, waits until no transfer is left.
    std::error_code AbortAndAwait();
    // Waits until no transfer is left.
    UsbResult AwaitResult();

    // Exactly one party ends the transfer on its endpoint: the future's task, the endpoint when it
    // is destroyed, or the dropped handle. The winner of this claim calls Finish.
    bool ClaimCompletion() noexcept;
    // Awaits the result, completes the transfer on the endpoint and publishes the result.
    UsbResult Finish(UsbEndpoint& endpoint);
    // The published result (ready once Finish has run).
    std::shared_future<UsbResult> FinalResult() const { return final_future_; }
    bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }

private:
    struct FreeTransfer {
        void operator()(libusb_transfer* transfer) const noexcept;
    };
    using Slot = std::unique_ptr<libusb_transfer, FreeTransfer>;

    static void LIBUSB_CALL OnLibusbCallback(libusb_transfer* transfer);
    static void OnComplete(libusb_transfer* transfer);

    void TransferHandle(libusb_transfer* transfer);
    void CompleteTransfer(libusb_transfer* transfer);
    void ResubmitTransfer(libusb_transfer* transfer);
    void EraseTransfer(libusb_transfer* transfer);
    void FailTransfer(libusb_transfer* transfer, std::error_code error);
    void AbandonTransfer(libusb_transfer* transfer);
    void RecordError(std::error_code error);
    std::error_code CancelAll(std::size_t* cancelled);
    void SetDoneIfEmpty();

    const std::uint32_t id_;
    std::recursive_mutex mutex_;
    std::vector<Slot> slots_;
    const std::uint32_t transfer_size_;
    State state_;
    const bool perpetual_;
    std::atomic<bool> abort_{false};
    std::shared_ptr<IUsbDataProducer> producer_;
    TransferHandler& handler_;

    const std::uint16_t queue_size_;
    const std::uint32_t timeout_ms_;
    std::atomic<bool> completion_claimed_{false};
    std::atomic<bool> finished_{false};
    std::promise<UsbResult> final_promise_;
    std::shared_future<UsbResult> final_future_;
};

}  // namespace velk::usb::device::impl
