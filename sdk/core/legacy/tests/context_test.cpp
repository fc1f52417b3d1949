// The legacy context, device, enumeration, version, logging and scripting functions.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "legacy_context.hpp"
#include "legacy_fixture.hpp"
#include "velk/log.hpp"
#include "velk/testing/wait.hpp"
#include "velk/version_numbers.h"

namespace legacytest {
namespace {

// Checks the legacy C interface around the chip: error codes, context checks, enumeration, opening
// and closing a device, log callbacks, channels and scripts. The first three tests need no board
// or live context; the others take contexts and log receivers from the fixture, and plug a board
// only where a device is opened or enumerated. Log lines come back through the registered function
// and its user pointer, so those tests wait for a line instead of expecting it at once. Receivers
// used under load are static, so that they outlive the test's own scope.
TEST(LegacyCodes, ConversionOfTheInterfaceCodes) {
    // Several codes fall together, so a legacy code cannot be turned back: -14, -16 and -5001 all
    // become -2. A code without a counterpart, such as -9999 or the positive 7, becomes -1.
    const std::pair<int, int> cases[] = {{0, 0},    {-12, -4},   {-14, -2}, {-16, -2},   {-19, -3},
                                         {-22, -5}, {-5001, -2}, {-1, -1},  {-9999, -1}, {7, -1}};
    for (const auto& [code, legacy] : cases)
        EXPECT_EQ(velk::legacy::ConvertErrCode(code), legacy) << code;
}

// Every function that takes a context refuses one that is not a legacy context and writes nothing.
TEST(LegacyCodes, InvalidContextsAreRefused) {
    // Buffers of the size and alignment of a real context, so that looking for the context's mark
    // stays within valid memory. The second one starts with the four letters "VELK" and must be
    // refused all the same.
    alignas(velk_ctx) unsigned char zeroed[sizeof(velk_ctx)] = {};
    alignas(velk_ctx) unsigned char foreign[sizeof(velk_ctx)] = {};
    std::memcpy(foreign, "VELK", 4);
    // These are marker values: the calls below share them as outputs, and the checks after the
    // loop show that none was written.
    const char* text = "untouched";
    int flag = 42;
    uint16_t vid = 7, pid = 7;
    void* state = &flag;
    float value = 1.5f, other = 2.5f;
    uint32_t first = 3, last = 4;
    uint8_t buffer[4] = {};
    size_t length = sizeof buffer;
    // The lambdas bring different signatures to one form, so a single loop can try each call with
    // each bad context. Add a new function that takes a context here; the index in the failure
    // message is its place in this list.
    const std::vector<std::function<int(velk_ctx*)>> calls = {
        [&](velk_ctx* c) { return velk_ctx_delete(c); },
        [&](velk_ctx* c) { return velk_ctx_get_last_error(c, &text); },
        [&](velk_ctx* c) { return velk_dev_open(c, "usb:ix:0"); },
        [&](velk_ctx* c) { return velk_dev_close(c); },
        [&](velk_ctx* c) { return velk_dev_is_opened(c, &flag); },
        [&](velk_ctx* c) { return velk_dev_prop_get_manufacturer(c, &text); },
        [&](velk_ctx* c) { return velk_dev_prop_get_product(c, &text); },
        [&](velk_ctx* c) { return velk_dev_prop_get_serial_number(c, &text); },
        [&](velk_ctx* c) { return velk_dev_prop_get_connection_string(c, &text); },
        [&](velk_ctx* c) { return velk_dev_prop_usb_get_instance_path(c, &text); },
        [&](velk_ctx* c) { return velk_dev_prop_usb_get_vid_pid(c, &vid, &pid); },
        [&](velk_ctx* c) { return velk_dev_prop_usb_is_high_speed(c, &flag); },
        [&](velk_ctx* c) { return velk_dev_prop_usb_is_super_speed(c, &flag); },
        [&](velk_ctx* c) { return velk_script_run(c, "x = 1"); },
        [&](velk_ctx* c) { return velk_script_get_state(c, &state); },
        [&](velk_ctx* c) { return velk_acq_ch_count(c, &flag); },
        [&](velk_ctx* c) { return velk_acq_ch_id(c, 0, &text); },
        [&](velk_ctx* c) { return velk_mon_get_last_error(c, &text); },
        [&](velk_ctx* c) { return velk_board_count(c, &flag); },
        [&](velk_ctx* c) { return velk_board_id(c, 0, &text); },
        [&](velk_ctx* c) { return velk_board_power_on(c, "backend"); },
        [&](velk_ctx* c) { return velk_board_power_off(c, "backend"); },
        [&](velk_ctx* c) { return velk_board_is_powered(c, "backend", &flag); },
        [&](velk_ctx* c) { return velk_bias_supply_count(c, &flag); },
        [&](velk_ctx* c) { return velk_bias_supply_id(c, 0, &text); },
        [&](velk_ctx* c) { return velk_bias_get(c, "BIAS1", &value); },
        [&](velk_ctx* c) { return velk_bias_set(c, "BIAS1", 1.0f); },
        [&](velk_ctx* c) { return velk_bias_range(c, "BIAS1", &value, &other); },
        [&](velk_ctx* c) { return velk_cooling_count(c, &flag); },
        [&](velk_ctx* c) { return velk_cooling_id(c, 0, &text); },
        [&](velk_ctx* c) { return velk_cooling_value_unit(c, "PELT1", &text); },
        [&](velk_ctx* c) { return velk_cooling_get_actual(c, "PELT1", &value); },
        [&](velk_ctx* c) { return velk_cooling_get_desired(c, "PELT1", &value); },
        [&](velk_ctx* c) { return velk_cooling_set_desired(c, "PELT1", 1.0f); },
        [&](velk_ctx* c) { return velk_cooling_limits(c, "PELT1", &value, &other); },
        [&](velk_ctx* c) { return velk_flash_count(c, &flag); },
        [&](velk_ctx* c) { return velk_flash_id(c, 0, &text); },
        [&](velk_ctx* c) { return velk_flash_part_nr(c, "i2c0-eeprom", &text); },
        [&](velk_ctx* c) { return velk_flash_regions(c, "i2c0-eeprom", &flag); },
        [&](velk_ctx* c) { return velk_flash_sector_count(c, "i2c0-eeprom", 0, &flag); },
        [&](velk_ctx* c) { return velk_flash_sector_size(c, "i2c0-eeprom", 0, &flag); },
        [&](velk_ctx* c) { return velk_flash_sector_address_range(c, "i2c0-eeprom", 0, &first, &last); },
        [&](velk_ctx* c) { return velk_flash_read(c, "i2c0-eeprom", 0, buffer, &length); },
        [&](velk_ctx* c) { return velk_flash_program(c, "i2c0-eeprom", 0, buffer, &length); },
        [&](velk_ctx* c) { return velk_hw_version_count(c, &flag); },
        [&](velk_ctx* c) { return velk_hw_version_id(c, 0, &text); },
        [&](velk_ctx* c) { return velk_hw_version_string(c, "FX3", &text); },
    };
    // A null pointer, a block without any mark and a block with a foreign one: the three ways in
    // which a pointer can fail to be a legacy context.
    velk_ctx* const contexts[] = {nullptr, reinterpret_cast<velk_ctx*>(zeroed), reinterpret_cast<velk_ctx*>(foreign)};
    for (velk_ctx* ctx : contexts) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(calls[i](ctx), -3) << "call " << i;
        velk_log_set_func(ctx, &LogLines::Fn, nullptr, nullptr);  // ignored
    }
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(flag, 42);
    EXPECT_EQ(vid, 7);
    EXPECT_EQ(pid, 7);
    EXPECT_EQ(state, &flag);
    EXPECT_EQ(value, 1.5f);
    EXPECT_EQ(first, 3u);
    EXPECT_EQ(length, sizeof buffer);
    // The refused contexts must not be written to either, not even by velk_ctx_delete, which is
    // the first call in the list.
    EXPECT_EQ(zeroed[0], 0);
    EXPECT_EQ(std::memcmp(foreign, "VELK", 4), 0);
}

TEST(LegacyCodes, EnumerationRecordGettersAndUnsupportedOnes) {
    // Filled by hand, as the getters work on the record alone. Everything not copied in below
    // stays zero.
    velksdk_enum_info info{};
    std::strcpy(info.serial, "S1");
    std::strcpy(info.product, "P1");
    std::strcpy(info.connection_string, "usb:sn:S1");
    std::strcpy(info.instance_path, "1.2.3");
    const char* text = nullptr;
    ASSERT_EQ(velk_enum_get_manufacturer(&info, &text), 0);
    // The record was given no manufacturer, so this text does not come from it; the same goes for
    // the vendor and product IDs and the speed flags below.
    EXPECT_STREQ(text, "Velkora");
    ASSERT_EQ(velk_enum_get_product(&info, &text), 0);
    // Compares addresses, not texts: the getter hands out the record's own array, so the text
    // lives only as long as the record does.
    EXPECT_EQ(text, info.product);
    ASSERT_EQ(velk_enum_get_serial_number(&info, &text), 0);
    EXPECT_EQ(text, info.serial);
    ASSERT_EQ(velk_enum_get_connection_string(&info, &text), 0);
    EXPECT_EQ(text, info.connection_string);
    ASSERT_EQ(velk_enum_usb_get_instance_path(&info, &text), 0);
    EXPECT_EQ(text, info.instance_path);
    uint16_t vid = 0, pid = 0;
    ASSERT_EQ(velk_enum_usb_get_vid_pid(&info, &vid, &pid), 0);
    EXPECT_EQ(vid, 0x1209);
    EXPECT_EQ(pid, 0xAD0E);
    int flag = 7;
    ASSERT_EQ(velk_enum_usb_is_high_speed(&info, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(velk_enum_usb_is_super_speed(&info, &flag), 0);
    EXPECT_EQ(flag, 1);

    text = "untouched";
    // With valid arguments this getter is unsupported and gives -2; a null argument is still told
    // apart with -3.
    EXPECT_EQ(velk_enum_get_last_error(&info, &text), -2);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(velk_enum_get_last_error(nullptr, &text), -3);
    EXPECT_EQ(velk_enum_get_last_error(&info, nullptr), -3);
    EXPECT_EQ(velk_enum_get_product(nullptr, &text), -3);
    EXPECT_EQ(velk_enum_get_product(&info, nullptr), -3);
    EXPECT_EQ(velk_enum_usb_get_vid_pid(&info, &vid, nullptr), -3);
    EXPECT_STREQ(text, "untouched");

    int major = -1, minor = -1, patch = -1;
    velk_version(&major, &minor, &patch);
    EXPECT_EQ(major, VELK_VERSION_MAJOR);
    EXPECT_EQ(minor, VELK_VERSION_MINOR);
    EXPECT_EQ(patch, VELK_VERSION_PATCH);
    // All three outputs may be null; the call then simply has nothing to write.
    velk_version(nullptr, nullptr, nullptr);
}

using LegacyContextTest = LegacyTest;

// Follows one context through its whole life: no device, failed opens, open, closed. The failed
// opens must leave it usable, since the same context is opened right after them.
TEST_F(LegacyContextTest, OpenDescribeAndClose) {
    Plug(boards::BoardKind::HalvexTpx3, "EMU00001");
    velk_ctx* ctx = NewCtx();
    const char* text = nullptr;
    ASSERT_EQ(velk_ctx_get_last_error(ctx, &text), 0);
    EXPECT_STREQ(text, "no error");
    int opened = 7;
    ASSERT_EQ(velk_dev_is_opened(ctx, &opened), 0);
    EXPECT_EQ(opened, 0);
    // Without a device: no such device, the text pointer kept.
    text = "untouched";
    EXPECT_EQ(velk_dev_prop_get_serial_number(ctx, &text), -3);
    EXPECT_STREQ(text, "untouched");

    // Text that is no connection string gives -5. "usb:ix:1" is well formed, but the only board
    // has index 0, so it gives -3 for no such device, the same code as for null.
    EXPECT_EQ(velk_dev_open(ctx, "bogus"), -5);
    EXPECT_EQ(velk_dev_open(ctx, "usb:ix:1"), -3);
    EXPECT_EQ(velk_dev_open(ctx, nullptr), -3);
    ASSERT_EQ(velk_dev_open(ctx, "usb:sn:EMU00001"), 0);
    ASSERT_EQ(velk_dev_is_opened(ctx, &opened), 0);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(velk_dev_open(ctx, "usb:sn:EMU00001"), -2);  // opened already

    ASSERT_EQ(velk_dev_prop_get_serial_number(ctx, &text), 0);
    EXPECT_STREQ(text, "EMU00001");
    ASSERT_EQ(velk_dev_prop_get_connection_string(ctx, &text), 0);
    EXPECT_STREQ(text, "usb:sn:EMU00001");
    ASSERT_EQ(velk_dev_prop_get_product(ctx, &text), 0);
    // Only checked for not being empty, as the product's name depends on the kind of board;
    // likewise the instance path below only has to contain a dot.
    EXPECT_GT(std::strlen(text), 0u);
    ASSERT_EQ(velk_dev_prop_usb_get_instance_path(ctx, &text), 0);
    EXPECT_NE(std::strchr(text, '.'), nullptr);
    ASSERT_EQ(velk_dev_prop_get_manufacturer(ctx, &text), 0);
    EXPECT_STREQ(text, "Velkora");
    uint16_t vid = 0, pid = 0;
    ASSERT_EQ(velk_dev_prop_usb_get_vid_pid(ctx, &vid, &pid), 0);
    EXPECT_EQ(vid, 0x1209);
    EXPECT_EQ(pid, 0xAD0E);
    int flag = 7;
    ASSERT_EQ(velk_dev_prop_usb_is_high_speed(ctx, &flag), 0);
    EXPECT_EQ(flag, 0);
    ASSERT_EQ(velk_dev_prop_usb_is_super_speed(ctx, &flag), 0);
    EXPECT_EQ(flag, 1);

    // A failed property call keeps the cached text of the last one.
    ASSERT_EQ(velk_dev_prop_get_serial_number(ctx, &text), 0);
    // Keeps the pointer itself and no copy, so that the last two checks show the text is still
    // readable after the device is closed.
    const char* cached = text;
    ASSERT_EQ(velk_dev_close(ctx), 0);
    ASSERT_EQ(velk_dev_is_opened(ctx, &opened), 0);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(velk_dev_prop_get_serial_number(ctx, &text), -3);
    EXPECT_EQ(text, cached);
    EXPECT_STREQ(cached, "EMU00001");
}

TEST_F(LegacyContextTest, EnumerateCallsBackOncePerBoard) {
    Plug(boards::BoardKind::Vorn, "EMU00001");
    Plug(boards::BoardKind::HalvexTavin, "EMU00002");
    // The set alone would hide a board reported twice, as it drops duplicates: two serials could
    // come from three calls. Hence the separate counter.
    struct Seen {
        std::set<std::string> serials;
        int calls = 0;
    } seen;
    // Without captures the lambda converts to a plain C function pointer; its state comes through
    // the user pointer. A failed ASSERT in it leaves only the callback, not the test.
    const velk_enum_callback fn = [](const velksdk_enum_info* device, void* user) {
        auto* s = static_cast<Seen*>(user);
        const char* serial = nullptr;
        ASSERT_EQ(velk_enum_get_serial_number(device, &serial), 0);
        s->serials.insert(serial);
        ++s->calls;
    };
    int token = 0, count = -1;
    ASSERT_EQ(velk_dev_enumerate(&token, fn, &seen, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.serials, (std::set<std::string>{"EMU00001", "EMU00002"}));
    // The count may be null. The counter goes on from 2, so the second enumeration brings it to 4,
    // and the two refused calls after it must leave it there.
    ASSERT_EQ(velk_dev_enumerate(&token, fn, &seen, nullptr), 0);
    EXPECT_EQ(seen.calls, 4);
    EXPECT_EQ(velk_dev_enumerate(nullptr, fn, &seen, &count), -3);
    EXPECT_EQ(velk_dev_enumerate(&token, nullptr, &seen, &count), -3);
    EXPECT_EQ(seen.calls, 4);
}

TEST_F(LegacyContextTest, LogLinesWithTheMessageOnly) {
    Plug(boards::BoardKind::HalvexTpx3, "EMU00001");
    velk_ctx* ctx = NewCtx();
    LogLines& first = NewLog();
    LogLines& second = NewLog();
    // A null format means the message alone. The line still ends with a newline, which the
    // comparison below includes.
    velk_log_set_func(ctx, &LogLines::Fn, &first, nullptr);
    ASSERT_EQ(velk_dev_open(ctx, "usb:sn:EMU00001"), 0);
    // The line may arrive after velk_dev_open has returned, so the test waits for it before it
    // looks at the lines.
    ASSERT_TRUE(first.WaitFor("Open successful, connected to the device."));
    for (const auto& [level, text] : first.Lines()) {
        // Other lines may be logged while the device opens; only the one with the known text has a
        // fixed level and wording.
        if (text.find("Open successful") == std::string::npos) continue;
        EXPECT_EQ(level, 0);
        EXPECT_EQ(text, "Open successful, connected to the device.\n");
    }
    // Another registration takes the lines from then on, with its own user pointer; a null
    // function receives nothing.
    velk_log_set_func(ctx, &LogLines::Fn, &second, nullptr);
    // Closing and opening again produces the same line a second time, now for the new receiver.
    ASSERT_EQ(velk_dev_close(ctx), 0);
    ASSERT_EQ(velk_dev_open(ctx, "usb:sn:EMU00001"), 0);
    ASSERT_TRUE(second.WaitFor("Open successful, connected to the device."));
    // A format of the host's: the preamble comes in front of the message, from the first line
    // logged after the registration on.
    const velksdk_log_fmt everything{true, true, true, true};
    velk_log_set_func(ctx, &LogLines::Fn, &first, &everything);
    const std::string marker = "with its preamble";
    // A script is a simple way to log a chosen text at a chosen level: a warning arrives with
    // level -1, where the message about opening had 0.
    ASSERT_EQ(velk_script_run(ctx, ("Log.warn('" + marker + "')").c_str()), 0);
    ASSERT_TRUE(first.WaitFor(marker));
    int with_preamble = 0;
    for (const auto& [level, text] : first.Lines())
        if (text.find(marker) != std::string::npos) {
            EXPECT_EQ(level, -1);
            EXPECT_TRUE(text.ends_with("WARN| " + marker + "\n")) << text;
            ++with_preamble;
        }
    // Exactly one: the same function and user pointer were registered earlier in this test, and
    // registering them again must not deliver the line twice.
    EXPECT_EQ(with_preamble, 1);
}

// Each registration's function gets its own user pointer, also while the logger delivers lines
// as the host registers again.
TEST_F(LegacyContextTest, ReRegisteringWhileLinesAreDelivered) {
    velk_ctx* ctx = NewCtx();
    struct Tally {
        std::atomic<int> lines{0};
        std::atomic<int> mismatched{0};
    };
    // Static for two reasons: the lambdas below can then use them without a capture, and a line
    // delivered late still finds them after the test has returned.
    static Tally a, b;
    // Each function knows the one pointer it must be called with. If function and pointer were
    // swapped in two steps, a line delivered in between would pair to_a with &b and be counted as
    // a mismatch.
    const velk_log_callback to_a = [](const char*, int, void* user) {
        if (user != &a) a.mismatched++;
        a.lines++;
    };
    const velk_log_callback to_b = [](const char*, int, void* user) {
        if (user != &b) b.mismatched++;
        b.lines++;
    };
    // Registers 400 times in all with a line logged after each, so that registrations and
    // deliveries overlap often enough to bring out a wrong pairing.
    for (int i = 0; i < 200; ++i) {
        velk_log_set_func(ctx, to_a, &a, nullptr);
        ASSERT_EQ(velk_script_run(ctx, "Log.info('to a')"), 0);
        velk_log_set_func(ctx, to_b, &b, nullptr);
        ASSERT_EQ(velk_script_run(ctx, "Log.info('to b')"), 0);
    }
    // The last registration receives the first line logged after it returned. (Its own line,
    // "User registered callback", can arrive first: it is no sign for the script's line.)
    LogLines& last = NewLog();
    velk_log_set_func(ctx, &LogLines::Fn, &last, nullptr);
    ASSERT_EQ(velk_script_run(ctx, "Log.info('last')"), 0);
    ASSERT_TRUE(last.WaitFor("last"));
    // Only some delivery is asked for, as the number of lines is not fixed; what the test proves
    // lies in the two mismatch counters.
    EXPECT_GT(a.lines + b.lines, 0);
    EXPECT_EQ(a.mismatched, 0);
    EXPECT_EQ(b.mismatched, 0);
}

// Registrations from two threads while a third thread logs without pause. After a registration
// returns, the next line its thread logs reaches that registration's function, in that
// registration's format, or a registration the other thread had not finished by then; never one
// replaced before, never a line lost, never a line twice. The last registration receives the
// first line logged after it.
TEST_F(LegacyContextTest, ARegistrationReceivesTheNextLineWhileTwoThreadsRegister) {
    velk_ctx* ctx = NewCtx();
    constexpr int kThreads = 2;
    constexpr int kRounds = 250;
    // Declared ahead because the two types refer to each other: a registration points to the
    // marks, and a mark to the registration that received it.
    struct Mark;
    // One object for each call of velk_log_set_func, passed as its user pointer, so that a
    // delivered line names the exact registration. The two tickets from the shared clock enclose
    // the call. returned starts at the largest value, so a registration still under way counts as
    // later than any ticket.
    struct Registration {
        int thread = 0;
        int round = 0;
        bool preamble = false;
        std::atomic<std::uint64_t> entered{0}, returned{UINT64_MAX};
        std::vector<Mark>* marks = nullptr;
    };
    // What became of one logged mark: who received it, how often, and whether it came in the
    // receiver's format.
    struct Mark {
        std::atomic<Registration*> receiver{nullptr};
        std::atomic<int> deliveries{0};
        std::atomic<bool> as_registered{true};
    };
    // 2 x 250 = 500 entries, created at full size: atomics cannot be moved, so the vectors must
    // not grow, and the callback and the threads hold pointers into them.
    static std::vector<Mark> marks(kThreads * kRounds);
    static std::vector<Registration> registrations(kThreads * kRounds);
    static std::atomic<std::uint64_t> clock{1};
    const velk_log_callback fn = [](const char* text, int, void* user) {
        auto* reg = static_cast<Registration*>(user);
        const char* at = std::strstr(text, "stress mark ");
        if (at == nullptr) return;
        int t = -1, r = -1;
        // The numbers become an index, so text that does not parse or lies out of range is dropped
        // first. "stress mark 1 30" leads to entry 1 * 250 + 30 = 280.
        if (std::sscanf(at, "stress mark %d %d", &t, &r) != 2 || t < 0 || t >= kThreads || r < 0 || r >= kRounds)
            return;
        Mark& mark = (*reg->marks)[t * kRounds + r];
        // Message only: the line starts with the mark; with the preamble it does not.
        if ((at != text) != reg->preamble) mark.as_registered = false;
        mark.receiver = reg;
        // Raised last on purpose: the registering thread goes on as soon as it sees a delivery,
        // and by then the receiver and the format result are already stored.
        mark.deliveries++;
    };
    const velksdk_log_fmt message_only{false, false, false, true};
    const velksdk_log_fmt with_preamble{true, true, true, true};

    std::atomic<bool> stop{false};
    // Keeps the logger busy so that registrations happen in the middle of deliveries. Its text
    // does not contain "stress mark ", so the callback passes over it.
    std::thread flow([&] {
        for (int i = 0; !stop; ++i)
            VELK_LOG_INFO("stress flow %d", i);
    });
    // Shared by both threads: after one mark times out, both stop, instead of waiting out the
    // timeout for each round still to come.
    std::atomic<bool> lost{false};
    auto registering = [&](int t) {
        for (int r = 0; r < kRounds && !lost; ++r) {
            Registration& reg = registrations[t * kRounds + r];
            reg.thread = t;
            reg.round = r;
            // The format changes with each round, and in the same round the threads use opposite
            // ones: in round 0 thread 0 has the message only and thread 1 the preamble. A function
            // paired with another registration's format is thus noticed.
            reg.preamble = (r + t) % 2 == 1;
            reg.marks = &marks;
            // The ticket must be drawn before the call and the other one after it; drawn the other
            // way round, they would no longer enclose the moment at which the registration takes
            // effect.
            reg.entered = clock++;
            velk_log_set_func(ctx, fn, &reg, reg.preamble ? &with_preamble : &message_only);
            reg.returned = clock++;
            VELK_LOG_INFO("stress mark %d %d", t, r);
            // Waiting for its own mark keeps a thread from replacing its registration while the
            // mark is still on its way, so no later round of the same thread can rightly receive
            // it.
            if (!velk::testing::WaitFor([&] { return marks[t * kRounds + r].deliveries > 0; })) lost = true;
        }
    };
    std::thread first(registering, 0), second(registering, 1);
    first.join();
    second.join();
    ASSERT_FALSE(lost) << "a mark never arrived";

    LogLines& last = NewLog();
    velk_log_set_func(ctx, &LogLines::Fn, &last, nullptr);
    VELK_LOG_INFO("stress last");
    EXPECT_TRUE(last.WaitFor("stress last"));
    // Stopped only now, so that the last registration was also made with the logger under load.
    // The thread reads the local flag and has to be joined before the test returns.
    stop = true;
    flow.join();

    // Checked after both registering threads have ended, so the plain fields of the registrations
    // can be read without a race.
    for (int t = 0; t < kThreads; ++t)
        for (int r = 0; r < kRounds; ++r) {
            SCOPED_TRACE(::testing::Message() << "thread " << t << " round " << r);
            const Mark& mark = marks[t * kRounds + r];
            const Registration& own = registrations[t * kRounds + r];
            const Registration* got = mark.receiver;
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(mark.deliveries, 1);
            EXPECT_TRUE(mark.as_registered);
            if (got == &own) continue;
            // Within one thread the registrations follow each other strictly, so another round of
            // the same thread is an older one, already replaced.
            EXPECT_NE(got->thread, t) << "received by round " << got->round << " of the same thread";
            // The other thread's registration may win only if it had not finished when this one
            // began. Entered at 10 and returned at 13 against an own start at 11 overlaps and
            // passes; returned at 11 against a start at 12 was replaced before and fails.
            EXPECT_GT(got->returned.load(), own.entered.load())
                << "received by round " << got->round << " of the other thread, replaced before";
        }
}

// No board is plugged and no device is open: the channel names belong to the context alone. An
// index out of range keeps the name from the call before.
TEST_F(LegacyContextTest, ChannelsAndConstantTexts) {
    velk_ctx* ctx = NewCtx();
    int count = 0;
    ASSERT_EQ(velk_acq_ch_count(ctx, &count), 0);
    EXPECT_EQ(count, 2);
    const char* name = nullptr;
    ASSERT_EQ(velk_acq_ch_id(ctx, 0, &name), 0);
    EXPECT_STREQ(name, "raw");
    ASSERT_EQ(velk_acq_ch_id(ctx, 1, &name), 0);
    EXPECT_STREQ(name, "1");
    EXPECT_EQ(velk_acq_ch_id(ctx, 2, &name), -3);
    EXPECT_STREQ(name, "1");
    EXPECT_EQ(velk_acq_ch_id(ctx, 0, nullptr), -3);
    ASSERT_EQ(velk_mon_get_last_error(ctx, &name), 0);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(velk_mon_get_last_error(ctx, nullptr), -3);
}

TEST_F(LegacyContextTest, ScriptsAndTheirState) {
    velk_ctx* ctx = NewCtx();
    EXPECT_EQ(velk_script_run(ctx, "legacy_value = 41 + 1"), 0);
    // The value set by the first run is still there, so scripts run on one context share their
    // globals; if it were lost, the assert would fail and the call would not return 0.
    EXPECT_EQ(velk_script_run(ctx, "assert(legacy_value == 42)"), 0);
    // An error raised by the script itself gives -5, while a missing script text is an argument
    // error with -3.
    EXPECT_EQ(velk_script_run(ctx, "error('refused')"), -5);
    EXPECT_EQ(velk_script_run(ctx, nullptr), -3);
    void* state = nullptr;
    ASSERT_EQ(velk_script_get_state(ctx, &state), 0);
    EXPECT_NE(state, nullptr);
    EXPECT_EQ(velk_script_get_state(ctx, nullptr), -3);
}

}  // namespace
}  // namespace legacytest
