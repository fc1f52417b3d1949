/*
 * Builds a complete emulated power board for one of three board kinds. The kind selects the USB
 * identity, the version entries and the list of monitor names. The constructor registers them in
 * the item tables, lets the power tree, temperature loop and bias source claim the monitors they
 * drive, and attaches the items, the I2C bus and the EEPROM. A request hook can make chosen reads
 * fail, and PushValue sends monitor records through the endpoint source.
 */
#include "velk/emu/firmware/power/power_board.hpp"

#include <array>
#include <string_view>

namespace velk::emu::firmware::power {

namespace {

using namespace std::string_view_literals;

// The order matters: monitors are registered in list order and their ids are positions, so a name
// inserted in the middle shifts the ids after it. The same holds for the lists below.
constexpr std::array kVornFloat = {
    "FPGA_TEMP_0"sv,   "VCC_INT_0"sv,     "VCC_AUX_0"sv,   "VCC_BRAM_0"sv,   "V_MON"sv,         "U_BIAS_PRE_FUSE"sv,
    "U_BIAS"sv,        "I_PELT1"sv,       "U_PELT1"sv,     "I_PELT2"sv,      "U_PELT2"sv,       "FPGA_TEMP_1"sv,
    "VCC_INT_1"sv,     "VCC_AUX_1"sv,     "VCC_BRAM_1"sv,  "TPX_BIAS_U"sv,   "I_LOAD_DC_1V0"sv, "I_LOAD_DC_1V8"sv,
    "I_LOAD_DC_2V5"sv, "I_LOAD_DC_3V3"sv, "TSENS_TEMP"sv,  "PELT1_OUTPUT"sv, "PELT2_OUTPUT"sv,  "PELT1_P_TERM"sv,
    "PELT1_I_TERM"sv,  "PELT1_D_TERM"sv,  "PELT1_I_ERR"sv, "LINK_BCA"sv,     "LINK_FE"sv,       "TPX_BIAS_I"sv,
};
constexpr std::array kVornInteger = {
    "PG_USB_1V8"sv,  "PG_1V2"sv,   "PG_USB_3V3"sv, "PG_LP87524"sv,   "PG_DDR_PWR"sv,   "PG_MGTAVTT"sv, "PG_MGTAVCC"sv,
    "PG_DETECTOR"sv, "PG_PELT1"sv, "PG_PELT2"sv,   "PG_TPX_1V2_A"sv, "PG_TPX_1V2_D"sv, "USB_CONN"sv,
};
// Both Halvex kinds put this list first, so these 21 names have the same list positions on either
// board.
constexpr std::array kHalvexShared = {
    "FPGA_TEMP"sv,      "VCC_INT"sv,        "VCC_AUX"sv,       "VCC_BRAM"sv,   "VP_VN"sv,          "I_LOAD_DC_1V0"sv,
    "I_LOAD_DC_1V8"sv,  "I_LOAD_DC_2V5"sv,  "I_LOAD_DC_3V3"sv, "TSENS_TEMP"sv, "TPX_DAC_OUT"sv,    "MONITOR_5V"sv,
    "U_BIAS"sv,         "I_BIAS"sv,         "I_PELT"sv,        "U_PELT"sv,     "PELTIER_OUTPUT"sv, "PELTIER_P_TERM"sv,
    "PELTIER_I_TERM"sv, "PELTIER_D_TERM"sv, "PELTIER_I_ERR"sv,
};
// The PG entries are Float monitors on the Halvex boards, while those of the Vorn board are
// Integer.
constexpr std::array kHalvexTpx3 = {"PG_1V8"sv, "PG_VDD"sv, "PG_VDDA"sv, "PG_5V"sv, "PG_FE_5V"sv};
constexpr std::array kHalvexTavin = {"PG_1V2_A"sv, "PG_1V2_D"sv, "PG_1V8_D"sv};

// N is deduced, so name lists of different lengths can share this helper.
template <std::size_t N>
void Append(std::vector<std::pair<std::string, MonitorType>>& out, const std::array<std::string_view, N>& names,
            MonitorType type) {
    for (const std::string_view name : names)
        out.emplace_back(std::string(name), type);
}

}  // namespace

// For Vorn the 30 float names come first and the 13 integer names follow, so PG_USB_1V8 is at
// position 30. The Halvex lists have 26 and 24 names.
std::vector<std::pair<std::string, MonitorType>> BoardMonitors(BoardKind kind) {
    std::vector<std::pair<std::string, MonitorType>> out;
    switch (kind) {
        case BoardKind::Vorn:
            Append(out, kVornFloat, MonitorType::Float);
            Append(out, kVornInteger, MonitorType::Integer);
            break;
        case BoardKind::HalvexTpx3:
            Append(out, kHalvexShared, MonitorType::Float);
            Append(out, kHalvexTpx3, MonitorType::Float);
            break;
        case BoardKind::HalvexTavin:
            Append(out, kHalvexShared, MonitorType::Float);
            Append(out, kHalvexTavin, MonitorType::Float);
            break;
    }
    return out;
}

// The two Halvex kinds share a product string, so only bcd_device and the serial tell them apart.
DeviceSpec PowerBoardSpec(BoardKind kind) {
    DeviceSpec spec = DeviceSpec::Default();
    switch (kind) {
        case BoardKind::Vorn:
            spec.bcd_device = 0x0300;
            spec.product = "VoRN";
            spec.serial = "VORN0001";
            break;
        case BoardKind::HalvexTpx3:
            spec.bcd_device = 0x0303;
            spec.product = "Halvex";
            spec.serial = "HLVX0001";
            break;
        case BoardKind::HalvexTavin:
            spec.bcd_device = 0x0383;
            spec.product = "Halvex";
            spec.serial = "HLVX0002";
            break;
    }
    return spec;
}

// Only Vorn gets its own limits; the Halvex kinds keep the defaults of Options.
PowerBoard::Options PowerBoard::DefaultOptions(BoardKind kind) {
    Options options;
    if (kind == BoardKind::Vorn) {
        options.temperature.limits = {-100, 450};
        options.bias.limits = {-200, 200};
    }
    return options;
}

// The bias source takes tree as an argument, and members are initialised in declaration order, so
// tree must stay declared before bias.
PowerBoard::PowerBoard(BoardKind kind, Options options)
    : VendorFirmware(PowerBoardSpec(kind)),
      tree(std::make_shared<PowerTree>(kind)),
      temperature(std::make_shared<TemperatureLoop>(kind, options.temperature)),
      bias(std::make_shared<BiasSource>(kind, tree, options.bias)) {
    temperature->SetEvents(tree);
    items->AddVersion("FX3_FW", "1.2.0");
    if (kind == BoardKind::Vorn) {
        // The board's own version entry is optional on every kind, so a board that does not report
        // it can be emulated.
        if (options.vorn_version) items->AddVersion("VORN", "2.1.0");
        items->AddVersion("BRASK", "1.0.4");
        items->AddVersion("TPX2", "1.0.0");
    } else if (options.halvex_version) {
        items->AddVersion("Halvex", kind == BoardKind::HalvexTpx3 ? "0.20.0" : "1.3.0");
    }
    // States get their ids in the order of these three calls, so swapping them would renumber what
    // the host sees.
    tree->Install(*items, false);
    temperature->InstallStates(*items);
    bias->InstallStates(*items);
    for (const auto& [name, type] : BoardMonitors(kind)) {
        // The first component that accepts a name wins and the remaining ones are not asked.
        if (tree->AddMonitor(*items, name) || temperature->AddMonitor(*items, name) || bias->AddMonitor(*items, name))
            continue;
        // Names that no component claims get a constant 1.0, with range 0 to 1 for integers and
        // -50 to 150 for floats.
        if (type == MonitorType::Integer)
            items->AddMonitor(name, 1.0f, {0.0f, 1.0f});
        else
            items->AddMonitor(name, 1.0f, {-50.0f, 150.0f});
    }
    Attach(items);
    Attach(i2c);
    // The EEPROM is reached through the I2C bus and needs no attachment of its own to the
    // firmware.
    eeprom->AttachTo(*i2c);
    SetInSource(kMonitorEndpoint, pusher);
    // The hook captures this, so the board must stay at the same address for as long as the hook
    // can be called.
    SetHook([this](const Setup& setup, std::span<std::uint8_t> data) { return Intercept(setup, data); });
}

// There is one entry per name: a new call replaces the earlier one even if its form differs. With
// times 0 the failure is off.
void PowerBoard::FailRead(std::string_view name, DeviceError error, unsigned times, std::uint16_t form) {
    std::lock_guard lock(mutex_);
    read_failures_[std::string(name)] = {error, times, form};
}

// Returns a refusal if an armed failure matches this read, otherwise nullopt. Count and name
// queries, wValue 0 and 1, are left alone so that the host can still list the items.
std::optional<Answer> PowerBoard::Intercept(const Setup& setup, std::span<std::uint8_t> /*data*/) {
    if (!setup.IsIn() || setup.wValue < 2) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (auto& [name, failure] : read_failures_) {
        // The form is compared with wValue: 2 is the value or version text, 3 a monitor's range
        // and 4 a state's limits.
        if (failure.times == 0 || failure.form != setup.wValue) continue;
        std::optional<std::uint16_t> id;
        // The name is resolved per request because ids can shift after a removal, and because the
        // same name may exist in several tables. The lookup takes the items lock while mutex_ is
        // held, so code holding the items lock must not wait for mutex_.
        switch (setup.bRequest) {
            case kVersionRequest: id = items->VersionId(name); break;
            case kStateRequest: id = items->StateId(name); break;
            case kMonitorRequest: id = items->MonitorId(name); break;
            default: return std::nullopt;
        }
        if (id && *id == setup.wIndex) {
            // Only a matching read uses up one of the failures.
            --failure.times;
            return Answer::Refuse(failure.error);
        }
    }
    return std::nullopt;
}

// Sends one record for the named monitor without changing the value stored in items. Returns false
// for an unknown name.
bool PowerBoard::PushValue(std::string_view monitor, float value, std::uint32_t time, std::uint8_t flags) {
    const std::optional<std::uint16_t> id = items->MonitorId(monitor);
    // The record has one byte for the id, so ids above 255 are refused; 256 would otherwise be
    // sent as 0.
    if (!id || *id > 0xFF) return false;
    const MonitorRecord record{static_cast<std::uint8_t>(*id), flags, value, time};
    pusher->PushRecords(std::span<const MonitorRecord>(&record, 1));
    return true;
}

}  // namespace velk::emu::firmware::power
