#pragma once

// C++ callables as Lua functions: single functions, overload sets, the trampoline that keeps C++
// exceptions out of Lua's frames. Include <velk/lua/bind.hpp>, not this header.

#include <array>
#include <functional>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velk/lua/bind/core.hpp"
#include "velk/lua/bind/stack.hpp"

namespace velk::lua::bind {

// A set of callables behind one Lua name. A call picks the first whose parameter count (trailing
// optional parameters may be left out) equals the number of arguments and whose parameter types
// all match; none matching raises "sol: no matching function call takes this number of arguments
// and the specified types".
template <class... F>
struct OverloadSet {
    std::tuple<F...> functions;
};
template <class... F>
OverloadSet<std::decay_t<F>...> Overload(F&&... functions) {
    return {{std::forward<F>(functions)...}};
}

namespace detail {

template <class... T>
struct TypeList {};

template <class R, class... A>
struct SignatureOf {
    using Result = R;
    using Args = TypeList<A...>;
};

template <class F, class = void>
struct CallTraits;
template <class R, class... A>
struct CallTraits<R (*)(A...)> : SignatureOf<R, A...> {};
template <class R, class... A>
struct CallTraits<R (*)(A...) noexcept> : SignatureOf<R, A...> {};
// Member functions: the object is the first parameter.
template <class R, class C, class... A>
struct CallTraits<R (C::*)(A...)> : SignatureOf<R, C&, A...> {};
template <class R, class C, class... A>
struct CallTraits<R (C::*)(A...) noexcept> : SignatureOf<R, C&, A...> {};
template <class R, class C, class... A>
struct CallTraits<R (C::*)(A...) const> : SignatureOf<R, const C&, A...> {};
template <class R, class C, class... A>
struct CallTraits<R (C::*)(A...) const noexcept> : SignatureOf<R, const C&, A...> {};

template <class M>
struct CallOperator;
template <class R, class C, class... A>
struct CallOperator<R (C::*)(A...)> : SignatureOf<R, A...> {};
template <class R, class C, class... A>
struct CallOperator<R (C::*)(A...) noexcept> : SignatureOf<R, A...> {};
template <class R, class C, class... A>
struct CallOperator<R (C::*)(A...) const> : SignatureOf<R, A...> {};
template <class R, class C, class... A>
struct CallOperator<R (C::*)(A...) const noexcept> : SignatureOf<R, A...> {};
// Lambdas and other function objects with one call operator.
template <class F>
struct CallTraits<F, std::void_t<decltype(&F::operator())>> : CallOperator<decltype(&F::operator())> {};

template <class P>
constexpr bool kTakesArgument = !Param<P>::kInjected;

std::string JoinSignature(const std::string& result, const std::string* params, std::size_t count);

// A bound single callable F; kMethod: argument 1 is the object (a nil there gets sol2's "use ':'" message).
template <class F, bool kMethod, class Args = typename CallTraits<F>::Args>
struct BoundCall;

template <class F, bool kMethod, class... P>
struct BoundCall<F, kMethod, TypeList<P...>> {
    using R = typename CallTraits<F>::Result;
    static constexpr std::size_t kCount = sizeof...(P);

    // Stack index of each parameter (0 for injected ones).
    static constexpr std::array<int, kCount> kIndex = [] {
        std::array<int, kCount> a{};
        int next = 1;
        std::size_t i = 0;
        ((a[i++] = kTakesArgument<P> ? next++ : 0), ...);
        return a;
    }();
    static constexpr int kArgs = (0 + ... + (kTakesArgument<P> ? 1 : 0));
    // Arguments that must be present: up to the last parameter that is not optional.
    static constexpr int kRequired = [] {
        int required = 0;
        int n = 0;
        ((kTakesArgument<P> ? (++n, (Param<P>::kOptional ? 0 : (required = n))) : 0), ...);
        return required;
    }();

    static std::string Signature() {
        std::string params[kCount > 0 ? kCount : 1];
        std::size_t n = 0;
        ((kTakesArgument<P> ? (params[n++] = Demangle(typeid(P)), 0) : 0), ...);
        return JoinSignature(Demangle(typeid(R)), params, n);
    }

    static bool Matches(lua_State* L) noexcept {
        const int nargs = lua_gettop(L);
        if (nargs < kRequired || nargs > kArgs) return false;
        bool ok = true;
        std::size_t i = 0;
        ((ok = ok && (!kTakesArgument<P> || kIndex[i] > nargs || Param<P>::Check(L, kIndex[i])), ++i), ...);
        return ok;
    }

    template <std::size_t... I>
    static std::tuple<typename Param<P>::Holder...> Holders([[maybe_unused]] lua_State* L,
                                                            std::index_sequence<I...>) try {
        return std::tuple<typename Param<P>::Holder...>{Param<P>::Get(L, kIndex[I])...};  // left to right
    } catch (ArgFailure& failure) {
        if (failure.signature.empty()) failure.signature = Signature();
        throw;
    }

    template <std::size_t... I>
    static int Invoke(lua_State* L, F& f, std::index_sequence<I...> seq) {
        if constexpr (kMethod && kArgs > 0) {
            if (lua_type(L, 1) <= LUA_TNIL) throw RaiseError{message::kNilSelf};
        }
        auto holders = Holders(L, seq);
        if constexpr (std::is_void_v<R>) {
            std::invoke(f, static_cast<P>(Param<P>::Pass(std::get<I>(holders)))...);
            return 0;
        } else {
            return Push(L, std::invoke(f, static_cast<P>(Param<P>::Pass(std::get<I>(holders)))...));
        }
    }

    static int Call(lua_State* L, F& f) { return Invoke(L, f, std::index_sequence_for<P...>{}); }
};

template <class F, bool kMethod>
struct Thunk {
    static int Call(lua_State* L, F& f) { return BoundCall<F, kMethod>::Call(L, f); }
};

template <bool kMethod, class... F>
struct Thunk<OverloadSet<F...>, kMethod> {
    template <std::size_t... I>
    static int Dispatch(lua_State* L, OverloadSet<F...>& set, std::index_sequence<I...>) {
        int results = 0;
        const bool found = ((BoundCall<F, kMethod>::Matches(L)
                                 ? (results = BoundCall<F, kMethod>::Call(L, std::get<I>(set.functions)), true)
                                 : false) ||
                            ...);
        if (!found) throw RaiseError{message::kNoMatchingOverload};
        return results;
    }
    static int Call(lua_State* L, OverloadSet<F...>& set) { return Dispatch(L, set, std::index_sequence_for<F...>{}); }
};

// Userdata that stores a callable; its __gc destroys it.
template <class F>
struct CallableBox {
    std::uint64_t magic = kCallableMagic;
    void (*destroy)(void*) noexcept;
    F fn;
};
void PushCallableMetatable(lua_State* L);
// False once the box was finalized (its __gc can be called explicitly through the debug library).
bool CallableAlive(const void* box) noexcept;

template <class F, bool kMethod>
int Trampoline(lua_State* L) {
    const int n = Guarded(L, [](lua_State* S) {
        auto* box = static_cast<CallableBox<F>*>(lua_touserdata(S, lua_upvalueindex(1)));
        if (box == nullptr || !CallableAlive(box)) throw RaiseError{"attempt to call a function that was destroyed"};
        return Thunk<F, kMethod>::Call(S, box->fn);
    });
    if (n < 0) return lua_error(L);  // nothing of C++ is alive in this frame
    return n;
}

// Pushes a Lua function that calls fn.
template <bool kMethod, class F>
void PushFunction(lua_State* L, F&& fn) {
    using D = std::decay_t<F>;
    using Box = CallableBox<D>;
    static_assert(alignof(Box) <= alignof(lua_Number) || alignof(Box) <= alignof(void*),
                  "callables bound to Lua must not need more than pointer alignment");
    CheckStack(L, 3);
    PushCallableMetatable(L);
    void* mem = lua_newuserdatauv(L, sizeof(Box), 0);
    auto* box = new (mem)
        Box{kCallableMagic, [](void* p) noexcept { static_cast<Box*>(p)->~Box(); }, std::forward<F>(fn)};
    (void)box;
    lua_rotate(L, -2, 1);
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, &Trampoline<D, kMethod>, 1);
}

}  // namespace detail
}  // namespace velk::lua::bind
