#pragma once

// The owning Lua state and the standard libraries. Include <velk/lua/bind.hpp>, not this header.

#include <initializer_list>

#include "velk/lua/bind/reference.hpp"

namespace velk::lua::bind {

enum class Library { kBase, kPackage, kCoroutine, kString, kTable, kMath, kIo, kOs, kDebug, kUtf8 };

// Opens the libraries and stores each in its global (the base library fills the globals table).
void OpenLibraries(StateView lua, std::initializer_list<Library> libraries);

// Owns a lua_State: created with the default panic handler (DefaultPanicHandler), closed on
// destruction (which collects every object Lua still holds).
class State : public StateView {
public:
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

}  // namespace velk::lua::bind
