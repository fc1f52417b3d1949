/*
 * Emulates the named trigger, clock, pipeline and shutter commands of a detector readout. Each
 * Install registers handlers and, where needed, integer states in a NamedItems table; the handlers
 * then validate a request and record its effect under the object's mutex. The front end also
 * drives a Shutter, whose time moves only when Advance is called, so exposures end by emulated
 * ticks and not by wall clock. Handlers capture the object's address, which means the register
 * objects must outlive their use by the table.
 */
#include "velk/emu/firmware/flash/registers.hpp"

#include <climits>

namespace velk::emu::firmware::flash {

namespace {
Answer BadSize() { return Answer::Refuse(DeviceError::Firmware(status::kBadSize)); }
}  // namespace

// Replaces the handler if the name is already registered and adds the command otherwise, so a
// table that was filled earlier can be taken over.
void InstallCommand(NamedItems& items, const std::string& name, NamedItems::CommandHandler handler) {
    if (items.CommandId(name))
        items.SetCommandHandler(name, std::move(handler));
    else
        items.AddCommand(name, std::move(handler));
}

// Leaves an existing state untouched, including its value and limits; the arguments count only
// when the state is created.
void EnsureState(NamedItems& items, const std::string& name, int value, Limits<int> limits) {
    if (!items.StateId(name)) items.AddState(name, value, limits);
}

// ------------------------------------------------------------------------------------------------
// Back end

void BackendRegisters::Install(NamedItems& items) {
    for (const char* name : {"TRIG_I_1PULSE", "TRIG_I_LEVEL", "TRIG_I_EDGE", "TRIG_O_DISABLE", "TRIG_O_LEVEL",
                             "TRIG_O_EDGE", "TRIG_O_1PULSE", "MAIN_CLK_SETUP"}) {
        const std::string command = name;
        InstallCommand(items, command, [this, command](const Setup& setup, std::span<std::uint8_t> data) {
            return Handle(command, setup, data);
        });
    }
    EnsureState(items, "READY_IO_EN", 0, {0, 3});
    EnsureState(items, "SYNC_IO_ACT_LOW", 0, {0, 3});
    EnsureState(items, "DETECTOR_EN", 0, {0, 255});
    EnsureState(items, "MAIN_CLK", 1, {0, 1});
}

void BackendRegisters::SetFailure(const std::string& command, DeviceError error) {
    std::lock_guard lock(mutex_);
    if (error.IsError())
        failures_[command] = error;
    else
        failures_.erase(command);
}

std::string BackendRegisters::TriggerInput() const {
    std::lock_guard lock(mutex_);
    return input_;
}

std::string BackendRegisters::TriggerOutput() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::vector<std::vector<std::uint8_t>> BackendRegisters::ClockSetups() const {
    std::lock_guard lock(mutex_);
    return clock_setups_;
}

Answer BackendRegisters::Handle(const std::string& command, const Setup& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // The forced failure precedes validation, so even a malformed request gets the configured
    // error and nothing is recorded.
    if (auto it = failures_.find(command); it != failures_.end()) return Answer::Refuse(it->second);
    if (setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
    if (command == "MAIN_CLK_SETUP") {
        // Both accepted payload lengths are stored as raw bytes, one entry per request in order of
        // arrival; the contents are not interpreted.
        if (data.size() != 4 && data.size() != 12) return BadSize();
        clock_setups_.emplace_back(data.begin(), data.end());
        return Answer::Done(data.size());
    }
    if (!data.empty()) return BadSize();
    // The command name itself is the stored setting. Input and output selections are independent,
    // and TRIG_O_DISABLE is kept as an output selection like the others.
    if (command.starts_with("TRIG_I_"))
        input_ = command;
    else
        output_ = command;
    return Answer::Done();
}

// ------------------------------------------------------------------------------------------------
// Pipeline

void PipelineRegister::Install(NamedItems& items) {
    InstallCommand(items, "PIPELINE_BPP", [this](const Setup& setup, std::span<std::uint8_t> data) {
        if (setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
        if (data.size() != 1) return BadSize();
        std::lock_guard lock(mutex_);
        depth_ = data[0];
        return Answer::Done(1);
    });
}

// Holds no value until the first accepted PIPELINE_BPP, which lets a caller tell "not set" from a
// depth of 0.
std::optional<std::uint8_t> PipelineRegister::BitDepth() const {
    std::lock_guard lock(mutex_);
    return depth_;
}

// ------------------------------------------------------------------------------------------------
// Shutter

bool Shutter::IsOpen() const {
    std::lock_guard lock(mutex_);
    return mode_ != Mode::Closed;
}

std::uint64_t Shutter::Openings() const {
    std::lock_guard lock(mutex_);
    return openings_;
}

std::uint64_t Shutter::Now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void Shutter::Advance(std::uint64_t ticks) {
    std::lock_guard lock(mutex_);
    const std::uint64_t end = now_ + ticks;
    // A frame length of 0 must stay out of the loop, since closes_at_ would never move past end.
    // Such a shutter stays open and counts just its initial opening.
    if (mode_ == Mode::Continuous && frame_ > 0) {
        // Every elapsed frame starts the next one.
        while (closes_at_ <= end) {
            closes_at_ += frame_;
            ++openings_;
        }
    } else if ((mode_ == Mode::Single || (mode_ == Mode::External && closes_at_ > now_)) && closes_at_ <= end) {
        mode_ = Mode::Closed;
    }
    now_ = end;
}

void Shutter::OpenFor(std::uint32_t ticks) {
    std::lock_guard lock(mutex_);
    ++openings_;
    // A zero duration still counts as an opening, but the shutter is closed again at once.
    mode_ = ticks == 0 ? Mode::Closed : Mode::Single;
    closes_at_ = now_ + ticks;
}

void Shutter::OpenContinuous(std::uint32_t frame_ticks) {
    std::lock_guard lock(mutex_);
    ++openings_;
    mode_ = Mode::Continuous;
    frame_ = frame_ticks;
    closes_at_ = now_ + frame_ticks;
}

void Shutter::OpenExternal(std::uint32_t ticks) {
    std::lock_guard lock(mutex_);
    ++openings_;
    mode_ = Mode::External;
    closes_at_ = ticks == 0 ? now_ : now_ + ticks;
}

void Shutter::Close() {
    std::lock_guard lock(mutex_);
    mode_ = Mode::Closed;
}

// ------------------------------------------------------------------------------------------------
// Front end

void FrontendRegisters::Install(NamedItems& items) {
    // Kept so that the duration can be looked up at each trigger; the table must therefore outlive
    // this object's use of it.
    items_ = &items;
    const std::vector<std::string> commands =
        family_ == Family::Timepix2
            ? std::vector<std::string>{"TPX_SHUT_EXT", "TPX_TRIG_SINGLE", "TPX_TRIG_CONT", "TPX_TRIG_ABORT"}
            : std::vector<std::string>{"TPX_SHUT_EXT", "TPX_SHUT_IMM", "TPX_SHUT_STOP"};
    for (const std::string& command : commands)
        InstallCommand(items, command, [this, command](const Setup& setup, std::span<std::uint8_t> data) {
            return Handle(command, setup, data);
        });
    // The full int range lets the state carry any 32-bit pattern. DurationTicks casts it back, so
    // -1 becomes 4294967295 ticks.
    EnsureState(items, "TPX_SHUT_DUR", 0, {INT_MIN, INT_MAX});
}

void FrontendRegisters::SetFailure(const std::string& command, DeviceError error) {
    std::lock_guard lock(mutex_);
    if (error.IsError())
        failures_[command] = error;
    else
        failures_.erase(command);
}

void FrontendRegisters::FailStops(std::uint32_t times, DeviceError error) {
    std::lock_guard lock(mutex_);
    stop_failures_ = times;
    stop_error_ = error;
}

void FrontendRegisters::SetImmediateAnswer(DeviceError error) {
    std::lock_guard lock(mutex_);
    immediate_answer_ = error;
}

bool FrontendRegisters::ExternalShutter() const {
    std::lock_guard lock(mutex_);
    return external_;
}

std::uint32_t FrontendRegisters::DurationTicks() const {
    if (items_ == nullptr) return 0;
    const auto state = items_->State("TPX_SHUT_DUR");
    return state ? static_cast<std::uint32_t>(state->value) : 0;
}

std::string FrontendRegisters::LastCommand() const {
    std::lock_guard lock(mutex_);
    return last_;
}

// Stands for the external start signal: it has no effect unless external mode is selected, and
// uses the duration held at that moment.
void FrontendRegisters::ExternalStart() {
    if (!ExternalShutter()) return;
    shutter.OpenExternal(DurationTicks());
}

Answer FrontendRegisters::Handle(const std::string& command, const Setup& setup, std::span<std::uint8_t> data) {
    // Read before the lock is taken, so this handler does not query the item table while holding
    // mutex_.
    const std::uint32_t ticks = DurationTicks();
    std::lock_guard lock(mutex_);
    if (auto it = failures_.find(command); it != failures_.end()) return Answer::Refuse(it->second);
    if (setup.IsIn()) return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter));
    if (command == "TPX_SHUT_EXT") {
        // Timepix2 switches external mode on or off with one byte, 1 or 0. The other family sends
        // no data and can only switch it on here; TPX_SHUT_IMM switches it off.
        if (family_ == Family::Timepix2) {
            if (data.size() != 1 || data[0] > 1) return BadSize();
            external_ = data[0] == 1;
        } else {
            if (!data.empty()) return BadSize();
            external_ = true;
        }
        last_ = command;
        return Answer::Done(data.size());
    }
    if (!data.empty()) return BadSize();
    last_ = command;
    if (command == "TPX_TRIG_SINGLE") {
        shutter.OpenFor(ticks);
    } else if (command == "TPX_TRIG_CONT") {
        shutter.OpenContinuous(ticks);
    } else if (command == "TPX_TRIG_ABORT") {
        shutter.Close();
    } else if (command == "TPX_SHUT_IMM") {
        external_ = false;
        shutter.OpenFor(ticks);
        // This refusal comes after the shutter has opened, so the exposure runs although the host
        // sees an error. A failure armed through SetFailure would stop it from opening.
        if (immediate_answer_.IsError()) return Answer::Refuse(immediate_answer_);
    } else if (command == "TPX_SHUT_STOP") {
        if (stop_failures_ > 0) {
            // A count of 2 refuses two stops and lets the third close the shutter; kForever is
            // never counted down. The shutter remains as it was during a refused stop.
            if (stop_failures_ != kForever) --stop_failures_;
            return Answer::Refuse(stop_error_);
        }
        shutter.Close();
    }
    return Answer::Done();
}

}  // namespace velk::emu::firmware::flash
