/*
 * Models a board's power supply as a dependency graph: a switch or command lists what must be on
 * first, and a power-good monitor reports whether the items it follows are on. DefaultTree builds
 * the graph for a board kind, PowerTree keeps its run-time state under one mutex, and Install
 * exposes it as named items. When a switch or the FPGA flag changes, PropagateLocked brings the
 * dependants and the monitors' start times in line. The temperature loop and the bias source hold
 * their own set points behind their own mutexes, log writes through PowerTree::Record, and the
 * bias source also asks the tree whether its enable switch is on.
 */
#include "velk/emu/firmware/power/power_tree.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace velk::emu::firmware::power {

namespace {

// The names serve both as switches and as requirements of later items, so they must match to the
// letter: a required name that is neither a switch nor kFpga counts as off for good.
const std::vector<std::string> kDcRails = {"DC_1V0", "DC_1V8", "DC_2V5", "DC_3V3"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The back end of both read-out boards and of the Vorn board: four DC/DC rails, the DDR supply,
// the FPGA, GPIF and the main clock.
void AddBackEnd(TreeDef& def) {
    for (const std::string& rail : kDcRails)
        def.switches.push_back({rail, {}});
    // The FPGA itself is no switch but a flag with its own requirement list, fpga_requires; other
    // items depend on it through the name kFpga.
    def.switches.push_back({"DDR_PWR_EN", kDcRails});
    def.switches.push_back({"GPIF_EN", {std::string(kFpga)}});
    def.switches.push_back({"MAIN_CLK", {std::string(kFpga)}});
    def.fpga_requires = Join(kDcRails, {"DDR_PWR_EN"});
    def.commands.push_back({"MAIN_PWR_RESET", {}, CommandAction::MainPowerReset});
    // The requirement list stays empty because Invoke tests fpga_requires itself and answers with
    // a Xilinx error instead of the general "not supported" status.
    def.commands.push_back({"FPGA_CONF", {}, CommandAction::FpgaConf});
    def.commands.push_back({"FPGA_RECONF", {}, CommandAction::FpgaReconf});
    def.commands.push_back({"BIAS_DAC_RESET", kDcRails, CommandAction::None});
}

}  // namespace

// A kind that matches no case gets the back end's items and nothing more.
TreeDef DefaultTree(BoardKind kind) {
    TreeDef def;
    AddBackEnd(def);
    const std::string fpga(kFpga);
    switch (kind) {
        case BoardKind::HalvexTpx3:
        case BoardKind::HalvexTavin:
            def.commands.push_back({"TUSB322", {}, CommandAction::None});
            // Needs the FPGA but not MAIN_CLK, so the clock can be set up before it is switched
            // on.
            def.commands.push_back({"MAIN_CLK_SETUP", {fpga}, CommandAction::ClockSetup});
            def.commands.push_back({"LOAD_EEPROM", {"MAIN_CLK"}, CommandAction::None});
            def.commands.push_back({"XSPI_INIT", {"MAIN_CLK"}, CommandAction::None});
            def.commands.push_back({"XADC_INIT", {fpga}, CommandAction::None});
            if (kind == BoardKind::HalvexTpx3) {
                def.switches.push_back({"FRONTEND_EN", {"MAIN_CLK"}});
                // The detector hangs on the front end here, so switching FRONTEND_EN off also
                // takes DETECTOR_EN and the monitors that follow it down.
                def.switches.push_back({"DETECTOR_EN", {"FRONTEND_EN"}});
                for (const char* name : {"IO_EXP_INIT", "ADC_INIT", "TSENS_RESET"})
                    def.commands.push_back({name, {"FRONTEND_EN"}, CommandAction::None});
                def.goods.push_back({"PG_FE_5V", {"FRONTEND_EN"}});
                def.goods.push_back({"PG_5V", {"FRONTEND_EN"}});
                // The third value is what the monitor reads when on, here 5.0 V; AddMonitor also
                // uses it as the upper limit.
                def.goods.push_back({"MONITOR_5V", {"FRONTEND_EN"}, 5.0f});
                for (const char* name : {"PG_1V8", "PG_VDD", "PG_VDDA"})
                    def.goods.push_back({name, {"DETECTOR_EN"}});
            } else {
                // There is no FRONTEND_EN in this branch, so the detector and the chip commands
                // hang directly on the clock.
                def.switches.push_back({"DETECTOR_EN", {"MAIN_CLK"}});
                for (const char* name : {"ADC_INIT", "TSENS_RESET"})
                    def.commands.push_back({name, {"MAIN_CLK"}, CommandAction::None});
                for (const char* name : {"PG_1V2_A", "PG_1V2_D", "PG_1V8_D"})
                    def.goods.push_back({name, {"DETECTOR_EN"}});
                def.goods.push_back({"MONITOR_5V", {"DETECTOR_EN"}, 5.0f});
            }
            break;
        case BoardKind::Vorn:
            def.commands.push_back({"XSPI0_INIT", {"MAIN_CLK"}, CommandAction::None});
            def.commands.push_back({"XADC0_INIT", {fpga}, CommandAction::None});
            def.switches.push_back({"DETECTOR_EN", {"MAIN_CLK"}});
            // A chain of three: losing MAIN_CLK drops DETECTOR_EN, then CHIP_EN, then TPX_1V2.
            def.switches.push_back({"CHIP_EN", {"DETECTOR_EN"}});
            def.switches.push_back({"TPX_1V2", {"CHIP_EN"}});
            for (const char* name : {"TSENS_RESET", "XSPI1_INIT", "XADC1_INIT"})
                def.commands.push_back({name, {"DETECTOR_EN"}, CommandAction::None});
            // An empty follows list counts as met, so these read as on whatever the switches do,
            // subject only to their timing.
            def.goods.push_back({"PG_USB_1V8", {}});
            def.goods.push_back({"PG_USB_3V3", {}});
            def.goods.push_back({"USB_CONN", {}});
            def.goods.push_back({"PG_PELT1", {}});
            def.goods.push_back({"PG_PELT2", {}});
            def.goods.push_back({"PG_LP87524", kDcRails});
            def.goods.push_back({"PG_DDR_PWR", {"DDR_PWR_EN"}});
            def.goods.push_back({"PG_MGTAVTT", {fpga}});
            def.goods.push_back({"PG_MGTAVCC", {fpga}});
            def.goods.push_back({"PG_DETECTOR", {"DETECTOR_EN"}});
            def.goods.push_back({"PG_1V2", {"CHIP_EN"}});
            def.goods.push_back({"PG_TPX_1V2_A", {"TPX_1V2"}});
            def.goods.push_back({"PG_TPX_1V2_D", {"TPX_1V2"}});
            break;
    }
    return def;
}

// def_ keeps the order of definition, which Install and ForceAllOn walk; the maps built from it
// hold the changing state and serve lookups by name.
PowerTree::PowerTree(TreeDef def) : def_(std::move(def)) {
    for (const SwitchDef& s : def_.switches)
        switches_.emplace(s.name, Switch{s, false});
    // A monitor that follows nothing starts with was_on false too; the first propagation marks it
    // on and starts its delay.
    for (const GoodDef& g : def_.goods)
        goods_.emplace(g.monitor, Good{g, {}, 0, 0, {}, false});
}

// The callbacks capture this, so the tree must outlive the items; names and command definitions
// are captured by value.
void PowerTree::Install(NamedItems& items, bool monitors) {
    for (const SwitchDef& s : def_.switches) {
        const std::string name = s.name;
        // The getter asks for the live state, so a switch that went off because a requirement
        // failed reads 0 although 1 was the last value written.
        items.AddState(
            name, 0, {0, 1}, true, [this, name](int value) { return SetSwitch(name, value); },
            [this, name] { return IsOn(name) ? 1 : 0; });
    }
    for (const CommandDef& c : def_.commands) {
        const CommandDef def = c;
        items.AddCommand(c.name, [this, def](const Setup& setup, std::span<std::uint8_t> data) {
            return Invoke(def, setup, data);
        });
    }
    // With monitors false the caller picks the ones it wants through AddMonitor.
    if (monitors)
        for (const GoodDef& g : def_.goods)
            AddMonitor(items, g.monitor);
}

// Returns false for a name the tree does not have, so a caller can offer the name to another
// source, such as the temperature loop or the bias source. It reads goods_ without the mutex,
// which works because its keys and definitions stay fixed after construction.
bool PowerTree::AddMonitor(NamedItems& items, std::string_view name) {
    const auto it = goods_.find(name);
    if (it == goods_.end()) return false;
    const std::string monitor(name);
    items.AddMonitor(monitor, 0.0f, {0.0f, it->second.def.on_value}, [this, monitor] { return ReadGood(monitor); });
    return true;
}

// Methods ending in Locked expect the caller to hold mutex_. An unknown name reads as off.
bool PowerTree::OnLocked(std::string_view name) const {
    if (name == kFpga) return fpga_done_;
    const auto it = switches_.find(name);
    return it != switches_.end() && it->second.on;
}

// True for an empty list, which is how items without requirements pass.
bool PowerTree::AllOnLocked(const std::vector<std::string>& names) const {
    return std::all_of(names.begin(), names.end(), [this](const std::string& n) { return OnLocked(n); });
}

bool PowerTree::IsOn(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return OnLocked(name);
}

bool PowerTree::FpgaDone() const {
    std::lock_guard lock(mutex_);
    return fpga_done_;
}

// Everything whose requirements no longer hold goes off, until nothing changes.
void PowerTree::PropagateLocked() {
    bool changed = true;
    // One pass may not be enough, since the map's order need not follow the dependencies. If
    // DETECTOR_EN is visited before FRONTEND_EN and that before MAIN_CLK, losing a DC rail drops
    // the FPGA and MAIN_CLK in pass one, FRONTEND_EN in pass two and DETECTOR_EN in pass three;
    // pass four changes nothing. The loop ends because a pass can only turn items off.
    while (changed) {
        changed = false;
        if (fpga_done_ && !AllOnLocked(def_.fpga_requires)) {
            fpga_done_ = false;
            changed = true;
        }
        for (auto& [name, sw] : switches_) {
            if (sw.on && !AllOnLocked(sw.def.requires_on)) {
                sw.on = false;
                changed = true;
            }
        }
    }
    // Monitors are updated once the switches have settled, so none sees a half-propagated state.
    const auto now = std::chrono::steady_clock::now();
    for (auto& [name, good] : goods_) {
        const bool on = AllOnLocked(good.def.follows);
        // Only the step from off to on restarts the count and the delay; a propagation caused by
        // some other switch leaves a running delay alone.
        if (on && !good.was_on) {
            good.since_on = 0;
            good.on_at = now;
        }
        good.was_on = on;
    }
}

void PowerTree::SwitchOffLocked(std::string_view name) {
    const auto it = switches_.find(name);
    if (it != switches_.end()) it->second.on = false;
    PropagateLocked();
}

void PowerTree::FpgaOffLocked() {
    fpga_done_ = false;
    PropagateLocked();
}

// Turns on the requirements first, depth first, so GPIF_EN brings up the four rails, DDR_PWR_EN,
// the FPGA and then itself. The requirements must not form a cycle, or the recursion would not
// end. It does not propagate; callers do that once at the end.
void PowerTree::ForceOnLocked(std::string_view name) {
    std::vector<std::string> needs;
    if (name == kFpga) {
        needs = def_.fpga_requires;
    } else {
        const auto it = switches_.find(name);
        if (it == switches_.end()) return;
        needs = it->second.def.requires_on;
    }
    for (const std::string& n : needs)
        ForceOnLocked(n);
    if (name == kFpga)
        fpga_done_ = true;
    else
        switches_.find(name)->second.on = true;
}

// Bypasses the event log and the injected failures that SetSwitch honours. The propagation starts
// the monitors' delays, and would turn an item off again if it requires an unknown name.
void PowerTree::ForceOn(std::string_view name) {
    std::lock_guard lock(mutex_);
    ForceOnLocked(name);
    PropagateLocked();
}

void PowerTree::ForceAllOn() {
    std::lock_guard lock(mutex_);
    for (const SwitchDef& s : def_.switches)
        ForceOnLocked(s.name);
    // Forced separately, because a tree need not have a switch that requires the FPGA.
    ForceOnLocked(kFpga);
    PropagateLocked();
}

void PowerTree::ForceAllOff() {
    std::lock_guard lock(mutex_);
    for (auto& [name, sw] : switches_)
        sw.on = false;
    fpga_done_ = false;
    PropagateLocked();
}

// Leaves the count and the start time alone, so a delay set while the rail is on is still measured
// from when it came on. An unknown monitor is ignored.
void PowerTree::SetTiming(std::string_view monitor, RailTiming timing) {
    std::lock_guard lock(mutex_);
    const auto it = goods_.find(monitor);
    if (it != goods_.end()) it->second.timing = timing;
}

std::uint64_t PowerTree::Readings(std::string_view monitor) const {
    std::lock_guard lock(mutex_);
    const auto it = goods_.find(monitor);
    return it == goods_.end() ? 0 : it->second.readings;
}

// Replaces an earlier failure for the same name; the name is not checked against the tree.
void PowerTree::FailItem(std::string_view name, DeviceError error, unsigned times, unsigned skip) {
    std::lock_guard lock(mutex_);
    failures_[std::string(name)] = Failure{error, times, skip};
}

// Uses up skip before times: with skip 1 and times 2 the first call passes, the next two return
// the error, and later ones pass again.
std::optional<DeviceError> PowerTree::TakeFailureLocked(std::string_view name) {
    const auto it = failures_.find(name);
    if (it == failures_.end() || it->second.times == 0) return std::nullopt;
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    --it->second.times;
    return it->second.error;
}

std::vector<std::string> PowerTree::Events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void PowerTree::ClearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// Takes the mutex, so it is for callers outside the tree; SetSwitch and Invoke already hold it and
// push to events_ directly.
void PowerTree::Record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
}

DeviceError PowerTree::SetSwitch(const std::string& name, int value) {
    std::lock_guard lock(mutex_);
    // Logged before any check, so refused writes appear in the events too.
    events_.push_back(name + "=" + std::to_string(value));
    if (const std::optional<DeviceError> e = TakeFailureLocked(name)) return *e;
    // The lookup needs no end check because Install binds this method only to names from
    // def_.switches.
    Switch& sw = switches_.find(name)->second;
    if (value == 0) {
        SwitchOffLocked(name);
        return {};
    }
    // Switching off needs no condition, but switching on is refused while a requirement is off,
    // and the switch keeps its state.
    if (!AllOnLocked(sw.def.requires_on)) return DeviceError::Power(1);
    sw.on = true;
    PropagateLocked();
    return {};
}

// The order of checks decides which error wins: an injected failure, then the direction, then the
// requirements, then what the action itself demands. The event is logged before all of them.
Answer PowerTree::Invoke(const CommandDef& def, const Setup& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    std::string event = def.name;
    // The payload is appended in hex, so FPGA_RECONF with the value 1 becomes "FPGA_RECONF:01 00
    // 00 00".
    if (!setup.IsIn() && !data.empty()) {
        event += ':';
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Room for a space, two digits and the terminator.
            char hex[4];
            std::snprintf(hex, sizeof(hex), i == 0 ? "%02X" : " %02X", data[i]);
            event += hex;
        }
    }
    events_.push_back(std::move(event));
    if (const std::optional<DeviceError> e = TakeFailureLocked(def.name)) return Answer::Refuse(*e);
    if (setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
    if (!AllOnLocked(def.requires_on)) return Answer::Refuse(DeviceError::Firmware(status::kNotSupported));
    switch (def.action) {
        case CommandAction::None: break;
        case CommandAction::MainPowerReset:
            for (auto& [name, sw] : switches_)
                sw.on = false;
            fpga_done_ = false;
            PropagateLocked();
            break;
        case CommandAction::FpgaConf:
            if (!AllOnLocked(def_.fpga_requires)) return Answer::Refuse(DeviceError::Xilinx(1));
            fpga_done_ = true;
            PropagateLocked();
            break;
        case CommandAction::FpgaReconf: {
            // The size is tested first because GetU32 reads absent bytes as zero: an empty payload
            // would pass as 0 and turn the FPGA off.
            if (data.size() != 4) return Answer::Refuse(DeviceError::Firmware(status::kBadSize));
            const std::uint32_t value = wire::GetU32(data, 0);
            if (value == 0) {
                FpgaOffLocked();
            } else if (value == 1) {
                if (!AllOnLocked(def_.fpga_requires)) return Answer::Refuse(DeviceError::Xilinx(1));
                fpga_done_ = true;
                PropagateLocked();
            } else {
                return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
            }
            break;
        }
        case CommandAction::ClockSetup:
            // Only the payload's size is checked; its content shows up in the event log alone.
            if (data.size() != 12 && data.size() != 4) return Answer::Refuse(DeviceError::Firmware(status::kBadSize));
            break;
    }
    return Answer::Done(data.size());
}

// A rail that has just come on reads 0 until both the number of readings and the delay have
// passed. With readings 2 and no delay, the first two reads give 0 and the third gives on_value.
// Reads made while the rail is off raise the total but not since_on.
float PowerTree::ReadGood(const std::string& monitor) {
    std::lock_guard lock(mutex_);
    Good& good = goods_.find(monitor)->second;
    ++good.readings;
    if (!AllOnLocked(good.def.follows) || good.timing.never) return 0.0f;
    const bool waited = std::chrono::steady_clock::now() - good.on_at >= good.timing.delay;
    if (good.since_on >= good.timing.readings && waited) return good.def.on_value;
    ++good.since_on;
    return 0.0f;
}

// ------------------------------------------------------------------------------------------------
// Temperature loop

TemperatureLoop::TemperatureLoop(BoardKind kind, Options options)
    : kind_(kind), options_(options), temperature_(options.ambient) {
    // Only the pair -20 and 60 is replaced; other limits are kept and also count in tenths on this
    // board, since Desired divides by 10. The new range is thus -10.0 to 45.0 degrees.
    if (kind_ == BoardKind::Vorn && options_.limits.min == -20 && options_.limits.max == 60) {
        options_.limits = {-100, 450};  // tenths of a degree on the Vorn board
    }
}

void TemperatureLoop::InstallStates(NamedItems& items) {
    const std::string name = kind_ == BoardKind::Vorn ? "PELT1" : "PELTIER";
    // Holds the loop's mutex while Record takes the tree's, so code that holds the tree's mutex
    // must not call into the loop.
    items.AddState(name, 0, options_.limits, true, [this, name](int value) {
        std::lock_guard lock(mutex_);
        set_point_ = value;
        if (tree_) tree_->Record(name + "=" + std::to_string(value));
        return DeviceError{};
    });
    if (kind_ == BoardKind::Vorn) {
        // This value is only logged; the simulated temperature follows the first set point alone.
        items.AddState("PELT2", 0, options_.pelt2_limits, true, [this](int value) {
            if (tree_) tree_->Record("PELT2=" + std::to_string(value));
            return DeviceError{};
        });
    }
}

bool TemperatureLoop::AddMonitor(NamedItems& items, std::string_view name) {
    if (name != "TSENS_TEMP") return false;
    items.AddMonitor("TSENS_TEMP", options_.ambient, {-40.0f, 125.0f}, [this] { return Read(); });
    return true;
}

std::optional<float> TemperatureLoop::Desired() const {
    std::lock_guard lock(mutex_);
    if (set_point_ == 0) return std::nullopt;
    return kind_ == BoardKind::Vorn ? static_cast<float>(set_point_) / 10.0f : static_cast<float>(set_point_);
}

float TemperatureLoop::Read() {
    // Desired locks the mutex itself, so it has to run before the lock below.
    const std::optional<float> desired = Desired();
    std::lock_guard lock(mutex_);
    const float target = desired ? *desired : options_.ambient;
    const float diff = target - temperature_;
    // The temperature moves per read, not with time. With a step of 2, going from 20 to a target
    // of 25 reads 22, 24 and 25; the clamp keeps it from overshooting.
    temperature_ += std::clamp(diff, -options_.step, options_.step);
    return temperature_;
}

void TemperatureLoop::SetTemperature(float celsius) {
    std::lock_guard lock(mutex_);
    temperature_ = celsius;
}

// ------------------------------------------------------------------------------------------------
// Bias source

BiasSource::BiasSource(BoardKind kind, std::shared_ptr<PowerTree> tree, Options options)
    : kind_(kind), tree_(std::move(tree)), options_(std::move(options)) {}

void BiasSource::InstallStates(NamedItems& items) {
    items.AddState("BIAS", 0, options_.limits, true, [this](int value) {
        std::lock_guard lock(mutex_);
        // Stored even when the enable switch is off; Measured decides at each read whether it
        // shows.
        set_point_ = value;
        if (tree_) tree_->Record("BIAS=" + std::to_string(value));
        return DeviceError{};
    });
}

bool BiasSource::AddMonitor(NamedItems& items, std::string_view name) {
    const Limits<float> range{static_cast<float>(options_.limits.min), static_cast<float>(options_.limits.max)};
    const bool vorn = kind_ == BoardKind::Vorn;
    // On the Vorn board three names give the same voltage; the other kinds know only U_BIAS.
    if (name == (vorn ? "TPX_BIAS_U" : "U_BIAS") || (vorn && (name == "U_BIAS" || name == "U_BIAS_PRE_FUSE"))) {
        items.AddMonitor(std::string(name), 0.0f, range, [this] { return Measured(); });
        return true;
    }
    if (name == (vorn ? "TPX_BIAS_I" : "I_BIAS")) {
        items.AddMonitor(std::string(name), 0.0f, {-1.0f, 1.0f}, [this] {
            // Measured takes the mutex itself, so it is called before the lock that guards ohms.
            const float volts = Measured();
            std::lock_guard lock(mutex_);
            return volts / options_.ohms;
        });
        return true;
    }
    return false;
}

int BiasSource::SetPoint() const {
    std::lock_guard lock(mutex_);
    return set_point_;
}

float BiasSource::Measured() const {
    // An empty enable name or an absent tree counts as enabled. The tree is asked before the own
    // mutex is taken, so the two are not nested here.
    const bool enabled = options_.enable.empty() || !tree_ || tree_->IsOn(options_.enable);
    std::lock_guard lock(mutex_);
    // The offset applies only when enabled: a set point of 100 with an offset of 0.5 reads 100.5,
    // and exactly 0 when off.
    return enabled ? static_cast<float>(set_point_) + options_.offset : 0.0f;
}

void BiasSource::SetOffset(float volts) {
    std::lock_guard lock(mutex_);
    options_.offset = volts;
}

}  // namespace velk::emu::firmware::power
