#pragma once

// Parts of the monitor update receiver: the frame queue between the endpoint's completion thread
// and the receiver thread, the transfer's buffer producer, the threads that notify the observer
// and the receiver loop itself.

#include <readerwriterqueue/readerwritercircularbuffer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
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
    bool TryPop(T& item) { return ring_.try_dequeue(item); }

private:
    moodycamel::BlockingReaderWriterCircularBuffer<T> ring_;
};

using Frame = std::unique_ptr<std::vector<std::uint8_t>>;

// The frame queue of one run of the receiver. A null frame ends the stream; Close pushes it once,
// whoever calls it first (the owner's Stop or the producer's destructor), and only after the last
// frame was pushed.
class Channel {
public:
    void Push(Frame frame) {
        if (!abandoned_.load()) queue_.Push(std::move(frame));
    }
    Frame Pop() { return queue_.Pop(); }
    void Close() {
        if (!closed_.exchange(true) && !abandoned_.load()) queue_.Push(nullptr);
    }
    // For a channel no consumer will ever read (called from the consumer's side): later frames
    // are dropped, and the queued ones are taken out so that a producer waiting for room goes on.
    void Abandon() {
        abandoned_ = true;
        Frame frame;
        while (queue_.TryPop(frame)) {
        }
    }

private:
    Queue<Frame> queue_{2};
    std::atomic<bool> closed_{false};
    std::atomic<bool> abandoned_{false};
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

// Delivers notifications on a bounded set of threads ("MonitorNotify", started as needed): the
// tasks of one monitor run one at a time in the order they were posted, those of different
// monitors concurrently. A thread that cannot be started loses nothing: the tasks wait for one that
// can, or run on the destroying thread.
class Notifier {
public:
    using Task = std::function<void()>;

    explicit Notifier(std::size_t max_threads);
    // Runs every posted task, then joins the threads.
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    void Post(std::uint16_t monitor, Task task);

private:
    struct Lane {
        std::deque<Task> tasks;
        bool scheduled = false;  // waiting in ready_ or being run by a thread
    };
    void StartThread();
    void Work();

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint16_t, Lane> lanes_;
    std::deque<std::uint16_t> ready_;  // lanes with tasks and no thread on them
    std::size_t idle_ = 0;             // threads waiting for a lane
    bool closing_ = false;
    bool start_failed_ = false;  // the last thread start failed (logged once)
    std::vector<std::thread> threads_;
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
// Threads that notify observers of one receiver at most.
inline constexpr std::size_t kNotifyThreads = 4;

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
