/*
 * Checks the logging library from the receiver's side: a test registers a callback, logs through
 * the macros, and then examines what arrived. The fixture keeps stderr at -9, so the callback's
 * own verbosity normally decides what is enabled. Records pass from the logging thread into a
 * mutex-protected Sink, and Take empties it so that the next check starts from nothing. Later
 * tests cover removal while a callback is still running, long messages, and failed checks that end
 * the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/log.hpp"

namespace {

using namespace velk::log;

// Holds its own string copies, so a record stays readable after the callback that produced it has
// returned. The thread is the one that ran the callback, not a value taken from the message.
struct Received {
    int verbosity;
    std::string preamble, indentation, prefix, message;
    std::thread::id thread;
};

struct Sink {
    std::mutex mutex;
    std::vector<Received> lines;
    // Matches the plain callback signature, so the Sink travels through the user pointer and must
    // outlive its registration. The lock is needed because callbacks may run on whichever thread
    // logs.
    static void Fn(void* user, const Message& m) {
        auto* self = static_cast<Sink*>(user);
        std::lock_guard lock(self->mutex);
        self->lines.push_back({m.verbosity, m.preamble, m.indentation, m.prefix, m.message,
                               std::this_thread::get_id()});
    }
    std::vector<Received> Take() {
        std::lock_guard lock(mutex);
        // Swaps in an empty vector under the lock, so a line is returned by one Take and not
        // counted again by the next.
        return std::exchange(lines, {});
    }
};

class LogTest : public ::testing::Test {
protected:
    // Cases above show the cutoff is the maximum over receivers; a stderr level of -9 keeps it
    // below the callbacks used here.
    void SetUp() override { SetStderrVerbosity(-9); }
    void TearDown() override {
        // Runs before the fixture's sink is destroyed, so the library does not keep a pointer to
        // it. Removing an id that was not registered merely returns false.
        RemoveCallback("a");
        RemoveCallback("b");
        SetStderrVerbosity(kInfo);
        SetVerbosityToName(nullptr);
    }
    Sink sink;
};

TEST_F(LogTest, CutoffIsTheHighestReceiverVerbosity) {
    struct Case {
        int stderr_v;
        int callback_v;  // -100: no callback
        int want;
    };
    // The larger of the two verbosities wins: -3 with 9 gives 9, while 5 with -1 gives 5. Without
    // a callback the stderr value stands alone, even when it is -9.
    for (const Case c : {Case{-9, -100, -9}, Case{0, -100, 0}, Case{-3, 9, 9}, Case{5, -1, 5}, Case{-1, 1, 1}}) {
        SetStderrVerbosity(c.stderr_v);
        if (c.callback_v != -100) AddCallback("a", &Sink::Fn, &sink, c.callback_v);
        EXPECT_EQ(Cutoff(), c.want) << c.stderr_v << " " << c.callback_v;
        EXPECT_TRUE(Enabled(c.want));
        // The cutoff is inclusive, so one step above it is the first disabled verbosity.
        EXPECT_FALSE(Enabled(c.want + 1));
        RemoveCallback("a");
    }
}

TEST_F(LogTest, DisabledLinesAreNotFormatted) {
    AddCallback("a", &Sink::Fn, &sink, kWarning);
    int evaluated = 0;
    // The counter is a macro argument, so it reveals whether a disabled line still evaluates its
    // arguments. Debug and info leave it at 0; the warning raises it to 1, which is also the text
    // delivered.
    auto count = [&] { return ++evaluated; };
    VELK_LOG_DEBUG("%d", count());
    VELK_LOG_INFO("%d", count());
    EXPECT_EQ(evaluated, 0);
    VELK_LOG_WARN("%d", count());
    EXPECT_EQ(evaluated, 1);
    const auto lines = sink.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "1");
}

TEST_F(LogTest, VerbosityNames) {
    // 99 lies above the verbosities in the table, so each line reaches the sink and can be
    // compared by index.
    AddCallback("a", &Sink::Fn, &sink, 99);
    struct Case {
        int v;
        const char* name;
    };
    const Case cases[] = {{-3, "CRIT"}, {-2, "ERR"}, {-1, "WARN"}, {0, "INFO"},
                          {9, "DBG"},   {1, "UNKN"}, {-9, "UNKN"}, {-22, "UNKN"}};
    for (const Case c : cases) {
        EXPECT_STREQ(DefaultVerbosityName(c.v), c.name);
        VELK_LOG(c.v, "line");
    }
    const auto lines = sink.Take();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].verbosity, cases[i].v);
        EXPECT_NE(lines[i].preamble.find(std::string(cases[i].name) + "| "), std::string::npos) << lines[i].preamble;
        EXPECT_EQ(lines[i].prefix, "");
        EXPECT_EQ(lines[i].indentation, "");
        EXPECT_EQ(lines[i].message, "line");
    }
    // The custom function names verbosity 0 alone. A null result for a warning falls back to the
    // default name, hence ZERO followed by WARN.
    SetVerbosityToName([](int v) -> const char* { return v == 0 ? "ZERO" : nullptr; });
    VELK_LOG_INFO("x");
    VELK_LOG_WARN("y");
    const auto renamed = sink.Take();
    ASSERT_EQ(renamed.size(), 2u);
    EXPECT_NE(renamed[0].preamble.find("ZERO| "), std::string::npos);
    EXPECT_NE(renamed[1].preamble.find("WARN| "), std::string::npos);
}

TEST_F(LogTest, ThreadNameAndCallerThread) {
    AddCallback("a", &Sink::Fn, &sink, kInfo);
    std::thread::id worker_id;
    std::thread worker([&] {
        worker_id = std::this_thread::get_id();
        SetThreadName("Worker-7");
        EXPECT_EQ(ThreadName(), "Worker-7");
        VELK_LOG_INFO("from %s", "worker");
    });
    // Joining before the second thread starts fixes the order of the two records and makes
    // worker_id readable without a lock.
    worker.join();
    std::thread plain([] {
        // The name is set through pthread alone, without the library's SetThreadName, and must
        // still appear in the preamble.
        pthread_setname_np(pthread_self(), "SysNamed");
        VELK_LOG_INFO("from system name");
    });
    plain.join();
    const auto lines = sink.Take();
    ASSERT_EQ(lines.size(), 2u);
    // Equality shows that the callback ran synchronously on the logging thread rather than on a
    // separate one.
    EXPECT_EQ(lines[0].thread, worker_id);
    EXPECT_NE(lines[0].preamble.find("[Worker-7"), std::string::npos) << lines[0].preamble;
    EXPECT_EQ(lines[0].message, "from worker");
    EXPECT_NE(lines[1].preamble.find("[SysNamed"), std::string::npos) << lines[1].preamble;
    EXPECT_NE(lines[0].preamble.find("log_test.cpp:"), std::string::npos);
}

TEST_F(LogTest, CallbacksHaveTheirOwnVerbosityAndAreRemovedById) {
    Sink other;
    AddCallback("a", &Sink::Fn, &sink, kInfo);
    AddCallback("b", &Sink::Fn, &other, kDebug);
    VELK_LOG_DEBUG("debug");
    VELK_LOG_ERROR("error %d", 2);
    // The debug line passes the kDebug receiver but not the kInfo one, while the error passes
    // both: 1 line against 2.
    EXPECT_EQ(sink.Take().size(), 1u);
    EXPECT_EQ(other.Take().size(), 2u);

    EXPECT_TRUE(RemoveCallback("b"));
    EXPECT_FALSE(RemoveCallback("b"));
    // With the kDebug receiver gone, the cutoff drops back to the highest remaining verbosity.
    EXPECT_EQ(Cutoff(), kInfo);
    VELK_LOG_INFO("after");
    EXPECT_EQ(sink.Take().size(), 1u);
    EXPECT_TRUE(other.Take().empty());

    // Re-adding an id replaces the earlier registration.
    AddCallback("a", &Sink::Fn, &other, kInfo);
    VELK_LOG_INFO("replaced");
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(other.Take().size(), 1u);
}

TEST_F(LogTest, RemovalWaitsForCallsInFlight) {
    // A callback that parks its caller: inside reports that the call has begun, and release lets
    // it return.
    struct Slow {
        std::atomic<bool> inside{false}, release{false};
        static void Fn(void* user, const Message&) {
            auto* s = static_cast<Slow*>(user);
            s->inside = true;
            while (!s->release)
                std::this_thread::yield();
        }
    } slow;
    AddCallback("a", &Slow::Fn, &slow, kInfo);
    std::thread producer([] { VELK_LOG_INFO("held"); });
    // Removal must start while the callback is running; without this wait it could finish before
    // the call begins and there would be nothing to wait for.
    while (!slow.inside)
        std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        RemoveCallback("a");
        removed = true;
    });
    // Gives the remover time to return too early, if removal did not wait for the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A fatal assertion would leave the function here with both threads joinable, which terminates
    // the program.
    EXPECT_FALSE(removed);
    // Must precede the joins: the producer spins until release is set, and the remover waits for
    // that call to end.
    slow.release = true;
    producer.join();
    remover.join();
    EXPECT_TRUE(removed);
}

TEST_F(LogTest, LongLinesAndFormat) {
    AddCallback("a", &Sink::Fn, &sink, kInfo);
    // The delivered text is 2000 characters plus "|42", 2003 in all, and must arrive without
    // truncation.
    const std::string big(2000, 'x');
    VELK_LOG_INFO("%s|%d", big.c_str(), 42);
    const auto lines = sink.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, big + "|42");
    // The width of 5 counts the decimal point, so 3.1 is padded with two zeros to 003.1.
    EXPECT_EQ(Format("%s %05.1f", "a", 3.14159), "a 003.1");
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalCheckEndsTheProcessWithItsMessage) {
    // The threadsafe style runs the test binary afresh for the dying child instead of continuing
    // from a bare fork, which matters once threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VELK_CHECK(false, "BUG: The queue for %s is null pointer.", "logger thread"),
                 "BUG: The queue for logger thread is null pointer\\.");
    // Messages that are not about broken invariants are not given a "BUG:" they do not carry.
    EXPECT_DEATH(VELK_CHECK(1 == 2, "plain message"), "FATAL: plain message");
    // A condition that holds must let execution continue in this process.
    VELK_CHECK(true, "never");
}

// Even -9 and -22, which lie below CRIT, are delivered as ordinary lines. Counting three records
// also proves that the process survived them.
TEST_F(LogDeathTest, UnknownVerbositiesNeverEndTheProcess) {
    AddCallback("a", &Sink::Fn, &sink, 99);
    VELK_LOG(-9, "minus nine");
    VELK_LOG(-22, "minus twenty-two");
    VELK_LOG_CRIT("critical");
    EXPECT_EQ(sink.Take().size(), 3u);
}

}  // namespace
