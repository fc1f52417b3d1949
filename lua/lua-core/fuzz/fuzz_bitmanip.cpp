// libFuzzer target of Std.Bitmanip as scripts call it, through the binding layer's argument checks
// and conversions. The first byte picks the function; the second how many arguments are passed
// (its arity, one less or one more); then each argument is a tag and its bytes: an integer (8 or 1
// bytes), a float (8 bytes, or 1 byte of an integral value), a string, a boolean, nil, a fresh view
// of up to 8 bytes, or the previous view again.
// A model of the rules says what must happen:
//  - an integer parameter takes a Lua integer only, truncated to its width; a float parameter any
//    number (beyond the float range: an infinity); a boolean a boolean; a view a Std.ByteSpan.
//    The first argument that does not fit is a Lua error "stack index N, expected ..." with the
//    reason of the refusal; arguments past the arity are ignored;
//  - a bit number of a slice above 31 is refused the same way, naming its argument;
//  - every result, and every byte of every view afterwards, is what the function's definition
//    gives, computed here bit by bit.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velk/fuzz/check.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"
#include "velk/lua/core.hpp"

namespace {

namespace bind = velk::lua::bind;

// One Lua state serves the whole process: it is built once at start-up, and each run empties its
// stack first and last. Globals such as Std and fuzz_view carry over from one input to the next.
lua_State* L = nullptr;

enum class P { U8, U16, U32, I32, F32, Bool, View };

// A converted argument: an integer (already truncated), a float, a boolean or a view's bytes.
struct Arg {
    // Zero-extended, also for a signed parameter: -1 passed as I32 is held as 0xFFFFFFFF, and the
    // models work on that bit pattern.
    std::uint64_t u = 0;
    float f = 0;
    bool b = false;
    // An index rather than a copy of the bytes, so two arguments can name the same view and a
    // model sees writes through either of them.
    int view = -1;  // index into the views
};

using Views = std::vector<std::vector<std::uint8_t>>;
using Result = std::variant<std::monostate, std::int64_t, bool, float>;
// nullopt: refused, with the argument number and its text.
struct Refusal {
    // Counted from 1, as Lua counts arguments, so parameter k of the table is reported as k + 1.
    int index;
    std::string text;
};
using Outcome = std::variant<Result, Refusal>;

// i must be below 32, since a larger shift is undefined; callers reduce or check bit numbers
// first.
std::uint32_t Bit(std::uint32_t v, unsigned i) { return (v >> i) & 1u; }
// Needs at least four bytes, which callers check. The top byte is widened before its shift because
// a promoted int would run into the sign bit from 0x80 up. Bytes 78 56 34 12 give 0x12345678.
std::uint32_t Le(const std::vector<std::uint8_t>& v) {
    return v[0] | v[1] << 8 | v[2] << 16 | std::uint32_t{v[3]} << 24;
}
std::uint32_t Be(const std::vector<std::uint8_t>& v) {
    return std::uint32_t{v[0]} << 24 | v[1] << 16 | v[2] << 8 | v[3];
}
// A view shorter than four bytes is left untouched rather than partly written, and in a longer one
// the bytes after the fourth keep their values.
void PutLe(std::uint32_t x, std::vector<std::uint8_t>& v) {
    if (v.size() >= 4)
        for (int i = 0; i < 4; ++i)
            v[i] = static_cast<std::uint8_t>(x >> (8 * i));
}
void PutBe(std::uint32_t x, std::vector<std::uint8_t>& v) {
    if (v.size() >= 4)
        for (int i = 0; i < 4; ++i)
            v[i] = static_cast<std::uint8_t>(x >> (8 * (3 - i)));
}
// Result bit i comes from bit width - 1 - i, and bits at or above width are dropped. With width 8,
// 0x01 becomes 0x80.
std::uint32_t Reverse(std::uint32_t v, unsigned width) {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < width; ++i)
        r |= Bit(v, width - 1 - i) << i;
    return r;
}

// The length of params is the arity. A model runs only once every parameter has converted, so it
// may index a without checks; it writes into the views it is given, which are a copy of the
// starting bytes.
struct Function {
    const char* name;
    std::vector<P> params;
    Outcome (*model)(const std::vector<Arg>& a, Views& views);
};

// Going through 64 bits keeps unsigned results positive in Lua: 0xFFFFFFFF is expected as
// 4294967295, not -1.
Result U(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// The first input byte modulo the table size selects the entry, so inserting, removing or
// reordering entries changes what a stored input exercises.
const std::vector<Function>& Functions() {
    static const std::vector<Function> table = {
        {"get_byte_u32",
         {P::U32, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             // A byte index past 3 yields 0, and testing it first also keeps the shift below 64.
             // Index 1 of 0x11223344 gives 0x33.
             return U(a[1].u > 3 ? 0 : (a[0].u >> (8 * a[1].u)) & 0xFF);
         }},
        {"bytes_to_u16",
         {P::U8, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome { return U(a[0].u * 256 + a[1].u); }},
        {"bytes_to_u32",
         {P::U8, P::U8, P::U8, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             // The sum is formed in 64 bits, so a first byte of 255 contributes 4278190080 without
             // overflow.
             return U(a[0].u * 16777216 + a[1].u * 65536 + a[2].u * 256 + a[3].u);
         }},
        {"float_from_span_le",
         {P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             const auto& s = v[a[0].view];
             // Too short a view yields a NaN; the final comparison accepts any NaN, so its payload
             // does not matter.
             return Result(s.size() < 4 ? std::numeric_limits<float>::quiet_NaN() : std::bit_cast<float>(Le(s)));
         }},
        {"float_from_span_be",
         {P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             const auto& s = v[a[0].view];
             return Result(s.size() < 4 ? std::numeric_limits<float>::quiet_NaN() : std::bit_cast<float>(Be(s)));
         }},
        {"float_to_span_le",
         {P::F32, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             // The comma writes first, then returns an empty Result, which stands for no Lua
             // return values at all. A view that is too short gives the same outcome with nothing
             // written.
             return PutLe(std::bit_cast<std::uint32_t>(a[0].f), v[a[1].view]), Result();
         }},
        {"float_to_span_be",
         {P::F32, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return PutBe(std::bit_cast<std::uint32_t>(a[0].f), v[a[1].view]), Result();
         }},
        {"u32_to_span_le",
         {P::U32, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return PutLe(static_cast<std::uint32_t>(a[0].u), v[a[1].view]), Result();
         }},
        {"u32_to_span_be",
         {P::U32, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return PutBe(static_cast<std::uint32_t>(a[0].u), v[a[1].view]), Result();
         }},
        {"u32_from_span_le",
         {P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return U(v[a[0].view].size() < 4 ? 0 : Le(v[a[0].view]));
         }},
        {"u32_from_span_be",
         {P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return U(v[a[0].view].size() < 4 ? 0 : Be(v[a[0].view]));
         }},
        {"i32_to_span_le",
         {P::I32, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return PutLe(static_cast<std::uint32_t>(a[0].u), v[a[1].view]), Result();
         }},
        {"i32_to_span_be",
         {P::I32, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             return PutBe(static_cast<std::uint32_t>(a[0].u), v[a[1].view]), Result();
         }},
        {"i32_from_span_le",
         {P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             const auto& s = v[a[0].view];
             // Sign is restored by subtracting 2^32 when bit 31 is set: FF FF FF FF reads as
             // 4294967295 and becomes -1.
             return Result(s.size() < 4 ? std::int64_t{0} : std::int64_t{Le(s)} - (Bit(Le(s), 31) ? 4294967296 : 0));
         }},
        {"i32_from_span_be",
         {P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             const auto& s = v[a[0].view];
             return Result(s.size() < 4 ? std::int64_t{0} : std::int64_t{Be(s)} - (Bit(Be(s), 31) ? 4294967296 : 0));
         }},
        {"u16_to_u32",
         {P::U16, P::U16},
         [](const std::vector<Arg>& a, Views&) -> Outcome { return U(a[0].u * 65536 + a[1].u); }},
        {"bit_reverse_u32",
         {P::U32},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             return U(Reverse(static_cast<std::uint32_t>(a[0].u), 32));
         }},
        {"bit_reverse_u8",
         {P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             return U(Reverse(static_cast<std::uint32_t>(a[0].u), 8));
         }},
        {"bit_reverse_u16",
         {P::U16},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             return U(Reverse(static_cast<std::uint32_t>(a[0].u), 16));
         }},
        {"bit_reverse_span",
         {P::View, P::View},
         [](const std::vector<Arg>& a, Views& v) -> Outcome {
             // The source is copied because both arguments may be the same view; reading it in
             // place would pick up bytes already overwritten. Byte order and bit order both flip:
             // 01 02 becomes 40 80.
             const std::vector<std::uint8_t> src = v[a[0].view];
             auto& dst = v[a[1].view];
             // Empty or unequal lengths write nothing, yet the call still succeeds without a
             // result.
             if (!src.empty() && src.size() == dst.size())
                 for (std::size_t i = 0; i < src.size(); ++i)
                     dst[i] = static_cast<std::uint8_t>(Reverse(src[src.size() - 1 - i], 8));
             return Result();
         }},
        {"get_bit_slice",
         {P::U32, P::U8, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             // msb is tested before lsb, so when both are out of range the refusal names argument
             // 2.
             for (int k : {1, 2})
                 if (a[k].u > 31)
                     return Refusal{k + 1, std::string(k == 1 ? "msb " : "lsb ") + std::to_string(a[k].u) +
                                               " is outside the bit numbers 0 to 31"};
             std::uint32_t r = 0;
             // Bits lsb to msb inclusive move down to bit 0: 0xABCD with msb 11 and lsb 4 gives
             // 0xBC. When lsb is above msb the loop does not run and the result is 0.
             for (std::uint64_t i = a[2].u; i <= a[1].u; ++i)
                 r |= Bit(static_cast<std::uint32_t>(a[0].u), static_cast<unsigned>(i)) << (i - a[2].u);
             return U(r);
         }},
        {"set_bit_slice",
         {P::U32, P::U32, P::U8, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             for (int k : {2, 3})
                 if (a[k].u > 31)
                     return Refusal{k + 1, std::string(k == 2 ? "msb " : "lsb ") + std::to_string(a[k].u) +
                                               " is outside the bit numbers 0 to 31"};
             std::uint32_t r = static_cast<std::uint32_t>(a[0].u);
             // Each target bit is cleared, then set from the low end of the second argument: value
             // 0, field 5, msb 6, lsb 4 gives 0x50. An lsb above msb returns the value unchanged.
             for (std::uint64_t i = a[3].u; i <= a[2].u; ++i) {
                 const std::uint32_t bit = Bit(static_cast<std::uint32_t>(a[1].u), static_cast<unsigned>(i - a[3].u));
                 r = (r & ~(1u << i)) | bit << i;
             }
             return U(r);
         }},
        {"left_shift_bits",
         {P::U32, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome { return U((a[0].u << (a[1].u % 32)) & 0xFFFFFFFFu); }},
        {"lower_nibble", {P::U8}, [](const std::vector<Arg>& a, Views&) -> Outcome { return U(a[0].u % 16); }},
        {"upper_nibble", {P::U8}, [](const std::vector<Arg>& a, Views&) -> Outcome { return U(a[0].u / 16); }},
        {"get_bit",
         {P::U32, P::U8},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             // Here the bit number wraps instead of being refused: 33 reads bit 1.
             return Result(Bit(static_cast<std::uint32_t>(a[0].u), a[1].u % 32) == 1);
         }},
        {"write_bit",
         {P::U32, P::U8, P::Bool},
         [](const std::vector<Arg>& a, Views&) -> Outcome {
             std::uint32_t r = static_cast<std::uint32_t>(a[0].u);
             const unsigned n = static_cast<unsigned>(a[1].u % 32);
             r = a[2].b ? (r | 1u << n) : (r & ~(1u << n));
             return U(r);
         }},
    };
    return table;
}

// Reads past the end return zero instead of failing, so any input of two bytes or more decodes to
// a full, repeatable argument list.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint64_t Word() {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t{Byte()} << (8 * i);
        return v;
    }
    // Unlike Byte, this stops at the end of the input without padding, so the string may be
    // shorter than n.
    std::string Text(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n && !Empty(); ++i)
            s.push_back(static_cast<char>(Byte()));
        return s;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// kTags must stay last: it is the modulus that maps an input byte to a tag.
enum Tag : std::uint8_t { kInt, kSmallInt, kFloat, kIntegralFloat, kString, kBool, kNil, kView, kSameView, kTags };

// What a pushed Lua value is, for the model.
struct Pushed {
    // Only the field belonging to the tag is filled in; a view of 0 or more is what marks a span
    // argument.
    Tag tag;
    std::int64_t i = 0;
    double d = 0;
    bool b = false;
    int view = -1;
};

// luaL_tolstring pushes the converted string, and the pointer is only good while that value lives,
// so the bytes are copied out before the pop. Using the length keeps embedded zeros.
std::string SlabBytes(int slab_index) {
    std::size_t n = 0;
    const char* s = luaL_tolstring(L, slab_index, &n);
    std::string out(s, n);
    lua_pop(L, 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    L = luaL_newstate();
    luaL_requiref(L, LUA_GNAME, &luaopen_base, 1);
    luaL_requiref(L, LUA_STRLIBNAME, &luaopen_string, 1);
    luaL_requiref(L, LUA_DBLIBNAME, &luaopen_debug, 1);
    // luaL_requiref leaves each module on the stack; they are dropped here, the globals remain.
    lua_settop(L, 0);
    VELK_FUZZ_CHECK(!velk::lua::core::AddLogging(bind::StateView(L)));
    VELK_FUZZ_CHECK(!velk::lua::core::AddStdlibBindings(bind::StateView(L)));
    // The slab is returned along with its span so that it stays on the stack during the call and
    // its bytes can be read back afterwards.
    VELK_FUZZ_CHECK(luaL_dostring(L, "function fuzz_view(s) local m = Std.MemSlab.new(s) return m, m:as_span() end") ==
                    LUA_OK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Input in(data, size);
    const Function& fn = Functions()[in.Byte() % Functions().size()];
    const int arity = static_cast<int>(fn.params.size());
    // For arity 1 this gives 0, 1 or 2 arguments. The largest case, five views for a function of
    // four parameters, needs 10 slots for slabs and spans, 3 for the lookup and 5 for the copies:
    // 18 of the 20 that Lua guarantees. A longer parameter list would need lua_checkstack.
    const int count = std::max(0, arity - 1 + in.Byte() % 3);

    lua_settop(L, 0);
    // Slabs at 1..v, then the arguments.
    std::vector<Pushed> args;
    Views views;
    std::vector<int> view_slab;
    // A fresh view takes two slots, slab below span, mixed in with the other values, so positions
    // are recorded. An integer followed by a view gives arg_stack {1, 3} and view_slab {2}.
    std::vector<int> arg_stack;
    for (int k = 0; k < count; ++k) {
        Pushed p{static_cast<Tag>(in.Byte() % kTags)};
        // With no earlier view to repeat, a fresh one is made, which then reads its own length and
        // bytes.
        if (p.tag == kSameView && views.empty()) p.tag = kView;
        switch (p.tag) {
            case kInt:
                p.i = static_cast<std::int64_t>(in.Word());
                lua_pushinteger(L, p.i);
                break;
            case kSmallInt:
                // Small signed values often land on valid bit numbers and byte indices, and
                // negative ones exercise truncation: 0xFF is -1, which a U8 parameter sees as 255.
                p.i = static_cast<std::int8_t>(in.Byte());
                lua_pushinteger(L, p.i);
                break;
            case kFloat: {
                const std::uint64_t w = in.Word();
                std::memcpy(&p.d, &w, 8);
                lua_pushnumber(L, p.d);
                break;
            }
            case kIntegralFloat:
                // Pushed as a Lua float although its value is whole, so an integer parameter must
                // refuse it while a float parameter takes it.
                p.d = static_cast<std::int8_t>(in.Byte());
                lua_pushnumber(L, p.d);
                break;
            case kString: {
                const std::string s = in.Text(in.Byte() % 8);
                lua_pushlstring(L, s.data(), s.size());
                break;
            }
            case kBool:
                p.b = in.Byte() & 1;
                lua_pushboolean(L, p.b);
                break;
            case kNil: lua_pushnil(L); break;
            case kView: {
                // Lengths 0 to 8 fall on both sides of the four bytes that the span functions
                // need.
                const std::string s = in.Text(in.Byte() % 9);
                lua_getglobal(L, "fuzz_view");
                lua_pushlstring(L, s.data(), s.size());
                VELK_FUZZ_CHECK(lua_pcall(L, 1, 2, 0) == LUA_OK);
                p.view = static_cast<int>(views.size());
                views.emplace_back(s.begin(), s.end());
                view_slab.push_back(lua_gettop(L) - 1);
                break;
            }
            case kSameView:
                p.view = static_cast<int>(views.size()) - 1;
                // The span sits one slot above its slab, so this passes the very same span value
                // and the two arguments alias.
                lua_pushvalue(L, view_slab.back() + 1);
                break;
            default: break;
        }
        arg_stack.push_back(lua_gettop(L));
        args.push_back(p);
    }

    // The model: the first argument that does not fit is refused, else the function's result.
    Outcome want;
    std::vector<Arg> converted;
    std::optional<Refusal> refused;
    // Runs over the arity, not the count: a missing argument counts as unfit and a surplus one is
    // not looked at. Stopping at the first refusal matches the single error the call can raise.
    for (int k = 0; k < arity && !refused; ++k) {
        const std::optional<Pushed> p = k < count ? std::optional(args[k]) : std::nullopt;
        const bool integer = p && (p->tag == kInt || p->tag == kSmallInt);
        const bool number = integer || (p && (p->tag == kFloat || p->tag == kIntegralFloat));
        Arg a;
        switch (fn.params[k]) {
            case P::U8:
            case P::U16:
            case P::U32:
            case P::I32: {
                if (!integer) {
                    // Only the fixed start of the message is predicted, except for a float given
                    // to an integer parameter, where the reason is checked too. Strings get no
                    // numeric coercion, even if they spell a number.
                    refused =
                        Refusal{k + 1, std::string("expected number, received ") +
                                           (number ? "number: not a numeric type that fits exactly an integer" : "")};
                    break;
                }
                const unsigned width = fn.params[k] == P::U8 ? 8 : fn.params[k] == P::U16 ? 16 : 32;
                // Keeps the low bits: 300 for U8 becomes 44, and -1 for U16 becomes 65535.
                a.u = static_cast<std::uint64_t>(p->i) & ((std::uint64_t{1} << width) - 1);
                if (fn.params[k] == P::I32) a.u = static_cast<std::uint32_t>(p->i);
                break;
            }
            case P::F32: {
                if (!number) {
                    refused = Refusal{k + 1, "expected number, received "};
                    break;
                }
                const double d = integer ? static_cast<double>(p->i) : p->d;
                // Converting a finite double outside the float range is undefined in C++, so the
                // infinity is chosen by hand: -1e300 becomes minus infinity. NaN and infinities
                // take the plain cast.
                a.f = std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()
                          ? (d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity())
                          : static_cast<float>(d);
                break;
            }
            case P::Bool:
                // Lua truthiness does not apply: nil or a number is refused rather than converted.
                if (!p || p->tag != kBool) refused = Refusal{k + 1, "expected boolean, received "};
                a.b = p && p->b;
                break;
            case P::View:
                if (!p || p->view < 0) refused = Refusal{k + 1, "expected "};
                a.view = p ? p->view : -1;
                break;
        }
        converted.push_back(a);
    }
    // The model writes to a copy, keeping the starting bytes for the case where the call fails and
    // must change nothing.
    Views model_views = views;
    if (refused)
        want = *refused;
    else
        want = fn.model(converted, model_views);

    // The call.
    lua_getglobal(L, "Std");
    lua_getfield(L, -1, "Bitmanip");
    lua_getfield(L, -1, fn.name);
    VELK_FUZZ_CHECK(lua_type(L, -1) == LUA_TFUNCTION);
    // The function's own slot; lua_pcall replaces it and the arguments with the results, so they
    // are counted from here. A failed call leaves one value, the error message.
    const int base = lua_gettop(L);
    // Copies are passed so that the originals and the slabs keep their positions below the call.
    for (const int at : arg_stack)
        lua_pushvalue(L, at);
    const int status = lua_pcall(L, count, LUA_MULTRET, 0);
    const int results = lua_gettop(L) - base + 1;

    if (const Refusal* r = std::get_if<Refusal>(&want)) {
        VELK_FUZZ_CHECK(status == LUA_ERRRUN && results == 1 && lua_type(L, -1) == LUA_TSTRING);
        const std::string text = lua_tostring(L, -1);
        // Both separators are accepted whichever rule refused, and the match is a substring
        // because the message may carry more text around it. An msb of 40 may read "stack index 2:
        // msb 40 is outside the bit numbers 0 to 31".
        VELK_FUZZ_CHECK(text.find("stack index " + std::to_string(r->index) + ", " + r->text) != std::string::npos ||
                        text.find("stack index " + std::to_string(r->index) + ": " + r->text) != std::string::npos);
        model_views = views;  // nothing written
    } else {
        if (status != LUA_OK) VELK_FUZZ_FAIL(lua_tostring(L, -1));
        const Result& result = std::get<Result>(want);
        if (std::holds_alternative<std::monostate>(result)) {
            // No value at all, which is stricter than a returned nil.
            VELK_FUZZ_CHECK(results == 0);
        } else {
            VELK_FUZZ_CHECK(results == 1);
            if (const auto* i = std::get_if<std::int64_t>(&result)) {
                // The integer subtype is required: a float 5.0 would fail where 5 is expected.
                VELK_FUZZ_CHECK(lua_isinteger(L, -1) && lua_tointeger(L, -1) == *i);
            } else if (const bool* b = std::get_if<bool>(&result)) {
                VELK_FUZZ_CHECK(lua_type(L, -1) == LUA_TBOOLEAN && (lua_toboolean(L, -1) != 0) == *b);
            } else {
                const float f = std::get<float>(result);
                VELK_FUZZ_CHECK(lua_type(L, -1) == LUA_TNUMBER && !lua_isinteger(L, -1));
                const double got = lua_tonumber(L, -1);
                // NaN never equals itself, hence the separate test. Otherwise equality is exact,
                // since widening a float to double loses nothing.
                VELK_FUZZ_CHECK(std::isnan(f) ? std::isnan(got) : got == static_cast<double>(f));
            }
        }
    }
    // Checked after success and refusal alike, and for surplus view arguments too, so a stray
    // write or a changed length shows up.
    for (std::size_t v = 0; v < views.size(); ++v) {
        const std::string bytes = SlabBytes(view_slab[v]);
        VELK_FUZZ_CHECK(bytes == std::string(model_views[v].begin(), model_views[v].end()));
    }
    lua_settop(L, 0);
    return 0;
}
