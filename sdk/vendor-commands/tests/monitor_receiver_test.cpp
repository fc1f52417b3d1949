// The monitor update receiver: frame decoding and notification (its receiver loop fed directly),
// and the receiver as a whole against the emulated board (start, stop, restart, unplug).
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "monitor_receiver_impl.hpp"
#include "velk/testing/vendor_fixture.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/vendor_cmd/monitor_receiver.hpp"

namespace vendortest {
namespace {

namespace vc = velk::usb::vendor_cmd;
namespace mon = velk::usb::vendor_cmd::monitor;
namespace fw = velk::emu::firmware;

struct Call {
    std::string name;
    std::uint8_t flags = 0;
    bool integer = false;
    float f = 0;
    int i = 0;
    std::uint32_t time = 0;
    bool operator==(const Call&) const = default;
    // Gives Sorted a stable order for comparing. Values of different monitors can arrive from
    // different threads, so their arrival order says nothing; flags and integer take no part.
    bool operator<(const Call& o) const { return std::tie(name, time, f, i) < std::tie(o.name, o.time, o.f, o.i); }
};

Call F(std::string name, std::uint8_t flags, float value, std::uint32_t time) {
    return Call{std::move(name), flags, false, value, 0, time};
}
Call I(std::string name, std::uint8_t flags, int value, std::uint32_t time) {
    return Call{std::move(name), flags, true, 0, value, time};
}

// Records every notification; can hold notifications at a gate, throw, or run an action.
class RecordingObserver : public mon::IValueObserver {
public:
    void OnAvailChange(std::string_view, bool, std::uint32_t) override { ++avail_calls; }
    void OnValueUpdate(std::string_view name, mon::Flags flags, float value, std::uint32_t time) override {
        Record(F(std::string(name), flags.Bits(), value, time));
    }
    void OnValueUpdate(std::string_view name, mon::Flags flags, int value, std::uint32_t time) override {
        Record(I(std::string(name), flags.Bits(), value, time));
    }

    std::vector<Call> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> Sorted() const {
        auto c = Calls();
        std::sort(c.begin(), c.end());
        return c;
    }
    // True once at least n calls are recorded, not exactly n, so tests that care about extra calls
    // compare the list afterwards.
    bool WaitCalls(std::size_t n) const {
        return WaitFor([&] { return Calls().size() >= n; });
    }
    // Sets the flag without the mutex, so it belongs before the first frame is pushed, when no
    // notification can be reading held_.
    void Hold() { held_ = true; }
    void Release() {
        {
            // The flag changes under the mutex so that a thread between checking held_ and going
            // to sleep cannot miss the wake-up. Everyone at the gate is woken, since several
            // monitors can be held at once.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Notifications now between entry and exit of Record, including those held at the gate.
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};  // one monitor was notified twice at once
    std::atomic<int> avail_calls{0};
    std::function<void(const Call&)> action;  // runs before the call is recorded
    // This throw and the one below happen at the very end of Record, after the call was stored and
    // the counters were restored.
    const char* throw_text = nullptr;
    bool throw_other = false;

private:
    // Counts the entry, waits at the gate, runs the action, stores the call and then throws if
    // asked. The mutex is taken anew for each step that needs it and is free while action runs, so
    // an action may block or call Stop without holding up other notifications.
    void Record(Call c) {
        ++inside;
        {
            std::lock_guard lock(mutex_);
            // Two entries for the same name at once mean that a monitor's values were not
            // delivered one at a time.
            if (++active_[c.name] > 1) overlapped = true;
        }
        {
            std::unique_lock lock(mutex_);
            // Waiting gives up the mutex, so more notifications can enter and be counted in inside
            // while the gate is shut.
            cv_.wait(lock, [&] { return !held_; });
        }
        if (action) action(c);
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(c);
            --active_[c.name];
        }
        --inside;
        if (throw_text != nullptr) throw std::runtime_error(throw_text);
        if (throw_other) throw 42;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    std::vector<Call> calls_;
    std::map<std::string, int> active_;
};

Bytes Frame(std::initializer_list<fw::MonitorRecord> records) {
    return fw::EncodeRecords(std::vector<fw::MonitorRecord>(records));
}

// The receiver loop fed with frames directly.
class ReceiverLoop : public testing::Test {
protected:
    void SetUp() override {
        table_ = std::make_shared<mon::impl::MonitorTable>();
        (*table_)[0] = {"VDD", mon::ValueType::Float, {0.0f, 5.0f}};
        (*table_)[1] = {"TEMP", mon::ValueType::Float, {-40.0f, 125.0f}};
        (*table_)[2] = {"CNT", mon::ValueType::Integer, {0.0f, 100.0f}};
        (*table_)[3] = {"I3", mon::ValueType::Integer, {-10.0f, 10.0f}};
        (*table_)[4] = {"X", mon::ValueType::Float, {-1.0f, 1.0f}};
        observer_ = std::make_shared<RecordingObserver>();
    }
    // Runs the loop over the frames to the end item; returns the log lines.
    void Run(const std::vector<Bytes>& frames, std::weak_ptr<mon::IValueObserver> observer) {
        // Feeds the frames on this thread while the loop runs on its own. The loop thread has to
        // exist before the pushes, because a channel holds few frames and Push waits for room.
        // Once join returns, the tests read the observer without waiting, so they rely on the loop
        // delivering everything before it ends.
        auto channel = std::make_shared<mon::impl::Channel>();
        std::thread loop(mon::impl::ReceiverLoop, channel, observer,
                         std::shared_ptr<const mon::impl::MonitorTable>(table_));
        for (const Bytes& f : frames)
            channel->Push(std::make_unique<Bytes>(f));
        channel->Close();
        channel->Close();  // once only
        loop.join();
    }
    void Run(const std::vector<Bytes>& frames) { Run(frames, observer_); }

    std::shared_ptr<mon::impl::MonitorTable> table_;
    std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(ReceiverLoop, Decoding) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A record takes 10 bytes, so 25 bytes are two records and a half. Even the intact first
    // record, TEMP with 9.0, must not be delivered.
    Bytes incomplete = Frame({{1, 1, 9.0f, 1}});
    incomplete.resize(25, 0);
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<Call> calls;  // sorted
        std::vector<std::pair<int, std::string>> logs;
    };
    // Float values for integer monitors lose their fraction: -3.7 becomes -3 and 99.9 becomes 99.
    // NaN, 1e10 and -1e10 fit no int and are dropped with an error, whereas 200 for TEMP, whose
    // range ends at 125, is delivered with a warning.
    const Case cases[] = {
        {"available and unavailable records",
         {Frame({{1, 0x03, 2.5f, 100}, {2, 0x00, 7.0f, 100}})},
         {F("TEMP", 0x03, 2.5f, 100)},
         {{velk::log::kDebug, "Value update received for 'CNT' (ID2)."}}},
        {"incomplete frame rejected whole",
         {incomplete, Frame({{0, 1, 3.3f, 2}})},
         {F("VDD", 1, 3.3f, 2)},
         {{velk::log::kError, "Monitor data frame received from the device is incomplete."}}},
        {"duplicate id: the second wins",
         {Frame({{4, 1, 0.1f, 1}, {4, 1, 0.2f, 2}})},
         {F("X", 1, 0.2f, 2)},
         {{velk::log::kWarning, "Duplicate value of monitor ID4 within same update frame."}}},
        {"empty frame", {Bytes{}}, {}, {}},
        {"unknown id skipped, warned once",
         {Frame({{9, 1, 1.0f, 1}}), Frame({{9, 1, 1.0f, 2}, {0, 1, 1.0f, 3}})},
         {F("VDD", 1, 1.0f, 3)},
         {{velk::log::kWarning, "Value update received for monitor ID9, which the device did not present"}}},
        {"integer truncated toward zero",
         {Frame({{3, 1, -3.7f, 1}, {2, 1, 99.9f, 1}})},
         {I("CNT", 1, 99, 1), I("I3", 1, -3, 1)},
         {}},
        {"integer without an int form not delivered",
         {Frame({{3, 1, nan, 1}}), Frame({{3, 1, 1e10f, 2}}), Frame({{3, 1, -1e10f, 3}})},
         {},
         {{velk::log::kError, "Received value nan of monitor I3 has no signed integer form; not delivered."},
          {velk::log::kError, "Received value 1e+10 of monitor I3 has no signed integer form"}}},
        {"out of range still delivered",
         {Frame({{1, 1, 200.0f, 1}, {3, 1, 50.0f, 1}, {0, 1, nan, 1}})},
         {I("I3", 1, 50, 1), F("TEMP", 1, 200.0f, 1)},
         {{velk::log::kWarning, "Received value 200 of monitor TEMP is out of expected range [-40; 125]."},
          {velk::log::kWarning, "Received value 50 of monitor I3 is out of expected range [-10; 10]."},
          {velk::log::kWarning, "Received value nan of monitor VDD is out of expected range [0; 5]."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh observer and log capture for each case, so calls and messages of earlier cases
        // cannot satisfy this one.
        observer_ = std::make_shared<RecordingObserver>();
        LogCapture log;
        Run(c.frames);
        auto calls = observer_->Sorted();
        // NaN never compares equal: check that one by hand.
        std::erase_if(calls, [](const Call& call) { return call.name == "VDD" && std::isnan(call.f); });
        EXPECT_EQ(calls, c.calls);
        for (const auto& [level, text] : c.logs)
            EXPECT_TRUE(log.Has(level, text)) << text;
        EXPECT_TRUE(log.Has(velk::log::kInfo, "Empty buffer received, terminating."));
        EXPECT_EQ(observer_->avail_calls.load(), 0);
    }
}

TEST_F(ReceiverLoop, ExpiredObserverLogs) {
    std::weak_ptr<mon::IValueObserver> expired;
    {
        // The only owner goes out of scope here, leaving a weak pointer that no longer locks.
        auto gone = std::make_shared<RecordingObserver>();
        expired = gone;
    }
    LogCapture log;
    // With no observer left the values go to the log. The flags choose the level: 0x03 gives a
    // warning, 0x05 an error and 0x01 plain information. Floats are printed with three decimals,
    // and CNT as the integer 7.
    Run({Frame({{1, 0x03, 2.5f, 100}, {0, 0x05, 1.25f, 7}, {2, 0x01, 7.0f, 5}})}, expired);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Value of 'TEMP' changed to 2.500 at 100."));
    EXPECT_TRUE(log.Has(velk::log::kError, "Value of 'VDD' changed to 1.250 at 7."));
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Value of 'CNT' changed to 7 at 5."));
    // Called directly, because the receiver loop makes no availability calls of its own in the
    // Decoding cases.
    mon::impl::LoggingObserver logging;
    logging.OnAvailChange("VDD", false, 3);
    EXPECT_TRUE(log.Has(velk::log::kInfo, "Availability of 'VDD' changed to '-unavailable-' at 3."));
}

TEST_F(ReceiverLoop, ObserverExceptionsAreCaught) {
    LogCapture log;
    observer_->throw_text = "boom";
    Run({Frame({{1, 1, 1.0f, 1}}), Frame({{1, 1, 2.0f, 2}})});
    // The observer records before it throws, so two calls show that the first exception did not
    // end delivery.
    EXPECT_EQ(observer_->Calls().size(), 2u);
    EXPECT_EQ(log.Count(velk::log::kError, "Exception thrown during value change notification: 'boom'."), 2u);
    observer_ = std::make_shared<RecordingObserver>();
    // Throws an int, which a handler for std::exception does not catch.
    observer_->throw_other = true;
    Run({Frame({{1, 1, 1.0f, 1}})});
    EXPECT_TRUE(log.Has(velk::log::kError, "Unknown exception thrown during value change notification."));
}

TEST_F(ReceiverLoop, OneMonitorsValuesArriveInOrder) {
    std::vector<Bytes> frames;
    // Each frame also carries a VDD value, so two monitors compete for delivery while the order of
    // TEMP is checked.
    for (int i = 0; i < 200; ++i)
        frames.push_back(Frame({{1, 1, static_cast<float>(i), static_cast<std::uint32_t>(i)}, {0, 1, 1.0f, 0}}));
    Run(frames);
    std::vector<std::uint32_t> times;
    for (const Call& c : observer_->Calls())
        if (c.name == "TEMP") times.push_back(c.time);
    ASSERT_EQ(times.size(), 200u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

// A flood of values is delivered by a bounded set of threads: different monitors at once, each
// monitor's values one at a time and in the device's order.
TEST_F(ReceiverLoop, FloodIsDeliveredByABoundedSetOfThreads) {
    constexpr int kMonitors = 8;
    constexpr int kFrames = 50;
    for (int id = 10; id < 10 + kMonitors; ++id)
        (*table_)[static_cast<std::uint16_t>(id)] = {"M" + std::to_string(id), mon::ValueType::Float, {0.0f, 100.0f}};
    LogCapture log(velk::log::kInfo);
    // Shut before anything is pushed, so the first notifications pile up at the gate and the
    // number of threads can be counted at rest.
    observer_->Hold();
    const std::size_t before = velk::testing::ThreadNames().size();
    // Built here and not through Run, which would join the loop while the observer is still held
    // and never get to Release.
    auto channel = std::make_shared<mon::impl::Channel>();
    std::thread loop(mon::impl::ReceiverLoop, channel, std::weak_ptr<mon::IValueObserver>(observer_),
                     std::shared_ptr<const mon::impl::MonitorTable>(table_));
    // Fifty pushes complete with the gate shut only if decoding goes on without waiting for the
    // observer; otherwise Push would run out of room and block.
    for (int f = 0; f < kFrames; ++f) {
        std::vector<fw::MonitorRecord> records;
        for (int id = 10; id < 10 + kMonitors; ++id)
            records.push_back({static_cast<std::uint8_t>(id), 1, static_cast<float>(f), static_cast<std::uint32_t>(f)});
        channel->Push(std::make_unique<Bytes>(fw::EncodeRecords(records)));
    }
    channel->Close();
    // Every frame is decoded while the observer still holds the first notifications.
    EXPECT_TRUE(WaitFor([&] { return log.Has(velk::log::kInfo, "Empty buffer received, terminating."); }));
    EXPECT_TRUE(WaitFor([&] { return observer_->inside.load() == static_cast<int>(mon::impl::kNotifyThreads); }));
    const std::size_t during = velk::testing::ThreadNames().size();
    const std::size_t notifying = velk::testing::CountThreads("MonitorNotify");
    // Has to come before join, because the loop does not finish while deliveries are still held.
    observer_->Release();
    loop.join();
    EXPECT_EQ(notifying, mon::impl::kNotifyThreads);
    // The receiver thread and the notification threads; a sanitizer's runtime may have started a
    // thread of its own meanwhile.
    EXPECT_LE(during, before + 2 + mon::impl::kNotifyThreads);

    const auto calls = observer_->Calls();
    // 8 monitors times 50 frames is 400 calls: nothing is dropped or merged across frames under
    // load.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kMonitors * kFrames));
    std::map<std::string, std::vector<std::uint32_t>> times;
    for (const Call& c : calls)
        times[c.name].push_back(c.time);
    for (const auto& [name, t] : times) {
        EXPECT_EQ(t.size(), static_cast<std::size_t>(kFrames)) << name;
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end())) << name;
    }
    EXPECT_FALSE(observer_->overlapped.load());
}

// A notification thread that cannot be started loses nothing: the values wait for one that can,
// or are delivered by the receiver thread itself at the end.
TEST_F(ReceiverLoop, RefusedNotificationThreadLosesNothing) {
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<Call> calls;  // sorted
    };
    const Case cases[] = {
        {"one value", {Frame({{1, 1, 1.0f, 1}})}, {F("TEMP", 1, 1.0f, 1)}},
        {"a later value starts a thread",
         {Frame({{1, 1, 1.0f, 1}}), Frame({{1, 1, 2.0f, 2}, {0, 1, 3.0f, 3}})},
         {F("TEMP", 1, 1.0f, 1), F("TEMP", 1, 2.0f, 2), F("VDD", 1, 3.0f, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        observer_ = std::make_shared<RecordingObserver>();
        LogCapture log(velk::log::kError);
        // Arms a single refusal, which has to hit the notification thread, as the log check below
        // confirms. The loop itself is a plain std::thread started in Run.
        velk::thread::test_hooks::FailThreadCreation(1);
        Run(c.frames);
        velk::thread::test_hooks::FailThreadCreation(0);
        EXPECT_EQ(observer_->Sorted(), c.calls);
        EXPECT_TRUE(log.Has(velk::log::kError, "Failed to start a monitor notification thread - generic:"));
    }
}

// A channel nobody will read (its receiver thread could not be started) lets a producer that
// waits for room go on, and takes no more frames or end item.
TEST(MonitorChannel, AbandonedChannelReleasesItsProducer) {
    mon::impl::Channel channel;
    std::atomic<int> pushing{0};
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 5; ++i) {
            // Counted before the push, so 3 means that two pushes have returned and the third has
            // begun. With room for two frames the count stays there until Abandon.
            ++pushing;
            channel.Push(std::make_unique<Bytes>(10));
        }
        channel.Close();
    });
    ASSERT_TRUE(WaitFor([&] { return pushing.load() == 3; }));  // the third waits for room
    channel.Abandon();
    // The result is kept and not asserted at once: leaving the test with a blocked producer would
    // hang, because the future of std::async waits for its task when destroyed. The loop below
    // repeats Abandon until the producer is through.
    const bool done = producer.wait_for(velk::testing::kWaitBound) == std::future_status::ready;
    EXPECT_TRUE(done);
    while (producer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        channel.Abandon();
}

// The receiver on the emulated board.
class MonitorReceiver : public VendorTest {
protected:
    void SetUp() override {
        VendorTest::SetUp();
        // Ids follow the order of these calls: TEMP_FPGA is 0, COUNT is 1 and VBIAS is 2. Types
        // must agree with it, or Start logs mismatches.
        board_->items->AddMonitor("TEMP_FPGA", 40.0f, {-40.0f, 125.0f});
        board_->items->AddMonitor("COUNT", 0.0f, {0.0f, 1000.0f});
        board_->items->AddMonitor("VBIAS", 0.0f, {-300.0f, 0.0f});
        observer_ = std::make_shared<RecordingObserver>();
    }
    std::map<std::uint16_t, mon::TypeInfo> Types() const {
        return {{0, {"TEMP_FPGA", mon::ValueType::Float}},
                {1, {"COUNT", mon::ValueType::Integer}},
                {2, {"VBIAS", mon::ValueType::Float}}};
    }
    void Push(std::initializer_list<fw::MonitorRecord> records) {
        board_->monitors->PushRecords(std::vector<fw::MonitorRecord>(records));
    }
    std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(MonitorReceiver, Construction) {
    try {
        mon::UpdateReceiver r(nullptr, 0x82);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Device pointer is invalid");
    }
    try {
        // The board has no interrupt endpoint 0x83, and 0x81 below exists but is bulk, so both the
        // address and the type of the endpoint are checked.
        mon::UpdateReceiver r(SharedDevice(), 0x83);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Device doesn't have interrupt endpoint with address 0x83");
    }
    EXPECT_THROW(mon::UpdateReceiver(SharedDevice(), 0x81), std::invalid_argument);  // a bulk endpoint
}

TEST_F(MonitorReceiver, DeliversPushedValues) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    LogCapture log;
    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    EXPECT_TRUE(receiver.IsRunning());
    EXPECT_TRUE(WaitFor([] { return CountThreads("MonitorReceiver") == 1; }));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "New monitored value found: 'TEMP_FPGA', <-40.00; 125.00>."));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Monitored value ID1 (COUNT) will be treated as signed integer."));

    Push({{0, 0x01, 41.5f, 10}, {1, 0x03, 12.9f, 10}, {2, 0x00, 0.0f, 10}});
    Push({{2, 0x05, -100.0f, 20}});
    // Four records are pushed but three calls are due: the first VBIAS record has flags 0x00 and
    // is not delivered. COUNT receives 12.9 as the integer 12.
    ASSERT_TRUE(observer_->WaitCalls(3));
    EXPECT_EQ(observer_->Sorted(), (std::vector<Call>{I("COUNT", 0x03, 12, 10), F("TEMP_FPGA", 0x01, 41.5f, 10),
                                                      F("VBIAS", 0x05, -100.0f, 20)}));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Received monitor data from device (30 bytes)."));
    EXPECT_FALSE(receiver.Stop());
    EXPECT_FALSE(receiver.IsRunning());
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
}

TEST_F(MonitorReceiver, TypeInformationMismatches) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    LogCapture log(velk::log::kWarning);
    // Four kinds of disagreement at once: a wrong name for 0, an empty one for 1, nothing for 2
    // and a type for 7, which the board does not have. Start warns about them and still succeeds.
    std::map<std::uint16_t, mon::TypeInfo> types = {{0, {"TEMP", mon::ValueType::Float}},
                                                    {1, {"", mon::ValueType::Integer}},
                                                    {7, {"GHOST", mon::ValueType::Float}}};
    ASSERT_FALSE(receiver.Start(observer_, types, kTimeout));
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Monitor name ID0 mismatch - user: TEMP, device: TEMP_FPGA."));
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Monitor name ID1 mismatch - user: *EMPTY*, device: COUNT."));
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "User provided type information for value ID7 (GHOST), which is not presented by the device."));
    EXPECT_TRUE(log.Has(velk::log::kWarning,
                        "Device provides value ID2 (VBIAS), however there is no type information provided. Will "
                        "treat the value as a float."));
    // The type given for id 1 applies although its name did not match, so -3.7 arrives as the
    // integer -3.
    Push({{1, 0x01, -3.7f, 1}});
    ASSERT_TRUE(observer_->WaitCalls(1));
    EXPECT_EQ(observer_->Calls()[0], I("COUNT", 0x01, -3, 1));
}

TEST_F(MonitorReceiver, StateMachine) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    // Stop is refused unless a run is active, and Start is refused while one is. A refused call
    // leaves the state as it was, which the calls that follow depend on.
    EXPECT_EQ(receiver.Stop(), std::errc::operation_not_permitted);
    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    EXPECT_EQ(receiver.Start(observer_, Types(), kTimeout), std::errc::operation_not_permitted);
    EXPECT_FALSE(receiver.Stop());
    EXPECT_EQ(receiver.Stop(), std::errc::operation_not_permitted);
    // Restartable; nothing of the first run is delivered twice.
    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    Push({{0, 1, 1.0f, 1}});
    ASSERT_TRUE(observer_->WaitCalls(1));
    EXPECT_FALSE(receiver.Stop());
    EXPECT_EQ(observer_->Calls().size(), 1u);

    // A failing start leaves nothing running.
    LogCapture log(velk::log::kError);
    board_->SetHook([](const velk::emu::Setup& s, std::span<std::uint8_t>) -> std::optional<fw::Answer> {
        if (s.bRequest == 0x05 && s.wValue == 3 && s.wIndex == 1)
            return fw::Answer::Refuse(fw::DeviceError::Firmware(fw::status::kNotIdle));
        return std::nullopt;
    });
    const std::error_code ec = receiver.Start(observer_, Types(), kTimeout);
    EXPECT_EQ(ec, std::errc::device_or_resource_busy);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to retrieve range of monitor ID1."));
    EXPECT_FALSE(receiver.IsRunning());
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
    // Now the count itself is refused. Firmware code 70 has to surface as operation_not_supported
    // through the category's mapping.
    board_->SetHook([](const velk::emu::Setup& s, std::span<std::uint8_t>) -> std::optional<fw::Answer> {
        if (s.bRequest == 0x05 && s.wValue == 0) return fw::Answer::Refuse(fw::DeviceError::Firmware(70));
        return std::nullopt;
    });
    EXPECT_EQ(receiver.Start(observer_, Types(), kTimeout), std::errc::operation_not_supported);
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to retrieve monitor item count from the device."));
}

// Stop while a notification is held inside the observer: Stop waits for it, the receiver ends,
// and nothing is delivered after Stop returned.
TEST_F(MonitorReceiver, StopWhileObserverIsNotified) {
    auto receiver = std::make_unique<mon::UpdateReceiver>(SharedDevice(), 0x82);
    ASSERT_FALSE(receiver->Start(observer_, Types(), kTimeout));
    observer_->Hold();
    Push({{0, 1, 1.0f, 1}});
    // Makes sure that the notification is inside the observer before Stop is called; otherwise
    // Stop might return with nothing to wait for.
    ASSERT_TRUE(WaitFor([&] { return observer_->inside.load() == 1; }));
    LogCapture log;
    std::atomic<bool> stopped{false};
    // Starts as an error, so the final check passes only if Stop really returned success.
    std::error_code stop_result = std::make_error_code(std::errc::interrupted);
    // Stop blocks until the observer is released, so it needs a thread of its own while the test
    // goes on.
    std::thread stopper([&] {
        stop_result = receiver->Stop();
        stopped = true;
    });
    // The stream has ended and the end item reached the receiver while the observer still holds.
    ASSERT_TRUE(WaitFor([&] { return log.Has(velk::log::kInfo, "Empty buffer received, terminating."); }));
    EXPECT_FALSE(stopped.load());
    observer_->Release();
    stopper.join();
    EXPECT_FALSE(stop_result);
    EXPECT_EQ(observer_->Calls().size(), 1u);
    // Pushed after Stop, so neither this frame nor destroying the receiver may lead to another
    // call.
    Push({{0, 1, 2.0f, 2}});
    receiver.reset();
    EXPECT_EQ(observer_->Calls().size(), 1u);
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
}

// The observer stops its own receiver from inside a notification.
TEST_F(MonitorReceiver, StopFromInsideTheObserver) {
    auto receiver = std::make_unique<mon::UpdateReceiver>(SharedDevice(), 0x82);
    // Set after inner, so once the test sees done it may read inner without a race.
    std::atomic<bool> done{false};
    std::error_code inner = std::make_error_code(std::errc::interrupted);
    // Runs on the thread that delivers the notification. Stop cannot wait here for the very
    // notification it is called from, or it would never return. The done check keeps a later
    // notification from calling Stop a second time.
    observer_->action = [&](const Call&) {
        if (done) return;
        inner = receiver->Stop();
        done = true;
    };
    ASSERT_FALSE(receiver->Start(observer_, Types(), kTimeout));
    Push({{0, 1, 1.0f, 1}});
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    EXPECT_FALSE(inner);
    ASSERT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
    EXPECT_FALSE(receiver->IsRunning());
    // Startable again, and destroyed while running.
    ASSERT_FALSE(receiver->Start(observer_, Types(), kTimeout));
    // No Stop before this: the destructor has to end a running receiver by itself.
    receiver.reset();
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
}

TEST_F(MonitorReceiver, UnplugEndsTheStream) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    Push({{0, 1, 1.0f, 1}});
    ASSERT_TRUE(observer_->WaitCalls(1));
    LogCapture log(velk::log::kWarning);
    emu_->Unplug();
    // The receiver stays running until it is stopped; stopping it after the unplug is clean.
    EXPECT_TRUE(receiver.IsRunning());
    EXPECT_FALSE(receiver.Stop());
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Transfer completed with error - transfer: device was disconnected"));
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
    EXPECT_EQ(observer_->Calls().size(), 1u);
}

TEST_F(MonitorReceiver, DestroyedAfterUnplug) {
    {
        mon::UpdateReceiver receiver(SharedDevice(), 0x82);
        ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
        // Neither Stop nor a wait follows the unplug, so the destructor meets a stream that may
        // still be ending.
        emu_->Unplug();
    }
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
}

// More monitors than 16-bit ids can address: refused before any name is read.
TEST_F(MonitorReceiver, RefusesMoreMonitorsThanIdsCanAddress) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    // Ids run from 0 to 65535, so 65537 is the first count over the limit of 65536 and 0xFFFFFFFF
    // the largest a 32-bit reply can hold.
    for (const std::uint32_t count : {65537u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        board_->SetHook([count](const velk::emu::Setup& s, std::span<std::uint8_t> data) -> std::optional<fw::Answer> {
            if (s.bRequest != 0x05 || s.wValue != 0) return std::nullopt;
            fw::wire::PutU32(data, 0, count);
            return fw::Answer::Done(4);
        });
        ClearJournal();
        LogCapture log(velk::log::kError);
        EXPECT_EQ(receiver.Start(observer_, Types(), kTimeout), std::errc::protocol_error);
        EXPECT_TRUE(log.Has(velk::log::kError, "Monitor count " + std::to_string(count) +
                                                   " reported by the device exceeds the 65536 monitors that can "
                                                   "be addressed."));
        // Value 0 is the count request; another value would mean a request for a name, a reading
        // or a range, and none may have been sent.
        const auto requests = VendorRequests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const velk::emu::JournalEntry& e) { return e.setup.wValue != 0; }),
                  0);
        EXPECT_FALSE(receiver.IsRunning());
    }
}

// A stall of the monitor endpoint ends the stream; the next start clears the halt and hears again.
TEST_F(MonitorReceiver, StartClearsAHaltOfTheEndpoint) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    LogCapture log(velk::log::kWarning);
    emu_->Halt(0x82);
    emu_->Wake(0x82);  // the pending transfer stalls
    // Waits for the stall to be seen before stopping, so the stream ends because of the halt and
    // not because of Stop.
    ASSERT_TRUE(WaitFor([&] { return log.Has(velk::log::kError, "stalled."); }));
    EXPECT_FALSE(receiver.Stop());
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Transfer completed with error - transfer: halt condition"));
    // Stopping does not clear the halt, which leaves that work to the next Start.
    ASSERT_TRUE(emu_->IsHalted(0x82));

    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    ASSERT_FALSE(emu_->IsHalted(0x82));
    Push({{0, 1, 1.0f, 1}});
    ASSERT_TRUE(observer_->WaitCalls(1));
    EXPECT_EQ(observer_->Calls()[0], F("TEMP_FPGA", 1, 1.0f, 1));
    EXPECT_FALSE(receiver.Stop());

    // A halt that cannot be cleared fails the start; nothing is left running.
    emu_->AddFault(velk::emu::Fault::IoctlError(EPROTO).OnIoctl(USBDEVFS_CLEAR_HALT).Once());
    // EPROTO from the clear-halt ioctl reaches the caller as the general libusb error Other. The
    // fault applies once, and no transfer may be left pending after it.
    EXPECT_EQ(receiver.Start(observer_, Types(), kTimeout),
              velk::usb::error::make_error_code(velk::usb::error::LibusbErrCode::Other));
    EXPECT_TRUE(log.Has(velk::log::kError, "Failed to reset the interrupt endpoint 0x82 - libusb:"));
    EXPECT_FALSE(receiver.IsRunning());
    EXPECT_EQ(emu_->PendingTransfers(0x82), 0u);
    EXPECT_TRUE(ThreadCountReaches("MonitorReceiver", 0));
}

// A receiver thread that cannot be started fails the start with the refusal's error instead of an
// exception, and the stream started for it ends.
TEST_F(MonitorReceiver, RefusedReceiverThreadFailsTheStart) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    // Frames waiting on the device fill the stream's queue, which nobody reads.
    for (int i = 0; i < 5; ++i)
        Push({{0, 1, 1.0f, static_cast<std::uint32_t>(i)}});
    LogCapture log(velk::log::kError);
    std::error_code ec;
    velk::thread::test_hooks::FailThreadCreation(1);
    EXPECT_NO_THROW(ec = receiver.Start(observer_, Types(), kTimeout));
    velk::thread::test_hooks::FailThreadCreation(0);
    EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Failed to start the monitor receiver thread - generic: Resource temporarily unavailable"));
    EXPECT_FALSE(receiver.IsRunning());
    // Polled, since the transfers of the abandoned stream may be given back only after Start has
    // returned.
    EXPECT_TRUE(WaitFor([&] { return emu_->PendingTransfers(0x82) == 0; }));
    // The endpoint is free again.
    ASSERT_FALSE(receiver.Start(observer_, Types(), kTimeout));
    // Time 99 marks the new frame. Frames left from the five pushed earlier, with times 0 to 4,
    // may still come first, so the wait looks at the last call and not at the count.
    Push({{0, 1, 1.0f, 99}});
    ASSERT_TRUE(WaitFor([&] {
        const auto calls = observer_->Calls();
        return !calls.empty() && calls.back().time == 99;
    }));
    EXPECT_FALSE(receiver.Stop());
}

// A board whose monitor endpoint declares a maximum packet size of 0.
class ZeroPacketMonitorEndpoint : public MonitorReceiver {
protected:
    // Presents the ordinary test board with one change in its configuration descriptor: endpoint
    // 0x82 can carry no data.
    class Board : public fw::TestBoard {
    public:
        std::vector<std::uint8_t> ConfigDescriptor() const override {
            std::vector<std::uint8_t> bytes = fw::TestBoard::ConfigDescriptor();
            // Steps from descriptor to descriptor by the length in the first byte. A length of 0
            // ends the walk, which would otherwise stay in place forever, and the i + 6 bound
            // makes sure that the bytes up to i + 5 exist before they are read or changed.
            for (std::size_t i = 0; i + 6 <= bytes.size() && bytes[i] != 0; i += bytes[i]) {
                if (bytes[i + 1] == LIBUSB_DT_ENDPOINT && bytes[i + 2] == 0x82) {
                    bytes[i + 4] = 0;  // wMaxPacketSize
                    bytes[i + 5] = 0;
                }
            }
            return bytes;
        }
    };
    std::shared_ptr<fw::TestBoard> MakeBoard() const override { return std::make_shared<Board>(); }
};

TEST_F(ZeroPacketMonitorEndpoint, IsRefusedAtStart) {
    mon::UpdateReceiver receiver(SharedDevice(), 0x82);
    LogCapture log(velk::log::kError);
    EXPECT_EQ(receiver.Start(observer_, Types(), kTimeout), std::errc::protocol_error);
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Interrupt endpoint 0x82 declares a maximum packet size of 0 and cannot carry monitor "
                        "updates."));
    EXPECT_FALSE(receiver.IsRunning());
    EXPECT_EQ(emu_->PendingTransfers(0x82), 0u);
    // Start has to refuse the endpoint before it asks for counts, names or ranges, so not one
    // vendor request is recorded.
    EXPECT_TRUE(VendorRequests().empty());
    EXPECT_EQ(CountThreads("MonitorReceiver"), 0u);
}

}  // namespace
}  // namespace vendortest
