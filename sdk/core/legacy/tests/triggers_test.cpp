// The legacy trigger and external synchronisation functions on the emulated read-out boards.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "legacy_context.hpp"
#include "legacy_fixture.hpp"

namespace legacytest {
namespace {

class LegacyTriggerTest : public LegacyTest {
protected:
    // Plugs the board, opens a context on it and switches on each unit the context lists, by name.
    // The checks are EXPECT because the ASSERT macros return without a value and so cannot be used
    // in a function that returns a pointer.
    velk_ctx* Powered() {
        Plug(boards::BoardKind::HalvexTpx3);
        velk_ctx* ctx = OpenCtx();
        int units = 0;
        EXPECT_EQ(velk_board_count(ctx, &units), 0);
        for (int i = 0; i < units; ++i) {
            const char* name = nullptr;
            EXPECT_EQ(velk_board_id(ctx, i, &name), 0);
            EXPECT_EQ(velk_board_power_on(ctx, std::string(name).c_str()), 0) << name;
        }
        return ctx;
    }
};

TEST_F(LegacyTriggerTest, ModesByName) {
    velk_ctx* ctx = Powered();
    int count = 0;
    ASSERT_EQ(velk_trigger_mode_count(ctx, &count), 0);
    ASSERT_EQ(count, 4);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        ASSERT_EQ(velk_trigger_mode_id(ctx, static_cast<unsigned>(i), &name), 0);
        names.emplace_back(name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"software-start-shutter-duration", "hardware-start-shutter-duration",
                                        "hardware-start-hardware-stop:level", "hardware-start-hardware-stop:edge"}));
    const char* name = "untouched";
    // The four modes have the indexes 0 to 3, so 4 is the first one past the end; the refusal
    // leaves name as it was.
    EXPECT_EQ(velk_trigger_mode_id(ctx, 4, &name), -3);
    EXPECT_STREQ(name, "untouched");

    // A mode with a duration waits for its duration; the second call configures.
    EXPECT_TRUE(std::isinf(ctx->trigger.shutter_duration));
    // Succeeds while the duration is still infinite: the choice is kept in the context until a
    // duration follows.
    ASSERT_EQ(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), 0);
    EXPECT_EQ(ctx->trigger.mode, VELKSDK_INT_START_SHUT_DUR);
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, 0.5f), 0);
    EXPECT_EQ(ctx->trigger.shutter_duration, 0.5f);

    // An unknown name is refused and changes nothing.
    EXPECT_EQ(velk_trigger_mode_select(ctx, "no-such-trigger"), -3);
    EXPECT_EQ(ctx->trigger.mode, VELKSDK_INT_START_SHUT_DUR);
    EXPECT_EQ(velk_trigger_mode_select(ctx, nullptr), -3);

    // Durations that are no durations do not reach the device.
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), -1.0f}) {
        // A bad duration gives -5, not the -3 of a bad name or context, and the 0.5 set before
        // stays in the context.
        EXPECT_EQ(velk_trigger_set_shutter_duration(ctx, bad), -5);
        EXPECT_EQ(ctx->trigger.shutter_duration, 0.5f);
    }

    // The hardware-stop modes configure at once and leave the duration at 0.
    ASSERT_EQ(velk_trigger_mode_select(ctx, "hardware-start-hardware-stop:edge"), 0);
    EXPECT_EQ(ctx->trigger.mode, VELKSDK_EXT_START_EXT_STOP_EDGE);
    EXPECT_EQ(ctx->trigger.shutter_duration, 0.0f);
    // A mode that needs a duration above 0 is configured with that 0 and refused by the device.
    EXPECT_NE(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), 0);
    // The refusal above does not last: the next duration above 0 is accepted.
    ASSERT_EQ(velk_trigger_set_shutter_duration(ctx, 0.25f), 0);
    // Infinity counts as a duration, unlike NaN and negative values; it is also what the context
    // started with.
    EXPECT_EQ(velk_trigger_set_shutter_duration(ctx, std::numeric_limits<float>::infinity()), 0);
}

TEST_F(LegacyTriggerTest, ExtsyncOptionsByName) {
    velk_ctx* ctx = Powered();
    int count = 0;
    ASSERT_EQ(velk_extsync_option_count(ctx, &count), 0);
    // Four trigger-out options and two for each of the six other groups make 4 + 6 * 2 = 16. The
    // ASSERT also keeps the loop below inside the expected array.
    ASSERT_EQ(count, 16);
    // The board has every option: listed in value order, each by its name.
    const char* expected[] = {"trigger-out:no",
                              "trigger-out:level",
                              "trigger-out:edge",
                              "trigger-out:pulse",
                              "ready-in:no",
                              "ready-in:yes",
                              "ready-out:no",
                              "ready-out:yes",
                              "input-polarity:active-high",
                              "input-polarity:active-low",
                              "output-polarity:active-high",
                              "output-polarity:active-low",
                              "clock-output:no",
                              "clock-output:yes",
                              "clock-input:internal-200-mhz",
                              "clock-input:external-40-mhz"};
    for (int i = 0; i < count; ++i) {
        const char* name = nullptr;
        ASSERT_EQ(velk_extsync_option_id(ctx, static_cast<unsigned>(i), &name), 0);
        EXPECT_STREQ(name, expected[i]);
    }
    // One option from each of four groups, so the calls do not replace each other's choice.
    for (const char* name : {"trigger-out:pulse", "input-polarity:active-low", "clock-output:yes", "ready-in:yes"})
        EXPECT_EQ(velk_extsync_option_select(ctx, name), 0) << name;
    const char* name = "untouched";
    EXPECT_EQ(velk_extsync_option_id(ctx, static_cast<unsigned>(count), &name), -3);
    EXPECT_STREQ(name, "untouched");
    // The group exists but the value does not: the whole name has to match.
    EXPECT_EQ(velk_extsync_option_select(ctx, "clock-output:maybe"), -3);
    EXPECT_EQ(velk_extsync_option_select(ctx, nullptr), -3);
}

// Passes a null context and an all-zero one through the trigger and synchronisation functions. The
// other arguments are ones that work on a powered board, such as a real mode name and a duration
// of 1, so the refusal can only come from the context.
TEST_F(LegacyTriggerTest, RefusedContexts) {
    // Plain bytes, so no constructor fills in what marks a usable context; alignas makes the
    // address fit for the cast.
    alignas(velk_ctx) unsigned char zeroed[sizeof(velk_ctx)] = {};
    auto* bad = reinterpret_cast<velk_ctx*>(zeroed);
    int count = 7;
    const char* name = "untouched";
    for (velk_ctx* ctx : {static_cast<velk_ctx*>(nullptr), bad}) {
        EXPECT_EQ(velk_trigger_mode_count(ctx, &count), -3);
        EXPECT_EQ(velk_trigger_mode_id(ctx, 0, &name), -3);
        EXPECT_EQ(velk_trigger_mode_select(ctx, "software-start-shutter-duration"), -3);
        EXPECT_EQ(velk_trigger_set_shutter_duration(ctx, 1.0f), -3);
        EXPECT_EQ(velk_trigger(ctx), -3);
        EXPECT_EQ(velk_extsync_option_count(ctx, &count), -3);
        EXPECT_EQ(velk_extsync_option_id(ctx, 0, &name), -3);
        EXPECT_EQ(velk_extsync_option_select(ctx, "clock-output:yes"), -3);
    }
    // Checked once after both contexts: a refused call writes to neither output, so the 7 and the
    // text must have survived each round.
    EXPECT_EQ(count, 7);
    EXPECT_STREQ(name, "untouched");
}

}  // namespace
}  // namespace legacytest
