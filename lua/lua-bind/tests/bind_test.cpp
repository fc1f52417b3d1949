/*
 * Checks the binding layer from both sides with GoogleTest: C++ functions, types and enumerations
 * are registered in a fresh Lua state, scripts use them, and results or exact error texts are
 * compared. BindTest supplies the state and the helpers Run, Eval and ErrorOf, which differ in how
 * they report failure; UsertypeTest adds three registered types. Tests of lifetime finalize
 * objects on purpose, through collectgarbage or by calling __gc by hand. The last group tests
 * StateLock with real threads and its registration in a state.
 */
#include "velk/lua/bind.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

namespace {

using namespace velk::lua::bind;

// Gets no constructor list at registration and has no operator==, so it shows the defaults: a
// plain new and comparison by identity.
struct Counter {
    int value = 0;
    std::string label;
    // One byte wide, so writes from Lua show how larger integers are cut down.
    std::uint8_t small = 0;
    int Add(int n) { return value += n; }
    int Get() const { return value; }
};

// Equality compares both members, but the orderings look at x alone, so the tests can tell which
// operator ran.
struct Point {
    int x = 0;
    int y = 0;
    Point() = default;
    Point(int a, int b) : x(a), y(b) {}
    friend bool operator==(const Point&, const Point&) = default;
    friend bool operator<(const Point& a, const Point& b) { return a.x < b.x; }
    friend bool operator<=(const Point& a, const Point& b) { return a.x <= b.x; }
};

// Cannot be constructed without an argument, so registering it without constructors leaves Lua no
// way to create one.
struct Opaque {
    explicit Opaque(int v) : value(v) {}
    int value;
};

struct Buffer {
    std::vector<std::uint8_t> bytes;
};
// Points into memory it does not own, so it is valid only while the Buffer behind it lives and its
// vector is not reallocated.
struct View {
    std::uint8_t* data;
    std::size_t size;
};

class BindTest : public ::testing::Test {
protected:
    BindTest() {
        // The debug library is needed by the tests that swap metatables or reach into the upvalues
        // of a bound function.
        OpenLibraries(lua, {Library::kBase, Library::kString, Library::kDebug});
        globals = lua.Globals();
    }

    // Runs a chunk and returns its error text ("" on success).
    std::string Run(const std::string& code) {
        // The = prefix makes Lua show the rest of the name as it is, so positions read "test:1:".
        LoadResult loaded = Load(lua, code, "=test");
        if (!loaded.Ok()) return "load: " + loaded.error;
        CallResult result = loaded.function.Call();
        return result.Ok() ? std::string() : result.error;
    }
    // Runs an expression and returns its value.
    template <class T>
    T Eval(const std::string& expression) {
        // SafeScript throws if the expression does not compile or fails, which fails the test
        // instead of returning a made-up value.
        CallResult result = SafeScript(lua, "return " + expression, "=eval");
        return result.Get<T>(0);
    }
    // The error message of pcall(function() <code> end), without the traceback.
    std::string ErrorOf(const std::string& code) {
        // The pcall inside the script catches the error before the traceback handler of the outer
        // call sees it. The code is joined into one line, so every position reads "probe:1:".
        CallResult result = SafeScript(lua,
                                       "local ok, e = pcall(function() " + code +
                                           " end) if ok then return '<no error>' end return tostring(e)",
                                       "=probe");
        return result.Get<std::string>(0);
    }

    // Declared before globals, so globals is destroyed first, while the state is still open.
    State lua;
    Table globals;
};

// ---- exceptions, protected calls, tracebacks ------------------------------------------------------

struct Custom {};

TEST_F(BindTest, ExceptionsBecomeLuaErrorsCarryingTheDescription) {
    globals.SetFunction("throw_runtime", [] { throw std::runtime_error("runtime text"); });
    globals.SetFunction("throw_cstr", [] { throw "c string text"; });
    globals.SetFunction("throw_string", [] { throw std::string("string text"); });
    globals.SetFunction("throw_other", [] { throw Custom{}; });
    // The largest size_t is more than a vector can hold, so the constructor throws
    // std::length_error. The expected text below is the one from libstdc++.
    globals.SetFunction("throw_length", [] { return std::vector<int>(static_cast<std::size_t>(-1)).size(); });

    struct Case {
        const char* call;
        const char* message;
    };
    // Covers the kinds of thrown value: a std::exception, a C string, a std::string and a type
    // about which nothing is known, which gets a fixed text.
    const Case cases[] = {
        {"throw_runtime()", "runtime text"},
        {"throw_cstr()", "c string text"},
        {"throw_string()", "string text"},
        {"throw_other()", "caught (...) exception"},
        {"throw_length()", "cannot create std::vector larger than max_size()"},
    };
    for (const Case& c : cases) {
        // The error value is the description itself: no position, no decoration.
        EXPECT_EQ(ErrorOf(std::string("return ") + c.call), c.message) << c.call;
    }
    // The state stays usable.
    EXPECT_EQ(Eval<int>("1 + 1"), 2);
}

TEST_F(BindTest, NestedCallsKeepErrorsInsideTheirOwnProtectedCall) {
    // C++ -> Lua -> C++ that throws: the inner exception ends the inner protected call only.
    globals.SetFunction("fails", [] { throw std::runtime_error("inner"); });
    globals.SetFunction("outer", [](Function f) {
        // Call returns the error in its result instead of throwing, so outer carries on and
        // returns normally to Lua.
        const CallResult r = f.Call();
        // The error text has a traceback behind the first line break, so only the message in front
        // of it is kept.
        return r.Ok() ? std::string("ok") : r.error.substr(0, r.error.find('\n'));
    });
    EXPECT_EQ(Eval<std::string>("outer(function() fails() end)"), "inner");
    EXPECT_EQ(Eval<std::string>("outer(function() end)"), "ok");
}

TEST_F(BindTest, NothingOfCppIsLeftBehindByALuaError) {
    // Run under LeakSanitizer: arguments converted before the failing one, and the values of a
    // function that throws, are released before the Lua error unwinds.
    globals.SetFunction("take", [](const std::string& text, std::vector<int>* out, int n) {
        // These strings are alive when the next line throws, so a skipped destructor would show up
        // as a leak.
        std::vector<std::string> copies(static_cast<std::size_t>(n), text);
        if (out == nullptr) throw std::runtime_error(copies.back());
        return copies.size();
    });
    const std::string long_text = "string.rep('x', 4096)";
    // The long string is already converted when the third argument is refused.
    EXPECT_NE(ErrorOf("return take(" + long_text + ", nil, 'n')").find("expected number, received string"),
              std::string::npos);
    // nil arrives as a null pointer, so the function itself throws while it holds three copies of
    // 4096 characters; one of them comes back as the message.
    EXPECT_EQ(ErrorOf("return take(" + long_text + ", nil, 3)"), std::string(4096, 'x'));
    // A number is not accepted for a pointer parameter, so the function is not entered.
    EXPECT_NE(ErrorOf("return take(" + long_text + ", 5, 3)").find("value is not a valid userdata"), std::string::npos);
}

// The handler is a plain function pointer without room for context, so what it saw is kept in
// static members, which last from one test to the next.
struct HandlerLog {
    static inline int calls = 0;
    static inline bool had_exception = false;
    static inline std::string description;
    static int Handler(lua_State* L, const std::exception* e, std::string_view d) {
        ++calls;
        had_exception = e != nullptr;
        description = std::string(d);
        // One value is pushed and 1 is returned. PushException would discard the value if either
        // were missing.
        lua_pushstring(L, ("handled: " + std::string(d)).c_str());
        return 1;
    }
};

TEST_F(BindTest, ExceptionHandlerHookSeesEveryException) {
    SetExceptionHandler(lua.Raw(), &HandlerLog::Handler);
    EXPECT_EQ(GetExceptionHandler(lua.Raw()), &HandlerLog::Handler);
    globals.SetFunction("boom", [](int n) {
        // Derived from std::exception, so the handler gets a pointer to it; the std::string below
        // reaches it with a null pointer.
        if (n == 1) throw std::out_of_range("range text");
        throw std::string("plain text");
    });
    // The counter is static and has to start from zero for the count at the end.
    HandlerLog::calls = 0;
    EXPECT_EQ(ErrorOf("boom(1)"), "handled: range text");
    EXPECT_TRUE(HandlerLog::had_exception);
    EXPECT_EQ(ErrorOf("boom(2)"), "handled: plain text");
    EXPECT_FALSE(HandlerLog::had_exception);
    EXPECT_EQ(HandlerLog::description, "plain text");
    // Argument errors are not exceptions of the bound function: the handler is not called.
    EXPECT_NE(ErrorOf("boom('x')").find("expected number, received string"), std::string::npos);
    // Still 2, one for each exception, although boom has been called three times.
    EXPECT_EQ(HandlerLog::calls, 2);
    // Null restores the default handler, so the same call gives the bare description again.
    SetExceptionHandler(lua.Raw(), nullptr);
    EXPECT_EQ(ErrorOf("boom(1)"), "range text");
}

TEST_F(BindTest, ProtectedCallsAppendATraceback) {
    const std::string runtime = Run("local function inner() error('x') end\ninner()");
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole text.
    EXPECT_EQ(runtime.rfind("test:1: x\nstack traceback:\n", 0), 0u) << runtime;
    EXPECT_NE(runtime.find("in local 'inner'"), std::string::npos) << runtime;

    // The error value is a table and has no text, so the handler puts its fixed message in front
    // of the traceback.
    const std::string table_error = Run("error({})");
    EXPECT_EQ(table_error.rfind("An unknown error has triggered the default error handler\nstack traceback:", 0), 0u)
        << table_error;

    // A load error does not pass through the handler.
    const std::string syntax = Run("x = = 1");
    EXPECT_EQ(syntax.rfind("load: test:1:", 0), 0u) << syntax;
    EXPECT_EQ(syntax.find("stack traceback"), std::string::npos);

    // Without a chunk name the code itself is the name, which Lua shows in the form [string
    // "..."].
    LoadResult loaded = Load(lua, "error('y')");
    ASSERT_TRUE(loaded.Ok());
    CallResult result = loaded.function.Call();
    EXPECT_EQ(result.status, CallStatus::kRuntime);
    EXPECT_EQ(std::string(ToString(result.status)), "runtime");
    EXPECT_EQ(result.error.rfind("[string \"error('y')\"]:1: y\nstack traceback:", 0), 0u) << result.error;
}

TEST_F(BindTest, SafeScriptThrowsWithStatusAndMessage) {
    CallResult ok = SafeScript(lua, "return 7, 'seven'");
    EXPECT_EQ(ok.Get<int>(0), 7);
    EXPECT_EQ(ok.Get<std::string>(1), "seven");
    // The chunk returned two values. The missing third one reads as an empty optional, not as an
    // error.
    EXPECT_EQ(ok.Get<std::optional<int>>(2), std::nullopt);

    try {
        SafeScript(lua, "error('bad')", "=chunk");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("sol: runtime error: chunk:1: bad\nstack traceback:", 0), 0u) << e.what();
    }
    try {
        // Fails while compiling, so the status in the text is syntax and no traceback follows.
        SafeScript(lua, "return +", "=chunk");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("sol: syntax error: chunk:1:", 0), 0u) << e.what();
    }
    // Reading a result as the wrong type is an Error, not a Lua error.
    EXPECT_THROW(SafeScript(lua, "return 5").Get<Table>(0), Error);
    try {
        SafeScript(lua, "return 5").Get<Table>(0);
    } catch (const Error& e) {
        // Get counts results from 0, but the message counts from 1 as Lua does, so result 0 is
        // reported as stack index 1.
        EXPECT_EQ(std::string(e.what()),
                  "lua: error: stack index 1, expected table, received number: value is not a table");
    }
    globals.Set("five", 5);
    try {
        globals.Get<std::string>("five");
        FAIL();
    } catch (const Error& e) {
        // A value read from a table has no stack index to report, and this failure carries no
        // reason, so both parts are missing.
        EXPECT_EQ(std::string(e.what()), "lua: error: expected string, received number");
    }
    // A null pointer is stored as nil, which in Lua removes the entry.
    globals.Set("five", nullptr);
    EXPECT_TRUE(globals.Get<Object>("five").IsNil());
}

TEST_F(BindTest, BinaryChunksAreRefusedUnlessAsked) {
    // The dumped function is binary data and may contain zeros, so it has to travel as a
    // std::string with its length.
    const std::string binary = SafeScript(lua, "return string.dump(function() return 42 end)").Get<std::string>(0);
    LoadResult text_only = Load(lua, binary, "=bin");
    EXPECT_FALSE(text_only.Ok());
    EXPECT_NE(text_only.error.find("attempt to load a binary chunk"), std::string::npos) << text_only.error;
    // The same bytes load once binary is allowed, which shows that the refusal came from the mode.
    LoadResult any = Load(lua, binary, "=bin", LoadMode::kTextOrBinary);
    ASSERT_TRUE(any.Ok());
    EXPECT_EQ(any.function.Call().Get<int>(0), 42);
}

TEST(BindChunkName, DefaultChunkNameKeeps508Characters) {
    EXPECT_EQ(DefaultChunkName("return 1"), "return 1");
    // 600 characters are cut to 508 and get three dots, while the 508 characters below are kept
    // without dots.
    const std::string long_text(600, 'a');
    EXPECT_EQ(DefaultChunkName(long_text), std::string(508, 'a') + "...");
    EXPECT_EQ(DefaultChunkName(std::string(508, 'b')), std::string(508, 'b'));

    State lua;
    OpenLibraries(lua, {Library::kBase});
    // The dashes form one long Lua comment. With the 20 characters of the first line the script
    // has 620, so its default name is shortened.
    const std::string script = "error('first line')\n" + std::string(600, '-');
    CallResult result = Load(lua, script).function.Call();
    // Lua shows just the first line of a name that contains a line break and adds dots, so the cut
    // at 508 is not visible here.
    EXPECT_EQ(result.error.rfind("[string \"error('first line')...\"]:1: first line", 0), 0u) << result.error;
}

TEST(BindPanic, UnprotectedErrorsBecomeErrorExceptions) {
    State lua;
    lua_pushstring(lua.Raw(), "raw failure");
    try {
        // No protected call is active, so Lua calls the panic handler, which throws. lua_error
        // itself does not return.
        lua_error(lua.Raw());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "lua: error: raw failure");
    }
    // The state is still usable after the panic.
    EXPECT_EQ(SafeScript(lua, "return 3").Get<int>(0), 3);
}

TEST_F(BindTest, TableAccessRunsMetamethodsInProtectedMode) {
    // The table is empty, so every ordinary read or write of a new key runs one of the failing
    // metamethods.
    ASSERT_EQ(Run("guarded = setmetatable({}, {__index = function() error('no reads') end,"
                  " __newindex = function() error('no writes') end})"),
              "");
    const Table guarded = globals.Get<Table>("guarded");
    EXPECT_THROW(guarded.Get<int>("x"), Error);
    EXPECT_THROW(guarded.Set("x", 1), Error);
    // A raw write bypasses __newindex. Once the key exists, the ordinary read below finds it and
    // does not call __index either.
    guarded.RawSet("x", 5);
    EXPECT_EQ(guarded.RawGet<int>("x"), 5);
    EXPECT_EQ(guarded.Get<int>("x"), 5);

    const Table t = lua.NewTable();
    t.Set(1, "one");
    t.Set("two", 2.5);
    // Only the key 1 counts toward the length; the key "two" shows up in Pairs, which finds both
    // entries.
    EXPECT_EQ(t.Length(), 1u);
    EXPECT_EQ(t.Get<std::string>(1), "one");
    EXPECT_DOUBLE_EQ(t.Get<double>("two"), 2.5);
    EXPECT_EQ(t.Get<std::optional<int>>("missing"), std::nullopt);
    EXPECT_EQ(t.Pairs().size(), 2u);
    const Table nested = t.GetOrCreateTable("inner");
    EXPECT_EQ(t.GetOrCreateTable("inner").Get<Object>("x").IsNil(), true);
    // Written through the first handle and read through a new one, which shows that both calls
    // gave the same table.
    nested.Set("x", 1);
    EXPECT_EQ(t.GetOrCreateTable("inner").Get<int>("x"), 1);
}

TEST(BindReference, ReferencesOutlivingTheStateAreInert) {
    // Declared outside the block so that both references are still there after the state has been
    // closed.
    Function f;
    Object o;
    {
        State lua;
        OpenLibraries(lua, {Library::kBase});
        f = SafeScript(lua, "return function() return 1 end").Get<Function>(0);
        o = SafeScript(lua, "return {}").Get<Object>(0);
        EXPECT_TRUE(f.StateOpen());
        // The copy has its own registry slot and gives it back at the end of the block, before the
        // state closes.
        Function copy = f;
        EXPECT_EQ(copy.Call().Get<int>(0), 1);
    }
    EXPECT_FALSE(f.StateOpen());
    // The closed flag is tested first, so this throws instead of using the freed state.
    EXPECT_THROW(f.Call(), Error);
    EXPECT_THROW(o.As<Table>(), Error);
    f.Reset();  // touches nothing
    // Assigning releases the old value, which after the close must not call Lua. The new empty
    // Object counts as false.
    o = Object();
    EXPECT_FALSE(o.Truthy());
}

// ---- arguments -------------------------------------------------------------------------------------

TEST_F(BindTest, IntegersMustBeExactAndAreTruncated) {
    globals.SetFunction("u8", [](std::uint8_t v) { return v; });
    globals.SetFunction("i32", [](std::int32_t v) { return v; });
    globals.SetFunction("u32", [](std::uint32_t v) { return v; });
    globals.SetFunction("u16", [](std::uint16_t v) { return v; });
    globals.SetFunction("real", [](double v) { return v; });
    globals.SetFunction("single", [](float v) { return v; });

    // Integers are cut to the low bits of the target: 256 becomes 0 in 8 bits, 0x11F keeps 0x1F,
    // -1 becomes 255, and 65537 in 16 bits becomes 1.
    EXPECT_EQ(Eval<int>("u8(255 + 1)"), 0);
    EXPECT_EQ(Eval<int>("u8(0x11F)"), 0x1F);
    EXPECT_EQ(Eval<int>("u8(-1)"), 255);
    EXPECT_EQ(Eval<int>("u16(65537)"), 1);
    EXPECT_EQ(Eval<lua_Integer>("u32(-1)"), 4294967295);
    // The low 32 bits of 0x100000005 are 5, and those of 0xFFFFFFFE read as a signed number are
    // -2.
    EXPECT_EQ(Eval<int>("i32(0x100000005)"), 5);
    EXPECT_EQ(Eval<int>("i32(0xFFFFFFFE)"), -2);
    EXPECT_DOUBLE_EQ(Eval<double>("real(3)"), 3.0);
    // 1e300 is beyond the range of float and arrives as infinity, not as an error.
    EXPECT_EQ(Eval<double>("single(1e300)"), std::numeric_limits<float>::infinity());

    // Lua keeps 3.0 as a float, and integer parameters refuse floats even when the value is whole.
    const std::string fractional = ErrorOf("return u8(3.0)");
    EXPECT_NE(fractional.find("stack index 1, expected number, received number: not a numeric type that fits "
                              "exactly an integer (number maybe has significant decimals)"),
              std::string::npos)
        << fractional;
    EXPECT_EQ(fractional.rfind("probe:1: ", 0), 0u) << fractional;  // the position of the calling line
    EXPECT_NE(fractional.find("(bad argument into 'unsigned char(unsigned char)')"), std::string::npos) << fractional;
    // Lua would turn '3' into a number in arithmetic; bound functions do not make that conversion.
    EXPECT_NE(ErrorOf("return u8('3')").find("expected number, received string: not a numeric type"),
              std::string::npos);
    // A missing argument is told apart from an explicit nil by the words "no value".
    EXPECT_NE(ErrorOf("return u8()").find("expected number, received no value"), std::string::npos);
    EXPECT_NE(ErrorOf("return real('1')").find("expected number, received string"), std::string::npos);
}

TEST_F(BindTest, StringsAndBooleansAreNotConverted) {
    globals.SetFunction("text", [](const std::string& s) { return s.size(); });
    globals.SetFunction("view", [](std::string_view s) { return std::string(s); });
    globals.SetFunction("cstr", [](const char* s) { return std::string(s); });
    globals.SetFunction("flag", [](bool b) { return !b; });
    // The doubled backslash leaves the escape to Lua, so the string is a, zero, b. A size of 3
    // shows that it is not cut at the zero.
    EXPECT_EQ(Eval<int>("text('a\\0b')"), 3);
    EXPECT_EQ(Eval<std::string>("view('xyz')"), "xyz");
    EXPECT_EQ(Eval<std::string>("cstr('abc')"), "abc");
    EXPECT_EQ(Eval<bool>("flag(false)"), true);
    // The number 42 is refused too, although Lua's own string functions would accept it.
    for (const char* call : {"text(42)", "view(nil)", "cstr({})"})
        EXPECT_NE(ErrorOf(std::string("return ") + call).find("expected string, received"), std::string::npos) << call;
    // In Lua 0 counts as true, so taking it for a boolean could surprise; only real booleans pass.
    EXPECT_NE(ErrorOf("return flag(0)").find("expected boolean, received number"), std::string::npos);
}

TEST_F(BindTest, OptionalInjectedAndCompoundValues) {
    // An absent or nil timeout uses 10, so timeout(1) is 1 * 100 + 10 = 110, and timeout(1, 40) is
    // 140.
    globals.SetFunction("timeout", [](int n, std::optional<double> to) { return n * 100 + (to ? *to : 10.0); });
    // The StateView is supplied by the binding and uses up no Lua argument, so the 4 in where(4)
    // becomes n.
    globals.SetFunction("where", [](StateView s, int n) { return s.Raw() != nullptr ? n : -1; });
    globals.SetFunction("either", [](bool b) -> std::variant<int, std::string> {
        if (b) return 1;
        return std::string("one");
    });
    globals.SetFunction("two", [] { return std::make_tuple(1, std::string("b")); });
    globals.SetFunction("maybe", [](bool b) { return b ? std::optional<int>(5) : std::nullopt; });
    globals.SetFunction("kind", [](Object o) { return o.TypeName(); });
    globals.SetFunction("field", [](Table t) { return t.Get<int>("x"); });
    globals.SetFunction("call", [](Function f) { return f.Call(3).Get<int>(0); });

    EXPECT_DOUBLE_EQ(Eval<double>("timeout(1)"), 110.0);
    EXPECT_DOUBLE_EQ(Eval<double>("timeout(1, nil)"), 110.0);
    EXPECT_DOUBLE_EQ(Eval<double>("timeout(1, 40)"), 140.0);
    // An optional parameter accepts nothing or nil, but a present value of the wrong type is still
    // an error.
    EXPECT_NE(ErrorOf("return timeout(1, 'x')").find("expected number, received string"), std::string::npos);
    EXPECT_EQ(Eval<int>("where(4)"), 4);
    EXPECT_EQ(Eval<std::string>("type(either(true)) .. type(either(false))"), "numberstring");
    // A tuple becomes separate results: the count is 2 and the second one is 'b', joined to "2b".
    EXPECT_EQ(Eval<std::string>("select('#', two()) .. select(2, two())"), "2b");
    EXPECT_EQ(Eval<std::string>("tostring(maybe(true)) .. tostring(maybe(false))"), "5nil");
    // An Object parameter takes whatever it is given, and a missing argument reads as nil.
    EXPECT_EQ(Eval<std::string>("kind() .. kind(1) .. kind({})"), "nilnumbertable");
    EXPECT_EQ(Eval<int>("field({x = 9})"), 9);
    EXPECT_NE(ErrorOf("return field(1)").find("expected table, received number"), std::string::npos);
    // Goes from Lua into C++ and back into Lua: the function is called with 3 and doubles it.
    EXPECT_EQ(Eval<int>("call(function(n) return n * 2 end)"), 6);
}

TEST_F(BindTest, OverloadsChooseByCountAndType) {
    // The optional parameter lets the last candidate match one argument as well as two.
    globals.SetFunction("pick", Overload([](lua_Integer) { return std::string("integer"); },
                                         [](const std::string&) { return std::string("string"); },
                                         [](lua_Integer, lua_Integer) { return std::string("two"); },
                                         [](bool, std::optional<int>) { return std::string("bool"); }));
    EXPECT_EQ(Eval<std::string>("pick(1)"), "integer");
    EXPECT_EQ(Eval<std::string>("pick('s')"), "string");
    EXPECT_EQ(Eval<std::string>("pick(1, 2)"), "two");
    EXPECT_EQ(Eval<std::string>("pick(true)"), "bool");
    EXPECT_EQ(Eval<std::string>("pick(true, 3)"), "bool");
    // 1.5 is no integer, and no candidate takes zero or three arguments. The call with 1 and 'x'
    // fits by count but not by type.
    for (const char* call : {"pick(1.5)", "pick()", "pick(1, 2, 3)", "pick({})", "pick(1, 'x')"}) {
        const std::string e = ErrorOf(std::string("return ") + call);
        EXPECT_EQ(e, "probe:1: sol: no matching function call takes this number of arguments and the specified types")
            << call;
    }
}

// ---- usertypes -------------------------------------------------------------------------------------

class UsertypeTest : public BindTest {
protected:
    UsertypeTest() {
        // Covers both kinds of method, member functions and lambdas that take the object, and both
        // writable and read-only fields.
        Usertype<Counter>(lua, globals, "Counter")
            .Method("add", &Counter::Add)
            .Method("get", &Counter::Get)
            .Method("twice", [](const Counter& c) { return c.value * 2; })
            .Field("label", &Counter::label)
            .Field("small", &Counter::small)
            .ReadOnlyField("value", &Counter::value)
            .Meta(MetaMethod::kToString, [](const Counter& c) { return "Counter(" + std::to_string(c.value) + ")"; });
        // The comparison operators are not named here; the binding finds them on the type itself.
        Usertype<Point>(lua, globals, "Point").Constructors<Point(), Point(int, int)>().Method("x", [](const Point& p) {
            return p.x;
        });
        Usertype<Opaque>(lua, globals, "Opaque").Method("value", [](const Opaque& o) { return o.value; });
        // Gives Lua a share of an object created in C++, the only way for these tests to obtain an
        // Opaque.
        globals.SetFunction("make_opaque", [](int v) { return std::make_shared<Opaque>(v); });
    }
};

TEST_F(UsertypeTest, MethodsFieldsAndConstructors) {
    // Eval puts "return" in front of its text, so several statements have to be wrapped in a
    // function that is called at once.
    EXPECT_EQ(Eval<int>("(function() local c = Counter.new(); c:add(2); c:add(3); return c:get() end)()"), 5);
    EXPECT_EQ(Eval<int>("(function() local c = Counter.new(); c:add(4); return c:twice() end)()"), 8);
    EXPECT_EQ(Eval<std::string>("tostring((function() local c = Counter.new(); c:add(1); return c end)())"),
              "Counter(1)");
    EXPECT_EQ(Eval<std::string>("(function() local c = Counter.new(); c.label = 'x'; return c.label end)()"), "x");
    // 257 does not fit in a byte; its low 8 bits are 1, the same rule as for arguments.
    EXPECT_EQ(Eval<int>("(function() local c = Counter.new(); c.small = 257; return c.small end)()"), 1);
    EXPECT_EQ(Eval<int>("Point.new(3, 4):x()"), 3);
    EXPECT_EQ(Eval<int>("Point.new():x()"), 0);
    // The registered constructors take zero or two arguments, so one argument matches neither.
    EXPECT_EQ(ErrorOf("Point.new(1)"),
              "probe:1: sol: no matching function call takes this number of arguments and the specified types");
    EXPECT_EQ(ErrorOf("Opaque.new()"), "probe:1: sol: cannot call this constructor (tagged as non-constructible)");
    EXPECT_EQ(Eval<int>("make_opaque(12):value()"), 12);
    // Reading an unknown name gives nil, while the next test shows that writing one fails.
    EXPECT_EQ(Eval<std::string>("tostring(Counter.new().nothing)"), "nil");
}

TEST_F(UsertypeTest, WritesToReadOnlyAndUnknownFieldsFail) {
    // A read-only field has its own message, different from that of a name which does not exist.
    EXPECT_EQ(ErrorOf("local c = Counter.new(); c.value = 3"),
              "probe:1: sol: cannot write to a sol::readonly variable");
    EXPECT_EQ(ErrorOf("local c = Counter.new(); c.other = 3"),
              "probe:1: sol: cannot set (new_index) into this object: no defined new_index operation on usertype");
    EXPECT_NE(ErrorOf("local c = Counter.new(); c.label = 3").find("expected string, received number"),
              std::string::npos);
}

TEST_F(UsertypeTest, SelfMustBeTheRightObject) {
    // Called with a dot instead of a colon, so no object is passed. An explicit nil gives the same
    // message.
    EXPECT_EQ(ErrorOf("local c = Counter.new(); c.add()"), std::string("probe:1: ") + message::kNilSelf);
    EXPECT_EQ(ErrorOf("local c = Counter.new(); c.add(nil, 1)"), std::string("probe:1: ") + message::kNilSelf);
    // A Point is a valid object of another type, so the message names both registered types.
    const std::string wrong = ErrorOf("local c = Counter.new(); c.add(Point.new(), 1)");
    EXPECT_NE(wrong.find("stack index 1, expected Counter, received Point: value at this index does not properly "
                         "reflect the desired type"),
              std::string::npos)
        << wrong;
    // A number is not an object at all and gets a different reason from the one for a wrong type.
    EXPECT_NE(ErrorOf("local c = Counter.new(); c.add(5, 1)").find("received number: value is not a valid userdata"),
              std::string::npos);
    // Swapping metatables through the debug library does not fool the type check.
    const std::string swapped =
        ErrorOf("local p = Point.new(1, 2); debug.setmetatable(p, getmetatable(Counter.new())); p:add(1)");
    EXPECT_NE(swapped.find("does not properly reflect the desired type"), std::string::npos) << swapped;
}

TEST_F(UsertypeTest, TheTypeTableTakesFurtherEntries) {
    Usertype<Buffer> buffers(lua, globals, "Buffers");
    // The type table is an ordinary table, so it can be the parent of an enumeration and of
    // another type.
    NewEnum(buffers.TypeTable(), "Kind", {{"Integer", 1}, {"Float", 2}});
    Usertype<View>(lua, buffers.TypeTable(), "View").NoConstructor();
    EXPECT_EQ(Eval<int>("Buffers.Kind.Float"), 2);
    // NoConstructor still leaves a function called new, which raises an error when called, so
    // scripts get a clear message instead of a call on nil.
    EXPECT_EQ(Eval<std::string>("type(Buffers.View.new)"), "function");
    // Buffer can be built without arguments, so it gets new although no constructor was listed.
    EXPECT_EQ(Eval<std::string>("type(Buffers.new())"), "userdata");
}

TEST_F(UsertypeTest, ComparisonOperatorsOfTheType) {
    EXPECT_TRUE(Eval<bool>("Point.new(1, 2) == Point.new(1, 2)"));
    EXPECT_FALSE(Eval<bool>("Point.new(1, 2) == Point.new(1, 3)"));
    // Comparing objects of different types gives false and does not raise an error.
    EXPECT_FALSE(Eval<bool>("Point.new(1, 2) == Counter.new()"));
    // Only x is compared, 1 against 2; the y values 9 and 0 point the other way. In the next line
    // x is equal, so <= holds.
    EXPECT_TRUE(Eval<bool>("Point.new(1, 9) < Point.new(2, 0)"));
    EXPECT_TRUE(Eval<bool>("Point.new(2, 9) <= Point.new(2, 0)"));
    // Counter has no ==: identity only.
    EXPECT_FALSE(Eval<bool>("Counter.new() == Counter.new()"));
    EXPECT_TRUE(Eval<bool>("(function() local c = Counter.new() return c == c end)()"));
}

TEST_F(UsertypeTest, ObjectsAreSharedWithCpp) {
    auto counter = std::make_shared<Counter>();
    globals.Set("shared", counter);
    ASSERT_EQ(Run("shared:add(7)"), "");
    EXPECT_EQ(counter->value, 7);
    EXPECT_EQ(globals.Get<std::shared_ptr<Counter>>("shared").get(), counter.get());
    EXPECT_TRUE(globals.Get<Object>("shared").Is<Counter>());
    EXPECT_FALSE(globals.Get<Object>("shared").Is<Point>());
    // One share is held here and one by Lua. The share returned by Get above was a temporary and
    // is gone again.
    EXPECT_EQ(counter.use_count(), 2);
    // Removing the global leaves the userdata unreachable, and the collection then finalizes it,
    // which drops Lua's share.
    ASSERT_EQ(Run("shared = nil; collectgarbage()"), "");
    EXPECT_EQ(counter.use_count(), 1);
}

TEST_F(UsertypeTest, AnObjectThatIsGoneGivesALuaError) {
    // An explicitly finalized object.
    const std::string finalized = ErrorOf("local c = Counter.new(); getmetatable(c).__gc(c); c:add(1)");
    EXPECT_NE(finalized.find("the object this value refers to no longer exists"), std::string::npos) << finalized;

    // A weakly held object whose owner released it.
    auto owner = std::make_shared<Counter>();
    // Lua gets only a weak pointer, so the lifetime of the object stays with owner.
    globals.Set("weak", std::weak_ptr<Counter>(owner));
    ASSERT_EQ(Run("weak:add(2)"), "");
    EXPECT_EQ(owner->value, 2);
    EXPECT_EQ(owner.use_count(), 1);  // Lua holds no share
    owner.reset();
    const std::string expired = ErrorOf("weak:add(1)");
    EXPECT_NE(expired.find("stack index 1, expected Counter, received Counter: the object this value refers to no "
                           "longer exists"),
              std::string::npos)
        << expired;
    // The type is recorded in the userdata, not in the object, so the name can still be told after
    // the object is gone.
    EXPECT_EQ(globals.Get<Object>("weak").TypeName(), "Counter");
    EXPECT_THROW(globals.Get<std::shared_ptr<Counter>>("weak"), Error);
}

TEST_F(UsertypeTest, AFunctionFinalizedThroughTheDebugLibraryRefusesToRun) {
    // The first upvalue of a bound function is the userdata with the stored C++ callable.
    // Finalizing it zeroes its magic number, and the call afterwards has to notice that.
    const std::string e = ErrorOf(
        "local f = Counter.new().add; local _, box = debug.getupvalue(f, 1);"
        " getmetatable(box).__gc(box); f(Counter.new(), 1)");
    EXPECT_NE(e.find("attempt to call a function that was destroyed"), std::string::npos) << e;
}

TEST_F(UsertypeTest, ACallKeepsItsObjectAliveWhenLuaDropsIt) {
    // The bound function runs Lua code that finalizes the object it is working on.
    Usertype<Buffer>(lua, globals, "Buffer").Method("poke", [](Buffer& b, Function f) {
        // The callback finalizes the userdata of b, so Lua's share is gone when this returns. The
        // running call must hold one of its own.
        f.Call();
        b.bytes.assign(1024, 7);  // still valid memory
        return b.bytes.size();
    });
    EXPECT_EQ(Eval<int>("(function() local b = Buffer.new(); return b:poke(function() getmetatable(b).__gc(b); "
                        "collectgarbage() end) end)()"),
              1024);
}

// ---- views, containers, enumerations ---------------------------------------------------------------

TEST_F(BindTest, DependentViewsKeepTheirOwnerAlive) {
    Usertype<Buffer>(lua, globals, "Buffer")
        .Constructors<Buffer()>()
        .Method("fill", [](Buffer& b, std::size_t n) { b.bytes.assign(n, 0xAB); })
        .Method("view", [](const std::shared_ptr<Buffer>& b) {
            // Ties the view to b, so the bytes it points at live at least as long as the view in
            // Lua.
            return Dependent(View{b->bytes.data(), b->bytes.size()}, b);
        });
    Usertype<View>(lua, globals, "View").NoConstructor().Method("sum", [](const View& v) {
        int sum = 0;
        for (std::size_t i = 0; i < v.size; ++i)
            sum += v.data[i];
        return sum;
    });
    // The view is stored in a global and the buffer's variable is cleared before collecting, so
    // only the view's share can keep the bytes. The second collection frees what the first one
    // finalized.
    ASSERT_EQ(Run("local b = Buffer.new(); b:fill(4096); v = b:view(); b = nil; collectgarbage(); collectgarbage()"),
              "");
    // 0xAB is 171, so the sum is 4096 * 171 = 700416; freed or reused memory would hardly give it.
    EXPECT_EQ(Eval<int>("v:sum()"), 4096 * 0xAB);
    // Finalizing the buffer's userdata explicitly does not free what the view points at either.
    EXPECT_EQ(Eval<int>("(function() local b = Buffer.new(); b:fill(8); local w = b:view(); getmetatable(b).__gc(b);"
                        " collectgarbage(); return w:sum() end)()"),
              8 * 0xAB);
}

TEST_F(BindTest, ContainersAreReadOnlyViews) {
    // Containers are returned by value, so Lua has to keep the vector alive for as long as the
    // script can reach it.
    globals.SetFunction("names", [] { return std::vector<std::string>{"a", "b", "c"}; });
    globals.SetFunction("matrix", [] { return std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4, 5, 6}}; });
    Usertype<Point>(lua, globals, "Point").Constructors<Point(int, int)>().Method("x", [](const Point& p) {
        return p.x;
    });
    globals.SetFunction("points", [] { return std::vector<Point>{{1, 0}, {2, 0}}; });
    globals.SetFunction("shared_points",
                        [] { return std::vector<std::shared_ptr<Point>>{std::make_shared<Point>(5, 0)}; });

    EXPECT_EQ(Eval<int>("#names()"), 3);
    EXPECT_EQ(Eval<std::string>("names()[1] .. names()[3]"), "ac");
    // Positions start at 1 as in Lua, so 0 and 4 are outside three elements. Both, and a name,
    // read as nil.
    EXPECT_EQ(Eval<std::string>("tostring(names()[0]) .. tostring(names()[4]) .. tostring(names().x)"), "nilnilnil");
    EXPECT_EQ(Eval<std::string>("(function() local s = '' for i, v in pairs(names()) do s = s .. i .. v end return s "
                                "end)()"),
              "1a2b3c");
    EXPECT_EQ(Eval<std::string>("(function() local s = '' for i, v in ipairs(names()) do s = s .. i .. v end return s "
                                "end)()"),
              "1a2b3c");
    // pairs walks the outer vector, so it counts the two rows and not the six numbers.
    EXPECT_EQ(Eval<int>("(function() local n = 0 for _ in pairs(matrix()) do n = n + 1 end return n end)()"), 2);
    // A row taken out of a collected matrix stays valid.
    EXPECT_EQ(Eval<int>("(function() local row = matrix()[2]; collectgarbage(); collectgarbage();"
                        " local s = 0 for c, v in pairs(row) do s = s + c * v end return s end)()"),
              1 * 4 + 2 * 5 + 3 * 6);
    // The vector is collected before the element is used, so the Point must keep its container
    // alive.
    EXPECT_EQ(Eval<int>("(function() local p = points()[2]; collectgarbage(); return p:x() end)()"), 2);
    // Elements held by shared pointer act as the objects they point to.
    EXPECT_EQ(Eval<int>("shared_points()[1]:x()"), 5);
    EXPECT_EQ(ErrorOf("names()[1] = 'z'"), "probe:1: cannot modify the elements of a read-only container");
    EXPECT_EQ(Eval<std::string>("(function() local s = '' for i = #names(), 1, -1 do s = s .. names()[i] end return s "
                                "end)()"),
              "cba");
}

// A scoped enumeration has no implicit conversion to integers, so it tests the typed form of
// NewEnum and of parameters.
enum class Color { kRed = 1, kGreen = 2 };

TEST_F(BindTest, EnumerationTablesAreReadOnly) {
    NewEnum(globals, "Errno", {{"io_error", 5}, {"timed_out", 110}});
    NewEnum<Color>(globals, "Color", {{"Red", Color::kRed}, {"Green", Color::kGreen}});
    globals.SetFunction("is_green", [](Color c) { return c == Color::kGreen; });
    EXPECT_EQ(Eval<int>("Errno.timed_out"), 110);
    EXPECT_EQ(ErrorOf("Errno.timed_out = 1"), "probe:1: sol: cannot modify the elements of an enumeration table");
    // New names are refused like existing ones, so scripts cannot extend the table either.
    EXPECT_EQ(ErrorOf("Errno.new_name = 1"), "probe:1: sol: cannot modify the elements of an enumeration table");
    EXPECT_EQ(Eval<int>("Errno.timed_out"), 110);
    // The loop sees the values through __pairs although the proxy is empty: 5 + 110 = 115.
    EXPECT_EQ(Eval<int>("(function() local n = 0 for k, v in pairs(Errno) do n = n + v end return n end)()"), 115);
    // The script passes the plain integer 2, which is converted back to Color for the call.
    EXPECT_TRUE(Eval<bool>("is_green(Color.Green)"));
    EXPECT_FALSE(Eval<bool>("is_green(Color.Red)"));
}

// ---- the state lock --------------------------------------------------------------------------------

TEST(BindStateLock, RecursiveForItsOwnerExclusiveForOthers) {
    StateLock lock;
    // Depth is 1 here; try_lock and LockUnless raise it to 3. Two unlocks leave it at 1, still
    // held, and the third one frees the lock.
    lock.lock();
    EXPECT_TRUE(lock.try_lock());
    EXPECT_TRUE(lock.LockUnless([] { return true; }));  // the owner is always let in again
    EXPECT_TRUE(lock.HeldByThisThread());
    std::thread([&] {
        EXPECT_FALSE(lock.try_lock());
        EXPECT_FALSE(lock.HeldByThisThread());
        lock.unlock();  // not the owner: changes nothing
    }).join();
    lock.unlock();
    lock.unlock();
    EXPECT_TRUE(lock.HeldByThisThread());
    lock.unlock();
    EXPECT_FALSE(lock.HeldByThisThread());
    // A new thread can take the lock now, which shows that it was really released and not merely
    // unowned by this thread.
    std::thread([&] {
        EXPECT_TRUE(lock.try_lock());
        lock.unlock();
    }).join();
}

TEST(BindStateLock, LockUnlessWaitsUntilFreeOrGivesUp) {
    StateLock lock;
    lock.lock();
    // Taken once the owner lets go.
    std::atomic<bool> stop{false};
    // Runs on its own thread, because the owner would be let in at once and never wait.
    auto waiter = std::async(std::launch::async, [&] {
        const bool taken = lock.LockUnless([&] { return stop.load(); });
        if (taken) lock.unlock();
        return taken;
    });
    // Still not ready after 20 ms, so the waiter is blocked by the lock held here.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    lock.unlock();
    EXPECT_TRUE(waiter.get());

    // Gives up when its condition turns true and the owner wakes it.
    lock.lock();
    waiter = std::async(std::launch::async, [&] { return lock.LockUnless([&] { return stop.load(); }); });
    // Set before Wake: the waiter tests its condition again only when woken, and would sleep on if
    // the change came afterwards.
    stop = true;
    lock.Wake();
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(lock.LockUnless([] { return true; }));  // the owner still enters (depth 2)

    // Gives up once the lock is closed, while plain lock() still works afterwards.
    stop = false;
    waiter = std::async(std::launch::async, [&] { return lock.LockUnless([&] { return stop.load(); }); });
    lock.Close();
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(lock.Closed());
    // Two unlocks, for the lock() and the LockUnless of this thread.
    lock.unlock();
    lock.unlock();
    // The lock is free now, yet a closed lock refuses. The empty function is allowed and means
    // that there is no further condition.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return lock.LockUnless({}); }).get());
    std::thread([&] {
        // Plain lock() ignores the closed mark, so code that must still enter the state can do so.
        lock.lock();
        lock.unlock();
    }).join();
}

TEST(BindStateLock, RegisteredWithItsState) {
    State lua;
    // The state data starts without a lock, so the getter gives null until one is set.
    EXPECT_EQ(GetStateLock(lua.Raw()), nullptr);
    auto lock = std::make_shared<StateLock>();
    SetStateLock(lua.Raw(), lock);
    EXPECT_EQ(GetStateLock(lua.Raw()), lock);
    // One share is held here and one by the state; the shares returned by the getter were
    // temporaries.
    EXPECT_EQ(lock.use_count(), 2);
}

TEST(BindStateLock, ReleasedWhenTheStateCloses) {
    auto lock = std::make_shared<StateLock>();
    {
        State lua;
        SetStateLock(lua.Raw(), lock);
    }
    // Closing the state resets its share explicitly in the finalizer, so only the one held here
    // remains.
    EXPECT_EQ(lock.use_count(), 1);
}

}  // namespace
