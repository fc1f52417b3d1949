/*
 * Exercises a context from its construction in a raw memory block to its destruction, with devices
 * installed, replaced and dropped in between. The fixture owns the blocks and points the
 * configuration variable at a file of its own before a context is built. The four magic bytes at
 * the start of a block tell whether it holds a live context, and the clean-up relies on them. Fake
 * devices report the moment of their destruction, which makes the order of release visible. The
 * larger tests go the whole way from a locator over InspectDevice and Lua to a connected device.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "support.hpp"
#include "test_device.hpp"
#include "velk/sdk/context.hpp"
#include "velk/sdk/lua_state.hpp"
#include "velk/sdk/modules/axi_lite.hpp"

namespace coretest {
namespace {

using velk::sdk::Context;
using velk::sdk::TimepixOpMode;
using velk::sdk::UsbLocator;

// A device without hardware that reports its end.
class FakeDevice final : public velk::sdk::SdkDevice {
public:
    explicit FakeDevice(std::function<void()> on_destroy) : on_destroy_(std::move(on_destroy)) {}
    // The callback runs before the members are destroyed, so it is still intact here. It must not
    // be empty: calling an empty std::function throws, and an exception leaving a destructor ends
    // the program.
    ~FakeDevice() override { on_destroy_(); }
    std::error_code LoadItems(velk::sdk::LuaState&) override { return {}; }
    velk::sdk::Versions* GetVersions() override { return nullptr; }
    std::error_code Prologue() override { return {}; }
    std::error_code Epilogue() override { return {}; }

private:
    std::function<void()> on_destroy_;
};

// Contexts built in place in a host block, with the configuration taken from a file of the test.
class ContextTest : public DeviceCoreTest {
protected:
    void SetUp() override {
        DeviceCoreTest::SetUp();
        dir_ = MakeTempDir("config");
        // A default configuration with scripting switched on, in place before any test body can
        // build a context.
        UseConfig("[conf]\nenable_scripting = true\n");
    }
    void TearDown() override {
        // Contexts built with placement new need an explicit destructor call. A block without the
        // magic is skipped: its context was destroyed by the test itself or never came to life,
        // and a second destruction would be undefined behaviour.
        for (auto& block : blocks_)
            if (std::memcmp(block->context, "VELK", 4) == 0) Ctx(*block).~Context();
        blocks_.clear();
        ::unsetenv("VELKSDK_CONFIG_PATH");
        DeviceCoreTest::TearDown();
    }

    // Overwrites the file, so a test can replace the default text. It has to do so before Create,
    // as the contexts here take their configuration during construction.
    void UseConfig(const std::string& text) {
        const std::string path = dir_ + "/velksdk_config.toml";
        std::ofstream(path, std::ios::trunc) << text;
        ::setenv("VELKSDK_CONFIG_PATH", path.c_str(), 1);
    }
    velksdk_dev_ctx& Block() {
        // Each block has its own allocation, so references to it stay valid when the vector grows.
        blocks_.push_back(std::make_unique<velksdk_dev_ctx>());
        // The fill makes sure that the magic is not there by chance and that a constructor relying
        // on zeroed memory is noticed.
        std::memset(blocks_.back()->context, 0xA5, sizeof(blocks_.back()->context));
        return *blocks_.back();
    }
    // The block is declared as plain storage, so std::launder is needed to reach the object that
    // was built in it. A live context must be there.
    static Context& Ctx(velksdk_dev_ctx& block) { return *std::launder(reinterpret_cast<Context*>(block.context)); }
    Context& Create(velksdk_dev_ctx& block, const std::string& locator) {
        // The locator has to be a valid one, because the optional is dereferenced without a check.
        return *new (block.context) Context(*UsbLocator::TryFromString(locator));
    }
    // Compares raw bytes and does not touch a Context, so it may also be used on a block whose
    // context is gone.
    static bool HasMagic(const velksdk_dev_ctx& block) { return std::memcmp(block.context, "VELK", 4) == 0; }

    std::string dir_;
    std::vector<std::unique_ptr<velksdk_dev_ctx>> blocks_;
};

TEST_F(ContextTest, ANewContextHoldsItsPartsAndNothingElse) {
    velksdk_dev_ctx& block = Block();
    LogCapture log(velk::log::kInfo);
    Context& ctx = Create(block, "usb:sn:ABCD1234");
    EXPECT_TRUE(HasMagic(block));
    EXPECT_EQ(ctx.magic, Context::kMagic);
    EXPECT_TRUE(ctx.processing_modes.empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ctx.acquisition_results));
    EXPECT_EQ(ctx.raw_data, nullptr);
    EXPECT_EQ(ctx.last_error, "no error");
    EXPECT_EQ(ctx.locator.text, "usb:sn:ABCD1234");
    EXPECT_EQ(ctx.locator.value, "ABCD1234");
    EXPECT_EQ(ctx.Device(), nullptr);
    ASSERT_NE(ctx.Lua(), nullptr);
    ASSERT_NE(ctx.GetLogger(), nullptr);
    ASSERT_NE(ctx.Config(), nullptr);
    EXPECT_TRUE(ctx.Config()->IsScriptingEnabled());  // from the test's file
    EXPECT_EQ(CountThreads("Logger"), 1u);
    EXPECT_EQ(log.Count(velk::log::kInfo, "Logger started."), 1u);
    // The script call returns an error if the assertion in Lua fails; false therefore confirms
    // that the global device is nil before a device has been shared.
    EXPECT_FALSE(ctx.Lua()->RunUserScript("assert(device == nil)"));

    ctx.AddProcessingMode(TimepixOpMode::IToTImg);
    ctx.AddProcessingMode(TimepixOpMode::IToTImg);
    // The modes form a list and not a set: adding the same one twice keeps both entries.
    EXPECT_EQ(ctx.GetProcessingModes(), (std::vector<TimepixOpMode>{TimepixOpMode::IToTImg, TimepixOpMode::IToTImg}));
    ctx.DropDevice();  // nothing to drop
    EXPECT_EQ(ctx.Device(), nullptr);
    ctx.ApiErrorMsg("something failed");
    EXPECT_EQ(ctx.last_error, "something failed");

    ctx.~Context();
    EXPECT_FALSE(HasMagic(block));  // a released block is not taken for a context
    EXPECT_TRUE(ThreadCountReaches("Logger", 0));
}

TEST_F(ContextTest, AFailedConstructionLeavesNoMagicAndNoLoggerThread) {
    // The unclosed group makes the regular expression invalid, so std::regex_error leaves the
    // constructor.
    UseConfig("[conf]\nchip_config_regex = \"(\"\n");
    velksdk_dev_ctx& block = Block();
    // A stale magic that survived the failed construction would make TearDown call the destructor
    // of a context that does not exist.
    std::memcpy(block.context, "VELK", 4);  // a block that held a context before
    EXPECT_THROW(Create(block, "usb:ix:0"), std::regex_error);
    EXPECT_FALSE(HasMagic(block));
    EXPECT_TRUE(ThreadCountReaches("Logger", 0));
}

TEST_F(ContextTest, UseDeviceInstallsTheNewDeviceBeforeTheOldOneGoes) {
    velksdk_dev_ctx& block = Block();
    Context& ctx = Create(block, "usb:ix:0");
    std::vector<std::string> events;
    velk::sdk::SdkDevice* second = nullptr;
    ctx.UseDevice(std::make_unique<FakeDevice>([&] {
        // Runs when the first device is destroyed, by which time second points to the replacement.
        // Both are captured by reference for that reason.
        events.push_back(ctx.Device() == second ? "first gone, second installed" : "first gone too early");
    }));
    auto replacement = std::make_unique<FakeDevice>([&] { events.push_back("second gone"); });
    // The raw pointer is taken before the move, since replacement is empty afterwards.
    second = replacement.get();
    ctx.UseDevice(std::move(replacement));
    EXPECT_EQ(events, (std::vector<std::string>{"first gone, second installed"}));
    ctx.DropDevice();
    EXPECT_EQ(ctx.Device(), nullptr);
    EXPECT_EQ(events.back(), "second gone");
}

TEST_F(ContextTest, ReleaseTearsTheDeviceDownWhileTheOtherPartsStillExist) {
    velksdk_dev_ctx& block = Block();
    Context& ctx = Create(block, "usb:ix:0");
    std::string seen;
    ctx.UseDevice(std::make_unique<FakeDevice>([&] {
        // Each part that still exists adds its word, and the last one stands for a logger thread
        // that is still running. If the test fails, the missing word names the part that was
        // released before the device.
        seen = std::string(ctx.lua_state ? "lua " : "") + (ctx.config ? "config " : "") + (ctx.logger ? "logger" : "") +
               (CountThreads("Logger") == 1 ? " running" : "");
    }));
    ctx.~Context();
    EXPECT_EQ(seen, "lua config logger running");
    EXPECT_TRUE(ThreadCountReaches("Logger", 0));
    EXPECT_FALSE(HasMagic(block));
}

// The whole road: a context, a device found by its locator, a boot-loader board that receives the
// embedded image and comes back as the application, shared with Lua, a device object built from it
// that connects, loads its items once and registers its modules; then the release in order.
TEST_F(ContextTest, OpensABootLoaderBoardFoundByItsLocatorAndReleasesInOrder) {
    // InspectDevice prefers a firmware file in the working directory over the embedded image. A
    // directory of the test's own keeps a stray file from taking its place.
    const ScopedWorkingDir cwd(MakeTempDir("cwd"));
    // With a second board attached, a locator that picks the wrong device shows up in the serial
    // number checked below.
    const Plugged other = PlugReadout(BoardKind::HalvexTpx3, {.serial = "OTHER001"});
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORN0042", .boot_loader = true});

    // The index follows the order in which the devices are listed, so it is looked up instead of
    // assumed: 0 if the wanted board comes first, otherwise 1.
    const std::vector<std::string> order = SerialsInOrder();
    const std::string index = order.at(0) == "VORN0042" ? "0" : "1";
    // The same board is opened twice, by serial number and then by index. The first pass boots it;
    // the second meets the running application and skips the download.
    for (const std::string& locator : {std::string("usb:sn:VORN0042"), "usb:ix:" + index}) {
        SCOPED_TRACE(locator);
        velksdk_dev_ctx& block = Block();
        Context& ctx = Create(block, locator);

        auto found = FindByLocator(ctx.locator);
        ASSERT_TRUE(std::holds_alternative<UsbDevice>(found));
        // Shared ownership, because both the Lua state and the device object keep the device after
        // this function lets go of it.
        auto usb = std::make_shared<UsbDevice>(std::move(std::get<UsbDevice>(found)));
        DeviceInfo info;
        velk::sdk::VelkDeviceId identity = 0;
        ASSERT_FALSE(velk::sdk::InspectDevice(*usb, info, identity));
        EXPECT_EQ(identity, 10);
        EXPECT_EQ(info.serial, "VORN0042");
        EXPECT_FALSE(plugged.board->InBootLoader());
        ASSERT_FALSE(ctx.Lua()->ShareUsbDevice(usb));

        std::vector<std::string> events;
        ctx.UseDevice(std::make_unique<TestDevice>(usb, info, [&](const std::string& e) {
            // The suffix would appear if the Lua state were released before the device. The exact
            // comparison of the events further down would then fail.
            events.push_back(e + (ctx.lua_state ? "" : " without Lua"));
        }));
        velk::sdk::SdkDevice& device = *ctx.Device();
        auto* link = device.FirstModule<velk::sdk::IDeviceConnection>();
        ASSERT_NE(link, nullptr);
        // Starts as true so that the false expected below has to come from the call. InspectDevice
        // has closed the device, hence the link begins unconnected.
        bool connected = true;
        ASSERT_FALSE(link->IsConnected(connected));
        EXPECT_FALSE(connected);
        // The link comes first because loading the items sends requests to the board.
        ASSERT_FALSE(link->Connect());
        ASSERT_FALSE(device.LoadItems(*ctx.Lua()));
        ASSERT_FALSE(device.Prologue());
        EXPECT_EQ(device.ModulesOfType<IProbe>().size(), 1u);
        EXPECT_TRUE(device.LoadItems(*ctx.Lua()));  // once only
        EXPECT_FALSE(ctx.Lua()->RunUserScript("assert(device ~= nil and device:isOpen())"));
        usb.reset();  // the device object and Lua hold it now

        // Destroying the context is enough to run the device's epilogue before the device goes;
        // the test does not call Epilogue itself.
        ctx.~Context();
        EXPECT_EQ(events, (std::vector<std::string>{"items loaded", "prologue", "epilogue", "destroyed"}));
        EXPECT_TRUE(ThreadCountReaches("Logger", 0));
        EXPECT_TRUE(AllClosed(plugged.device));  // closed once the last share went with the Lua state
    }
    EXPECT_EQ(plugged.board->BootLoader().jumps, 1u);  // the second context found the application running
}

// A download that fails leaves the board in boot-loader mode and the context as it was: the next
// open succeeds.
TEST_F(ContextTest, AFailedDownloadLeavesTheContextUsable) {
    const ScopedWorkingDir cwd(MakeTempDir("cwd"));
    const Plugged plugged = PlugReadout(BoardKind::HalvexTavin, {.serial = "TAVIN001", .boot_loader = true});
    // Matches reads (0xC0) from addresses that begin with 0x4002, so the writes to the same
    // section still pass and the failure falls into the verification. It strikes once.
    const velk::emu::FaultId fault = plugged.device->AddFault(
        velk::emu::Fault::Stall().OnRequest({.bmRequestType = 0xC0, .bRequest = 0xA0, .wIndex = 0x4002}).Once());
    velksdk_dev_ctx& block = Block();
    Context& ctx = Create(block, "usb:sn:TAVIN001");

    // Returns the first error. Sharing with Lua and UseDevice come after the inspection, so a
    // board that fails to boot leaves neither a Lua global nor a device in the context.
    const auto open = [&]() -> std::error_code {
        auto found = FindByLocator(ctx.locator);
        if (!std::holds_alternative<UsbDevice>(found)) return std::get<std::error_code>(found);
        auto usb = std::make_shared<UsbDevice>(std::move(std::get<UsbDevice>(found)));
        DeviceInfo info;
        velk::sdk::VelkDeviceId identity = 0;
        if (const std::error_code ec = velk::sdk::InspectDevice(*usb, info, identity)) return ec;
        if (const std::error_code ec = ctx.Lua()->ShareUsbDevice(usb)) return ec;
        ctx.UseDevice(std::make_unique<TestDevice>(usb, info));
        return ctx.Device()->FirstModule<velk::sdk::IDeviceConnection>()->Connect();
    };
    EXPECT_TRUE(open());  // a read-back of the second section fails
    // The failed verification ended the boot before the switch to the application, so a second
    // attempt can start the download again.
    EXPECT_TRUE(plugged.board->InBootLoader());
    EXPECT_EQ(ctx.Device(), nullptr);
    EXPECT_TRUE(HasMagic(block));
    EXPECT_FALSE(ctx.Lua()->RunUserScript("assert(device == nil)"));
    EXPECT_TRUE(AllClosed(plugged.device));

    plugged.device->RemoveFault(fault);
    ASSERT_FALSE(open());
    EXPECT_FALSE(plugged.board->InBootLoader());
    ASSERT_NE(ctx.Device(), nullptr);
    EXPECT_FALSE(ctx.Lua()->RunUserScript("assert(device:isOpen())"));
}

TEST_F(ContextTest, AxiFunctionsReachTheFirstAxiModule) {
    const Plugged plugged = PlugReadout(BoardKind::Vorn, {.serial = "VORNAXI0"});
    plugged.board->axi->Map(0x40000100, 0xDEADBEEF);
    velksdk_dev_ctx& block = Block();
    Context& ctx = Create(block, "usb:sn:VORNAXI0");
    std::uint32_t value = 0;

    LogCapture log(velk::log::kError);
    // The arguments are checked first and without a log line. The third call shows the order: a
    // null value pointer is reported as such although the context has no device either.
    EXPECT_EQ(velksdk_axi_read_internal(nullptr, 0x40000100, &value), -22);
    EXPECT_EQ(velksdk_axi_write_internal(nullptr, 0x40000100, 1), -22);
    EXPECT_EQ(velksdk_axi_read_internal(&ctx, 0x40000100, nullptr), -22);
    EXPECT_EQ(log.Lines().size(), 0u);
    // With valid arguments the next check is for a device, and a logged message goes with its own
    // code.
    EXPECT_EQ(velksdk_axi_read_internal(&ctx, 0x40000100, &value), -19);
    EXPECT_EQ(log.Count(velk::log::kError, "Device is not initialized/open."), 1u);

    ctx.UseDevice(std::make_unique<FakeDevice>([] {}));
    // A device is present now but has no AXI module, which gives a third code, distinct from the
    // missing device.
    EXPECT_EQ(velksdk_axi_write_internal(&ctx, 0x40000100, 1), -14);
    EXPECT_EQ(log.Count(velk::log::kError, "Device doesn't have an AXILite module."), 1u);

    auto usb = std::make_shared<UsbDevice>(First());
    ctx.UseDevice(std::make_unique<TestDevice>(usb, DeviceInfo{}));
    ASSERT_FALSE(ctx.Device()->FirstModule<velk::sdk::IDeviceConnection>()->Connect());
    // Emptied after connecting, so that the size checked below counts the requests of the read
    // alone.
    plugged.device->GetJournal().Clear();
    EXPECT_EQ(velksdk_axi_read_internal(&ctx, 0x40000100, nullptr), -22);
    EXPECT_EQ(plugged.device->GetJournal().Size(), 0u);  // nothing sent for a null value pointer
    // Once the board has answered, the result is 100 plus the response code of the bus: 100 for a
    // successful access, and 103 for the decode error 3 further down.
    EXPECT_EQ(velksdk_axi_read_internal(&ctx, 0x40000100, &value), 100);
    EXPECT_EQ(value, 0xDEADBEEFu);
    EXPECT_EQ(velksdk_axi_write_internal(&ctx, 0x40000100, 0x1234), 100);
    EXPECT_EQ(plugged.board->axi->Read(0x40000100), 0x1234u);
    // An unmapped register: the AXI decode error (3) of the device.
    EXPECT_EQ(velksdk_axi_read_internal(&ctx, 0x50000000, &value), 103);
    EXPECT_EQ(log.Count(velk::log::kError, "Failed to read from AXI - axi: "), 1u);
    EXPECT_EQ(velksdk_axi_write_internal(&ctx, 0x50000000, 1), 103);
    EXPECT_EQ(log.Count(velk::log::kError, "Failed to write data to AXI - axi: "), 1u);
}

}  // namespace
}  // namespace coretest
