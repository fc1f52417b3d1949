#pragma once

// Conversions between Lua values and C++ parameters and results. Include <velk/lua/bind.hpp>,
// not this header.
//
// Parameters (the argument checks are always on):
//   bool                       a Lua boolean
//   integers, enums            a Lua integer only (3.0 is refused), truncated to the type's width
//   float, double              a Lua number (float: out-of-range values become infinities)
//   std::string, string_view,  a Lua string only (numbers are not converted)
//   const char*
//   Object, Table, Function    any value, a table, a function
//   std::optional<X>           nil or absent, else X
//   StateView                  the calling state; takes no argument
//   T&, const T&, T, T*,       a userdata of the bound type T (T*: also nil); the object stays alive
//   std::shared_ptr<T>         for the call; an object that is gone gives a Lua error
// Results:
//   void, bool, integers, enums, floats, strings, Object/Table/Function, std::optional (nil when
//   empty), std::variant (the active alternative), std::tuple (several results),
//   std::shared_ptr<T> / std::weak_ptr<T> (a userdata sharing / watching the object; null: nil),
//   T by value (a new userdata owning a copy), std::vector<E> (a read-only container: indexing from
//   1, #, pairs, ipairs; elements that are objects are views that keep the container alive).

#include <cmath>
#include <concepts>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "velk/lua/bind/core.hpp"
#include "velk/lua/bind/reference.hpp"

namespace velk::lua::bind {
namespace detail {

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsWeakPtr : std::false_type {};
template <class T>
struct IsWeakPtr<std::weak_ptr<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};
template <class T>
struct IsTuple : std::false_type {};
template <class... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
template <class T>
concept Enum = std::is_enum_v<T>;
template <class T>
concept StringLike = std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
    std::same_as<T, const char*> || std::same_as<T, char*>;
template <class T>
concept RefType = std::derived_from<T, Reference>;
// A C++ class bound to Lua as a usertype (or a std::vector, bound as a container).
template <class T>
concept Bound = std::is_class_v<T> && !StringLike<T> && !RefType<T> && !IsSharedPtr<T>::value && !IsWeakPtr<T>::value &&
                !IsOptional<T>::value && !IsVariant<T>::value && !IsTuple<T>::value && !std::same_as<T, StateView>;

// ---- userdata -------------------------------------------------------------------------------

template <class C>
void CreateContainerMetatable(lua_State* L);  // usertype.hpp

// Pushes the metatable of T in this state; throws Error when T was never registered.
void PushRegisteredMetatable(lua_State* L, const TypeTag* tag);
template <class T>
void PushMetatable(lua_State* L) {
    if constexpr (IsVector<T>::value) {
        if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kTypeTag<T>) == LUA_TTABLE) return;
        lua_pop(L, 1);
        CreateContainerMetatable<T>(L);
    } else {
        PushRegisteredMetatable(L, &kTypeTag<T>);
    }
}

// Creates the userdata for a payload whose metatable is on top of the stack (replaced by the value).
Payload* NewPayloadUserdata(lua_State* L);

template <class T>
void PushShared(lua_State* L, std::shared_ptr<T> object) {
    if (!object) {
        lua_pushnil(L);
        return;
    }
    CheckStack(L, 3);
    PushMetatable<T>(L);
    Payload* p = NewPayloadUserdata(L);
    p->type = &kTypeTag<T>;
    p->object = static_cast<void*>(object.get());
    p->strong = std::move(object);
}

template <class T>
void PushWeak(lua_State* L, const std::weak_ptr<T>& weak) {
    std::shared_ptr<T> locked = weak.lock();
    if (!locked) {
        lua_pushnil(L);
        return;
    }
    CheckStack(L, 3);
    PushMetatable<T>(L);
    Payload* p = NewPayloadUserdata(L);
    p->type = &kTypeTag<T>;
    p->object = static_cast<void*>(locked.get());
    p->weak = weak;
    p->is_weak = true;
}

enum class LockStatus { kOk, kNotUserdata, kWrongType, kGone };

// A share of the object of the userdata at idx (also for weakly held objects that still exist).
template <class T>
LockStatus TryLock(lua_State* L, int idx, std::shared_ptr<T>& out) noexcept {
    Payload* p = ToPayload(L, idx);
    if (p == nullptr) return LockStatus::kNotUserdata;
    if (p->type != &kTypeTag<T>) return LockStatus::kWrongType;
    if (p->destroyed) return LockStatus::kGone;
    if (p->is_weak) {
        std::shared_ptr<void> locked = p->weak.lock();
        if (!locked) return LockStatus::kGone;
        out = std::shared_ptr<T>(std::move(locked), static_cast<T*>(p->object));
    } else {
        out = std::shared_ptr<T>(p->strong, static_cast<T*>(p->object));
    }
    return LockStatus::kOk;
}

template <class T>
ArgFailure LockFailure(lua_State* L, int idx, LockStatus status) {
    const char* reason = status == LockStatus::kNotUserdata ? message::kNotUserdata
                         : status == LockStatus::kWrongType ? message::kWrongUsertype
                                                            : message::kObjectGone;
    return ArgFailure{idx, RegisteredName(L, &kTypeTag<T>), TypeNameAt(L, idx), reason, {}};
}

template <class T>
std::shared_ptr<T> LockAt(lua_State* L, int idx) {
    std::shared_ptr<T> out;
    const LockStatus status = TryLock(L, idx, out);
    if (status != LockStatus::kOk) throw LockFailure<T>(L, idx, status);
    return out;
}

template <class T>
bool IsBoundAt(lua_State* L, int idx) noexcept {
    const Payload* p = ToPayload(L, idx);
    return p != nullptr && p->type == &kTypeTag<T>;
}

inline bool Absent(lua_State* L, int idx) noexcept { return lua_type(L, idx) <= LUA_TNIL; }

inline float ToFloat(lua_Number v) noexcept {
    if (std::isfinite(v) && std::fabs(v) > static_cast<lua_Number>(std::numeric_limits<float>::max()))
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// ---- parameters -----------------------------------------------------------------------------

// ParamImpl<U> for the decayed parameter type U: kInjected (takes no argument), kOptional (may be
// absent), Holder (kept for the call), Check (type test for overload selection), Get (converts or
// throws ArgFailure), Pass (what the function receives).
template <class U, class = void>
struct ParamImpl;

template <>
struct ParamImpl<StateView> {
    static constexpr bool kInjected = true;
    static constexpr bool kOptional = true;
    using Holder = StateView;
    static bool Check(lua_State*, int) noexcept { return true; }
    static Holder Get(lua_State* L, int) { return StateView(L); }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

struct ValueParam {
    static constexpr bool kInjected = false;
    static constexpr bool kOptional = false;
};

template <>
struct ParamImpl<bool> : ValueParam {
    using Holder = bool;
    static bool Check(lua_State* L, int idx) noexcept { return lua_type(L, idx) == LUA_TBOOLEAN; }
    static Holder Get(lua_State* L, int idx) {
        if (!Check(L, idx)) throw ArgFailure{idx, "boolean", TypeNameAt(L, idx), "", {}};
        return lua_toboolean(L, idx) != 0;
    }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

template <class U>
struct ParamImpl<U, std::enable_if_t<Integer<U> || Enum<U>>> : ValueParam {
    using Holder = U;
    static bool Check(lua_State* L, int idx) noexcept { return lua_isinteger(L, idx) != 0; }
    static Holder Get(lua_State* L, int idx) {
        if (!Check(L, idx)) {
            const bool number = lua_type(L, idx) == LUA_TNUMBER;
            throw ArgFailure{
                idx, "number", TypeNameAt(L, idx), number ? message::kNotExactInteger : message::kNotNumeric, {}};
        }
        // Truncation to the parameter's width (modulo 2^n), as the argument rules ask.
        if constexpr (Enum<U>)
            return static_cast<U>(static_cast<std::underlying_type_t<U>>(lua_tointeger(L, idx)));
        else
            return static_cast<U>(lua_tointeger(L, idx));
    }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

template <class U>
struct ParamImpl<U, std::enable_if_t<std::is_floating_point_v<U>>> : ValueParam {
    using Holder = U;
    static bool Check(lua_State* L, int idx) noexcept { return lua_type(L, idx) == LUA_TNUMBER; }
    static Holder Get(lua_State* L, int idx) {
        if (!Check(L, idx)) throw ArgFailure{idx, "number", TypeNameAt(L, idx), message::kNotNumeric, {}};
        const lua_Number v = lua_tonumber(L, idx);
        if constexpr (std::same_as<U, float>)
            return ToFloat(v);
        else
            return static_cast<U>(v);
    }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

template <class U>
struct ParamImpl<U, std::enable_if_t<StringLike<U>>> : ValueParam {
    static_assert(!std::same_as<U, char*>, "take strings as const char*, std::string or std::string_view");
    using Holder = U;
    static bool Check(lua_State* L, int idx) noexcept { return lua_type(L, idx) == LUA_TSTRING; }
    static Holder Get(lua_State* L, int idx) {
        if (!Check(L, idx)) throw ArgFailure{idx, "string", TypeNameAt(L, idx), "", {}};
        std::size_t len = 0;
        const char* s = lua_tolstring(L, idx, &len);
        if constexpr (std::same_as<U, const char*>)
            return s;
        else
            return U(s, len);
    }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

template <class U>
struct ParamImpl<U, std::enable_if_t<RefType<U>>> : ValueParam {
    using Holder = U;
    static constexpr bool kOptional = std::same_as<U, Object>;
    static constexpr int kLuaType = std::same_as<U, Table>      ? LUA_TTABLE
                                    : std::same_as<U, Function> ? LUA_TFUNCTION
                                                                : -2;
    static bool Check(lua_State* L, int idx) noexcept { return kLuaType == -2 || lua_type(L, idx) == kLuaType; }
    static Holder Get(lua_State* L, int idx) {
        if (!Check(L, idx)) {
            const char* expected = kLuaType == LUA_TTABLE ? "table" : "function";
            const char* reason = kLuaType == LUA_TTABLE ? "value is not a table" : "value is not a function";
            throw ArgFailure{idx, expected, TypeNameAt(L, idx), reason, {}};
        }
        if (idx > lua_gettop(L)) return U();
        return U(L, idx);
    }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

template <class X>
struct ParamImpl<std::optional<X>> : ValueParam {
    static constexpr bool kOptional = true;
    using Inner = ParamImpl<std::remove_cvref_t<X>>;
    using Holder = std::optional<X>;
    static bool Check(lua_State* L, int idx) noexcept { return Absent(L, idx) || Inner::Check(L, idx); }
    static Holder Get(lua_State* L, int idx) {
        if (Absent(L, idx)) return std::nullopt;
        auto inner = Inner::Get(L, idx);
        return Holder(std::in_place, static_cast<X>(Inner::Pass(inner)));
    }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

template <class U>
struct ParamImpl<U, std::enable_if_t<Bound<U>>> : ValueParam {
    using Holder = std::shared_ptr<U>;
    static bool Check(lua_State* L, int idx) noexcept { return IsBoundAt<U>(L, idx); }
    static Holder Get(lua_State* L, int idx) { return LockAt<U>(L, idx); }
    static U& Pass(Holder& h) noexcept { return *h; }
};

template <class X>
struct ParamImpl<std::shared_ptr<X>> : ValueParam {
    using U = std::remove_const_t<X>;
    static_assert(Bound<U>, "shared_ptr parameters must point to a bound type");
    using Holder = std::shared_ptr<U>;
    static bool Check(lua_State* L, int idx) noexcept { return IsBoundAt<U>(L, idx); }
    static Holder Get(lua_State* L, int idx) { return LockAt<U>(L, idx); }
    static Holder& Pass(Holder& h) noexcept { return h; }
};

// Pointer to a bound type: nil gives a null pointer.
template <class U>
struct PointerParam : ValueParam {
    static constexpr bool kOptional = true;
    using Holder = std::shared_ptr<U>;
    static bool Check(lua_State* L, int idx) noexcept { return Absent(L, idx) || IsBoundAt<U>(L, idx); }
    static Holder Get(lua_State* L, int idx) {
        if (Absent(L, idx)) return nullptr;
        return LockAt<U>(L, idx);
    }
    static U* Pass(Holder& h) noexcept { return h.get(); }
};

template <class P>
struct Param : ParamImpl<std::remove_cvref_t<P>> {
    static_assert(!(std::is_rvalue_reference_v<P> && Bound<std::remove_cvref_t<P>>),
                  "bound objects are owned by Lua: take them by reference, not by rvalue reference");
};
template <class U>
requires Bound<std::remove_const_t<U>>
struct Param<U*> : PointerParam<std::remove_const_t<U>> {
};
template <class U>
requires Bound<std::remove_const_t<U>>
struct Param<U* const> : PointerParam<std::remove_const_t<U>> {
};

// Converts the value at idx to T for C++ code (not a call argument): throws Error, whose message
// names the value as "stack index <shown>" when shown > 0.
std::string TypeCheckMessage(const ArgFailure& failure, int shown);
template <class T>
T ConvertAt(lua_State* L, int idx, int shown) {
    using P = Param<T>;
    static_assert(!P::kInjected && !std::is_reference_v<T>, "read values as value types or shared_ptr");
    try {
        auto holder = P::Get(L, idx);
        return static_cast<T>(P::Pass(holder));
    } catch (const ArgFailure& failure) {
        throw Error(TypeCheckMessage(failure, shown));
    }
}

// ---- results --------------------------------------------------------------------------------

template <class V>
int Push(lua_State* L, V&& value);

template <class Tuple, std::size_t... I>
int PushTuple(lua_State* L, Tuple&& t, std::index_sequence<I...>) {
    CheckStack(L, static_cast<int>(sizeof...(I)) + 3);
    int n = 0;
    ((n += Push(L, std::get<I>(std::forward<Tuple>(t)))), ...);  // left to right
    return n;
}

template <class V>
int Push(lua_State* L, V&& value) {
    using D = std::remove_cvref_t<V>;
    CheckStack(L, 1);
    if constexpr (std::same_as<D, bool>) {
        lua_pushboolean(L, value ? 1 : 0);
        return 1;
    } else if constexpr (Integer<D>) {
        lua_pushinteger(L, static_cast<lua_Integer>(value));
        return 1;
    } else if constexpr (Enum<D>) {
        lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::underlying_type_t<D>>(value)));
        return 1;
    } else if constexpr (std::is_floating_point_v<D>) {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        return 1;
    } else if constexpr (std::same_as<D, const char*> || std::same_as<D, char*>) {
        if (value == nullptr)
            lua_pushnil(L);
        else
            lua_pushstring(L, value);
        return 1;
    } else if constexpr (std::same_as<D, std::string> || std::same_as<D, std::string_view>) {
        lua_pushlstring(L, value.data(), value.size());
        return 1;
    } else if constexpr (std::is_array_v<D> && std::same_as<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
        lua_pushstring(L, value);
        return 1;
    } else if constexpr (std::same_as<D, std::nullptr_t> || std::same_as<D, std::nullopt_t>) {
        lua_pushnil(L);
        return 1;
    } else if constexpr (RefType<D>) {
        value.Push(L);
        return 1;
    } else if constexpr (IsOptional<D>::value) {
        if (!value.has_value()) {
            lua_pushnil(L);
            return 1;
        }
        return Push(L, *std::forward<V>(value));
    } else if constexpr (IsVariant<D>::value) {
        return std::visit([L](auto&& alt) { return Push(L, std::forward<decltype(alt)>(alt)); },
                          std::forward<V>(value));
    } else if constexpr (IsTuple<D>::value) {
        return PushTuple(L, std::forward<V>(value), std::make_index_sequence<std::tuple_size_v<D>>{});
    } else if constexpr (IsSharedPtr<D>::value) {
        using U = std::remove_const_t<typename D::element_type>;
        PushShared<U>(L, std::const_pointer_cast<U>(value));
        return 1;
    } else if constexpr (IsWeakPtr<D>::value) {
        using U = std::remove_const_t<typename D::element_type>;
        PushWeak<U>(L, std::const_pointer_cast<U>(value.lock()));
        return 1;
    } else if constexpr (std::is_pointer_v<D>) {
        static_assert(!std::is_pointer_v<D>,
                      "raw pointers cannot be handed to Lua: return a shared_ptr, a weak_ptr or a copy");
        return 0;
    } else if constexpr (Bound<D>) {
        PushShared<D>(L, std::make_shared<D>(std::forward<V>(value)));
        return 1;
    } else {
        static_assert(Bound<D>, "this type cannot be pushed to Lua");
        return 0;
    }
}

// Pushes exactly one value (nil for a value that pushes none).
template <class V>
void PushOne(lua_State* L, V&& value) {
    const int n = Push(L, std::forward<V>(value));
    if (n == 0) {
        lua_pushnil(L);
    } else if (n > 1) {
        lua_pop(L, n - 1);
    }
}

}  // namespace detail
}  // namespace velk::lua::bind
