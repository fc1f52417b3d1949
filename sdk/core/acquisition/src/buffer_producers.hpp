#pragma once

// The buffer producers of the data providers: they lend buffers to the perpetual bulk transfer,
// queue what it received for the provider's consumer and keep the bytes of the stream in account.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "queue.hpp"
#include "tpx3_pipeline/arena.hpp"
#include "velk/sdk/acquisition/data_provider.hpp"
#include "velk/usb/device/async_transfer.hpp"

namespace velk::sdk::acquisition::detail {

// What both producers share. A stream runs from BeginStream to its one end mark: queued by
// EndStream, or by the producer itself when the USB layer has taken back its last buffer (the
// transfer ended by an error, an unplug, a refused buffer or the abort). Bytes are held from the
// moment a buffer is lent until they are freed: a vector when the consumer takes it (or it is
// dropped), a receive arena when its last slice is gone, wherever the consumer passed it on. A
// buffer that would take the held bytes above the hold limit is refused, which ends the stream
// with ENOBUFS.
//
// The USB layer calls AllocateBuffer, BufferReady and DiscardBuffer from the starting thread and
// the endpoint's completion thread; they and the stream control below are serialised by a mutex.
// Read, Drain and the counters' readers run on the consumer side.
template <typename Item>
class ProducerBase : public usb::device::IUsbDataProducer {
public:
    ProducerBase() : hold_limit_(DefaultHoldLimit()) {}

    void SetHoldLimit(std::uint64_t bytes) noexcept { hold_limit_.store(bytes, std::memory_order_relaxed); }
    std::uint64_t HoldLimit() const noexcept { return hold_limit_.load(std::memory_order_relaxed); }

    // A new stream; buffers asked for on this thread until StartDone are part of the start, where
    // a refusal is thrown (the USB layer then fails the start).
    void BeginStream();
    // The transfer runs. Ends the stream when it already ended during the start.
    void StartDone();
    // The start failed: the stream ends without an end mark (the caller drains the queue).
    void AbortStart();
    // Queues the end mark, once per stream, after what is still held back.
    void EndStream();

    // The producer's own reason for the end of the stream (ENOBUFS, ENOMEM), or success.
    std::error_code StreamError() const;
    std::size_t Lent() const;
    std::size_t Queued() const noexcept { return queue_.Count(); }
    std::uint64_t ReceivedBytes() const noexcept { return received_.load(std::memory_order_relaxed); }
    std::uint64_t DeliveredBytes() const noexcept { return delivered_.load(std::memory_order_relaxed); }
    std::uint64_t HeldBytes() const noexcept { return held_->load(std::memory_order_relaxed); }

    // Waits for the next item; null at the end of the stream.
    Item Read();

protected:
    struct Loan {
        std::uint32_t length = 0;
        bool ready = false;
    };

    // Under mutex_: refuses (logs, records ENOBUFS; throws during the start) when `length` more
    // bytes would pass the hold limit or the queue could not take what the lent buffers bring.
    bool AdmitLocked(std::uint32_t length, bool on_starter);
    bool OnStarterLocked() const { return starting_ && std::this_thread::get_id() == starter_; }
    void RecordErrorLocked(std::error_code error);
    // Marks the loan of `pointer` ready; false for a buffer that was not lent.
    bool ReadyLocked(std::uint8_t* pointer);
    // Forgets the loan; ends the stream when it was the last one.
    void ReturnLocked(std::uint8_t* pointer);
    void EndStreamLocked();
    // Queues an item; on failure its bytes are dropped (and logged).
    void PushLocked(Item item);
    void Hold(std::uint64_t bytes) noexcept { held_->fetch_add(bytes, std::memory_order_relaxed); }
    void Release(std::uint64_t bytes) noexcept { held_->fetch_sub(bytes, std::memory_order_relaxed); }
    void Received(std::uint64_t bytes) noexcept { received_.fetch_add(bytes, std::memory_order_relaxed); }

    // The stream bytes an item carries.
    virtual std::uint64_t BytesOf(const Item& item) const noexcept = 0;
    // The held bytes that go with the item once the consumer has taken it.
    virtual std::uint64_t HeldBy(const Item& item) const noexcept = 0;
    // `bytes` of a lent buffer that the transfer did not fill (or a buffer given back unfilled).
    virtual void UnfilledLocked(std::uint64_t bytes) { Release(bytes); }
    // A buffer given back without data (failed, cancelled or never submitted).
    virtual void ReturnedUnfilledLocked(std::uint8_t* /*pointer*/) {}
    // Queues what the producer holds back, before the end mark.
    virtual void FlushLocked() {}
    // The stream has ended and no buffer is lent any more.
    virtual void IdleLocked() {}

    mutable std::mutex mutex_;
    impl::Queue<Item> queue_;
    std::unordered_map<std::uint8_t*, Loan> lent_;
    bool starting_ = false;
    bool ended_ = true;  // no stream runs: callbacks get no buffers and their data is dropped
    std::thread::id starter_;
    std::error_code error_;
    bool limit_logged_ = false;

    // Shared with what outlives the producer and still holds bytes (the receive arenas).
    using HeldCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
    const HeldCounter& HeldAccount() const noexcept { return held_; }

private:
    std::atomic<std::uint64_t> hold_limit_;
    HeldCounter held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> received_{0};
    std::atomic<std::uint64_t> delivered_{0};
};

using VectorItem = std::shared_ptr<std::vector<std::byte>>;
using SliceItem = std::unique_ptr<IArenaDataProvider::ReadoutSlice>;

// One fresh zero-filled vector per transfer; each completed transfer with data becomes one item.
// Every vector counts against the hold limit with its capacity.
class UsbVectorBufferProvider final : public ProducerBase<VectorItem> {
public:
    usb::device::UsbBuffer AllocateBuffer(std::uint32_t size) override;
    void BufferReady(usb::device::UsbBuffer buffer) override;
    void DiscardBuffer(usb::device::UsbBuffer buffer) override;

    // Discards what is queued (the consumer side; not while a consumer reads).
    void Clear();

private:
    std::uint64_t BytesOf(const VectorItem& item) const noexcept override { return item ? item->size() : 0; }
    // A vector holds its whole capacity.
    std::uint64_t HeldBy(const VectorItem& item) const noexcept override { return item ? item->capacity() : 0; }

    // The vectors lent to the USB layer, by data pointer.
    std::unordered_map<std::uint8_t*, VectorItem> buffers_;
};

// Transfers fill consecutive blocks of receive arenas; one slice covers the bytes since the
// previous one, up to a short transfer (last) or the end of an arena. Where a transfer's data lies
// is told by its buffer: blocks are taken in the order they were handed out, and a block whose
// transfer failed ends the slice before it and is skipped, so a slice holds only bytes the device
// sent, in order. Every block handed out stays held until its arena is freed.
class UsbArenaBufferProvider final : public ProducerBase<SliceItem> {
public:
    // Settings for the arenas made from now on; checked by the provider.
    void SetSettings(const tpx3_pipeline::Arena::Settings& settings);
    tpx3_pipeline::Arena::Settings Settings() const;

    usb::device::UsbBuffer AllocateBuffer(std::uint32_t size) override;
    void BufferReady(usb::device::UsbBuffer buffer) override;
    void DiscardBuffer(usb::device::UsbBuffer buffer) override;

    // Discards what is queued, forgets the stream's position and drops the arenas (the consumer
    // side; not while a consumer reads or a buffer is lent).
    void Reset();
    std::size_t Arenas() const;

private:
    // A block handed out to the USB layer, in the order of handing out.
    struct Block {
        std::uint8_t* pointer = nullptr;
        std::uint32_t length = 0;
        std::uint32_t actual = 0;
        enum class State : std::uint8_t { Lent, Filled, Failed } state = State::Lent;
    };

    std::uint64_t BytesOf(const SliceItem& item) const noexcept override { return item ? item->slice.length : 0; }
    std::uint64_t HeldBy(const SliceItem&) const noexcept override { return 0; }
    void UnfilledLocked(std::uint64_t) override {}
    void ReturnedUnfilledLocked(std::uint8_t* pointer) override;
    void FlushLocked() override;
    void IdleLocked() override;
    Block* FindBlockLocked(std::uint8_t* pointer);
    // Places the blocks at the front whose transfers have ended, in order.
    void AdvanceLocked();
    void QueueSliceLocked(std::uint64_t length, bool last);
    // Forgets the position of the stream and drops the arenas (nothing lent).
    void ForgetArenasLocked();

    tpx3_pipeline::Arena::Settings settings_;
    std::deque<std::shared_ptr<tpx3_pipeline::Arena>> arenas_;  // oldest first
    std::deque<Block> blocks_;                                  // not yet placed, oldest first
    std::uint64_t handed_out_ = 0;  // bytes of the oldest arena covered by slices (from its first data byte)
    std::uint64_t pending_ = 0;     // bytes received into the oldest arena since the last slice
};

// Why the settings cannot make arenas, or null when they can.
const char* ArenaSettingsProblem(const tpx3_pipeline::Arena::Settings& settings) noexcept;

}  // namespace velk::sdk::acquisition::detail
