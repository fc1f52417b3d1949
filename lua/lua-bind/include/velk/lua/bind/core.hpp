#pragma once

// Basic pieces of the binding layer: the error type, call status, the per-state data (exception
// handler, liveness flag), the payload of our userdata and the sol2-compatible message texts.
// Include <velk/lua/bind.hpp>, not this header.

#include <lua.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

namespace velk::lua::bind {

class StateLock;

// The error of the binding layer: a Lua error raised outside any protected call (through the
// default panic handler), a failed SafeScript, a value of the wrong type read from Lua, a type that
// was never registered.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a bound function to refuse one of its arguments (index counted from 1, as Lua passes
// them): raised like the argument checks, as "stack index N: message" with the position of the
// calling Lua code, and not handed to the exception handler.
struct ArgumentError {
    int index;
    std::string message;
};

// Result of loading or calling a chunk; the values are Lua's own status codes.
enum class CallStatus : int {
    kOk = LUA_OK,
    kYielded = LUA_YIELD,
    kRuntime = LUA_ERRRUN,
    kSyntax = LUA_ERRSYNTAX,
    kMemory = LUA_ERRMEM,
    kHandler = LUA_ERRERR,
    kFile = LUA_ERRFILE,
};

// "ok", "yielded", "runtime", "syntax", "memory", "handler", "file".
const char* ToString(CallStatus status) noexcept;

// Called when a C++ exception leaves a bound function. `exception` is null for a thrown `const
// char*`, `std::string` or anything else; `description` is the exception's text (what(), the
// thrown text, or "caught (...) exception"). The handler pushes the Lua error value and returns
// the number of values pushed; the binding raises the topmost one as the Lua error.
using ExceptionHandler = int (*)(lua_State* L, const std::exception* exception, std::string_view description);

// Texts of the binding layer's own Lua errors, as scripts see them (sol2's wording).
namespace message {
inline constexpr const char* kNoMatchingOverload =
    "sol: no matching function call takes this number of arguments and the specified types";
inline constexpr const char* kNotExactInteger =
    "not a numeric type that fits exactly an integer (number maybe has significant decimals)";
inline constexpr const char* kNotNumeric = "not a numeric type";
inline constexpr const char* kEnumReadOnly = "sol: cannot modify the elements of an enumeration table";
inline constexpr const char* kNonConstructible = "sol: cannot call this constructor (tagged as non-constructible)";
inline constexpr const char* kReadOnlyVariable = "sol: cannot write to a sol::readonly variable";
inline constexpr const char* kNoNewIndex =
    "sol: cannot set (new_index) into this object: no defined new_index operation on usertype";
inline constexpr const char* kUnknownError = "An unknown error has triggered the default error handler";
inline constexpr const char* kCaughtUnknown = "caught (...) exception";
inline constexpr const char* kNilSelf =
    "sol: received nil for 'self' argument (use ':' for accessing member functions, make sure member "
    "variables are preceeded by the actual object with '.' syntax)";
inline constexpr const char* kNotUserdata = "value is not a valid userdata";
inline constexpr const char* kWrongUsertype = "value at this index does not properly reflect the desired type";
inline constexpr const char* kObjectGone = "the object this value refers to no longer exists";
inline constexpr const char* kReadOnlyContainer = "cannot modify the elements of a read-only container";
inline constexpr const char* kEmptyPanic = "An unexpectedly empty error message has been thrown on the Lua stack";
}  // namespace message

namespace detail {

// Identity of a bound C++ type: its address is the registry key of the type's metatable.
struct TypeTag {
    const std::type_info* type;
};
template <class T>
inline const TypeTag kTypeTag{&typeid(T)};

// Every userdata that holds a bound object starts with this record. The object lives on the C++
// heap and is reached through a share (or a weak reference) so that views and wrappers taken from
// it can keep it alive independently of Lua's collection order.
inline constexpr std::uint64_t kPayloadMagic = 0x564c4b2d42494e44ULL;   // "VLK-BIND"
inline constexpr std::uint64_t kCallableMagic = 0x564c4b2d43414c4cULL;  // "VLK-CALL"

struct Payload {
    std::uint64_t magic = kPayloadMagic;
    const TypeTag* type = nullptr;
    void* object = nullptr;  // the T*, valid while `strong` is set or `weak` has not expired
    std::shared_ptr<void> strong;
    std::weak_ptr<void> weak;
    bool is_weak = false;
    bool destroyed = false;  // set by __gc (or an explicit call of it)
};

// The payload of the value at idx, or null when it is not one of our object userdata.
Payload* ToPayload(lua_State* L, int idx) noexcept;

// Per-state data kept in the registry; created on first use, destroyed when the state closes.
struct StateData {
    ExceptionHandler exception_handler = nullptr;
    std::shared_ptr<std::atomic<bool>> open;
    std::shared_ptr<StateLock> lock;
};
StateData& GetStateData(lua_State* L);
// Shared flag that turns false when the state is closed (references check it before touching it).
std::shared_ptr<std::atomic<bool>> OpenFlag(lua_State* L);

// Name of the Lua type of the value at idx for messages: the registered name of our userdata
// ("MemSlab"), else Lua's type name ("number", "no value").
std::string TypeNameAt(lua_State* L, int idx);
// Registered Lua name of a bound type in this state, or "userdata".
std::string RegisteredName(lua_State* L, const TypeTag* tag);

std::string Demangle(const std::type_info& type);

// A bad argument: raised as "stack index N, expected E, received R: reason (bad argument into 'sig')".
struct ArgFailure {
    int index;
    std::string expected;
    std::string received;
    std::string reason;
    std::string signature;  // of the bound function, filled in on the way out
};
// A Lua error with this text, prefixed with the position of the calling Lua code.
struct RaiseError {
    std::string message;
};

// Pushes the error value for an exception (through the state's exception handler); never throws.
void PushException(lua_State* L, const std::exception* e, std::string_view description) noexcept;
// Pushes "<where>message"; never throws.
void PushRaise(lua_State* L, std::string_view message) noexcept;
void PushArgFailure(lua_State* L, const ArgFailure& failure) noexcept;
void PushArgumentError(lua_State* L, const ArgumentError& refused) noexcept;

// Runs fn(L) and turns whatever it throws into a Lua error value on the stack; returns the number
// of results, or -1 when the error value is on top of the stack.
template <class Fn>
int Guarded(lua_State* L, Fn&& fn) noexcept {
    try {
        return fn(L);
    } catch (const ArgFailure& failure) {
        PushArgFailure(L, failure);
    } catch (const RaiseError& raise) {
        PushRaise(L, raise.message);
    } catch (const ArgumentError& refused) {
        PushArgumentError(L, refused);
    } catch (const char* text) {
        PushException(L, nullptr, text != nullptr ? text : "");
    } catch (const std::string& text) {
        PushException(L, nullptr, text);
    } catch (const std::exception& e) {
        PushException(L, &e, e.what());
    } catch (...) {
        PushException(L, nullptr, message::kCaughtUnknown);
    }
    return -1;
}

// A lua_CFunction around a C++ function that may throw: no C++ object is alive when lua_error
// runs, and no exception ever reaches Lua's frames.
template <int (*Fn)(lua_State*)>
int SafeCFunction(lua_State* L) {
    const int n = Guarded(L, Fn);
    if (n < 0) return lua_error(L);
    return n;
}

// Restores the stack top when a C++ scope that pushed onto it ends.
class StackGuard {
public:
    explicit StackGuard(lua_State* L) noexcept : L_(L), top_(lua_gettop(L)) {}
    ~StackGuard() {
        if (lua_gettop(L_) > top_) lua_settop(L_, top_);
    }
    StackGuard(const StackGuard&) = delete;
    StackGuard& operator=(const StackGuard&) = delete;
    int Top() const noexcept { return top_; }

private:
    lua_State* L_;
    int top_;
};

void CheckStack(lua_State* L, int extra);

}  // namespace detail

// Installs the handler called when a C++ exception leaves a bound function (null restores the
// default, which pushes the description).
void SetExceptionHandler(lua_State* L, ExceptionHandler handler);
ExceptionHandler GetExceptionHandler(lua_State* L);
int DefaultExceptionHandler(lua_State* L, const std::exception* exception, std::string_view description);

// The default panic handler: a Lua error raised outside any protected call becomes an Error
// exception "lua: error: <message>". Only host code that uses the raw lua_State unprotected
// reaches it; every operation of the binding layer runs Lua code in protected mode.
int DefaultPanicHandler(lua_State* L);
void SetPanicHandler(lua_State* L, lua_CFunction handler);

// Message handler of protected calls: the error message (a non-string value becomes "An unknown
// error has triggered the default error handler") followed by a traceback from level 1.
int DefaultTracebackHandler(lua_State* L);

}  // namespace velk::lua::bind
