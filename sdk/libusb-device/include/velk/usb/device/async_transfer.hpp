#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <system_error>

namespace velk::usb::device {

class UsbEndpoint;

namespace impl {
class TransferEndless;
}  // namespace impl

// One buffer of a perpetual transfer: length is what libusb may fill, actual what it delivered.
struct UsbBuffer {
    std::uint8_t* buffer = nullptr;
    std::uint32_t length = 0;
    std::uint32_t actual = 0;
};

// Supplies, receives and releases the buffers of a perpetual transfer.
//  - AllocateBuffer: a buffer of at least `size` bytes (length = bytes libusb may fill), or a null
//    buffer when none is available. Called on the starting thread for the first submissions and on
//    the endpoint's completion thread for resubmissions, where a null buffer ends the stream.
//  - BufferReady: a completed buffer with `actual` filled, in completion order, on the completion thread.
//  - DiscardBuffer: the transfer no longer uses the buffer.
class IUsbDataProducer {
public:
    virtual ~IUsbDataProducer() = default;
    virtual UsbBuffer AllocateBuffer(std::uint32_t size) = 0;
    virtual void BufferReady(UsbBuffer buffer) = 0;
    virtual void DiscardBuffer(UsbBuffer buffer) = 0;
};

// Final result of a perpetual transfer: the first error (success after a clean abort) and the bytes
// received by all its libusb transfers.
struct UsbResult {
    std::uint32_t id = 0;
    std::error_code error;
    std::uint64_t bytes = 0;
};

// Handle of a running perpetual transfer. Dropping it while the transfer runs aborts the transfer
// and waits for its end.
class AsyncState {
public:
    AsyncState(std::shared_ptr<impl::TransferEndless> transfer, UsbEndpoint& endpoint);
    AsyncState(AsyncState&& other) noexcept;
    AsyncState& operator=(AsyncState&& other) noexcept;
    AsyncState(const AsyncState&) = delete;
    AsyncState& operator=(const AsyncState&) = delete;
    ~AsyncState();

    // Requests the end of the stream: success, or the last cancellation failure.
    std::error_code AbortTransfer();
    // The final result, ready once every libusb transfer has ended; the task behind it (a thread
    // "ResultAwait") frees the endpoint for the next transfer. Ask for it after AbortTransfer, or
    // keep it: like every std::async future, destroying it waits for the end of the stream.
    // Invalid when the handle holds no transfer; asked again, it gives the same result.
    std::future<UsbResult> Future();

    std::uint32_t Id() const noexcept;

private:
    void Release() noexcept;

    std::shared_ptr<impl::TransferEndless> transfer_;
    UsbEndpoint* endpoint_ = nullptr;
};

}  // namespace velk::usb::device
