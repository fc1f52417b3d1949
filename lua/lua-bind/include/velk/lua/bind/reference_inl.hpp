/*
 * Moves values between C++ and Lua through the stack of the referenced state's main thread. An
 * operation first checks that the state is still open, then pushes what it needs, lets Lua work on
 * it and converts the outcome to a C++ type. A stack guard restores the old top on return and on a
 * throw, after the result has been built. Get, Set and Call run Lua code in protected mode, while
 * the raw accessors and SetFunction work on the table directly and run no metamethods.
 */
#pragma once

// Template members of the reference types. Include <velk/lua/bind.hpp>, not this header.

#include "velk/lua/bind/function.hpp"
#include "velk/lua/bind/reference.hpp"
#include "velk/lua/bind/stack.hpp"

namespace velk::lua::bind {
namespace detail {
// Protected field access: (table, key) -> value, and (table, key, value).
int ProtectedGetField(lua_State* L);
int ProtectedSetField(lua_State* L);
// Runs the function at the top (below it nargs arguments) in protected mode without a message
// handler; throws Error with the Lua message when it fails. Leaves nresults values.
void ProtectedCall(lua_State* L, int nargs, int nresults);
}  // namespace detail

namespace detail {
// Reading an empty reference (no state): only types that accept nil succeed.
template <class T>
constexpr bool kAcceptsNil = IsOptional<T>::value || std::same_as<T, Object> || std::is_pointer_v<T>;
// The compile-time branch keeps T() out of types that reject nil, so these need no default
// constructor. A pointer becomes null, an optional or Object comes back empty, and an int throws.
template <class T>
T FromNil() {
    if constexpr (kAcceptsNil<T>)
        return T();
    else
        throw Error("lua: error: expected " + Demangle(typeid(T)) + ", received nil");
}
}  // namespace detail

template <class T>
bool Object::Is() const {
    // Must precede the open check: StateOpen() is also false for an empty reference, which counts
    // as nil here and not as a closed state.
    if (L_ == nullptr) return detail::kAcceptsNil<T>;
    if (!StateOpen()) return false;
    detail::StackGuard guard(L_);
    Push(L_);
    return detail::Param<T>::Check(L_, lua_gettop(L_));
}

template <class T>
T Object::As() const {
    if (L_ == nullptr) return detail::FromNil<T>();
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    Push(L_);
    return detail::ConvertAt<T>(L_, lua_gettop(L_), 0);
}

namespace detail {
// Result i of a call as T, named "stack index i + 1" in a type-check message.
template <class T>
T ConvertResult(const Object& value, std::size_t i) {
    if (value.State() == nullptr) return FromNil<T>();
    if (!value.StateOpen()) throw Error("the Lua state is closed");
    lua_State* L = value.State();
    StackGuard guard(L);
    value.Push(L);
    return ConvertAt<T>(L, lua_gettop(L), static_cast<int>(i) + 1);
}
}  // namespace detail

template <class T, class K>
T Table::Get(const K& key) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 4);
    // The function goes below its arguments, as a Lua call expects: function, table, key. The call
    // replaces all three with one value, which is then at the top.
    lua_pushcfunction(L_, &detail::ProtectedGetField);
    Push(L_);
    detail::PushOne(L_, key);
    detail::ProtectedCall(L_, 2, 1);
    return detail::ConvertAt<T>(L_, lua_gettop(L_), 0);
}

template <class K, class V>
void Table::Set(const K& key, V&& value) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 5);
    lua_pushcfunction(L_, &detail::ProtectedSetField);
    Push(L_);
    detail::PushOne(L_, key);
    detail::PushOne(L_, std::forward<V>(value));
    detail::ProtectedCall(L_, 3, 0);
}

template <class T, class K>
T Table::RawGet(const K& key) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 3);
    Push(L_);
    // lua_rawget does no type check of its own, so a reference to anything but a table has to be
    // stopped here.
    if (lua_type(L_, -1) != LUA_TTABLE) throw Error("attempt to index a value that is not a table");
    detail::PushOne(L_, key);
    lua_rawget(L_, -2);
    return detail::ConvertAt<T>(L_, lua_gettop(L_), 0);
}

template <class K, class V>
void Table::RawSet(const K& key, V&& value) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 4);
    Push(L_);
    if (lua_type(L_, -1) != LUA_TTABLE) throw Error("attempt to index a value that is not a table");
    detail::PushOne(L_, key);
    detail::PushOne(L_, std::forward<V>(value));
    // Table, key and value are the top three slots, so the table is at -3.
    lua_rawset(L_, -3);
}

template <class F>
void Table::SetFunction(std::string_view name, F&& fn) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 4);
    Push(L_);
    if (lua_type(L_, -1) != LUA_TTABLE) throw Error("attempt to index a value that is not a table");
    lua_pushlstring(L_, name.data(), name.size());
    // With false, a nil first argument gets the ordinary argument check, even for a member
    // function, and not the "use ':'" message.
    detail::PushFunction<false>(L_, std::forward<F>(fn));
    lua_rawset(L_, -3);
}

template <class... Args>
CallResult Function::Call(Args&&... args) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    lua_State* L = L_;
    detail::StackGuard guard(L);
    detail::CheckStack(L, static_cast<int>(sizeof...(Args)) + 4);
    lua_pushcfunction(L, &DefaultTracebackHandler);
    // An absolute index, since it must stay valid while the function and arguments are pushed
    // above it.
    const int handler = lua_gettop(L);
    Push(L);
    (detail::PushOne(L, std::forward<Args>(args)), ...);
    const int status = lua_pcall(L, static_cast<int>(sizeof...(Args)), LUA_MULTRET, handler);
    CallResult result;
    result.status = static_cast<CallStatus>(status);
    if (status == LUA_OK) {
        // The call removed the function and its arguments, so everything above the handler is a
        // result: with the handler at 5 and top at 8, slots 6 to 8 hold three values.
        const int top = lua_gettop(L);
        result.values.reserve(static_cast<std::size_t>(top - handler));
        for (int i = handler + 1; i <= top; ++i)
            result.values.emplace_back(L, i);
    } else {
        std::size_t len = 0;
        const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
        result.error = text != nullptr ? std::string(text, len) : std::string(message::kUnknownError);
    }
    return result;
}

template <class T>
T CallResult::Get(std::size_t i) const {
    // With two results, Get(2) is past the end and reads as nil: an empty optional, or an Error
    // for an int.
    if (i < values.size()) return detail::ConvertResult<T>(values[i], i);
    return detail::FromNil<T>();
}

}  // namespace velk::lua::bind
