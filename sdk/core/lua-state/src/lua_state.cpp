/*
 * Builds and tears down one Lua interpreter, runs source scripts in it and keeps its global
 * `device` together with a mark that the device is in use. Each function of the class takes the
 * shared lock first and then works through a view of the raw state. The destructor closes that
 * lock before taking it, so waiting callbacks cannot hold up the teardown.
 */
#include "velk/sdk/lua_state.hpp"

#include <mutex>
#include <string>
#include <string_view>

#include "velk/log.hpp"
#include "velk/lua/core.hpp"
#include "velk/usb/device/lua_bindings.hpp"
#include "velk/usb/vendor_cmd/lua_bindings.hpp"

namespace velk::sdk {
namespace {

namespace bind = velk::lua::bind;

// Silent when ec holds no error, so the constructor can pass each result straight in and go on
// with the next library.
void LogStepFailure(const char* what, const std::error_code& ec) {
    if (ec) VELK_LOG_ERROR("%s: %s: %s", what, ec.category().name(), ec.message().c_str());
}

std::error_code InvalidArgument() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

LuaState::LuaState() : lock_(std::make_shared<bind::StateLock>()), state_(std::make_unique<bind::State>()) {
    std::lock_guard guard(*lock_);
    const bind::StateView lua(state_->Raw());
    // Attached before the libraries are installed, so nothing bound below meets a state without
    // its lock.
    bind::SetStateLock(lua.Raw(), lock_);
    bind::OpenLibraries(lua,
                        {bind::Library::kBase, bind::Library::kPackage, bind::Library::kString, bind::Library::kDebug});
    LogStepFailure("Failed to add bindings of logging functions", velk::lua::core::AddLogging(lua));
    LogStepFailure("Failed to add stdlib bindings to Lua state", velk::lua::core::AddStdlibBindings(lua));
    LogStepFailure("Failed to add USB device bindings to Lua state", velk::usb::device::AddLibraryBindings(lua));
    LogStepFailure("Failed to add vendor commands bindings to Lua state",
                   velk::usb::vendor_cmd::AddLibraryBindings(lua));
}

LuaState::~LuaState() {
    // Callbacks that wait for the state give up from now on; one that runs is waited for.
    lock_->Close();
    std::lock_guard guard(*lock_);
    shared_device_.reset();
    state_.reset();
}

std::error_code LuaState::RunUserScript(const char* script) {
    std::lock_guard guard(*lock_);
    // Null is tested first because script[0] must not be read through it.
    if (script == nullptr || script[0] == '\0') {
        VELK_LOG_ERROR("Empty script.");
        return InvalidArgument();
    }
    const bind::StateView lua(state_->Raw());
    // Source text only: Lua does not verify precompiled chunks, and a crafted one corrupts memory.
    const bind::LoadResult loaded = bind::Load(lua, std::string_view(script), {}, bind::LoadMode::kText);
    std::string error;
    if (!loaded.Ok()) {
        error = loaded.error;  // a load error carries no traceback
    } else {
        const bind::CallResult result = loaded.function.Call();
        if (result.Ok()) return {};
        error = result.error;
    }
    VELK_LOG_ERROR("Execution of script failed, stack trace as follows:");
    if (velk::log::Enabled(velk::log::kError)) velk::log::LogText(velk::log::kError, __FILE__, __LINE__, error);
    return InvalidArgument();
}

std::error_code LuaState::ShareUsbDevice(const std::shared_ptr<velk::usb::device::UsbDevice>& device) {
    std::lock_guard guard(*lock_);
    if (!device) {
        VELK_LOG_ERROR("Attempted to share null USB device with Lua");
        return InvalidArgument();
    }
    // The new mark exists before the global changes, and the old one goes only after it: at no
    // point does `device` name a shared device without a mark.
    auto in_use = std::make_unique<velk::usb::device::DeviceInUse>(device);
    bind::StateView(state_->Raw()).Globals().RawSet("device", device);
    shared_device_ = std::move(in_use);
    return {};
}

std::error_code LuaState::RemoveDevices() {
    std::lock_guard guard(*lock_);
    bind::StateView(state_->Raw()).Globals().RawSet("device", nullptr);
    // Dropped after the global is nil, the reverse of the order used for sharing.
    shared_device_.reset();
    return {};
}

}  // namespace velk::sdk
