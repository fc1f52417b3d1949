// The Lua vendor-command library against the emulated test board: the item, peripheral and
// controller wrappers through a test script, and the monitor update receiver driven from Lua with
// callbacks on the receiver's threads (stopped, collected and closed while callbacks wait).
#include "velk/testing/log_capture.hpp"
#include "velk/testing/lua_runner.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/testing/wait.hpp"
#include "velk/usb/vendor_cmd/lua_bindings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velk/emu/firmware/test_board.hpp"
#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/lua/core.hpp"
#include "velk/usb/device/lua_bindings.hpp"

using velk::testing::WaitFor;

namespace {

namespace bind = velk::lua::bind;
namespace dev = velk::usb::device;
namespace emu = velk::emu;
namespace fw = velk::emu::firmware;
using namespace std::chrono_literals;

using LogSink = velk::testing::LogCapture;

// Copies byte for byte by iterator, so zero bytes survive and the length is kept, which the
// scripts rely on when comparing binary data.
std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Gives each test an emulated board plugged into the bus, an open device for it and a fresh Lua
// state with the library bound. Receiver callbacks run on other threads, so whatever enters the
// Lua state must hold lock_; Run, Eval and RunScriptTests take it themselves.
class VendorLuaTest : public emu::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        board_ = std::make_shared<fw::TestBoard>();
        // The items and memories are set up before the board is plugged in, so a wrapper that
        // reads the item lists at construction finds them complete.
        ConfigureBoard();
        plugged_ = PlugModel(board_);
        // Many tests provoke errors on purpose, so stderr is limited to critical messages. The old
        // level is kept for TearDown because the setting outlives the fixture; sink_ still sees
        // the quieter messages.
        saved_stderr_ = velk::log::StderrVerbosity();
        velk::log::SetStderrVerbosity(velk::log::kCritical);

        context_ = velk::testing::MakeUsbContext();
        device_ = velk::testing::OpenOnlyBoard(*context_);

        // The state as the context's Lua state makes it: libraries, bindings, a registered lock.
        lua_ = std::make_unique<bind::State>();
        // The lock is registered with the state before anything is bound, and the rest of the
        // setup already runs while holding it.
        bind::SetStateLock(L(), lock_);
        std::lock_guard guard(*lock_);
        const bind::StateView view(L());
        bind::OpenLibraries(view, {bind::Library::kBase, bind::Library::kPackage, bind::Library::kString,
                                   bind::Library::kDebug});
        // These calls return something that tests false on success. A failed ASSERT leaves SetUp
        // at once, so later steps never run on a half-bound state.
        ASSERT_FALSE(velk::lua::core::AddLogging(view));
        ASSERT_FALSE(velk::lua::core::AddStdlibBindings(view));
        ASSERT_FALSE(dev::AddLibraryBindings(view));
        ASSERT_FALSE(velk::usb::vendor_cmd::AddLibraryBindings(view));
        // The script global is a second owner of the device beside device_. A test that wants the
        // device released has to drop both.
        view.Globals().RawSet("device", device_);
        AddEmuTable(view);
        velk::testing::LoadLuaHelpers(view);
    }

    void TearDown() override {
        // The Lua state goes first, because the wrappers and receivers living in it share
        // ownership of the device; only then can the reset below let go of the last reference.
        CloseLua();
        device_.reset();
        context_.reset();
        velk::log::SetStderrVerbosity(saved_stderr_);
        // The emulated device must not outlive its bus.
        plugged_.reset();
        BusTest::TearDown();
    }

    // As the context's Lua state closes: waiting callbacks give up, a running one is waited for.
    void CloseLua() {
        // A test may already have closed the state itself, as the "close" variant does; the call
        // from TearDown then has nothing left to do.
        if (!lua_) return;
        // Closing comes before locking: callbacks queued for the lock give up rather than enter a
        // state about to be destroyed. One already running holds the lock, so the guard below
        // waits until it has finished.
        lock_->Close();
        std::lock_guard guard(*lock_);
        lua_.reset();
    }

    lua_State* L() const { return lua_->Raw(); }

    // Items are numbered from 0 in the order they are added, separately for each kind: TEMP is
    // monitor 0 and COUNT is monitor 1. The receiver tests push records by these numbers, so
    // reordering the lines changes what they test.
    void ConfigureBoard() {
        auto& items = *board_->items;
        items.AddCommand("FPGA_RECONF");
        // Fills whatever length was asked for with a rising pattern: three bytes give A0 A1 A2.
        // The cast wraps, so byte 96 would be 00 again.
        items.AddCommand("READ_ID", [](const emu::Setup&, std::span<std::uint8_t> data) {
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<std::uint8_t>(0xA0 + i);
            return fw::Answer::Done(data.size());
        });
        items.AddCommand("BROKEN", [](const emu::Setup&, std::span<std::uint8_t>) {
            return fw::Answer::Refuse(fw::DeviceError::Axi(fw::status::kAxiDecodeError));
        });
        // Acknowledges only after 300 ms, so a request with a shorter timeout runs out of time
        // while one with a longer timeout succeeds.
        items.AddCommand("SLOW", [](const emu::Setup&, std::span<std::uint8_t> data) {
            return fw::Answer::With(emu::Reply::Ack(data.size()).After(300ms));
        });
        items.AddState("BIAS", 5, {-100, 100});
        items.AddState("RO", 7, {0, 10}, false);
        // Two states share one name but hold 1 and 2, so the value read back shows which of them a
        // lookup by name has picked.
        items.AddState("TWIN", 1, {0, 10});
        items.AddState("TWIN", 2, {0, 10});
        items.AddMonitor("TEMP", 25.5f, {-40.0f, 125.0f});
        items.AddMonitor("COUNT", -3.7f, {-10.0f, 10.0f});
        items.AddVersion("FW", "1.2.3");
        board_->axi->Map(0x1000, 0xDEADBEEF);
        board_->axi->Map(0x2000, 0x5, false);
        // The memories and recorders are also kept as members, so the script helpers can look into
        // them directly, without a USB transfer.
        i2c_memory_ = std::make_shared<fw::I2cRegisterFile>(256);
        board_->i2c->Attach(0x50, i2c_memory_);
        spi_ = std::make_shared<fw::SpiRecorder>();
        board_->spi->Attach(0, 1, spi_);
        board_->fx3->SetId("FX3EMU");
        board_->fx3->SetVersion({3, 1, 7, 42});
        board_->fx3->SetResetAction([](const std::shared_ptr<emu::Device>&) {});  // stays on the bus
        eeprom_ = std::make_shared<fw::EepromMemory>(0x1000);
        board_->fx3->AttachEeprom(0, eeprom_);
        // The list has six entries, matching 2 times 3.
        board_->vorn->SetGeometry(2, 3, {1, 2, 3, 4, 5, 6});
        board_->vorn->SetChipId(1, "W0007_B05");
    }

    // Test helpers for the scripts: what the board received and holds, faults, the log.
    void AddEmuTable(bind::StateView view) {
        // The functions below capture this. That holds because CloseLua destroys the Lua state
        // while the fixture still exists.
        const bind::Table t = view.Globals().GetOrCreateTable("Emu");
        t.SetFunction("controls", [this](bind::StateView s) {
            const bind::Table list = s.NewTable();
            int n = 0;
            for (const emu::JournalEntry& e : plugged_->GetJournal().Controls()) {
                // Standard requests, such as those of enumeration, are left out, so a script can
                // count and index just the vendor requests it caused.
                if (e.setup.RequestType() != emu::Setup::Type::Vendor) continue;
                const bind::Table r = s.NewTable();
                r.RawSet("type", static_cast<int>(e.setup.bmRequestType));
                r.RawSet("request", static_cast<int>(e.setup.bRequest));
                r.RawSet("value", static_cast<int>(e.setup.wValue));
                r.RawSet("index", static_cast<int>(e.setup.wIndex));
                r.RawSet("length", static_cast<int>(e.setup.wLength));
                r.RawSet("data", Text(e.data));
                // Incremented before use, since Lua lists start at 1; the first vendor request
                // becomes entry 1.
                list.RawSet(++n, r);
            }
            return list;
        });
        t.SetFunction("log_has", [this](int verbosity, std::string text) { return sink_.Has(verbosity, text); });
        // Reads the board model itself, not the device over USB, so a script can check a wrapper's
        // write without trusting the wrapper's own read.
        t.SetFunction("state", [this](std::string name) { return board_->items->State(name)->value; });
        t.SetFunction("command_data",
                      [this](std::string name) { return Text(board_->items->Command(name)->last_data); });
        t.SetFunction("command_invocations",
                      [this](std::string name) { return board_->items->Command(name)->invocations; });
        t.SetFunction("gpio", [this](int pin) { return board_->gpio->Get(static_cast<std::uint8_t>(pin)); });
        t.SetFunction("axi", [this](std::uint32_t address) { return board_->axi->Read(address); });
        t.SetFunction("stream_starts", [this] { return board_->axi->StreamStarts(); });
        t.SetFunction("i2c", [this](int offset, int n) {
            // Kept in one local so that both iterators below come from the same container. Scripts
            // must keep offset + n within the 256 bytes of this memory.
            const auto bytes = i2c_memory_->Contents();
            return std::string(bytes.begin() + offset, bytes.begin() + offset + n);
        });
        t.SetFunction("i2c_fill", [this](int offset, std::string bytes) {
            // Lua strings can hold arbitrary bytes, zeros included, so pointer and length are
            // passed together and no terminator is looked for.
            i2c_memory_->Fill(static_cast<std::size_t>(offset),
                              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        });
        t.SetFunction("spi_sent", [this](bind::StateView s) {
            const bind::Table list = s.NewTable();
            int n = 0;
            for (const auto& bytes : spi_->Transmitted())
                list.RawSet(++n, Text(bytes));
            return list;
        });
        t.SetFunction("spi_queue", [this](std::string bytes) {
            spi_->QueueResponse(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        });
        t.SetFunction("spi_stats", [this](int bus, int transferred) {
            fw::SpiBuses::Stats stats;
            stats.transferred = static_cast<std::uint32_t>(transferred);
            // The faults and interrupts have fixed, distinct values, so a script notices if two
            // fields of the statistics are mixed up.
            stats.mode_faults = 1;
            stats.interrupts = 7;
            board_->spi->SetStats(static_cast<std::uint8_t>(bus), stats);
        });
        t.SetFunction("spi_self_test_passes", [this](int bus, bool passes) {
            board_->spi->SetSelfTestPasses(static_cast<std::uint8_t>(bus), passes);
        });
        t.SetFunction("bias", [this] { return board_->vorn->Bias(); });
        t.SetFunction("fsr", [this](int chip) { return Text(board_->vorn->Fsr(static_cast<std::uint8_t>(chip))); });
        t.SetFunction("frames", [this] { return board_->vorn->Frames(); });
        t.SetFunction("aborts", [this] { return board_->vorn->Aborts(); });
        t.SetFunction("conf_begins", [this] { return board_->vorn->ConfMatrixBegins(); });
        t.SetFunction("eeprom", [this](int offset, int n) {
            // The same rule as for the I2C memory, with 0x1000 (4096) bytes as the bound for
            // offset + n.
            const auto bytes = eeprom_->Contents();
            return std::string(bytes.begin() + offset, bytes.begin() + offset + n);
        });
        t.SetFunction("ram", [this](std::uint32_t address, int n) {
            return Text(board_->fx3->Ram(address, static_cast<std::size_t>(n)));
        });
        t.SetFunction("resets", [this] { return board_->fx3->Resets(); });
        // Refuses every request `request` (with wValue `value`, or any when negative) with an AXI
        // decode error until called with a negative request.
        t.SetFunction("refuse", [this](int request, int value) {
            // An empty hook removes the refusal, and the board answers as configured again.
            if (request < 0) {
                board_->SetHook({});
                return;
            }
            // Request and value are captured by copy, because the hook stays installed long after
            // this function has returned.
            board_->SetHook([request, value](const emu::Setup& setup,
                                             std::span<std::uint8_t>) -> std::optional<fw::Answer> {
                // With value -1 the request number alone decides; with value 3 the same request is
                // refused only when its wValue is 3.
                if (setup.bRequest == request && (value < 0 || setup.wValue == value))
                    return fw::Answer::Refuse(fw::DeviceError::Axi(fw::status::kAxiDecodeError));
                // No answer from the hook leaves the request to the board's normal handling.
                return std::nullopt;
            });
        });
    }

    // Runs every test function of a script, each on a fresh journal and log with the board open.
    void RunScriptTests(const std::string& file) {
        std::lock_guard guard(*lock_);
        const bind::StateView view(L());
        const auto cases = velk::testing::LuaScriptCases(view, std::string(VELK_VENDOR_LUA_SCRIPTS) + "/" + file);
        // Without this check a script in which no test functions were found would pass without
        // having tested a thing.
        ASSERT_FALSE(cases.empty());
        for (const auto& [name, fn] : cases) {
            plugged_->GetJournal().Clear();
            // A case may have ended, or failed, with a refusal still installed or the device
            // closed; neither may carry over into the next case.
            board_->SetHook({});
            sink_.Clear();
            if (!device_->IsOpen()) {
                ASSERT_FALSE(device_->Open()) << name;
            }
            const bind::CallResult result = fn.Call();
            // EXPECT rather than ASSERT, so one failing case does not keep the remaining cases of
            // the script from running.
            EXPECT_TRUE(result.Ok()) << file << ": " << name << ":\n" << result.error;
        }
    }

    // Runs a chunk holding the state; returns "" or the error with its traceback.
    std::string Run(const std::string& code) {
        std::lock_guard guard(*lock_);
        // Compile errors come back the same way as runtime errors, so comparing with "" catches a
        // typo in the chunk too. The leading "=" makes Lua show the chunk name as it stands in
        // messages.
        bind::LoadResult loaded = bind::Load(bind::StateView(L()), code, "=test");
        if (!loaded.Ok()) return loaded.error;
        const bind::CallResult result = loaded.function.Call();
        return result.Ok() ? std::string() : result.error;
    }
    template <class T>
    T Eval(const std::string& expression) {
        std::lock_guard guard(*lock_);
        // The expression is turned into a chunk that returns it, and its first result is converted
        // to T. The lock is held only for this one evaluation.
        return bind::SafeScript(bind::StateView(L()), "return " + expression, "=eval").Get<T>(0);
    }
    // Each poll takes the lock and releases it again, which lets callbacks in between polls.
    // Waiting while holding the lock would keep out the very callbacks being waited for.
    bool WaitForLua(const std::string& condition, std::chrono::milliseconds bound = velk::testing::kWaitBound) {
        return WaitFor([&] { return Eval<bool>(condition); }, bound);
    }

    // A record holds the zero-based monitor number, the flag bits, the value and the time, in that
    // order.
    void Push(std::vector<fw::MonitorRecord> records) { board_->monitors->PushRecords(records); }

    std::shared_ptr<fw::TestBoard> board_;
    std::shared_ptr<emu::Device> plugged_;
    std::shared_ptr<fw::I2cRegisterFile> i2c_memory_;
    std::shared_ptr<fw::SpiRecorder> spi_;
    std::shared_ptr<fw::EepromMemory> eeprom_;
    // Captures log messages for the tests to search. Clear it before counting, or messages from
    // earlier steps are included.
    LogSink sink_;
    int saved_stderr_ = 0;
    std::unique_ptr<dev::UsbContext> context_;
    std::shared_ptr<dev::UsbDevice> device_;
    // Declared before lua_, so that even if TearDown did not run the state would be destroyed
    // before this reference to its lock.
    std::shared_ptr<bind::StateLock> lock_ = std::make_shared<bind::StateLock>();
    std::unique_ptr<bind::State> lua_;
};

TEST_F(VendorLuaTest, Script) { RunScriptTests("vendor_test.lua"); }

// ---- the monitor update receiver ------------------------------------------------------------------

constexpr const char* kTypes = "{[1] = {name = 'TEMP', type = 2}, [2] = {name = 'COUNT', type = 1}}";

// Covers one whole life of a receiver: start, delivery, a value without a callback, stop, and a
// second stop. Keys in the type table start at 1 while pushed records count from 0, so record 0
// arrives as entry 1, TEMP.
TEST_F(VendorLuaTest, ReceiverDeliversPushedValuesToItsCallbacks) {
    ASSERT_EQ(Run(std::string(R"(
        got = {}
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(not r:is_running())
        local ec = r:start({on_float_update = function(name, flags, value, time)
            got[#got + 1] = {name = name, warn = flags:is_warning(), err = flags:is_error(),
                             avail = flags:is_available(), value = value, time = time}
          end}, )") +
                  kTypes + R"(, 10)
        assert(ec:value() == 0, tostring(ec))
        assert(r:is_running())
        assert(Usb.VendorCmd.Monitors.ValueType.Integer == 1 and Usb.VendorCmd.Monitors.ValueType.Float == 2)
    )"),
              "");
    // One callback is enough to start. Each missing one is reported as a warning at that point,
    // not as an error.
    EXPECT_TRUE(sink_.Has(velk::log::kWarning,
                          "Missing 'on_avail_change' callback in observer table, no callback will be invoked."));
    EXPECT_TRUE(sink_.Has(velk::log::kWarning,
                          "Missing 'on_int_update' callback in observer table, no callback will be invoked."));

    // The flags 0x03 arrive as warning and available, with error unset. 2.5 is exact in binary, so
    // the script can compare it with ==.
    Push({{0, 0x03, 2.5f, 100}});
    ASSERT_TRUE(WaitForLua("#got == 1"));
    EXPECT_EQ(Run(R"(
        local g = got[1]
        assert(g.name == "TEMP" and g.warn and not g.err and g.avail, g.name)
        assert(g.value == 2.5 and g.time == 100)
    )"),
              "");
    // The integer monitor has no callback in the table.
    Push({{1, 0x01, -3.7f, 200}});
    // The value is handled on a receiver thread, so the message has to be waited for rather than
    // checked right after the push.
    EXPECT_TRUE(WaitFor([&] {
        return sink_.Has(velk::log::kError, "BUG: Attempted to invoke unknown Lua callback 'on_int_update'.");
    }));
    // The first stop succeeds; the second finds nothing running and is refused with
    // operation_not_permitted.
    EXPECT_EQ(Run(R"(
        assert(r:stop():value() == 0)
        assert(not r:is_running())
        assert(r:stop() == Std.make_error_code(Std.Errc.operation_not_permitted))
    )"),
              "");
}

TEST_F(VendorLuaTest, IntegerMonitorsAndARestartKeepTheFirstObserver) {
    ASSERT_EQ(Run(std::string(R"(
        first, second = {}, {}
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(r:start({on_int_update = function(name, flags, value, time) first[#first + 1] = value end}, )") +
                  kTypes + R"(, 10):value() == 0)
    )"),
              "");
    Push({{1, 0x01, -3.7f, 1}});
    ASSERT_TRUE(WaitForLua("#first == 1"));
    // -3.7 becomes -3: the fraction is cut off towards zero, where rounding down would give -4.
    // The tostring check also rules out a float that would print as "-3.0". The receiver is then
    // stopped and started again with a different callback table.
    EXPECT_EQ(Run(R"(
        assert(first[1] == -3 and tostring(first[1]) == "-3", tostring(first[1]))
        assert(r:stop():value() == 0)
        assert(r:start({on_int_update = function(name, flags, value) second[#second + 1] = value end}, )" +
                  std::string(kTypes) + R"(, 10):value() == 0)
        -- Starting a running receiver is refused.
        assert(r:start({}, {}, 10) == Std.make_error_code(Std.Errc.operation_not_permitted))
    )"),
              "");
    // After the restart 4.2 still goes to the first table's callback, cut to 4; the table passed
    // to the second start receives nothing.
    Push({{1, 0x01, 4.2f, 2}});
    ASSERT_TRUE(WaitForLua("#first == 2"));
    EXPECT_EQ(Eval<int>("first[2]"), 4);
    // Read only after the value has shown up in first, so an empty second is not just a value
    // still on its way.
    EXPECT_EQ(Eval<int>("#second"), 0);
}

// Every row must make start return invalid_argument, leave the receiver stopped and log its exact
// reason. Bad rows for the type table use a valid observer, so the type table is the only thing to
// complain about.
TEST_F(VendorLuaTest, BadObserverOrTypeTablesStartNothing) {
    const std::string observer_error = "Error while attempting to create value change observer - ";
    const std::string types_error = "Error while parsing type information table - ";
    // The key follows directly, without a space, so key 1 reads "for ID1: ...".
    const std::string entry = "Error while parsing type info table for ID";
    const struct {
        const char* observer;
        const char* types;
        std::string log;
    } cases[] = {
        {"{}", "{}", observer_error + "No callback functions were found in the observer table.."},
        {"nil", "{}", observer_error + "Invalid observer table."},
        {"{on_float_update = 5}", "{}",
         observer_error + "Callback 'on_float_update' in observer table is not a function."},
        {"cb", "nil", types_error + "Invalid type information table."},
        {"cb", "{x = {name = 'A', type = 1}}", types_error + "Type info table key must be a number."},
        {"cb", "{[1] = 5}", types_error + "Type info table value must be a table."},
        {"cb", "{[1] = {type = 1}}",
         types_error + entry + "1: Type info table is missing 'name' field, or it has wrong type."},
        {"cb", "{[1] = {name = 'A'}}",
         types_error + entry + "1: Type info item table is missing 'type' field, or it has wrong type."},
        {"cb", "{[2] = {name = 'X', type = 3}}",
         types_error + entry + "2: Type info table 'type' field must be either 1 (integer) or 2 (float), but is 3."},
        // No silent wrap-around: 257 is not type 1, key 0 is not id 65535, 65537 not id 0.
        {"cb", "{[1] = {name = 'A', type = 257}}",
         types_error + entry + "1: Type info table 'type' field must be either 1 (integer) or 2 (float), but is 257."},
        {"cb", "{[1] = {name = 'A', type = 1.5}}",
         types_error + entry + "1: Type info table 'type' field must be either 1 (integer) or 2 (float), but is 1.5."},
        {"cb", "{[0] = {name = 'A', type = 1}}",
         types_error + "Type info table key must be a whole number from 1 to 65536, but is 0."},
        {"cb", "{[65537] = {name = 'A', type = 1}}",
         types_error + "Type info table key must be a whole number from 1 to 65536, but is 65537."},
        {"cb", "{[1.5] = {name = 'A', type = 1}}",
         types_error + "Type info table key must be a whole number from 1 to 65536, but is 1.5."},
    };
    // The one valid observer, kept in a global so the "cb" rows can name it.
    ASSERT_EQ(Run("cb = {on_float_update = function() end}"), "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Cleared for each row, so the count below covers this start alone.
        sink_.Clear();
        EXPECT_EQ(Run(std::string("local r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)\n"
                                  "local ec = r:start(") +
                      c.observer + ", " + c.types +
                      ", 10)\n"
                      "assert(ec == Std.make_error_code(Std.Errc.invalid_argument), tostring(ec))\n"
                      "assert(not r:is_running())\n"),
                  "");
        // Exactly one matching error: a missing message and a repeated one both fail.
        EXPECT_EQ(sink_.Count(velk::log::kError, c.log), 1u);
    }
    // Fields other than name and type, and keys up to 65536, are fine.
    EXPECT_EQ(Run("local r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)\n"
                  "assert(r:start(cb, {[65536] = {name = 'LAST', type = 2.0, extra = 1}}, 10):value() == 0)\n"
                  "assert(r:stop():value() == 0)\n"),
              "");
    // Key 65536 is reported as ID 65535, the key minus one. The board has just two monitors, so
    // the entry describes none of them; that earns a warning and does not stop the start. The type
    // 2.0 counts as a whole number.
    EXPECT_TRUE(sink_.Has(velk::log::kWarning, "User provided type information for value ID65535 (LAST)"));
}

// A constructor has no error code to return, so a failure is raised as a Lua error, which pcall
// turns into false plus the message.
TEST_F(VendorLuaTest, ReceiverConstructionErrorsAreLuaErrors) {
    // 130 is 0x82, the endpoint that exists, so the 130.5 case shows that a fractional address is
    // refused rather than cut down to a valid one.
    EXPECT_EQ(Run(R"(
        local R = Usb.VendorCmd.Monitors.UpdateReceiver
        local ok, e = pcall(R.new, nil, 0x82)
        assert(not ok and e == "Device pointer is invalid", tostring(e))
        ok, e = pcall(R.new, device, 0x83)
        assert(not ok and e == "Device doesn't have interrupt endpoint with address 0x83", tostring(e))
        ok, e = pcall(R.new, device)
        assert(not ok and string.find(e, "sol: no matching function call", 1, true), tostring(e))
        ok, e = pcall(R.new, device, 130.5)
        assert(not ok and string.find(e, "sol: no matching function call", 1, true), tostring(e))
        ok, e = pcall(function() return Usb.VendorCmd.Monitors.Flags.new() end)
        assert(not ok and string.find(e, "tagged as non-constructible", 1, true), tostring(e))
    )"),
              "");
    // The messages are logged even though pcall caught the errors in the script.
    EXPECT_TRUE(sink_.Has(velk::log::kError,
                          "An exception occurred while running a Lua script: Device pointer is invalid."));
    EXPECT_TRUE(sink_.Has(velk::log::kError,
                          "An exception occurred while running a Lua script: Device doesn't have interrupt endpoint "
                          "with address 0x83."));
    // A closed device has no endpoints.
    device_->Close();
    // The same address was accepted while the device was open, so the error here comes from the
    // closed device alone.
    EXPECT_EQ(Run(R"(
        local ok, e = pcall(Usb.VendorCmd.Monitors.UpdateReceiver.new, device, 0x82)
        assert(not ok and e == "Device doesn't have interrupt endpoint with address 0x82", tostring(e))
    )"),
              "");
}

TEST_F(VendorLuaTest, StoppingOrClosingFromInsideItsOwnCallbackIsRefused) {
    // The callback only stores what it got. The checks run later through Run, whose error text
    // reaches the test's own thread.
    ASSERT_EQ(Run(std::string(R"(
        results = {}
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(r:start({on_float_update = function()
            results.stop = r:stop()
            results.close = device:close()
            results.running = r:is_running()
          end}, )") +
                  kTypes + R"(, 10):value() == 0)
    )"),
              "");
    Push({{0, 0x01, 1.0f, 1}});
    // running is stored last, so once it is set the results of stop and close are there as well.
    ASSERT_TRUE(WaitForLua("results.running ~= nil"));
    // A refused call must change nothing: the receiver still runs, the device is still open, and a
    // stop from outside works. The device stays busy until the stopped receiver object is
    // collected. Collection runs twice because Lua calls finalizers in one cycle and frees those
    // objects in a later one.
    EXPECT_EQ(Run(R"(
        assert(results.stop == Std.make_error_code(Std.Errc.resource_deadlock_would_occur), tostring(results.stop))
        assert(results.close == Std.make_error_code(Std.Errc.device_or_resource_busy), tostring(results.close))
        assert(results.running and r:is_running() and device:isOpen())
        assert(r:stop():value() == 0)
        -- While the receiver object exists its device stays in use.
        assert(device:close() == Std.make_error_code(Std.Errc.device_or_resource_busy))
        r = nil
        collectgarbage()
        collectgarbage()
        assert(device:close():value() == 0)
    )"),
              "");
    EXPECT_TRUE(sink_.Has(velk::log::kError, "A monitor receiver cannot be stopped from inside its own callback."));
}

// Callbacks that wait for the state while the thread holding it stops the receiver, collects it or
// closes the state give up: none of these waits for ever.
class VendorLuaPendingTest : public VendorLuaTest, public ::testing::WithParamInterface<const char*> {};

// Runs once for each way of ending: stopping the receiver, collecting it, or closing the whole
// state. Each must return although callbacks are still waiting for the lock.
TEST_P(VendorLuaPendingTest, CallbacksWaitingForTheStateGiveUp) {
    ASSERT_EQ(Run(std::string(R"(
        calls = 0
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(r:start({on_float_update = function() calls = calls + 1 Std.sleep(0.02) end}, )") +
                  kTypes + R"(, 10):value() == 0)
    )"),
              "");
    std::vector<fw::MonitorRecord> records;
    // Forty callbacks that sleep 20 ms each need about 800 ms in total, so plenty are outstanding
    // when the receiver is ended.
    for (std::uint32_t t = 0; t < 40; ++t)
        records.push_back({0, 0x01, static_cast<float>(t), t});
    Push(records);
    // Two finished calls show that delivery is under way; ending earlier might not meet any
    // waiting callback.
    ASSERT_TRUE(WaitForLua("calls >= 2"));
    const std::string how = GetParam();
    int seen = 0;
    if (how == "close") {
        // Nothing may be evaluated after this, as the Lua state is gone; the case passes by coming
        // back at all.
        CloseLua();
    } else {
        {
            // Taken once around both scripts, so no callback can run between ending the receiver
            // and reading the counter. Two calls to Run or Eval would leave such a gap.
            std::lock_guard guard(*lock_);
            const bind::StateView view(L());
            bind::SafeScript(view, how == "stop" ? "assert(r:stop():value() == 0)"
                                                 : "r = nil collectgarbage() collectgarbage()");
            seen = bind::SafeScript(view, "return calls").Get<int>(0);
        }
        // Nothing is delivered afterwards.
        std::this_thread::sleep_for(50ms);
        // The pause above is longer than the 20 ms sleep of a callback, so a late delivery would
        // have raised the counter by now.
        EXPECT_EQ(Eval<int>("calls"), seen);
        // Fewer than 40 calls proves the receiver really ended with values still undelivered, not
        // after working through them.
        EXPECT_LT(seen, 40);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VendorLuaPendingTest, ::testing::Values("stop", "collect", "close"));

// The receiver is collected inside one of its own callbacks: it cannot wait for that callback, so
// its thread ends on its own once the callback returns.
TEST_F(VendorLuaTest, ACollectedReceiverInsideItsOwnCallbackEndsCleanly) {
    // The global r is the script's only reference, so clearing it and collecting destroys the
    // receiver on the thread that is running its callback.
    ASSERT_EQ(Run(std::string(R"(
        calls = 0
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(r:start({on_float_update = function()
            calls = calls + 1
            r = nil
            collectgarbage()
            collectgarbage()
          end}, )") +
                  kTypes + R"(, 10):value() == 0)
    )"),
              "");
    Push({{0, 0x01, 1.0f, 1}, {0, 0x01, 2.0f, 2}, {0, 0x01, 3.0f, 3}});
    // Waits for at least one call, not exactly one, and leaves the exact count to the check after
    // the pause.
    ASSERT_TRUE(WaitForLua("calls >= 1"));
    std::this_thread::sleep_for(50ms);
    // Three records were pushed together, but the first callback destroys the receiver, so the
    // other two are not delivered.
    EXPECT_EQ(Eval<int>("calls"), 1);
    // An existing receiver would keep the device busy, so a successful close shows that it has let
    // go.
    EXPECT_EQ(Run("assert(device:close():value() == 0)"), "");
}

// Host scripts on several threads and the receiver's callbacks all change one global: every entry
// is serialised by the state lock, so no increment is lost.
TEST_F(VendorLuaTest, ScriptsAndCallbacksAreSerialised) {
    // The empty loop between reading and writing the counter widens the gap in which an entry that
    // was not serialised would overwrite another one's increment.
    ASSERT_EQ(Run(std::string(R"(
        counter, calls = 0, 0
        r = Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)
        assert(r:start({on_float_update = function()
            local v = counter for i = 1, 200 do end counter = v + 1 calls = calls + 1
          end}, )") +
                  kTypes + R"(, 10):value() == 0)
    )"),
              "");
    constexpr int kThreads = 3;
    constexpr int kRounds = 40;
    constexpr std::uint32_t kValues = 30;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each round is a separate Run and so a separate hold of the lock, which lets the other
        // threads and the callbacks interleave between rounds.
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                EXPECT_EQ(Run("local v = counter for i = 1, 200 do end counter = v + 1"), "");
        });
    }
    // Pushed one at a time while the script threads are running, so callbacks compete with them
    // for the state.
    for (std::uint32_t t = 0; t < kValues; ++t)
        Push({{0, 0x01, static_cast<float>(t), t}});
    for (std::thread& t : threads)
        t.join();
    // Joining the threads says nothing about the callbacks, which may still be pending, so their
    // own count is awaited before the total is read.
    ASSERT_TRUE(WaitForLua("calls == " + std::to_string(kValues)));
    // 3 threads times 40 rounds plus 30 callbacks makes 150; a lost increment would leave the
    // total lower.
    EXPECT_EQ(Eval<int>("counter"), kThreads * kRounds + static_cast<int>(kValues));
    EXPECT_EQ(Run("assert(r:stop():value() == 0)"), "");
}

// Wrappers share their device: dropping every other reference leaves them working.
TEST_F(VendorLuaTest, WrappersKeepTheirDeviceAlive) {
    // Builds six wrappers in one table and then drops the script's own reference to the device.
    ASSERT_EQ(Run(R"(
        keep = {Usb.VendorCmd.Commands.new(device), Usb.VendorCmd.States.new(device), Usb.VendorCmd.Vorn.new(device),
                Usb.VendorCmd.Cypress.new(device), Usb.VendorCmd.SpiBus.new(device, 0),
                Usb.VendorCmd.Monitors.UpdateReceiver.new(device, 0x82)}
        device = nil
        collectgarbage()
    )"),
              "");
    // Watches the device without owning it, so it can tell when the last owner is gone. Once
    // device_ is reset, the wrappers are the only owners the test leaves.
    const std::weak_ptr<dev::UsbDevice> weak = device_;
    device_.reset();
    ASSERT_FALSE(weak.expired());
    // Five of the wrappers must still complete a request; the receiver is merely held. Dropping
    // the table afterwards releases all six.
    EXPECT_EQ(Run(R"(
        assert(keep[1]:invoke("FPGA_RECONF"):value() == 0)
        assert(keep[2]:get_value("BIAS") == 5)
        assert(keep[3]:get_bias() == 0)
        assert(keep[4]:get_id() == "FX3EMU")
        assert(keep[5]:start():value() == 0)
        keep = nil
        collectgarbage()
        collectgarbage()
    )"),
              "");
    // With the wrappers collected the device must be gone; a reference kept anywhere would show up
    // here.
    EXPECT_TRUE(weak.expired());
}

}  // namespace
