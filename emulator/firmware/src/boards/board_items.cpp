// The named item tables of the emulated read-out boards: the names the SDK's boards, modules and
// power scripts look up, with plausible values. Power-good monitors read 0.0 (off) or 1.0 (on).

#include <array>
#include <string_view>

#include "velk/emu/firmware/boards/readout_board.hpp"

namespace velk::emu::firmware::boards {

namespace {

using namespace std::string_view_literals;

// The 8-byte chip information record: chip type, material, thickness (big-endian), coating,
// recommended bias (big-endian, signed), one spare byte.
NamedItems::CommandHandler ChipInfo(std::uint8_t chip_type) {
    // The handler outlives this call, so it captures chip_type by value; a reference would dangle.
    // The record is only ever read by the host, so an OUT request is refused with the
    // invalid-parameter status and copies nothing.
    return [chip_type](const Setup& setup, std::span<std::uint8_t> data) {
        if (!setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
        // Split high byte first in the record: 300 is 0x012C and goes out as 01 2C.
        const std::uint16_t thickness = 300;
        // Signed, so it passes through uint16_t before the shift and both bytes carry the
        // two's-complement pattern: 100 gives 00 64, and -100 would give FF 9C.
        const std::int16_t bias = 100;
        const std::uint8_t record[8] = {chip_type,
                                        1,  // silicon
                                        static_cast<std::uint8_t>(thickness >> 8),
                                        static_cast<std::uint8_t>(thickness),
                                        0,
                                        static_cast<std::uint8_t>(static_cast<std::uint16_t>(bias) >> 8),
                                        static_cast<std::uint8_t>(bias),
                                        0};
        // copy_n checks no bounds, so n must stay within both the host's buffer and the 8 record
        // bytes. The same n is reported as the answer's length.
        const std::size_t n = wire::Served(data, sizeof(record));
        std::copy_n(record, n, data.begin());
        return Answer::Done(n);
    };
}

constexpr std::array kFlashCommands = {
    "FLASH_INIT0"sv, "FLASH_INFO0"sv, "FLASH_READ0"sv, "FLASH_WRITE0"sv, "FLASH_ERASE0"sv, "FLASH_BLK_CFG0"sv,
};

// Vorn: 30 float monitors and 13 integer ones.
constexpr std::array kVornFloatMonitors = {
    "FPGA_TEMP_0"sv,   "VCC_INT_0"sv,     "VCC_AUX_0"sv,   "VCC_BRAM_0"sv,   "V_MON"sv,         "U_BIAS_PRE_FUSE"sv,
    "U_BIAS"sv,        "I_PELT1"sv,       "U_PELT1"sv,     "I_PELT2"sv,      "U_PELT2"sv,       "FPGA_TEMP_1"sv,
    "VCC_INT_1"sv,     "VCC_AUX_1"sv,     "VCC_BRAM_1"sv,  "TPX_BIAS_U"sv,   "I_LOAD_DC_1V0"sv, "I_LOAD_DC_1V8"sv,
    "I_LOAD_DC_2V5"sv, "I_LOAD_DC_3V3"sv, "TSENS_TEMP"sv,  "PELT1_OUTPUT"sv, "PELT2_OUTPUT"sv,  "PELT1_P_TERM"sv,
    "PELT1_I_TERM"sv,  "PELT1_D_TERM"sv,  "PELT1_I_ERR"sv, "LINK_BCA"sv,     "LINK_FE"sv,       "TPX_BIAS_I"sv,
};
// Each name here starts with PG_ or is USB_CONN, so AddMonitor gives the whole table the 0 to 1
// range.
constexpr std::array kVornIntegerMonitors = {
    "PG_USB_1V8"sv,  "PG_1V2"sv,   "PG_USB_3V3"sv, "PG_LP87524"sv,   "PG_DDR_PWR"sv,   "PG_MGTAVTT"sv, "PG_MGTAVCC"sv,
    "PG_DETECTOR"sv, "PG_PELT1"sv, "PG_PELT2"sv,   "PG_TPX_1V2_A"sv, "PG_TPX_1V2_D"sv, "USB_CONN"sv,
};

// Halvex: 21 shared monitors, 5 more with the Timepix3 front end, 3 more with Tavin.
constexpr std::array kHalvexMonitors = {
    "FPGA_TEMP"sv,      "VCC_INT"sv,        "VCC_AUX"sv,       "VCC_BRAM"sv,   "VP_VN"sv,          "I_LOAD_DC_1V0"sv,
    "I_LOAD_DC_1V8"sv,  "I_LOAD_DC_2V5"sv,  "I_LOAD_DC_3V3"sv, "TSENS_TEMP"sv, "TPX_DAC_OUT"sv,    "MONITOR_5V"sv,
    "U_BIAS"sv,         "I_BIAS"sv,         "I_PELT"sv,        "U_PELT"sv,     "PELTIER_OUTPUT"sv, "PELTIER_P_TERM"sv,
    "PELTIER_I_TERM"sv, "PELTIER_D_TERM"sv, "PELTIER_I_ERR"sv,
};
constexpr std::array kTpx3Monitors = {"PG_1V8"sv, "PG_VDD"sv, "PG_VDDA"sv, "PG_5V"sv, "PG_FE_5V"sv};
constexpr std::array kTavinMonitors = {"PG_1V2_A"sv, "PG_1V2_D"sv, "PG_1V8_D"sv};

// Shared by the Vorn and both Halvex boards. As plain states they have no requirements on one
// another: each can be set in any order.
constexpr std::array kSwitches = {
    "DETECTOR_EN"sv, "GPIF_EN"sv, "MAIN_CLK"sv, "DC_1V0"sv, "DC_1V8"sv, "DC_2V5"sv, "DC_3V3"sv, "DDR_PWR_EN"sv,
};

void AddMonitor(NamedItems& items, std::string_view name) {
    // USB_CONN is an on/off signal without the PG_ prefix; unless named here it would start at
    // 25.0.
    const bool power_good = name.starts_with("PG_") || name == "USB_CONN";
    if (power_good)
        items.AddMonitor(std::string(name), 0.0f, {0.0f, 1.0f});
    else
        items.AddMonitor(std::string(name), 25.0f, {-40.0f, 125.0f});
}

// N is deduced, so tables of different lengths fit. Each switch starts off and accepts 0 or 1.
template <std::size_t N>
void AddSwitches(NamedItems& items, const std::array<std::string_view, N>& names) {
    for (const std::string_view name : names)
        items.AddState(std::string(name), 0, {0, 1});
}

// Inline lists passed here need the sv suffix: std::array{"A", "B"} would deduce const char*
// elements and not match this parameter.
template <std::size_t N>
void AddCommands(NamedItems& items, const std::array<std::string_view, N>& names) {
    for (const std::string_view name : names)
        items.AddCommand(std::string(name));
}

void AddVornItems(NamedItems& items) {
    items.AddVersion("FX3_FW", "1.2.0");
    items.AddVersion("VORN", "2.1.0");
    items.AddVersion("BRASK", "1.0.4");
    items.AddVersion("TPX2", "1.0.0");

    // Tenths of a degree: 250 is 25.0 °C, with limits of -10.0 and 40.0 °C. PELT2 below is in
    // percent.
    items.AddState("PELT1", 250, {-100, 400});
    items.AddState("PELT2", 40, {1, 100});
    items.AddState("BIAS", 50, {0, 200});
    AddSwitches(items, kSwitches);
    items.AddState("CHIP_EN", 0, {0, 1});
    items.AddState("TPX_1V2", 0, {0, 1});

    // Registered apart from the lists below because it needs a handler that returns data; those
    // commands are added by name only.
    items.AddCommand("TPX_CHIP_INFO", ChipInfo(2));
    AddCommands(items,
                std::array{"PIPELINE_BPP"sv, "MAIN_PWR_RESET"sv, "BIAS_DAC_RESET"sv, "FPGA_CONF"sv, "FPGA_RECONF"sv,
                           "XSPI0_INIT"sv, "XADC0_INIT"sv, "TSENS_RESET"sv, "XSPI1_INIT"sv, "XADC1_INIT"sv});
    AddCommands(items, kFlashCommands);

    for (const std::string_view name : kVornFloatMonitors)
        AddMonitor(items, name);
    for (const std::string_view name : kVornIntegerMonitors)
        AddMonitor(items, name);
}

void AddHalvexItems(NamedItems& items, bool tpx3) {
    items.AddVersion("FX3_FW", "1.2.0");
    items.AddVersion("Halvex", tpx3 ? "0.20.0" : "1.3.0");
    items.AddVersion(tpx3 ? "ORVID" : "TAVIN", "1.0.0");

    // Whole degrees Celsius here, unlike PELT1 on the Vorn board, so 35 means 35 °C.
    items.AddState("PELTIER", 35, {-20, 60});
    items.AddState("BIAS", 50, {0, 200});
    AddSwitches(items, kSwitches);
    // Bit 0 the input, bit 1 the output.
    items.AddState("READY_IO_EN", 0, {0, 3});
    // Also a two-bit mask: the limit of 3 admits every combination of the two bits.
    items.AddState("SYNC_IO_ACT_LOW", 0, {0, 3});
    if (tpx3) items.AddState("FRONTEND_EN", 0, {0, 1});

    items.AddCommand("TPX_CHIP_INFO", ChipInfo(tpx3 ? 3 : 2));
    AddCommands(items, std::array{"PIPELINE_BPP"sv, "TUSB322"sv, "MAIN_PWR_RESET"sv, "FPGA_CONF"sv, "FPGA_RECONF"sv,
                                  "MAIN_CLK_SETUP"sv, "LOAD_EEPROM"sv, "XSPI_INIT"sv, "XADC_INIT"sv, "BIAS_DAC_RESET"sv,
                                  "ADC_INIT"sv, "TSENS_RESET"sv});
    if (tpx3) AddCommands(items, std::array{"IO_EXP_INIT"sv, "TPX_T0_SYNC"sv});
    AddCommands(items, kFlashCommands);

    for (const std::string_view name : kHalvexMonitors)
        AddMonitor(items, name);
    // The else belongs to this if because neither loop body contains one. An unbraced if added
    // inside the first loop would capture the else, so add braces first.
    if (tpx3)
        for (const std::string_view name : kTpx3Monitors)
            AddMonitor(items, name);
    else
        for (const std::string_view name : kTavinMonitors)
            AddMonitor(items, name);
}

// A deliberately small table: it has no switches, no TPX_CHIP_INFO and no power-good monitors, and
// its BIAS stops at 100 instead of 200.
void AddUnsupportedItems(NamedItems& items) {
    items.AddVersion("FX3_FW", "0.9.0");
    items.AddState("BIAS", 0, {0, 100});
    items.AddCommand("RESET");
    items.AddMonitor("TEMP", 25.0f, {-40.0f, 125.0f});
}

}  // namespace

// The host finds the first item of a name, so pieces that bring their own BIAS or TSENS_TEMP, such
// as BiasSource and TemperatureLoop, must be installed into the table before this call.
void AddBoardItems(NamedItems& items, BoardKind kind) {
    // Without a default, a kind not listed here would add no items at all; a new board kind needs
    // its own case.
    switch (kind) {
        case BoardKind::Vorn: AddVornItems(items); break;
        case BoardKind::HalvexTpx3: AddHalvexItems(items, true); break;
        case BoardKind::HalvexTavin: AddHalvexItems(items, false); break;
        case BoardKind::Unsupported: AddUnsupportedItems(items); break;
    }
}

}  // namespace velk::emu::firmware::boards
