// The Lua USB library against the emulated board behind the real libusb: the test scripts in
// scripts/ drive `Usb` through a Lua state holding the opened board as the global `device`; the
// table `Emu` lets them inspect the board's journal and the log.
#include "velk/testing/log_capture.hpp"
#include "velk/testing/lua_runner.hpp"
#include "velk/testing/usb_board.hpp"
#include "velk/usb/device/lua_bindings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "velk/emu/fixture.hpp"
#include "velk/log.hpp"
#include "velk/lua/core.hpp"

namespace {

namespace bind = velk::lua::bind;
namespace dev = velk::usb::device;
namespace emu = velk::emu;

constexpr std::uint8_t kStalledRequest = 0xEE;

// Answers every vendor request: OUT requests take their data, IN requests get the reply bytes set
// by the test (repeated or cut to wLength). Request 0xEE stalls.
class EchoBoard : public emu::Model {
public:
    emu::Reply OnVendorRequest(const emu::Setup& setup, std::span<std::uint8_t> data) override {
        if (setup.bRequest == kStalledRequest) return emu::Reply::Stall();
        if (!setup.IsIn()) return emu::Reply::Ack(data.size());
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = reply_.empty() ? static_cast<std::uint8_t>(i + 1) : reply_[i % reply_.size()];
        return emu::Reply::Ack(data.size());
    }
    void SetReply(std::string bytes) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(bytes);
    }

private:
    std::mutex mutex_;
    std::string reply_;
};

using LogSink = velk::testing::LogCapture;

class UsbLuaTest : public emu::BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        board_ = std::make_shared<EchoBoard>();
        plugged_ = PlugModel(board_);
        saved_stderr_ = velk::log::StderrVerbosity();
        velk::log::SetStderrVerbosity(velk::log::kCritical);

        context_ = velk::testing::MakeUsbContext();
        device_ = velk::testing::OpenOnlyBoard(*context_);

        lua_ = std::make_unique<bind::State>();
        const bind::StateView view(lua_->Raw());
        bind::OpenLibraries(view, {bind::Library::kBase, bind::Library::kPackage, bind::Library::kString,
                                   bind::Library::kDebug});
        ASSERT_FALSE(velk::lua::core::AddLogging(view));
        ASSERT_FALSE(velk::lua::core::AddStdlibBindings(view));
        ASSERT_FALSE(dev::AddLibraryBindings(view));
        view.Globals().RawSet("device", device_);
        AddEmuTable(view);
    }

    void TearDown() override {
        in_use_.reset();
        lua_.reset();  // Lua's shares of devices and contexts go first
        device_.reset();
        context_.reset();
        velk::log::SetStderrVerbosity(saved_stderr_);
        // The emulated device must not outlive its bus.
        plugged_.reset();
        BusTest::TearDown();
    }

    // Test helpers for the scripts: the vendor requests the board saw, its reply bytes, the log.
    void AddEmuTable(bind::StateView view) {
        const bind::Table t = view.Globals().GetOrCreateTable("Emu");
        t.SetFunction("controls", [this](bind::StateView s) {
            const bind::Table list = s.NewTable();
            int n = 0;
            for (const emu::JournalEntry& e : plugged_->GetJournal().Controls()) {
                if (e.setup.RequestType() != emu::Setup::Type::Vendor) continue;
                const bind::Table r = s.NewTable();
                r.RawSet("type", static_cast<int>(e.setup.bmRequestType));
                r.RawSet("request", static_cast<int>(e.setup.bRequest));
                r.RawSet("value", static_cast<int>(e.setup.wValue));
                r.RawSet("index", static_cast<int>(e.setup.wIndex));
                r.RawSet("length", static_cast<int>(e.setup.wLength));
                r.RawSet("data", std::string(e.data.begin(), e.data.end()));
                r.RawSet("status", e.status);
                list.RawSet(++n, r);
            }
            return list;
        });
        t.SetFunction("set_reply", [this](std::string bytes) { board_->SetReply(std::move(bytes)); });
        t.SetFunction("log_has", [this](int verbosity, std::string text) { return sink_.Has(verbosity, text); });
        t.SetFunction("mark_in_use", [this](bool mark) {
            in_use_.reset();
            if (mark) in_use_ = std::make_unique<dev::DeviceInUse>(device_);
        });
    }

    // Runs every test function of a script (a table of name -> function), each on a fresh journal
    // with the board open.
    void RunScriptTests(const std::string& file) {
        const bind::StateView view(lua_->Raw());
        velk::testing::LoadLuaHelpers(view);
        const auto cases = velk::testing::LuaScriptCases(view, std::string(VELK_USB_LUA_SCRIPTS) + "/" + file);
        ASSERT_FALSE(cases.empty());
        for (const auto& [name, fn] : cases) {
            plugged_->GetJournal().Clear();
            board_->SetReply({});
            sink_.Clear();
            in_use_.reset();
            if (!device_->IsOpen()) {
                ASSERT_FALSE(device_->Open()) << name;
            }
            const bind::CallResult result = fn.Call();
            EXPECT_TRUE(result.Ok()) << file << ": " << name << ":\n" << result.error;
        }
    }

    std::shared_ptr<EchoBoard> board_;
    std::shared_ptr<emu::Device> plugged_;
    LogSink sink_;
    int saved_stderr_ = 0;
    std::unique_ptr<dev::UsbContext> context_;
    std::shared_ptr<dev::UsbDevice> device_;
    std::unique_ptr<dev::DeviceInUse> in_use_;
    std::unique_ptr<bind::State> lua_;
};

TEST_F(UsbLuaTest, Script) { RunScriptTests("usb_test.lua"); }

TEST_F(UsbLuaTest, DeviceInUseMarksCount) {
    EXPECT_FALSE(dev::IsDeviceInUse(*device_));
    {
        dev::DeviceInUse a(device_);
        {
            dev::DeviceInUse b(device_);
            EXPECT_TRUE(dev::IsDeviceInUse(*device_));
        }
        EXPECT_TRUE(dev::IsDeviceInUse(*device_));
        EXPECT_EQ(device_.use_count(), 3);  // the mark keeps the device alive
    }
    EXPECT_FALSE(dev::IsDeviceInUse(*device_));
    dev::DeviceInUse none(nullptr);
    EXPECT_FALSE(dev::IsDeviceInUse(*device_));
}

}  // namespace
