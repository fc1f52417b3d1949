/*
 * Builds the Vorn board and runs its monitors. LoadItems adopts the item sets, adds the monitor,
 * temperature and bias modules and registers two power units, whose callbacks add the back-end and
 * front-end modules once power is up. Prologue starts the monitors and Epilogue stops them, so
 * LoadItems must have run before Prologue can find the monitor control. The modules hold
 * references to the item sets, commands and providers of the board, which is why the destructor
 * stops the monitors and clears the modules first.
 */
#include "velk/sdk/boards/vorn.hpp"

#include <exception>
#include <string>
#include <unordered_map>
#include <utility>

#include "board_support.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx2_acquisition.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/bias.hpp"
#include "velk/sdk/modules/flash_s25fl128s.hpp"
#include "velk/sdk/modules/flash_s25fs128s.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/sdk/modules/power_scripts.hpp"
#include "velk/sdk/modules/temperature.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"

namespace velk::sdk {

namespace {

using boards::AddModule;
using Element = std::unique_ptr<TemperatureControl::ITempElement>;
using velk::usb::vendor_cmd::command::ChipType;
using velk::usb::vendor_cmd::command::FeChipInfo;

// The monitor metadata of the board, built once per process (thread-safe initialisation, so that
// boards opened on several threads share one copy).
const MonitorControl::MonMetadata& VornMetadata() {
    // Evaluated on the first call only; the reference returned below stays valid for the rest of
    // the process.
    static const MonitorControl::MonMetadata metadata = [] {
        constexpr auto kFloat = monitor::ValueType::Float;
        constexpr auto kInteger = monitor::ValueType::Integer;
        std::unordered_map<std::string, monitor::ValueType> types;
        // Thirty float monitors. A name that was also put in the integer list below would stay a
        // float, because emplace does not overwrite.
        for (const char* name :
             {"FPGA_TEMP_0",   "VCC_INT_0",     "VCC_AUX_0",   "VCC_BRAM_0",   "V_MON",         "U_BIAS_PRE_FUSE",
              "U_BIAS",        "I_PELT1",       "U_PELT1",     "I_PELT2",      "U_PELT2",       "FPGA_TEMP_1",
              "VCC_INT_1",     "VCC_AUX_1",     "VCC_BRAM_1",  "TPX_BIAS_U",   "I_LOAD_DC_1V0", "I_LOAD_DC_1V8",
              "I_LOAD_DC_2V5", "I_LOAD_DC_3V3", "TSENS_TEMP",  "PELT1_OUTPUT", "PELT2_OUTPUT",  "PELT1_P_TERM",
              "PELT1_I_TERM",  "PELT1_D_TERM",  "PELT1_I_ERR", "LINK_BCA",     "LINK_FE",       "TPX_BIAS_I"})
            types.emplace(name, kFloat);
        for (const char* name :
             {"PG_USB_1V8", "PG_1V2", "PG_USB_3V3", "PG_LP87524", "PG_DDR_PWR", "PG_MGTAVTT", "PG_MGTAVCC",
              "PG_DETECTOR", "PG_PELT1", "PG_PELT2", "PG_TPX_1V2_A", "PG_TPX_1V2_D", "USB_CONN"})
            types.emplace(name, kInteger);
        // The suffix decides the side: _0 names map to BE names and _1 names to FE names, so
        // VCC_INT_0 becomes U_FPGA_BE_VCCINT and VCC_INT_1 becomes U_FPGA_FE_VCCINT. Monitors
        // without a row here, such as U_BIAS, have no legacy name in this table.
        std::unordered_map<std::string, std::string> legacy = {
            {"FPGA_TEMP_0", "T_FPGA_BE"},
            {"VCC_INT_0", "U_FPGA_BE_VCCINT"},
            {"VCC_AUX_0", "U_FPGA_BE_VCCAUX"},
            {"VCC_BRAM_0", "U_FPGA_BE_VCCBRAM"},
            {"V_MON", "U_VMON"},
            {"FPGA_TEMP_1", "T_FPGA_FE"},
            {"VCC_INT_1", "U_FPGA_FE_VCCINT"},
            {"VCC_AUX_1", "U_FPGA_FE_VCCAUX"},
            {"VCC_BRAM_1", "U_FPGA_FE_VCCBRAM"},
            {"TPX_BIAS_U", "U_BIAS_FE"},
            {"TPX_BIAS_I", "I_BIAS_FE"},
            {"I_LOAD_DC_1V0", "I_DC_1V0"},
            {"I_LOAD_DC_1V8", "I_DC_1V8"},
            {"I_LOAD_DC_2V5", "I_DC_2V5"},
            {"I_LOAD_DC_3V3", "I_DC_3V3"},
            {"TSENS_TEMP", "T_SENS"},
        };
        return boards::MakeMetadata(std::move(types), std::move(legacy));
    }();
    return metadata;
}

}  // namespace

Vorn::Vorn(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info)
    : BoardBase(std::move(device), std::move(info)) {}

Vorn::~Vorn() {
    // Stopping the monitors has to come before ClearModules, because it looks up the monitor
    // control among the modules. A destructor cannot return the error, so it is only logged.
    if (const std::error_code ec = Epilogue())
        VELK_LOG_ERROR("VoRN epilogue failed inside the destructor: - %s: %s.", ec.category().name(),
                       ec.message().c_str());
    // The modules reference the provider, the item sets and the USB device.
    ClearModules();
}

std::error_code Vorn::LoadItems(LuaState& lua) {
    // The item sets must be in place before the modules below take references to them.
    if (const std::error_code ec = AdoptItemSets(velk::log::kInfo)) return ec;

    const MonitorControl::MonMetadata& metadata = VornMetadata();
    AddModule<MonitorControl, IMonitorControl>(*this, device_, boards::kAsyncMonitorEndpoint, *monitors_, metadata);
    // The two Peltiers get one TemperatureControl each. PELT1 uses the board's own PID element
    // with TSENS_TEMP; PELT2 uses the default element and passes nullopt where PELT1 names its
    // sensor.
    AddModule<TemperatureControl, TemperatureControl>(
        *this, *states_, *monitors_, Element(std::make_unique<VornPidTempElement>("PELT1", "TSENS_TEMP", 1)));
    AddModule<TemperatureControl, TemperatureControl>(
        *this, *states_, *monitors_, Element(std::make_unique<DefaultTempElement>("PELT2", std::nullopt, 2)));
    // The bias element is tied to TPX_BIAS_U. U_BIAS, which the Halvex boards use for this, is a
    // separate monitor on this board.
    AddModule<BiasCtrl, IBiasControl>(*this, *states_, *monitors_, BiasCtrlElInfo{"BIAS", "TPX_BIAS_U"});

    try {
        // The unit for the back end is registered first, and the tests power the units up in this
        // order by index.
        boards::AddPowerUnit(*this, PowerScript(kPowerScriptVorn), lua, "VoRN",
                             [this] { return OnBackendPoweredUp(); });
        boards::AddPowerUnit(*this, PowerScript(kPowerScriptBrask), lua, "BRASK",
                             [this] { return OnFrontendPoweredUp(); });
    } catch (const std::exception& e) {
        // Exceptions from creating the power units end here as an error code; the modules added
        // above remain on the device.
        return boards::PowerUnitFailed("Failed to initialize power module - %s", e);
    }
    return {};
}

// Unlike the Halvex boards, which start their monitors on back-end power-up and only log a
// failure, this board starts them here and returns the error to the caller.
std::error_code Vorn::Prologue() {
    IMonitorControl* monitors = FirstModule<IMonitorControl>();
    if (monitors == nullptr) {
        VELK_LOG_ERROR(
            "Pointer to monitor control object is not valid, skipping asynchronous monitors initialization.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Monitors that already run count as success, so calling this twice does no harm.
    if (monitors->IsRunning()) return {};
    if (const std::error_code ec = monitors->Start()) {
        VELK_LOG_ERROR("Failed to start asynchronous monitor processing: - %s: %s.", ec.category().name(),
                       ec.message().c_str());
        return ec;
    }
    return {};
}

// Called by the owner of the board and again by the destructor, which logs the error instead of
// returning it.
std::error_code Vorn::Epilogue() {
    return boards::StopMonitors(*this, "Pointer to monitor control object is not valid.");
}

std::error_code Vorn::OnBackendPoweredUp() {
    // The back end is added last in this step, so finding one means that the flash was added too.
    if (FirstModule<IBackend>() != nullptr) {
        VELK_LOG_DEBUG("Device backend power-up callback already invoked, skipping.");
        return {};
    }
    // HasComponent below dereferences versions_. A missing object is treated as a programming
    // error here, not as a device failure with an error code.
    VELK_CHECK(GetVersions() != nullptr, "BUG: Object representing component versions is invalid.");
    // One back end however often the device lists the component.
    if (!boards::HasComponent(*versions_, "VORN")) return {};
    // The flash first: its constructor talks to the device and may throw, and the back end is what
    // later power-ups take as the sign that this step is complete.
    if (backend_flash_ == nullptr)
        backend_flash_ = AddModule<FlashS25FS128S, IFlashControl>(*this, *commands_, std::string("flash_fpga_be"));
    // VornBackend takes the commands alone; HalvexBackend also takes the states.
    AddModule<VornBackend, IBackend>(*this, *commands_);
    return {};
}

std::error_code Vorn::OnFrontendPoweredUp() {
    // Guards against duplicates when front-end power is cycled: the modules from the first
    // power-up are kept and reused.
    if (FirstModule<IFrontend>() != nullptr) {
        VELK_LOG_DEBUG("Device frontend already created, skipping.");
        return {};
    }
    FeChipInfo chip;
    // The same test as CheckHalvexChip, with the same two error codes, but the type that was found
    // is also logged as a number.
    if (commands_->InvokeIn("TPX_CHIP_INFO", chip)) {
        VELK_LOG_ERROR("Failed to build a device after power up. Cannot fetch a chip info.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    // Leaving here adds nothing, so the front end is still absent and the next power-up asks for
    // the chip info again.
    if (chip.GetChipType() != ChipType::Tpx2) {
        VELK_LOG_ERROR("Unknown/unsupported chip type '%d'", static_cast<int>(chip.GetChipType()));
        return std::make_error_code(std::errc::operation_not_supported);
    }
    // The flash first: its constructor talks to the device and may throw; the others do not, so
    // the front end's modules are either all added or none.
    AddModule<FlashS25FL128S, IFlashControl>(*this, device_.get(), std::string("flash_fpga_fe"));
    AddModule<Brask, IFrontend>(*this, *commands_, *states_);
    AddModule<Timepix2, ITimepixChip>(*this, *commands_, *states_, *monitors_);
    // The only acquisition module of this board, so it is the one that the tests fetch with at(0).
    AddModule<acquisition::Tpx2Acquisition, acquisition::IAcquisition>(*this, vector_provider_);
    return {};
}

}  // namespace velk::sdk
