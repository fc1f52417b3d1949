/*
 * Receives monitor updates from an interrupt endpoint and delivers them to an observer.
 * UpdateReceiver::Start reads the monitor list from the device, opens the stream and starts a
 * thread. BufferProducer copies each packet into a Channel; ReceiverLoop takes it out, decodes it
 * and posts one task per available monitor to a Notifier, whose threads call the observer. A null
 * frame ends the loop, so Stop first ends the transfer, then closes the channel, then reaps the
 * thread.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "monitor_receiver_impl.hpp"
#include "velk/log.hpp"
#include "velk/thread/thread.hpp"
#include "velk/usb/vendor_cmd/items.hpp"

namespace velk::usb::vendor_cmd::monitor {
namespace impl {
namespace {

// Applies to each request separately. Start sends one for the count and two per monitor, so 200
// monitors take 401 requests.
constexpr Timeout kItemTimeout{10.0};
// Monitor ids travel as 16-bit numbers: a longer list cannot be addressed.
constexpr std::uint32_t kMaxMonitors = 0x10000;

// Identifies the channel whose notification the current thread is running, null outside of one.
// ReapThread uses it to notice that it was called from an observer.
thread_local const Channel* tls_notifying = nullptr;

// Marks the calling thread as notifying for a channel while it lives.
class NotifyingScope {
public:
    // The former mark is remembered and put back at the end, so nested scopes on one thread unwind
    // correctly.
    explicit NotifyingScope(const Channel* channel) : previous_(tls_notifying) { tls_notifying = channel; }
    ~NotifyingScope() { tls_notifying = previous_; }
    // A copy would restore the mark a second time, possibly after another scope has set it.
    NotifyingScope(const NotifyingScope&) = delete;
    NotifyingScope& operator=(const NotifyingScope&) = delete;

private:
    const Channel* previous_;
};

struct LastState {
    Flags flags;
    std::uint32_t raw = 0;
    std::uint32_t time = 0;
};

// Assembles the bytes little-endian whatever the host order: 00 00 80 3F gives 0x3F800000, which
// is 1.0 as a float. The casts come before the shifts because a byte promoted to int could
// overflow when shifted by 24.
std::uint32_t LoadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

int LevelFor(Flags flags) {
    if (flags.IsWarning()) return velk::log::kWarning;
    if (flags.IsError()) return velk::log::kError;
    return velk::log::kInfo;
}

// Both limits belong to the range.
bool InRange(float value, const velk::range::Range<float>& range) {
    return value >= range.Min() && value <= range.Max();  // NaN is outside
}

// Runs on a notifier thread. Everything an observer throws is caught here, because an exception
// leaving a thread function terminates the process. A value out of range is logged and still
// delivered.
void Notify(const std::shared_ptr<IValueObserver>& observer, const MonitorData& monitor, Flags flags, float value,
            std::uint32_t time) {
    try {
        if (monitor.type == ValueType::Integer) {
            int integer = 0;
            // A value without an int form, such as NaN or 3e9, is dropped after the log entry; the
            // observer hears nothing of it.
            if (!ToInt(value, integer)) {
                VELK_LOG_ERROR("Received value %g of monitor %s has no signed integer form; not delivered.",
                               static_cast<double>(value), monitor.name.c_str());
                return;
            }
            // The range test uses the float before truncation: 10.5 against a maximum of 10 is
            // reported, although the observer receives 10.
            if (velk::log::Enabled(velk::log::kWarning) && !InRange(value, monitor.range)) {
                VELK_LOG_WARN("Received value %d of monitor %s is out of expected range [%g; %g].", integer,
                              monitor.name.c_str(), static_cast<double>(monitor.range.Min()),
                              static_cast<double>(monitor.range.Max()));
            }
            observer->OnValueUpdate(monitor.name, flags, integer, time);
        } else {
            if (velk::log::Enabled(velk::log::kWarning) && !InRange(value, monitor.range)) {
                VELK_LOG_WARN("Received value %g of monitor %s is out of expected range [%g; %g].",
                              static_cast<double>(value), monitor.name.c_str(),
                              static_cast<double>(monitor.range.Min()), static_cast<double>(monitor.range.Max()));
            }
            observer->OnValueUpdate(monitor.name, flags, value, time);
        }
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("Exception thrown during value change notification: '%s'.", e.what());
    } catch (...) {
        VELK_LOG_ERROR("Unknown exception thrown during value change notification.");
    }
}

}  // namespace

// Threads that are not notifying hold a null mark, so without the null test a null channel would
// match them all.
bool IsNotifying(const Channel* channel) noexcept { return channel != nullptr && tls_notifying == channel; }

// Truncates toward zero, so -3.7 becomes -3. The bounds are compared as doubles, which hold them
// exactly: -2147483648 passes and 2147483648 does not. The range check must precede the cast,
// which is undefined for values that do not fit. On failure the output stays untouched.
bool ToInt(float value, int& out) {
    const double v = value;
    if (!std::isfinite(v) || v <= -2147483649.0 || v >= 2147483648.0) return false;
    out = static_cast<int>(v);
    return true;
}

// A record holds the id in byte 0, flags in byte 1, the value in bytes 2 to 5 and the time in
// bytes 6 to 9, so kRecordSize must be at least 10. An empty frame is valid and yields no records.
bool DecodeFrame(std::span<const std::uint8_t> frame, std::map<std::uint16_t, Record>& records) {
    records.clear();
    // A frame with a partial record is rejected whole, leaving the map empty.
    if (frame.size() % kRecordSize != 0) {
        VELK_LOG_ERROR("Monitor data frame received from the device is incomplete.");
        return false;
    }
    for (std::size_t offset = 0; offset < frame.size(); offset += kRecordSize) {
        const std::uint8_t* p = frame.data() + offset;
        const std::uint16_t id = p[0];
        Record r;
        r.flags = Flags(p[1]);
        r.time = LoadU32(p + 6);
        // Without the available flag the value bytes are not read, and raw and value keep the
        // defaults of Record.
        if (r.flags.IsAvailable()) {
            r.raw = LoadU32(p + 2);
            r.value = std::bit_cast<float>(r.raw);
        }
        // emplace leaves an existing entry alone, so the later record is assigned explicitly. The
        // last one wins, and a frame gives at most one update per monitor.
        if (!records.emplace(id, r).second) {
            VELK_LOG_WARN("Duplicate value of monitor ID%d within same update frame.", id);
            records[id] = r;
        }
    }
    return true;
}

// At least one thread must be allowed, or Post would never start any and tasks would wait until
// destruction.
Notifier::Notifier(std::size_t max_threads) : max_threads_(max_threads > 0 ? max_threads : 1) {}

// Delivers everything still queued before returning. No Post may run at the same time or later.
Notifier::~Notifier() {
    std::vector<std::thread> threads;
    {
        // Setting the flag under the lock keeps a worker from missing it between its check and its
        // wait. The threads are joined after the lock is released, because they need it to finish.
        std::lock_guard lock(mutex_);
        closing_ = true;
        threads = std::move(threads_);
    }
    cv_.notify_all();
    for (std::thread& t : threads)
        t.join();
    // Tasks no thread could be started for run here.
    Work();
}

// Tasks of one monitor run in posting order and never at the same time, while different monitors
// may run in parallel. Each monitor has a lane, and a lane is queued in ready_ at most once.
void Notifier::Post(std::uint16_t monitor, Task task) {
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[monitor];
    lane.tasks.push_back(std::move(task));
    // The scheduled mark stays set while a worker runs a task of this lane. A task posted
    // meanwhile only joins the lane, and that worker queues the lane again afterwards.
    if (!lane.scheduled) {
        lane.scheduled = true;
        ready_.push_back(monitor);
        cv_.notify_one();
    }
    // A thread is added when more lanes are ready than threads are waiting. With one idle thread,
    // a first ready lane starts nothing; a second one makes 2 > 1 and starts another, up to
    // max_threads_.
    if (ready_.size() > idle_ && threads_.size() < max_threads_) StartThread();
}

// Called with the lock held.
void Notifier::StartThread() {
    // A failed start is not passed on: the task stays queued for an existing thread, a later
    // attempt by Post, or the destructor.
    try {
        velk::thread::ThreadParams params;
        params.name = "MonitorNotify";
        // The new thread blocks at the start of Work until Post releases the lock.
        threads_.push_back(velk::thread::MakeThread<std::thread>(params, &Notifier::Work, this));
        start_failed_ = false;
    } catch (const std::system_error& e) {
        // Logs the first of a series of failures only; a successful start arms the message again.
        if (!start_failed_) {
            VELK_LOG_ERROR("Failed to start a monitor notification thread - %s: %s", e.code().category().name(),
                           e.code().message().c_str());
        }
        start_failed_ = true;
    }
}

// Used both as the thread function and by the destructor on its own thread, where closing_ is
// already set and it returns once the queue is empty instead of waiting.
void Notifier::Work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (ready_.empty()) {
            // Looked at only when no lane is ready, so closing does not discard queued tasks.
            if (closing_) return;
            ++idle_;
            cv_.wait(lock, [this] { return !ready_.empty() || closing_; });
            --idle_;
            continue;
        }
        const std::uint16_t monitor = ready_.front();
        ready_.pop_front();
        // This reference is used again after the lock was released for the task, so lanes_ must
        // keep its elements in place when Post adds a monitor.
        Lane& lane = lanes_[monitor];
        // A lane in ready_ holds at least one task, so front() is valid.
        Task task = std::move(lane.tasks.front());
        lane.tasks.pop_front();
        // The task runs without the lock, so a slow observer holds up neither Post nor the lanes
        // of other monitors.
        lock.unlock();
        task();
        task = nullptr;  // its references go before the lock is taken again
        lock.lock();
        // The lane goes to the back: other monitors are not starved by a busy one.
        if (lane.tasks.empty())
            lane.scheduled = false;
        else
            ready_.push_back(monitor);
    }
}

// Covers the case where the stream drops its producer without Stop being called: the closed
// channel lets the receiver loop end.
BufferProducer::~BufferProducer() {
    if (channel_) channel_->Close();
}

// Each call frees the buffer handed out before it, so a returned pointer is valid only until the
// next call.
velk::usb::device::UsbBuffer BufferProducer::AllocateBuffer(std::uint32_t size) {
    current_ = std::make_unique<std::vector<std::uint8_t>>(size, std::uint8_t{0});
    return {current_->data(), size, 0};
}

void BufferProducer::BufferReady(velk::usb::device::UsbBuffer buffer) {
    if (buffer.length == 0) VELK_LOG_ERROR("Buffer sent by the transfer is empty.");
    VELK_LOG_DEBUG("Received monitor data from device (%d bytes).", static_cast<int>(buffer.actual));
    // Never trusts the reported count beyond the buffer size, which keeps the copy below inside
    // the buffer.
    const std::uint32_t actual = std::min(buffer.actual, buffer.length);
    // The bytes are copied because the next AllocateBuffer releases the original. A transfer
    // without data still gives a non-null, empty frame, distinct from the null one that ends the
    // loop.
    auto frame = std::make_unique<std::vector<std::uint8_t>>(buffer.buffer, buffer.buffer + actual);
    channel_->Push(std::move(frame));
}

void LoggingObserver::OnAvailChange(std::string_view name, bool available, std::uint32_t time) {
    // A string_view need not end in a null character, which %s requires, hence the copy.
    const std::string n(name);
    VELK_LOG_INFO("Availability of '%s' changed to '%s' at %d.", n.c_str(), available ? "+available+" : "-unavailable-",
                  static_cast<int>(time));
}

void LoggingObserver::OnValueUpdate(std::string_view name, Flags flags, float value, std::uint32_t time) {
    const std::string n(name);
    VELK_LOG(LevelFor(flags), "Value of '%s' changed to %.03f at %d.", n.c_str(), static_cast<double>(value),
             static_cast<int>(time));
}

void LoggingObserver::OnValueUpdate(std::string_view name, Flags flags, int value, std::uint32_t time) {
    const std::string n(name);
    VELK_LOG(LevelFor(flags), "Value of '%s' changed to %d at %d.", n.c_str(), value, static_cast<int>(time));
}

// Shares ownership of the channel and the monitor table, so the thread can outlive the
// UpdateReceiver when ReapThread detaches it. The observer is held weakly and may disappear at any
// time.
void ReceiverLoop(std::shared_ptr<Channel> channel, std::weak_ptr<IValueObserver> observer,
                  std::shared_ptr<const MonitorTable> monitors) {
    (void)velk::thread::SetThreadName("MonitorReceiver");
    std::map<std::uint16_t, LastState> last;
    for (const auto& [id, data] : *monitors)
        last[id] = LastState{};
    const auto logging_observer = std::make_shared<LoggingObserver>();
    // Limits the warning to one per unknown id for the life of the loop.
    std::set<std::uint16_t> unknown_reported;
    // Used for identity only and never dereferenced by the tasks.
    const Channel* const channel_id = channel.get();
    // Destroyed before the monitor table its tasks refer to.
    Notifier notifier(kNotifyThreads);
    while (true) {
        Frame frame = channel->Pop();
        if (!frame) {
            VELK_LOG_INFO("Empty buffer received, terminating.");
            break;
        }

        // Locked anew for each frame. Posted tasks hold the strong reference, so the observer
        // lives until its last task has run; after it is gone, updates go to the log instead.
        std::shared_ptr<IValueObserver> target = observer.lock();
        if (!target) target = logging_observer;

        std::map<std::uint16_t, Record> records;
        // A malformed frame is skipped and the stream goes on.
        if (!DecodeFrame(*frame, records)) continue;
        for (const auto& [id, r] : records) {
            auto monitor = monitors->find(id);
            if (monitor == monitors->end()) {
                if (unknown_reported.insert(id).second)
                    VELK_LOG_WARN(
                        "Value update received for monitor ID%d, which the device did not present; "
                        "ignoring it.",
                        id);
                continue;
            }
            const MonitorData& data = monitor->second;
            VELK_LOG_DEBUG("Value update received for '%s' (ID%d).", data.name.c_str(), id);
            LastState& state = last[id];
            state.flags = r.flags;
            state.time = r.time;
            // An unavailable monitor updates the stored state but causes no notification.
            if (!r.flags.IsAvailable()) continue;
            state.raw = r.raw;
            // The value and time are captured by copy, as the records die with this iteration. The
            // monitor entry is captured by reference into the table, which the loop holds until
            // the notifier is gone.
            notifier.Post(id, [target, &data, flags = r.flags, value = r.value, time = r.time, channel_id]() {
                NotifyingScope scope(channel_id);
                Notify(target, data, flags, value, time);
            });
        }
    }
    // ~Notifier delivers every notification still queued or running.
}

}  // namespace impl

UpdateReceiver::UpdateReceiver(std::shared_ptr<velk::usb::device::UsbDevice> device, std::uint8_t endpointAddress)
    : device_(std::move(device)) {
    if (!device_) throw std::invalid_argument("Device pointer is invalid");
    // endpoint_ will point to an element of this list, so the list has to stay in place while the
    // receiver exists; device_ is held for as long.
    for (auto& endpoint : device_->GetEndpoints()) {
        // Type and address must both match: another kind of endpoint at the same address is passed
        // over.
        if (auto* interrupt = std::get_if<velk::usb::device::InterruptEndpoint>(&endpoint);
            interrupt != nullptr && interrupt->GetAddress() == endpointAddress) {
            endpoint_ = interrupt;
            break;
        }
    }
    if (endpoint_ == nullptr) {
        throw std::invalid_argument(velk::log::Format("Device doesn't have interrupt endpoint with address 0x%02X",
                                                      endpointAddress));
    }
}

UpdateReceiver::~UpdateReceiver() {
    if (IsRunning()) {
        if (const std::error_code ec = Stop())
            VELK_LOG_ERROR("Failed to stop the monitor receiver - %s: %s", ec.category().name(), ec.message().c_str());
    }
    // Does nothing if Stop has already reaped the thread. Destroying a std::thread that is still
    // joinable would terminate the process.
    ReapThread();
}

// When it joins, it returns only after all queued notifications were delivered, so the caller must
// not hold a lock that an observer callback needs.
void UpdateReceiver::ReapThread() {
    if (!thread_.joinable()) return;
    // From inside one of its own notifications the thread cannot be waited for: it waits for this
    // very notification. It ends by itself once the notification returns.
    if (impl::IsNotifying(channel_.get()))
        thread_.detach();
    else
        thread_.join();
}

// Reads the monitor list, clears the endpoint, opens the stream and starts the thread, in that
// order. The transfer and channel members are set only once the stream is open, so an earlier
// error return leaves the receiver stopped and Start can be called again.
std::error_code UpdateReceiver::Start(std::weak_ptr<IValueObserver> observer,
                                      const std::map<std::uint16_t, TypeInfo>& types, Timeout timeout) {
    if (IsRunning()) return std::make_error_code(std::errc::operation_not_permitted);
    // A thread from an earlier run must be gone first: assigning to a joinable std::thread
    // terminates the process.
    ReapThread();
    // Frames are at most one packet long; a transfer of 0 bytes has no buffer to fill.
    if (endpoint_->GetMaxPktSize() == 0) {
        VELK_LOG_ERROR(
            "Interrupt endpoint 0x%02X declares a maximum packet size of 0 and cannot carry monitor "
            "updates.",
            endpoint_->GetAddress());
        return std::make_error_code(std::errc::protocol_error);
    }

    std::uint32_t count = 0;
    if (const std::error_code ec = GetItemCount(*device_, count, impl::kItemTimeout)) {
        VELK_LOG_ERROR("Failed to retrieve monitor item count from the device.");
        return ec;
    }
    // The limit of 65536 keeps the cast of the index below lossless; index 65536 would otherwise
    // turn into id 0.
    if (count > impl::kMaxMonitors) {
        VELK_LOG_ERROR("Monitor count %u reported by the device exceeds the %u monitors that can be addressed.", count,
                       impl::kMaxMonitors);
        return std::make_error_code(std::errc::protocol_error);
    }
    auto monitors = std::make_shared<impl::MonitorTable>();
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint16_t>(i);
        std::string name;
        if (const std::error_code ec = GetName(*device_, MonitorId(id), name, impl::kItemTimeout)) {
            VELK_LOG_ERROR("Failed to retrieve name of monitor ID%d.", id);
            return ec;
        }
        velk::range::Range<float> range;
        if (const std::error_code ec = GetRange(*device_, MonitorId(id), range, impl::kItemTimeout)) {
            VELK_LOG_ERROR("Failed to retrieve range of monitor ID%d.", id);
            return ec;
        }
        if (monitors->contains(id)) {
            VELK_LOG_ERROR("There are multiple monitors ID%d presented by the device, ignoring the duplicate.", id);
            continue;
        }
        VELK_LOG_DEBUG("New monitored value found: '%s', <%.02f; %.02f>.", name.c_str(),
                       static_cast<double>(range.Min()), static_cast<double>(range.Max()));
        // Float is the default type, replaced below where the caller supplied type information.
        monitors->emplace(id, impl::MonitorData{std::move(name), ValueType::Float, range});
    }
    // Types for absent monitors are only reported; they do not fail the start.
    for (const auto& [id, info] : types) {
        if (!monitors->contains(id)) {
            VELK_LOG_WARN("User provided type information for value ID%d (%s), which is not presented by the device.",
                          id, info.Name().c_str());
        }
    }
    for (auto& [id, data] : *monitors) {
        auto it = types.find(id);
        if (it == types.end()) {
            VELK_LOG_WARN(
                "Device provides value ID%d (%s), however there is no type information provided. Will "
                "treat the value as a float.",
                id, data.name.c_str());
            continue;
        }
        // The id alone decides the match. A differing name is logged, and the observer still
        // receives the device's name.
        data.type = it->second.Type();
        VELK_LOG_DEBUG("Monitored value ID%d (%s) will be treated as %s.", id, data.name.c_str(),
                       data.type == ValueType::Float ? "float" : "signed integer");
        if (it->second.Name() != data.name) {
            VELK_LOG_WARN("Monitor name ID%d mismatch - user: %s, device: %s.", id,
                          it->second.Name().empty() ? "*EMPTY*" : it->second.Name().c_str(), data.name.c_str());
        }
    }

    // A halt left by an earlier stall would keep the new stream silent.
    if (const std::error_code ec = endpoint_->Reset()) {
        VELK_LOG_ERROR("Failed to reset the interrupt endpoint 0x%02X - %s: %s.", endpoint_->GetAddress(),
                       ec.category().name(), ec.message().c_str());
        return ec;
    }
    // Each start gets a fresh channel, since a detached thread of an earlier run may still be
    // using the old one.
    auto channel = std::make_shared<impl::Channel>();
    auto producer = std::make_shared<impl::BufferProducer>(channel);
    // The stream opens before its reader exists; frames arriving in between wait in the channel.
    auto started = endpoint_->TransferInAsync(1, endpoint_->GetMaxPktSize(), std::move(producer), timeout);
    if (auto* ec = std::get_if<std::error_code>(&started)) {
        VELK_LOG_ERROR("Failed to start asynchronous transfer - %s: %s", ec->category().name(), ec->message().c_str());
        return *ec;
    }
    transfer_ =
        std::make_unique<velk::usb::device::AsyncState>(std::move(std::get<velk::usb::device::AsyncState>(started)));
    // Stored for Stop, which closes it, and for ReapThread, which compares it with the mark of the
    // calling thread.
    channel_ = channel;
    try {
        // The thread names itself.
        thread_ = velk::thread::MakeThread<std::thread>(velk::thread::ThreadParams{}, impl::ReceiverLoop, channel,
                                                        observer, std::shared_ptr<const impl::MonitorTable>(monitors));
    } catch (const std::system_error& e) {
        VELK_LOG_ERROR("Failed to start the monitor receiver thread - %s: %s", e.code().category().name(),
                       e.code().message().c_str());
        // Nobody reads the frames: the stream must not wait for room while it ends.
        channel_->Abandon();
        transfer_.reset();
        channel_.reset();
        // Transfer and channel have been released by now, so the receiver is back in its stopped
        // state.
        return e.code();
    }
    return {};
}

// Can be called from an observer callback, in which case ReapThread detaches the thread and
// remaining notifications may arrive after the return. From any other thread they are finished
// first.
std::error_code UpdateReceiver::Stop() {
    if (!IsRunning()) return std::make_error_code(std::errc::operation_not_permitted);
    // A failed abort does not cut the shutdown short; the error is kept and returned at the end.
    const std::error_code aborted = transfer_->AbortTransfer();
    if (aborted) {
        VELK_LOG_WARN("Failed to stop asynchronous transfer - %s: %s", aborted.category().name(),
                      aborted.message().c_str());
    }
    // Waits for the transfer to finish, so that no frame can be pushed after the channel is
    // closed. An invalid future has no result to wait for.
    if (std::future<velk::usb::device::UsbResult> future = transfer_->Future(); future.valid()) {
        const velk::usb::device::UsbResult result = future.get();
        // The transfer's own result is logged but not returned.
        if (result.error) {
            VELK_LOG_WARN("Transfer completed with error - %s: %s", result.error.category().name(),
                          result.error.message().c_str());
        }
    }
    transfer_.reset();
    // The stream has ended: no frame follows, so the end item goes in after the last one.
    channel_->Close();
    ReapThread();
    // Even when this is an error, the transfer has been released and the thread reaped.
    return aborted;
}

}  // namespace velk::usb::vendor_cmd::monitor
