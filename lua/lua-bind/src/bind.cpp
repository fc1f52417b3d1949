/*
 * Connects C++ objects, functions and values to Lua through the Lua C API. A StateData box in the
 * registry holds what is shared per state: an open flag, an exception handler and a lock; its
 * finalizer clears the flag, and every Reference tests that flag before using the state.
 * CreateUsertype keeps one metatable per type in the registry under the address of its TypeTag,
 * and the metatable's closures send reads and writes to tables of methods, getters and setters.
 * Lua errors met by ProtectedCall, Load and SafeScript come back to C++ as Error or as a result.
 * NewState must create the StateData before anything else uses the state.
 */
#include "velk/lua/bind.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

namespace velk::lua::bind {
namespace {

// Registry keys (their addresses).
const char kStateDataKey = 0;
// The value is irrelevant: lua_rawsetp turns the address into a light userdata key, which cannot
// clash with string keys or with the integer slots of luaL_ref.
const char kCallableMetaKey = 0;
// Keys of the fallbacks inside the methods and setters tables of a usertype.
const char kIndexFallbackKey = 0;
// As light userdata, these keys can share a table with the names of members, because the
// dispatchers look up names as strings.
const char kNewIndexFallbackKey = 0;

// Lives in a userdata of the registry. The closed flag makes the finalizer harmless when it runs
// twice.
struct StateDataBox {
    detail::StateData data;
    bool closed = false;
};

// Runs when lua_close finalizes the box. It resets the members one by one and leaves the box
// itself readable, so GetStateData can still be called during the rest of the close.
int StateDataGc(lua_State* L) {
    auto* box = static_cast<StateDataBox*>(lua_touserdata(L, 1));
    if (box != nullptr && !box->closed) {
        box->closed = true;
        // The flag is cleared before this share of it is dropped: References hold shares of the
        // same atomic and must read false from now on. A Reference created after the reset gets a
        // null flag, which StateOpen also treats as closed.
        if (box->data.open) box->data.open->store(false);
        box->data.open.reset();
        box->data.lock.reset();
    }
    return 0;
}

// Must be the first part of the userdata's memory, since CallableGc and CallableAlive read it
// there without knowing the type stored behind it.
struct CallableHeader {
    std::uint64_t magic;
    void (*destroy)(void*) noexcept;
};

int CallableGc(lua_State* L) {
    // A script can reach __gc through the metatable and pass it anything, so type and size are
    // tested before the magic number is read.
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_rawlen(L, 1) < sizeof(CallableHeader)) return 0;
    auto* header = static_cast<CallableHeader*>(lua_touserdata(L, 1));
    if (header->magic != detail::kCallableMagic) return 0;
    header->magic = 0;  // a later call of this function (or of __gc) finds it destroyed
    header->destroy(header);
    return 0;
}

// Works for usertype objects and for containers. A payload that was already finalized, or a value
// that is no payload, is left alone.
int PayloadGc(lua_State* L) {
    detail::Payload* p = detail::ToPayload(L, 1);
    if (p == nullptr || p->destroyed) return 0;
    p->destroyed = true;
    // The share moves to a local after destroyed is set. The object's destructor may run Lua code
    // that reaches this payload again, and it then finds it destroyed and empty.
    std::shared_ptr<void> strong = std::move(p->strong);
    p->weak.reset();
    p->object = nullptr;
    try {
        strong.reset();
    } catch (...) {
        // A destructor that throws: the object is gone either way.
    }
    return 0;
}

// __index of usertype objects; upvalues: methods, getters. Only Lua API calls: a Lua error raised
// by a getter passes through this frame without skipping any C++ destructor.
int IndexDispatch(lua_State* L) {
    // Names are tried as method, then getter, then fallback. Other keys, such as the 1 in obj[1],
    // go directly to the fallback.
    if (lua_type(L, 2) == LUA_TSTRING) {
        lua_pushvalue(L, 2);
        // A method shadows a getter of the same name. It is returned unbound, so obj:add(2) passes
        // obj itself as the first argument.
        if (lua_rawget(L, lua_upvalueindex(1)) != LUA_TNIL) return 1;
        lua_pop(L, 1);
        lua_pushvalue(L, 2);
        if (lua_rawget(L, lua_upvalueindex(2)) != LUA_TNIL) {
            lua_pushvalue(L, 1);
            lua_call(L, 1, 1);
            return 1;
        }
        lua_pop(L, 1);
    }
    // Reached for keys that are not strings and for names found in neither table. The fallback
    // gets the object and the key.
    if (lua_rawgetp(L, lua_upvalueindex(1), &kIndexFallbackKey) != LUA_TNIL) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        lua_call(L, 2, 1);
        return 1;
    }
    // Reading an unknown name gives nil, while writing one without a fallback is an error in
    // NewIndexDispatch.
    lua_pushnil(L);
    return 1;
}

// __newindex of usertype objects; upvalue: setters (a function, or false for a read-only field).
int NewIndexDispatch(lua_State* L) {
    if (lua_type(L, 2) == LUA_TSTRING) {
        lua_pushvalue(L, 2);
        // The type of the entry decides: a function is a setter, a boolean marks a read-only
        // field, nil means that the name is unknown.
        const int type = lua_rawget(L, lua_upvalueindex(1));
        if (type == LUA_TFUNCTION) {
            lua_pushvalue(L, 1);
            lua_pushvalue(L, 3);
            lua_call(L, 2, 0);
            return 0;
        }
        // Without this marker a read-only name would look unknown and reach the fallback, which
        // might accept the write.
        if (type == LUA_TBOOLEAN) return luaL_error(L, "%s", message::kReadOnlyVariable);
        lua_pop(L, 1);
    }
    if (lua_rawgetp(L, lua_upvalueindex(1), &kNewIndexFallbackKey) != LUA_TNIL) {
        lua_pushvalue(L, 1);
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_call(L, 3, 0);
        return 0;
    }
    return luaL_error(L, "%s", message::kNoNewIndex);
}

// The proxy of an enumeration stays empty, so an assignment to an existing name lands here just as
// one to a new name does.
int EnumNewIndex(lua_State* L) { return luaL_error(L, "%s", message::kEnumReadOnly); }

int EnumNext(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // Exactly two slots remain: a missing key becomes nil, which makes lua_next start at the first
    // entry.
    lua_settop(L, 2);
    if (lua_next(L, 1) != 0) return 2;
    lua_pushnil(L);
    return 1;
}

// __pairs of an enumeration proxy; upvalue: the table of values.
int EnumPairs(lua_State* L) {
    // Returns the triple a generic for loop expects: iterator, table, first key. The loop then
    // walks the table of values, because the proxy has no entries of its own.
    lua_pushcfunction(L, &EnumNext);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushnil(L);
    return 3;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

const char* ModeText(LoadMode mode) noexcept {
    switch (mode) {
        case LoadMode::kText: return "t";
        case LoadMode::kBinary: return "b";
        case LoadMode::kTextOrBinary: return "bt";
    }
    // A value outside the enumeration is treated as text only, the mode that refuses binary
    // chunks.
    return "t";
}

// Reads the error value on top of the stack and leaves it there; the caller pops it.
std::string TopMessage(lua_State* L) {
    std::size_t len = 0;
    // The type is tested first because lua_tolstring would turn a number on the stack into a
    // string. Numbers, tables and nil therefore give the unknown-error text. The length keeps
    // embedded zeros.
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
    return text != nullptr ? std::string(text, len) : std::string(message::kUnknownError);
}

// Needs one free stack slot from the caller.
lua_State* MainThread(lua_State* L) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    return main != nullptr ? main : L;
}

}  // namespace

const char* ToString(CallStatus status) noexcept {
    switch (status) {
        case CallStatus::kOk: return "ok";
        case CallStatus::kYielded: return "yielded";
        case CallStatus::kRuntime: return "runtime";
        case CallStatus::kSyntax: return "syntax";
        case CallStatus::kMemory: return "memory";
        case CallStatus::kHandler: return "handler";
        case CallStatus::kFile: return "file";
    }
    // Load casts Lua's raw status to CallStatus, so a value without a case is possible and still
    // needs a text.
    return "unknown";
}

namespace detail {

// Recognizes a payload by its size and magic number and ignores the metatable, which the debug
// library can exchange. The size test comes first so that the magic is never read from a shorter
// block. A destroyed payload is still returned, so callers that use the object must test for that.
Payload* ToPayload(lua_State* L, int idx) noexcept {
    if (lua_type(L, idx) != LUA_TUSERDATA || lua_rawlen(L, idx) != sizeof(Payload)) return nullptr;
    auto* p = static_cast<Payload*>(lua_touserdata(L, idx));
    return p->magic == kPayloadMagic ? p : nullptr;
}

// Creates the box on first use. The returned reference points into userdata memory, which Lua does
// not move, and stays valid until the state closes.
StateData& GetStateData(lua_State* L) {
    CheckStack(L, 3);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kStateDataKey) == LUA_TUSERDATA &&
        lua_rawlen(L, -1) == sizeof(StateDataBox)) {
        auto* box = static_cast<StateDataBox*>(lua_touserdata(L, -1));
        lua_pop(L, 1);
        return box->data;
    }
    lua_pop(L, 1);
    // Allocated while the stack is back at its old height and no userdata exists, so running out
    // of memory here leaves the state as it was.
    auto open = std::make_shared<std::atomic<bool>>(true);
    void* mem = lua_newuserdatauv(L, sizeof(StateDataBox), 0);
    auto* box = new (mem) StateDataBox{StateData{nullptr, std::move(open), nullptr}, false};
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &StateDataGc);
    // Lua marks an object for finalization only if __gc is present when the metatable is set, so
    // this has to come before lua_setmetatable.
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // Anchors the box: up to here only the stack kept it from being collected.
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kStateDataKey);
    return box->data;
}

std::shared_ptr<std::atomic<bool>> OpenFlag(lua_State* L) { return GetStateData(L).open; }

// Looks for the name given at registration, stored as __name in the metatable, and falls back to
// the C++ name for types this state does not know.
std::string RegisteredName(lua_State* L, const TypeTag* tag) {
    StackGuard guard(L);
    CheckStack(L, 2);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, tag) == LUA_TTABLE) {
        lua_pushliteral(L, "__name");
        // The returned std::string is built before the guard leaves scope, so the text is copied
        // while Lua still holds it.
        if (lua_rawget(L, -2) == LUA_TSTRING) return lua_tostring(L, -1);
    }
    return Demangle(*tag->type);
}

// Payloads give their type's name even after the object is gone. Other values give Lua's own type
// name, and an index without a value gives "no value".
std::string TypeNameAt(lua_State* L, int idx) {
    if (const Payload* p = ToPayload(L, idx)) return RegisteredName(L, p->type);
    return lua_typename(L, lua_type(L, idx));
}

std::string Demangle(const std::type_info& type) {
    int status = 0;
    char* raw = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // If demangling fails, the mangled name is used, so the result is still a usable label.
    std::string name = (status == 0 && raw != nullptr) ? raw : type.name();
    // __cxa_demangle allocates with malloc, so the buffer goes to free; null is allowed there.
    std::free(raw);
    // Shortens the library's long spelling, so signatures in error messages read std::string.
    ReplaceAll(name, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string");
    ReplaceAll(name, "std::basic_string_view<char, std::char_traits<char> >", "std::string_view");
    return name;
}

// A result of "int" with parameters "int" and "bool" gives "int(int, bool)". With a count of zero
// it gives "int()" and params is not read.
std::string JoinSignature(const std::string& result, const std::string* params, std::size_t count) {
    std::string out = result + "(";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += params[i];
    }
    out += ")";
    return out;
}

// Reports a full stack as a C++ exception, so objects of the calling C++ frames are destroyed on
// the way out.
void CheckStack(lua_State* L, int extra) {
    if (lua_checkstack(L, extra) == 0) throw Error("Lua stack overflow");
}

// Builds the text and leaves it as one value on the stack; raising it is up to the caller.
// luaL_where puts the position of the calling Lua line in front, as in "probe:1: ".
void PushRaise(lua_State* L, std::string_view message) noexcept {
    luaL_where(L, 1);
    lua_pushlstring(L, message.data(), message.size());
    lua_concat(L, 2);
}

// Gives texts such as "stack index 1, expected number, received string: reason (bad argument into
// 'int(int)')". The reason and the signature are left out when empty.
void PushArgFailure(lua_State* L, const ArgFailure& failure) noexcept {
    try {
        std::string text = "stack index " + std::to_string(failure.index) + ", expected " + failure.expected +
                           ", received " + failure.received + ":";
        if (!failure.reason.empty()) text += " " + failure.reason;
        if (!failure.signature.empty()) text += " (bad argument into '" + failure.signature + "')";
        PushRaise(L, text);
    } catch (...) {
        // Building the long text may run out of memory, and no exception may leave a noexcept
        // function, so a literal stands in.
        PushRaise(L, "bad argument");
    }
}

void PushArgumentError(lua_State* L, const ArgumentError& refused) noexcept {
    try {
        PushRaise(L, "stack index " + std::to_string(refused.index) + ": " + refused.message);
    } catch (...) {
        PushRaise(L, "bad argument");
    }
}

// Leaves at least one value above the old top, whatever the handler does. No position is added to
// the description here.
void PushException(lua_State* L, const std::exception* e, std::string_view description) noexcept {
    const int top = lua_gettop(L);
    ExceptionHandler handler = nullptr;
    try {
        // Fetching the state data can throw; the default handler is then used.
        handler = GetStateData(L).exception_handler;
    } catch (...) {
    }
    if (handler == nullptr) handler = &DefaultExceptionHandler;
    int pushed = 0;
    try {
        pushed = handler(L, e, description);
    } catch (...) {
        pushed = 0;
    }
    // A handler that threw, claimed to push nothing or left the stack no higher is overruled: its
    // leftovers are removed and the plain description is pushed.
    if (pushed <= 0 || lua_gettop(L) <= top) {
        lua_settop(L, top);
        lua_pushlstring(L, description.data(), description.size());
    }
}

// Pushes the metatable, or throws with the stack as it was. The caller must have reserved one
// slot.
void PushRegisteredMetatable(lua_State* L, const TypeTag* tag) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, tag) == LUA_TTABLE) return;
    lua_pop(L, 1);
    throw Error("type '" + Demangle(*tag->type) + "' is not registered with this Lua state");
}

// Expects the metatable on top of the stack and replaces it with the new userdata.
Payload* NewPayloadUserdata(lua_State* L) {
    void* mem = lua_newuserdatauv(L, sizeof(Payload), 0);
    // The payload is constructed before the metatable is attached, so PayloadGc never sees raw
    // memory.
    auto* p = new (mem) Payload();
    lua_rotate(L, -2, 1);
    lua_setmetatable(L, -2);
    return p;
}

// With shown = 1 the text begins "lua: error: stack index 1, expected table"; with 0 the index is
// left out, which suits values that were not read from a numbered position.
std::string TypeCheckMessage(const ArgFailure& failure, int shown) {
    std::string text = "lua: error: ";
    if (shown > 0) text += "stack index " + std::to_string(shown) + ", ";
    text += "expected " + failure.expected + ", received " + failure.received;
    if (!failure.reason.empty()) text += ": " + failure.reason;
    return text;
}

// Builds the metatable once per state and then reuses it; either way it is left on top of the
// stack.
void PushCallableMetatable(lua_State* L) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kCallableMetaKey) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, &CallableGc);
    lua_setfield(L, -2, "__gc");
    lua_pushliteral(L, "function storage");
    lua_setfield(L, -2, "__name");
    // lua_rawsetp pops the value it stores, so a copy is pushed to leave one for the caller.
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kCallableMetaKey);
}

// CallableGc zeroes the magic number, so this tells a finalized function from a live one while the
// userdata's memory still exists.
bool CallableAlive(const void* box) noexcept {
    return static_cast<const CallableHeader*>(box)->magic == kCallableMagic;
}

// Written as a Lua C function so that it can run inside lua_pcall: lua_gettable may call an
// __index metamethod that raises an error.
int ProtectedGetField(lua_State* L) {
    lua_settop(L, 2);
    lua_gettable(L, 1);
    return 1;
}

int ProtectedSetField(lua_State* L) {
    lua_settop(L, 3);
    lua_settable(L, 1);
    return 0;
}

// Expects the function and its arguments on the stack. On failure those are gone, the error value
// is popped and its text is thrown as Error, without a traceback.
void ProtectedCall(lua_State* L, int nargs, int nresults) {
    if (lua_pcall(L, nargs, nresults, 0) != LUA_OK) {
        std::string text = TopMessage(L);
        lua_pop(L, 1);
        throw Error(text);
    }
}

// Leaves the metatable in the registry under tag and a separate type table in parent under name.
// The stack is restored at the end, and the returned Tables keep the five tables reachable.
UsertypeTables CreateUsertype(lua_State* L, const TypeTag* tag, const Table& parent, std::string_view name) {
    StackGuard guard(L);
    CheckStack(L, 10);
    parent.Push(L);
    if (lua_type(L, -1) != LUA_TTABLE) throw Error("usertypes must be registered in a table");
    // Positions are kept as absolute indices, because every later push would shift relative ones.
    const int parent_idx = lua_gettop(L);
    lua_createtable(L, 0, 8);
    const int mt = lua_gettop(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_setfield(L, mt, "__name");
    lua_pushcfunction(L, &PayloadGc);
    lua_setfield(L, mt, "__gc");
    lua_newtable(L);
    const int methods = lua_gettop(L);
    lua_newtable(L);
    const int getters = lua_gettop(L);
    lua_newtable(L);
    const int setters = lua_gettop(L);
    lua_pushvalue(L, methods);
    lua_pushvalue(L, getters);
    // The closure holds the tables themselves, so methods and getters added later through the
    // returned Tables take effect at once, also for existing objects.
    lua_pushcclosure(L, &IndexDispatch, 2);
    lua_setfield(L, mt, "__index");
    lua_pushvalue(L, setters);
    lua_pushcclosure(L, &NewIndexDispatch, 1);
    lua_setfield(L, mt, "__newindex");
    lua_pushvalue(L, mt);
    // Registering the same type again replaces this entry: new objects get the new metatable,
    // while existing ones keep theirs.
    lua_rawsetp(L, LUA_REGISTRYINDEX, tag);
    lua_newtable(L);
    const int type_table = lua_gettop(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushvalue(L, type_table);
    // A raw write, so a __newindex of the parent is not run and cannot raise an error here.
    lua_rawset(L, parent_idx);
    return UsertypeTables{Table(L, mt), Table(L, methods), Table(L, getters), Table(L, setters), Table(L, type_table)};
}

const char* MetaMethodName(MetaMethod m) noexcept {
    switch (m) {
        case MetaMethod::kToString: return "__tostring";
        case MetaMethod::kLength: return "__len";
        case MetaMethod::kEqual: return "__eq";
        case MetaMethod::kLessThan: return "__lt";
        case MetaMethod::kLessEqual: return "__le";
        case MetaMethod::kPairs: return "__pairs";
        case MetaMethod::kCall: return "__call";
        case MetaMethod::kConcat: return "__concat";
        case MetaMethod::kIndex: return "__index";
        case MetaMethod::kNewIndex: return "__newindex";
    }
    return "__unknown";
}

// Expects the fallback function on top of the stack of tables.metatable.State() and consumes it.
// The dispatch closures stay in place, so named members still come before the fallback.
void SetIndexFallback(const UsertypeTables& tables, bool new_index) {
    lua_State* L = tables.metatable.State();
    CheckStack(L, 2);
    (new_index ? tables.setters : tables.methods).Push(L);
    // Puts the function back above the table, since lua_rawsetp takes its value from the top.
    lua_rotate(L, -2, 1);
    lua_rawsetp(L, -2, new_index ? &kNewIndexFallbackKey : &kIndexFallbackKey);
    lua_pop(L, 1);
}

// Stores false under the name, which NewIndexDispatch reads as read-only. A setter already stored
// under that name is replaced.
void MarkReadOnly(const Table& setters, std::string_view name) {
    lua_State* L = setters.State();
    StackGuard guard(L);
    CheckStack(L, 3);
    setters.Push(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushboolean(L, 0);
    lua_rawset(L, -3);
}

int NonConstructible(lua_State* L) { return luaL_error(L, "%s", message::kNonConstructible); }

int ReadOnlyContainerNewIndex(lua_State* L) { return luaL_error(L, "%s", message::kReadOnlyContainer); }

// Leaves the metatable on the stack for the caller to complete, and also registers it under tag.
// Name lookups for these values therefore give "container".
void NewContainerMetatable(lua_State* L, const TypeTag* tag) {
    CheckStack(L, 3);
    lua_createtable(L, 0, 6);
    lua_pushliteral(L, "container");
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, &PayloadGc);
    lua_setfield(L, -2, "__gc");
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, tag);
}

}  // namespace detail

// A null handler brings the default back.
void SetExceptionHandler(lua_State* L, ExceptionHandler handler) {
    detail::GetStateData(L).exception_handler = handler;
}

ExceptionHandler GetExceptionHandler(lua_State* L) {
    ExceptionHandler handler = detail::GetStateData(L).exception_handler;
    return handler != nullptr ? handler : &DefaultExceptionHandler;
}

int DefaultExceptionHandler(lua_State* L, const std::exception*, std::string_view description) {
    lua_pushlstring(L, description.data(), description.size());
    return 1;
}

// Lua calls this for an error outside any protected call and aborts the program if it returns, so
// it leaves by throwing Error instead.
int DefaultPanicHandler(lua_State* L) {
    std::string text = message::kEmptyPanic;
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t len = 0;
        const char* s = lua_tolstring(L, -1, &len);
        text.assign(s, len);
    }
    // The text has been copied by now. Clearing the stack removes what the failed call left, so
    // the state can be used again.
    lua_settop(L, 0);
    throw Error("lua: error: " + text);
}

void SetPanicHandler(lua_State* L, lua_CFunction handler) {
    lua_atpanic(L, handler != nullptr ? handler : &DefaultPanicHandler);
}

// Serves as a message handler, which runs before the stack unwinds, so the failing functions still
// show. Level 1 leaves this handler itself out of the traceback.
int DefaultTracebackHandler(lua_State* L) {
    const char* text = lua_type(L, 1) == LUA_TSTRING ? lua_tostring(L, 1) : message::kUnknownError;
    luaL_traceback(L, L, text, 1);
    return 1;
}

// ---- StateView, references -------------------------------------------------------------------

Table StateView::Globals() const {
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 1);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    // The Table takes a registry reference of its own, so the guard may drop the stack copy.
    return Table(L_, -1);
}

Table StateView::Registry() const {
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 1);
    lua_pushvalue(L_, LUA_REGISTRYINDEX);
    return Table(L_, -1);
}

Table StateView::NewTable() const {
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 1);
    lua_newtable(L_);
    return Table(L_, -1);
}

Reference::Reference(lua_State* L, int idx) {
    detail::CheckStack(L, 2);
    idx = lua_absindex(L, idx);
    open_ = detail::OpenFlag(L);
    // A reference may outlive the coroutine that created it, so later calls go through the main
    // thread.
    L_ = MainThread(L);
    lua_pushvalue(L, idx);
    // luaL_ref pops the value and gives LUA_REFNIL for nil, which occupies no slot.
    ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
}

// Each copy gets its own registry slot, so each one can release its slot without affecting the
// others.
Reference::Reference(const Reference& other) : L_(other.L_), open_(other.open_) {
    if (other.ref_ == LUA_NOREF || other.ref_ == LUA_REFNIL || !other.StateOpen()) {
        // No slot is needed here: nil stays nil, and a copy made after the state closed is empty.
        ref_ = other.StateOpen() ? other.ref_ : LUA_NOREF;
        return;
    }
    detail::CheckStack(L_, 1);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, other.ref_);
    ref_ = luaL_ref(L_, LUA_REGISTRYINDEX);
}

// Takes over the slot without calling Lua, so it also works after the state has closed. The source
// is left empty.
Reference::Reference(Reference&& other) noexcept
    : L_(std::exchange(other.L_, nullptr)), ref_(std::exchange(other.ref_, LUA_NOREF)), open_(std::move(other.open_)) {}

Reference& Reference::operator=(const Reference& other) {
    if (this != &other) {
        // The copy is made first; if it throws, this reference keeps its old value.
        Reference copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Reference& Reference::operator=(Reference&& other) noexcept {
    // Without this test a self-move would release the slot it is about to keep.
    if (this != &other) {
        Reset();
        L_ = std::exchange(other.L_, nullptr);
        ref_ = std::exchange(other.ref_, LUA_NOREF);
        open_ = std::move(other.open_);
    }
    return *this;
}

Reference::~Reference() { Reset(); }

void Reference::Reset() noexcept {
    // After the close, L_ points to freed memory, so the slot is released only while the flag says
    // open.
    if (L_ != nullptr && ref_ != LUA_NOREF && ref_ != LUA_REFNIL && StateOpen())
        luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
    L_ = nullptr;
    ref_ = LUA_NOREF;
    open_.reset();
}

// Reads the shared flag and never follows L_, so it can be asked after the state is gone.
bool Reference::StateOpen() const noexcept { return L_ != nullptr && open_ && open_->load(); }

int Reference::Type() const {
    if (L_ == nullptr) return LUA_TNIL;
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::CheckStack(L_, 1);
    lua_rawgeti(L_, LUA_REGISTRYINDEX, ref_);
    const int type = lua_type(L_, -1);
    lua_pop(L_, 1);
    return type;
}

// L may be another thread of the same Lua state, since they share one registry. An empty or nil
// reference pushes nil before the open test, so it does not throw even after the close.
void Reference::Push(lua_State* L) const {
    detail::CheckStack(L, 1);
    if (L_ == nullptr || ref_ == LUA_NOREF || ref_ == LUA_REFNIL) {
        lua_pushnil(L);
        return;
    }
    if (!StateOpen()) throw Error("the Lua state is closed");
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref_);
}

std::string Object::TypeName() const {
    if (L_ == nullptr) return "nil";
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    Push(L_);
    return detail::TypeNameAt(L_, -1);
}

// Follows Lua's rule: nil and false are false, while 0 and the empty string are true.
bool Object::Truthy() const {
    if (L_ == nullptr) return false;
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    Push(L_);
    return lua_toboolean(L_, -1) != 0;
}

// Uses raw access, so metamethods are not run. An entry of that name which is not a table is
// replaced by a new one.
Table Table::GetOrCreateTable(std::string_view name) const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 4);
    Push(L_);
    if (lua_type(L_, -1) != LUA_TTABLE) throw Error("attempt to index a value that is not a table");
    lua_pushlstring(L_, name.data(), name.size());
    if (lua_rawget(L_, -2) == LUA_TTABLE) return Table(L_, -1);
    lua_pop(L_, 1);
    lua_newtable(L_);
    lua_pushlstring(L_, name.data(), name.size());
    lua_pushvalue(L_, -2);
    // The stack holds parent, new table, name and table copy, so the parent is at -4.
    lua_rawset(L_, -4);
    return Table(L_, -1);
}

std::size_t Table::Length() const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    Push(L_);
    if (lua_type(L_, -1) != LUA_TTABLE) throw Error("attempt to get the length of a value that is not a table");
    // The raw length ignores a __len metamethod.
    return static_cast<std::size_t>(lua_rawlen(L_, -1));
}

// Takes a snapshot: each key and value gets its own reference, so the caller may change the table
// while walking the result. A __pairs metamethod is ignored.
std::vector<std::pair<Object, Object>> Table::Pairs() const {
    if (!StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L_);
    detail::CheckStack(L_, 4);
    Push(L_);
    if (lua_type(L_, -1) != LUA_TTABLE) throw Error("attempt to traverse a value that is not a table");
    const int t = lua_gettop(L_);
    std::vector<std::pair<Object, Object>> out;
    lua_pushnil(L_);
    while (lua_next(L_, t) != 0) {
        out.emplace_back(Object(L_, -2), Object(L_, -1));
        // Removes only the value; lua_next needs the key to find the next entry.
        lua_pop(L_, 1);
    }
    return out;
}

// ---- chunks ---------------------------------------------------------------------------------

std::string DefaultChunkName(std::string_view code) {
    // Code of 600 characters gives its first 508 plus "...", 511 in all; code of exactly 508 stays
    // whole.
    constexpr std::size_t kMax = 508;
    if (code.size() <= kMax) return std::string(code);
    return std::string(code.substr(0, kMax)) + "...";
}

// Compiles without running. A syntax error or a refused binary chunk is returned in the result,
// not thrown.
LoadResult Load(StateView lua, std::string_view code, std::string_view chunk_name, LoadMode mode) {
    lua_State* L = lua.Raw();
    detail::StackGuard guard(L);
    detail::CheckStack(L, 2);
    const std::string name = chunk_name.empty() ? DefaultChunkName(code) : std::string(chunk_name);
    const int status = luaL_loadbufferx(L, code.data(), code.size(), name.c_str(), ModeText(mode));
    LoadResult result;
    // The cast relies on CallStatus having the numeric values of Lua's status codes.
    result.status = static_cast<CallStatus>(status);
    if (status == LUA_OK)
        result.function = Function(L, -1);
    else
        result.error = TopMessage(L);
    return result;
}

// Compiles and runs in one step and throws for a failure of either, with texts such as "sol:
// syntax error: chunk:1:" followed by Lua's message.
CallResult SafeScript(StateView lua, std::string_view code, std::string_view chunk_name, LoadMode mode) {
    LoadResult loaded = Load(lua, code, chunk_name, mode);
    if (!loaded.Ok()) throw Error(std::string("sol: ") + ToString(loaded.status) + " error: " + loaded.error);
    CallResult result = loaded.function.Call();
    if (!result.Ok()) throw Error(std::string("sol: ") + ToString(result.status) + " error: " + result.error);
    return result;
}

// ---- enumerations, libraries, state -----------------------------------------------------------

Table NewEnum(const Table& parent, std::string_view name,
              std::initializer_list<std::pair<std::string_view, lua_Integer>> values) {
    // A string_view need not end in a zero, but the other overload passes the names to
    // lua_setfield as C strings, so they are copied.
    std::vector<std::pair<std::string, lua_Integer>> v;
    v.reserve(values.size());
    for (const auto& [key, value] : values)
        v.emplace_back(std::string(key), value);
    return NewEnum(parent, name, v);
}

// The values go into a hidden table and the parent gets an empty proxy in front of it. If a name
// occurs twice, the last value wins.
Table NewEnum(const Table& parent, std::string_view name,
              const std::vector<std::pair<std::string, lua_Integer>>& values) {
    lua_State* L = parent.State();
    if (L == nullptr || !parent.StateOpen()) throw Error("the Lua state is closed");
    detail::StackGuard guard(L);
    detail::CheckStack(L, 8);
    parent.Push(L);
    if (lua_type(L, -1) != LUA_TTABLE) throw Error("enumerations must be registered in a table");
    const int parent_idx = lua_gettop(L);
    lua_createtable(L, 0, static_cast<int>(values.size()));
    const int table = lua_gettop(L);
    for (const auto& [key, value] : values) {
        lua_pushinteger(L, value);
        lua_setfield(L, table, key.c_str());
    }
    // The proxy has to stay empty: Lua calls __newindex only for absent keys, so a key stored here
    // could be overwritten.
    lua_newtable(L);
    const int proxy = lua_gettop(L);
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, table);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &EnumNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushvalue(L, table);
    lua_pushcclosure(L, &EnumPairs, 1);
    lua_setfield(L, -2, "__pairs");
    lua_setmetatable(L, proxy);
    lua_pushlstring(L, name.data(), name.size());
    lua_pushvalue(L, proxy);
    lua_rawset(L, parent_idx);
    return Table(L, proxy);
}

void OpenLibraries(StateView lua, std::initializer_list<Library> libraries) {
    lua_State* L = lua.Raw();
    detail::StackGuard guard(L);
    detail::CheckStack(L, 2);
    for (const Library lib : libraries) {
        const char* name = nullptr;
        lua_CFunction open = nullptr;
        switch (lib) {
            case Library::kBase:
                name = LUA_GNAME;
                open = &luaopen_base;
                break;
            case Library::kPackage:
                name = LUA_LOADLIBNAME;
                open = &luaopen_package;
                break;
            case Library::kCoroutine:
                name = LUA_COLIBNAME;
                open = &luaopen_coroutine;
                break;
            case Library::kString:
                name = LUA_STRLIBNAME;
                open = &luaopen_string;
                break;
            case Library::kTable:
                name = LUA_TABLIBNAME;
                open = &luaopen_table;
                break;
            case Library::kMath:
                name = LUA_MATHLIBNAME;
                open = &luaopen_math;
                break;
            case Library::kIo:
                name = LUA_IOLIBNAME;
                open = &luaopen_io;
                break;
            case Library::kOs:
                name = LUA_OSLIBNAME;
                open = &luaopen_os;
                break;
            case Library::kDebug:
                name = LUA_DBLIBNAME;
                open = &luaopen_debug;
                break;
            case Library::kUtf8:
                name = LUA_UTF8LIBNAME;
                open = &luaopen_utf8;
                break;
        }
        // Runs the opener unless the module is already loaded, and makes it a global as well. It
        // also pushes the module, hence the pop.
        luaL_requiref(L, name, open, 1);
        lua_pop(L, 1);
    }
}

namespace {
lua_State* NewState() {
    lua_State* L = luaL_newstate();
    if (L == nullptr) throw Error("cannot create a Lua state: not enough memory");
    // Installed before the first allocation of our own, so that a memory error there becomes an
    // exception and the state can be closed below.
    lua_atpanic(L, &DefaultPanicHandler);
    try {
        // Lua finalizes in reverse order of marking at the close, so creating this box first makes
        // it the last one finalized: destructors of other objects still find the state marked
        // open.
        detail::GetStateData(L);
    } catch (...) {
        lua_close(L);
        throw;
    }
    return L;
}
}  // namespace

State::State() : StateView(NewState()) {}

// Closing runs the finalizers, which release the shares held by Lua and mark surviving References
// as closed.
State::~State() { lua_close(Raw()); }

}  // namespace velk::lua::bind
