// The host's log function and host scripts.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capi_fixture.hpp"
#include "velk/log.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/testing/log_capture.hpp"
#include "velksdk/internal/api.h"

extern "C" {
#include <lua.h>
}

namespace capitest {
namespace {

using velk::testing::LogCapture;

// These tests register LogSink::Fn with the sink's address as user pointer. Lines arrive from the
// logger's own thread, so a test calls Sync before it counts what was delivered.
class LogCallbackTest : public CapiTest {};

TEST_F(LogCallbackTest, SeveritiesAsVerbosities) {
    velksdk_dev_ctx* handle = NewContext();
    LogSink& sink = NewSink();
    sink.Attach(handle);
    // Verbosities from -3 to 1 have a severity of their own. Values outside that range become
    // debug on both sides: -9 is not clamped to critical, although it lies below -3.
    const struct {
        int verbosity;
        velksdk_log_severity severity;
    } cases[] = {{-3, VELKSDK_LOG_CRITICAL}, {-2, VELKSDK_LOG_ERROR}, {-1, VELKSDK_LOG_WARNING}, {0, VELKSDK_LOG_INFO},
                 {1, VELKSDK_LOG_DEBUG},     {9, VELKSDK_LOG_DEBUG},  {-9, VELKSDK_LOG_DEBUG}};
    // The number is repeated in the text, so each delivered line can be matched to its case.
    for (const auto& c : cases)
        velk::log::Log(c.verbosity, __FILE__, __LINE__, "level %d", c.verbosity);
    sink.Sync();
    for (const auto& c : cases)
        EXPECT_EQ(sink.Count(c.severity, "level " + std::to_string(c.verbosity) + "\n"), 1u) << c.verbosity;
}

TEST_F(LogCallbackTest, AllPartsBeginWithThePreamble) {
    velksdk_dev_ctx* handle = NewContext();
    LogSink& sink = NewSink();
    // The flags stand in the order preamble, indentation, prefix, message.
    sink.Attach(handle, {true, true, true, true});
    VELK_LOG_WARN("all parts");
    sink.Sync();
    // Without this flag the loop would pass when the line was not delivered at all.
    bool found = false;
    for (const auto& [severity, text] : sink.Lines()) {
        // The sink also receives the logger's other lines, so the test's own line is picked by its
        // text.
        if (text.find("all parts") == std::string::npos) continue;
        found = true;
        EXPECT_NE(text.find("WARN"), std::string::npos) << text;  // the preamble names the level
        EXPECT_NE(text, "all parts\n");
    }
    EXPECT_TRUE(found);
}

// Each flag alone and none, through the C function: a critical line (the only one of its severity)
// shows which parts its text holds.
TEST_F(LogCallbackTest, EachFormatFlagAlone) {
    velksdk_dev_ctx* handle = NewContext();
    velksdk_dev_ctx* other = NewContext("usb:sn:EMU00002");
    LogSink& sink = NewSink();
    // Registered on a second context and left alone while the format of the first one changes. It
    // can therefore read the logger's reports even when the format under test drops the message
    // text.
    LogSink& witness = NewSink();
    witness.Attach(other);
    const struct {
        velksdk_log_fmt format;
        const char* flag;
    } cases[] = {{{true, false, false, false}, "preamble"},
                 {{false, true, false, false}, "indentation"},
                 {{false, false, true, false}, "prefix"},
                 {{false, false, false, true}, "message"},
                 {{false, false, false, false}, "none"}};
    for (const auto& c : cases) {
        // Registering again on the same context replaces the earlier registration; if it added
        // one, the line below would arrive more than once.
        ASSERT_EQ(velksdk_log_set_cb(handle, &LogSink::Fn, &c.format, &sink), VELKSDK_SUCCESS);
        // The logger reports the registration once it took it; lines after that use its flags.
        const std::string taken = std::string("User registered callback - function: ");
        const auto b = [](bool v) { return v ? "true" : "false"; };
        // The logger's rendering of the flags, for the first case "{.preamble = true, .indentation
        // = false, .prefix = false, .message = false}". It tells this registration from those of
        // the earlier cases.
        const std::string flags = std::string("{.preamble = ") + b(c.format.preamble) +
                                  ", .indentation = " + b(c.format.indentation) + ", .prefix = " + b(c.format.prefix) +
                                  ", .message = " + b(c.format.message) + "}";
        // The logger takes a registration over some time after the call returns. A line sent too
        // early could still be formatted with the flags of the case before.
        ASSERT_TRUE(velk::testing::WaitFor([&] {
            for (const auto& [severity, text] : witness.Lines())
                if (text.find(taken) != std::string::npos && text.find(flags) != std::string::npos) return true;
            return false;
        })) << c.flag;
        witness.Clear();
        // Critical lines of the previous case would otherwise be counted again.
        sink.Clear();
        VELK_LOG_CRIT("the %s line", c.flag);
        std::vector<std::string> critical;
        // Rebuilds the list from the start on each call, so polling does not add the same line
        // twice.
        const auto collect = [&] {
            critical.clear();
            for (const auto& [severity, text] : sink.Lines())
                if (severity == VELKSDK_LOG_CRITICAL) critical.push_back(text);
            return !critical.empty();
        };
        ASSERT_TRUE(velk::testing::WaitFor(collect)) << c.flag;
        witness.Sync();  // room for a second one to show up
        // The wait above ended at the first critical line, so the list is read again after the
        // Sync to catch a duplicate.
        collect();
        ASSERT_EQ(critical.size(), 1u) << c.flag;
        const std::string& text = critical.front();
        if (c.format.preamble) {
            EXPECT_NE(text.find("CRIT| "), std::string::npos) << text;
            EXPECT_EQ(text.find("line"), std::string::npos) << text;
        } else if (c.format.message) {
            EXPECT_EQ(text, std::string("the ") + c.flag + " line\n");
        } else {
            // No scopes and no prefix on an ordinary line.
            EXPECT_EQ(text, "\n") << c.flag;
        }
    }
}

TEST_F(LogCallbackTest, NullFunctionStopsDeliveryAndNullFormatIsRefused) {
    velksdk_dev_ctx* handle = NewContext();
    LogSink& sink = NewSink();
    sink.Attach(handle);
    velksdk_log_fmt fmt{false, false, false, true};
    LogCapture log;
    // A null format is refused together with a real function. The call after it shows the reverse,
    // a null function with a valid format, which is the way to unregister.
    EXPECT_EQ(velksdk_log_set_cb(handle, &LogSink::Fn, nullptr, &sink), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'fmt' is invalid."));
    EXPECT_EQ(velksdk_log_set_cb(handle, nullptr, &fmt, nullptr), VELKSDK_SUCCESS);
    // A second sink registered on another context tells when the first one's lines would be there.
    velksdk_dev_ctx* other = NewContext();
    LogSink& witness = NewSink();
    witness.Attach(other);
    // Drops what arrived while the sink was still registered.
    sink.Clear();
    VELK_LOG_ERROR("after the null function");
    // The first sink cannot be waited on, as it gets nothing any more. Once the witness has the
    // line, its absence in the first sink means it was not delivered there.
    witness.Sync();
    EXPECT_EQ(witness.Count("after the null function"), 1u);
    EXPECT_EQ(sink.Count("after the null function"), 0u);
}

TEST_F(LogCallbackTest, EveryContextSeesEveryLineAndNoneAfterRelease) {
    velksdk_dev_ctx* a = NewContext();
    velksdk_dev_ctx* b = NewContext("usb:sn:EMU00002");
    LogSink& sink_a = NewSink();
    LogSink& sink_b = NewSink();
    sink_a.Attach(a);
    sink_b.Attach(b);
    // Used here as a source of a log line. It comes from a call on one context and still has to
    // reach the functions of both: lines do not belong to a context.
    EXPECT_EQ(velksdk_script_execute(a, ""), VELKSDK_ERR_EINVAL);  // logs "Empty script."
    sink_a.Sync();
    sink_b.Sync();
    EXPECT_EQ(sink_a.Count(VELKSDK_LOG_ERROR, "Empty script."), 1u);
    EXPECT_EQ(sink_b.Count(VELKSDK_LOG_ERROR, "Empty script."), 1u);

    Release(b);
    // Taken as soon as the release returns and without a Sync: from this moment the function must
    // not be called, not even for lines that were still queued.
    const std::size_t after_release = sink_b.Lines().size();
    for (int i = 0; i < 200; ++i)
        VELK_LOG_INFO("flood %d", i);
    // Shows that the logger has worked through the flood, so a late delivery to the released sink
    // would have happened by now.
    sink_a.Sync();
    EXPECT_EQ(sink_b.Lines().size(), after_release);
    // The release line of b went to a, not to b.
    EXPECT_EQ(sink_a.Count("Context released."), 1u);
    EXPECT_EQ(sink_b.Count("Context released."), 0u);
}

// Shared by the test and the logger's thread, hence the atomic counters. handle is set before the
// registration and not changed after it.
struct Reentry {
    velksdk_dev_ctx* handle = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};
};

void CallsBack(const char* text, velksdk_log_severity, void* user) {
    // Only the flood's lines: the call's own debug line would call back again, and again.
    if (std::string_view(text).find("reentry ") == std::string_view::npos) return;
    auto* r = static_cast<Reentry*>(user);
    // The context has no device, so the right answer is false. A call that left the preset true
    // counts as a failure too.
    bool open = true;
    // At debug verbosity this logs from the logger's own thread into its own queue.
    if (velksdk_dev_is_open(r->handle, &open) != VELKSDK_SUCCESS || open) ++r->failures;
    // Counted after the library call has returned; the test relies on this when it waits for the
    // full number before releasing the context.
    ++r->calls;
}

TEST_F(LogCallbackTest, CallbackCallingTheLibraryDoesNotDeadlock) {
    velksdk_dev_ctx* handle = NewContext();
    LogCapture debug(velk::log::kDebug);  // admits the frame's debug line
    // The callback gets this object's address, so it has to outlive the registration. The Release
    // at the end stops delivery before the object goes out of scope.
    Reentry reentry;
    reentry.handle = handle;
    velksdk_log_fmt fmt{false, false, false, true};
    ASSERT_EQ(velksdk_log_set_cb(handle, &CallsBack, &fmt, &reentry), VELKSDK_SUCCESS);
    std::vector<std::thread> threads;
    // Four threads keep the queue busy while the callback adds lines to it from the reading side.
    // A logger that waited for room in its own queue would stop here.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1500; ++i)
                VELK_LOG_INFO("reentry %d", i);
        });
    for (std::thread& thread : threads)
        thread.join();
    // 4 threads times 1500 lines make 6000 calls, so a dropped line would fail the test as well as
    // a deadlock. Joining the threads is not enough, since their lines may still be queued.
    EXPECT_TRUE(velk::testing::WaitFor([&] { return reentry.calls.load() >= 6000; }));
    EXPECT_EQ(reentry.failures.load(), 0);
    // Every call of the callback into the library has returned: the host may release now.
    Release(handle);
}

void Throws(const char*, velksdk_log_severity, void*) { throw std::runtime_error("host failure"); }

TEST_F(LogCallbackTest, ThrowingCallbackKeepsTheLoggerRunning) {
    velksdk_dev_ctx* handle = NewContext();
    velksdk_log_fmt fmt{false, false, false, true};
    ASSERT_EQ(velksdk_log_set_cb(handle, &Throws, &fmt, nullptr), VELKSDK_SUCCESS);
    // Several lines, so the logger has to survive the exception more than once.
    for (int i = 0; i < 10; ++i)
        VELK_LOG_INFO("to a throwing callback %d", i);
    LogSink& sink = NewSink();
    // Takes the place of the throwing function on the same context. Its marker line can arrive
    // only if the logger's thread is still running.
    sink.Attach(handle);
    EXPECT_EQ(sink.Count("log sink marker"), 1u);
}

// Scripts run in a Lua state that belongs to the context and lasts from one call to the next.
class ScriptTest : public CapiTest {};

TEST_F(ScriptTest, RunsInTheContextsState) {
    velksdk_dev_ctx* handle = NewContext();
    LogCapture log;
    // An empty script and a null one give the same code; the log tells them apart.
    EXPECT_EQ(velksdk_script_execute(handle, ""), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Empty script."));
    EXPECT_EQ(velksdk_script_execute(handle, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'script' is invalid."));
    // This text does not compile, while the one below compiles and fails as it runs. Both come
    // back as EINVAL, so a host needs the log to see which it was.
    EXPECT_EQ(velksdk_script_execute(handle, "x = = 1"), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Execution of script failed, stack trace as follows:"));
    EXPECT_EQ(velksdk_script_execute(handle, "error('from the host')"), VELKSDK_ERR_EINVAL);
    EXPECT_GE(log.CountAny("from the host"), 1u);
    // The state stays usable and keeps its globals between scripts.
    EXPECT_EQ(velksdk_script_execute(handle, "x = 41"), VELKSDK_SUCCESS);
    // A false assert raises a Lua error and would turn the result into EINVAL. device is nil
    // because the context has no device.
    EXPECT_EQ(velksdk_script_execute(handle, "assert(x == 41); assert(device == nil)"), VELKSDK_SUCCESS);

    void* state = nullptr;
    EXPECT_EQ(velksdk_get_script_state(handle, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'state' is invalid."));
    ASSERT_EQ(velksdk_get_script_state(handle, &state), VELKSDK_SUCCESS);
    ASSERT_NE(state, nullptr);
    auto* L = static_cast<lua_State*>(state);
    // The test now works on the state directly, past the library's calls, so it has to hold the
    // state's lock itself.
    std::lock_guard lock(ContextOf(handle).Lua()->Lock());
    lua_getglobal(L, "x");
    EXPECT_EQ(lua_tointeger(L, -1), 41);
    // lua_getglobal pushed one value; removing it leaves the stack as the library had it.
    lua_pop(L, 1);
}

}  // namespace
}  // namespace capitest
