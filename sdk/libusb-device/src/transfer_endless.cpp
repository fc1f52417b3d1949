/*
 * Keeps a queue of libusb transfers running on one endpoint as a single stream, with buffers that
 * come from and return to a data producer. Submit starts the queue; a completion reaches
 * TransferHandle by way of the handler, and the transfer is then resubmitted or taken out of
 * slots_. The stream is over when slots_ is empty, which SetDoneIfEmpty publishes. Finish collects
 * the result once, and AsyncState is the caller's handle. mutex_ is locked again by nested calls
 * on the same thread, so it has to be recursive.
 */
#include "transfer_endless.hpp"

#include <algorithm>
#include <climits>
#include <exception>
#include <thread>
#include <utility>

#include "libusb_error.hpp"
#include "transfer_handler.hpp"
#include "velk/log.hpp"
#include "velk/thread/thread.hpp"
#include "velk/usb/error.hpp"

namespace velk::usb::device {
namespace impl {
namespace {

std::error_code StatusError(const libusb_transfer* t) {
    if (t->status == LIBUSB_TRANSFER_COMPLETED) return {};
    return velk::usb::error::make_error_code(static_cast<libusb_transfer_status>(t->status));
}
const std::error_code& Cancelled() {
    static const std::error_code ec = velk::usb::error::make_error_code(LIBUSB_TRANSFER_CANCELLED);
    return ec;
}
// libusb lengths are int, so 3000000000 becomes 2147483647.
int Length(std::uint32_t length) { return static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)); }
UsbBuffer BufferOf(const libusb_transfer* t) {
    return UsbBuffer{t->buffer, static_cast<std::uint32_t>(std::max(t->length, 0)),
                     static_cast<std::uint32_t>(std::max(t->actual_length, 0))};
}

}  // namespace

std::atomic<std::uint32_t> TransferEndless::id_provider{1};

void TransferEndless::FreeTransfer::operator()(libusb_transfer* transfer) const noexcept {
    libusb_free_transfer(transfer);
    VELK_LOG_DEBUG("Underlying %p released.", static_cast<void*>(transfer));
}

// A promise hands out its future once; sharing it lets several waiters read the final result. The
// reserved slots spare Submit a reallocation while transfers are in flight.
TransferEndless::TransferEndless(std::uint16_t queue_size, std::uint32_t transfer_size, TransferFlags flags,
                                 std::uint32_t timeout_ms, TransferHandler& handler)
    : id_(id_provider.fetch_add(1, std::memory_order_relaxed)),
      transfer_size_(transfer_size),
      perpetual_((static_cast<std::uint32_t>(flags) & static_cast<std::uint32_t>(TransferFlags::Resubmit)) != 0),
      handler_(handler),
      queue_size_(queue_size),
      timeout_ms_(timeout_ms),
      final_future_(final_promise_.get_future().share()) {
    state_.owner = id_;
    slots_.reserve(queue_size);
}

TransferEndless::~TransferEndless() {
    // libusb transfers still in flight must never be freed.
    if (const std::error_code ec = AbortAndAwait()) {
        VELK_CHECK(false, "Failed to abort perpetual transfer n.%u - %s: %s.", id_, ec.category().name(),
                   ec.message().c_str());
    }
    producer_.reset();
    slots_.clear();
}

std::error_code TransferEndless::Submit(libusb_device_handle* handle, std::uint8_t address,
                                        std::shared_ptr<IUsbDataProducer> producer, FillFn fill) {
    // Held for the whole loop: the handling of a transfer that completes early blocks on mutex_
    // until the queue is complete, so the stream cannot look empty halfway.
    std::unique_lock lock(mutex_);
    if (!producer || handle == nullptr) return std::make_error_code(std::errc::invalid_argument);
    producer_ = std::move(producer);

    const auto abort_submitted = [this] {
        if (const std::error_code ec = AbortAndAwait()) {
            VELK_LOG_ERROR("Failed to abort already submitted libusb transfers for perpetual transfer n.%u - %s: %s.",
                           id_, ec.category().name(), ec.message().c_str());
        }
    };

    for (std::size_t i = 0; i < queue_size_; ++i) {
        libusb_transfer* raw = libusb_alloc_transfer(0);
        VELK_CHECK(raw != nullptr, "Failed to allocate libusb transfer for perpetual transfer n.%u.", id_);
        Slot slot(raw);
        VELK_LOG_DEBUG("Underlying %p for perpetual transfer n.%u created.", static_cast<void*>(raw), id_);

        UsbBuffer buffer;
        try {
            buffer = producer_->AllocateBuffer(transfer_size_);
        } catch (...) {
            // AbortAndAwait waits for completions, and their handling needs mutex_; keeping it
            // locked here would block both sides for good.
            lock.unlock();
            abort_submitted();
            throw;
        }
        VELK_CHECK(buffer.buffer != nullptr,
                   "Failed to request buffer n.%zu out of %zu from IUsbDataProducer instance for perpetual transfer "
                   "n.%u.",
                   i, static_cast<std::size_t>(queue_size_), id_);

        fill(raw, handle, address, buffer.buffer, Length(buffer.length), &TransferEndless::OnLibusbCallback, this,
             timeout_ms_);
        const int rc = libusb_submit_transfer(raw);
        if (rc == 0) {
            // Only submitted transfers enter slots_, since the done flag relies on each slot
            // having a completion to come.
            slots_.push_back(std::move(slot));
            continue;
        }
        lock.unlock();
        // If the first transfer fails, slots_ is still empty and nothing is waited for; if the
        // third fails, the two before it are cancelled and awaited.
        abort_submitted();
        // The buffer never reached libusb: give it back.
        producer_->DiscardBuffer(UsbBuffer{buffer.buffer, buffer.length, 0});
        return LibusbError(rc);
    }
    return {};
}

void LIBUSB_CALL TransferEndless::OnLibusbCallback(libusb_transfer* transfer) {
    VELK_CHECK(transfer != nullptr, "BUG: Invalid libusb transfer structure.");
    VELK_CHECK(transfer->user_data != nullptr, "BUG: Callback parameter is invalid - transfer structure is corrupted.");
    static_cast<TransferEndless*>(transfer->user_data)->handler_.Enqueue(transfer, &TransferEndless::OnComplete);
}

void TransferEndless::OnComplete(libusb_transfer* transfer) {
    TransferEndless* self = static_cast<TransferEndless*>(transfer->user_data);
    // While this transfer holds a slot the object is alive; once the done flag is published its
    // owners may let go of it, so hold it until the handling is over.
    const std::shared_ptr<TransferEndless> keep = self->shared_from_this();
    self->TransferHandle(transfer);
}

// A time-out or an overflow still delivers its bytes and may let the stream go on, and a
// cancellation leaves without recording an error. The other failures go through FailTransfer.
// Exceptions from the producer stop here and are recorded as io_error.
void TransferEndless::TransferHandle(libusb_transfer* t) {
    try {
        switch (t->status) {
            case LIBUSB_TRANSFER_COMPLETED: CompleteTransfer(t); break;
            case LIBUSB_TRANSFER_ERROR:
                VELK_LOG_ERROR("Perpetual transfer n.%u - libusb transfer %p failed.", id_, static_cast<void*>(t));
                FailTransfer(t, StatusError(t));
                break;
            case LIBUSB_TRANSFER_TIMED_OUT:
                VELK_LOG_WARN("Perpetual transfer n.%u - libusb transfer %p timed-out with %d bytes.", id_,
                              static_cast<void*>(t), t->actual_length);
                CompleteTransfer(t);
                break;
            case LIBUSB_TRANSFER_CANCELLED: EraseTransfer(t); break;
            case LIBUSB_TRANSFER_STALL:
                VELK_LOG_ERROR("Perpetual transfer n.%u - libusb transfer %p stalled.", id_, static_cast<void*>(t));
                FailTransfer(t, StatusError(t));
                break;
            case LIBUSB_TRANSFER_NO_DEVICE:
                VELK_LOG_ERROR("Perpetual transfer n.%u - device was disconnected.", id_);
                FailTransfer(t, StatusError(t));
                break;
            case LIBUSB_TRANSFER_OVERFLOW:
                VELK_LOG_ERROR("Perpetual transfer n.%u - device sent more data than requested to libusb transfer %p.",
                               id_, static_cast<void*>(t));
                CompleteTransfer(t);
                break;
            default:
                // The transfer must still leave the stream, or the stream never ends.
                VELK_LOG_ERROR("BUG: Unhandled transfer status %d.", static_cast<int>(t->status));
                FailTransfer(t, StatusError(t));
                break;
        }
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("Perpetual transfer n.%u - data producer failed: %s.", id_, e.what());
        AbandonTransfer(t);
    } catch (...) {
        VELK_LOG_ERROR("Perpetual transfer n.%u - data producer failed with an unknown exception.", id_);
        AbandonTransfer(t);
    }
    // Needed after failures as well as completions, because either may have removed the last slot.
    // The transfer itself may already be freed here.
    SetDoneIfEmpty();
}

void TransferEndless::AbandonTransfer(libusb_transfer* t) {
    RecordError(std::make_error_code(std::errc::io_error));
    std::lock_guard lock(mutex_);
    // Producers are called only while the transfer is out of libusb's hands, so it can leave now.
    const auto it = std::find_if(slots_.begin(), slots_.end(), [t](const Slot& s) { return s.get() == t; });
    // A transfer without a slot may be freed already, so the search compares only the pointer, and
    // t is read only when its slot is found.
    if (it != slots_.end()) {
        try {
            producer_->DiscardBuffer(BufferOf(t));
        } catch (...) {
        }
        slots_.erase(it);
    }
    (void)CancelAll(nullptr);
}

void TransferEndless::CompleteTransfer(libusb_transfer* t) {
    if (t->actual_length > 0) state_.bytes += static_cast<std::uint64_t>(t->actual_length);
    // Delivered even while aborting, so data that arrived before the cancel is not lost.
    producer_->BufferReady(BufferOf(t));
    // Held from the abort_ check to the resubmission. CancelAll sets abort_ under the same mutex,
    // so it either stops this resubmission or finds the transfer submitted and cancels it.
    std::lock_guard lock(mutex_);
    if (!perpetual_ || abort_.load(std::memory_order_relaxed)) {
        EraseTransfer(t);
        if (CancelAll(nullptr)) VELK_LOG_ERROR("Failed to cancel libusb transfers from perpetual transfer n.%u.", id_);
    } else {
        ResubmitTransfer(t);
    }
}

void TransferEndless::ResubmitTransfer(libusb_transfer* t) {
    // Asked for before the old buffer is given back: if there is none, the transfer still holds
    // its old buffer, which EraseTransfer then returns.
    const UsbBuffer next = producer_->AllocateBuffer(transfer_size_);
    if (next.buffer == nullptr) {
        VELK_LOG_DEBUG("Perpetual transfer n.%u - no buffers available.", id_);
        // After a completed transfer the error is empty, so running out of buffers ends the stream
        // without adding one; after a time-out the time-out is recorded.
        FailTransfer(t, StatusError(t));
        return;
    }
    // A lost device records its error without setting abort_, so the check in CompleteTransfer
    // does not catch it and this one has to.
    if (state_.error) {
        VELK_LOG_DEBUG("Perpetual transfer n.%u has an error, resubmit skipped.", id_);
        producer_->DiscardBuffer(next);
        EraseTransfer(t);
        return;
    }
    // Must come before the fields are overwritten, as BufferOf reads the old buffer from them.
    producer_->DiscardBuffer(BufferOf(t));
    t->buffer = next.buffer;
    t->length = Length(next.length);
    // If the submission fails, EraseTransfer gives back the new buffer, reported with zero
    // received bytes.
    t->actual_length = 0;
    if (const int rc = libusb_submit_transfer(t); rc < 0) {
        const std::error_code ec = LibusbError(rc);
        VELK_LOG_ERROR("Failed to re-submit libusb transfer %p from perpetual transfer n.%u. Reason - %s: %s.",
                       static_cast<void*>(t), id_, ec.category().name(), ec.message().c_str());
        // The stream ends with the submission failure, not with the completed status before it; a
        // vanished device ends it as the disconnect does for the transfers in flight.
        FailTransfer(t,
                     rc == LIBUSB_ERROR_NO_DEVICE ? velk::usb::error::make_error_code(LIBUSB_TRANSFER_NO_DEVICE) : ec);
    }
}

void TransferEndless::EraseTransfer(libusb_transfer* t) {
    // Buffer first, slot second: erasing the slot frees t, which BufferOf still reads. Callers
    // must not touch t afterwards.
    producer_->DiscardBuffer(BufferOf(t));
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(slots_.begin(), slots_.end(), [t](const Slot& s) { return s.get() == t; });
    if (it != slots_.end()) slots_.erase(it);
}

void TransferEndless::FailTransfer(libusb_transfer* t, std::error_code error) {
    RecordError(error);
    EraseTransfer(t);
    // True for libusb's NO_DEVICE return code and for the transfer status alike, as both map to
    // ENODEV.
    if (error == std::errc::no_such_device) {
        // The other transfers end by themselves.
        VELK_LOG_DEBUG("Device was disconnected, skipping transfers cancellation.");
        return;
    }
    std::size_t cancelled = 0;
    if (const std::error_code ec = CancelAll(&cancelled)) {
        VELK_LOG_ERROR("Failed to cancel remaining libusb transfers from perpetual transfer n.%u. Reason - %s: %s.",
                       id_, ec.category().name(), ec.message().c_str());
    }
    VELK_LOG_DEBUG("Cancelled %zu libusb remaining libusb transfers from perpetual transfer n.%u.", cancelled, id_);
}

void TransferEndless::RecordError(std::error_code error) {
    if (!error) return;
    std::lock_guard lock(mutex_);
    // The first error wins. Codes compare by category and value, so when several transfers report
    // the same lost device, the repeats are not logged as additional errors.
    if (!state_.error) {
        state_.error = error;
    } else if (error != state_.error) {
        VELK_LOG_WARN("Perpetual transfer n.%u encountered additional error - %s: %s.", id_, error.category().name(),
                      error.message().c_str());
    }
}

std::error_code TransferEndless::CancelAll(std::size_t* cancelled) {
    std::lock_guard lock(mutex_);
    abort_.store(true, std::memory_order_relaxed);
    std::error_code result;
    std::size_t count = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const int rc = libusb_cancel_transfer(slots_[i].get());
        // NOT_FOUND: already finished; NO_DEVICE: it ends by itself with the device gone.
        if (rc == 0 || rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NO_DEVICE) {
            // A transfer that has already finished keeps its slot until its completion is handled,
            // so it counts as one to wait for.
            ++count;
        } else {
            VELK_LOG_ERROR("Failed to cancel libusb transfer n.%zu for perpetual transfer n.%u.", i, id_);
            result = LibusbError(rc);
        }
    }
    if (cancelled != nullptr) *cancelled = count;
    return result;
}

std::error_code TransferEndless::Abort() { return CancelAll(nullptr); }

// While slots remain, the caller must not hold mutex_ or be the thread that runs OnComplete, since
// the wait ends only when the last slot has been handled.
std::error_code TransferEndless::AbortAndAwait() {
    std::size_t cancelled = 0;
    const std::error_code result = CancelAll(&cancelled);
    // With no slots left, no completion will come to set done, and a wait could block for good.
    if (cancelled > 0) {
        state_.done.wait(false, std::memory_order_acquire);
        state_.done.store(false, std::memory_order_relaxed);
        std::lock_guard lock(mutex_);
        if (state_.error && state_.error != Cancelled()) {
            VELK_LOG_WARN("Expected perpetual transfer n.%u to terminate with cancellation, but got '%s' instead.", id_,
                          state_.error.message().c_str());
        }
    }
    return result;
}

void TransferEndless::SetDoneIfEmpty() {
    std::lock_guard lock(mutex_);
    if (slots_.empty()) {
        state_.done.store(true, std::memory_order_release);
        state_.done.notify_all();
    }
}

UsbResult TransferEndless::AwaitResult() {
    state_.done.wait(false, std::memory_order_acquire);
    // Resets the flag, so a second caller would wait for an end that has passed; ClaimCompletion
    // keeps Finish to one caller.
    state_.done.store(false, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    return UsbResult{id_, state_.error, state_.bytes};
}

// exchange returns the old value: the first caller finds false and gets true, later callers get
// false and have to use FinalResult.
bool TransferEndless::ClaimCompletion() noexcept { return !completion_claimed_.exchange(true); }

// Only for the caller that won ClaimCompletion, as a promise can be set once and AwaitResult
// consumes the done flag.
UsbResult TransferEndless::Finish(UsbEndpoint& endpoint) {
    const UsbResult result = AwaitResult();
    endpoint.CompleteTransfer(shared_from_this());
    VELK_LOG_DEBUG("Perpetual transfer n.%u - %s: %s, received: %llu bytes.", id_, result.error.category().name(),
                   result.error.message().c_str(), static_cast<unsigned long long>(result.bytes));
    // Set after the endpoint call and before the promise: Release leaves the endpoint alone once
    // it sees this, and a thread woken by the final result finds it set.
    finished_.store(true, std::memory_order_release);
    final_promise_.set_value(result);
    return result;
}

}  // namespace impl

// ---------------------------------------------------------------------------------------------
// AsyncState

AsyncState::AsyncState(std::shared_ptr<impl::TransferEndless> transfer, UsbEndpoint& endpoint)
    : transfer_(std::move(transfer)), endpoint_(&endpoint) {}

AsyncState::AsyncState(AsyncState&& other) noexcept
    : transfer_(std::move(other.transfer_)), endpoint_(std::exchange(other.endpoint_, nullptr)) {}

AsyncState& AsyncState::operator=(AsyncState&& other) noexcept {
    // Without this test a self-move would end the object's own transfer.
    if (this != &other) {
        Release();
        transfer_ = std::move(other.transfer_);
        endpoint_ = std::exchange(other.endpoint_, nullptr);
    }
    return *this;
}

AsyncState::~AsyncState() { Release(); }

void AsyncState::Release() noexcept {
    if (!transfer_) return;
    try {
        if (!transfer_->Finished()) {
            // Dropping the handle of a running transfer ends it.
            (void)transfer_->Abort();
            // A task from Future may have claimed the stream already; then only its published
            // result is awaited and the endpoint call is left to that task.
            if (transfer_->ClaimCompletion()) {
                (void)transfer_->Finish(*endpoint_);
            } else {
                transfer_->FinalResult().wait();
            }
        }
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("Failed to end perpetual transfer n.%u: %s.", transfer_->Id(), e.what());
    }
    transfer_.reset();
    endpoint_ = nullptr;
}

std::uint32_t AsyncState::Id() const noexcept { return transfer_ ? transfer_->Id() : 0; }

std::error_code AsyncState::AbortTransfer() {
    if (!transfer_) return std::make_error_code(std::errc::invalid_argument);
    VELK_LOG_DEBUG("Perpetual transfer n.%u - async state requested abort.", transfer_->Id());
    return transfer_->Abort();
}

std::future<UsbResult> AsyncState::Future() {
    if (!transfer_) return {};
    std::shared_ptr<impl::TransferEndless> transfer = transfer_;
    UsbEndpoint* endpoint = endpoint_;
    const std::thread::id caller = std::this_thread::get_id();
    // With the default launch policy the task may run on a new thread or only when the future is
    // waited on; if that does not happen, Release finishes the stream. The captured shared pointer
    // keeps the transfer alive past this object, but the endpoint is a plain pointer and must
    // outlive a task that finishes the stream.
    return std::async([transfer, endpoint, caller]() -> UsbResult {
        // Deferred (no thread could be started), the task runs on the waiting thread: keep its name.
        if (std::this_thread::get_id() != caller) (void)velk::thread::SetThreadName("ResultAwait");
        if (transfer->ClaimCompletion()) return transfer->Finish(*endpoint);
        return transfer->FinalResult().get();
    });
}

}  // namespace velk::usb::device
