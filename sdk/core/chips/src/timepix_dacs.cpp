/*
 * Maps the DACs of the Timepix2 and Timepix3 chips onto named device states, so that callers set,
 * read and measure them by a small numeric id. One constant table per chip turns an id into a
 * state name, and the constructors build the item sets for the base class from the same tables.
 * Setting and reading go from id to state name to the States object. Measuring takes two calls in
 * order: SelectSense routes one DAC and waits, then ReadDacOut returns the value for the DAC
 * routed last. Timepix2 sends that selection as a command, Timepix3 as a state write.
 */
#include "velk/sdk/modules/timepix_dacs.hpp"

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

#include "velk/log.hpp"

namespace velk::sdk {

namespace {

using MetaTable = std::map<std::uint8_t, DacMeta>;

// The id of a DAC is its row position counted from 1: the seventh row, DAC_TH_COARSE, has id 7 and
// the last, DAC_BIAS_RES, has 19. The same number is sent to the chip by SelectSense, so inserting
// or reordering rows changes which DAC is addressed.
const MetaTable& Tpx2Meta() {
    static const MetaTable METADATA = [] {
        const DacMeta rows[] = {
            {"DAC_BIAS_PREAMP_ON", "PreampOn", true},
            {"DAC_BIAS_PREAMP_OFF", "PreamOff", true},
            {"DAC_BIAS_LS_ON", "LSOn", true},
            {"DAC_BIAS_LS_OFF", "LSOff", true},
            {"DAC_CASC_PREAMP", "CascPreamp", true},
            {"DAC_FBK", "FBK", true},
            {"DAC_TH_COARSE", "THLCoarse", true},
            {"DAC_TH_FINE", "THLFine", true},
            {"DAC_BIAS_IKRUM", "Ikrum", true},
            {"DAC_BIAS_DISC_PMOS", "DiscPMOS", true},
            {"DAC_BIAS_DISC_NMOS", "DiscNMOS", true},
            {"DAC_CASC_DISC", "Disc", true},
            {"DAC_BIAS_THS", "THS", true},
            {"DAC_GND", "GND", true},
            {"DAC_TP_COARSE", "TpCoarse", true},
            {"DAC_TP_FINE", "TpFine", true},
            {"DAC_BIAS_SLVS", "BiasSLSVS", true},
            {"DAC_CM_SLVS", "VcmSLVS", true},
            {"DAC_BIAS_RES", "BiasRes", false},
        };
        MetaTable table;
        std::uint8_t id = 1;
        for (const DacMeta& row : rows)
            table.emplace(id++, row);
        // Built once, on the first call, and shared from then on; initialisation of a
        // function-local static is thread-safe in C++.
        return table;
    }();
    return METADATA;
}

// Numbered like the Timepix2 table, but the same id means a different DAC: 7 is DAC_THLCoarse_0
// here and 6 is DAC_THLFine_0. Ids must not be carried over from one chip to the other.
const MetaTable& Tpx3Meta() {
    static const MetaTable METADATA = [] {
        const DacMeta rows[] = {
            {"DAC_PreampOn_0", "PreampOn", true},
            {"DAC_PreampOff_0", "PreampOff", true},
            {"DAC_NCas_0", "NCas", true},
            {"DAC_Ikrum_0", "Ikrum", true},
            {"DAC_Fbk_0", "Fbk", true},
            {"DAC_THLFine_0", "THLFine", true},
            {"DAC_THLCoarse_0", "THLCoarse", true},
            {"DAC_DiscS1On_0", "DiscS1On", true},
            {"DAC_DiscS1Off_0", "DiscS1Off", true},
            {"DAC_DiscS2On_0", "DiscS2On", true},
            {"DAC_DiscS2Off_0", "DiscS2Off", true},
            {"DAC_PixelDac_0", "PixelDac", true},
            {"DAC_TpBuffIn_0", "TpBuffIn", true},
            {"DAC_TpBuffOut_0", "TpBuffOut", true},
            {"DAC_TpCoarse_0", "TpCoarse", true},
            {"DAC_TpFine_0", "TpFine", true},
            {"DAC_CpPll_0", "CpPll", true},
            {"DAC_PllVCntrl_0", "PllVCntrl", true},
        };
        MetaTable table;
        std::uint8_t id = 1;
        for (const DacMeta& row : rows)
            table.emplace(id++, row);
        return table;
    }();
    return METADATA;
}

// An id outside the table yields a placeholder instead of an error. WriteDac and ReadDac pass it
// on as a state name, so the error for a bad id comes from the States lookup.
const char* StateNameForId(const MetaTable& table, std::uint8_t id) {
    const auto it = table.find(id);
    return it == table.end() ? "<invalid state>" : it->second.state;
}

std::vector<std::string> StateNames(const MetaTable& table) {
    std::vector<std::string> names;
    for (const auto& [id, meta] : table)
        names.emplace_back(meta.state);
    return names;
}

// The selection register is listed under commands here, while Tpx3Items lists it under states;
// each must match the way that chip's SelectSense sends it.
DeviceModule::ItemSets Tpx2Items(Commands& commands, States& states) {
    DeviceModule::ItemSets items;
    items.commands.emplace(commands, std::vector<std::string>{"TPX_DAC_SELECT"});
    items.states.emplace(states, StateNames(Tpx2Meta()));
    return items;
}

DeviceModule::ItemSets Tpx3Items(States& states) {
    DeviceModule::ItemSets items;
    std::vector<std::string> names = StateNames(Tpx3Meta());
    names.emplace_back("TPX_DAC_SELECT");
    items.states.emplace(states, std::move(names));
    return items;
}

// Entries come out in ascending id order because the map is sorted, so the entry at index i has id
// i + 1.
std::vector<ITimepixDacs::DacInfo> InfoOf(const MetaTable& table, States* states) {
    VELK_CHECK(states != nullptr, "BUG: States object is invalid.");
    std::vector<ITimepixDacs::DacInfo> out;
    out.reserve(table.size());
    for (const auto& [id, meta] : table) {
        velk::range::Range<int> limits{-32768, 32767};
        // A DAC whose limits can't be read stays in the list with the full 16-bit range, so one
        // failure costs neither the entry nor the rest of the list.
        if (const std::error_code ec = states->GetLimits(meta.state, limits)) {
            VELK_LOG_WARN("Failed to obtain limits of DAC %s - %s: %s.", meta.name, ec.category().name(),
                          ec.message().c_str());
            limits = velk::range::Range<int>{-32768, 32767};
        }
        out.push_back({id, meta.name, limits, false, meta.measurable});
    }
    return out;
}

// Sleeps the whole time even when a signal cuts a sleep short.
void Settle() {
    // A steady clock keeps the 200 ms wait independent of changes to the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_until(until);
}

// On failure value is left untouched and the error code is returned; log only decides whether the
// reason is also written to the log.
std::error_code ReadOut(States* states, float& value, bool log) {
    VELK_CHECK(states != nullptr, "BUG: States object is invalid.");
    int raw = 0;
    if (const std::error_code ec = states->GetValue("TPX_DAC_OUT", raw)) {
        if (log)
            VELK_LOG_ERROR("%s - %s: %s.", "Unable to read measured value of DAC_OUT", ec.category().name(),
                           ec.message().c_str());
        return ec;
    }
    // The state carries the bit pattern of a float in an integer, so the bits are reinterpreted,
    // not converted: raw 1065353216 (0x3F800000) becomes 1.0f, where a cast would give about
    // 1.07e9.
    value = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
    return {};
}

// The checks of SelectSense common to both chips; null when the DAC may be routed.
std::error_code CheckSense(const MetaTable& table, std::uint8_t id) {
    const auto it = table.find(id);
    if (it == table.end()) {
        VELK_LOG_ERROR("DAC ID %d is invalid.", static_cast<int>(id));
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!it->second.measurable) {
        VELK_LOG_ERROR("DAC '%s' cannot be measured using DAC_OUT chip pin.", it->second.name);
        return std::make_error_code(std::errc::invalid_argument);
    }
    return {};
}

}  // namespace

// --- Timepix2 ---

Tpx2Dacs::Tpx2Dacs(Commands& commands, States& states) : ITimepixDacs(Tpx2Items(commands, states), false) {}

std::vector<ITimepixDacs::DacInfo> Tpx2Dacs::Info() { return InfoOf(Tpx2Meta(), GetStates()); }

std::error_code Tpx2Dacs::WriteDac(std::uint8_t id, int value) {
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: States object is invalid.");
    return states->SetValue(StateNameForId(Tpx2Meta(), id), value);
}

std::error_code Tpx2Dacs::ReadDac(std::uint8_t id, int& value) {
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: States object is invalid.");
    return states->GetValue(StateNameForId(Tpx2Meta(), id), value);
}

// The order matters: the id is checked before anything is sent, so a refused DAC leaves the
// earlier routing in place, and the wait comes last so that a following ReadDacOut sees a settled
// output. A failed command returns at once without the wait.
std::error_code Tpx2Dacs::SelectSense(std::uint8_t id) {
    if (const std::error_code ec = CheckSense(Tpx2Meta(), id)) return ec;
    Commands* commands = GetCommands();
    VELK_CHECK(commands != nullptr, "BUG: Commands object is invalid.");
    // The command payload is the table id itself, as a single byte.
    const std::array<std::uint8_t, 1> byte{id};
    if (const std::error_code ec = commands->InvokeOut("TPX_DAC_SELECT", byte)) return ec;
    Settle();
    return {};
}

std::error_code Tpx2Dacs::ReadDacOut(float& value) { return ReadOut(GetStates(), value, false); }

// --- Timepix3 ---

Tpx3Dacs::Tpx3Dacs(States& states) : ITimepixDacs(Tpx3Items(states), false) {}

std::vector<ITimepixDacs::DacInfo> Tpx3Dacs::Info() { return InfoOf(Tpx3Meta(), GetStates()); }

std::error_code Tpx3Dacs::WriteDac(std::uint8_t id, int value) {
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: States object is invalid.");
    return states->SetValue(StateNameForId(Tpx3Meta(), id), value);
}

std::error_code Tpx3Dacs::ReadDac(std::uint8_t id, int& value) {
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: States object is invalid.");
    return states->GetValue(StateNameForId(Tpx3Meta(), id), value);
}

std::error_code Tpx3Dacs::SelectSense(std::uint8_t id) {
    if (const std::error_code ec = CheckSense(Tpx3Meta(), id)) return ec;
    States* states = GetStates();
    VELK_CHECK(states != nullptr, "BUG: states object is invalid.");
    // The id is written as the value of the state, so the current selection is held in a state
    // here instead of being sent as a command payload.
    if (const std::error_code ec = states->SetValue("TPX_DAC_SELECT", id)) return ec;
    Settle();
    return {};
}

std::error_code Tpx3Dacs::ReadDacOut(float& value) { return ReadOut(GetStates(), value, true); }

}  // namespace velk::sdk
