/*
 * Runs the thread helpers on live threads and compares the results with what the kernel reports
 * through /proc, pthread queries and affinity masks. Most tests also look for the expected message
 * in the fixture's log capture. Helper threads loop until asked to stop, which keeps their handles
 * usable during the checks, and the jthread destructor then stops and joins them. Real-time
 * priorities are checked in a child process started under SCHED_FIFO, since the parent normally
 * runs under the default policy.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "velk/log.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/thread/thread.hpp"

namespace {

using namespace velk::thread;

class ThreadTest : public ::testing::Test {
protected:
    velk::testing::LogCapture log;
};

// Reads the name from the kernel by thread id, independently of the setter under test; the entry
// exists only while the thread lives.
std::string Comm(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

cpu_set_t AffinityOf(pthread_t handle) {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(handle, sizeof set, &set);
    return set;
}

TEST_F(ThreadTest, MakeThreadAppliesOnlyWhatIsAsked) {
    // A new thread inherits its creator's processor set and name, so these are the expected values
    // whenever nothing is applied.
    const cpu_set_t parent = AffinityOf(pthread_self());
    struct Case {
        ThreadParams params;
        std::string want_name;  // empty: the creator's name
    };
    // Sixteen bytes hold the longest Linux thread name, 15 characters and the terminating null.
    char own[16] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    const Case cases[] = {
        {ThreadParams{.name = "Consumer", .priority = {}, .processors = {}}, "Consumer"},
        {ThreadParams{}, own},
        {ThreadParams{.name = "ABCDEFGHIJKLMNOP", .priority = {}, .processors = {}}, own},  // 16 chars: refused
    };
    for (const Case& c : cases) {
        std::promise<pid_t> tid;
        // Holds the thread alive while its name and affinity are read.
        std::promise<void> done;
        auto finished = done.get_future().share();
        auto t = MakeThread(
            c.params,
            [&](std::stop_token, std::shared_future<void> f) {
                tid.set_value(gettid());
                f.wait();
            },
            finished);
        // MakeThread has already returned, so its setters have run; the promise is needed just to
        // learn the kernel's id.
        const pid_t id = tid.get_future().get();
        // The name is applied right after the thread started; give MakeThread's caller side time.
        EXPECT_EQ(Comm(id), c.want_name);
        EXPECT_TRUE(CPU_EQUAL(&parent, &(const cpu_set_t&)AffinityOf(t.native_handle())));
        // Must come before t leaves scope: the body waits on the future and ignores its stop
        // token, so the joining destructor would otherwise block forever.
        done.set_value();
    }
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Failed to set thread name:"));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "name changed to 'Consumer'."));
}

TEST_F(ThreadTest, NameTooLongKeepsOldNameWithErange) {
    std::jthread t([](std::stop_token st) {
        while (!st.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // An error_code converts to false when it holds no error, so EXPECT_FALSE means success. This
    // name has 13 characters; the next has 16, one above the limit.
    EXPECT_FALSE(SetThreadName(t, "Endpoint 0x81"));
    const auto ec = SetThreadName(t, "MonitorReceiverX");
    EXPECT_EQ(ec, std::error_code(ERANGE, std::system_category()));
    char name[32] = {};
    pthread_getname_np(t.native_handle(), name, sizeof name);
    EXPECT_STREQ(name, "Endpoint 0x81");
}

TEST(PriorityLevels, Arithmetic) {
    struct Case {
        int min, max;
        int want[7];
    };
    // For 1..32 the step is 31 / 7 = 4, so the sixth level is 21 and the last jumps to 32. A 0..0
    // range has step 0 and yields seven equal levels.
    const Case cases[] = {
        {1, 99, {1, 15, 29, 43, 57, 71, 99}},
        {0, 0, {0, 0, 0, 0, 0, 0, 0}},
        {1, 32, {1, 5, 9, 13, 17, 21, 32}},
    };
    for (const Case& c : cases) {
        const auto levels = ComputePriorityLevels(c.min, c.max);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(levels.level[i], c.want[i]) << c.min << ".." << c.max << " @" << i;
    }
}

TEST_F(ThreadTest, PriorityUnderDefaultPolicy) {
    if (sched_getscheduler(0) != SCHED_OTHER) GTEST_SKIP() << "not under SCHED_OTHER";
    EXPECT_EQ(SetThreadPriority(ThreadPrio::High), std::errc::operation_not_supported);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "Current scheduler policy (0) doesn't support setting thread priority."));
    // The policy's range is 0..0, so every level equals the thread's priority and the first one
    // found is Lowest.
    EXPECT_EQ(GetThreadPriority(), ThreadPrio::Lowest);
    // Invalid values throw although the policy supports no priorities, because the lookup precedes
    // the policy check.
    EXPECT_THROW(SetThreadPriority(static_cast<ThreadPrio>(4)), std::out_of_range);
    EXPECT_THROW(SetThreadPriority(ThreadPrio::Unknown), std::out_of_range);
}

// Runs in a child started under SCHED_FIFO (see PriorityUnderRealTimePolicy).
TEST_F(ThreadTest, RealTimeChild) {
    if (sched_getscheduler(0) != SCHED_FIFO) GTEST_SKIP() << "run by PriorityUnderRealTimePolicy under chrt";
    std::jthread t([](std::stop_token st) {
        while (!st.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The new thread inherits SCHED_FIFO from its creator. Higher maps to index 5, which is 1 + 5
    // * 14 = 71 in the Linux range 1..99.
    EXPECT_FALSE(SetThreadPriority(t, ThreadPrio::Higher));
    EXPECT_EQ(GetThreadPriority(t), ThreadPrio::Higher);
    sched_param p{};
    int policy = 0;
    pthread_getschedparam(t.native_handle(), &policy, &p);
    EXPECT_EQ(p.sched_priority, 71);
    EXPECT_FALSE(SetThreadPriority(t, ThreadPrio::Highest));
    EXPECT_EQ(GetThreadPriority(t), ThreadPrio::Highest);
    // A priority that is none of the seven levels reads back as unknown.
    p.sched_priority = 2;
    // Set through pthread directly, because the library's setter offers only the seven levels; 2
    // falls between the levels 1 and 15.
    pthread_setschedparam(t.native_handle(), SCHED_FIFO, &p);
    EXPECT_EQ(GetThreadPriority(t), ThreadPrio::Unknown);
    EXPECT_TRUE(log.Has(velk::log::kDebug, "changed to 71."));
}

TEST(ThreadPriority, PriorityUnderRealTimePolicy) {
    // Probes with a harmless command first, since raising a process to SCHED_FIFO needs a
    // privilege that many environments withhold.
    if (system("chrt -f 1 true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no real-time scheduling here";
    // Runs this same binary again with just the child test selected. The numeric pid is required:
    // /proc/self would refer to chrt by the time the path is opened.
    const std::string cmd = "chrt -f 10 /proc/" + std::to_string(getpid()) +
                            "/exe --gtest_filter=ThreadTest.RealTimeChild --gtest_also_run_disabled_tests"
                            " > /dev/null 2>&1";
    const int rc = system(cmd.c_str());
    // The exit status has meaning only after a normal exit, so death by a signal must stop the
    // test here.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

TEST_F(ThreadTest, AffinityLimitsAndSet) {
    const unsigned n = std::thread::hardware_concurrency();
    std::vector<std::uint16_t> all(n);
    for (unsigned i = 0; i < n; ++i)
        all[i] = static_cast<std::uint16_t>(i);

    std::jthread t([](std::stop_token st) {
        while (!st.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_FALSE(SetThreadAffinity(t, all));  // as many ids as processors: accepted
    // Repeats an id that is already present: the list is refused for having n + 1 entries, even
    // though it names no new processor.
    all.push_back(0);
    EXPECT_EQ(SetThreadAffinity(t, all), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "Invalid number of CPU IDs: " + std::to_string(n + 1) + " > " + std::to_string(n)));

    const std::uint16_t first[] = {0};
    EXPECT_FALSE(SetThreadAffinity(t, first));
    const cpu_set_t set = AffinityOf(t.native_handle());
    EXPECT_EQ(CPU_COUNT(&set), 1);
    EXPECT_TRUE(CPU_ISSET(0, &set));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "is now [0]."));

    auto made = MakeThread(ThreadParams{.name = {}, .priority = {}, .processors = std::vector<std::uint16_t>{0}},
                           [](std::stop_token st) {
                               while (!st.stop_requested())
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           });
    // Can be read at once, as MakeThread applies the set before returning.
    const cpu_set_t made_set = AffinityOf(made.native_handle());
    EXPECT_EQ(CPU_COUNT(&made_set), 1);
}

TEST_F(ThreadTest, IdsBeyondTheSetAreSkippedWithAWarning) {
    // Id 4000 needs byte 500 of the mask, past its end on a machine with far fewer processors. Id
    // 0 is still applied, so the call succeeds with a warning.
    const std::uint16_t ids[] = {0, 4000};
    // Narrows the test's own thread, and threads it creates later would inherit that; hence the
    // wider set applied at the end.
    EXPECT_FALSE(SetThreadAffinity(ids));
    EXPECT_TRUE(log.Has(velk::log::kWarning, "[4000]"));
    EXPECT_TRUE(log.Has(velk::log::kDebug, "is now [0, 4000]."));
    cpu_set_t all;
    CPU_ZERO(&all);
    for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i)
        CPU_SET(i, &all);
    sched_setaffinity(0, sizeof all, &all);
}

}  // namespace

namespace {

// The test hook refuses exactly the n-th creation, as the system refuses a thread: nothing runs.
TEST(ThreadCreationHook, FailsTheNthCreationOnly) {
    std::atomic<int> ran{0};
    const auto body = [&](std::stop_token) { ++ran; };
    // The count goes from 2 to 1 at the first creation, the second finds 1 and throws, and the
    // third finds 0 and proceeds.
    test_hooks::FailThreadCreation(2);
    std::jthread first = MakeThread(ThreadParams{}, body);
    try {
        std::jthread second = MakeThread(ThreadParams{}, body);
        ADD_FAILURE() << "the second creation was not refused";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    std::jthread third = MakeThread(ThreadParams{}, body);
    // Both joins must finish before ran is read, or the count could still be below 2.
    first.join();
    third.join();
    EXPECT_EQ(ran.load(), 2);
    test_hooks::FailThreadCreation(0);
}

}  // namespace
