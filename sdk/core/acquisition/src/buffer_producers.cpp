#include "buffer_producers.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "velk/log.hpp"

namespace velk::sdk::acquisition {

std::uint64_t DefaultHoldLimit() noexcept {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 4;
}

namespace detail {

namespace {

using usb::device::UsbBuffer;
using ULL = unsigned long long;

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProducerBase

template <typename Item>
void ProducerBase<Item>::BeginStream() {
    std::lock_guard lock(mutex_);
    starting_ = true;
    ended_ = false;
    starter_ = std::this_thread::get_id();
    error_ = {};
    limit_logged_ = false;
    received_.store(0, std::memory_order_relaxed);
    delivered_.store(0, std::memory_order_relaxed);
}

template <typename Item>
void ProducerBase<Item>::StartDone() {
    std::lock_guard lock(mutex_);
    starting_ = false;
    starter_ = {};
    if (lent_.empty()) EndStreamLocked();
}

template <typename Item>
void ProducerBase<Item>::AbortStart() {
    std::lock_guard lock(mutex_);
    starting_ = false;
    starter_ = {};
    ended_ = true;
}

template <typename Item>
void ProducerBase<Item>::EndStream() {
    std::lock_guard lock(mutex_);
    EndStreamLocked();
}

template <typename Item>
void ProducerBase<Item>::EndStreamLocked() {
    if (ended_) return;
    FlushLocked();
    queue_.PushEnd();
    ended_ = true;
}

template <typename Item>
std::error_code ProducerBase<Item>::StreamError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

template <typename Item>
std::size_t ProducerBase<Item>::Lent() const {
    std::lock_guard lock(mutex_);
    return lent_.size();
}

template <typename Item>
Item ProducerBase<Item>::Read() {
    Item item = queue_.Pop();
    if (item) {
        const std::uint64_t bytes = BytesOf(item);
        Release(bytes);
        delivered_.fetch_add(bytes, std::memory_order_relaxed);
    }
    return item;
}

template <typename Item>
void ProducerBase<Item>::RecordErrorLocked(std::error_code error) {
    if (!error_) error_ = error;
}

template <typename Item>
bool ProducerBase<Item>::AdmitLocked(std::uint32_t length, bool on_starter) {
    const std::uint64_t limit = HoldLimit();
    const std::uint64_t held = HeldBytes();
    // Every lent buffer brings at most one item, the end of the stream one more.
    const bool queue_full = queue_.Size() + lent_.size() + 2 > queue_.Capacity();
    if (held <= limit && length <= limit - held && !queue_full) return true;
    RecordErrorLocked(Errc(std::errc::no_buffer_space));
    if (!limit_logged_) {
        limit_logged_ = true;
        if (queue_full) {
            VELK_LOG_ERROR("USB data provider queue is full (%zu items): %llu bytes received, %llu delivered, %llu "
                           "held. Ending the stream.",
                           queue_.Size(), static_cast<ULL>(ReceivedBytes()), static_cast<ULL>(DeliveredBytes()),
                           static_cast<ULL>(held));
        } else {
            VELK_LOG_ERROR("USB data provider reached its limit of %llu bytes held: %llu bytes received, %llu "
                           "delivered, %llu held. Ending the stream.",
                           static_cast<ULL>(limit), static_cast<ULL>(ReceivedBytes()),
                           static_cast<ULL>(DeliveredBytes()), static_cast<ULL>(held));
        }
    }
    if (on_starter) throw std::system_error(error_, "USB data provider hold limit");
    return false;
}

template <typename Item>
bool ProducerBase<Item>::ReadyLocked(std::uint8_t* pointer) {
    const auto it = lent_.find(pointer);
    if (it == lent_.end()) return false;
    it->second.ready = true;
    return true;
}

template <typename Item>
void ProducerBase<Item>::ReturnLocked(std::uint8_t* pointer) {
    const auto it = lent_.find(pointer);
    if (it == lent_.end()) return;
    // A buffer that never completed (cancelled, failed, never submitted) brought nothing.
    if (!it->second.ready) Release(it->second.length);
    lent_.erase(it);
    if (lent_.empty() && !starting_) EndStreamLocked();
}

template <typename Item>
void ProducerBase<Item>::PushLocked(Item item, std::uint64_t bytes) {
    if (queue_.TryPush(item)) return;
    // Not expected: AdmitLocked keeps room for every lent buffer.
    Release(bytes);
    RecordErrorLocked(Errc(std::errc::no_buffer_space));
    VELK_LOG_ERROR("BUG: USB data provider queue is full, %llu bytes dropped.", static_cast<ULL>(bytes));
}

template class ProducerBase<VectorItem>;
template class ProducerBase<SliceItem>;

// ---------------------------------------------------------------------------------------------
// UsbVectorBufferProvider

UsbBuffer UsbVectorBufferProvider::AllocateBuffer(std::uint32_t size) {
    std::lock_guard lock(mutex_);
    const bool on_starter = OnStarterLocked();
    if (ended_) {
        if (on_starter) throw std::system_error(Errc(std::errc::operation_canceled), "USB data stream ended");
        return {};
    }
    if (!AdmitLocked(size, on_starter)) return {};
    std::uint8_t* data = nullptr;
    try {
        auto vector = std::make_shared<std::vector<std::byte>>(size);
        data = reinterpret_cast<std::uint8_t*>(vector->data());
        buffers_.emplace(data, std::move(vector));
        try {
            lent_.emplace(data, Loan{size, false});
        } catch (...) {
            buffers_.erase(data);
            throw;
        }
    } catch (const std::bad_alloc&) {
        RecordErrorLocked(Errc(std::errc::not_enough_memory));
        VELK_LOG_ERROR("Failed to allocate a USB buffer of %u bytes.", size);
        if (on_starter) throw;
        return {};
    }
    Hold(size);
    return UsbBuffer{data, size, 0};
}

void UsbVectorBufferProvider::BufferReady(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    const auto it = buffers_.find(buffer.buffer);
    if (it == buffers_.end() || !ReadyLocked(buffer.buffer)) {
        VELK_LOG_ERROR("BUG: Unknown buffer received from the device.");
        return;
    }
    const std::uint32_t received = std::min(buffer.actual, buffer.length);
    Received(received);
    // The part of the buffer the transfer did not fill is no longer held.
    Release(buffer.length - received);
    if (received == 0) return;
    if (ended_) {
        Release(received);
        VELK_LOG_WARN("Dropped %u bytes received after the end of the stream.", received);
        return;
    }
    // The map keeps its reference until DiscardBuffer; the queued vector is another one.
    VectorItem item = it->second;
    item->resize(received);
    PushLocked(std::move(item), received);
}

void UsbVectorBufferProvider::DiscardBuffer(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    buffers_.erase(buffer.buffer);
    ReturnLocked(buffer.buffer);
}

void UsbVectorBufferProvider::Clear() {
    std::size_t bytes = 0;
    VectorItem item;
    while (queue_.TryPop(item)) {
        if (!item) {
            VELK_LOG_DEBUG("Discarding empty buffer.");
            continue;
        }
        bytes += item->size();
        Release(item->size());
        item.reset();
    }
    if (bytes > 0) VELK_LOG_WARN("Discarded %zu bytes of unclaimed data.", bytes);
}

// ---------------------------------------------------------------------------------------------
// UsbArenaBufferProvider

const char* ArenaSettingsProblem(const tpx3_pipeline::Arena::Settings& settings) noexcept {
    if (settings.block_size == 0) return "the block size is 0";
    if (settings.block_size % 2 != 0) return "the block size is odd";
    if (settings.block_size % 6 != 0) return "the block size is not a multiple of the packet size (6 bytes)";
    if (settings.block_size > std::numeric_limits<std::uint32_t>::max())
        return "the block size does not fit one USB transfer";
    if (settings.capacity == 0) return "the capacity is 0";
    if (settings.capacity % settings.block_size != 0) return "the capacity is not a multiple of the block size";
    if (settings.capacity > std::numeric_limits<std::size_t>::max() - tpx3_pipeline::Arena::kHeaderSize)
        return "the capacity is too large";
    return nullptr;
}

void UsbArenaBufferProvider::SetSettings(const tpx3_pipeline::Arena::Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

tpx3_pipeline::Arena::Settings UsbArenaBufferProvider::Settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::size_t UsbArenaBufferProvider::Arenas() const {
    std::lock_guard lock(mutex_);
    return arenas_.size();
}

UsbBuffer UsbArenaBufferProvider::AllocateBuffer(std::uint32_t /*size*/) {
    std::lock_guard lock(mutex_);
    const bool on_starter = OnStarterLocked();
    if (ended_) {
        if (on_starter) throw std::system_error(Errc(std::errc::operation_canceled), "USB data stream ended");
        return {};
    }
    if (ArenaSettingsProblem(settings_) != nullptr) {
        RecordErrorLocked(Errc(std::errc::invalid_argument));
        if (on_starter) throw std::system_error(error_, "invalid arena settings");
        return {};
    }
    const auto block_size = static_cast<std::uint32_t>(settings_.block_size);
    if (!AdmitLocked(block_size, on_starter)) return {};
    tpx3_pipeline::Arena::Block block{};
    try {
        if (arenas_.empty() || !arenas_.back()->HasRoom())
            arenas_.push_back(std::make_shared<tpx3_pipeline::Arena>(settings_));
        block = arenas_.back()->AllocateBlock();
        lent_.emplace(reinterpret_cast<std::uint8_t*>(block.pointer), Loan{block_size, false});
    } catch (const std::exception& e) {
        RecordErrorLocked(Errc(std::errc::not_enough_memory));
        VELK_LOG_ERROR("Failed to make a receive arena block of %u bytes: %s.", block_size, e.what());
        if (on_starter) throw std::system_error(error_, e.what());
        return {};
    }
    Hold(block_size);
    return UsbBuffer{reinterpret_cast<std::uint8_t*>(block.pointer), block_size, 0};
}

void UsbArenaBufferProvider::QueueSliceLocked(std::uint64_t length, bool last) {
    const std::shared_ptr<tpx3_pipeline::Arena>& arena = arenas_.front();
    SliceItem item;
    try {
        item = std::make_unique<IArenaDataProvider::ReadoutSlice>();
    } catch (const std::bad_alloc&) {
        Release(length);
        RecordErrorLocked(Errc(std::errc::not_enough_memory));
        VELK_LOG_ERROR("Failed to queue a slice of %llu bytes.", static_cast<ULL>(length));
        return;
    }
    item->slice.arena = arena;
    item->slice.data = arena->Data() + handed_out_;
    item->slice.length = static_cast<std::size_t>(length);
    item->last = last;
    PushLocked(std::move(item), length);
}

void UsbArenaBufferProvider::BufferReady(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    if (!ReadyLocked(buffer.buffer) || arenas_.empty()) {
        VELK_LOG_ERROR("BUG: Unknown buffer received from the device.");
        return;
    }
    const std::uint32_t requested = buffer.length;
    const std::uint32_t received = std::min(buffer.actual, buffer.length);
    Received(received);
    Release(requested - received);
    if (ended_) {
        Release(received);
        VELK_LOG_WARN("Dropped %u bytes received after the end of the stream.", received);
        return;
    }

    // Transfers complete in submission order: this one filled the next block of the oldest arena.
    pending_ += received;
    tpx3_pipeline::Arena& arena = *arenas_.front();
    const std::uint64_t size = arena.ReservedSize();
    const std::uint64_t block = arena.BlockSize();
    std::uint64_t consumed = arena.ConsumedOffset();
    if (consumed + block <= size) {
        consumed += block;
        arena.SetConsumedOffset(consumed);
    }
    const bool full = consumed + block > size;
    if (received == requested && full) {
        QueueSliceLocked(consumed - handed_out_ - tpx3_pipeline::Arena::kHeaderSize, false);
        pending_ = 0;
    }
    if (received < requested) {
        QueueSliceLocked(pending_, true);
        // The rest of the block the transfer did not fill is skipped.
        handed_out_ += pending_ + (requested - received);
        pending_ = 0;
    }
    if (full) {
        handed_out_ = 0;
        pending_ = 0;
        arenas_.pop_front();
    }
}

void UsbArenaBufferProvider::DiscardBuffer(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    ReturnLocked(buffer.buffer);
}

void UsbArenaBufferProvider::FlushLocked() {
    // Whole transfers received since the last slice would otherwise never reach the consumer.
    if (pending_ == 0 || arenas_.empty()) return;
    QueueSliceLocked(pending_, false);
    handed_out_ += pending_;
    pending_ = 0;
}

void UsbArenaBufferProvider::Reset() {
    {
        std::lock_guard lock(mutex_);
        if (!lent_.empty()) {
            // The USB layer still writes into the arenas.
            VELK_LOG_ERROR("BUG: Attempted to reset running provider.");
            return;
        }
    }
    std::size_t bytes = 0;
    SliceItem item;
    while (queue_.TryPop(item)) {
        if (!item || item->slice.length == 0) {
            VELK_LOG_DEBUG("Discarding empty buffer.");
            item.reset();
            continue;
        }
        bytes += item->slice.length;
        Release(item->slice.length);
        item.reset();
    }
    {
        std::lock_guard lock(mutex_);
        bytes += pending_;
        Release(pending_);
        handed_out_ = 0;
        pending_ = 0;
        arenas_.clear();
    }
    if (bytes > 0) VELK_LOG_WARN("Discarded %zu bytes of unclaimed data.", bytes);
}

}  // namespace detail
}  // namespace velk::sdk::acquisition
