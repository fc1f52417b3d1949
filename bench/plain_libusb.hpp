#pragma once

// The baseline the SDK's readers are measured against: a board's bulk endpoint read with libusb
// alone, a fixed set of transfers that resubmit themselves on completion.

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velk::bench {

class PlainBulkReader {
public:
    // Runs on the event thread for each completed transfer with data.
    using OnData = std::function<void(const unsigned char* data, std::size_t length)>;

    // Opens the first device with `vendor`:`product`, claims interface 0, starts an event thread
    // and submits `count` transfers of `size` bytes on `endpoint` (`timeout_ms` 0: none).
    PlainBulkReader(std::uint16_t vendor, std::uint16_t product, unsigned char endpoint, int count, int size,
                    unsigned timeout_ms, OnData on_data)
        : on_data_(std::move(on_data)), buffers_(static_cast<std::size_t>(count), std::vector<unsigned char>(size)) {
        if (libusb_init(&ctx_) != 0) throw std::runtime_error("libusb_init");
        handle_ = libusb_open_device_with_vid_pid(ctx_, vendor, product);
        if (handle_ == nullptr || libusb_claim_interface(handle_, 0) != 0) {
            if (handle_ != nullptr) libusb_close(handle_);
            libusb_exit(ctx_);
            throw std::runtime_error("open");
        }
        events_ = std::thread([this] {
            while (run_.load())
                libusb_handle_events(ctx_);
        });
        for (auto& buffer : buffers_) {
            libusb_transfer* t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, handle_, endpoint, buffer.data(), size, &Completed, this, timeout_ms);
            transfers_.push_back(t);
        }
        for (libusb_transfer* t : transfers_) {
            if (libusb_submit_transfer(t) != 0) {
                Close();
                throw std::runtime_error("submit");
            }
            in_flight_.fetch_add(1);
        }
    }
    PlainBulkReader(const PlainBulkReader&) = delete;
    PlainBulkReader& operator=(const PlainBulkReader&) = delete;

    // Cancels the transfers, waits until each has come back, then closes everything.
    ~PlainBulkReader() { Close(); }

private:
    static void LIBUSB_CALL Completed(libusb_transfer* t) {
        auto* self = static_cast<PlainBulkReader*>(t->user_data);
        if (t->status == LIBUSB_TRANSFER_COMPLETED && t->actual_length > 0)
            self->on_data_(t->buffer, static_cast<std::size_t>(t->actual_length));
        if (!self->stopping_.load() && t->status == LIBUSB_TRANSFER_COMPLETED && libusb_submit_transfer(t) == 0) return;
        self->in_flight_.fetch_sub(1);
    }

    void Close() {
        stopping_ = true;
        for (libusb_transfer* t : transfers_)
            libusb_cancel_transfer(t);
        while (in_flight_.load() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (libusb_transfer* t : transfers_)
            libusb_free_transfer(t);
        transfers_.clear();
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        run_ = false;
        libusb_interrupt_event_handler(ctx_);
        events_.join();
        libusb_exit(ctx_);
    }

    OnData on_data_;
    std::vector<std::vector<unsigned char>> buffers_;
    std::vector<libusb_transfer*> transfers_;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    std::thread events_;
    std::atomic<bool> run_{true};
    std::atomic<bool> stopping_{false};
    std::atomic<int> in_flight_{0};
};

}  // namespace velk::bench
