// libFuzzer target of the monitor receiver's type table, as a Lua script hands it over. The input
// builds one Lua value: unless its first byte is odd, a table of entries, each a key (an integer, a
// wide integer, a float, a string or a boolean) and a value (nil, a number, a string, or an entry
// table with a 'name' and a 'type' field of various kinds), later keys overwriting earlier ones as
// Lua does.
// A model of the table says what the parse must give: key k (a whole number 1..65536) describes
// monitor id k - 1, with its name and the value type 1 (integer) or 2 (float); anything else is
// refused with std::invalid_argument and the text that names the first fault of one of the
// offending entries (which one depends on the table's order).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"
#include "velk/lua/bind.hpp"
#include "velk/usb/vendor_cmd/impl/lua_wrappers.hpp"

namespace {

namespace bind = velk::lua::bind;
namespace monitor = velk::usb::vendor_cmd::monitor;

lua_State* L = nullptr;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t Bytes(int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t{Byte()} << (8 * i);
        return v;
    }
    double Double() {
        const std::uint64_t w = Bytes(8);
        double d;
        std::memcpy(&d, &w, 8);
        return d;
    }
    std::string Text() {
        std::string s;
        for (std::size_t n = Byte() % 6; n > 0 && !Empty(); --n)
            s.push_back(static_cast<char>(Byte()));
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A Lua number as the model sees it.
struct Number {
    bool integer;
    std::int64_t i;
    double d;
};

std::string Text(const Number& n) {
    if (n.integer) return std::to_string(n.i);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.14g", n.d);
    return buffer;
}

// The whole number a Lua number stands for, when it is one (floats beyond 9e15 are not).
std::optional<std::int64_t> Whole(const Number& n) {
    if (n.integer) return n.i;
    if (!std::isfinite(n.d) || n.d != std::trunc(n.d) || std::fabs(n.d) > 9.0e15) return std::nullopt;
    return static_cast<std::int64_t>(n.d);
}

// A float with an exact integer value is an integer key in Lua.
Number Normalized(double d) {
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return {true, static_cast<std::int64_t>(d), 0};
    return {false, 0, d};
}

Number PushNumber(Input& in) {
    Number n{};
    switch (in.Byte() % 4) {
        case 0: n = {true, static_cast<std::int64_t>(in.Byte() % 4), 0}; break;
        case 1: n = {true, static_cast<std::int32_t>(static_cast<std::uint32_t>(in.Bytes(3)) << 8) >> 8, 0}; break;
        case 2: n = {false, 0, in.Byte() / 2.0}; break;  // whole or half
        default: n = {false, 0, in.Double()}; break;
    }
    if (n.integer)
        lua_pushinteger(L, n.i);
    else
        lua_pushnumber(L, n.d);
    return n;
}

using Key = std::variant<std::int64_t, double, std::string, bool>;
// The first fault of an entry, or its id and type information.
using Entry = std::variant<std::string, std::pair<std::uint16_t, std::pair<std::string, monitor::ValueType>>>;

// Pushes an entry value and gives its fault or its information; nullopt for nil (no entry).
std::optional<std::variant<std::string, std::pair<std::string, monitor::ValueType>>> PushValue(Input& in) {
    switch (in.Byte() % 5) {
        case 0: lua_pushnil(L); return std::nullopt;
        case 1: PushNumber(in); return std::string("Type info table value must be a table");
        case 2: lua_pushstring(L, "x"); return std::string("Type info table value must be a table");
        default: break;
    }
    lua_createtable(L, 0, 2);
    const std::uint8_t shape = in.Byte();
    std::optional<std::string> name;
    switch (shape % 4) {
        case 0: break;
        case 1:
            lua_pushinteger(L, 7);
            lua_setfield(L, -2, "name");
            break;
        default:
            name = in.Text();
            lua_pushlstring(L, name->data(), name->size());
            lua_setfield(L, -2, "name");
            break;
    }
    std::optional<Number> type;
    std::string fault;
    switch ((shape >> 2) % 4) {
        case 0: break;
        case 1:
            lua_pushstring(L, "1");
            lua_setfield(L, -2, "type");
            break;
        default:
            type = PushNumber(in);
            lua_setfield(L, -2, "type");
            break;
    }
    if (shape & 0x40) {  // an unrelated field
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, "extra");
    }
    if (!name) return std::string("Type info table is missing 'name' field, or it has wrong type");
    if (!type) return std::string("Type info item table is missing 'type' field, or it has wrong type");
    const std::optional<std::int64_t> t = Whole(*type);
    if (!t || (*t != 1 && *t != 2))
        return "Type info table 'type' field must be either 1 (integer) or 2 (float), but is " + Text(*type);
    return std::pair{*name, *t == 1 ? monitor::ValueType::Integer : monitor::ValueType::Float};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    L = luaL_newstate();
    luaL_requiref(L, LUA_GNAME, &luaopen_base, 1);
    lua_settop(L, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    Input in(data, size);
    lua_settop(L, 0);
    std::map<Key, Entry> model;
    const bool table = (in.Byte() & 1) == 0;
    if (!table) {
        lua_pushinteger(L, 1);
    } else {
        lua_createtable(L, 0, 0);
        while (!in.Empty()) {
            Key key;
            std::optional<std::string> key_fault;
            std::optional<std::int64_t> whole;
            switch (in.Byte() % 5) {
                case 0:
                case 1: {
                    const Number n = PushNumber(in);
                    if (!n.integer && std::isnan(n.d)) {
                        lua_pop(L, 1);
                        continue;
                    }
                    const Number k = n.integer ? n : Normalized(n.d);
                    if (k.integer)
                        key = k.i;
                    else
                        key = k.d;
                    whole = Whole(k);
                    if (!whole || *whole < 1 || *whole > 0x10000)
                        key_fault = "Type info table key must be a whole number from 1 to 65536, but is " + Text(k);
                    break;
                }
                case 2: {
                    const std::string s = in.Text();
                    lua_pushlstring(L, s.data(), s.size());
                    key = s;
                    key_fault = "Type info table key must be a number";
                    break;
                }
                default: {
                    const bool b = in.Byte() & 1;
                    lua_pushboolean(L, b);
                    key = b;
                    key_fault = "Type info table key must be a number";
                    break;
                }
            }
            const auto value = PushValue(in);
            lua_settable(L, 1);
            if (!value) {
                model.erase(key);
                continue;
            }
            if (key_fault) {
                model[key] = *key_fault;
            } else if (const std::string* fault = std::get_if<std::string>(&*value)) {
                model[key] =
                    *fault == "Type info table value must be a table"
                        ? *fault
                        : "Error while parsing type info table for ID" + std::to_string(*whole) + ": " + *fault;
            } else {
                model[key] = std::pair{static_cast<std::uint16_t>(*whole - 1),
                                       std::get<std::pair<std::string, monitor::ValueType>>(*value)};
            }
        }
    }
    lua_setglobal(L, "fuzz_types");
    const bind::Object types = bind::StateView(L).Globals().RawGet<bind::Object>("fuzz_types");

    std::set<std::string> faults;
    std::map<std::uint16_t, std::pair<std::string, monitor::ValueType>> want;
    if (!table) faults.insert("Invalid type information table");
    for (const auto& [key, entry] : model) {
        if (const std::string* fault = std::get_if<std::string>(&entry))
            faults.insert(*fault);
        else
            want.insert(std::get<1>(entry));
    }
    try {
        const std::map<std::uint16_t, monitor::TypeInfo> got = velk::usb::vendor_cmd::impl::ParseTypeTable(types);
        VELK_FUZZ_CHECK(faults.empty());
        VELK_FUZZ_CHECK(got.size() == want.size());
        for (const auto& [id, info] : got) {
            const auto it = want.find(id);
            VELK_FUZZ_CHECK(it != want.end() && info.Name() == it->second.first && info.Type() == it->second.second);
        }
    } catch (const std::invalid_argument& e) {
        if (!faults.contains(e.what())) VELK_FUZZ_FAIL(e.what());
    }
    lua_pushnil(L);
    lua_setglobal(L, "fuzz_types");
    lua_settop(L, 0);
    return 0;
}
