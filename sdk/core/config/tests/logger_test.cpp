/*
 * Drives Logger through a simulated host and checks delivery, order, format, full queues and
 * shutdown. A logged line enters the logger's bounded queue; a thread named "Logger" takes it out
 * and calls Host::Fn, which records it. Many tests stop that thread by logging "hold": the host's
 * hook then blocks at a Gate while the test fills the queue or begins a destruction, and goes on
 * once the gate opens. Lines leave in queue order, so the arrival of a late line proves that the
 * earlier ones were dealt with. Hosts and gates are declared ahead of the loggers, whose threads
 * use them until they are destroyed.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger_queue.hpp"
#include "velk/log.hpp"
#include "velk/sdk/logger.hpp"
#include "velk/testing/wait.hpp"

namespace {

using velk::sdk::Logger;
using namespace std::chrono_literals;

// A generous bound for waits that only a hang would exceed.
constexpr auto kHang = velk::testing::kWaitBound;

// The flags are preamble, indentation, prefix and message, in this order. With the message alone,
// a received line is exactly the logged text and a line feed.
constexpr velksdk_log_fmt kMessageOnly{false, false, false, true};

// Counts by thread name across the process, so a logger left over from elsewhere would be counted
// too.
std::size_t LoggerTasks() { return velk::testing::CountThreads("Logger"); }

bool NoLoggerTaskLeft() { return velk::testing::ThreadCountReaches("Logger", 0); }

std::string ThreadName() {
    // Filled with zeros, so the name is an empty text if the call fails.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct Received {
    std::string text;
    velksdk_log_severity severity;
    std::string thread;
};

// The host's side: records every line; an optional hook runs first, on the logger thread.
class Host {
public:
    static void Fn(const char* text, velksdk_log_severity severity, void* user) {
        auto* self = static_cast<Host*>(user);
        // Runs before the mutex is taken, so a hook that blocks at a gate does not block the
        // test's own queries. The line is recorded after the hook returns, so "hold" is not
        // visible as long as the gate is closed.
        if (self->hook) self->hook(text);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({text, severity, ThreadName()});
        self->cv_.notify_all();
    }

    // Waits until a line with exactly this text (line feed included) arrived.
    bool WaitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        // Gives false after kHang, so a line that never comes fails the test instead of hanging
        // it.
        return cv_.wait_for(lock, kHang, [&] { return Find(text) != nullptr; });
    }
    bool WaitForPrefix(const std::string& prefix) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHang, [&] {
            for (const auto& l : lines_)
                if (l.text.starts_with(prefix)) return true;
            return false;
        });
    }
    bool WaitForSuffix(const std::string& suffix) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHang, [&] {
            for (const auto& l : lines_)
                if (l.text.ends_with(suffix)) return true;
            return false;
        });
    }
    std::size_t Count(const std::function<bool(const std::string&)>& match) {
        std::lock_guard lock(mutex_);
        return CountLocked(match);
    }
    bool WaitForCount(const std::function<bool(const std::string&)>& match, std::size_t n) {
        std::unique_lock lock(mutex_);
        // Accepts more than n matches, as further lines may arrive before this thread wakes up.
        return cv_.wait_for(lock, kHang, [&] { return CountLocked(match) >= n; });
    }
    bool Has(const std::string& text) {
        std::lock_guard lock(mutex_);
        return Find(text) != nullptr;
    }
    // Hands out a copy, because a pointer into lines_ could dangle as soon as the lock is released
    // and another line arrives.
    std::optional<Received> Get(const std::string& text) {
        std::lock_guard lock(mutex_);
        const Received* r = Find(text);
        return r ? std::optional<Received>(*r) : std::nullopt;
    }
    std::vector<std::string> TextsStartingWith(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.text.starts_with(prefix)) out.push_back(l.text);
        return out;
    }

    // Read by the logger thread without a lock, so it has to be set before the host is registered.
    std::function<void(const char*)> hook;

private:
    // The caller must hold mutex_, which the public methods take before they come here.
    std::size_t CountLocked(const std::function<bool(const std::string&)>& match) const {
        std::size_t n = 0;
        for (const auto& l : lines_)
            n += match(l.text);
        return n;
    }
    // The caller must hold mutex_, and the pointer is good only as long as it does.
    const Received* Find(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.text == text) return &l;
        return nullptr;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> lines_;
};

// A gate the host's function can wait at.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(mutex_);
        // Announces the arrival before blocking. Once WaitUntilSomeoneWaits returns true, the
        // logger thread is inside the host's function and "hold" is no longer in the queue.
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool WaitUntilSomeoneWaits() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHang, [&] { return waiting_; });
    }
    void Open() {
        std::lock_guard lock(mutex_);
        // Stays open for good: a later Wait returns at once, so each gate serves for a single
        // stop.
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool waiting_ = false;
    bool open_ = false;
};

// Polls once per millisecond, for states such as Pending that offer nothing to wait on. Gives
// false when kHang has passed.
template <typename Pred>
bool Eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kHang;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Registers and waits until the logger thread applied the registration (it reports each one at
// debug level, in the new format).
void Register(Logger& logger, Host& host, const velksdk_log_fmt* format) {
    // A null format stands for all four parts, so the expected text is worked out from that.
    const velksdk_log_fmt f = format != nullptr ? *format : velksdk_log_fmt{true, true, true, true};
    // What the report looks like depends on the format it announces. With the message it ends in
    // ".message = true}", with the preamble but no message in "DBG| ", and with neither of them
    // just the line feed is expected.
    const std::function<bool(const std::string&)> match = [f](const std::string& t) {
        if (f.message) return t.ends_with(".message = true}\n");
        if (f.preamble) return t.ends_with("DBG| \n");
        return t == "\n";
    };
    // Counted beforehand, so that the report of an earlier registration for the same host is not
    // taken for this one. A failed ASSERT here leaves this helper, not the calling test.
    const std::size_t before = host.Count(match);
    logger.RegisterUserCallback(&Host::Fn, &host, format);
    ASSERT_TRUE(host.WaitForCount(match, before + 1));
}

TEST(Logger, SeveritiesOnTheLoggerThread) {
    Host host;
    Logger logger(512);
    Register(logger, host, &kMessageOnly);
    struct Case {
        int verbosity;
        velksdk_log_severity want;
    };
    // Just -3 to 0 have severities of their own. Other values count as debug, even -9, which lies
    // below critical.
    const std::vector<Case> cases = {{-3, VELKSDK_LOG_CRITICAL}, {-2, VELKSDK_LOG_ERROR}, {-1, VELKSDK_LOG_WARNING},
                                     {0, VELKSDK_LOG_INFO},      {1, VELKSDK_LOG_DEBUG},  {9, VELKSDK_LOG_DEBUG},
                                     {-9, VELKSDK_LOG_DEBUG}};
    for (const auto& c : cases)
        VELK_LOG(c.verbosity, "severity %d", c.verbosity);
    // Logged last, so its arrival means that the lines above have been delivered.
    VELK_LOG_INFO("sentinel");
    ASSERT_TRUE(host.WaitFor("sentinel\n"));
    for (const auto& c : cases) {
        const auto r = host.Get("severity " + std::to_string(c.verbosity) + "\n");
        ASSERT_TRUE(r) << c.verbosity;
        EXPECT_EQ(r->severity, c.want) << c.verbosity;
        EXPECT_EQ(r->thread, "Logger");
    }
    // While a logger runs only critical lines reach stderr; every line reaches the logger.
    EXPECT_EQ(velk::log::StderrVerbosity(), -3);
    EXPECT_GE(velk::log::Cutoff(), 9);
}

TEST(Logger, TextHoldsTheSelectedParts) {
    const velk::log::Message m{0, "f.cpp", 1, "PRE| ", "IND ", "PFX: ", "text"};
    // Runs through the 16 combinations of the four flags. Bits 5, for example, selects preamble
    // and prefix, which gives "PRE| PFX: " and the line feed, always in the fixed order of the
    // parts.
    for (int bits = 0; bits < 16; ++bits) {
        const velksdk_log_fmt f{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
        std::string want;
        if (f.preamble) want += "PRE| ";
        if (f.indentation) want += "IND ";
        if (f.prefix) want += "PFX: ";
        if (f.message) want += "text";
        want += "\n";
        EXPECT_EQ(velk::sdk::impl::FormatLine(f, m), want) << bits;
    }

    // The same through a running logger, with the flags of the registration that receives each line.
    Host host;
    Logger logger(512);
    const velksdk_log_fmt none{false, false, false, false};
    const velksdk_log_fmt preamble_only{true, false, false, false};
    Register(logger, host, &none);
    VELK_LOG_INFO("nothing of it");
    Register(logger, host, nullptr);  // all four parts
    VELK_LOG_WARN("whole");
    ASSERT_TRUE(host.WaitForSuffix("WARN| whole\n"));
    Register(logger, host, &preamble_only);
    VELK_LOG_INFO("only the preamble");
    ASSERT_TRUE(host.WaitForSuffix("INFO| \n"));
    Register(logger, host, &kMessageOnly);
    VELK_LOG_INFO("sentinel");
    ASSERT_TRUE(host.WaitFor("sentinel\n"));
    // One bare line feed comes from the report of the registration and one from "nothing of it".
    EXPECT_GE(host.Count([](const std::string& t) { return t == "\n"; }), 2u);
    // The empty prefix matches each recorded line, so the hidden texts are looked for in all of
    // them.
    for (const auto& t : host.TextsStartingWith("")) {
        EXPECT_EQ(t.find("nothing of it"), std::string::npos);
        EXPECT_EQ(t.find("only the preamble"), std::string::npos);
    }
}

TEST(Logger, RegistrationOrderDecidesWhatIsDelivered) {
    Host host;
    Logger logger(512);
    VELK_LOG_INFO("before any registration");
    Register(logger, host, &kMessageOnly);
    VELK_LOG_INFO("a");
    // A null function ends the delivery from this point in the queue on, which is why "b" is lost
    // although a logger is running.
    logger.RegisterUserCallback(nullptr, nullptr, &kMessageOnly);
    VELK_LOG_INFO("b");
    // Needs no wait for the report: "c" is queued behind this registration, so its arrival proves
    // that both were handled.
    logger.RegisterUserCallback(&Host::Fn, &host, &kMessageOnly);
    VELK_LOG_INFO("c");
    ASSERT_TRUE(host.WaitFor("c\n"));
    EXPECT_TRUE(host.Has("a\n"));
    EXPECT_FALSE(host.Has("b\n"));
    EXPECT_FALSE(host.Has("before any registration\n"));
    EXPECT_FALSE(host.Has("Logger started.\n"));

    // At debug verbosity the thread reports each registration.
    const auto reg = host.TextsStartingWith("User registered callback - function: 0x");
    // The last report belongs to the latest registration. The function's address varies, so only
    // the start and the format part are compared.
    ASSERT_FALSE(reg.empty());
    EXPECT_NE(reg.back().find(", format: {.preamble = false, .indentation = false, .prefix = false, .message = true}"),
              std::string::npos)
        << reg.back();
}

TEST(Logger, EveryLoggerReceivesEveryLine) {
    Host host_a, host_b;
    {
        Logger a(512);
        Logger b(512);
        Register(a, host_a, &kMessageOnly);
        Register(b, host_b, &kMessageOnly);
        VELK_LOG_ERROR("for both");
        ASSERT_TRUE(host_a.WaitFor("for both\n"));
        ASSERT_TRUE(host_b.WaitFor("for both\n"));
        EXPECT_GE(LoggerTasks(), 2u);
    }
    // Each logger delivered the other's end.
    EXPECT_TRUE(NoLoggerTaskLeft());
    EXPECT_TRUE(host_b.Has("Logger terminated.\n") || host_a.Has("Logger terminated.\n"));
    // With both loggers gone, stderr is back at warnings; it was limited to critical lines while
    // one was running.
    EXPECT_EQ(velk::log::StderrVerbosity(), -1);
}

TEST(Logger, DestructionJoinsAndDiscardsWhatIsBehindTheStop) {
    Host host;
    Gate gate;
    auto logger = std::make_unique<Logger>(512);
    // reset empties the unique_ptr before it runs the destructor, so the queue has to be watched
    // through this pointer. The object still exists meanwhile, because the destructor waits for
    // the thread held at the gate.
    Logger* raw = logger.get();
    host.hook = [&](const char* text) {
        if (std::string(text) == "hold\n") gate.Wait();
    };
    Register(*logger, host, &kMessageOnly);
    VELK_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits());
    VELK_LOG_INFO("ahead of the stop");
    // "hold" has already been taken out, so the one pending message is the line just logged.
    ASSERT_EQ(raw->Pending(), 1u);

    std::thread destroyer([&] { logger.reset(); });
    // Makes the order certain: without this wait the next line could be queued ahead of the stop
    // and would then be delivered.
    ASSERT_TRUE(Eventually([&] { return raw->Pending() == 2; }));  // the stop message is queued
    VELK_LOG_INFO("behind the stop");
    gate.Open();
    destroyer.join();

    EXPECT_TRUE(NoLoggerTaskLeft());
    EXPECT_TRUE(host.Has("ahead of the stop\n"));
    EXPECT_FALSE(host.Has("behind the stop\n"));
    EXPECT_EQ(velk::log::StderrVerbosity(), -1);
}

TEST(Logger, FullQueueMakesProducersWaitAndLosesNothing) {
    Host host;
    Gate gate;
    Logger logger(512);
    host.hook = [&](const char* text) {
        if (std::string(text) == "hold\n") gate.Wait();
    };
    Register(logger, host, &kMessageOnly);
    VELK_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits());
    int n = 0;
    // With the logger thread held nothing leaves the queue, so exactly 512 lines fill it, numbered
    // 0 to 511.
    while (logger.Pending() < 512)
        VELK_LOG_INFO("fill %d", n++);
    ASSERT_EQ(n, 512);

    std::atomic<bool> done{false};
    std::thread producer([&] {
        VELK_LOG_INFO("overflow");
        done = true;
    });
    // The producer is now known to wait for room, so the check that it is not done does not depend
    // on timing.
    ASSERT_TRUE(Eventually([&] { return logger.WaitingProducers() == 1; }));
    EXPECT_FALSE(done);
    gate.Open();
    producer.join();
    ASSERT_TRUE(host.WaitFor("overflow\n"));
    for (int i = 0; i < n; ++i)
        EXPECT_TRUE(host.Has("fill " + std::to_string(i) + "\n")) << i;
    EXPECT_EQ(logger.Dropped(), 0u);
}

TEST(Logger, HostFunctionThatLogsOrRegistersNeverWaitsForItself) {
    Host host;
    Gate gate;
    // Atomic because the logger thread sets it and the test thread reads it.
    std::atomic<bool> registered_from_host{false};
    Logger logger(512);
    host.hook = [&](const char* text) {
        const std::string t(text);
        // Logs from inside the host's function, on the thread that empties the queue. With room in
        // the queue the line is queued and comes back as "pong".
        if (t == "ping\n") VELK_LOG_INFO("pong");
        if (t == "hold\n") {
            gate.Wait();
            // The queue is full now: these lines cannot be queued by this thread, and the
            // registration takes effect behind the lines queued before it.
            for (int i = 0; i < 5; ++i)
                VELK_LOG_INFO("from the host while full");
            logger.RegisterUserCallback(&Host::Fn, &host, &kMessageOnly);
            registered_from_host = true;
        }
    };
    Register(logger, host, &kMessageOnly);
    VELK_LOG_INFO("ping");
    ASSERT_TRUE(host.WaitFor("pong\n"));

    VELK_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits());
    while (logger.Pending() < 512)
        VELK_LOG_INFO("fill");
    gate.Open();
    // May have to wait for room until the hook has returned. It still arrives, since the
    // registration made by the hook names the same host and format.
    VELK_LOG_INFO("sentinel");
    ASSERT_TRUE(host.WaitFor("sentinel\n"));
    EXPECT_TRUE(registered_from_host);
    // At least the five lines from the hook. They are dropped and counted, because a wait for room
    // on this thread would never end.
    EXPECT_GE(logger.Dropped(), 5u);
    EXPECT_FALSE(host.Has("from the host while full\n"));
}

// A line logged after a registration returned comes in that registration's format, also while the
// registration still waits in the queue behind a line the host's function is busy with.
TEST(Logger, ALineAfterARegistrationComesInItsFormat) {
    Host host;
    Gate gate;
    Logger logger(512);
    host.hook = [&](const char* text) {
        if (std::string(text) == "hold\n") gate.Wait();
    };
    Register(logger, host, &kMessageOnly);
    VELK_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits());
    // Called directly, since Register would wait for a report that cannot come before the gate
    // opens.
    logger.RegisterUserCallback(&Host::Fn, &host, nullptr);  // all four parts, queued
    VELK_LOG_INFO("after the registration");
    gate.Open();
    ASSERT_TRUE(host.WaitForSuffix("after the registration\n"));
    // The bare text would be the older, message-only format. The count below expects the full one
    // exactly once.
    EXPECT_FALSE(host.Has("after the registration\n"));
    EXPECT_EQ(host.Count([](const std::string& t) { return t.ends_with("INFO| after the registration\n"); }), 1u);
}

// A registration the host's function makes while the queue is full follows the messages queued
// before it: an older registration waiting in the queue does not replace it afterwards.
TEST(Logger, ARegistrationFromTheHostWhileFullFollowsTheQueuedOnes) {
    // A small queue is enough here, since the test just needs it to be full.
    constexpr std::size_t kCapacity = 8;
    Host first, older, newest;
    Gate gate;
    Logger logger(kCapacity);
    first.hook = [&](const char* text) {
        if (std::string(text) != "hold\n") return;
        gate.Wait();
        // Confirms that the queue is still full when the host registers, which is the situation
        // under test.
        ASSERT_EQ(logger.Pending(), kCapacity);
        logger.RegisterUserCallback(&Host::Fn, &newest, &kMessageOnly);
    };
    Register(logger, first, &kMessageOnly);
    VELK_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits());
    logger.RegisterUserCallback(&Host::Fn, &older, &kMessageOnly);
    // The older registration is already queued, so these lines stand behind it and belong to that
    // host.
    while (logger.Pending() < kCapacity)
        VELK_LOG_INFO("for the older one");
    gate.Open();
    VELK_LOG_INFO("after both");  // waits for room until the host's function returned
    // Accepts either host, so that a wrong order fails at the checks below and not through a long
    // wait.
    ASSERT_TRUE(Eventually([&] { return older.Has("after both\n") || newest.Has("after both\n"); }));
    EXPECT_TRUE(newest.Has("after both\n"));
    EXPECT_FALSE(older.Has("after both\n"));
    EXPECT_TRUE(older.Has("for the older one\n"));
    EXPECT_FALSE(newest.Has("for the older one\n"));
}

TEST(Logger, ALoggerNeverWaitsForAnotherLoggersFullQueue) {
    Host host_a, host_b;
    Gate gate;
    Logger a(512);
    Logger b(512);
    host_a.hook = [&](const char* text) {
        if (std::string(text) == "hold\n") gate.Wait();
    };
    Register(a, host_a, &kMessageOnly);
    VELK_LOG_INFO("hold");
    ASSERT_TRUE(gate.WaitUntilSomeoneWaits());
    // B receives these lines as well, but its thread is free and keeps emptying its own queue.
    while (a.Pending() < 512)
        VELK_LOG_INFO("fill");

    // B's thread logs its registration line; A's queue is full, so B must go on without it.
    b.RegisterUserCallback(&Host::Fn, &host_b, &kMessageOnly);
    EXPECT_TRUE(host_b.WaitForPrefix("User registered callback - "));
    // The line that B's thread logged about its registration found A's queue full and is counted
    // as dropped by A.
    EXPECT_GE(a.Dropped(), 1u);
    // Needed before the loggers go out of scope, as A's destructor waits for the thread held at
    // the gate.
    gate.Open();
}

TEST(Logger, StopsWhileProducersFlood) {
    for (int round = 0; round < 3; ++round) {
        Host host;
        Gate gate;
        // With just 16 places the four producers soon fill the queue and have to wait.
        auto logger = std::make_unique<Logger>(16);
        host.hook = [&](const char* text) {
            if (std::string(text) == "hold\n") gate.Wait();
        };
        Register(*logger, host, &kMessageOnly);
        VELK_LOG_INFO("hold");
        ASSERT_TRUE(gate.WaitUntilSomeoneWaits());

        std::atomic<bool> stop{false};
        std::vector<std::thread> producers;
        for (int i = 0; i < 4; ++i)
            producers.emplace_back([&] {
                while (!stop)
                    VELK_LOG_INFO("flood");
            });
        // Makes sure that the destruction begins while at least one producer is waiting for room.
        ASSERT_TRUE(Eventually([&] { return logger->WaitingProducers() >= 1; }));
        std::thread destroyer([&] { logger.reset(); });
        gate.Open();
        destroyer.join();
        // Set only after the destruction has ended, so the producers log all the way through it.
        // One that was never released would make the join below hang.
        stop = true;
        for (auto& t : producers)
            t.join();
        EXPECT_TRUE(NoLoggerTaskLeft());
    }
}

// The last owner lets go on the logger's own thread, where the destructor cannot join, since a
// thread cannot wait for itself. The thread has to end on its own once the host's function
// returns.
TEST(Logger, ReleasedFromTheHostsOwnFunction) {
    Host host;
    std::atomic<bool> released{false};
    auto logger = std::make_unique<Logger>(512);
    host.hook = [&](const char* text) {
        if (std::string(text) == "release\n") {
            logger.reset();
            // Still runs on the logger thread after the logger is gone. The flag and the host
            // belong to the test, so they remain usable.
            released = true;
        }
    };
    Register(*logger, host, &kMessageOnly);
    VELK_LOG_INFO("release");
    ASSERT_TRUE(Eventually([&] { return released.load(); }));
    VELK_LOG_INFO("after the release");
    ASSERT_TRUE(NoLoggerTaskLeft());
    EXPECT_FALSE(host.Has("after the release\n"));
}

TEST(Logger, ZeroCapacityIsRefused) {
    EXPECT_THROW(Logger(0), std::logic_error);
    // The exception must not leave a started thread behind.
    EXPECT_TRUE(NoLoggerTaskLeft());
}

// Uses the queue without a logger. Capacity 2 makes each state reachable with a few numbers.
TEST(LoggerQueue, RoomCloseAndWake) {
    velk::sdk::impl::Queue<int> q(2);
    using Mode = velk::sdk::impl::Queue<int>::Mode;
    int v = 1;
    EXPECT_TRUE(q.Push(std::move(v), Mode::NoWait));
    v = 2;
    EXPECT_TRUE(q.Push(std::move(v), Mode::NoWait));
    v = 3;
    // Full, and NoWait reports that at once instead of blocking; 3 is not added.
    EXPECT_FALSE(q.Push(std::move(v), Mode::NoWait));
    EXPECT_EQ(q.Size(), 2u);

    std::thread waiter([&] {
        int w = 4;
        EXPECT_TRUE(q.Push(std::move(w), Mode::Wait));
        int x = 5;
        EXPECT_TRUE(q.Push(std::move(x), Mode::Wait) == false);  // released by Close
    });
    ASSERT_TRUE(Eventually([&] { return q.WaitingProducers() == 1; }));
    EXPECT_EQ(q.Pop(), 1);
    // Taking out 1 lets 4 in, so the queue holds 2 and 4 while the same thread already waits with
    // 5. Both conditions are needed to know that it has reached its second push.
    ASSERT_TRUE(Eventually([&] { return q.Size() == 2 && q.WaitingProducers() == 1; }));
    // Releases the waiting push with false, so 5 is not added. What was queued before stays and is
    // taken out below.
    q.Close();
    waiter.join();
    EXPECT_EQ(q.Pop(), 2);
    EXPECT_EQ(q.Pop(), 4);
    // Lets Pop return without a value on an empty queue, where it would otherwise wait.
    q.Wake();
    EXPECT_EQ(q.Pop(), std::nullopt);
    EXPECT_THROW(velk::sdk::impl::Queue<int>(0), std::logic_error);
}

}  // namespace
