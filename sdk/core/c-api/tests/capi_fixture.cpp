/*
 * Puts a C API test on an emulated bus: boards are plugged in first, then contexts are created on
 * them, and a context can be given a scripted device in place of a real one. The scripted device
 * and its units write each call into one shared list, so a test can check the order across them,
 * and option flags make single steps fail. Captured log lines arrive through a callback, so a test
 * waits for a marker line before it relies on them. Teardown runs the other way round: contexts,
 * then the USB context, then the bus.
 */
#include "capi_fixture.hpp"

#include <atomic>
#include <chrono>

#include "velk/log.hpp"

namespace capitest {

void LogSink::Attach(velksdk_dev_ctx* handle, velksdk_log_fmt format) {
    ASSERT_EQ(velksdk_log_set_cb(handle, &LogSink::Fn, &format, this), VELKSDK_SUCCESS);
    Sync();
}

// The counter is shared by all sinks, so a marker left in lines_ by an earlier call cannot satisfy
// a later one: "marker 1" does not contain "marker 10".
void LogSink::Sync() {
    static std::atomic<int> counter{0};
    const std::string marker = "log sink marker " + std::to_string(counter++);
    // Logged once: a line logged after the registration returned reaches the registered function.
    VELK_LOG_INFO("%s", marker.c_str());
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so a marker that has already arrived is not
    // missed; the mutex is free during the wait, so lines can still be added.
    const bool arrived = changed_.wait_for(lock, velk::testing::kWaitBound, [&] {
        for (const auto& [severity, text] : lines_)
            if (text.find(marker) != std::string::npos) return true;
        return false;
    });
    if (!arrived) ADD_FAILURE() << "log marker never arrived";
}

// Counts lines, not occurrences: a line holding the text twice adds 1, and an empty text matches
// every line.
std::size_t LogSink::Count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [severity, line] : lines_)
        n += line.find(text) != std::string::npos;
    return n;
}

std::size_t LogSink::Count(velksdk_log_severity severity, const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [s, line] : lines_)
        n += s == severity && line.find(text) != std::string::npos;
    return n;
}

// The call is recorded before the failure check, so a failed attempt still shows in the list while
// powered keeps its old value.
std::error_code FakeUnit::PowerUp() {
    calls_->push_back(name_ + " up");
    if (fail_power) return std::make_error_code(std::errc::io_error);
    powered = true;
    return {};
}

std::error_code FakeUnit::PowerDown() {
    calls_->push_back(name_ + " down");
    if (fail_power) return std::make_error_code(std::errc::io_error);
    powered = false;
    return {};
}

std::error_code FakeUnit::IsPowered(bool& is_powered) {
    if (fail_status) return std::make_error_code(std::errc::timed_out);
    is_powered = powered;
    return {};
}

TestDevice::TestDevice(std::shared_ptr<velk::usb::device::UsbDevice> usb, Options options)
    : usb_(std::move(usb)), options_(std::move(options)) {
    NewModule<velk::sdk::UsbLink, velk::sdk::IDeviceConnection>(*usb_);
    if (options_.with_properties) NewModule<velk::sdk::UsbDeviceProperties, velk::sdk::UsbDeviceProperties>(*usb_);
}

// The modules and versions_ were built on *usb_, so they go before it is closed.
TestDevice::~TestDevice() {
    ClearModules();
    versions_.reset();
    if (usb_->IsOpen()) (void)usb_->Close();
}

// A failed load leaves only its "load" entry: no versions and no units exist after it.
std::error_code TestDevice::LoadItems(velk::sdk::LuaState&) {
    calls.push_back("load");
    if (options_.fail_load) return std::make_error_code(std::errc::io_error);
    versions_ = std::make_unique<velk::sdk::Versions>(*usb_);
    for (const std::string& name : options_.units)
        units.push_back(static_cast<FakeUnit*>(NewModule<FakeUnit, velk::sdk::IPowerControl>(name, &calls).module));
    return {};
}

std::error_code TestDevice::Prologue() {
    calls.push_back("prologue");
    return options_.fail_prologue ? std::make_error_code(std::errc::io_error) : std::error_code{};
}

std::error_code TestDevice::Epilogue() {
    calls.push_back("epilogue");
    return options_.fail_epilogue ? std::make_error_code(std::errc::invalid_argument) : std::error_code{};
}

void CapiTest::TearDown() {
    for (auto& handle : handles_)
        (void)velksdk_ctx_release(handle.get());
    // Frees the handle structs, which the release calls above still needed.
    handles_.clear();
    usb_.reset();
    BusTest::TearDown();
}

void CapiTest::PowerGood(boards::ReadoutBoard& board) {
    for (const auto& monitor : board.items->Monitors())
        if (monitor.name.starts_with("PG_")) board.items->SetMonitorValue(monitor.name, 1.0f);
}

void CapiTest::Release(velksdk_dev_ctx* handle) {
    EXPECT_EQ(velksdk_ctx_release(handle), VELKSDK_SUCCESS);
    // Dropping the entry keeps TearDown from releasing the context again; it also frees the
    // struct, so the caller's pointer is dead afterwards.
    std::erase_if(handles_, [&](const std::unique_ptr<velksdk_dev_ctx>& h) { return h.get() == handle; });
}

std::shared_ptr<boards::ReadoutBoard> CapiTest::PlugReadout(boards::BoardKind kind, std::string serial) {
    auto board = boards::MakeBoard(kind, {.serial = std::move(serial)});
    // Set before plugging, so the board never appears on the bus without these values.
    PowerGood(*board);
    bus().Plug(board);
    return board;
}

velksdk_dev_ctx* CapiTest::NewContext(const char* locator) {
    // Each struct has its own allocation, so handles given out earlier stay valid when the vector
    // grows.
    handles_.push_back(std::make_unique<velksdk_dev_ctx>());
    velksdk_dev_ctx* handle = handles_.back().get();
    EXPECT_EQ(velksdk_ctx_create(handle, locator), VELKSDK_SUCCESS) << locator;
    // The power scripts' settling waits cost no time.
    EXPECT_EQ(velksdk_script_execute(handle, "Std.sleep = function(s) end"), VELKSDK_SUCCESS);
    return handle;
}

TestDevice& CapiTest::InstallDevice(velksdk_dev_ctx* handle, TestDevice::Options options) {
    if (!usb_) usb_ = velk::testing::MakeUsbContext();
    std::vector<velk::usb::device::UsbDevice> found = velk::testing::EnumerateBoards(*usb_);
    // A board must be plugged in before this call; with several, the first one enumerated is
    // taken.
    if (found.empty()) throw std::runtime_error("no emulated board");
    auto usb = std::make_shared<velk::usb::device::UsbDevice>(std::move(found.front()));
    auto device = std::make_unique<TestDevice>(std::move(usb), std::move(options));
    // Moving the unique_ptr leaves the object where it is, so the reference holds for as long as
    // the device lives.
    TestDevice& ref = *device;
    ContextOf(handle).UseDevice(std::move(device));
    return ref;
}

}  // namespace capitest
