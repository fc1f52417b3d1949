/*
 * Runs transfers on USB endpoints, one at a time per endpoint, either as a blocking single
 * transfer or as a perpetual stream of queued IN transfers. CreateTransfer and
 * CreateTransferEndless take the idle lock and record the transfer in current_; CompleteTransfer
 * clears it and frees the lock, so it must follow on success and failure alike. state_mutex_
 * guards current_, and AbortTransfer waits on the matching condition variable until the aborted
 * transfer has been completed. The control, interrupt and bulk classes put their direction, size
 * and setup checks in front of this common path.
 */
#include "velk/usb/device/endpoint.hpp"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "raw_io.hpp"
#include "transfer.hpp"
#include "transfer_endless.hpp"
#include "transfer_handler.hpp"
#include "velk/log.hpp"
#include "velk/usb/error.hpp"

namespace velk::usb::device {
namespace {

constexpr std::size_t kHandlerCapacity = 64;
constexpr double kMaxWaitSeconds = 1e9;  // about 31 years: keeps deadline arithmetic in range

// Zero and infinity pass. Infinity is cut down later, by Deadline for the wait and by TimeoutToMs
// for libusb.
bool ValidTimeout(Timeout timeout) {
    if (std::isnan(timeout.count()) || timeout.count() < 0) {
        VELK_LOG_ERROR("Invalid transfer timeout: %f s.", timeout.count());
        return false;
    }
    return true;
}

std::chrono::steady_clock::time_point Deadline(Timeout timeout) {
    const double seconds = std::min(timeout.count(), kMaxWaitSeconds);
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(Timeout(seconds));
}

// A null pointer in either alternative of the variant means that no transfer is current.
bool IsEmpty(const UsbEndpoint::CurrentTransfer& t) {
    return std::visit([](const auto& p) { return p == nullptr; }, t);
}

// The object's address serves as identity, which works across both alternatives. It is reliable
// while the caller holds a share of the object, since its address cannot be reused until then.
const void* Identity(const UsbEndpoint::CurrentTransfer& t) {
    return std::visit([](const auto& p) -> const void* { return p.get(); }, t);
}

std::uint32_t IdOf(const UsbEndpoint::CurrentTransfer& t) {
    return std::visit([](const auto& p) -> std::uint32_t { return p ? p->Id() : 0; }, t);
}

// Packs the eight setup bytes in wire order, lowest byte first. For example, type 0x40, request
// 0x01, wValue 2, wIndex 0 and wLength 4 give 0x0004000000020140.
std::uint64_t SetupWord(const libusb_control_setup& s) {
    return static_cast<std::uint64_t>(s.bmRequestType) | static_cast<std::uint64_t>(s.bRequest) << 8 |
           static_cast<std::uint64_t>(s.wValue) << 16 | static_cast<std::uint64_t>(s.wIndex) << 32 |
           static_cast<std::uint64_t>(s.wLength) << 48;
}

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

}  // namespace

std::uint32_t TimeoutToMs(Timeout timeout) {
    const double seconds = timeout.count();
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here and not in the integer cast below.
    if (!(seconds > 0)) return 0;  // 0 is "no time-out"; requests refuse negative and NaN values
    const double ms = std::trunc(seconds * 1000.0);
    if (ms > 4294967295.0) {
        // Casting a double beyond the range of long long is undefined, so very large values,
        // infinity included, are logged as the type's maximum.
        const long long shown = ms >= 9.2e18 ? std::numeric_limits<long long>::max() : static_cast<long long>(ms);
        VELK_LOG_WARN("Timeout %lld is larger then maximum libusb timeout value, truncating to %ums.", shown,
                      0xFFFFFFFFu);
        return 0xFFFFFFFFu;
    }
    // A positive time-out below one millisecond must not become "no time-out".
    if (ms < 1.0) return 1;
    return static_cast<std::uint32_t>(ms);
}

namespace impl {

// The predicate is tested before any waiting, so a free lock is taken even when the deadline has
// already passed. Ownership is a plain flag and belongs to no thread: the thread that completes a
// transfer may differ from the one that created it, which a std::mutex would not allow.
bool IdleLock::TryAcquireUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}

bool IdleLock::Release() {
    std::lock_guard lock(mutex_);
    if (!held_) return false;
    held_ = false;
    // Waking one waiter is enough, because just one of them can take the lock.
    cv_.notify_one();
    return true;
}

bool IdleLock::Held() {
    std::lock_guard lock(mutex_);
    return held_;
}

}  // namespace impl

// ---------------------------------------------------------------------------------------------
// UsbEndpoint

UsbEndpoint::UsbEndpoint(const libusb_endpoint_descriptor& descriptor, libusb_device_handle* handle)
    : address_(descriptor.bEndpointAddress), max_packet_size_(descriptor.wMaxPacketSize), handle_(handle) {
    VELK_CHECK(handle != nullptr, "Invalid libusb device handle.");
    handler_ = std::make_unique<impl::TransferHandler>(address_, kHandlerCapacity);
}

// Blocks until the current transfer, if there is one, has been completed, since AbortTransfer
// waits for that. A moved-from endpoint has no handler and skips the abort.
UsbEndpoint::~UsbEndpoint() {
    if (handler_) {
        std::uint32_t id = 0;
        {
            // The number is read before the abort, because afterwards current_ is empty and the
            // log line could not name the transfer.
            std::lock_guard lock(state_mutex_);
            id = IdOf(current_);
        }
        if (const std::error_code ec = AbortTransfer()) {
            VELK_LOG_ERROR("Failed to terminate transfer %u - %s: %s.", id, ec.category().name(), ec.message().c_str());
        }
    }
    // No transfer is left, so libusb delivers nothing more to the completion thread.
    handler_.reset();
    current_ = std::shared_ptr<impl::Transfer>();
}

// Takes over a running transfer together with the busy state. The handler moves by pointer, so its
// address stays the same for a transfer that was created with *handler_.
UsbEndpoint::UsbEndpoint(UsbEndpoint&& other) noexcept {
    std::lock_guard lock(other.state_mutex_);
    address_ = other.address_;
    max_packet_size_ = other.max_packet_size_;
    current_ = std::exchange(other.current_, std::shared_ptr<impl::Transfer>());
    // The lock object itself stays behind and only its state is carried over. The new lock is free
    // at this point, so a deadline of now is enough to take it.
    if (other.idle_lock_.Held()) {
        other.idle_lock_.Release();
        idle_lock_.TryAcquireUntil(std::chrono::steady_clock::now());
    }
    completed_ = other.completed_;
    handle_ = other.handle_;
    handler_ = std::move(other.handler_);
}

UsbEndpoint& UsbEndpoint::operator=(UsbEndpoint&& other) noexcept {
    // Must come before the locking: on self-assignment both arguments of the scoped_lock would be
    // the same mutex.
    if (this == &other) return *this;
    // Locks both mutexes with deadlock avoidance, so two opposite assignments between the same
    // endpoints cannot block each other.
    std::scoped_lock lock(state_mutex_, other.state_mutex_);
    address_ = other.address_;
    max_packet_size_ = other.max_packet_size_;
    current_ = std::exchange(other.current_, std::shared_ptr<impl::Transfer>());
    if (idle_lock_.Held()) idle_lock_.Release();
    if (other.idle_lock_.Held()) {
        other.idle_lock_.Release();
        idle_lock_.TryAcquireUntil(std::chrono::steady_clock::now());
    }
    completed_ = other.completed_;
    handle_ = other.handle_;
    handler_ = std::move(other.handler_);
    return *this;
}

std::error_code UsbEndpoint::Reset() {
    const int rc = libusb_clear_halt(handle_, address_);
    if (rc == 0) return {};
    // A libusb error is negative and arrives as its unsigned image, for example -9 as 4294967287;
    // this overload keeps the value.
    return velk::usb::error::make_error_code(static_cast<unsigned>(rc));
}

// Returns null when the endpoint stays busy until the deadline. Otherwise the idle lock is held on
// return, and the caller has to pass the transfer to CompleteTransfer on each of its paths, or the
// endpoint stays busy for good.
std::shared_ptr<impl::Transfer> UsbEndpoint::CreateTransfer(std::span<std::uint8_t> data, Timeout timeout) {
    if (!idle_lock_.TryAcquireUntil(Deadline(timeout))) {
        VELK_LOG_DEBUG("Transfer creation failed - wait for inactivity of endpoint 0x%02X timed-out.", address_);
        return nullptr;
    }
    try {
        std::lock_guard lock(state_mutex_);
        auto transfer = std::make_shared<impl::Transfer>(data, *handler_);
        current_ = transfer;
        completed_ = false;
        return transfer;
    } catch (...) {
        // Building the transfer may throw, for instance when memory runs out. No transfer exists
        // then for CompleteTransfer to end, so the lock is given back here.
        idle_lock_.Release();
        throw;
    }
}

std::shared_ptr<impl::TransferEndless> UsbEndpoint::CreateTransferEndless(std::uint16_t queue_size,
                                                                          std::uint32_t transfer_size,
                                                                          impl::TransferFlags flags, Timeout timeout) {
    // The one time-out is used twice: as the limit for the wait on the endpoint and, in
    // milliseconds, as the time-out of the stream's single transfers.
    const std::uint32_t timeout_ms = TimeoutToMs(timeout);
    if (!idle_lock_.TryAcquireUntil(Deadline(timeout))) {
        VELK_LOG_DEBUG("Transfer creation failed - wait for inactivity of endpoint 0x%02X timed-out.", address_);
        return nullptr;
    }
    try {
        std::lock_guard lock(state_mutex_);
        auto transfer =
            std::make_shared<impl::TransferEndless>(queue_size, transfer_size, flags, timeout_ms, *handler_);
        current_ = transfer;
        completed_ = false;
        return transfer;
    } catch (...) {
        idle_lock_.Release();
        throw;
    }
}

// Ends the current transfer and makes the endpoint available again. All of it happens under
// state_mutex_: a creator that gets the idle lock at once still needs this mutex before it can
// store its own transfer, so the changes here cannot wipe the new one.
void UsbEndpoint::CompleteTransfer(const CurrentTransfer& transfer) {
    {
        std::lock_guard lock(state_mutex_);
        if (IsEmpty(transfer)) {
            VELK_LOG_WARN("Attempted to complete invalid transfer.");
            return;
        }
        // Checked before the idle lock is touched: releasing it twice would break the next transfer.
        if (IsEmpty(current_)) {
            VELK_CHECK(false, "BUG: Attempting to complete transfer n.%u which is already completed.", IdOf(transfer));
        }
        // The variant's index is compared as well as the address, so the transfer must match in
        // kind too.
        if (Identity(current_) != Identity(transfer) || current_.index() != transfer.index()) {
            VELK_CHECK(false, "BUG: Attempting to complete unknown transfer n.%u. Expected n.%u.", IdOf(transfer),
                       IdOf(current_));
        }
        current_ = std::shared_ptr<impl::Transfer>();
        idle_lock_.Release();
        completed_ = true;
        // Wakes callers of AbortTransfer, which wait for current_ to change.
        state_cv_.notify_all();
    }
}

// Cancels the current transfer and waits until it has been completed; without one it succeeds at
// once. The call must not come from the thread that is due to complete the transfer, because that
// thread would then wait for itself.
std::error_code UsbEndpoint::AbortTransfer() {
    CurrentTransfer copy;
    {
        // The mutex is held just for the copy. Keeping it during the abort would block
        // CompleteTransfer, while the copied share keeps the transfer alive after the endpoint
        // drops its own.
        std::lock_guard lock(state_mutex_);
        copy = current_;
    }
    if (IsEmpty(copy)) return {};

    std::error_code result;
    if (auto* single = std::get_if<std::shared_ptr<impl::Transfer>>(&copy)) {
        result = (*single)->Abort();
    } else {
        auto& endless = std::get<std::shared_ptr<impl::TransferEndless>>(copy);
        result = endless->Abort();
        // Nobody awaits this stream yet (its future was never asked for): end it here.
        if (endless->ClaimCompletion()) (void)endless->Finish(*this);
    }

    std::unique_lock lock(state_mutex_);
    // Waiting for "different" and not for "empty" matters: another thread may start a new transfer
    // before this one wakes, and that must end the wait as well. The copy still owns the old
    // transfer, so the new one cannot have the same address.
    state_cv_.wait(lock, [&] { return Identity(current_) != Identity(copy); });
    completed_ = false;
    return result;
}

// Sends or receives one buffer and blocks until the result is there. The time-out applies to two
// phases in turn: with 1 s the call may wait up to 1 s for the endpoint to become idle, and the
// transfer then gets its own 1000 ms.
std::error_code UsbEndpoint::RunSingle(Kind kind, std::span<std::uint8_t> data, Timeout timeout,
                                       std::size_t* transferred) {
    // Cleared first, so a caller that ignores the error code reads 0 bytes after an early return.
    if (transferred != nullptr) *transferred = 0;
    if (!ValidTimeout(timeout)) return Errc(std::errc::invalid_argument);
    auto transfer = CreateTransfer(data, timeout);
    if (!transfer) return Errc(std::errc::device_or_resource_busy);
    const std::uint32_t timeout_ms = TimeoutToMs(timeout);
    const bool in = IsIn();
    const std::uint32_t id = transfer->Id();
    if (kind == Kind::Bulk) {
        if (in) {
            VELK_LOG_DEBUG(
                "Created ingress bulk transfer n.%u on endpoint 0x%02X - buffer size: %zu bytes, timeout: %ums.", id,
                address_, data.size(), timeout_ms);
        } else {
            VELK_LOG_DEBUG(
                "Created egress bulk transfer n.%u on endpoint 0x%02X - data length: %zu bytes, timeout: %ums.", id,
                address_, data.size(), timeout_ms);
        }
    } else {
        if (in) {
            VELK_LOG_DEBUG(
                "Created ingress interrupt transfer %u on endpoint 0x%02X - buffer size: %zu bytes, timeout: %ums.", id,
                address_, data.size(), timeout_ms);
        } else {
            VELK_LOG_DEBUG(
                "Created egress interrupt transfer %u on endpoint 0x%02X - data length: %zu bytes, timeout: %ums.", id,
                address_, data.size(), timeout_ms);
        }
    }
    const std::uint8_t type = kind == Kind::Bulk ? LIBUSB_TRANSFER_TYPE_BULK : LIBUSB_TRANSFER_TYPE_INTERRUPT;
    if (const std::error_code ec = transfer->Submit(handle_, address_, type, timeout_ms)) {
        if (kind == Kind::Bulk) {
            VELK_LOG_ERROR("Failed to submit transfer n.%u.", id);
        } else {
            VELK_LOG_ERROR("Failed to submit transfer %u.", id);
        }
        // A transfer that was never submitted still holds the endpoint, so it has to be completed
        // here as well.
        CompleteTransfer(transfer);
        return ec;
    }
    const impl::Transfer::Result result = transfer->AwaitResult();
    CompleteTransfer(transfer);
    // The count is stored even when the result is an error, so bytes moved before a time-out or
    // cancellation can be reported.
    if (transferred != nullptr) *transferred = result.bytes;
    return result.error;
}

// Starts a stream and returns without waiting for data. On success the endpoint stays busy and the
// returned AsyncState has charge of the transfer; on failure the endpoint is free again and the
// error is returned or the exception passed on.
std::variant<std::error_code, AsyncState> UsbEndpoint::StartPerpetual(Kind kind, std::uint16_t queue_size,
                                                                      std::uint32_t transfer_size,
                                                                      std::shared_ptr<IUsbDataProducer> producer,
                                                                      Timeout timeout) {
    if (!ValidTimeout(timeout)) return Errc(std::errc::invalid_argument);
    auto transfer = CreateTransferEndless(queue_size, transfer_size, impl::TransferFlags::Resubmit, timeout);
    if (!transfer) return Errc(std::errc::device_or_resource_busy);
    if (kind == Kind::Bulk) {
        VELK_LOG_DEBUG(
            "Created perpetual ingress bulk transfer n.%u on endpoint 0x%02X - queue size: %d, transfer "
            "size: %u bytes, timeout per transfer: %ums.",
            transfer->Id(), address_, queue_size, transfer_size, transfer->TimeoutMs());
    } else {
        VELK_LOG_DEBUG(
            "Created perpetual ingress interrupt transfer n.%u on endpoint 0x%02X - queue size: %d, "
            "transfer size: %u bytes, timeout per transfer: %ums.",
            transfer->Id(), address_, queue_size, transfer_size, transfer->TimeoutMs());
    }
    // Both libusb helpers have the same signature and differ in the transfer type they set, so one
    // Submit serves both kinds.
    const impl::TransferEndless::FillFn fill = kind == Kind::Bulk ? &libusb_fill_bulk_transfer
                                                                  : &libusb_fill_interrupt_transfer;
    std::error_code ec;
    // Submit can fail by exception or by error code, and both ways need the same clean-up.
    // Completion is claimed before CompleteTransfer, so that a concurrent AbortTransfer does not
    // go on to finish the same stream.
    try {
        ec = transfer->Submit(handle_, address_, std::move(producer), fill);
    } catch (...) {
        (void)transfer->ClaimCompletion();
        CompleteTransfer(transfer);
        throw;
    }
    if (ec) {
        VELK_LOG_ERROR("Failed to submit perpetual transfer %u", transfer->Id());
        (void)transfer->ClaimCompletion();
        CompleteTransfer(transfer);
        return ec;
    }
    return AsyncState(std::move(transfer), *this);
}

// ---------------------------------------------------------------------------------------------
// ControlEndpoint

std::error_code ControlEndpoint::TransferOut(const libusb_control_setup& setup, std::span<const std::uint8_t> data,
                                             Timeout timeout, std::size_t* transferred) {
    // wLength is a 16-bit field, so a larger size would be cut short in the cast below: 65536
    // bytes would be announced as 0.
    if (data.size() > 0xFFFF) {
        VELK_LOG_ERROR("Data of %zu bytes do not fit a control transfer.", data.size());
        return Errc(std::errc::invalid_argument);
    }
    // Works on a copy, so the caller's setup stays unchanged. Its direction bit and wLength do not
    // count: type 0xC0 with 3 bytes of data goes out as 0x40 with wLength 3.
    libusb_control_setup s = setup;
    s.bmRequestType &= static_cast<std::uint8_t>(~LIBUSB_ENDPOINT_IN);
    s.wLength = static_cast<std::uint16_t>(data.size());
    // OUT data is only read.
    return Transfer(s, std::span<std::uint8_t>(const_cast<std::uint8_t*>(data.data()), data.size()), timeout,
                    transferred);
}

std::error_code ControlEndpoint::TransferIn(const libusb_control_setup& setup, std::span<std::uint8_t> data,
                                            Timeout timeout, std::size_t* transferred) {
    if (data.size() > 0xFFFF) {
        VELK_LOG_ERROR("Data of %zu bytes do not fit a control transfer.", data.size());
        return Errc(std::errc::invalid_argument);
    }
    libusb_control_setup s = setup;
    // Forces the device-to-host direction, so type 0x40 becomes 0xC0, and wLength below asks for
    // as many bytes as the buffer holds.
    s.bmRequestType |= LIBUSB_ENDPOINT_IN;
    s.wLength = static_cast<std::uint16_t>(data.size());
    return Transfer(s, data, timeout, transferred);
}

// Follows the same steps as RunSingle, but hands the setup packet over separately from the data,
// packed into one word.
std::error_code ControlEndpoint::Transfer(const libusb_control_setup& setup, std::span<std::uint8_t> data,
                                          Timeout timeout, std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!ValidTimeout(timeout)) return Errc(std::errc::invalid_argument);
    auto transfer = CreateTransfer(data, timeout);
    if (!transfer) return Errc(std::errc::device_or_resource_busy);
    const std::uint32_t timeout_ms = TimeoutToMs(timeout);
    const std::uint32_t id = transfer->Id();
    VELK_LOG_DEBUG(
        "Created %s control transfer %u on endpoint 0x%02X - bmRequestType: 0x%02X, bRequest: 0x%02X, "
        "wValue: 0x%04X, wIndex: 0x%04X, wLength: 0x%04X, timeout: %ums.",
        (setup.bmRequestType & LIBUSB_ENDPOINT_IN) != 0 ? "ingress" : "egress", id, GetAddress(), setup.bmRequestType,
        setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, timeout_ms);
    if (const std::error_code ec = transfer->SubmitControl(Device(), SetupWord(setup), timeout_ms)) {
        VELK_LOG_ERROR("Failed to submit transfer %u.", id);
        CompleteTransfer(transfer);
        return ec;
    }
    const impl::Transfer::Result result = transfer->AwaitResult();
    CompleteTransfer(transfer);
    if (transferred != nullptr) *transferred = result.bytes;
    return result.error;
}

// ---------------------------------------------------------------------------------------------
// InterruptEndpoint

std::error_code InterruptEndpoint::TransferOut(std::span<const std::uint8_t> data, Timeout timeout,
                                               std::size_t* transferred) {
    // Cleared here too, because the direction check returns before RunSingle gets to do it.
    if (transferred != nullptr) *transferred = 0;
    if (IsIn()) return Errc(std::errc::operation_not_supported);
    return RunSingle(Kind::Interrupt, std::span<std::uint8_t>(const_cast<std::uint8_t*>(data.data()), data.size()),
                     timeout, transferred);
}

std::error_code InterruptEndpoint::TransferIn(std::span<std::uint8_t> buffer, Timeout timeout,
                                              std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!IsIn()) return Errc(std::errc::operation_not_supported);
    return RunSingle(Kind::Interrupt, buffer, timeout, transferred);
}

std::variant<std::error_code, AsyncState> InterruptEndpoint::TransferInAsync(std::uint16_t queue_size,
                                                                             std::uint32_t transfer_size,
                                                                             std::shared_ptr<IUsbDataProducer> producer,
                                                                             Timeout timeout) {
    if (!IsIn()) return Errc(std::errc::operation_not_supported);
    // Refused before the endpoint is claimed, since a stream without queued transfers would have
    // nothing to deliver.
    if (queue_size == 0) {
        VELK_LOG_ERROR("Cannot create interrupt endpoint transfer with 0 libusb transfers.");
        return Errc(std::errc::invalid_argument);
    }
    return StartPerpetual(Kind::Interrupt, queue_size, transfer_size, std::move(producer), timeout);
}

// ---------------------------------------------------------------------------------------------
// BulkEndpoint

BulkEndpoint::BulkEndpoint(const libusb_endpoint_descriptor& descriptor, libusb_device_handle* handle)
    : UsbEndpoint(descriptor, handle), max_transfer_size_(INT_MAX) {
    // RAW_IO is tried for IN endpoints only. A failed step is logged and leaves the limit at
    // INT_MAX, so construction still succeeds and the endpoint can be used.
    if (!IsIn()) return;
    const impl::RawIo& raw = impl::GetRawIo();
    const std::uint8_t address = GetAddress();
    // A libusb without the RAW_IO functions is treated like an endpoint that does not support
    // them.
    const int supported = raw.Available() ? raw.supports(handle, address) : 0;
    if (supported < 0) {
        VELK_LOG_ERROR("Unable to check RAW_IO support for endpoint 0x%02X: %s.", address, libusb_strerror(supported));
        return;
    }
    if (supported == 0) {
        VELK_LOG_DEBUG("RAW_IO not supported for endpoint 0x%02X.", address);
        return;
    }
    if (const int rc = raw.set(handle, address, 1); rc < 0) {
        VELK_LOG_ERROR("Failed to enable RAW_IO for endpoint 0x%02X: %s.", address, libusb_strerror(rc));
        return;
    }
    VELK_LOG_DEBUG("RAW_IO enabled for endpoint 0x%02X.", address);
    const int size = raw.max_size(handle, address);
    if (size < 0) {
        VELK_LOG_ERROR("Unable to obtain max. transfer size for endpoint 0x%02X: %s.", address, libusb_strerror(size));
        return;
    }
    // A limit other than INT_MAX also switches on the packet size rule in CheckInSize.
    max_transfer_size_ = size;
}

std::error_code BulkEndpoint::CheckInSize(std::size_t size) const {
    if (size > static_cast<std::size_t>(max_transfer_size_)) {
        VELK_LOG_ERROR("Input data size too large for the transfer: %zu > %d.", size, max_transfer_size_);
        return Errc(std::errc::invalid_argument);
    }
    // With RAW_IO the size must be a whole number of packets: for packets of 512 bytes, 1024
    // passes and 1000 fails with a remainder of 488. Testing for a packet size of 0 first avoids a
    // division by zero.
    if (max_transfer_size_ != INT_MAX && (GetMaxPktSize() == 0 || size % GetMaxPktSize() != 0)) {
        VELK_LOG_ERROR("Buffer size must be multiple of endpoint max packet size (%d).", GetMaxPktSize());
        return Errc(std::errc::invalid_argument);
    }
    return {};
}

std::error_code BulkEndpoint::TransferOut(std::span<const std::uint8_t> data, Timeout timeout,
                                          std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (IsIn()) return Errc(std::errc::operation_not_supported);
    return RunSingle(Kind::Bulk, std::span<std::uint8_t>(const_cast<std::uint8_t*>(data.data()), data.size()), timeout,
                     transferred);
}

std::error_code BulkEndpoint::TransferIn(std::span<std::uint8_t> buffer, Timeout timeout, std::size_t* transferred) {
    if (transferred != nullptr) *transferred = 0;
    if (!IsIn()) return Errc(std::errc::operation_not_supported);
    // Checked before RunSingle, so an unsuitable buffer is refused without waiting for the
    // endpoint.
    if (const std::error_code ec = CheckInSize(buffer.size())) return ec;
    return RunSingle(Kind::Bulk, buffer, timeout, transferred);
}

std::variant<std::error_code, AsyncState> BulkEndpoint::TransferInAsync(std::uint16_t queue_size,
                                                                        std::uint32_t transfer_size,
                                                                        std::shared_ptr<IUsbDataProducer> producer,
                                                                        Timeout timeout) {
    if (!IsIn()) return Errc(std::errc::operation_not_supported);
    // The rule applies to the size of a single transfer in the queue, not to the queue's total.
    if (const std::error_code ec = CheckInSize(transfer_size)) return ec;
    if (queue_size == 0) {
        VELK_LOG_ERROR("Cannot create bulk endpoint transfer with 0 libusb transfers.");
        return Errc(std::errc::invalid_argument);
    }
    return StartPerpetual(Kind::Bulk, queue_size, transfer_size, std::move(producer), timeout);
}

}  // namespace velk::usb::device
