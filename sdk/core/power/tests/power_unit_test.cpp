// The power-script contract of the power units, with scripts of the tests' own.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/testing/power_fixture.hpp"

namespace powertest {
namespace {

using velk::sdk::LuaState;
using velk::sdk::PowerModule;

// Checks how a PowerModule treats its script, from loading to the callback, with small Lua scripts
// put together as text. Script wraps two function bodies into the table a unit expects; each body
// must be complete Lua with its own return, and the default state is off, so that construction
// runs no callback. Constructing a unit loads the script, looks for its three functions and asks
// for the power state. Faults found there are thrown, while later faults in PowerUp come back as
// error codes.
std::string Script(const std::string& up, const std::string& powered = "return false") {
    return "return { powerup_unit = function() " + up +
           " end, powerdown_unit = function() return Std.ErrorCode.new() end, is_unit_powered = function() " + powered +
           " end }";
}

class PowerUnitTest : public ::testing::Test {
protected:
    // One state serves all units of a test; they are locals of the test body, so they are gone
    // before it.
    LuaState lua_;
};

TEST_F(PowerUnitTest, ScriptFaultsAreFoundAtConstruction) {
    struct Case {
        std::string script;
        std::string text;
    };
    // The first three fail before there is a table to look into. In the others, 1 takes the place
    // of two functions and is accepted at this point, so the message names the one that is absent.
    const Case cases[] = {
        {"return {", "error"},
        {"return 5", "table"},
        {"error('broken')", "broken"},
        {"return { powerdown_unit = 1, is_unit_powered = 1 }", "BUG: Invalid function: 'powerup_unit' in lua script."},
        {"return { powerup_unit = 1, is_unit_powered = 1 }", "BUG: Invalid function: 'powerdown_unit' in lua script."},
        {"return { powerup_unit = 1, powerdown_unit = 1 }", "BUG: Invalid function: 'is_unit_powered' in lua script."},
    };
    for (const Case& c : cases) {
        try {
            PowerModule unit(c.script, lua_, "unit", {});
            ADD_FAILURE() << c.script;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
    LogCapture log;
    try {
        // All three functions exist here, so the fault shows only when the constructor calls
        // is_unit_powered.
        PowerModule unit(Script("return Std.ErrorCode.new()", "error('no state')"), lua_, "unit", {});
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // rfind at position 0 tests for a prefix; what() of a system_error also carries the text
        // of the code.
        EXPECT_EQ(std::string(e.what()).rfind("Initial power check failed", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), std::errc::bad_address);
    }
    EXPECT_TRUE(log.Has(velk::log::kError,
                        "BUG: The power state check function failed to execute for power module 'unit'."));
}

TEST_F(PowerUnitTest, PowerUpReturnsTheScriptsResultAndRunsTheCallbackOnSuccess) {
    LogCapture log;
    int callbacks = 0;
    // All four units below share this counter, so it shows which of them got as far as the
    // callback.
    auto callback = [&] {
        ++callbacks;
        return std::error_code();
    };
    PowerModule late(Script("return Std.make_error_code(Std.Errc.timed_out)"), lua_, "late", callback);
    EXPECT_STREQ(late.Name(), "late");
    EXPECT_EQ(late.PowerUp(), std::errc::timed_out);
    EXPECT_EQ(callbacks, 0);

    PowerModule good(Script("return Std.ErrorCode.new()"), lua_, "good", callback);
    EXPECT_FALSE(good.PowerUp());
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(log.Has(velk::log::kDebug, "Executing post-powerup callback for 'good'."));
    EXPECT_FALSE(good.PowerDown());
    // Starts as true so that the query has to write false.
    bool powered = true;
    EXPECT_FALSE(good.IsPowered(powered));
    EXPECT_FALSE(powered);

    PowerModule raising(Script("error('x')"), lua_, "raising", callback);
    EXPECT_EQ(raising.PowerUp(), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError, "BUG: The script function 'powerup_unit' failed:"));

    PowerModule number(Script("return 42"), lua_, "number", callback);
    EXPECT_EQ(number.PowerUp(), std::errc::invalid_argument);
    EXPECT_TRUE(log.Has(velk::log::kError, "returned a value that is not an error code"));
    // Still 1, from "good": the other three power-ups failed and ran no callback.
    EXPECT_EQ(callbacks, 1);
}

TEST_F(PowerUnitTest, AUnitPoweredAtConstructionRunsItsCallbackOnce) {
    int callbacks = 0;
    { PowerModule unit(Script("return Std.ErrorCode.new()", "return 1"), lua_, "on", {}); }
    PowerModule unit(Script("return Std.ErrorCode.new()", "return true"), lua_, "on", [&] {
        ++callbacks;
        return std::error_code();
    });
    // PowerUp was not called: the constructor found the unit on and ran the callback itself.
    EXPECT_EQ(callbacks, 1);
    bool powered = false;
    EXPECT_FALSE(unit.IsPowered(powered));
    EXPECT_TRUE(powered);
    try {
        // A callback that fails during construction is thrown with its own code, so no unit comes
        // into being.
        PowerModule failing(Script("return Std.ErrorCode.new()", "return true"), lua_, "on",
                            [] { return std::make_error_code(std::errc::operation_not_supported); });
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Post power-up callback failed", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), std::errc::operation_not_supported);
    }
}

}  // namespace
}  // namespace powertest
