// The legacy monitor functions on the emulated Vorn board: ids, types, values and the event
// records of pushed updates.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "legacy_fixture.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/testing/wait.hpp"

namespace legacytest {
namespace {

namespace fw = velk::emu::firmware;
using velk::testing::WaitFor;

// What the host's callbacks saw, read from the event record during the call.
struct Seen {
    std::string id;
    std::string type;
    float value_f = 0;
    uint32_t value_i = 0;
    // None of the checks expects -1, so a getter that wrote nothing cannot pass for an answer of 0
    // or 1.
    int warning = -1, error = -1, available = -1;
    void* user = nullptr;
};

// Collects the events of the callbacks that were registered with it as their user pointer. The
// mutex guards seen, while count is atomic so that a waiting test can poll it without the lock.
struct Events {
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<int> count{0};

    // Static, so that it fits a C callback; the collector comes back through user. The texts are
    // copied into strings, so a Seen does not depend on the event record after the call.
    static void Fn(velk_mon_event* event, void* user) {
        auto* self = static_cast<Events*>(user);
        Seen s;
        const char* text = nullptr;
        EXPECT_EQ(velk_mon_event_id(event, &text), 0);
        s.id = text;
        EXPECT_EQ(velk_mon_event_datatype(event, &text), 0);
        s.type = text;
        EXPECT_EQ(velk_mon_event_get_value_as_float(event, &s.value_f), 0);
        EXPECT_EQ(velk_mon_event_get_value_as_int(event, &s.value_i), 0);
        EXPECT_EQ(velk_mon_event_is_warning_condition_met(event, &s.warning), 0);
        EXPECT_EQ(velk_mon_event_is_error_condition_met(event, &s.error), 0);
        EXPECT_EQ(velk_mon_event_is_available(event, &s.available), 0);
        // Taken from the record, not from the parameter, so that the tests can compare it with the
        // pointer given at registration.
        s.user = event->user;
        std::lock_guard lock(self->mutex);
        self->seen.push_back(s);
        // Raised after the event is stored: a test that sees count == 2 finds the second event in
        // seen.
        ++self->count;
    }
    // Needs at least one event, since back() of an empty vector is undefined; the tests wait on
    // count first.
    Seen Last() {
        std::lock_guard lock(mutex);
        return seen.back();
    }
};

class LegacyMonitorTest : public LegacyTest {
protected:
    void SetUp() override {
        LegacyTest::SetUp();
        board_ = Plug(boards::BoardKind::Vorn);
        ctx_ = OpenCtx();
    }
    // Walks the ids until one matches; the position found is the index that Push puts into a
    // record. An unknown id fails the test but still returns 0, so the caller goes on with the
    // first index.
    int IndexOf(const std::string& id) {
        int count = 0;
        EXPECT_EQ(velk_mon_count(ctx_, &count), 0);
        for (int i = 0; i < count; ++i) {
            const char* text = nullptr;
            if (velk_mon_id(ctx_, i, &text) == 0 && id == text) return i;
        }
        ADD_FAILURE() << "no monitor " << id;
        return 0;
    }
    // Bit 0 of flags is available, bit 1 the warning, bit 2 the error: 0b101 arrives as available
    // 1, warning 0, error 1. The index is cut to eight bits, so it must stay below 256.
    void Push(int index, uint8_t flags, float value, uint32_t time) {
        const fw::MonitorRecord record{static_cast<uint8_t>(index), flags, value, time};
        board_->monitors->PushRecords(std::span(&record, 1));
    }

    std::shared_ptr<boards::ReadoutBoard> board_;
    velk_ctx* ctx_ = nullptr;
};

TEST_F(LegacyMonitorTest, IdsTypesAndValues) {
    int count = 0;
    ASSERT_EQ(velk_mon_count(ctx_, &count), 0);
    ASSERT_GT(count, 0);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        const char* id = nullptr;
        ASSERT_EQ(velk_mon_id(ctx_, i, &id), 0);
        ids.emplace_back(id);
    }
    // Legacy ids where the board has them, otherwise the monitor's own name.
    EXPECT_NE(std::find(ids.begin(), ids.end(), "T_FPGA_BE"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "PG_1V2"), ids.end());
    const char* id = "untouched";
    EXPECT_EQ(velk_mon_id(ctx_, count, &id), -3);
    EXPECT_EQ(velk_mon_id(ctx_, -1, &id), -3);
    EXPECT_STREQ(id, "untouched");

    const char* type = nullptr;
    ASSERT_EQ(velk_mon_datatype(ctx_, "T_FPGA_BE", &type), 0);
    EXPECT_STREQ(type, "float");
    ASSERT_EQ(velk_mon_datatype(ctx_, "PG_1V2", &type), 0);
    EXPECT_STREQ(type, "int");
    // The start values tell a written result from an untouched one: -1000 must change, 7 must
    // become 0 or 1, and the later 5 must survive a failed fetch.
    float value = -1000;
    EXPECT_EQ(velk_mon_fetch_value_float(ctx_, "T_FPGA_BE", &value), 0);
    EXPECT_NE(value, -1000);
    uint32_t flag = 7;
    EXPECT_EQ(velk_mon_fetch_value_int(ctx_, "PG_1V2", &flag), 0);
    EXPECT_LE(flag, 1u);
    value = 5;
    EXPECT_NE(velk_mon_fetch_value_float(ctx_, "NO_SUCH", &value), 0);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(velk_mon_fetch_value_float(ctx_, nullptr, &value), -3);
    EXPECT_EQ(velk_mon_datatype(ctx_, "PG_1V2", nullptr), -3);
}

TEST_F(LegacyMonitorTest, ValueEventsCarryTheLastChange) {
    const int temp = IndexOf("T_FPGA_BE");
    const int good = IndexOf("PG_1V2");
    Events events;
    ASSERT_EQ(velk_mon_event_set_onvaluechanged(ctx_, "T_FPGA_BE", &Events::Fn, &events), 0);
    ASSERT_EQ(velk_mon_event_set_onvaluechanged(ctx_, "PG_1V2", &Events::Fn, &events), 0);
    // Shares the collector with the value callback, so an availability call for the push to PG_1V2
    // would take the count beyond the 2 expected below.
    ASSERT_EQ(velk_mon_event_set_onavailabilitychanged(ctx_, "PG_1V2", &Events::Fn, &events), 0);

    Push(temp, 0b101, 41.25f, 1);  // available, error, no warning
    ASSERT_TRUE(WaitFor([&] { return events.count == 1; }));
    Seen s = events.Last();
    EXPECT_EQ(s.id, "T_FPGA_BE");
    EXPECT_EQ(s.type, "float");
    EXPECT_EQ(s.value_f, 41.25f);
    EXPECT_EQ(s.available, 1);
    EXPECT_EQ(s.warning, 0);
    EXPECT_EQ(s.error, 1);
    EXPECT_EQ(s.user, &events);

    Push(good, 0b011, 1.0f, 2);
    ASSERT_TRUE(WaitFor([&] { return events.count == 2; }));
    s = events.Last();
    EXPECT_EQ(s.id, "PG_1V2");
    EXPECT_EQ(s.type, "int");
    EXPECT_EQ(s.value_i, 1u);
    EXPECT_EQ(s.warning, 1);
    EXPECT_EQ(s.error, 0);

    // A second registration replaces the first: the new function and user pointer only.
    Events second;
    ASSERT_EQ(velk_mon_event_set_onvaluechanged(ctx_, "T_FPGA_BE", &Events::Fn, &second), 0);
    // Five pushes, t = 3 to 7, carry the values 33 to 37, hence the count of 5 and the last value
    // of 37.
    for (uint32_t t = 3; t < 8; ++t)
        Push(temp, 0b001, 30.0f + static_cast<float>(t), t);
    ASSERT_TRUE(WaitFor([&] { return second.count == 5; }));
    // Still 2: none of the five pushes reached the replaced registration.
    EXPECT_EQ(events.count, 2);
    EXPECT_EQ(second.Last().value_f, 37.0f);
    EXPECT_EQ(second.Last().user, &second);

    EXPECT_NE(velk_mon_event_set_onvaluechanged(ctx_, "NO_SUCH", &Events::Fn, &events), 0);
    EXPECT_EQ(velk_mon_event_set_onvaluechanged(ctx_, nullptr, &Events::Fn, &events), -3);
}

TEST_F(LegacyMonitorTest, EventGettersTestTheirPointers) {
    velk_mon_event event{};
    event.type = VELKSDK_MON_INT;
    const char* text = nullptr;
    int flag = 0;
    float f = 0;
    uint32_t i = 0;
    EXPECT_EQ(velk_mon_event_id(nullptr, &text), -3);
    EXPECT_EQ(velk_mon_event_id(&event, nullptr), -3);
    EXPECT_EQ(velk_mon_event_datatype(nullptr, &text), -3);
    ASSERT_EQ(velk_mon_event_datatype(&event, &text), 0);
    EXPECT_STREQ(text, "int");
    // A record whose type is 0 reads as float, so a zero-initialised record has a type name as
    // well.
    event.type = 0;
    ASSERT_EQ(velk_mon_event_datatype(&event, &text), 0);
    EXPECT_STREQ(text, "float");
    EXPECT_EQ(velk_mon_event_get_value_as_float(nullptr, &f), -3);
    EXPECT_EQ(velk_mon_event_get_value_as_int(&event, nullptr), -3);
    EXPECT_EQ(velk_mon_event_get_value_as_int(nullptr, &i), -3);
    EXPECT_EQ(velk_mon_event_is_warning_condition_met(nullptr, &flag), -3);
    EXPECT_EQ(velk_mon_event_is_error_condition_met(&event, nullptr), -3);
    EXPECT_EQ(velk_mon_event_is_available(nullptr, &flag), -3);
}

}  // namespace
}  // namespace legacytest
