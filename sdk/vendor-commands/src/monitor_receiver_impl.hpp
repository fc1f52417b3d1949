#pragma once

// Parts of the monitor update receiver: the frame queue between the endpoint's completion thread
// and the receiver thread, the transfer's buffer producer, the bookkeeping of notification tasks
// and the receiver loop itself.

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "velk/range.hpp"
#include "velk/usb/device/async_transfer.hpp"
#include "velk/usb/vendor_cmd/monitor_receiver.hpp"

namespace velk::usb::vendor_cmd::monitor::impl {

// Bounded single-producer single-consumer queue: Push waits while it is full, Pop sleeps until an
// item is there.
template <typename T>
class Queue {
public:
    explicit Queue(std::size_t capacity = 2) : ring_(capacity) {}
    void Push(T item) { ring_.wait_enqueue(std::move(item)); }
    T Pop() {
        T item;
        ring_.wait_dequeue(item);
        return item;
    }

private:
    moodycamel::BlockingReaderWriterCircularBuffer<T> ring_;
};

using Frame = std::unique_ptr<std::vector<std::uint8_t>>;

// The frame queue of one run of the receiver. A null frame ends the stream; Close pushes it once,
// whoever calls it first (the owner's Stop or the producer's destructor), and only after the last
// frame was pushed.
class Channel {
public:
    void Push(Frame frame) { queue_.Push(std::move(frame)); }
    Frame Pop() { return queue_.Pop(); }
    void Close() {
        if (!closed_.exchange(true)) queue_.Push(nullptr);
    }

private:
    Queue<Frame> queue_{2};
    std::atomic<bool> closed_{false};
};

// Buffers of the perpetual interrupt transfer: every completed buffer is copied into a frame.
class BufferProducer final : public velk::usb::device::IUsbDataProducer {
public:
    explicit BufferProducer(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~BufferProducer() override;

    velk::usb::device::UsbBuffer AllocateBuffer(std::uint32_t size) override;
    void BufferReady(velk::usb::device::UsbBuffer buffer) override;
    void DiscardBuffer(velk::usb::device::UsbBuffer) override {}

private:
    std::unique_ptr<std::vector<std::uint8_t>> current_;
    std::shared_ptr<Channel> channel_;
};

// Futures of running notification tasks.
template <typename T>
class FuturesGc {
public:
    void Add(std::shared_future<T> future) {
        std::lock_guard lock(mutex_);
        futures_.push_back(std::move(future));
    }
    // Removes the futures whose task has finished; returns how many.
    std::size_t Collect() {
        std::lock_guard lock(mutex_);
        const std::size_t before = futures_.size();
        std::erase_if(futures_, [](const std::shared_future<T>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        return before - futures_.size();
    }
    std::size_t Size() {
        std::lock_guard lock(mutex_);
        return futures_.size();
    }
    // Waits for every task in turn (deferred tasks run now).
    ~FuturesGc() {
        std::lock_guard lock(mutex_);
        for (auto& f : futures_) f.wait();
    }

private:
    std::vector<std::shared_future<T>> futures_;
    std::mutex mutex_;
};

// Observer used while the owner's observer has expired: it only logs.
class LoggingObserver final : public IValueObserver {
public:
    void OnAvailChange(std::string_view name, bool available, std::uint32_t time) override;
    void OnValueUpdate(std::string_view name, Flags flags, float value, std::uint32_t time) override;
    void OnValueUpdate(std::string_view name, Flags flags, int value, std::uint32_t time) override;
};

// What Start learnt of one device monitor.
struct MonitorData {
    std::string name;
    ValueType type = ValueType::Float;
    velk::range::Range<float> range;
};
using MonitorTable = std::map<std::uint16_t, MonitorData>;

inline constexpr std::size_t kRecordSize = 10;

// One decoded update record; value and raw are 0 unless the record is available.
struct Record {
    Flags flags;
    float value = 0.0f;
    std::uint32_t raw = 0;
    std::uint32_t time = 0;
};

// Decodes a frame into its records by monitor id; a later record of an id replaces an earlier
// one (with a warning). A frame that does not hold whole records is logged and gives false.
bool DecodeFrame(std::span<const std::uint8_t> frame, std::map<std::uint16_t, Record>& records);

// The int form of a value, truncated toward zero; false when the value has none.
bool ToInt(float value, int& out);

// The body of the thread "MonitorReceiver": decodes frames until the end item and notifies.
void ReceiverLoop(std::shared_ptr<Channel> channel, std::weak_ptr<IValueObserver> observer,
                  std::shared_ptr<const MonitorTable> monitors);

// True while the calling thread notifies an observer for `channel`.
bool IsNotifying(const Channel* channel) noexcept;

}  // namespace velk::usb::vendor_cmd::monitor::impl
