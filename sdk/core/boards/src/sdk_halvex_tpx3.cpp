/*
 * Builds the HalvexTpx3 board in the same stages as HalvexTavin: shared modules first, then
 * back-end and front-end modules from the callbacks of two power units. It differs in having a
 * second data provider, made in the constructor, and several acquisition modules that draw on one
 * provider or the other. The callbacks skip their work once a back end or front end exists, so
 * power can be cycled without adding modules twice. Both depend on LoadItems having adopted the
 * item sets.
 */
#include <exception>
#include <string>
#include <utility>

#include "board_support.hpp"
#include "halvex_common.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx3_dd_binned.hpp"
#include "velk/sdk/acquisition/tpx3_dd_toa_tot.hpp"
#include "velk/sdk/acquisition/tpx3_frame_acquisition.hpp"
#include "velk/sdk/acquisition/usb_arena_provider.hpp"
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
const MonitorControl::MonMetadata& Tpx3Metadata() {
    static const MonitorControl::MonMetadata metadata = [] {
        auto types = boards::HalvexMonitorTypes();
        for (const char* name : {"PG_1V8", "PG_VDD", "PG_VDDA", "PG_5V", "PG_FE_5V"})
            types.emplace(name, monitor::ValueType::Float);
        // The shared legacy table goes in unchanged, without the two bias rows that HalvexTavin
        // adds.
        return boards::MakeMetadata(std::move(types), boards::HalvexLegacyIds());
    }();
    return metadata;
}

}  // namespace

HalvexTpx3::HalvexTpx3(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info)
    : BoardBase(std::move(device), std::move(info)) {
    // This has to use the member device_: the parameter `device` was moved into the base class and
    // is empty by now. Creating the provider here also means it exists before a front-end power-up
    // dereferences it.
    arena_provider_ = std::make_shared<acquisition::UsbArenaProvider>(*device_);
    VELK_LOG_DEBUG("USB aggregated-transactions provider added to the device.");
}

HalvexTpx3::~HalvexTpx3() {
    // The modules reference the providers, the item sets and the USB device.
    ClearModules();
}

std::error_code HalvexTpx3::LoadItems(LuaState& lua) {
    // On failure nothing has been added yet. On success states_ and monitors_ can be dereferenced
    // below.
    if (const std::error_code ec = AdoptItemSets(velk::log::kInfo)) return ec;

    boards::AddHalvexItemModules(*this, device_, *states_, *monitors_, Tpx3Metadata());

    try {
        // The names "backend" and "frontend" are those by which the tests look up the units.
        boards::AddPowerUnit(*this, PowerScript(kPowerScriptHlvx), lua, "backend",
                             [this] { return OnBackendPoweredUp(); });
        boards::AddPowerUnit(*this, PowerScript(kPowerScriptOrvid), lua, "frontend",
                             [this] { return OnFrontendPoweredUp(); });
    } catch (const std::exception& e) {
        // An exception from the set-up of a power unit is turned into an error code. Modules added
        // before it stay on the device until ClearModules.
        return boards::PowerUnitFailed("Failed to initialize power module - %s", e);
    }
    return {};
}

std::error_code HalvexTpx3::Epilogue() { return boards::StopHalvexMonitors(*this); }

std::error_code HalvexTpx3::OnBackendPoweredUp() {
    // Runs on every back-end power-up, even when the rest of the step is skipped, so stopped
    // monitors are started again.
    boards::StartHalvexMonitors(*this);
    if (FirstModule<IBackend>() != nullptr) {
        VELK_LOG_DEBUG("Device backend power-up callback already invoked, skipping.");
        return {};
    }
    // Both pointers are dereferenced below, so they are checked before the flash is created.
    if (!commands_) {
        VELK_LOG_ERROR("Failed to build a device after power up. Missing commands.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!states_) {
        VELK_LOG_ERROR("Failed to build a device after power up. Missing states.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    // The flash first: its constructor talks to the device and may throw, and the back end is what
    // later power-ups take as the sign that this step is complete.
    if (backend_flash_ == nullptr)
        backend_flash_ = AddModule<FlashS25FS128S, IFlashControl>(*this, *commands_, std::string("flash_fpga_be"));
    // HalvexTavin adds its back end only if the device lists a "Halvex" component; here it is
    // added without looking at the versions.
    AddModuleLogged<HalvexBackend, IBackend>(*this, velk::log::kInfo, *commands_, *states_);
    return {};
}

std::error_code HalvexTpx3::OnFrontendPoweredUp() {
    if (FirstModule<IFrontend>() != nullptr) {
        VELK_LOG_DEBUG("Device frontend already created, skipping.");
        return {};
    }
    // The check needs a powered front end, since it asks for the chip info. If it fails, no module
    // has been added and the next power-up repeats it.
    if (const std::error_code ec = boards::CheckHalvexChip(*commands_, ChipType::Tpx3)) return ec;
    using acquisition::IAcquisition;
    AddModule<Orvid, IFrontend>(*this, *commands_, *states_);
    AddModule<Timepix3, ITimepixChip>(*this, *commands_, *states_, *monitors_);
    // The acquisition modules' ids follow this order.
    AddModule<acquisition::Tpx3AcqFBToAToT, IAcquisition>(*this, *commands_, *vector_provider_);
    // The DD modules read through the arena provider and the FB modules through the vector
    // provider. Counting from the first one above, the ids are 0 for Tpx3AcqFBToAToT, 1 for this
    // one, 2 for Tpx3AcqDDToAToT, 3 for the sorted variant, 4 and 5 for the next two and 6 for
    // Tpx3AcqFBIToTEvCnt.
    AddModule<acquisition::Tpx3AcqDDEvCountSum, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDToAToT, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDToAToTSorted, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDiToTEvCountBins, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDIToTSum, IAcquisition>(*this, *commands_, *arena_provider_);
    // This module stays at the end although it shares its provider with id 0: moving it up would
    // shift the ids of the DD modules, and the tests fetch the sorted one by id 3.
    AddModule<acquisition::Tpx3AcqFBIToTEvCnt, IAcquisition>(*this, *commands_, *vector_provider_);
    return {};
}

}  // namespace velk::sdk
