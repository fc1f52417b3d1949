/*
 * Lends receive memory to the USB layer and turns completed transfers into queue items for Read():
 * one byte vector per transfer, or slices of shared arenas. A buffer passes through
 * AllocateBuffer(), BufferReady() if it completed, and DiscardBuffer(); ProducerBase tracks it in
 * lent_ and ends the stream when the last one returns. BeginStream() comes before the first loan,
 * and StartDone() or AbortStart() closes the starting phase. Methods ending in Locked expect
 * mutex_ to be held. Lent and waiting memory counts as held, and AdmitLocked() refuses new buffers
 * beyond the limit.
 */
#include "buffer_producers.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "helpers.hpp"
#include "velk/log.hpp"

namespace velk::sdk::acquisition {

// A quarter of the physical memory, or 1 GiB when the system does not report it: 2097152 pages of
// 4096 bytes are 8 GiB and give a limit of 2 GiB.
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProducerBase

template <typename Item>
void ProducerBase<Item>::BeginStream() {
    std::lock_guard lock(mutex_);
    // While this is set, ReturnLocked() does not end the stream when lent_ runs empty, which can
    // happen between two loans of a start.
    starting_ = true;
    ended_ = false;
    // The starting thread gets the refusals of AllocateBuffer() as exceptions, other threads get
    // an empty buffer.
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
    // All buffers may have come back during the start, when ReturnLocked() left the stream open;
    // no later return would then end it.
    if (lent_.empty()) EndStreamLocked();
}

template <typename Item>
void ProducerBase<Item>::AbortStart() {
    std::lock_guard lock(mutex_);
    starting_ = false;
    starter_ = {};
    // Refuses later loans without queueing an end item, unlike EndStreamLocked().
    ended_ = true;
}

template <typename Item>
void ProducerBase<Item>::EndStream() {
    std::lock_guard lock(mutex_);
    EndStreamLocked();
}

template <typename Item>
void ProducerBase<Item>::EndStreamLocked() {
    // The end can be asked for by EndStream(), StartDone() and the last returned buffer; the first
    // one queues it.
    if (ended_) return;
    // Bytes not yet made into a slice must enter the queue before the end item, or the reader
    // would stop ahead of them.
    FlushLocked();
    queue_.PushEnd();
    ended_ = true;
    // With buffers still lent, the USB layer may write into them; ReturnLocked() then makes this
    // call at the last return.
    if (lent_.empty()) IdleLocked();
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
        // Whatever HeldBy() charges to the item leaves the account here; a null item marks the end
        // and changes no count.
        Release(HeldBy(item));
        delivered_.fetch_add(BytesOf(item), std::memory_order_relaxed);
    }
    return item;
}

template <typename Item>
void ProducerBase<Item>::RecordErrorLocked(std::error_code error) {
    // The first error is kept, so a follow-up failure does not hide what ended the stream.
    if (!error_) error_ = error;
}

// The queue needs a place for each lent buffer, for the one asked for now and for the end item:
// with 5 queued, 4 lent and a capacity of 10, 5 + 4 + 2 = 11 refuses the loan. A refusal becomes
// the stream error and is logged once per stream.
template <typename Item>
bool ProducerBase<Item>::AdmitLocked(std::uint32_t length, bool on_starter) {
    const std::uint64_t limit = HoldLimit();
    const std::uint64_t held = HeldBytes();
    // Every lent buffer brings at most one item, the end of the stream one more.
    const bool queue_full = queue_.Size() + lent_.size() + 2 > queue_.Capacity();
    // Comparing with limit - held avoids an overflowing sum, and testing held first keeps the
    // difference from wrapping: with a limit of 100 and 90 held, 10 bytes pass and 11 do not.
    if (held <= limit && length <= limit - held && !queue_full) return true;
    RecordErrorLocked(Errc(std::errc::no_buffer_space));
    if (!limit_logged_) {
        limit_logged_ = true;
        if (queue_full) {
            VELK_LOG_ERROR(
                "USB data provider queue is full (%zu items): %llu bytes received, %llu delivered, %llu "
                "held. Ending the stream.",
                queue_.Size(), static_cast<ULL>(ReceivedBytes()), static_cast<ULL>(DeliveredBytes()),
                static_cast<ULL>(held));
        } else {
            VELK_LOG_ERROR(
                "USB data provider reached its limit of %llu bytes held: %llu bytes received, %llu "
                "delivered, %llu held. Ending the stream.",
                static_cast<ULL>(limit), static_cast<ULL>(ReceivedBytes()), static_cast<ULL>(DeliveredBytes()),
                static_cast<ULL>(held));
        }
    }
    if (on_starter) throw std::system_error(error_, "USB data provider hold limit");
    return false;
}

template <typename Item>
bool ProducerBase<Item>::ReadyLocked(std::uint8_t* pointer) {
    const auto it = lent_.find(pointer);
    if (it == lent_.end()) return false;
    // ReturnLocked() takes a buffer without this flag for unfilled, so a completed one must pass
    // here before it is returned.
    it->second.ready = true;
    return true;
}

// A pointer that is not lent is ignored. Once the start is done, the stream ends as soon as lent_
// runs empty, so a running stream needs its next buffer lent before the last one is returned.
template <typename Item>
void ProducerBase<Item>::ReturnLocked(std::uint8_t* pointer) {
    const auto it = lent_.find(pointer);
    if (it == lent_.end()) return;
    const Loan loan = it->second;
    lent_.erase(it);
    // A buffer that never completed (cancelled, failed, never submitted) brought nothing.
    if (!loan.ready) {
        UnfilledLocked(loan.length);
        // Comes before a possible EndStreamLocked(): a failed block must stop holding back the
        // filled blocks behind it before the rest is flushed.
        ReturnedUnfilledLocked(pointer);
    }
    if (!lent_.empty()) return;
    if (!starting_) EndStreamLocked();
    if (ended_) IdleLocked();
}

// A rejected item never reaches Read(), which would have released its held bytes, so they are
// released here.
template <typename Item>
void ProducerBase<Item>::PushLocked(Item item) {
    if (queue_.TryPush(item)) return;
    // Not expected: AdmitLocked keeps room for every lent buffer.
    Release(HeldBy(item));
    RecordErrorLocked(Errc(std::errc::no_buffer_space));
    VELK_LOG_ERROR("BUG: USB data provider queue is full, %llu bytes dropped.", static_cast<ULL>(BytesOf(item)));
}

// The template members are defined in this source file, so both item types are instantiated here
// for other users to link against.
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
    std::uint64_t held = 0;
    try {
        auto vector = std::make_shared<std::vector<std::byte>>(size);
        data = reinterpret_cast<std::uint8_t*>(vector->data());
        // The capacity can exceed the size. The loan stores the same number that Hold() adds, so
        // both sides of the account agree.
        held = vector->capacity();
        buffers_.emplace(data, std::move(vector));
        try {
            lent_.emplace(data, Loan{static_cast<std::uint32_t>(held), false});
        } catch (...) {
            // Both maps list the same buffers; a vector without a loan would stay in buffers_ with
            // nobody to return it.
            buffers_.erase(data);
            throw;
        }
    } catch (const std::bad_alloc&) {
        RecordErrorLocked(Errc(std::errc::not_enough_memory));
        VELK_LOG_ERROR("Failed to allocate a USB buffer of %u bytes.", size);
        if (on_starter) throw;
        return {};
    }
    // Charged only after both insertions succeeded, so the failure paths have nothing to release.
    Hold(held);
    return UsbBuffer{data, size, 0};
}

void UsbVectorBufferProvider::BufferReady(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    const auto it = buffers_.find(buffer.buffer);
    if (it == buffers_.end() || !ReadyLocked(buffer.buffer)) {
        VELK_LOG_ERROR("BUG: Unknown buffer received from the device.");
        return;
    }
    // Limits the reported count to the buffer's length, so the resize and the copy below stay
    // within its data.
    const std::uint32_t received = std::min(buffer.actual, buffer.length);
    Received(received);
    const std::uint64_t held = it->second->capacity();
    if (received == 0 || ended_) {
        // Nothing will be queued, so the memory leaves the account now; DiscardBuffer() frees it
        // later and sees a completed loan.
        Release(held);
        if (received > 0) VELK_LOG_WARN("Dropped %u bytes received after the end of the stream.", received);
        return;
    }
    // The map keeps its reference until DiscardBuffer; the queued vector is another one. A
    // vector keeps its memory when it shrinks: a transfer that filled less than half of it is
    // copied into one of its size, so that what waits for the consumer is what it holds.
    VectorItem item = it->second;
    // With transfers of 394240 bytes the border is 197120: 100000 received bytes are copied and
    // the large vector is freed on its return, while 200000 stay in place and count with the full
    // capacity.
    if (received < buffer.length / 2) {
        try {
            const auto* first = it->second->data();
            auto copy = std::make_shared<std::vector<std::byte>>(first, first + received);
            // The account changes only once the copy exists; if its allocation throws, the large
            // vector is queued with its charge intact.
            Release(held);
            Hold(copy->capacity());
            item = std::move(copy);
        } catch (const std::bad_alloc&) {
            item->resize(received);
        }
    } else {
        // Shrinking does not reallocate, so the data pointer stays valid as the key in both maps.
        item->resize(received);
    }
    PushLocked(std::move(item));
}

void UsbVectorBufferProvider::DiscardBuffer(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    // Drops the map's reference only; a vector that was queued lives on through the queue's own
    // reference.
    buffers_.erase(buffer.buffer);
    ReturnLocked(buffer.buffer);
}

void UsbVectorBufferProvider::Clear() {
    std::size_t bytes = 0;
    VectorItem item;
    while (queue_.TryPop(item)) {
        // An empty item, such as the end of an earlier stream, is removed too, or the next reader
        // could meet it first.
        if (!item) {
            VELK_LOG_DEBUG("Discarding empty buffer.");
            continue;
        }
        bytes += item->size();
        Release(item->capacity());
        item.reset();
    }
    if (bytes > 0) VELK_LOG_WARN("Discarded %zu bytes of unclaimed data.", bytes);
}

// ---------------------------------------------------------------------------------------------
// UsbArenaBufferProvider

const char* ArenaSettingsProblem(const tpx3_pipeline::Arena::Settings& settings) noexcept {
    // Has to come before the capacity test, whose remainder would otherwise divide by zero.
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

// Arenas that already exist keep their own settings, while AllocateBuffer() takes the length of
// each block from here, so a new block size belongs between streams.
void UsbArenaBufferProvider::SetSettings(const tpx3_pipeline::Arena::Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

tpx3_pipeline::Arena::Settings UsbArenaBufferProvider::Settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Counts the arenas still needed for receiving; finished ones that live on in slices are not
// included.
std::size_t UsbArenaBufferProvider::Arenas() const {
    std::lock_guard lock(mutex_);
    return arenas_.size();
}

// The requested size is ignored: the block size of the settings decides. Blocks enter blocks_ in
// the order they are lent, which AdvanceLocked() takes as the order of the stream.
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
    std::uint8_t* pointer = nullptr;
    try {
        if (arenas_.empty() || !arenas_.back()->HasRoom()) {
            // The arena's blocks stay held until the arena is freed, by whoever lets go of it last.
            std::weak_ptr<std::atomic<std::uint64_t>> account = HeldAccount();
            // The deleter holds the account weakly because a slice can keep an arena alive longer
            // than this provider. Each block was charged when lent; the whole sum goes back at
            // once, 5898240 bytes for six blocks of 983040.
            arenas_.push_back(std::shared_ptr<tpx3_pipeline::Arena>(
                new tpx3_pipeline::Arena(settings_), [account](tpx3_pipeline::Arena* arena) {
                    if (const auto held = account.lock())
                        held->fetch_sub(arena->UsedBytes() - tpx3_pipeline::Arena::kHeaderSize,
                                        std::memory_order_relaxed);
                    delete arena;
                }));
        }
        pointer = reinterpret_cast<std::uint8_t*>(arenas_.back()->AllocateBlock().pointer);
        Hold(block_size);
        blocks_.push_back(Block{pointer, block_size, 0, Block::State::Lent});
        try {
            lent_.emplace(pointer, Loan{block_size, false});
        } catch (...) {
            // A block without a loan would never complete, and in the state Lent it would stop
            // AdvanceLocked() for good.
            blocks_.back().state = Block::State::Failed;
            throw;
        }
    } catch (const std::exception& e) {
        RecordErrorLocked(Errc(std::errc::not_enough_memory));
        VELK_LOG_ERROR("Failed to make a receive arena block of %u bytes: %s.", block_size, e.what());
        // The arena space is already taken, so the failed block is passed over at once if it is
        // the oldest.
        if (pointer != nullptr) AdvanceLocked();
        if (on_starter) throw std::system_error(error_, e.what());
        return {};
    }
    return UsbBuffer{pointer, block_size, 0};
}

// The slice starts at handed_out_ in the oldest arena and shares its ownership, so the bytes
// outlive the provider's own reference. Callers move handed_out_ afterwards, even if the slice
// could not be made, which keeps later slices at their right positions.
void UsbArenaBufferProvider::QueueSliceLocked(std::uint64_t length, bool last) {
    const std::shared_ptr<tpx3_pipeline::Arena>& arena = arenas_.front();
    SliceItem item;
    try {
        item = std::make_unique<IArenaDataProvider::ReadoutSlice>();
    } catch (const std::bad_alloc&) {
        RecordErrorLocked(Errc(std::errc::not_enough_memory));
        VELK_LOG_ERROR("Failed to queue a slice of %llu bytes.", static_cast<ULL>(length));
        return;
    }
    item->slice.arena = arena;
    item->slice.data = arena->Data() + handed_out_;
    item->slice.length = static_cast<std::size_t>(length);
    // A slice can have length 0 and still matter, when an empty transfer ends a shutter right
    // after a full slice.
    item->last = last;
    PushLocked(std::move(item));
}

// Matches lent blocks only, so a block that completed but still waits behind an older one is not
// found twice.
UsbArenaBufferProvider::Block* UsbArenaBufferProvider::FindBlockLocked(std::uint8_t* pointer) {
    for (Block& block : blocks_)
        if (block.pointer == pointer && block.state == Block::State::Lent) return &block;
    return nullptr;
}

void UsbArenaBufferProvider::BufferReady(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    Block* block = FindBlockLocked(buffer.buffer);
    if (block == nullptr || !ReadyLocked(buffer.buffer)) {
        VELK_LOG_ERROR("BUG: Unknown buffer received from the device.");
        return;
    }
    const std::uint32_t received = std::min(buffer.actual, block->length);
    Received(received);
    if (ended_) {
        // The end item is already queued, so these bytes must not become a slice behind it.
        block->state = Block::State::Failed;
        VELK_LOG_WARN("Dropped %u bytes received after the end of the stream.", received);
        return;
    }
    block->actual = received;
    block->state = Block::State::Filled;
    // Transfers may complete out of order; a block filled ahead of an older one just waits in
    // blocks_.
    AdvanceLocked();
}

void UsbArenaBufferProvider::ReturnedUnfilledLocked(std::uint8_t* pointer) {
    // The transfer of this block failed or never ran: nothing of it reaches the consumer.
    if (Block* block = FindBlockLocked(pointer)) {
        block->state = Block::State::Failed;
        if (!ended_) AdvanceLocked();
    }
}

// Takes finished blocks from the front and joins them into slices. For example, a full block of
// 983040 bytes and then one with 300000 give one slice of 1283040 bytes with last set; handed_out_
// grows by 1283040 + 683040 = 1966080, the start of the third block.
void UsbArenaBufferProvider::AdvanceLocked() {
    while (!blocks_.empty() && blocks_.front().state != Block::State::Lent) {
        const Block block = blocks_.front();
        blocks_.pop_front();
        if (arenas_.empty()) {
            VELK_LOG_ERROR("BUG: A receive arena block outlived its arena.");
            continue;
        }
        tpx3_pipeline::Arena& arena = *arenas_.front();
        const auto* base = reinterpret_cast<const std::uint8_t*>(arena.Base());
        const std::uint64_t size = arena.ReservedSize();
        if (block.pointer < base + tpx3_pipeline::Arena::kHeaderSize || block.pointer + block.length > base + size) {
            VELK_LOG_ERROR("BUG: A receive arena block is not in the oldest arena.");
            continue;
        }
        const std::uint64_t end = static_cast<std::uint64_t>(block.pointer - base) + block.length;
        arena.SetConsumedOffset(end);
        // No further block fits behind this one. This must agree with HasRoom() in
        // AllocateBuffer(), or blocks of the next arena would meet the old one at the front and
        // fail the range test.
        const bool full = end + arena.BlockSize() > size;
        if (block.state == Block::State::Filled) {
            pending_ += block.actual;
            // Tested before the end of the arena, so a short transfer in the last block still sets
            // last.
            if (block.actual < block.length) {
                QueueSliceLocked(pending_, true);
                // The rest of the block the transfer did not fill is skipped.
                handed_out_ += pending_ + (block.length - block.actual);
                pending_ = 0;
            } else if (full) {
                // A slice lies within one arena, so the bytes gathered so far go out here although
                // the shutter continues; handed_out_ is reset below.
                QueueSliceLocked(pending_, false);
                pending_ = 0;
            }
        } else {
            // What came before the failed block goes out; the block itself is skipped.
            if (pending_ > 0) QueueSliceLocked(pending_, false);
            // With one full block pending before a failed one, the skip covers both, 2 * 983040
            // bytes.
            handed_out_ += pending_ + block.length;
            pending_ = 0;
        }
        if (full) {
            handed_out_ = 0;
            pending_ = 0;
            // Gives up the provider's reference only; queued slices keep the arena. The local
            // reference must not be used after this.
            arenas_.pop_front();
        }
    }
}

// Nothing is freed for the single block, since its memory belongs to the arena.
void UsbArenaBufferProvider::DiscardBuffer(UsbBuffer buffer) {
    std::lock_guard lock(mutex_);
    ReturnLocked(buffer.buffer);
}

void UsbArenaBufferProvider::FlushLocked() {
    AdvanceLocked();
    // Whole transfers received since the last slice would otherwise never reach the consumer.
    if (pending_ == 0 || arenas_.empty()) return;
    // No short transfer closed these bytes, so last stays false. Filled blocks behind a block that
    // is still lent are not part of the slice.
    QueueSliceLocked(pending_, false);
    handed_out_ += pending_;
    pending_ = 0;
}

void UsbArenaBufferProvider::IdleLocked() {
    // Nothing is written into the arenas any more: what the queued slices do not hold is freed.
    ForgetArenasLocked();
}

// The offsets and block pointers refer to the arenas in the list, so all of them are cleared
// together.
void UsbArenaBufferProvider::ForgetArenasLocked() {
    handed_out_ = 0;
    pending_ = 0;
    blocks_.clear();
    arenas_.clear();
}

// Needs every lent buffer returned first. It then empties the queue, including end items and empty
// slices, and forgets bytes that had not become a slice yet; arenas still held by a consumer stay
// alive until released.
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
        item.reset();
    }
    {
        std::lock_guard lock(mutex_);
        bytes += pending_;
        ForgetArenasLocked();
    }
    if (bytes > 0) VELK_LOG_WARN("Discarded %zu bytes of unclaimed data.", bytes);
}

}  // namespace detail
}  // namespace velk::sdk::acquisition
