/*
 * Carries one libusb transfer from submission to result. A submit method fills the libusb
 * structure and passes it to SubmitLocked; libusb's callback then hands it to the handler together
 * with OnComplete, which records the outcome through MarkDone. AwaitResult and Abort block on the
 * done flag that MarkDone sets, so a path that ends the transfer has to reach it. mutex_ guards
 * the libusb pointer and the submit and abort flags, and neither waiter holds it while blocked.
 */
#include "transfer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "libusb_error.hpp"
#include "transfer_handler.hpp"
#include "velk/log.hpp"
#include "velk/usb/error.hpp"

namespace velk::usb::device::impl {
namespace {

constexpr std::size_t kSetupSize = LIBUSB_CONTROL_SETUP_SIZE;

}  // namespace

std::atomic<std::uint32_t> Transfer::id_provider{1};

Transfer::Transfer(std::span<std::uint8_t> data, TransferHandler& handler)
    : id_(id_provider.fetch_add(1, std::memory_order_relaxed)), data_(data), handler_(handler) {
    state_.owner = id_;
    transfer_ = libusb_alloc_transfer(0);
    if (transfer_ == nullptr) throw std::bad_alloc();
}

Transfer::~Transfer() {
    if (transfer_ != nullptr) {
        libusb_free_transfer(transfer_);
        VELK_LOG_DEBUG("Underlying %p released.", static_cast<void*>(transfer_));
    }
}

void Transfer::MarkDone(std::error_code result, std::size_t bytes) {
    state_.result = result;
    state_.bytes = bytes;
    // Published last: the release store pairs with the acquire waits, so a woken waiter sees the
    // result and byte count written above.
    state_.done.store(true, std::memory_order_release);
    state_.done.notify_all();
}

std::error_code Transfer::SubmitControl(libusb_device_handle* handle, std::uint64_t setup, std::uint32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    is_control_ = true;
    control_in_ = (setup & LIBUSB_ENDPOINT_IN) != 0;
    w_length_ = static_cast<std::uint16_t>(setup >> 48);
    // One buffer holds the 8-byte setup packet and the data stage. A setup of 0x0012000001000680
    // has wLength 0x0012, so 26 bytes are reserved.
    control_.assign(kSetupSize + w_length_, 0);
    // Low byte first, the order USB uses on the wire: that same setup becomes 80 06 00 01 00 00 12
    // 00.
    for (std::size_t i = 0; i < kSetupSize; ++i)
        control_[i] = static_cast<std::uint8_t>(setup >> (8 * i));
    if (!control_in_ && !data_.empty()) {
        const std::size_t n = std::min<std::size_t>(w_length_, data_.size());
        std::memcpy(control_.data() + kSetupSize, data_.data(), n);
        VELK_LOG_DEBUG("Copied %zu bytes from user to control buffer.", n);
    }
    // libusb works out the transfer length from the wLength bytes in the buffer, so the packet
    // must be written before this call.
    libusb_fill_control_transfer(transfer_, handle, control_.data(), &Transfer::OnLibusbCallback, this, timeout_ms);
    transfer_->flags = 0;
    return SubmitLocked();
}

std::error_code Transfer::Submit(libusb_device_handle* handle, std::uint8_t address, std::uint8_t type,
                                 std::uint32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    transfer_->dev_handle = handle;
    transfer_->endpoint = address;
    transfer_->type = type;
    transfer_->flags = 0;
    transfer_->timeout = timeout_ms;
    transfer_->buffer = data_.data();
    // libusb's length is an int; a larger buffer is cut to INT32_MAX bytes.
    transfer_->length = static_cast<int>(std::min<std::size_t>(data_.size(), INT32_MAX));
    transfer_->user_data = this;
    transfer_->callback = &Transfer::OnLibusbCallback;
    return SubmitLocked();
}

std::error_code Transfer::SubmitLocked() {
    if (abort_requested_) {
        // Aborted before it reached libusb.
        const std::error_code ec = velk::usb::error::make_error_code(LIBUSB_TRANSFER_CANCELLED);
        // No callback will come for this transfer, so the waiters, the aborting thread among them,
        // are woken here.
        MarkDone(ec, 0);
        return ec;
    }
    const int rc = libusb_submit_transfer(transfer_);
    if (rc < 0) {
        const std::error_code ec = LibusbError(rc);
        MarkDone(ec, 0);
        return ec;
    }
    submitted_ = true;
    return {};
}

void LIBUSB_CALL Transfer::OnLibusbCallback(libusb_transfer* transfer) {
    VELK_CHECK(transfer != nullptr, "BUG: Transfer is corrupted.");
    VELK_CHECK(transfer->user_data != nullptr, "BUG: Callback parameter is invalid.");
    static_cast<Transfer*>(transfer->user_data)->handler_.Enqueue(transfer, &Transfer::OnComplete);
}

void Transfer::OnComplete(libusb_transfer* transfer) {
    Transfer* self = static_cast<Transfer*>(transfer->user_data);
    // The waiter may drop the object as soon as the done flag is published.
    const std::shared_ptr<Transfer> keep = self->shared_from_this();
    const std::error_code result =
        transfer->status == LIBUSB_TRANSFER_COMPLETED
            ? std::error_code()
            : velk::usb::error::make_error_code(static_cast<libusb_transfer_status>(transfer->status));
    if (result) VELK_LOG_DEBUG("Transfer n.%u completed abnormally: %s.", self->id_, result.message().c_str());
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED || transfer->status == LIBUSB_TRANSFER_TIMED_OUT) {
        const int length = self->is_control_ ? transfer->length - static_cast<int>(kSetupSize) : transfer->length;
        VELK_LOG_DEBUG("Transfer n.%u completed with %d of %d bytes of data.", self->id_, transfer->actual_length,
                       length);
    }
    self->MarkDone(result, transfer->actual_length > 0 ? static_cast<std::size_t>(transfer->actual_length) : 0);
}

Transfer::Result Transfer::AwaitResult() {
    // Done is not reset afterwards, so AwaitResult and Abort can both wait on it.
    state_.done.wait(false, std::memory_order_acquire);
    Result result{id_, state_.result, state_.bytes};
    std::lock_guard lock(mutex_);
    // std::errc::timed_out matches through the category's equivalent. An OUT transfer has nothing
    // to copy back, and bulk data already sits in the caller's buffer.
    if (is_control_ && control_in_ && !data_.empty() && (!result.error || result.error == std::errc::timed_out)) {
        // A time-out still delivers what arrived.
        const std::size_t n = std::min({result.bytes, static_cast<std::size_t>(w_length_) + kSetupSize, data_.size()});
        std::memcpy(data_.data(), control_.data() + kSetupSize, n);
        VELK_LOG_DEBUG("Copied %zu bytes from control to user buffer.", n);
    }
    if (is_control_) std::vector<std::uint8_t>().swap(control_);
    if (transfer_ != nullptr) {
        libusb_free_transfer(transfer_);
        VELK_LOG_DEBUG("Underlying %p released.", static_cast<void*>(transfer_));
        // A later Abort sees the null pointer and returns at once, and the destructor does not
        // free again.
        transfer_ = nullptr;
    }
    return result;
}

std::error_code Transfer::Abort() {
    {
        std::lock_guard lock(mutex_);
        if (transfer_ == nullptr) return {};
        abort_requested_ = true;
        if (submitted_) {
            const int rc = libusb_cancel_transfer(transfer_);
            // NOT_FOUND: libusb already finished it.
            if (rc < 0 && rc != LIBUSB_ERROR_NOT_FOUND) return LibusbError(rc);
        }
    }
    // The lock is released by now: a submission still to come needs it to see the abort request
    // and mark the transfer done.
    state_.done.wait(false, std::memory_order_acquire);
    // The transfer may have ended by itself before the cancel took hold; that is logged but still
    // counts as success.
    if (state_.result != velk::usb::error::make_error_code(LIBUSB_TRANSFER_CANCELLED)) {
        VELK_LOG_WARN("Expected transfer n.%u to terminate with cancellation, but got '%s' instead.", id_,
                      state_.result.message().c_str());
    }
    return {};
}

}  // namespace velk::usb::device::impl
