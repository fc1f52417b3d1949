#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "board_support.hpp"
#include "halvex_common.hpp"
#include "velk/log.hpp"
#include "velk/sdk/acquisition/acquisition.hpp"
#include "velk/sdk/acquisition/tpx2_acquisition.hpp"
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
const MonitorControl::MonMetadata& TavinMetadata() {
    static const MonitorControl::MonMetadata metadata = [] {
        auto types = boards::HalvexMonitorTypes();
        for (const char* name : {"PG_1V2_A", "PG_1V2_D", "PG_1V8_D"}) types.emplace(name, monitor::ValueType::Float);
        auto legacy = boards::HalvexLegacyIds();
        legacy.emplace("I_BIAS", "TPX_BIAS_I");
        legacy.emplace("U_BIAS", "TPX_BIAS_U");
        return boards::MakeMetadata(std::move(types), std::move(legacy));
    }();
    return metadata;
}

}  // namespace

HalvexTavin::HalvexTavin(std::shared_ptr<velk::usb::device::UsbDevice> device, velk::usb::device::DeviceInfo info)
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
}

HalvexTavin::~HalvexTavin() {
    // The modules reference the provider, the item sets and the USB device.
    ClearModules();
}

std::error_code HalvexTavin::LoadItems(LuaState& lua) {
    if (const std::error_code ec = boards::CheckNotLoaded(commands_.get())) return ec;
    boards::LoadedItems loaded;
    if (const std::error_code ec = boards::LoadItemSets(*device_, velk::log::kDebug, loaded)) return ec;
    commands_ = std::move(loaded.commands);
    states_ = std::move(loaded.states);
    monitors_ = std::move(loaded.monitors);
    versions_ = std::move(loaded.versions);

    AddModule<MonitorControl, IMonitorControl>(*this, device_, boards::kAsyncMonitorEndpoint, *monitors_,
                                               TavinMetadata());
    AddModule<TemperatureControl, TemperatureControl>(
        *this, *states_, *monitors_,
        std::unique_ptr<TemperatureControl::ITempElement>(
            std::make_unique<DefaultTempElement>("PELTIER", "TSENS_TEMP", 1)));
    AddModule<BiasCtrl, IBiasControl>(*this, *states_, *monitors_, BiasCtrlElInfo{"BIAS", "U_BIAS"});

    try {
        AddModule<PowerModule, IPowerControl>(*this, std::string(PowerScript(kPowerScriptHlvx)), lua,
                                              std::string("backend"),
                                              std::function<std::error_code()>([this] { return OnBackendPoweredUp(); }));
        AddModule<PowerModule, IPowerControl>(*this, std::string(PowerScript(kPowerScriptTavin)), lua,
                                              std::string("frontend"),
                                              std::function<std::error_code()>([this] { return OnFrontendPoweredUp(); }));
    } catch (const std::exception& e) {
        return boards::PowerUnitFailed("Failed to initialize power module: %s", e);
    }
    return {};
}

std::error_code HalvexTavin::Epilogue() { return boards::StopHalvexMonitors(*this); }

std::error_code HalvexTavin::OnBackendPoweredUp() {
    boards::StartHalvexMonitors(*this);
    if (FirstModule<IBackend>() != nullptr) {
        VELK_LOG_DEBUG("Device backend power-up callback already invoked, skipping.");
        return {};
    }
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
    FeChipInfo chip;
    if (commands_->InvokeIn("TPX_CHIP_INFO", chip)) {
        VELK_LOG_ERROR("Failed to build a device after power up. Cannot fetch a chip info.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (chip.GetChipType() != ChipType::Tpx2) {
        VELK_LOG_ERROR("Failed to set a device. Unknown/unsupported chip type.");
        return std::make_error_code(std::errc::operation_not_supported);
    }
    AddModule<Timepix2, ITimepixChip>(*this, *commands_, *states_, *monitors_);
    AddModule<acquisition::Tpx2Acquisition, acquisition::IAcquisition>(*this, vector_provider_);
    AddModuleLogged<Tavin, IFrontend>(*this, velk::log::kInfo, *commands_, *states_);
    return {};
}

}  // namespace velk::sdk
