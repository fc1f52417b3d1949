#pragma once

// The power side of the emulated boards: the power tree of each board (rail switches, their
// enables and requirements, power-good monitors that come up after a delay, the FPGA-done flag and
// the commands of the power sequences), the temperature loop of the Peltier coolers and the bias
// source. Each installs its items into a board's NamedItems table; install them before the board's
// other items, since the first item of a name is the one the host finds.
//
// Rules of the tree:
// - A switch state (0 or 1) may be set to 1 only when every switch it requires is on (otherwise
//   refused with the power status "under-voltage"); setting it to 0 is always accepted and switches
//   off everything that requires it, the FPGA included.
// - The FPGA is configured by FPGA_CONF (its rails must be on) or by FPGA_RECONF with the 32-bit
//   value 1, and switched off by FPGA_RECONF with 0 or by losing a rail; MAIN_PWR_RESET switches
//   every rail off.
// - A command with unmet requirements is refused "not supported in current mode".
// - A power-good monitor reads its on-value while everything it follows is on and the rail has
//   come up: after `readings` readings and `delay` since it was switched on; 0.0 otherwise. A rail
//   marked `never` stays at 0.0.
// State survives closing and reopening the device: it lives as long as the firmware object.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/emu/firmware/answer.hpp"
#include "velk/emu/firmware/items.hpp"

namespace velk::emu::firmware::power {

enum class BoardKind : std::uint8_t {
    Vorn,         // back end "VoRN" with the Timepix2 front end "BRASK"
    HalvexTpx3,   // read-out board with the Timepix3 front end
    HalvexTavin,  // read-out board with the Timepix2 chip board
};

// A requirement naming the FPGA-done flag instead of a switch.
inline constexpr std::string_view kFpga = "FPGA";

struct SwitchDef {
    std::string name;
    std::vector<std::string> requires_on;  // switches (or kFpga) that must be on to switch it on
};
struct GoodDef {
    std::string monitor;
    std::vector<std::string> follows;  // switches (or kFpga); empty: always good
    float on_value = 1.0f;
};
enum class CommandAction : std::uint8_t { None, MainPowerReset, FpgaConf, FpgaReconf, ClockSetup };
struct CommandDef {
    std::string name;
    std::vector<std::string> requires_on;
    CommandAction action = CommandAction::None;
};
struct TreeDef {
    std::vector<SwitchDef> switches;
    std::vector<std::string> fpga_requires;
    std::vector<GoodDef> goods;
    std::vector<CommandDef> commands;
};

// The power tree of a board kind (the back end and the front end together).
TreeDef DefaultTree(BoardKind kind);

// How a power-good signal comes up after its rail was switched on.
struct RailTiming {
    unsigned readings = 0;               // readings that still answer 0.0
    std::chrono::milliseconds delay{0};  // time that must pass first
    bool never = false;                  // the rail never reports power-good
};

class PowerTree {
public:
    explicit PowerTree(TreeDef def);
    explicit PowerTree(BoardKind kind) : PowerTree(DefaultTree(kind)) {}
    PowerTree(const PowerTree&) = delete;
    PowerTree& operator=(const PowerTree&) = delete;

    // Adds the switch states and commands to the table, and with `monitors` every power-good
    // monitor as well.
    void Install(NamedItems& items, bool monitors = true);
    // Adds the monitor when it is one of the tree's; false otherwise.
    bool AddMonitor(NamedItems& items, std::string_view name);

    bool IsOn(std::string_view name) const;  // a switch, or kFpga
    bool FpgaDone() const;
    // Switches a rail (and what it requires) on or off at once, as if powered earlier.
    void ForceOn(std::string_view name);
    void ForceAllOn();
    void ForceAllOff();

    void SetTiming(std::string_view monitor, RailTiming timing);
    // Readings of a power-good monitor so far.
    std::uint64_t Readings(std::string_view monitor) const;

    // The next `times` uses of a command (an invocation) or of a switch (a write) are refused with
    // `error`, after `skip` successful ones.
    void FailItem(std::string_view name, DeviceError error, unsigned times = 1, unsigned skip = 0);

    // What the host did, in order: "NAME=value" for writes, "NAME" for commands without data and
    // "NAME:01 00 00 00" with their OUT data. Other pieces may record into it as well.
    std::vector<std::string> Events() const;
    void ClearEvents();
    void Record(std::string event);

private:
    struct Switch {
        SwitchDef def;
        bool on = false;
    };
    struct Good {
        GoodDef def;
        RailTiming timing;
        std::uint64_t readings = 0;
        std::uint64_t since_on = 0;
        std::chrono::steady_clock::time_point on_at{};
        bool was_on = false;
    };
    struct Failure {
        DeviceError error;
        unsigned times = 0;
        unsigned skip = 0;
    };

    bool OnLocked(std::string_view name) const;
    bool AllOnLocked(const std::vector<std::string>& names) const;
    void SwitchOffLocked(std::string_view name);
    void FpgaOffLocked();
    void PropagateLocked();
    void ForceOnLocked(std::string_view name);
    std::optional<DeviceError> TakeFailureLocked(std::string_view name);
    DeviceError SetSwitch(const std::string& name, int value);
    Answer Invoke(const CommandDef& def, const Setup& setup, std::span<std::uint8_t> data);
    float ReadGood(const std::string& monitor);

    mutable std::mutex mutex_;
    TreeDef def_;
    std::map<std::string, Switch, std::less<>> switches_;
    std::map<std::string, Good, std::less<>> goods_;
    std::map<std::string, Failure, std::less<>> failures_;
    bool fpga_done_ = false;
    std::vector<std::string> events_;
};

// The Peltier loop: set-point states and the measured temperature TSENS_TEMP, which moves toward
// the desired value by at most `step` per reading (toward the ambient temperature while the
// set point is 0). Read-out boards: PELTIER in degrees Celsius. Vorn: PELT1 in tenths of a degree
// and PELT2 in percent of the external Peltier's power (no measurement).
class TemperatureLoop {
public:
    struct Options {
        Limits<int> limits{-20, 60};  // PELTIER, or PELT1 in tenths on the Vorn board
        Limits<int> pelt2_limits{-100, 100};
        float ambient = 25.0f;
        float step = 1.0f;
    };
    TemperatureLoop(BoardKind kind, Options options);
    explicit TemperatureLoop(BoardKind kind) : TemperatureLoop(kind, Options{}) {}

    // The set-point states.
    void InstallStates(NamedItems& items);
    // Adds the monitor (TSENS_TEMP) when it is the loop's; false otherwise.
    bool AddMonitor(NamedItems& items, std::string_view name);

    void SetTemperature(float celsius);
    // The desired temperature in degrees Celsius (nullopt while off).
    std::optional<float> Desired() const;

    void SetEvents(std::shared_ptr<PowerTree> tree) { tree_ = std::move(tree); }

private:
    float Read();

    const BoardKind kind_;
    Options options_;
    mutable std::mutex mutex_;
    int set_point_ = 0;
    float temperature_;
    std::shared_ptr<PowerTree> tree_;
};

// The detector's bias source: the state BIAS (whole volts, within its limits) and the measured
// voltage (U_BIAS on the read-out boards; TPX_BIAS_U and U_BIAS on the Vorn board) with its
// current, which read the set point plus an offset while the source is enabled (the switch
// `enable`, DETECTOR_EN by default) and 0 otherwise.
class BiasSource {
public:
    struct Options {
        Limits<int> limits{0, 200};
        std::string enable = "DETECTOR_EN";  // empty: always enabled
        float offset = 0.0f;
        float ohms = 1.0e9f;  // leakage: the current is voltage / ohms
    };
    BiasSource(BoardKind kind, std::shared_ptr<PowerTree> tree, Options options);
    BiasSource(BoardKind kind, std::shared_ptr<PowerTree> tree) : BiasSource(kind, std::move(tree), Options{}) {}

    void InstallStates(NamedItems& items);
    // Adds the monitor when it is one of the source's; false otherwise.
    bool AddMonitor(NamedItems& items, std::string_view name);

    int SetPoint() const;
    float Measured() const;
    void SetOffset(float volts);

private:
    const BoardKind kind_;
    std::shared_ptr<PowerTree> tree_;
    Options options_;
    mutable std::mutex mutex_;
    int set_point_ = 0;
};

}  // namespace velk::emu::firmware::power
