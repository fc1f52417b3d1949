#pragma once

// Our small binding layer over the Lua 5.4 C API: typed conversions with strict argument checks,
// usertypes, read-only enumeration tables and container views, stored references, protected calls
// with a traceback, and C++ exceptions turned into Lua errors at every C function boundary (the
// Lua library is built as C: its errors are longjmps, so no exception may cross its frames and no
// Lua error may be raised while C++ objects are alive in our frames).
//
// Objects handed to Lua live on the C++ heap behind shares: a userdata holds a share (or a weak
// reference) of its object, each call holds a share for its duration, and values that view other
// objects (byte views, container elements) hold shares of what they view. A userdata whose object
// is gone (collected, explicitly finalized, or an expired weak reference) gives a Lua error.
//
// Rules for code written on this layer:
//   - Bound functions reach Lua only through the layer (Table, Function, Object): those run Lua code
//     in protected mode. Raw API calls that can raise (lua_error, luaL_check*, lua_gettable with
//     metamethods) would longjmp over the bound function's C++ objects.
//   - A lua_State is not thread-safe: every entry, and every copy or release of a reference (Object,
//     Table, Function), happens on the thread that holds the state's lock.
//   - Lua's own allocation failures remain longjmps: an out-of-memory error raised while a bound
//     function pushes its results skips the destructors of that call's C++ locals (a leak, never a
//     dangling object, since objects are released through shares).

#include "velk/lua/bind/core.hpp"           // IWYU pragma: export
#include "velk/lua/bind/function.hpp"       // IWYU pragma: export
#include "velk/lua/bind/lock.hpp"           // IWYU pragma: export
#include "velk/lua/bind/reference.hpp"      // IWYU pragma: export
#include "velk/lua/bind/reference_inl.hpp"  // IWYU pragma: export
#include "velk/lua/bind/stack.hpp"          // IWYU pragma: export
#include "velk/lua/bind/state.hpp"          // IWYU pragma: export
#include "velk/lua/bind/usertype.hpp"       // IWYU pragma: export
