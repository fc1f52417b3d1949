#include <exception>
#include <stdexcept>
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
#include "velk/sdk/acquisition/usb_vector_provider.hpp"
#include "velk/sdk/boards/halvex.hpp"
#include "velk/sdk/modules/axi_lite.hpp"
#include "velk/sdk/modules/backend.hpp"
#include "velk/sdk/modules/bias.hpp"
#include "velk/sdk/modules/connection.hpp"
#include "velk/sdk/modules/eeprom.hpp"
#include "velk/sdk/modules/flash_s25fs128s.hpp"
#include "velk/sdk/modules/frontend.hpp"
#include "velk/sdk/modules/monitor_control.hpp"
#include "velk/sdk/modules/power.hpp"
#include "velk/sdk/modules/power_scripts.hpp"
#include "velk/sdk/modules/temperature.hpp"
#include "velk/sdk/modules/timepix_chip.hpp"
#include "velk/sdk/modules/usb_properties.hpp"

namespace velk::sdk {

namespace {

using boards::AddModule;
using boards::AddModuleLogged;
using velk::usb::vendor_cmd::command::ChipType;
using velk::usb::vendor_cmd::command::FeChipInfo;
using velk::usb::vendor_cmd::i2c::DeviceAddress;

// Built once per process (thread-safe initialisation).
const MonitorControl::MonMetadata& Tpx3Metadata() {
    static const MonitorControl::MonMetadata metadata = [] {
        auto types = boards::HalvexMonitorTypes();
        for (const char* name : {"PG_1V8", "PG_VDD", "PG_VDDA", "PG_5V", "PG_FE_5V"})
            types.emplace(name, monitor::ValueType::Float);
        return boards::MakeMetadata(std::move(types), boards::HalvexLegacyIds());
    }();
    return metadata;
}

}  // namespace

HalvexTpx3::HalvexTpx3(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info)
    : device_(std::move(device)), info_(std::move(info)) {
    if (!device_) throw std::invalid_argument("BUG: USB device must not be nullptr");
    AddModule<UsbLink, IDeviceConnection>(*this, *device_);
    AddModule<UsbDeviceProperties, UsbDeviceProperties>(*this, *device_);
    AddModule<AxiLite, IAxiLite>(*this, *device_);
    const auto& eeproms = boards::EepromMap();
    AddModule<Eeprom24CS512, IEepromControl>(*this, *device_, DeviceAddress(0x50), eeproms.at(0x50));
    AddModule<Eeprom24CS512Secure, IEepromControl>(*this, *device_, DeviceAddress(0x58), eeproms.at(0x58));
    vector_provider_ = std::make_shared<acquisition::UsbVectorProvider>(*device_);
    VELK_LOG_DEBUG("USB single-transaction provider added to the device.");
    arena_provider_ = std::make_shared<acquisition::UsbArenaProvider>(*device_);
    VELK_LOG_DEBUG("USB aggregated-transactions provider added to the device.");
}

HalvexTpx3::~HalvexTpx3() {
    // The modules reference the providers, the item sets and the USB device.
    ClearModules();
}

std::error_code HalvexTpx3::LoadItems(LuaState& lua) {
    if (const std::error_code ec = boards::CheckNotLoaded(commands_.get())) return ec;
    boards::LoadedItems loaded;
    if (const std::error_code ec = boards::LoadItemSets(*device_, velk::log::kInfo, loaded)) return ec;
    commands_ = std::move(loaded.commands);
    states_ = std::move(loaded.states);
    monitors_ = std::move(loaded.monitors);
    versions_ = std::move(loaded.versions);

    AddModule<MonitorControl, IMonitorControl>(*this, device_, boards::kAsyncMonitorEndpoint, *monitors_,
                                               Tpx3Metadata());
    AddModule<TemperatureControl, TemperatureControl>(
        *this, *states_, *monitors_,
        std::unique_ptr<TemperatureControl::ITempElement>(
            std::make_unique<DefaultTempElement>("PELTIER", "TSENS_TEMP", 1)));
    AddModule<BiasCtrl, IBiasControl>(*this, *states_, *monitors_, BiasCtrlElInfo{"BIAS", "U_BIAS"});

    try {
        AddModule<PowerModule, IPowerControl>(*this, std::string(PowerScript(kPowerScriptHlvx)), lua,
                                              std::string("backend"),
                                              std::function<std::error_code()>([this] { return OnBackendPoweredUp(); }));
        AddModule<PowerModule, IPowerControl>(*this, std::string(PowerScript(kPowerScriptOrvid)), lua,
                                              std::string("frontend"),
                                              std::function<std::error_code()>([this] { return OnFrontendPoweredUp(); }));
    } catch (const std::exception& e) {
        return boards::PowerUnitFailed("Failed to initialize power module - %s", e);
    }
    return {};
}

std::error_code HalvexTpx3::Epilogue() { return boards::StopHalvexMonitors(*this); }

std::error_code HalvexTpx3::OnBackendPoweredUp() {
    boards::StartHalvexMonitors(*this);
    if (FirstModule<IBackend>() != nullptr) {
        VELK_LOG_DEBUG("Device backend power-up callback already invoked, skipping.");
        return {};
    }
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
    AddModuleLogged<HalvexBackend, IBackend>(*this, velk::log::kInfo, *commands_, *states_);
    return {};
}

std::error_code HalvexTpx3::OnFrontendPoweredUp() {
    if (FirstModule<IFrontend>() != nullptr) {
        VELK_LOG_DEBUG("Device frontend already created, skipping.");
        return {};
    }
    FeChipInfo chip;
    if (commands_->InvokeIn("TPX_CHIP_INFO", chip)) {
        VELK_LOG_ERROR("Failed to build a device after power up. Cannot fetch a chip info.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (chip.GetChipType() != ChipType::Tpx3) {
        VELK_LOG_ERROR("Failed to set a device. Unknown/unsupported chip type.");
        return std::make_error_code(std::errc::operation_not_supported);
    }
    using acquisition::IAcquisition;
    AddModule<Orvid, IFrontend>(*this, *commands_, *states_);
    AddModule<Timepix3, ITimepixChip>(*this, *commands_, *states_, *monitors_);
    // The acquisition modules' ids follow this order.
    AddModule<acquisition::Tpx3AcqFBToAToT, IAcquisition>(*this, *commands_, *vector_provider_);
    AddModule<acquisition::Tpx3AcqDDEvCountSum, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDToAToT, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDToAToTSorted, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDiToTEvCountBins, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqDDIToTSum, IAcquisition>(*this, *commands_, *arena_provider_);
    AddModule<acquisition::Tpx3AcqFBIToTEvCnt, IAcquisition>(*this, *commands_, *vector_provider_);
    return {};
}

}  // namespace velk::sdk
