#pragma once

// The queue between a data provider's buffer producer (the USB layer's threads) and its one
// consumer thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include <readerwriterqueue/readerwritercircularbuffer.h>

namespace velk::sdk::impl {

// A single-producer single-consumer ring plus a counting semaphore (a 32-bit atomic counter; the
// consumer sleeps on it through a futex) that counts the queued items and end marks.
//
// An end mark (PushEnd) needs no room in the ring: Pop returns an empty T for it once every item
// queued before it has been taken, so the consumer learns of the end even when the ring is full.
// Pushes must not run concurrently with each other (callers serialise them), nothing is pushed
// after an end mark until the queue has been drained, and only one thread pops at a time.
template <typename T>
class Queue {
    static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>);

public:
    static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 20;

    explicit Queue(std::size_t capacity = kDefaultCapacity)
        : ring_(std::make_unique<moodycamel::BlockingReaderWriterCircularBuffer<T>>(capacity)) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // False when the ring is full (the item stays with the caller).
    bool TryPush(T& item) {
        if (!ring_->try_enqueue(std::move(item))) return false;
        Signal();
        return true;
    }
    bool TryPush(T&& item) { return TryPush(item); }

    void PushEnd() { Signal(); }

    // Waits for the next item or end mark (an empty T).
    T Pop() {
        std::uint32_t count = count_.load(std::memory_order_acquire);
        while (count == 0) {
            count_.wait(0, std::memory_order_acquire);
            count = count_.load(std::memory_order_acquire);
        }
        return TakeCounted();
    }

    // False when nothing is queued; otherwise the next item or end mark (an empty T).
    bool TryPop(T& out) {
        if (count_.load(std::memory_order_acquire) == 0) return false;
        out = TakeCounted();
        return true;
    }

    // Items and end marks queued.
    std::size_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
    // Items in the ring.
    std::size_t Size() const noexcept { return ring_->size_approx(); }
    std::size_t Capacity() const noexcept { return ring_->max_capacity(); }

private:
    void Signal() {
        if (count_.fetch_add(1, std::memory_order_seq_cst) == 0) count_.notify_one();
    }

    T TakeCounted() {
        count_.fetch_sub(1, std::memory_order_acq_rel);
        T item{};
        if (ring_->try_dequeue(item)) return item;
        return T{};  // counted but not in the ring: an end mark
    }

    std::unique_ptr<moodycamel::BlockingReaderWriterCircularBuffer<T>> ring_;
    std::atomic<std::uint32_t> count_{0};
};

}  // namespace velk::sdk::impl
