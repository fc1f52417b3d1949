// The call frame and the helpers every entry point shares.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "api_utils.hpp"
#include "capi_fixture.hpp"
#include "velk/testing/log_capture.hpp"

namespace capitest {
namespace {

using velk::sdk::ApiCall;
using velk::sdk::Context;
using velk::testing::LogCapture;

// One row of the table below: a function's signature as text, and the bare name that log lines
// should show for it.
struct NameCase {
    const char* function_name;
    const char* expected;
};

TEST(ApiFunctionName, BareNameOfThePrototype) {
    // In "int f(void (*)(int))" the name ends at the first parenthesis: the text before it is "int
    // f", and the part after the last space is "f". Cutting at the last parenthesis would end up
    // with "(*)". "top level" keeps its space, so the split at spaces applies just when there is a
    // parameter list.
    const NameCase cases[] = {
        {"velksdk_err_code velksdk_dev_open(velksdk_dev_ctx*)", "velksdk_dev_open"},
        {"const uint16_t* velksdk_version_get()", "velksdk_version_get"},
        {"velksdk_dev_open(velksdk_dev_ctx*)", "velksdk_dev_open"},
        {"int f(void (*)(int))", "f"},
        // No parameter list: the text itself; nothing: "?" (never a fatal check).
        {"top level", "top level"},
        {"", "?"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(velk::sdk::impl::FunctionNameOf(c.function_name), c.expected) << c.function_name;
    }
    // Null gives the same placeholder as an empty text, so a caller can log the result without a
    // check of its own.
    EXPECT_EQ(velk::sdk::impl::FunctionNameOf(nullptr), "?");
}

TEST(CopyCut, CutsToTheArrayAndZeroFillsTheRest) {
    // The text has 16 bytes and 15 fit, so the lone lead byte 0xc3 stays at the end: the cut
    // counts bytes, not characters.
    const std::string multibyte = std::string(14, 'a') + "\xc3\xa9";  // the cut falls inside the character
    const struct {
        std::string text;
        std::size_t kept;
    } cases[] = {{"", 0},
                 {std::string(14, 'x'), 14},
                 {std::string(15, 'x'), 15},
                 {std::string(16, 'x'), 15},
                 {std::string(100, 'x'), 15},
                 {multibyte, 15}};
    // The array has 16 bytes, one of them for the terminator, so 15 characters fit whole and the
    // 16th is dropped.
    for (const auto& c : cases) {
        char field[16];
        std::memset(field, 0x5a, sizeof field);
        velk::sdk::CopyCut(field, c.text);
        EXPECT_EQ(std::strlen(field), c.kept) << c.text;
        EXPECT_EQ(std::string(field, c.kept), c.text.substr(0, c.kept));
        // Covers the terminator and the rest of the array: 16 bytes for the empty text, one byte
        // when 15 are kept.
        for (std::size_t i = c.kept; i < sizeof field; ++i)
            EXPECT_EQ(field[i], '\0') << i;
    }
}

TEST(FitCount, WarnsOnlyWhenResultsExceedTheCapacity) {
    LogCapture log;
    // The arguments are capacity, results and a format that receives both in that order. The
    // result is the smaller number: 3 results in room for 5 give 3, and 3 in room for 0 give 0
    // with a warning.
    EXPECT_EQ(velk::sdk::FitCount(5, 3, "room %lu, results %lu"), 3u);
    EXPECT_EQ(log.Count(velk::log::kWarning, "room"), 0u);
    EXPECT_EQ(velk::sdk::FitCount(0, 3, "room %lu, results %lu"), 0u);
    EXPECT_TRUE(log.Has(velk::log::kWarning, "room 0, results 3"));
}

// Workers for ApiCall, which passes the context first and then the extra arguments. This one
// throws a standard exception, whose text can be kept.
velksdk_err_code ThrowsRange(Context*) { throw std::out_of_range("boom"); }
// An int has no what(), so it needs the frame's handling of unknown exceptions.
velksdk_err_code ThrowsInt(Context*) { throw 7; }
// Sum of the values passed to Counts. It shows both that the worker ran and that its argument
// arrived; the test resets it first.
int g_runs = 0;
velksdk_err_code Counts(Context*, int add) {
    g_runs += add;
    return VELKSDK_SUCCESS;
}

class FrameTest : public CapiTest {};

TEST_F(FrameTest, RefusesNullAndZeroedHandlesWithoutRunningTheWorker) {
    LogCapture log;
    g_runs = 0;
    velksdk_dev_ctx zeroed{};
    // The template flag decides about a zeroed handle, one without a context: true refuses it,
    // false lets it through to the worker. Null is refused with either.
    EXPECT_EQ(ApiCall<true>(nullptr, Counts, velk::sdk::SourceLocation::current(), 1), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(ApiCall<false>(nullptr, Counts, velk::sdk::SourceLocation::current(), 1), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(ApiCall<true>(&zeroed, Counts, velk::sdk::SourceLocation::current(), 1), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(g_runs, 0);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(ApiCall<false>(&zeroed, Counts, velk::sdk::SourceLocation::current(), 2), VELKSDK_SUCCESS);
    // The refused calls passed 1 and the accepted one 2, so a stray run would make the sum larger
    // than 2.
    EXPECT_EQ(g_runs, 2);
}

TEST_F(FrameTest, ExceptionsBecomeEfaultAndTheLastError) {
    velksdk_dev_ctx* handle = NewContext();
    LogCapture log;
    EXPECT_EQ(ContextOf(handle).last_error, "no error");
    EXPECT_EQ(ApiCall<true>(handle, ThrowsRange, velk::sdk::SourceLocation::current()), VELKSDK_ERR_EFAULT);
    // last_error holds the exception's bare text; the log line adds the lead-in and the full stop.
    EXPECT_EQ(ContextOf(handle).last_error, "boom");
    EXPECT_EQ(log.Count(velk::log::kError, "SDK API call failed with an exception: boom."), 1u);
    EXPECT_EQ(ApiCall<true>(handle, ThrowsInt, velk::sdk::SourceLocation::current()), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(ContextOf(handle).last_error, "unknown exception");
    EXPECT_EQ(log.Count(velk::log::kError, "SDK API call failed with an unknown exception."), 1u);
    // Codes returned by workers leave the last error alone.
    EXPECT_EQ(velksdk_script_execute(handle, ""), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(ContextOf(handle).last_error, "unknown exception");
}

TEST_F(FrameTest, DebugLineNamesEachAcceptedCallOnce) {
    PlugReadout(boards::BoardKind::HalvexTpx3, "EMU00001");
    velksdk_dev_ctx* handle = NewContext();
    InstallDevice(handle);
    ASSERT_EQ(velksdk_dev_open(handle), VELKSDK_SUCCESS);
    // Starts after the open, so the lines of the set-up calls are not counted, and at debug level,
    // since that is the severity of the line looked for.
    LogCapture log(velk::log::kDebug);
    EXPECT_EQ(velksdk_dev_power_up(handle), VELKSDK_SUCCESS);
    // Counted over the severities together: one host call gives one such line, under the public
    // function's name.
    EXPECT_EQ(log.CountAny("Invoking SDK API"), 1u);
    EXPECT_EQ(log.Count(velk::log::kDebug, "Invoking SDK API 'velksdk_dev_power_up'."), 1u);
    // Refused handles log nothing.
    log.Clear();
    EXPECT_EQ(velksdk_dev_power_up(nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(log.CountAny("Invoking SDK API"), 0u);
}

}  // namespace
}  // namespace capitest
