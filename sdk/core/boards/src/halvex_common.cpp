/*
 * Holds the steps that the two read-out boards have in common: the name tables for their monitor
 * metadata, the creation of the monitor, temperature and bias modules, the start and stop of the
 * monitors, and the chip check. A board calls AddHalvexItemModules while loading its items, and
 * StartHalvexMonitors relies on the monitor control added there when back-end power comes up. The
 * functions keep no state of their own; they work on the device, item sets and commands passed in.
 */
#include "halvex_common.hpp"

#include "board_support.hpp"
#include "velk/log.hpp"
#include "velk/sdk/modules/bias.hpp"
#include "velk/sdk/modules/temperature.hpp"

namespace velk::sdk::boards {

std::unordered_map<std::string, monitor::ValueType> HalvexMonitorTypes() {
    std::unordered_map<std::string, monitor::ValueType> types;
    // emplace leaves an existing entry alone, so a board that later emplaces one of these names
    // with another type changes nothing.
    for (const char* name :
         {"FPGA_TEMP",      "VCC_INT",        "VCC_AUX",       "VCC_BRAM",   "VP_VN",          "I_LOAD_DC_1V0",
          "I_LOAD_DC_1V8",  "I_LOAD_DC_2V5",  "I_LOAD_DC_3V3", "TSENS_TEMP", "TPX_DAC_OUT",    "MONITOR_5V",
          "U_BIAS",         "I_BIAS",         "I_PELT",        "U_PELT",     "PELTIER_OUTPUT", "PELTIER_P_TERM",
          "PELTIER_I_TERM", "PELTIER_D_TERM", "PELTIER_I_ERR"})
        types.emplace(name, monitor::ValueType::Float);
    return types;
}

std::unordered_map<std::string, std::string> HalvexLegacyIds() {
    return {
        {"FPGA_TEMP", "T_FPGA"},        {"VCC_INT", "U_FPGA_VCCINT"},  {"VCC_AUX", "U_FPGA_VCCAUX"},
        {"VCC_BRAM", "U_FPGA_VCCBRAM"}, {"VP_VN", "U_FPGA_VP_VN"},     {"I_LOAD_DC_1V0", "I_DC_1V0"},
        {"I_LOAD_DC_1V8", "I_DC_1V8"},  {"I_LOAD_DC_2V5", "I_DC_2V5"}, {"I_LOAD_DC_3V3", "I_DC_3V3"},
        {"TSENS_TEMP", "T_SENS"},
    };
}

// The modules receive references to `states` and `monitors`, so both must outlive them; the board
// destructors clear the modules first for this reason.
void AddHalvexItemModules(SdkDevice& device, const std::shared_ptr<velk::usb::device::UsbDevice>& usb, States& states,
                          Monitors& monitors, const MonitorControl::MonMetadata& metadata) {
    using Element = std::unique_ptr<TemperatureControl::ITempElement>;
    AddModule<MonitorControl, IMonitorControl>(device, usb, kAsyncMonitorEndpoint, monitors, metadata);
    AddModule<TemperatureControl, TemperatureControl>(
        device, states, monitors, Element(std::make_unique<DefaultTempElement>("PELTIER", "TSENS_TEMP", 1)));
    AddModule<BiasCtrl, IBiasControl>(device, states, monitors, BiasCtrlElInfo{"BIAS", "U_BIAS"});
}

void StartHalvexMonitors(SdkDevice& device) {
    std::error_code result;
    IMonitorControl* monitors = device.FirstModule<IMonitorControl>();
    // A device without a monitor control gives the warning here and then the general error at the
    // end, since `result` is set to EINVAL.
    if (monitors == nullptr) {
        VELK_LOG_WARN("Async monitors not available, skipping asynchronous monitors initialization.");
        // Monitors that already run leave `result` empty, so a repeated back-end power-up neither
        // restarts them nor logs anything.
        result = std::make_error_code(std::errc::invalid_argument);
    } else if (!monitors->IsRunning()) {
        result = monitors->Start();
        if (result)
            VELK_LOG_ERROR("Failed to start asynchronous monitor processing: - %s: %s.", result.category().name(),
                           result.message().c_str());
    }
    if (result)
        VELK_LOG_ERROR("Failed to start asynchronous monitors: - %s: %s.", result.category().name(),
                       result.message().c_str());
}

std::error_code StopHalvexMonitors(SdkDevice& device) {
    return StopMonitors(device, "Async monitors unavailable, skipping attempt to stop them.");
}

std::error_code CheckHalvexChip(Commands& commands, velk::usb::vendor_cmd::command::ChipType expected) {
    velk::usb::vendor_cmd::command::FeChipInfo chip;
    // InvokeIn gives an error code that is true on failure. The caller gets EINVAL whatever that
    // code was.
    if (commands.InvokeIn("TPX_CHIP_INFO", chip)) {
        VELK_LOG_ERROR("Failed to build a device after power up. Cannot fetch a chip info.");
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (chip.GetChipType() != expected) {
        VELK_LOG_ERROR("Failed to set a device. Unknown/unsupported chip type.");
        return std::make_error_code(std::errc::operation_not_supported);
    }
    return {};
}

}  // namespace velk::sdk::boards
