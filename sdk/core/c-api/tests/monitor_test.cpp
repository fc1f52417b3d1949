// The monitors of the emulated Vorn board: synchronous reads and callbacks for pushed updates.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_fixture.hpp"
#include "velk/emu/firmware/controllers.hpp"
#include "velk/testing/log_capture.hpp"
#include "velk/testing/wait.hpp"
#include "velksdk/internal/devices.h"
#include "velksdk/monitor.h"

namespace capitest {
namespace {

using velk::testing::LogCapture;
using velk::testing::WaitFor;
namespace fw = velk::emu::firmware;

// What a value callback received.
struct Received {
    std::string name;
    velksdk_mon_type type{};
    velksdk_mon_flags flags{};
    velksdk_mon_value value{};
    uint32_t timestamp = 0;
};

// Holds what the value callbacks delivered. The callbacks may run on another thread than the test,
// so the vector is guarded by the mutex, while the atomic count can be polled in WaitFor without
// taking it.
struct Collector {
    std::mutex mutex;
    std::vector<Received> calls;
    std::atomic<int> count{0};

    // The user pointer has to be the address of a Collector that outlives the registration. The
    // record owns its data: the name becomes a std::string and the flags are copied through their
    // pointer, so nothing in it depends on args after the callback returns.
    static void Fn(const velksdk_mon_on_value_changed_args* args, void* user) {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard lock(self->mutex);
        self->calls.push_back({args->info->name, args->info->type, *args->flags, args->value, args->timestamp});
        // Counted only after the record is stored, so a test that has seen a count of 3 finds
        // calls[0] to calls[2] filled.
        ++self->count;
    }
    // The same, as another function.
    static void Other(const velksdk_mon_on_value_changed_args* args, void* user) { Fn(args, user); }
    // Hands out a copy made under the lock, so a test can go through the records while further
    // deliveries still append to the original.
    std::vector<Received> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// Closes the device when it leaves scope: declared after a test's callback objects, it ends every
// delivery (and waits for one under way) before they are destroyed.
struct CloseOnExit {
    velksdk_dev_ctx* handle;
    // Runs as well when a failing ASSERT_ returns early from the test, so the callback objects are
    // protected on that path too. The result is dropped because a destructor has nobody to report
    // it to.
    ~CloseOnExit() { (void)velksdk_dev_close(handle); }
};

// Opens a fresh Vorn board for each test. The tests act on both ends of it: they call the API
// through handle_ and feed updates in from the firmware side with Push.
class MonitorTest : public BoardCapiTest {
protected:
    void SetUp() override {
        BoardCapiTest::SetUp();
        handle_ = OpenBoard(boards::BoardKind::Vorn);
        // A fatal failure here keeps the test body from running. The count also has to be above
        // zero because several tests use index 0 as a valid monitor.
        ASSERT_EQ(velksdk_mon_get_count(handle_, &count_), VELKSDK_SUCCESS);
        ASSERT_GT(count_, 0u);
    }
    // Searches linearly by name, so the tests don't depend on the order of the monitors. An
    // unknown name marks the test as failed but does not stop it; the caller carries on with index
    // 0.
    uint32_t IndexOf(const std::string& name) {
        for (uint32_t i = 0; i < count_; ++i) {
            velksdk_mon_info info{};
            if (velksdk_mon_get_info(handle_, i, &info) == VELKSDK_SUCCESS && name == info.name) return i;
        }
        ADD_FAILURE() << "no monitor " << name;
        return 0;
    }
    // Sends one update as the firmware would. The index is narrowed to 8 bits, so it has to stay
    // below 256: 256 would arrive as 0. Going by the expectations below, 0x02 in the flags is the
    // warning and 0x04 the error, so 0x03 warns without an error and 0x07 sets both.
    void Push(uint32_t index, uint8_t flags, float value, uint32_t time) {
        const fw::MonitorRecord record{static_cast<uint8_t>(index), flags, value, time};
        board_->monitors->PushRecords(std::span(&record, 1));
    }

    velksdk_dev_ctx* handle_ = nullptr;
    uint32_t count_ = 0;
};

TEST_F(MonitorTest, NamesTypesRangesAndValues) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count_; ++i) {
        velksdk_mon_info info;
        // The filler keeps a field that the call does not write from passing as a plausible zero.
        std::memset(&info, 0x5a, sizeof info);
        ASSERT_EQ(velksdk_mon_get_info(handle_, i, &info), VELKSDK_SUCCESS);
        ASSERT_NE(info.name, nullptr);
        names.emplace_back(info.name);
        velksdk_mon_value value;
        std::memset(&value, 0x5a, sizeof value);
        ASSERT_EQ(velksdk_mon_get_value(handle_, i, &value), VELKSDK_SUCCESS) << info.name;
        // With a start position of 0, rfind can only match at the very beginning, which makes it a
        // prefix test: "PG_1V2" is expected to be an integer, while "FPGA_TEMP_0" is expected to
        // be a float.
        const bool integer = names.back().rfind("PG_", 0) == 0 || names.back() == "USB_CONN";
        EXPECT_EQ(info.type, integer ? VELKSDK_MON_INT : VELKSDK_MON_FLOAT) << info.name;
        // The type decides which member of the range is meaningful, so only that one is compared.
        if (info.type == VELKSDK_MON_FLOAT) {
            EXPECT_LE(info.range.f.min, info.range.f.max) << info.name;
        } else {
            EXPECT_LE(info.range.i.min, info.range.i.max) << info.name;
        }
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "FPGA_TEMP_0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "PG_1V2"), names.end());

    // Past the end: the range error through the call frame.
    velksdk_mon_info info{};
    velksdk_mon_value value{};
    // The first index is the one just behind the last monitor. The other two would be negative as
    // signed 32-bit numbers, so a bounds check done in signed arithmetic would let them through.
    for (const uint32_t index : {count_, 0x80000000u, 0xFFFFFFFFu}) {
        // Emptied in each round, so the text found after the call comes from this index and not
        // from the one before.
        ContextOf(handle_).last_error.clear();
        EXPECT_EQ(velksdk_mon_get_info(handle_, index, &info), VELKSDK_ERR_EFAULT);
        EXPECT_FALSE(ContextOf(handle_).last_error.empty());
        EXPECT_EQ(velksdk_mon_get_value(handle_, index, &value), VELKSDK_ERR_EFAULT);
        EXPECT_EQ(velksdk_mon_set_value_changed_cb(handle_, index, Collector::Fn, nullptr), VELKSDK_ERR_EFAULT);
    }
    LogCapture log;
    // Index 0 is valid, so the null pointer alone causes the refusal here and in the calls below.
    EXPECT_EQ(velksdk_mon_get_info(handle_, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'mon_info' is invalid."));
    EXPECT_EQ(velksdk_mon_get_value(handle_, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_TRUE(log.Has(velk::log::kError, "Parameter pointer 'mon_value' is invalid."));
    EXPECT_EQ(velksdk_mon_get_count(handle_, nullptr), VELKSDK_ERR_EINVAL);
    // A null function is an invalid argument, so it can't be used to remove a registration.
    EXPECT_EQ(velksdk_mon_set_value_changed_cb(handle_, 0, nullptr, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_mon_set_avail_changed_cb(handle_, 0, nullptr, nullptr), VELKSDK_ERR_EINVAL);
}

TEST_F(MonitorTest, ValueCallbacksReceivePushedUpdates) {
    const uint32_t temp = IndexOf("FPGA_TEMP_0");
    const uint32_t good = IndexOf("PG_1V2");
    const uint32_t volts = IndexOf("VCC_INT_0");
    Collector collector;
    const CloseOnExit closer{handle_};
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, Collector::Fn, &collector), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, good, Collector::Fn, &collector), VELKSDK_SUCCESS);
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, volts, Collector::Fn, &collector), VELKSDK_SUCCESS);

    Push(temp, 0x07, 41.25f, 1234);
    // Waiting after each push fixes the order of the records, so calls[0], calls[1] and calls[2]
    // below belong to temp, good and volts.
    ASSERT_TRUE(WaitFor([&] { return collector.count == 1; }));
    Push(good, 0x01, 1.0f, 99);
    ASSERT_TRUE(WaitFor([&] { return collector.count == 2; }));
    Push(volts, 0x03, 0.95f, 100);
    ASSERT_TRUE(WaitFor([&] { return collector.count == 3; }));

    const std::vector<Received> calls = collector.Calls();
    EXPECT_EQ(calls[0].name, "FPGA_TEMP_0");
    EXPECT_EQ(calls[0].type, VELKSDK_MON_FLOAT);
    // Exact comparison is fine: 41.25 has an exact binary representation and is expected to pass
    // through unchanged.
    EXPECT_EQ(calls[0].value.f, 41.25f);
    EXPECT_EQ(calls[0].timestamp, 1234u);
    EXPECT_TRUE(calls[0].flags.is_available);
    EXPECT_TRUE(calls[0].flags.is_warning);
    EXPECT_TRUE(calls[0].flags.is_error);
    EXPECT_EQ(calls[1].name, "PG_1V2");
    EXPECT_EQ(calls[1].type, VELKSDK_MON_INT);
    // The record carried the float 1.0f. For an integer monitor it has to arrive converted to the
    // number 1, not as the bit pattern of the float, which would read 0x3F800000.
    EXPECT_EQ(calls[1].value.i, 1u);
    EXPECT_FALSE(calls[1].flags.is_warning);
    EXPECT_EQ(calls[2].name, "VCC_INT_0");
    EXPECT_TRUE(calls[2].flags.is_warning);
    EXPECT_FALSE(calls[2].flags.is_error);

    // The availability callback registers; the device reports availability only inside updates.
    EXPECT_EQ(velksdk_mon_set_avail_changed_cb(
                  handle_, temp, [](const velksdk_mon_on_avail_changed_args*, void*) {}, nullptr),
              VELKSDK_SUCCESS);
}

TEST_F(MonitorTest, ASecondRegistrationReplacesTheFirst) {
    const uint32_t temp = IndexOf("FPGA_TEMP_0");
    Collector first, second;
    const CloseOnExit closer{handle_};
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, Collector::Fn, &first), VELKSDK_SUCCESS);
    Push(temp, 0x01, 30.0f, 1);
    ASSERT_TRUE(WaitFor([&] { return first.count == 1; }));
    // Both the function and the user pointer differ from the first registration. Since Other
    // forwards to Fn, the records still look the same.
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, Collector::Other, &second), VELKSDK_SUCCESS);
    // Four updates with the times 2 to 5, hence the count of 4 and the last timestamp of 5 below.
    for (uint32_t t = 2; t < 6; ++t)
        Push(temp, 0x01, 30.0f + static_cast<float>(t), t);
    ASSERT_TRUE(WaitFor([&] { return second.count == 4; }));
    // Still the single update from before the replacement, so none of the four later ones went to
    // the old collector.
    EXPECT_EQ(first.count, 1);
    EXPECT_EQ(second.Calls().back().timestamp, 5u);
}

// A replaced callback that is running when the replacement is made has ended when the
// replacement returns; nothing calls it later.
TEST_F(MonitorTest, ReplacementWaitsForTheReplacedCallbackUnderWay) {
    const uint32_t temp = IndexOf("FPGA_TEMP_0");
    struct Blocking {
        // The callback sets entered when it starts and finished as its last step; in between it is
        // held until the test sets open.
        std::atomic<bool> entered{false}, open{false}, finished{false};
        std::atomic<int> calls{0};
    } blocking;
    Collector next;
    const CloseOnExit closer{handle_};
    // A lambda without captures converts to the plain function pointer that the C API takes, which
    // is why its state has to come in through user.
    auto fn = [](const velksdk_mon_on_value_changed_args*, void* user) {
        auto* self = static_cast<Blocking*>(user);
        ++self->calls;
        self->entered = true;
        // Holds the delivery under way. The test has to set open before the device is closed,
        // because closing waits for this callback.
        while (!self->open)
            std::this_thread::yield();
        self->finished = true;
    };
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, fn, &blocking), VELKSDK_SUCCESS);
    Push(temp, 0x01, 30.0f, 1);
    ASSERT_TRUE(WaitFor([&] { return blocking.entered.load(); }));

    std::atomic<bool> returned{false}, finished_at_return{false};
    // The replacement needs a thread of its own: it is expected to block until the callback ends,
    // and the callback ends only after this thread has set open.
    std::thread replacer([&] {
        EXPECT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, Collector::Fn, &next), VELKSDK_SUCCESS);
        // Sampled directly after the call returns. A replacement that did not wait would return
        // while open is still false and would read false here.
        finished_at_return = blocking.finished.load();
        returned = true;
    });
    // The replacement gets the chance to return early; whether it took it or not, the callback
    // under way must have ended when it returns.
    (void)WaitFor([&] { return returned.load(); }, std::chrono::milliseconds(300));
    blocking.open = true;
    // Only after the join is finished_at_return sure to have its final value.
    replacer.join();
    EXPECT_TRUE(finished_at_return);
    Push(temp, 0x01, 31.0f, 2);
    ASSERT_TRUE(WaitFor([&] { return next.count == 1; }));
    EXPECT_EQ(blocking.calls, 1);
}

// A replacement made from another thread waits for the running callback. Made from inside that
// callback, it would be waiting for itself, so here it has to return while the callback is still
// running.
TEST_F(MonitorTest, ACallbackReplacesItselfFromInside) {
    const uint32_t temp = IndexOf("FPGA_TEMP_0");
    struct Self {
        velksdk_dev_ctx* handle;
        uint32_t index;
        Collector next;
        std::atomic<velksdk_err_code> rc{VELKSDK_ERR_BAD_STATE};
        std::atomic<int> calls{0};
    } self{handle_, temp, {}, {}, {}};
    const CloseOnExit closer{handle_};
    auto fn = [](const velksdk_mon_on_value_changed_args*, void* user) {
        auto* s = static_cast<Self*>(user);
        ++s->calls;
        s->rc = velksdk_mon_set_value_changed_cb(s->handle, s->index, Collector::Fn, &s->next);
    };
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, fn, &self), VELKSDK_SUCCESS);
    Push(temp, 0x01, 30.0f, 1);
    ASSERT_TRUE(WaitFor([&] { return self.rc != VELKSDK_ERR_BAD_STATE; }));
    EXPECT_EQ(self.rc, VELKSDK_SUCCESS);
    // This update belongs to the new registration: next receives it, and the replaced function
    // stays at its one call.
    Push(temp, 0x01, 31.0f, 2);
    ASSERT_TRUE(WaitFor([&] { return self.next.count == 1; }));
    EXPECT_EQ(self.calls, 1);
}

// Closes the device itself in the middle of the test, so there is no CloseOnExit here. The first
// update shows that the registration worked before the close.
TEST_F(MonitorTest, NoCallbackAfterTheDeviceClosed) {
    const uint32_t temp = IndexOf("FPGA_TEMP_0");
    Collector collector;
    ASSERT_EQ(velksdk_mon_set_value_changed_cb(handle_, temp, Collector::Fn, &collector), VELKSDK_SUCCESS);
    Push(temp, 0x01, 30.0f, 1);
    ASSERT_TRUE(WaitFor([&] { return collector.count == 1; }));
    ASSERT_EQ(velksdk_dev_close(handle_), VELKSDK_SUCCESS);
    // The emulated board outlives the handle, so it can still send an update after the host side
    // has closed.
    Push(temp, 0x01, 31.0f, 2);
    uint32_t count = 0;
    EXPECT_EQ(velksdk_mon_get_count(handle_, &count), VELKSDK_ERR_ENODEV);
    EXPECT_EQ(collector.count, 1);
}

TEST_F(MonitorTest, LegacyIds) {
    const uint32_t temp = IndexOf("FPGA_TEMP_0");
    const char* legacy = nullptr;
    // This pair of functions takes and returns the index as a signed int, unlike the uint32_t of
    // the other monitor calls, hence the casts.
    ASSERT_EQ(velksdk_mon_idx_to_legacy_id(handle_, static_cast<int>(temp), &legacy), VELKSDK_SUCCESS);
    EXPECT_STREQ(legacy, "T_FPGA_BE");
    int idx = -1;
    ASSERT_EQ(velksdk_mon_legacy_id_to_idx(handle_, "T_FPGA_BE", &idx), VELKSDK_SUCCESS);
    EXPECT_EQ(idx, static_cast<int>(temp));
    // A monitor without a legacy id keeps its own name.
    const uint32_t good = IndexOf("PG_1V2");
    ASSERT_EQ(velksdk_mon_idx_to_legacy_id(handle_, static_cast<int>(good), &legacy), VELKSDK_SUCCESS);
    EXPECT_STREQ(legacy, "PG_1V2");
    // Before this call idx still holds the temperature monitor's index, so the comparison below
    // also shows that it was overwritten.
    ASSERT_EQ(velksdk_mon_legacy_id_to_idx(handle_, "PG_1V2", &idx), VELKSDK_SUCCESS);
    EXPECT_EQ(idx, static_cast<int>(good));

    LogCapture log(velk::log::kInfo);
    EXPECT_EQ(velksdk_mon_legacy_id_to_idx(handle_, "NO_SUCH_MONITOR", &idx), VELKSDK_ERR_EFAULT);
    EXPECT_TRUE(log.Matching("").empty());
    // The valid indices run from 0 to count_ - 1; this call and the next try the neighbours on
    // both sides. The signed parameter makes the negative one possible.
    EXPECT_EQ(velksdk_mon_idx_to_legacy_id(handle_, -1, &legacy), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_mon_idx_to_legacy_id(handle_, static_cast<int>(count_), &legacy), VELKSDK_ERR_EFAULT);
    EXPECT_EQ(velksdk_mon_idx_to_legacy_id(handle_, 0, nullptr), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_mon_legacy_id_to_idx(handle_, nullptr, &idx), VELKSDK_ERR_EINVAL);
    EXPECT_EQ(velksdk_mon_legacy_id_to_idx(handle_, "PG_1V2", nullptr), VELKSDK_ERR_EINVAL);
}

}  // namespace
}  // namespace capitest
