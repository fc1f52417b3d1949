#pragma once

// Values of a Lua state held from C++: registry references (Object, Table, Function), and the
// results of loading and calling chunks. Include <velk/lua/bind.hpp>, not this header.
//
// A reference may be used and released only by the thread that currently owns the Lua state (the
// caller's lock). Once the state is closed a reference is inert: using it throws Error, releasing
// it touches nothing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/lua/bind/core.hpp"

namespace velk::lua::bind {

class Table;

// A non-owning view of a lua_State.
class StateView {
public:
    explicit StateView(lua_State* L) noexcept : L_(L) {}
    lua_State* Raw() const noexcept { return L_; }
    Table Globals() const;
    Table Registry() const;
    Table NewTable() const;

private:
    lua_State* L_;
};

class Reference {
public:
    Reference() noexcept = default;
    // References the value at idx of L's stack (the stack is not changed).
    Reference(lua_State* L, int idx);
    Reference(const Reference& other);
    Reference(Reference&& other) noexcept;
    Reference& operator=(const Reference& other);
    Reference& operator=(Reference&& other) noexcept;
    ~Reference();

    // Drops the reference (nothing happens once the state is closed).
    void Reset() noexcept;
    // True when a state is referenced and still open.
    bool StateOpen() const noexcept;
    // LUA_TNIL for an empty reference.
    int Type() const;
    bool IsNil() const { return Type() == LUA_TNIL; }
    // Pushes the value (nil for an empty reference) onto L, which must be a thread of the same state.
    void Push(lua_State* L) const;
    lua_State* State() const noexcept { return L_; }

protected:
    lua_State* L_ = nullptr;  // the main thread of the state
    int ref_ = LUA_NOREF;
    std::shared_ptr<std::atomic<bool>> open_;
};

// Any Lua value.
class Object : public Reference {
public:
    using Reference::Reference;
    Object() noexcept = default;
    explicit Object(Reference ref) noexcept : Reference(std::move(ref)) {}

    // Lua's name of the value's type ("nil", "number", "table", or a bound type's name).
    std::string TypeName() const;
    // nil and false are false, everything else is true.
    bool Truthy() const;
    // Whether the value converts to T by the argument rules of bound functions.
    template <class T>
    bool Is() const;
    // The value as T (a copy, or a share of a bound object); throws Error with a type-check message.
    template <class T>
    T As() const;
};

class Table : public Reference {
public:
    using Reference::Reference;
    Table() noexcept = default;

    // Field access honouring metamethods, run in protected mode: a Lua error there throws Error.
    template <class T, class K>
    T Get(const K& key) const;
    template <class K, class V>
    void Set(const K& key, V&& value) const;
    // Raw access (no metamethods).
    template <class T, class K>
    T RawGet(const K& key) const;
    template <class K, class V>
    void RawSet(const K& key, V&& value) const;

    // The table stored under name, or a new one stored there when the field holds no table.
    Table GetOrCreateTable(std::string_view name) const;
    // Binds a C++ callable (function, lambda, member function, Overload(...)) under name.
    template <class F>
    void SetFunction(std::string_view name, F&& fn) const;
    // Raw length (#) of the table.
    std::size_t Length() const;
    // A snapshot of the raw key/value pairs, in traversal order.
    std::vector<std::pair<Object, Object>> Pairs() const;
};

struct CallResult;

// A Lua function (or any callable value), called in protected mode with the default traceback
// message handler.
class Function : public Reference {
public:
    using Reference::Reference;
    Function() noexcept = default;

    template <class... Args>
    CallResult Call(Args&&... args) const;
};

struct CallResult {
    CallStatus status = CallStatus::kOk;
    std::string error;           // the error message (with traceback when the handler ran)
    std::vector<Object> values;  // the results of a successful call

    bool Ok() const noexcept { return status == CallStatus::kOk || status == CallStatus::kYielded; }
    // Result i as T; a missing result reads as nil. Throws Error on a type mismatch.
    template <class T>
    T Get(std::size_t i = 0) const;
};

enum class LoadMode {
    kText,          // "t": source text only
    kBinary,        // "b": precompiled chunks only
    kTextOrBinary,  // "bt"
};

struct LoadResult {
    CallStatus status = CallStatus::kOk;
    Function function;  // the loaded chunk when status is kOk
    std::string error;  // Lua's load message otherwise (no traceback)
    bool Ok() const noexcept { return status == CallStatus::kOk; }
};

// The chunk name given to a script without one: its first 508 characters, followed by "..." when
// it is longer (Lua shows it as [string "first line..."]).
std::string DefaultChunkName(std::string_view code);

// Loads a chunk; an empty chunk name selects DefaultChunkName(code). Text only unless asked:
// Lua does not verify precompiled chunks, so a crafted binary chunk can corrupt memory.
LoadResult Load(StateView lua, std::string_view code, std::string_view chunk_name = {},
                LoadMode mode = LoadMode::kText);

// Loads and runs a chunk in protected mode; throws Error "sol: <status> error: <message>" when it
// fails to load or raises an error. Returns the chunk's results.
CallResult SafeScript(StateView lua, std::string_view code, std::string_view chunk_name = {},
                      LoadMode mode = LoadMode::kText);

}  // namespace velk::lua::bind
