#pragma once

// The state behind one handle of the C interface, built in place inside the host's 1024-byte
// block: locator, opened device, Lua state, configuration and logger, created and destroyed in a
// fixed order, and the buffers the C interface fills.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/sdk/config.hpp"
#include "velk/sdk/locator.hpp"
#include "velk/sdk/logger.hpp"
#include "velk/sdk/op_mode.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velksdk/acquisition.h"
#include "velksdk/context.h"

namespace velk::sdk {

class LuaState;

class Context {
public:
    // "VELK" in memory order.
    static constexpr std::uint32_t kMagic = 'V' | 'E' << 8 | 'L' << 16 | static_cast<std::uint32_t>('K') << 24;

    // The results of the last data unit handed to the host: nothing, or one list of records of one
    // of the C interface's result types.
    using AcquisitionResults =
        std::variant<std::monostate, std::vector<velksdk_acq_tpx2_frame>, std::vector<velksdk_acq_tessiv_packet>,
                     std::vector<velksdk_acq_tpx3_tdc_toa>, std::vector<velksdk_acq_tpx3_acq_toa_tot>,
                     std::vector<velksdk_acq_pellory>, std::vector<velksdk_acq_tpx3_itot_fragment>,
                     std::vector<velksdk_acq_tpx3_evcount_fragment>, std::vector<velksdk_acq_tpx3_bin_packet>,
                     std::vector<velksdk_acq_tpx3_bin>, std::vector<velksdk_tpx3_acq_itot_evcount_bins>>;

    // Creates the logger (512 messages), the Lua state and the configuration, in this order. When
    // one of them throws, the parts made so far are destroyed in the destructor's order and the
    // exception leaves; the block then does not hold the magic.
    explicit Context(UsbLocator locator);
    // Destroys the device, the Lua state, the configuration and the logger, in this order, then
    // the rest; the magic is cleared, so a released block is never taken for a live context.
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Installs the device, then destroys the one held before (if any).
    void UseDevice(std::unique_ptr<SdkDevice> device);
    // Destroys the held device (its destructor runs the board's epilogue); nothing without one.
    void DropDevice();
    // Appends a host processing mode; no check for duplicates.
    void AddProcessingMode(TimepixOpMode mode);
    std::vector<TimepixOpMode> GetProcessingModes() const;
    velk::sdk::Config* Config() const noexcept { return config.get(); }
    // Replaces the last-error text.
    void ApiErrorMsg(std::string_view text);

    SdkDevice* Device() const noexcept { return device.get(); }
    LuaState* Lua() const noexcept { return lua_state.get(); }
    velk::sdk::Logger* GetLogger() const noexcept { return logger.get(); }

    // Members in declaration order; the C interface reads and writes them directly.
    std::uint32_t magic = 0;
    std::vector<TimepixOpMode> processing_modes;
    AcquisitionResults acquisition_results;
    std::unique_ptr<std::vector<velksdk_acq_raw_data>> raw_data;
    std::string last_error = "no error";
    UsbLocator locator;
    std::unique_ptr<SdkDevice> device;
    std::unique_ptr<LuaState> lua_state;
    std::unique_ptr<velk::sdk::Config> config;
    std::unique_ptr<velk::sdk::Logger> logger;

private:
    void ReleaseParts() noexcept;
    void ClearMagic() noexcept;
};

static_assert(sizeof(Context) <= VELKSDK_DEV_CTX_SIZE, "the context must fit into the host's block");
static_assert(alignof(Context) <= VELKSDK_DEV_CTX_ALIGN, "the host's block is not aligned enough");

// The capacity of the context's logger queue.
inline constexpr std::size_t kLoggerQueueCapacity = 512;

}  // namespace velk::sdk
