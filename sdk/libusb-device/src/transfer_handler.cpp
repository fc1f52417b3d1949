#include "transfer_handler.hpp"

#include <exception>

#include <fmt/format.h>

#include "velk/log.hpp"
#include "velk/thread/thread.hpp"

namespace velk::usb::device::impl {

TransferHandler::TransferHandler(std::uint8_t address, std::size_t capacity)
    : address_(address), ring_(capacity > 0 ? capacity : 1) {
    velk::thread::ThreadParams params;
    params.name = fmt::format("Endpoint 0x{:02X}", address);
    thread_ = velk::thread::MakeThread(params, [this](std::stop_token stop) { Run(stop); });
}

TransferHandler::~TransferHandler() {
    thread_.request_stop();
    // Wakes the thread; libusb delivers nothing more for this endpoint by now.
    Push(CallbackMsg{});
    if (thread_.joinable()) thread_.join();
}

void TransferHandler::Enqueue(libusb_transfer* transfer, HandlerFn fn) {
    VELK_CHECK(transfer != nullptr && fn != nullptr, "BUG: Invalid transfer callback message.");
    Push(CallbackMsg{transfer, fn});
}

// Both sides signal while they hold the lock: once a completion has run, its endpoint (and this
// handler) may be destroyed, so nothing may touch the handler after the lock is released.
void TransferHandler::Push(CallbackMsg msg) {
    std::unique_lock lock(mutex_);
    // Full: wait until the completion thread frees a slot.
    not_full_.wait(lock, [this] { return count_ < ring_.size(); });
    ring_[(head_ + count_) % ring_.size()] = msg;
    ++count_;
    not_empty_.notify_one();
}

TransferHandler::CallbackMsg TransferHandler::Pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [this] { return count_ > 0; });
    const CallbackMsg msg = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    not_full_.notify_one();
    return msg;
}

void TransferHandler::Run(std::stop_token stop) {
    VELK_LOG_DEBUG("Transfer handler started.");
    for (;;) {
        const CallbackMsg msg = Pop();
        if (msg.transfer != nullptr && msg.fn != nullptr) {
            try {
                msg.fn(msg.transfer);
            } catch (const std::exception& e) {
                VELK_LOG_ERROR("Handler for transfer %p failed with and exception: %s.",
                               static_cast<void*>(msg.transfer), e.what());
            } catch (...) {
                VELK_LOG_ERROR("Handler for transfer %p failed with an unknown exception.",
                               static_cast<void*>(msg.transfer));
            }
        } else if (stop.stop_requested()) {
            break;
        }
    }
    std::size_t left = 0;
    {
        std::lock_guard lock(mutex_);
        left = count_;
    }
    if (left != 0) VELK_LOG_ERROR("BUG: Callback queue for endpoint 0x%02X is not empty.", address_);
    VELK_LOG_DEBUG("Transfer handler stopped.");
}

}  // namespace velk::usb::device::impl
