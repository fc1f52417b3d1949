#pragma once

#include <libusb-1.0/libusb.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace velk::usb::device::impl {

// Hands libusb completions from the event thread to the endpoint's own completion thread
// ("Endpoint 0x{:02X}"), so that completion handling never blocks libusb's event loop.
class TransferHandler {
public:
    using HandlerFn = void (*)(libusb_transfer* transfer);
    struct CallbackMsg {
        libusb_transfer* transfer = nullptr;
        HandlerFn fn = nullptr;
    };

    TransferHandler(std::uint8_t address, std::size_t capacity);
    ~TransferHandler();
    TransferHandler(const TransferHandler&) = delete;
    TransferHandler& operator=(const TransferHandler&) = delete;

    // Queues fn(transfer) for the completion thread; waits while the ring is full.
    void Enqueue(libusb_transfer* transfer, HandlerFn fn);

private:
    void Push(CallbackMsg msg);
    CallbackMsg Pop();
    void Run(std::stop_token stop);

    std::uint8_t address_;
    // A fixed ring guarded by one lock (the lock-free rings at hand use fences that
    // ThreadSanitizer cannot follow). libusb runs completion callbacks on whichever thread handles
    // events: normally the event thread, but a synchronous libusb call on another thread can too.
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<CallbackMsg> ring_;
    std::size_t head_ = 0;   // next message to pop
    std::size_t count_ = 0;  // queued messages
    std::jthread thread_;
};

}  // namespace velk::usb::device::impl
