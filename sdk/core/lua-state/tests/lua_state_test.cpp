// The Lua state of a device context: host scripts and their failures, the shared globals, the
// global `device`, and the state lock under concurrent callers.
#include "velk/sdk/lua_state.hpp"
#include "velk/testing/files.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velk/emu/firmware/test_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/usb/device.hpp"

using velk::testing::WaitFor;

namespace {

namespace bind = velk::lua::bind;
namespace dev = velk::usb::device;
namespace emu = velk::emu;
using velk::sdk::LuaState;

struct Line {
    int verbosity;
    std::string message;
};

// Captures the process's log lines while it lives.
class LogCapture {
public:
    // Raises the stderr threshold for the time of the test, so that expected errors do not fill
    // the output, while the callback still receives lines down to debug level.
    LogCapture() {
        saved_stderr_ = velk::log::StderrVerbosity();
        velk::log::SetStderrVerbosity(velk::log::kCritical);
        velk::log::AddCallback("lua-state-test", &LogCapture::Fn, this, velk::log::kDebug);
    }
    // The callback holds this, so it is removed before the members go; the stderr level found at
    // construction is put back.
    ~LogCapture() {
        velk::log::RemoveCallback("lua-state-test");
        velk::log::SetStderrVerbosity(saved_stderr_);
    }
    // Hands over the lines and leaves the buffer empty, so each call sees only what was logged
    // since the last one. The lock is needed because lines may arrive from other threads.
    std::vector<Line> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    // The lines at ERROR, in order.
    std::vector<std::string> Errors() {
        // Goes through Take, so lines of other levels are dropped too; a test that needs several
        // levels calls Take once and searches the result.
        std::vector<std::string> out;
        for (const Line& l : Take())
            if (l.verbosity == velk::log::kError) out.push_back(l.message);
        return out;
    }

private:
    static void Fn(void* user, const velk::log::Message& m) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({m.verbosity, m.message});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
    int saved_stderr_ = 0;
};

// Comparing error codes compares the category as well as the value, so the same number from a
// category other than the generic one would not match.
const std::error_code kInvalid = std::make_error_code(std::errc::invalid_argument);

// With start position 0, rfind can match only at the very beginning and does not search the rest
// of the string.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

class LuaStateTest : public ::testing::Test {
protected:
    // Declared before state, so it is there when the state is constructed and, since members are
    // destroyed in reverse order, still there when the state is closed.
    LogCapture log;
    std::unique_ptr<LuaState> state = std::make_unique<LuaState>();
};

TEST_F(LuaStateTest, ConstructionLogsNoFailure) {
    EXPECT_TRUE(log.Errors().empty());
    EXPECT_EQ(state->RunUserScript("assert(Log and Std and Std.Bitmanip and Usb)"), std::error_code());
}

TEST_F(LuaStateTest, FailedScriptsAreLoggedAndReturnInvalidArgument) {
    const std::string failed = "Execution of script failed, stack trace as follows:";
    struct Case {
        const char* script;
        const char* message_start;  // of the second line
        const char* message_part;
        bool traceback;
    };
    const Case cases[] = {
        {"x = = 1", "[string \"x = = 1\"]:1: unexpected symbol near '='", "", false},
        {"local a = 1\nerror('x')", "[string \"local a = 1...\"]:2: x", "", true},
        {"error({})", "An unknown error has triggered the default error handler", "", true},
        {"return math.floor(1.5)", "[string", "attempt to index a nil value (global 'math')", true},
        {"table.insert({}, 1)", "[string", "attempt to index a nil value (global 'table')", true},
        {"os.exit(1)", "[string", "attempt to index a nil value (global 'os')", true},
        {"coroutine.yield()", "[string", "global 'coroutine'", true},
        // Precompiled chunks are refused: host scripts are source text.
        {"\x1bLua\x54", "attempt to load a binary chunk (mode is 't')", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(state->RunUserScript(c.script), kInvalid);
        const std::vector<std::string> errors = log.Errors();
        // One line is the fixed heading, the other the message with its traceback. The ASSERT
        // guards the indexing below.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], failed);
        EXPECT_TRUE(StartsWith(errors[1], c.message_start)) << errors[1];
        EXPECT_TRUE(Contains(errors[1], c.message_part)) << errors[1];
        EXPECT_EQ(Contains(errors[1], "stack traceback:"), c.traceback) << errors[1];
    }
    // Nothing runs for no text.
    for (const char* script : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(state->RunUserScript(script), kInvalid);
        // Text that is missing or empty gives one line without the heading, since no execution was
        // tried. Errors() empties the capture, so the second round starts fresh.
        EXPECT_EQ(log.Errors(), std::vector<std::string>{"Empty script."});
    }
    // The state stays usable.
    EXPECT_EQ(state->RunUserScript("return 1, 2"), std::error_code());
    // Success is a default-made error code, which is 0 in the system category; values returned by
    // the script are ignored.
    EXPECT_EQ(state->RunUserScript("return 1, 2").category(), std::system_category());
    EXPECT_TRUE(log.Errors().empty());
}

TEST_F(LuaStateTest, OnlyTheChosenLibrariesAreOpen) {
    EXPECT_EQ(state->RunUserScript(R"(
        for _, name in ipairs({"math", "table", "io", "os", "utf8", "coroutine", "device"}) do
          assert(_G[name] == nil, name)
        end
        for _, name in ipairs({"string", "debug", "package", "Log", "Std", "Usb"}) do
          assert(type(_G[name]) == "table", name)
        end
        assert(type(require) == "function" and type(package.path) == "string")
        assert(type(Std.Bitmanip) == "table")
    )"),
              std::error_code());
}

TEST_F(LuaStateTest, GlobalsPersistAcrossScriptsAndFailures) {
    EXPECT_EQ(state->RunUserScript("x = 41"), std::error_code());
    // There is no rollback: y is set before the error is raised and keeps its value, as the next
    // script checks.
    EXPECT_EQ(state->RunUserScript("y = 1 error('stop')"), kInvalid);
    EXPECT_EQ(state->RunUserScript("assert(x == 41 and y == 1)"), std::error_code());
    // The same globals are seen through Inner().
    std::lock_guard lock(state->Lock());
    EXPECT_EQ(state->Inner().Globals().RawGet<int>("x"), 41);
}

TEST_F(LuaStateTest, ExceptionsOfBoundFunctionsAreLoggedThenFailTheScript) {
    // This is the wording of libstdc++. The Lua index 3 becomes the C++ index 2, one past the last
    // character of 'ab'.
    const std::string exception =
        "An exception occurred while running a Lua script: basic_string::at: __n (which is 2) >= this->size() "
        "(which is 2).";
    EXPECT_EQ(state->RunUserScript("return Std.FilePath.new('ab')[3]"), kInvalid);
    std::vector<std::string> errors = log.Errors();
    // The exception is logged where it leaves the bound function, before the two lines of the
    // failed script.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], exception);
    EXPECT_EQ(errors[1], "Execution of script failed, stack trace as follows:");
    EXPECT_TRUE(Contains(errors[2], "basic_string::at: __n (which is 2)")) << errors[2];
    EXPECT_TRUE(Contains(errors[2], "stack traceback:")) << errors[2];

    // Caught by the script: it goes on and succeeds; the error value is the description.
    EXPECT_EQ(state->RunUserScript(R"(
        local ok, e = pcall(function() return Std.FilePath.new('ab')[3] end)
        assert(not ok)
        assert(string.find(e, "^basic_string::at: __n"), e)
    )"),
              std::error_code());
    // Only the line of the exception itself: pcall stopped the failure, so the heading and the
    // traceback are not logged.
    EXPECT_EQ(log.Errors(), std::vector<std::string>{exception});
}

TEST_F(LuaStateTest, ArgumentRulesOfBoundFunctions) {
    EXPECT_EQ(state->RunUserScript("assert(Std.Bitmanip.lower_nibble(0x11F) == 0xF)"), std::error_code());
    // 3.0 is a whole number but a Lua float, and the binding accepts only the integer subtype
    // here.
    EXPECT_EQ(state->RunUserScript("Std.Bitmanip.lower_nibble(3.0)"), kInvalid);
    const std::vector<std::string> errors = log.Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(Contains(errors[1],
                         "not a numeric type that fits exactly an integer (number maybe has significant "
                         "decimals)"))
        << errors[1];
}

TEST_F(LuaStateTest, TheChunkIsNamedByTheScriptsBeginning) {
    // The 600 letters make the first line too long for a chunk name, so the message shows its
    // beginning, then "...", then the line number.
    const std::string script = "error('first') --" + std::string(600, 'a');
    EXPECT_EQ(state->RunUserScript(script.c_str()), kInvalid);
    const std::vector<std::string> errors = log.Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(StartsWith(errors[1], "[string \"error('first') --aaaa")) << errors[1];
    EXPECT_TRUE(Contains(errors[1], "...\"]:1: first")) << errors[1];
}

TEST_F(LuaStateTest, BoundFunctionsMayEnterTheStateAgainOnTheSameThread) {
    {
        std::lock_guard lock(state->Lock());
        // Runs while the outer RunUserScript holds the lock on this thread; with a lock that is
        // not recursive the inner call would wait for itself.
        state->Inner().Globals().SetFunction("reenter", [this](const std::string& code) {
            return state->RunUserScript(code.c_str()).value();
        });
    }
    EXPECT_EQ(state->RunUserScript("assert(reenter('inner = 7') == 0 and inner == 7)"), std::error_code());
    // 22 is the value of EINVAL. The inner failure comes back as a number, so the outer script
    // goes on and succeeds.
    EXPECT_EQ(state->RunUserScript("assert(reenter('error(1)') == 22)"), std::error_code());
}

// Many threads enter the state at once: through host scripts and through Inner() under the lock.
// Each increment is a read and a later write of a global, so entries that overlapped would lose
// counts (and ThreadSanitizer would report the race).
TEST_F(LuaStateTest, ConcurrentEntriesAreSerialised) {
    // The expected totals follow from these: 4 * 50 = 200 for counter and 2 * 50 = 100 for inner.
    constexpr int kScriptThreads = 4;
    constexpr int kInnerThreads = 2;
    constexpr int kRounds = 50;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kScriptThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The empty loop between the read and the write widens the gap in which an
                // overlapping entry could lose a count.
                if (state->RunUserScript("local v = counter or 0 for i = 1, 100 do end counter = v + 1")) ++failures;
            }
        });
    }
    for (int t = 0; t < kInnerThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Taken anew in each round, so that the other threads can get in between the
                // rounds.
                std::lock_guard lock(state->Lock());
                const bind::StateView lua(state->Inner().Raw());
                bind::SafeScript(lua, "local v = inner or 0 for i = 1, 100 do end inner = v + 1");
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard lock(state->Lock());
    EXPECT_EQ(state->Inner().Globals().RawGet<int>("counter"), kScriptThreads * kRounds);
    EXPECT_EQ(state->Inner().Globals().RawGet<int>("inner"), kInnerThreads * kRounds);
}

// Without a shared device, removal only sets a nil global to nil again. A null share is refused
// before the global is touched, so `device` stays nil.
TEST_F(LuaStateTest, RemovingDevicesWithoutOneSucceeds) {
    EXPECT_EQ(state->RemoveDevices(), std::error_code());
    EXPECT_EQ(state->ShareUsbDevice(nullptr), kInvalid);
    EXPECT_EQ(log.Errors(), std::vector<std::string>{"Attempted to share null USB device with Lua"});
    EXPECT_EQ(state->RunUserScript("assert(device == nil)"), std::error_code());
}

// ---- with the emulated board --------------------------------------------------------------------

class LuaStateDeviceTest : public emu::BusTest {
protected:
    // Two boards are plugged so that one share can replace another. They are on the bus before the
    // context enumerates them, and each device is moved into a shared_ptr because the state takes
    // shares.
    void SetUp() override {
        BusTest::SetUp();
        PlugBoard();
        PlugBoard();
        context_ = velk::testing::MakeUsbContext();
        for (dev::UsbDevice& d : velk::testing::EnumerateBoards(*context_)) {
            devices_.push_back(std::make_shared<dev::UsbDevice>(std::move(d)));
            ASSERT_FALSE(devices_.back()->Open());
        }
        ASSERT_EQ(devices_.size(), 2u);
        state_ = std::make_unique<LuaState>();
    }
    void TearDown() override {
        // The state goes first because it holds shares of the devices; the devices go before the
        // context they were enumerated from, and the bus comes last.
        state_.reset();
        devices_.clear();
        context_.reset();
        BusTest::TearDown();
    }

    LogCapture log_;
    std::unique_ptr<dev::UsbContext> context_;
    std::vector<std::shared_ptr<dev::UsbDevice>> devices_;
    std::unique_ptr<LuaState> state_;
};

TEST_F(LuaStateDeviceTest, DeviceIsSharedReplacedAndRemoved) {
    EXPECT_EQ(state_->RunUserScript("assert(device == nil)"), std::error_code());
    ASSERT_EQ(state_->ShareUsbDevice(devices_[0]), std::error_code());
    EXPECT_EQ(devices_[0].use_count(), 3);  // ours, Lua's, and the in-use mark
    EXPECT_EQ(state_->RunUserScript(R"(
        assert(device:isOpen())
        first = device
        local info = Usb.DeviceInfo.new()
        assert(device:get_info(info):value() == 0)
        first_path = info.path
    )"),
              std::error_code());
    // A later share replaces the first.
    ASSERT_EQ(state_->ShareUsbDevice(devices_[1]), std::error_code());
    // The path differs from the one the first script stored, which proves that the global now
    // reaches the other board and not just a new handle to the first.
    EXPECT_EQ(state_->RunUserScript(R"(
        local info = Usb.DeviceInfo.new()
        assert(device:get_info(info):value() == 0)
        assert(info.path ~= first_path)
    )"),
              std::error_code());
    EXPECT_EQ(state_->RemoveDevices(), std::error_code());
    EXPECT_EQ(state_->RunUserScript("assert(device == nil)"), std::error_code());
    // A reference kept in another global still reaches the first device, which stays alive.
    EXPECT_EQ(devices_[0].use_count(), 2);
    // The global `first` refers to the value that `device` held before, so replacing and removing
    // `device` does not release this share.
    EXPECT_EQ(state_->RunUserScript("assert(first:isOpen())"), std::error_code());
    // Closing the state releases Lua's shares.
    state_.reset();
    EXPECT_EQ(devices_[0].use_count(), 1);
    // Checked only after the state is closed: a value that no global refers to keeps its share
    // until Lua's garbage collector runs, so an earlier count would not be certain.
    EXPECT_EQ(devices_[1].use_count(), 1);
}

TEST_F(LuaStateDeviceTest, ScriptsCannotCloseTheSharedDevice) {
    // Sharing also sets the in-use mark, and it is this mark that makes the close below return
    // busy. The refusal is a returned code and one log line, not a Lua error, so the script goes
    // on.
    ASSERT_EQ(state_->ShareUsbDevice(devices_[0]), std::error_code());
    EXPECT_EQ(state_->RunUserScript(R"(
        assert(device:close() == Std.make_error_code(Std.Errc.device_or_resource_busy))
        assert(device:isOpen())
        kept = device
    )"),
              std::error_code());
    const std::vector<std::string> errors = log_.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Contains(errors[0], "is in use by the library and cannot be closed by a script")) << errors[0];
    EXPECT_TRUE(devices_[0]->IsOpen());
    // Once the device is no longer shared, a script that kept it may close it.
    EXPECT_EQ(state_->RemoveDevices(), std::error_code());
    // RemoveDevices dropped the mark, while `kept` still holds the device, so this close goes
    // through. It acts on the same object as devices_[0], which therefore reads as closed below.
    EXPECT_EQ(state_->RunUserScript("assert(kept:close():value() == 0 and not kept:isOpen())"), std::error_code());
    EXPECT_FALSE(devices_[0]->IsOpen());
}

TEST_F(LuaStateDeviceTest, RawRequestsReachTheBoard) {
    ASSERT_EQ(state_->ShareUsbDevice(devices_[0]), std::error_code());
    // The plain board refuses vendor requests: the stall comes back as the result.
    EXPECT_EQ(state_->RunUserScript(R"(
        local ec = Usb.EgressCommand.new(Usb.VendorCommand.new(Usb.CommandId.new(0xB3))):send_to(device, 1)
        assert(string.find(tostring(ec), "^transfer: "), tostring(ec))
    )"),
              std::error_code());
    std::size_t requests = 0;
    // Sums over the bus because two boards are plugged; a total of 1 shows that the request went
    // out once and was not repeated after the stall.
    for (const auto& d : bus().Devices())
        requests += d->GetJournal().Count([](const emu::JournalEntry& e) { return e.setup.bRequest == 0xB3; });
    EXPECT_EQ(requests, 1u);
}

// ---- with the emulated vendor-command firmware -----------------------------------------------------

namespace fw = velk::emu::firmware;
using namespace std::chrono_literals;

using velk::testing::ReadFile;

class LuaStateFirmwareTest : public emu::BusTest {
protected:
    // The board gets its items, registers and version before it is plugged, so they are in place
    // when the context finds it. The device is shared here, so scripts of these tests can use
    // `device` at once.
    void SetUp() override {
        BusTest::SetUp();
        board_ = std::make_shared<fw::TestBoard>();
        board_->items->AddCommand("FPGA_RECONF");
        board_->items->AddState("BIAS", 0, {-100, 100});
        board_->items->AddMonitor("TEMP", 25.5f, {-40.0f, 125.0f});
        board_->items->AddVersion("FW", "1.2.3");
        board_->axi->Map(0x1000, 0xCAFE);
        board_->fx3->SetVersion({2, 1, 0, 0});
        PlugModel(board_);
        context_ = velk::testing::MakeUsbContext();
        device_ = velk::testing::OpenOnlyBoard(*context_);
        state_ = std::make_unique<LuaState>();
        ASSERT_EQ(state_->ShareUsbDevice(device_), std::error_code());
    }
    void TearDown() override {
        // Closing the state stops receivers that scripts started and gives back Lua's shares, so
        // it comes before the device and the context.
        state_.reset();
        device_.reset();
        context_.reset();
        BusTest::TearDown();
    }
    // Whether a host script's assertion holds, waiting (bounded) for it.
    bool WaitForLua(const std::string& condition) {
        // Each poll is a whole host script that takes the state lock, so it takes turns with the
        // callbacks. A poll that fails also logs its error lines, so a later look at the log would
        // find them.
        return WaitFor([&] { return state_->RunUserScript(("assert(" + condition + ")").c_str()).value() == 0; });
    }
    // Starts a receiver whose callback sleeps while it holds the state, then pushes 30 records at
    // once. When a test acts after two calls, others are still waiting. `calls` and `r` are
    // globals, so later scripts can read the count and stop the receiver.
    void StartSlowReceiver() {
        ASSERT_EQ(state_->RunUserScript(R"(
            calls = 0
            r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
            assert(r:start({on_float_update = function() calls = calls + 1 Std.sleep(0.02) end},
                           {[1] = {name = "TEMP", type = 2}}, 10):value() == 0)
        )"),
                  std::error_code());
        std::vector<fw::MonitorRecord> records;
        // The record index 0 belongs to the entry [1] of the Lua table, because TEMP is the
        // board's first monitor and Lua counts from 1.
        for (std::uint32_t t = 0; t < 30; ++t)
            records.push_back({0, 0x01, static_cast<float>(t), t});
        board_->monitors->PushRecords(records);
    }

    LogCapture log_;
    std::shared_ptr<fw::TestBoard> board_;
    std::unique_ptr<dev::UsbContext> context_;
    std::shared_ptr<dev::UsbDevice> device_;
    std::unique_ptr<LuaState> state_;
};

TEST_F(LuaStateFirmwareTest, AHostScriptUsesEveryLibrary) {
    const std::string script = ReadFile(std::string(VELK_CORE_LUA_SCRIPTS) + "/device_test.lua");
    // Tells a script file that could not be read from a script that failed.
    ASSERT_FALSE(script.empty());
    EXPECT_EQ(state_->RunUserScript(script.c_str()), std::error_code());
    // Taken once with all levels, since both an error and a warning are looked for and a second
    // call would find nothing.
    const std::vector<Line> lines = log_.Take();
    const auto has = [&](int verbosity, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Line& l) { return l.verbosity == verbosity && Contains(l.message, text); });
    };
    // The script succeeds although this error is logged, so it deals with the refused command
    // itself.
    EXPECT_TRUE(has(velk::log::kError, "Command 'nope' is not recognized by the device."));
    EXPECT_TRUE(has(velk::log::kWarning, "device script done"));
    EXPECT_FALSE(has(velk::log::kError, "Execution of script failed"));
}

TEST_F(LuaStateFirmwareTest, AFailingConstructionEndsTheScriptUnlessCaught) {
    // Refuses just the request 0x01 with value 0, so the constructor of Commands fails on its
    // first look at the board; for other requests the hook gives no answer of its own.
    board_->SetHook([](const emu::Setup& setup, std::span<std::uint8_t>) -> std::optional<fw::Answer> {
        if (setup.bRequest == 0x01 && setup.wValue == 0)
            return fw::Answer::Refuse(fw::DeviceError::Axi(fw::status::kAxiDecodeError));
        return std::nullopt;
    });
    EXPECT_EQ(state_->RunUserScript("c = Usb.VendorCmd.Commands.new(device)"), kInvalid);
    std::vector<std::string> errors = log_.Errors();
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_TRUE(StartsWith(errors[0], "An exception occurred while running a Lua script: axi: ")) << errors[0];
    EXPECT_EQ(errors[1], "Execution of script failed, stack trace as follows:");
    // The message begins with the error category and not with a chunk name and line, unlike an
    // error raised by error('x').
    EXPECT_TRUE(StartsWith(errors[2], "axi: ")) << errors[2];
    // c is still nil because the failed constructor never returned a value to assign. In the
    // pcall, device is passed as the argument of new.
    EXPECT_EQ(
        state_->RunUserScript("assert(c == nil) local ok = pcall(Usb.VendorCmd.Commands.new, device) assert(not ok)"),
        std::error_code());
}

TEST_F(LuaStateFirmwareTest, AReceiverStartedByAHostScriptCallsBackIntoTheState) {
    ASSERT_EQ(state_->RunUserScript(R"(
        got = {}
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(r:start({on_float_update = function(name, flags, value, time) got[#got + 1] = name .. "=" .. value end},
                       {[1] = {name = "TEMP", type = 2}}, 10):value() == 0)
    )"),
              std::error_code());
    board_->monitors->PushRecords(std::vector<fw::MonitorRecord>{{0, 0x01, 30.5f, 7}});
    // The callback runs apart from the host's script, so its result is polled for. 30.5 has an
    // exact binary form, so the text compared below has no rounding digits.
    ASSERT_TRUE(WaitForLua("#got == 1"));
    EXPECT_EQ(state_->RunUserScript("assert(got[1] == 'TEMP=30.5', got[1]) assert(r:stop():value() == 0)"),
              std::error_code());
}

// A receiver's callbacks wait for the state while the host stops it, or while the context releases
// the state: neither waits for ever.
TEST_F(LuaStateFirmwareTest, StoppingWithCallbacksPendingDoesNotDeadlock) {
    StartSlowReceiver();
    ASSERT_TRUE(WaitForLua("calls >= 2"));
    // The script holds the state lock while stop waits for the receiver, whose callback may be
    // waiting for that same lock; stop must get past this. `seen` is set in the same script, so no
    // host call lies between the two.
    EXPECT_EQ(state_->RunUserScript("assert(r:stop():value() == 0) seen = calls"), std::error_code());
    // Gives a late callback time to show itself before the count is compared.
    std::this_thread::sleep_for(50ms);
    // An equal count shows that nothing was called after stop; fewer than 30 shows that records
    // were still pending when it came.
    EXPECT_EQ(state_->RunUserScript("assert(calls == seen and calls < 30)"), std::error_code());
}

TEST_F(LuaStateFirmwareTest, ReleasingTheStateWithCallbacksPendingDoesNotDeadlock) {
    StartSlowReceiver();
    ASSERT_TRUE(WaitForLua("calls >= 2"));
    // Watches the device without owning it, so it does not disturb the count it is there to check.
    const std::weak_ptr<dev::UsbDevice> weak = device_;
    // The receiver was never stopped, so the destructor has to do it: it closes the lock, waiting
    // callbacks give up, and a running one is waited for.
    state_.reset();
    // The fixture's own share goes last; if the device survives this, something from the closed
    // state still holds it. TearDown resets both pointers again, which does nothing on empty ones.
    device_.reset();
    EXPECT_TRUE(weak.expired());  // the receiver and every Lua share are gone
}

}  // namespace
