/*
 * Builds the tables `Log` and `Std` in a Lua state and supplies the C++ functions behind them. A
 * `Log` call passes through LogAt to LuaLog, which asks Lua's own debug library for the caller's
 * position before handing the message to velk::log. `Std` is filled by one helper per group of
 * types, each given the same table, with the bit functions coming from bitmanip.cpp. Buffers are
 * held by shared_ptr, so that the views and iterators handed to scripts can share ownership of the
 * bytes. Exceptions reach LuaExceptionHandler, which logs them and turns them into Lua errors.
 */
#include "velk/lua/core.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "velk/log.hpp"

namespace velk::lua::core {

// Declared here by hand because core.hpp does not offer it; the parameter types must match the
// definition, or linking fails.
void AddBitmanipBindings(const bind::Table& std_table);  // bitmanip.cpp

namespace {

using impl::MemSlab;
using ByteSpan = std::span<std::uint8_t>;

// Logs msg with the source position of the Lua code that called the Log function.
void LuaLog(bind::StateView lua, int verbosity, const std::string& msg) {
    // Leaves before the stack lookup, so messages at a disabled verbosity cost no call into Lua.
    if (!velk::log::Enabled(verbosity)) return;
    std::string file = "unknown";
    lua_Integer line = 0;
    try {
        // Scripts may replace `debug`: every step is type-checked, and any failure keeps the defaults.
        const bind::Object debug = lua.Globals().RawGet<bind::Object>("debug");
        if (debug.Is<bind::Table>()) {
            const bind::Object getinfo = debug.As<bind::Table>().Get<bind::Object>("getinfo");
            if (getinfo.Is<bind::Function>()) {
                // Level 2: the Lua function that called the Log function.
                const bind::CallResult info = getinfo.As<bind::Function>().Call(2, "Sl");
                // getinfo returns nil when the stack has no such level, for example when no
                // function called the Log function, so the result must be checked for being a
                // table.
                if (info.Ok() && !info.values.empty() && info.values[0].Is<bind::Table>()) {
                    const auto record = info.values[0].As<bind::Table>();
                    const bind::Object src = record.RawGet<bind::Object>("short_src");
                    const bind::Object current = record.RawGet<bind::Object>("currentline");
                    // Both fields are taken together or not at all, so a file name is never paired
                    // with a default line.
                    if (src.Is<std::string>() && current.Is<lua_Integer>()) {
                        file = src.As<std::string>();  // copied before the Lua values are released
                        line = current.As<lua_Integer>();
                    }
                }
            }
        }
    } catch (const std::exception&) {
        // Reset both, as the exception may have come after file was already assigned.
        file = "unknown";
        line = 0;
    }
    const unsigned line_number = line < 0 || line > std::numeric_limits<unsigned>::max() ? 0u
                                                                                         : static_cast<unsigned>(line);
    // The message goes through "%s" so that percent signs written by a script are not taken as
    // format directives. As a C string, it ends at its first zero byte.
    velk::log::Log(verbosity, file.c_str(), line_number, "%s", msg.c_str());
}

// Making the verbosity a template argument gives each level its own plain function with the same
// signature, so AddLogging can bind them by address without captured state.
template <int kVerbosity>
void LogAt(bind::StateView lua, const std::string& msg) {
    LuaLog(lua, kVerbosity, msg);
}

// Blocks the calling thread, and with it the script. The time is split into whole seconds and
// nanoseconds: 2.5 gives tv_sec 2 and tv_nsec 500000000.
void Sleep(double seconds) {
    if (!(seconds > 0)) return;  // also NaN
    timespec ts{};
    // Converting a double beyond time_t's range is undefined, so such values, infinity included,
    // are cut to the longest time that fits.
    if (seconds >= static_cast<double>(std::numeric_limits<std::time_t>::max())) {
        ts.tv_sec = std::numeric_limits<std::time_t>::max();
    } else {
        const double whole = std::trunc(seconds);
        ts.tv_sec = static_cast<std::time_t>(whole);
        ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
        // nanosleep rejects larger values with EINVAL, which would end the sleep at once; the cap
        // guards against rounding in the multiplication.
        if (ts.tv_nsec > 999'999'999) ts.tv_nsec = 999'999'999;
    }
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
    // round sleeps only for what is left. Other errors end the loop.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Pairs the key scripts see in `Std.Errc` with its enumerator; AddErrorCode walks the table to
// build the enum.
struct ErrcName {
    const char* name;
    std::errc value;
};

// Every enumerator of std::errc under its standard name.
constexpr ErrcName kErrcNames[] = {
    {"address_family_not_supported", std::errc::address_family_not_supported},
    {"address_in_use", std::errc::address_in_use},
    {"address_not_available", std::errc::address_not_available},
    {"already_connected", std::errc::already_connected},
    {"argument_list_too_long", std::errc::argument_list_too_long},
    {"argument_out_of_domain", std::errc::argument_out_of_domain},
    {"bad_address", std::errc::bad_address},
    {"bad_file_descriptor", std::errc::bad_file_descriptor},
    {"bad_message", std::errc::bad_message},
    {"broken_pipe", std::errc::broken_pipe},
    {"connection_aborted", std::errc::connection_aborted},
    {"connection_already_in_progress", std::errc::connection_already_in_progress},
    {"connection_refused", std::errc::connection_refused},
    {"connection_reset", std::errc::connection_reset},
    {"cross_device_link", std::errc::cross_device_link},
    {"destination_address_required", std::errc::destination_address_required},
    {"device_or_resource_busy", std::errc::device_or_resource_busy},
    {"directory_not_empty", std::errc::directory_not_empty},
    {"executable_format_error", std::errc::executable_format_error},
    {"file_exists", std::errc::file_exists},
    {"file_too_large", std::errc::file_too_large},
    {"filename_too_long", std::errc::filename_too_long},
    {"function_not_supported", std::errc::function_not_supported},
    {"host_unreachable", std::errc::host_unreachable},
    {"identifier_removed", std::errc::identifier_removed},
    {"illegal_byte_sequence", std::errc::illegal_byte_sequence},
    {"inappropriate_io_control_operation", std::errc::inappropriate_io_control_operation},
    {"interrupted", std::errc::interrupted},
    {"invalid_argument", std::errc::invalid_argument},
    {"invalid_seek", std::errc::invalid_seek},
    {"io_error", std::errc::io_error},
    {"is_a_directory", std::errc::is_a_directory},
    {"message_size", std::errc::message_size},
    {"network_down", std::errc::network_down},
    {"network_reset", std::errc::network_reset},
    {"network_unreachable", std::errc::network_unreachable},
    {"no_buffer_space", std::errc::no_buffer_space},
    {"no_child_process", std::errc::no_child_process},
    {"no_link", std::errc::no_link},
    {"no_lock_available", std::errc::no_lock_available},
    {"no_message_available", std::errc::no_message_available},
    {"no_message", std::errc::no_message},
    {"no_protocol_option", std::errc::no_protocol_option},
    {"no_space_on_device", std::errc::no_space_on_device},
    {"no_stream_resources", std::errc::no_stream_resources},
    {"no_such_device_or_address", std::errc::no_such_device_or_address},
    {"no_such_device", std::errc::no_such_device},
    {"no_such_file_or_directory", std::errc::no_such_file_or_directory},
    {"no_such_process", std::errc::no_such_process},
    {"not_a_directory", std::errc::not_a_directory},
    {"not_a_socket", std::errc::not_a_socket},
    {"not_a_stream", std::errc::not_a_stream},
    {"not_connected", std::errc::not_connected},
    {"not_enough_memory", std::errc::not_enough_memory},
    {"not_supported", std::errc::not_supported},
    {"operation_canceled", std::errc::operation_canceled},
    {"operation_in_progress", std::errc::operation_in_progress},
    {"operation_not_permitted", std::errc::operation_not_permitted},
    {"operation_not_supported", std::errc::operation_not_supported},
    {"operation_would_block", std::errc::operation_would_block},
    {"owner_dead", std::errc::owner_dead},
    {"permission_denied", std::errc::permission_denied},
    {"protocol_error", std::errc::protocol_error},
    {"protocol_not_supported", std::errc::protocol_not_supported},
    {"read_only_file_system", std::errc::read_only_file_system},
    {"resource_deadlock_would_occur", std::errc::resource_deadlock_would_occur},
    {"resource_unavailable_try_again", std::errc::resource_unavailable_try_again},
    {"result_out_of_range", std::errc::result_out_of_range},
    {"state_not_recoverable", std::errc::state_not_recoverable},
    {"stream_timeout", std::errc::stream_timeout},
    {"text_file_busy", std::errc::text_file_busy},
    {"timed_out", std::errc::timed_out},
    {"too_many_files_open_in_system", std::errc::too_many_files_open_in_system},
    {"too_many_files_open", std::errc::too_many_files_open},
    {"too_many_links", std::errc::too_many_links},
    {"too_many_symbolic_link_levels", std::errc::too_many_symbolic_link_levels},
    {"value_too_large", std::errc::value_too_large},
    {"wrong_protocol_type", std::errc::wrong_protocol_type},
};
// Stops the build when the table gains or loses an entry without this count being changed; it does
// not notice a name paired with the wrong value.
static_assert(std::size(kErrcNames) == 78);

// Registers std::filesystem::path as `Std.FilePath`. Length and indexing work on the bytes of the
// native string, so a UTF-8 character outside ASCII takes several positions.
void AddFilePath(bind::StateView lua, const bind::Table& std_table) {
    using Path = std::filesystem::path;
    bind::Usertype<Path>(lua, std_table, "FilePath")
        .Constructors<Path(const std::string&)>()
        .Meta(bind::MetaMethod::kToString, [](const Path& p) { return p.native(); })
        .Meta(bind::MetaMethod::kLength, [](const Path& p) { return p.native().size(); })
        // p[i]: the character at position i counted from 1; other keys read as nil.
        .Meta(bind::MetaMethod::kIndex, [](const Path& p, const bind::Object& key) -> std::optional<std::string> {
            if (!key.Is<lua_Integer>()) return std::nullopt;
            // Turns Lua's count from 1 into an offset from 0: for "ab", i = 2 gives pos 1 and "b".
            // Zero and negative keys become huge unsigned numbers, which at() then refuses.
            const std::size_t pos = static_cast<std::size_t>(key.As<lua_Integer>()) - 1;  // i = 0 wraps to the top
            return std::string(1, p.native().at(pos));  // std::out_of_range outside 1..#p
        });
}

// Registers the error names, a function that makes codes from them, and the code type itself.
void AddErrorCode(bind::StateView lua, const bind::Table& std_table) {
    std::vector<std::pair<std::string, lua_Integer>> errc;
    errc.reserve(std::size(kErrcNames));
    for (const ErrcName& e : kErrcNames)
        errc.emplace_back(e.name, static_cast<lua_Integer>(e.value));
    // The values are the platform's errno numbers, and names can share one: on Linux
    // operation_would_block equals resource_unavailable_try_again. A number therefore does not
    // always lead back to a single name.
    bind::NewEnum(std_table, "Errc", errc);

    // Takes any int, not just the values in `Errc`, and puts it in the generic category; 0 gives a
    // code that means success.
    std_table.SetFunction("make_error_code", [](int e) { return std::make_error_code(static_cast<std::errc>(e)); });

    // A code made by the constructor has value 0 in the system category, while make_error_code
    // uses the generic one, so the text before the colon differs between them.
    bind::Usertype<std::error_code>(lua, std_table, "ErrorCode")
        .Constructors<std::error_code()>()
        .Method("value", [](const std::error_code& ec) { return ec.value(); })
        .Meta(bind::MetaMethod::kToString,
              [](const std::error_code& ec) { return std::string(ec.category().name()) + ": " + ec.message(); });
}

// Registers the owning buffer and the view onto bytes. A view holds just a pointer and a length,
// so whoever hands one to Lua must see to the lifetime of the bytes, as as_span does.
void AddBuffers(bind::StateView lua, const bind::Table& std_table) {
    // A number makes a zeroed slab of that size, a string makes a slab holding its bytes. Both
    // return a shared_ptr because as_span and as_iter need the owner, not just the object.
    bind::Usertype<MemSlab>(lua, std_table, "MemSlab")
        .Factories([](std::size_t n) { return std::make_shared<MemSlab>(n); },
                   [](std::string_view text) { return std::make_shared<MemSlab>(text); })
        .Method("data",
                [](const MemSlab& s) {
                    // data() of an empty vector may or may not be null, so an empty slab reports a
                    // fixed address of 0.
                    return s.Size() == 0 ? lua_Integer{0}
                                         : static_cast<lua_Integer>(reinterpret_cast<std::uintptr_t>(s.Data()));
                })
        .Method("size", [](const MemSlab& s) { return s.Size(); })
        // The view keeps the slab alive, so a script cannot reach freed bytes through it.
        .Method("as_span", [](const std::shared_ptr<MemSlab>& s) { return bind::Dependent(s->AsSpan(), s); })
        .Method("as_iter",
                [](const std::shared_ptr<MemSlab>& s) {
                    // The aliasing constructor points at the vector inside the slab but shares the
                    // slab's reference count, so the slab lives as long as the iterator's pointer
                    // does. A separate shared_ptr to the vector would try to delete a member.
                    return std::shared_ptr<std::vector<std::uint8_t>>(s, &s->Bytes());
                })
        .Meta(bind::MetaMethod::kToString,
              [](const MemSlab& s) { return std::string_view(reinterpret_cast<const char*>(s.Data()), s.Size()); });

    // Scripts cannot construct a view, as they have no way to supply a valid pointer. The text
    // form passes the length along, so zero bytes inside the view are kept.
    bind::Usertype<ByteSpan>(lua, std_table, "ByteSpan")
        .NoConstructor()
        .Method("data",
                [](const ByteSpan& v) { return static_cast<lua_Integer>(reinterpret_cast<std::uintptr_t>(v.data())); })
        .Method("size", [](const ByteSpan& v) { return v.size(); })
        .Meta(bind::MetaMethod::kToString,
              [](const ByteSpan& v) { return std::string_view(reinterpret_cast<const char*>(v.data()), v.size()); });
}

}  // namespace

// exception may be null, in which case the log falls back on description. The value given to Lua
// is description in both cases, so log and script can show different texts.
int LuaExceptionHandler(lua_State* L, const std::exception* exception, std::string_view description) {
    const std::string text = "An exception occurred while running a Lua script: " +
                             (exception != nullptr ? std::string(exception->what()) : std::string(description));
    VELK_LOG_ERROR("%s.", text.c_str());
    // Pushed with its length, because a string_view need not end in a zero byte.
    lua_pushlstring(L, description.data(), description.size());
    // The number of values left on the Lua stack: the error text alone.
    return 1;
}

std::error_code AddLogging(bind::StateView lua) {
    bind::OpenLibraries(lua, {bind::Library::kDebug, bind::Library::kBase, bind::Library::kString});
    // An existing `Log` table is reused, so a repeated call replaces these four functions and
    // leaves other entries in place.
    const bind::Table log = lua.Globals().GetOrCreateTable(LUA_LIB_LOG_NAME);
    log.SetFunction("debug", &LogAt<velk::log::kDebug>);
    log.SetFunction("info", &LogAt<velk::log::kInfo>);
    log.SetFunction("warn", &LogAt<velk::log::kWarning>);
    log.SetFunction("error", &LogAt<velk::log::kError>);
    bind::SetExceptionHandler(lua.Raw(), &LuaExceptionHandler);
    return {};
}

std::error_code AddStdlibBindings(bind::StateView lua) {
    // Comes first because the helpers below install into this table; an existing `Std` is extended
    // rather than replaced.
    const bind::Table std_table = lua.Globals().GetOrCreateTable(LUA_LIB_STD_NAME);
    std_table.SetFunction("sleep", &Sleep);
    AddFilePath(lua, std_table);
    AddErrorCode(lua, std_table);
    AddBuffers(lua, std_table);
    AddBitmanipBindings(std_table);
    return {};
}

}  // namespace velk::lua::core
