/*
 * Builds the module set of the HalvexTavin board in stages. LoadItems adopts the item sets, adds
 * the shared modules and registers two power units; their callbacks then add the flash and back
 * end, and later the chip, acquisition and front end. Each callback first looks for the module it
 * adds last and stops if that is present, so repeated power-ups add no second copy. The destructor
 * clears the modules before the members they use are destroyed.
 */
#include <exception>
#include <string>
#include <utility>

#include "board_support.hpp"
#include "halvex_common.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx2_acquisition.hpp"
#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/flash_s25fs128s.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/sdk/modules/power_scripts.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"

namespace velk::sdk {

namespace {

using boards::AddModule;
using boards::AddModuleLogged;
using velk::usb::vendor_cmd::command::ChipType;

// Built once per process (thread-safe initialisation).
const MonitorControl::MonMetadata& TavinMetadata() {
    // The lambda runs on the first call alone; later calls return a reference to the same object,
    // which stays valid for the rest of the process.
    static const MonitorControl::MonMetadata metadata = [] {
        auto types = boards::HalvexMonitorTypes();
        // These PG_ monitors are floats here, whereas the Vorn board declares its PG_ monitors as
        // integers.
        for (const char* name : {"PG_1V2_A", "PG_1V2_D", "PG_1V8_D"})
            types.emplace(name, monitor::ValueType::Float);
        auto legacy = boards::HalvexLegacyIds();
        // The shared table has no row for I_BIAS or U_BIAS, so both emplace calls take effect.
        legacy.emplace("I_BIAS", "TPX_BIAS_I");
        legacy.emplace("U_BIAS", "TPX_BIAS_U");
        return boards::MakeMetadata(std::move(types), std::move(legacy));
    }();
    return metadata;
}

}  // namespace

HalvexTavin::HalvexTavin(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info)
    : BoardBase(std::move(device), std::move(info)) {}

HalvexTavin::~HalvexTavin() {
    // The modules reference the provider, the item sets and the USB device.
    ClearModules();
}

std::error_code HalvexTavin::LoadItems(LuaState& lua) {
    // This must succeed before the next step, which dereferences states_ and monitors_.
    if (const std::error_code ec = AdoptItemSets(velk::log::kDebug)) return ec;

    boards::AddHalvexItemModules(*this, device_, *states_, *monitors_, TavinMetadata());

    try {
        // The back end is registered before the front end. The board tests rely on this order when
        // they power unit 0 and then unit 1.
        boards::AddPowerUnit(*this, PowerScript(kPowerScriptHlvx), lua, "backend",
                             [this] { return OnBackendPoweredUp(); });
        boards::AddPowerUnit(*this, PowerScript(kPowerScriptTavin), lua, "frontend",
                             [this] { return OnFrontendPoweredUp(); });
    } catch (const std::exception& e) {
        return boards::PowerUnitFailed("Failed to initialize power module: %s", e);
    }
    return {};
}

std::error_code HalvexTavin::Epilogue() { return boards::StopHalvexMonitors(*this); }

std::error_code HalvexTavin::OnBackendPoweredUp() {
    // Starting the monitors comes before the early return, so monitors that were stopped run again
    // on a later power-up even though the back end already exists.
    boards::StartHalvexMonitors(*this);
    if (FirstModule<IBackend>() != nullptr) {
        VELK_LOG_DEBUG("Device backend power-up callback already invoked, skipping.");
        return {};
    }
    // versions_ is dereferenced further down, so a missing version object ends the step here.
    if (GetVersions() == nullptr) return std::make_error_code(std::errc::invalid_argument);
    // The flash first (once): its constructor talks to the device and may throw, and the back end
    // is what later power-ups take as the sign that this step is complete. Without a "Halvex"
    // component no back end is added, and later runs find the flash present.
    if (backend_flash_ == nullptr)
        backend_flash_ = AddModule<FlashS25FS128S, IFlashControl>(*this, *commands_, std::string("flash_fpga_be"));
    if (boards::HasComponent(*versions_, "Halvex")) AddModule<HalvexBackend, IBackend>(*this, *commands_, *states_);
    return {};
}

std::error_code HalvexTavin::OnFrontendPoweredUp() {
    VELK_LOG_INFO("On frontend powered up");
    if (FirstModule<IFrontend>() != nullptr) {
        VELK_LOG_DEBUG("Device frontend already created, skipping.");
        return {};
    }
    // A failed chip check returns before anything is added, so the next front-end power-up starts
    // again from the same state.
    if (const std::error_code ec = boards::CheckHalvexChip(*commands_, ChipType::Tpx2)) return ec;
    AddModule<Timepix2, ITimepixChip>(*this, *commands_, *states_, *monitors_);
    AddModule<acquisition::Tpx2Acquisition, acquisition::IAcquisition>(*this, vector_provider_);
    // The front end goes last because its presence is what the check at the top takes as the sign
    // that this step is done.
    AddModuleLogged<Tavin, IFrontend>(*this, velk::log::kInfo, *commands_, *states_);
    return {};
}

}  // namespace velk::sdk
