/*
 * Runs Lua scripts in a real Lua state and checks the error text and the log lines that come out.
 * The fixture builds the state, registers the core library and then hooks a sink into the log. Run
 * turns a failed chunk into a string, with "" for success. Taking lines from the sink also empties
 * it, so each check sees just what was logged since the one before. The Bitmanip test at the end
 * needs no Lua state and calls the C++ bit functions directly.
 */
#include "velk/lua/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "velk/log.hpp"
#include "velk/lua/bitmanip.hpp"
#include "velk/testing/lua_runner.hpp"

namespace {

namespace bind = velk::lua::bind;
namespace core = velk::lua::core;

struct Line {
    int verbosity;
    std::string file;
    unsigned line;
    std::string message;
};

class LogSink {
public:
    // The log calls this through a plain function pointer, so it is static and finds its sink
    // through `user`, the pointer given at registration. A null file name is stored as an empty
    // string.
    static void Fn(void* user, const velk::log::Message& m) {
        auto* self = static_cast<LogSink*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({m.verbosity, m.filename != nullptr ? m.filename : "", m.line, m.message});
    }
    // Moves the lines out and leaves an empty list under the same lock, so no line is returned
    // twice or lost between the two steps.
    std::vector<Line> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// A plain lua_State with the SDK's library set: base, package, string, debug, then the core library.
class LuaCoreTest : public ::testing::Test {
protected:
    LuaCoreTest() : L(luaL_newstate()) {
        for (auto [name, open] :
             {std::pair{LUA_GNAME, &luaopen_base}, std::pair{LUA_LOADLIBNAME, &luaopen_package},
              std::pair{LUA_STRLIBNAME, &luaopen_string}, std::pair{LUA_DBLIBNAME, &luaopen_debug}}) {
            // The last argument also stores the module as a global. luaL_requiref leaves the
            // module on the stack, hence the pop after it.
            luaL_requiref(L, name, open, 1);
            lua_pop(L, 1);
        }
        EXPECT_EQ(core::AddLogging(bind::StateView(L)), std::error_code());
        EXPECT_EQ(core::AddStdlibBindings(bind::StateView(L)), std::error_code());
        saved_stderr_ = velk::log::StderrVerbosity();
        velk::log::SetStderrVerbosity(velk::log::kCritical);
        // Hooked in after the two registrations, so a test starts without lines logged by them.
        // The kDebug threshold lets even Log.debug lines reach the sink, while stderr is held at
        // critical to keep expected errors out of the test output.
        velk::log::AddCallback("lua-core-test", &LogSink::Fn, &sink, velk::log::kDebug);
    }
    ~LuaCoreTest() override {
        // The callback holds the address of `sink`, so it must go before the members are
        // destroyed. It also goes before lua_close, so finalizers that run there can no longer
        // reach the sink.
        velk::log::RemoveCallback("lua-core-test");
        velk::log::SetStderrVerbosity(saved_stderr_);
        lua_close(L);
    }

    // Runs a chunk named `name`; returns "" or the error text with its traceback.
    std::string Run(const std::string& code, const std::string& name = "=script") {
        // Lua shows a chunk name that starts with '=' without that sign, so "=power.lua" appears
        // as power.lua in positions.
        bind::LoadResult loaded = bind::Load(bind::StateView(L), code, name);
        // A syntax error ends here, before any of the chunk has run.
        if (!loaded.Ok()) return loaded.error;
        bind::CallResult result = loaded.function.Call();
        return result.Ok() ? std::string() : result.error;
    }

    // Runs every test function of a script (a table of name -> function) and reports each failure.
    void RunScriptTests(const std::string& file) {
        // A failed ASSERT leaves just this helper; the test that called it carries on.
        ASSERT_NO_THROW(velk::testing::LoadLuaHelpers(bind::StateView(L)));
        const auto cases =
            velk::testing::LuaScriptCases(bind::StateView(L), std::string(VELK_LUA_CORE_SCRIPTS) + "/" + file);
        // Without this, a script that yields no cases would pass without testing anything.
        ASSERT_FALSE(cases.empty());
        // The cases share one Lua state, so globals set by one are visible to the next. EXPECT
        // lets the rest run after a failure.
        for (const auto& [name, fn] : cases) {
            bind::CallResult result = fn.Call();
            EXPECT_TRUE(result.Ok()) << file << ": " << name << ":\n" << result.error;
        }
    }

    // Empties the sink: lines that do not match are dropped, not kept for a later check.
    std::vector<Line> LinesContaining(const std::string& needle) {
        std::vector<Line> out;
        for (Line& l : sink.Take())
            if (l.message.find(needle) != std::string::npos) out.push_back(std::move(l));
        return out;
    }

    lua_State* L;
    LogSink sink;
    int saved_stderr_ = 0;
};

TEST_F(LuaCoreTest, StdScript) { RunScriptTests("std_test.lua"); }

TEST_F(LuaCoreTest, BitmanipScript) {
    RunScriptTests("bitmanip_test.lua");
    // The bit functions log nothing, also when they refuse an argument.
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(LuaCoreTest, LogFunctionsLogAtTheirVerbosityWithTheCallersPosition) {
    const std::string script =
        "local function f()\n"
        "  Log.debug('d')\n"
        "  Log.info('50% done %s %d')\n"
        "  Log.warn('w')\n"
        "  Log.error('e')\n"
        "end\n"
        "f()\n";
    ASSERT_EQ(Run(script, "=power.lua"), "");
    const std::vector<Line> lines = sink.Take();
    // Has to be an ASSERT, because the code below indexes four entries.
    ASSERT_EQ(lines.size(), 4u);
    const struct {
        int verbosity;
        unsigned line;
        const char* message;
    } want[] = {{9, 2, "d"}, {0, 3, "50% done %s %d"}, {-1, 4, "w"}, {-2, 5, "e"}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].verbosity, want[i].verbosity) << i;
        EXPECT_EQ(lines[i].file, "power.lua") << i;
        EXPECT_EQ(lines[i].line, want[i].line) << i;
        EXPECT_EQ(lines[i].message, want[i].message) << i;
    }
    EXPECT_STREQ(velk::log::VerbosityName(lines[0].verbosity), "DBG");
    EXPECT_STREQ(velk::log::VerbosityName(lines[3].verbosity), "ERR");
}

TEST_F(LuaCoreTest, LogLineOfAHostScriptNamesItsChunk) {
    const std::string script = "\n\n\n\n\n\nLog.warn('seventh line')\n";
    ASSERT_EQ(Run(script, bind::DefaultChunkName(script)), "");
    const std::vector<Line> lines = sink.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].verbosity, velk::log::kWarning);
    EXPECT_EQ(lines[0].line, 7u);
    // Lua shortens a source of several lines to its first line and dots. The first line is empty
    // here, so only the dots remain.
    EXPECT_EQ(lines[0].file, "[string \"...\"]");
    EXPECT_EQ(lines[0].message, "seventh line");
}

TEST_F(LuaCoreTest, LogRefusesWhatIsNotAString) {
    // 42 is refused too, although Lua itself would convert a number to a string. A missing
    // argument is covered as well as an explicit nil.
    for (const char* call : {"Log.info(42)", "Log.info(nil)", "Log.error()", "Log.warn({})"}) {
        const std::string error = Run(call);
        EXPECT_NE(error.find("expected string, received"), std::string::npos) << call << ": " << error;
    }
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(LuaCoreTest, LogSurvivesAReplacedDebugLibrary) {
    // Four ways to spoil the position lookup: getinfo returns a non-table, raises an error,
    // returns fields of the wrong type, or is gone with the whole library. The message must still
    // be logged each time, with a placeholder position.
    ASSERT_EQ(Run("debug = {getinfo = function() return 5 end}\nLog.info('a')\n"
                  "debug = {getinfo = function() error('x') end}\nLog.info('b')\n"
                  "debug = {getinfo = function() return {short_src = 1, currentline = 'x'} end}\nLog.info('c')\n"
                  "debug = nil\nLog.info('d')\n"),
              "");
    const std::vector<Line> lines = sink.Take();
    ASSERT_EQ(lines.size(), 4u);
    for (const Line& l : lines) {
        EXPECT_EQ(l.file, "unknown") << l.message;
        EXPECT_EQ(l.line, 0u) << l.message;
    }
}

TEST_F(LuaCoreTest, LogCalledFromCKeepsAValidLine) {
    ASSERT_EQ(Run("pcall(Log.info, 'through pcall')"), "");
    const std::vector<Line> lines = sink.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].file, "[C]");
    // pcall is a C function, for which Lua reports the current line as -1. In the unsigned field
    // that would become a huge number, so 0 is expected.
    EXPECT_EQ(lines[0].line, 0u);
}

TEST_F(LuaCoreTest, ExceptionsAreLoggedAndBecomeLuaErrors) {
    struct Case {
        const char* code;
        const char* description;
    };
    // Lua counts from 1, so index 3 of 'ab' becomes position 2, one past the last byte. The
    // expected texts are those of libstdc++.
    const Case cases[] = {
        {"return Std.FilePath.new('ab')[3]", "basic_string::at: __n (which is 2) >= this->size() (which is 2)"},
        {"return Std.MemSlab.new(-1)", "cannot create std::vector larger than max_size()"},
    };
    for (const Case& c : cases) {
        const std::string error = Run(c.code);
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(error.rfind(c.description, 0), 0u) << error;  // the description, then the traceback
        // Taking the lines in each round also keeps these exceptions out of the count at the end
        // of the test.
        const std::vector<Line> lines = sink.Take();
        ASSERT_EQ(lines.size(), 1u) << c.code;
        EXPECT_EQ(lines[0].verbosity, velk::log::kError);
        EXPECT_EQ(lines[0].message,
                  std::string("An exception occurred while running a Lua script: ") + c.description + ".");
    }
    // Inside pcall the script goes on, and the message is the description itself.
    ASSERT_EQ(
        Run("local ok, e = pcall(function() return Std.FilePath.new('ab')[0] end)\n"
            "assert(not ok)\n"
            "assert(e == 'basic_string::at: __n (which is 18446744073709551615) >= this->size() (which is 2)', e)"),
        "");
    // The exception is logged once even though the script caught it. Index 0 became position -1,
    // which wraps to 2^64 - 1 in the message above.
    EXPECT_EQ(LinesContaining("An exception occurred while running a Lua script: basic_string::at").size(), 1u);
}

// Misuse that sol itself rejects reaches the script as an error, but unlike a C++ exception it
// must leave the log empty.
TEST_F(LuaCoreTest, ArgumentErrorsAreNotLogged) {
    EXPECT_NE(Run("Std.MemSlab.new(2.5)").find("sol: no matching function call"), std::string::npos);
    EXPECT_NE(Run("Std.ByteSpan.new()").find("sol: cannot call this constructor (tagged as non-constructible)"),
              std::string::npos);
    EXPECT_NE(Run("Std.Errc.timed_out = 1").find("sol: cannot modify the elements of an enumeration table"),
              std::string::npos);
    EXPECT_TRUE(sink.Take().empty());
}

TEST_F(LuaCoreTest, RegisteringTwiceKeepsOneLibrary) {
    // The global outlives this Run, so the check below can call a method on an object made before
    // the second registration.
    ASSERT_EQ(Run("first_slab = Std.MemSlab.new('ab')"), "");
    EXPECT_EQ(core::AddLogging(bind::StateView(L)), std::error_code());
    EXPECT_EQ(core::AddStdlibBindings(bind::StateView(L)), std::error_code());
    EXPECT_EQ(Run("assert(first_slab:size() == 2)\nassert(Std.MemSlab.new('abc'):size() == 3)"), "");
}

TEST_F(LuaCoreTest, ErrorCodesCrossBetweenLuaAndCpp) {
    const bind::Table std_table = bind::StateView(L).Globals().Get<bind::Table>("Std");
    bind::StateView(L).Globals().Set("cpp_code", std::make_error_code(std::errc::io_error));
    // 5 is EIO, and the text is the Linux one.
    ASSERT_EQ(Run("assert(cpp_code:value() == 5)\nassert(tostring(cpp_code) == 'generic: Input/output error')"), "");
    const bind::CallResult r = bind::SafeScript(bind::StateView(L), "return Std.make_error_code(Std.Errc.timed_out)");
    // Equality of error codes covers the category as well as the number.
    EXPECT_EQ(r.Get<std::error_code>(0), std::make_error_code(std::errc::timed_out));
    // 110 is ETIMEDOUT on Linux.
    EXPECT_EQ(std_table.Get<bind::Table>("Errc").Get<int>("timed_out"), 110);
}

TEST(Bitmanip, PublicFunctions) {
    using namespace velk::bitmanip;
    static_assert(BytesToUint16(0x12, 0x34) == 0x1234);
    static_assert(BytesToUint32(0x12, 0x34, 0x56, 0x78) == 0x12345678);
    // The first argument is the high half: 1 << 16 | 2 is 0x10002.
    static_assert(Uint16ToUint32(1, 2) == 0x10002);
    static_assert(BitReverseUint8(0x01) == 0x80 && BitReverseUint8(0xF0) == 0x0F && BitReverseUint8(0xA5) == 0xA5);
    static_assert(BitReverseUint16(0x0001) == 0x8000);
    static_assert(BitReverseUint32(0x00000001) == 0x80000000 && BitReverseUint32(0x12345678) == 0x1E6A2C48);
    static_assert(LowerNibble(0xAB) == 0x0B && UpperNibble(0xAB) == 0x0A);
    // Compares all 256 inputs with a slow bit-by-bit reversal. For v = 6, bits 1 and 2 move to
    // bits 6 and 5, giving 96.
    for (unsigned v = 0; v < 256; ++v) {
        unsigned want = 0;
        for (int b = 0; b < 8; ++b)
            if ((v >> b) & 1u) want |= 1u << (7 - b);
        EXPECT_EQ(BitReverseUint8(static_cast<std::uint8_t>(v)), want) << v;
    }
}

}  // namespace
