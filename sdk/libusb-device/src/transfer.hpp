#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

namespace velk::usb::device::impl {

class TransferHandler;

// One single transfer, made per request and used once.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    struct TransferState {
        std::uint32_t owner = 0;
        std::size_t bytes = 0;
        std::error_code result;
        std::atomic<bool> done{false};
    };
    struct Result {
        std::uint32_t id = 0;
        std::error_code error;
        std::size_t bytes = 0;
    };

    static std::atomic<std::uint32_t> id_provider;

    Transfer(std::span<std::uint8_t> data, TransferHandler& handler);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::uint32_t Id() const noexcept { return id_; }

    // setup: bmRequestType | bRequest << 8 | wValue << 16 | wIndex << 32 | wLength << 48.
    std::error_code SubmitControl(libusb_device_handle* handle, std::uint64_t setup, std::uint32_t timeout_ms);
    // Bulk or interrupt on the caller's buffer (no copy).
    std::error_code Submit(libusb_device_handle* handle, std::uint8_t address, std::uint8_t type,
                           std::uint32_t timeout_ms);
    // Waits for the completion; copies a control IN reply into the caller's buffer; frees the libusb transfer.
    Result AwaitResult();
    // Cancels the transfer and waits for its completion.
    std::error_code Abort();

private:
    static void LIBUSB_CALL OnLibusbCallback(libusb_transfer* transfer);
    static void OnComplete(libusb_transfer* transfer);
    std::error_code SubmitLocked();
    void MarkDone(std::error_code result, std::size_t bytes);

    const std::uint32_t id_;
    libusb_transfer* transfer_ = nullptr;
    std::mutex mutex_;
    TransferState state_;
    std::span<std::uint8_t> data_;
    std::vector<std::uint8_t> control_;
    bool is_control_ = false;
    bool control_in_ = false;
    std::uint16_t w_length_ = 0;
    bool submitted_ = false;
    bool abort_requested_ = false;
    TransferHandler& handler_;
};

}  // namespace velk::usb::device::impl
