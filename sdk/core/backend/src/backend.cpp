/*
 * Turns trigger and synchronization options into device commands and state writes, and mirrors the
 * resulting settings in the input_ and output_ groups. On Halvex a trigger type is looked up in a
 * table, its command is sent, and the input polarity is then forced through the same path that
 * serves the external synchronization options. Those options either send one command, change one
 * bit of a shared state, or reprogram the clock. The Vorn backend only records its trigger
 * setting, and its pipeline sends the bit depth as one byte.
 */
#include "velk/sdk/modules/backend.hpp"

#include <array>
#include <optional>

#include "velk/log.hpp"
#include "velk/module_errors.hpp"

namespace velk::sdk {

namespace {

using trigger::Type;

// Logs the error and hands the same code back, so that a caller can report and return in one
// statement.
std::error_code Failed(const char* text, const std::error_code& ec) {
    VELK_LOG_ERROR("%s - %s: %s.", text, ec.category().name(), ec.message().c_str());
    return ec;
}

struct TriggerRow {
    Type type;
    const char* command;  // null: internal trigger, nothing to send
    const char* display;
    SyncGroup input;
    bool force_active_high;
};

// Type::Invalid has no row, which is how ConfigTrigger recognises it as an error. In the internal
// rows the null command makes ConfigTrigger return early, so their display text and input group
// are not read.
constexpr TriggerRow kTriggerConfig[] = {
    {Type::InternalStartShutterDuration, nullptr, "<UNKNOWN>", {0, 0, 0, 0, 0}, false},
    {Type::InternalStartContinuous, nullptr, "<UNKNOWN>", {0, 0, 0, 0, 0}, false},
    {Type::ExternalStartShutterDuration, "TRIG_I_1PULSE", "hardware-start-shutter-duration", {3, 0, 0, 1, 0}, true},
    {Type::ExternalStartExternalStopLevel, "TRIG_I_LEVEL", "hardware-start-hardware-stop:level", {2, 0, 1, 1, 0}, true},
    {Type::ExternalStartExternalStopEdge, "TRIG_I_EDGE", "hardware-start-hardware-stop:edge", {1, 0, 1, 1, 0}, true},
};

// Indexed by the option's value minus 5, so the order must follow options 5 to 12. Option 10, for
// example, uses entry 5, 'input-polarity:active-low'.
const char* const kStateFailure[] = {
    "Failed to configure the 'ready-in:no' synchronization option.",
    "Failed to configure the 'ready-in:yes' synchronization option.",
    "Failed to configure the 'ready-out:no' synchronization option.",
    "Failed to configure the 'ready-out:yes' synchronization option.",
    "Failed to configure the 'input-polarity:active-high' synchronization option.",
    "Failed to configure the 'input-polarity:active-low' synchronization option.",
    "Failed to configure the 'output-polarity:active-high' synchronization option.",
    "Failed to configure the 'output-polarity:active-low' synchronization option.",
};

// Sent unchanged as the MAIN_CLK_SETUP payload. ChangeClockInput takes a reference to exactly 12
// bytes, so a table of another length does not compile.
constexpr std::uint8_t kClockInternal[12] = {0x60, 0x00, 0x1E, 0x00, 0x08, 0x04, 0x19, 0x00, 0x02, 0x00, 0x02, 0x00};
constexpr std::uint8_t kClockExternal[12] = {0x78, 0x00, 0x1E, 0x00, 0x02, 0x04, 0x19, 0x00, 0x03, 0x00, 0x02, 0x00};
const char* const kClockFailure = "Failed to modify the state of the CDCE6214 clock.";

// Names the commands and states that HalvexBackend uses below. A name newly passed to Invoke,
// InvokeOut, GetValue or SetValue there belongs in these lists too.
DeviceModule::ItemSets HalvexRequirements(Commands& commands, States& states) {
    DeviceModule::ItemSets sets;
    sets.commands.emplace(std::ref(commands),
                          std::vector<std::string>{"TRIG_I_1PULSE", "TRIG_I_LEVEL", "TRIG_I_EDGE", "TRIG_O_DISABLE",
                                                   "TRIG_O_LEVEL", "TRIG_O_EDGE", "TRIG_O_1PULSE", "MAIN_CLK_SETUP"});
    sets.states.emplace(std::ref(states),
                        std::vector<std::string>{"READY_IO_EN", "SYNC_IO_ACT_LOW", "DETECTOR_EN", "MAIN_CLK"});
    return sets;
}

DeviceModule::ItemSets PipelineRequirements(Commands& commands) {
    DeviceModule::ItemSets sets;
    sets.commands.emplace(std::ref(commands), std::vector<std::string>{"PIPELINE_BPP"});
    return sets;
}

}  // namespace

// Takes the raw byte instead of an enum, and returns a printable text for unknown values too, so
// the result can go straight into a %s format.
const char* BitDepthName(std::uint8_t depth) noexcept {
    switch (depth) {
        case 0: return "4 bits per pixel";
        case 1: return "8 bits per pixel";
        case 2: return "10 bits per pixel";
        case 3: return "14 bits per pixel";
        default: return "<UNKNOWN>";
    }
}

HalvexBackend::HalvexBackend(Commands& commands, States& states)
    : IBackend(HalvexRequirements(commands, states), false), commands_(commands), states_(states) {}

std::set<trigger::Type> HalvexBackend::SupportedTriggers() const {
    return {Type::InternalStartShutterDuration, Type::InternalStartContinuous, Type::ExternalStartShutterDuration,
            Type::ExternalStartExternalStopLevel, Type::ExternalStartExternalStopEdge};
}

std::set<extsync::Type> HalvexBackend::SupportedExtSync() const {
    std::set<extsync::Type> all;
    // The bounds match the cases 1 to 16 of SetExternalSyncMode; an option added there needs this
    // limit raised as well.
    for (int v = 1; v <= 16; ++v)
        all.insert(static_cast<extsync::Type>(v));
    return all;
}

std::error_code HalvexBackend::ConfigTrigger(trigger::Type type) {
    const TriggerRow* row = nullptr;
    for (const TriggerRow& r : kTriggerConfig)
        if (r.type == type) row = &r;
    // Nothing has been sent or stored at this point, so an unknown type leaves the device and
    // input_ as they were.
    if (row == nullptr) {
        VELK_LOG_ERROR("Invalid trigger option.");
        return Errc(std::errc::invalid_argument);
    }
    if (row->command == nullptr) {
        // An internal trigger does not need the input, so only in_use is cleared; the other input
        // fields keep their last values.
        input_.in_use = 0;
        return {};
    }
    // The command goes first, so that input_ keeps its old contents when the device refuses it.
    if (std::error_code ec = commands_.Invoke(row->command)) {
        VELK_LOG_ERROR("Failed to configure trigger input as %s", row->display);
        return ec;
    }
    input_.mode = row->input.mode;
    input_.active_low = row->input.active_low;
    input_.hardware_stop = row->input.hardware_stop;
    input_.in_use = row->input.in_use;
    input_.ready = row->input.ready;
    // An earlier option may have left the input active low in the device. Going through option 9
    // clears bit 0 of SYNC_IO_ACT_LOW as well as the cached flag, which the copy above could not
    // do.
    if (row->force_active_high) {
        if (std::error_code ec = SetExternalSyncMode(extsync::Type::InputPolarityActiveHigh))
            return Failed("Failed to configure polarity as 'active high'.", ec);
    }
    return {};
}

// Reads the state before writing it, because one value holds the input flag in bit 0 and the
// output flag in bit 1, and changing one must not disturb the other.
std::error_code HalvexBackend::ChangeBit(const char* state, int bit, bool set, const char* failure) {
    int value = 0;
    if (std::error_code ec = states_.GetValue(state, value)) {
        const std::string text = std::string("Failed to read the value of '") + state + "'.";
        return Failed(text.c_str(), ec);
    }
    // The shift binds tighter than the bitwise operators. With value 3, bit 0 and set false, this
    // gives 3 & ~1 = 2, so the output flag survives.
    value = set ? (value | 1 << bit) : (value & ~(1 << bit));
    if (std::error_code ec = states_.SetValue(state, value)) return Failed(failure, ec);
    return {};
}

// Switches the main clock off, loads the new setup and switches it on again, in that order. A
// failure returns at once, so after a refused setup MAIN_CLK is still 0.
std::error_code HalvexBackend::ChangeClockInput(const std::uint8_t (&setup)[12], const char* failure) {
    int detector = 0;
    // Checked before the clock is touched, so a refusal leaves it running as it was.
    if (std::error_code ec = states_.GetValue("DETECTOR_EN", detector))
        return Failed("Unable to read value of 'DETECTOR_EN'.", ec);
    if (detector == 1) {
        VELK_LOG_ERROR("Clock cannot be changed when detector is powered.");
        return Errc(std::errc::operation_not_permitted);
    }
    if (std::error_code ec = states_.SetValue("MAIN_CLK", 0)) return Failed(kClockFailure, ec);
    std::array<std::uint8_t, 12> bytes{};
    std::copy(std::begin(setup), std::end(setup), bytes.begin());
    if (std::error_code ec = commands_.InvokeOut("MAIN_CLK_SETUP", bytes)) return Failed(failure, ec);
    if (std::error_code ec = states_.SetValue("MAIN_CLK", 1)) return Failed(kClockFailure, ec);
    return {};
}

// Dispatches on the numeric value of the option. For the trigger output, output_ is updated only
// once the command has succeeded.
std::error_code HalvexBackend::SetExternalSyncMode(extsync::Type option) {
    const int value = static_cast<int>(option);
    std::error_code ec;
    switch (value) {
        case 1:
            if ((ec = commands_.Invoke("TRIG_O_DISABLE")))
                return Failed("Failed to configure the 'trigger-out:no' synchronization option.", ec);
            output_.mode = 0;
            output_.in_use = 0;
            return {};
        case 2:
            if ((ec = commands_.Invoke("TRIG_O_LEVEL")))
                return Failed("Failed to configure the 'trigger-out:level' synchronization option.", ec);
            // The stored mode does not follow the option number: option 2 (level) stores 2, option
            // 3 (edge) stores 1 and option 4 (pulse) stores 3.
            output_.mode = 2;
            output_.in_use = 1;
            return {};
        case 3:
            if ((ec = commands_.Invoke("TRIG_O_EDGE")))
                return Failed("Failed to configure the 'trigger-out:edge' synchronization option.", ec);
            output_.mode = 1;
            output_.in_use = 1;
            return {};
        case 4:
            if ((ec = commands_.Invoke("TRIG_O_1PULSE")))
                return Failed("Failed to configure the 'trigger-out:pulse' synchronization option.", ec);
            output_.mode = 3;
            output_.in_use = 1;
            return {};
        case 5:
        case 6:
        case 7:
        case 8: {
            // Even values switch ready on and odd ones off; 5 and 6 address the input, 7 and 8 the
            // output. Option 7 thus clears bit 1 and would report kStateFailure[2],
            // 'ready-out:no'.
            const bool set = value % 2 == 0;
            const int bit = value <= 6 ? 0 : 1;
            if ((ec = ChangeBit("READY_IO_EN", bit, set, kStateFailure[value - 5]))) return ec;
            SyncGroup& group = bit == 0 ? input_ : output_;
            group.in_use = set ? 1 : 0;
            group.ready = set ? 1 : 0;
            return {};
        }
        case 9:
        case 10:
        case 11:
        case 12: {
            // Same scheme as above, with a set bit meaning active low. Option 12 sets bit 1, marks
            // output_ as active low and would report kStateFailure[7].
            const bool set = value % 2 == 0;
            const int bit = value <= 10 ? 0 : 1;
            if ((ec = ChangeBit("SYNC_IO_ACT_LOW", bit, set, kStateFailure[value - 5]))) return ec;
            (bit == 0 ? input_ : output_).active_low = set ? 1 : 0;
            return {};
        }
        case 13:
        case 14: {
            // Uses a shorter payload than the clock-input options and skips ChangeClockInput, so
            // neither the DETECTOR_EN check nor the switch-off of MAIN_CLK applies here.
            const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(value == 13 ? 0x80 : 0x00), 0x00, 0x04,
                                                       0x00};
            if ((ec = commands_.InvokeOut("MAIN_CLK_SETUP", bytes)))
                return Failed(value == 13 ? "Failed to configure the 'clock-output:no'  synchronization option."
                                          : "Failed to configure the 'clock-output:yes'  synchronization option.",
                              ec);
            if ((ec = states_.SetValue("MAIN_CLK", 1))) return Failed(kClockFailure, ec);
            return {};
        }
        case 15:
            return ChangeClockInput(kClockInternal,
                                    "Failed to configure the 'clock-input:internal-200-mhz' synchronization option.");
        case 16:
            return ChangeClockInput(kClockExternal,
                                    "Failed to configure the 'clock-input:external-40-mhz' synchronization option.");
        default: VELK_LOG_ERROR("Invalid external synchronization option"); return Errc(std::errc::invalid_argument);
    }
}

// Unlike Halvex, there is no level-controlled stop here.
std::set<trigger::Type> VornBackend::SupportedTriggers() const {
    return {Type::InternalStartShutterDuration, Type::InternalStartContinuous, Type::ExternalStartShutterDuration,
            Type::ExternalStartExternalStopEdge};
}

// Sends nothing to the device and has no failing path. The edge mode marks the input as used; any
// other type just clears in_use and leaves mode and polarity alone.
std::error_code VornBackend::ConfigTrigger(trigger::Type type) {
    if (type == Type::ExternalStartExternalStopEdge) {
        input_.mode = 1;
        input_.active_low = 0;
        input_.in_use = 1;
    } else {
        input_.in_use = 0;
    }
    return {};
}

VornPipeline::VornPipeline(Commands& commands)
    : IBackendPipeline(PipelineRequirements(commands), false), commands_(commands) {}

std::error_code VornPipeline::SetBitDepth(BackendPipelineBitDepth depth) {
    // The enum's numeric value is the payload, so its enumerators must keep their numbers. The
    // same byte picks the log text: 2 is logged as 10 bits per pixel.
    const std::array<std::uint8_t, 1> byte = {static_cast<std::uint8_t>(depth)};
    if (std::error_code ec = commands_.InvokeOut("PIPELINE_BPP", byte))
        return Failed("Failed to configure the pipeline bit depth", ec);
    VELK_LOG_DEBUG("Pipeline configured for %s.", BitDepthName(static_cast<std::uint8_t>(depth)));
    return {};
}

}  // namespace velk::sdk
