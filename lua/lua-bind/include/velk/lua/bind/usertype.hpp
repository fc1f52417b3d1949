#pragma once

// Usertypes, read-only enumeration tables, read-only container views and dependent objects.
// Include <velk/lua/bind.hpp>, not this header.

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "velk/lua/bind/function.hpp"
#include "velk/lua/bind/reference.hpp"
#include "velk/lua/bind/reference_inl.hpp"
#include "velk/lua/bind/stack.hpp"

namespace velk::lua::bind {

enum class MetaMethod {
    kToString,   // __tostring
    kLength,     // __len
    kEqual,      // __eq
    kLessThan,   // __lt
    kLessEqual,  // __le
    kPairs,      // __pairs
    kCall,       // __call
    kConcat,     // __concat
    kIndex,      // fallback for keys that are neither methods nor fields
    kNewIndex,   // fallback for assignments to keys that are not fields
};

// A value that views memory owned by another object: the returned share keeps `owner` alive as
// long as the value itself (for example a byte view of a buffer that Lua may collect first).
template <class T>
std::shared_ptr<T> Dependent(T value, std::shared_ptr<const void> owner) {
    struct Box {
        T value;
        std::shared_ptr<const void> owner;
    };
    auto box = std::make_shared<Box>(Box{std::move(value), std::move(owner)});
    return std::shared_ptr<T>(box, &box->value);
}

namespace detail {

struct UsertypeTables {
    Table metatable;
    Table methods;
    Table getters;
    Table setters;
    Table type_table;
};
// Creates the metatable of a type (registry key `tag`) and its Lua table parent[name].
UsertypeTables CreateUsertype(lua_State* L, const TypeTag* tag, const Table& parent, std::string_view name);
const char* MetaMethodName(MetaMethod m) noexcept;
void SetIndexFallback(const UsertypeTables& tables, bool new_index);  // pops the function on top
void MarkReadOnly(const Table& setters, std::string_view name);
int NonConstructible(lua_State* L);
int ReadOnlyContainerNewIndex(lua_State* L);

template <class T>
struct Factory;
template <class T, class... A>
struct Factory<T(A...)> {
    std::shared_ptr<T> operator()(A... args) const { return std::make_shared<T>(std::forward<A>(args)...); }
};

// ---- containers -------------------------------------------------------------------------------

template <class E>
constexpr bool kElementByValue = std::is_arithmetic_v<E> || std::is_enum_v<E> || StringLike<E> || RefType<E> ||
                                 IsSharedPtr<E>::value || IsWeakPtr<E>::value || IsOptional<E>::value;

template <class C>
int PushElement(lua_State* L, const std::shared_ptr<C>& container, std::size_t i) {
    using E = typename C::value_type;
    static_assert(!std::same_as<E, bool>, "std::vector<bool> cannot be viewed from Lua");
    E& element = (*container)[i];
    if constexpr (kElementByValue<E>)
        return Push(L, element);
    else
        return Push(L, std::shared_ptr<E>(container, &element));  // a view that keeps the container alive
}

template <class C>
int ContainerIndex(lua_State* L) {
    auto container = LockAt<C>(L, 1);
    if (lua_isinteger(L, 2) == 0) {
        lua_pushnil(L);
        return 1;
    }
    const lua_Integer k = lua_tointeger(L, 2);
    if (k < 1 || static_cast<std::size_t>(k) > container->size()) {
        lua_pushnil(L);
        return 1;
    }
    return PushElement(L, container, static_cast<std::size_t>(k - 1));
}

template <class C>
int ContainerLength(lua_State* L) {
    auto container = LockAt<C>(L, 1);
    lua_pushinteger(L, static_cast<lua_Integer>(container->size()));
    return 1;
}

template <class C>
int ContainerNext(lua_State* L) {
    auto container = LockAt<C>(L, 1);
    std::size_t next = 0;
    if (lua_isinteger(L, 2) != 0) {
        const lua_Integer k = lua_tointeger(L, 2);
        next = k < 0 ? container->size() : static_cast<std::size_t>(k);
    } else if (!Absent(L, 2)) {
        next = container->size();
    }
    if (next >= container->size()) {
        lua_pushnil(L);
        return 1;
    }
    lua_pushinteger(L, static_cast<lua_Integer>(next + 1));
    return 1 + PushElement(L, container, next);
}

template <class C>
int ContainerPairs(lua_State* L) {
    (void)LockAt<C>(L, 1);
    lua_pushcfunction(L, &SafeCFunction<&ContainerNext<C>>);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

// Leaves the new metatable on the stack.
void NewContainerMetatable(lua_State* L, const TypeTag* tag);
template <class C>
void CreateContainerMetatable(lua_State* L) {
    NewContainerMetatable(L, &kTypeTag<C>);
    lua_pushcfunction(L, &SafeCFunction<&ContainerIndex<C>>);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, &SafeCFunction<&ContainerLength<C>>);
    lua_setfield(L, -2, "__len");
    lua_pushcfunction(L, &SafeCFunction<&ContainerPairs<C>>);
    lua_setfield(L, -2, "__pairs");
    lua_pushcfunction(L, &ReadOnlyContainerNewIndex);
    lua_setfield(L, -2, "__newindex");
}

}  // namespace detail

// Registers T as a usertype named `name` in `parent` (parent[name] is the type's table, holding
// `new`). Objects of T pushed to Lua afterwards carry its metatable. Members:
//   - `new`: without a constructor declaration, T's default constructor when it has one, else the
//     non-constructible error; Constructors / Factories / NoConstructor replace it;
//   - methods (called with ':'), fields (read-write or read-only), metamethods;
//   - automatic: __gc, and __eq / __lt / __le when T has ==, <, <=.
// Registering T again in the same state replaces its metatable for objects pushed afterwards.
template <class T>
class Usertype {
public:
    Usertype(StateView lua, const Table& parent, std::string_view name)
        : L_(lua.Raw()), tables_(detail::CreateUsertype(lua.Raw(), &detail::kTypeTag<T>, parent, name)) {
        if constexpr (std::is_default_constructible_v<T>)
            Constructors<T()>();
        else
            NoConstructor();
        if constexpr (requires(const T& a, const T& b) { static_cast<bool>(a == b); }) {
            SetMeta("__eq", [](StateView s) {
                std::shared_ptr<T> a, b;
                return detail::TryLock(s.Raw(), 1, a) == detail::LockStatus::kOk &&
                       detail::TryLock(s.Raw(), 2, b) == detail::LockStatus::kOk && static_cast<bool>(*a == *b);
            });
        }
        if constexpr (requires(const T& a, const T& b) { static_cast<bool>(a < b); })
            SetMeta("__lt", [](const T& a, const T& b) { return static_cast<bool>(a < b); });
        if constexpr (requires(const T& a, const T& b) { static_cast<bool>(a <= b); })
            SetMeta("__le", [](const T& a, const T& b) { return static_cast<bool>(a <= b); });
    }

    // Constructor list, for example Constructors<T(std::size_t), T(std::string_view)>().
    template <class... Sig>
    Usertype& Constructors() {
        return Factories(detail::Factory<Sig>{}...);
    }
    // Functions that make the object (returning T or std::shared_ptr<T>), chosen as an overload set.
    template <class... F>
    Usertype& Factories(F&&... factories) {
        tables_.type_table.SetFunction("new", Overload(std::forward<F>(factories)...));
        return *this;
    }
    Usertype& NoConstructor() {
        detail::StackGuard guard(L_);
        tables_.type_table.Push(L_);
        lua_pushcfunction(L_, &detail::NonConstructible);
        lua_setfield(L_, -2, "new");
        return *this;
    }

    // A method: fn takes the object first (T&, const T&, std::shared_ptr<T>) or is a member function.
    template <class F>
    Usertype& Method(std::string_view name, F&& fn) {
        detail::StackGuard guard(L_);
        tables_.methods.Push(L_);
        lua_pushlstring(L_, name.data(), name.size());
        detail::PushFunction<true>(L_, std::forward<F>(fn));
        lua_rawset(L_, -3);
        return *this;
    }

    template <class M>
    Usertype& Field(std::string_view name, M T::*member) {
        AddGetter(name, member);
        detail::StackGuard guard(L_);
        tables_.setters.Push(L_);
        lua_pushlstring(L_, name.data(), name.size());
        detail::PushFunction<true>(L_, [member](T& self, M value) { self.*member = std::move(value); });
        lua_rawset(L_, -3);
        return *this;
    }
    // Writing raises "sol: cannot write to a sol::readonly variable".
    template <class M>
    Usertype& ReadOnlyField(std::string_view name, M T::*member) {
        AddGetter(name, member);
        detail::MarkReadOnly(tables_.setters, name);
        return *this;
    }

    template <class F>
    Usertype& Meta(MetaMethod m, F&& fn) {
        if (m == MetaMethod::kIndex || m == MetaMethod::kNewIndex) {
            detail::StackGuard guard(L_);
            detail::PushFunction<true>(L_, std::forward<F>(fn));
            detail::SetIndexFallback(tables_, m == MetaMethod::kNewIndex);
            return *this;
        }
        SetMeta(detail::MetaMethodName(m), std::forward<F>(fn));
        return *this;
    }

    // The type's Lua table (parent[name]); further entries may be stored there.
    const Table& TypeTable() const noexcept { return tables_.type_table; }

private:
    template <class M>
    void AddGetter(std::string_view name, M T::*member) {
        detail::StackGuard guard(L_);
        tables_.getters.Push(L_);
        lua_pushlstring(L_, name.data(), name.size());
        detail::PushFunction<true>(L_, [member](const T& self) -> M { return self.*member; });
        lua_rawset(L_, -3);
    }
    template <class F>
    void SetMeta(const char* name, F&& fn) {
        detail::StackGuard guard(L_);
        tables_.metatable.Push(L_);
        detail::PushFunction<true>(L_, std::forward<F>(fn));
        lua_setfield(L_, -2, name);
    }

    lua_State* L_;
    detail::UsertypeTables tables_;
};

// A read-only enumeration table parent[name] = {name = value, ...}: reading and pairs work,
// assigning raises "sol: cannot modify the elements of an enumeration table".
Table NewEnum(const Table& parent, std::string_view name,
              std::initializer_list<std::pair<std::string_view, lua_Integer>> values);
Table NewEnum(const Table& parent, std::string_view name,
              const std::vector<std::pair<std::string, lua_Integer>>& values);
template <class E>
requires std::is_enum_v<E> Table NewEnum(const Table& parent, std::string_view name,
                                         std::initializer_list<std::pair<std::string_view, E>> values) {
    std::vector<std::pair<std::string, lua_Integer>> v;
    v.reserve(values.size());
    for (const auto& [key, value] : values)
        v.emplace_back(std::string(key), static_cast<lua_Integer>(static_cast<std::underlying_type_t<E>>(value)));
    return NewEnum(parent, name, v);
}

}  // namespace velk::lua::bind
