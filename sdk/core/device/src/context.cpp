#include "velk/sdk/context.hpp"

#include <filesystem>
#include <utility>

#include "velk/sdk/lua_state.hpp"

namespace velk::sdk {

Context::Context(UsbLocator locator_in) : locator(std::move(locator_in)) {
    ClearMagic();
    try {
        logger = std::make_unique<velk::sdk::Logger>(kLoggerQueueCapacity);
        lua_state = std::make_unique<LuaState>();
        config = std::make_unique<velk::sdk::Config>(
            velk::sdk::Config::Builder(std::filesystem::path(velk::sdk::Config::VELK_DEFAULT_CONFIG_NAME)));
    } catch (...) {
        ReleaseParts();
        ClearMagic();
        throw;
    }
    // Written once every part exists: a failed construction never leaves the magic behind.
    *static_cast<volatile std::uint32_t*>(&magic) = kMagic;
}

Context::~Context() {
    ReleaseParts();
    ClearMagic();
}

void Context::ReleaseParts() noexcept {
    // The device first: the board's power modules use the Lua state.
    device.reset();
    lua_state.reset();
    config.reset();
    logger.reset();  // stops and joins the "Logger" thread
}

// A volatile store: the compiler must not drop it as a store into an object about to end.
void Context::ClearMagic() noexcept { *static_cast<volatile std::uint32_t*>(&magic) = 0; }

void Context::UseDevice(std::unique_ptr<SdkDevice> new_device) {
    std::unique_ptr<SdkDevice> old = std::exchange(device, std::move(new_device));
    old.reset();
}

void Context::DropDevice() { device.reset(); }

void Context::AddProcessingMode(TimepixOpMode mode) { processing_modes.push_back(mode); }

std::vector<TimepixOpMode> Context::GetProcessingModes() const { return processing_modes; }

void Context::ApiErrorMsg(std::string_view text) { last_error.assign(text); }

}  // namespace velk::sdk
