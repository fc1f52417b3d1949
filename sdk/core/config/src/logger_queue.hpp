#pragma once

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "velk/log.hpp"
#include "velksdk/log.h"

namespace velk::sdk::impl {

// Counting semaphore over the POSIX one (libstdc++ 12's std::counting_semaphore can miss a wake-up).
class Semaphore {
public:
    Semaphore() { sem_init(&sem_, 0, 0); }
    ~Semaphore() { sem_destroy(&sem_); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    void release() noexcept { sem_post(&sem_); }
    void acquire() noexcept {
        while (sem_wait(&sem_) != 0) {
            // EINTR: wait again
        }
    }

private:
    sem_t sem_;
};

// A ring with room for exactly `capacity` messages, for one consumer and any number of producers
// (serialised by one lock). A counting semaphore counts the queued messages, so the consumer
// sleeps while the ring is empty and never takes the producers' lock; it wakes producers that
// wait for room only when there are any.
template <typename T>
class Queue {
public:
    enum class Mode { Wait, NoWait };

    explicit Queue(std::size_t capacity) : capacity_(capacity) {
        if (capacity == 0) throw std::logic_error("Logger queue capacity must be above 0.");
        slots_ = std::make_unique<T[]>(capacity);
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Queues the item. While the ring is full a Wait push sleeps until the consumer takes a
    // message; a NoWait push gives up. Returns false (the item left untouched) when the item was
    // not queued: the ring stayed full for a NoWait push, or the queue is closed.
    bool Push(T&& item, Mode mode) {
        std::unique_lock lock(push_mutex_, std::defer_lock);
        if (mode == Mode::Wait) {
            lock.lock();
        } else {
            // The holder of the lock may be a producer waiting for room that only this caller's
            // thread would make: never sleep on the lock, give up once the ring is full.
            while (!lock.try_lock()) {
                if (closed_.load(std::memory_order_acquire) || Size() >= capacity_) return false;
                std::this_thread::yield();
            }
        }
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (closed_.load(std::memory_order_acquire)) return false;
        if (head - tail_.load(std::memory_order_acquire) >= capacity_) {
            if (mode == Mode::NoWait) return false;
            // Announce the wait before looking at the consumer's position again: either the
            // consumer sees a waiter and notifies, or this look sees the free slot.
            std::unique_lock room(room_mutex_);
            waiting_.fetch_add(1, std::memory_order_seq_cst);
            room_cv_.wait(room, [&] {
                return closed_.load(std::memory_order_seq_cst) ||
                       head - tail_.load(std::memory_order_seq_cst) < capacity_;
            });
            waiting_.fetch_sub(1, std::memory_order_seq_cst);
            if (closed_.load(std::memory_order_acquire)) return false;
        }
        slots_[head % capacity_] = std::move(item);
        head_.store(head + 1, std::memory_order_release);
        lock.unlock();
        items_.release();
        return true;
    }

    // Consumer: sleeps until a message is queued or Wake() was called; nothing for the latter.
    std::optional<T> Pop() {
        items_.acquire();
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == tail) return std::nullopt;
        T& slot = slots_[tail % capacity_];
        std::optional<T> out(std::move(slot));
        slot = T{};
        tail_.store(tail + 1, std::memory_order_seq_cst);
        if (waiting_.load(std::memory_order_seq_cst) > 0) Notify();
        return out;
    }

    // Refuses every later push and releases the producers waiting for room.
    void Close() noexcept {
        closed_.store(true, std::memory_order_seq_cst);
        Notify();
    }
    bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    // Wakes the consumer once without a message.
    void Wake() noexcept { items_.release(); }

    std::size_t Capacity() const noexcept { return capacity_; }
    std::size_t Size() const noexcept {
        const std::uint64_t tail = tail_.load(std::memory_order_acquire);  // first: head only grows past it
        return static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail);
    }
    // Messages queued so far (taken ones included).
    std::uint64_t Pushed() const noexcept { return head_.load(std::memory_order_acquire); }
    std::size_t WaitingProducers() const noexcept { return waiting_.load(std::memory_order_acquire); }
    void CountDrop() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void Notify() noexcept {
        { std::lock_guard room(room_mutex_); }
        room_cv_.notify_all();
    }

    const std::size_t capacity_;
    std::unique_ptr<T[]> slots_;
    std::mutex push_mutex_;
    std::atomic<std::uint64_t> head_{0};  // messages pushed
    std::atomic<std::uint64_t> tail_{0};  // messages taken
    std::mutex room_mutex_;               // only for producers waiting for room
    std::condition_variable room_cv_;
    std::atomic<std::size_t> waiting_{0};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> dropped_{0};
    Semaphore items_;
};

// The text of a line as it reaches the host: the parts the format selects, then a line feed.
std::string FormatLine(const velksdk_log_fmt& format, const velk::log::Message& message);

// The severity handed to the host for a verbosity.
constexpr velksdk_log_severity SeverityOf(int verbosity) noexcept {
    return verbosity >= -3 && verbosity <= 0 ? static_cast<velksdk_log_severity>(verbosity) : VELKSDK_LOG_DEBUG;
}

}  // namespace velk::sdk::impl
