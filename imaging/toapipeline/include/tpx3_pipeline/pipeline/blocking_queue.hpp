#pragma once

// Bounded single-consumer queue between the threads of a data pipeline.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <readerwriterqueue/readerwritercircularbuffer.h>

namespace tpx3_pipeline {

// A ring of N items (a single-producer single-consumer circular buffer) with a semaphore that
// counts the items it holds.
//
// Pushes are serialised by a lock, so several threads may push; one thread pops. A push waits
// while the ring is full. Two switches, each one-way, let the threads around a pipeline always
// finish:
// - Close(): from then on pushes are refused at once (the item is released) and a waiting
//   PopFor() returns empty; a producer that waits on a full ring notices within a poll interval.
// - SetUnbounded(): from then on pushes never wait; an item that finds the ring full goes to an
//   overflow list behind it, so that nothing is lost and the order is kept.
template <std::size_t N, typename T>
class BlockingQueue {
    static_assert(N > 0, "a queue needs room for one item");
    static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>);

public:
    static constexpr std::size_t kCapacity = N;
    // How often a push that waits on a full ring looks at the switches.
    static constexpr std::int64_t kPollMicros = 2000;

    BlockingQueue() : ring_(std::make_unique<moodycamel::BlockingReaderWriterCircularBuffer<T>>(N)) {}
    // Items still held are destroyed with the queue.
    ~BlockingQueue() = default;
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Moves the item in, waiting while the ring is full (unless unbounded). Returns false when the
    // queue is closed; the item is then released.
    bool Push(T&& item) {
        std::lock_guard lock(push_mutex_);
        for (;;) {
            if (closed_.load(std::memory_order_acquire)) {
                refused_.fetch_add(1, std::memory_order_relaxed);
                item = T();  // releases what the refused item held
                return false;
            }
            const bool unbounded = unbounded_.load(std::memory_order_acquire);
            if (!spilled_) {
                const bool stored = unbounded ? ring_->try_enqueue(std::move(item))
                                              : ring_->wait_enqueue_timed(std::move(item), kPollMicros);
                if (stored) {
                    items_.signal();
                    return true;
                }
                if (!unbounded) continue;
            }
            // Once one item went to the overflow list, all later ones follow it there, so that
            // the consumer, which empties the ring first, sees them in push order.
            {
                std::lock_guard overflow_lock(overflow_mutex_);
                overflow_.push_back(std::move(item));
            }
            spilled_ = true;
            items_.signal();
            return true;
        }
    }

    // Waits for the next item. Meant for a queue that is never closed.
    T Pop() {
        for (;;) {
            while (!items_.wait()) {
            }
            if (std::optional<T> item = TakeOne()) return std::move(*item);
        }
    }

    // The next item, or empty when none came within the timeout or the queue is closed.
    std::optional<T> PopFor(std::chrono::microseconds timeout) {
        if (closed_.load(std::memory_order_acquire)) return std::nullopt;
        if (!items_.wait(static_cast<std::int64_t>(timeout.count()))) return std::nullopt;
        if (closed_.load(std::memory_order_acquire)) return std::nullopt;
        return TakeOne();
    }

    // The next item if one is there.
    std::optional<T> TryPop() {
        if (!items_.tryWait()) return std::nullopt;
        return TakeOne();
    }

    void Close() noexcept {
        if (!closed_.exchange(true, std::memory_order_acq_rel)) items_.signal();  // wakes a consumer waiting in PopFor
    }
    bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire); }

    void SetUnbounded() noexcept { unbounded_.store(true, std::memory_order_release); }
    bool IsUnbounded() const noexcept { return unbounded_.load(std::memory_order_acquire); }

    // Items refused because the queue was closed.
    std::size_t Refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
    // Items held, approximately (exact when no thread pushes or pops).
    std::size_t SizeApprox() const {
        std::lock_guard overflow_lock(overflow_mutex_);
        return ring_->size_approx() + overflow_.size();
    }

private:
    // Called after the semaphore was taken: ring items come before overflow items.
    std::optional<T> TakeOne() {
        T item;
        if (ring_->try_dequeue(item)) return item;
        std::lock_guard overflow_lock(overflow_mutex_);
        if (overflow_.empty()) return std::nullopt;  // the wake-up of Close()
        item = std::move(overflow_.front());
        overflow_.pop_front();
        return item;
    }

    std::unique_ptr<moodycamel::BlockingReaderWriterCircularBuffer<T>> ring_;
    moodycamel::spsc_sema::LightweightSemaphore items_;  // items in ring and overflow
    std::mutex push_mutex_;
    mutable std::mutex overflow_mutex_;
    std::deque<T> overflow_;
    bool spilled_ = false;  // guarded by push_mutex_
    std::atomic<bool> closed_{false};
    std::atomic<bool> unbounded_{false};
    std::atomic<std::size_t> refused_{0};
};

}  // namespace tpx3_pipeline
