/*
 * Answers USB control requests for four tables of named items: commands, versions, states and
 * monitors. The request code picks the table, wValue picks the form (count, name, then value and
 * similar) and wIndex picks the entry, so a host can read the count, walk the names and then
 * address an item by index. An item's id is its position in its vector, which is also what the Add
 * methods return. One mutex guards all four tables, and it is released while a handler, setter or
 * getter runs.
 */
#include "velk/emu/firmware/items.hpp"

#include <cmath>

namespace velk::emu::firmware {
namespace {

// These two forms mean the same in all four tables: wValue 0 asks for the count and ignores
// wIndex, wValue 1 asks for the name at wIndex.
constexpr std::uint16_t kCount = 0;
constexpr std::uint16_t kName = 1;

// Wrong direction, unknown form and a state value outside its limits all get this one status, so a
// host cannot tell them apart.
Answer BadForm() { return Answer::Refuse(DeviceError::Firmware(status::kInvalidParameter)); }
Answer BadIndex() { return Answer::Refuse(DeviceError::Firmware(status::kBadIndex)); }
Answer NotSupported() { return Answer::Refuse(DeviceError::Firmware(status::kNotSupported)); }

Answer Count(std::span<std::uint8_t> data, std::size_t count) {
    wire::PutU32(data, 0, static_cast<std::uint32_t>(count));
    return Answer::Done(wire::Served(data, 4));
}

// The reply is a fixed field of kTextSize bytes however short the text is.
Answer Text(std::span<std::uint8_t> data, std::string_view text) {
    wire::PutText(data, 0, text, kTextSize);
    return Answer::Done(wire::Served(data, kTextSize));
}

// Linear search where the first match wins, so a second item with the same name can be reached by
// index but not by name. Callers hold mutex_ already; this helper takes no lock.
template <typename Items>
std::optional<std::uint16_t> Find(const Items& items, std::string_view name) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i].name == name) return static_cast<std::uint16_t>(i);
    return std::nullopt;
}

}  // namespace

// The id is the slot just filled: the third command added gets id 2. Names are not checked for
// duplicates here or in the other Add methods.
std::uint16_t NamedItems::AddCommand(std::string name, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    commands_.push_back(CommandInfo{std::move(name), std::move(handler), 0, {}});
    return static_cast<std::uint16_t>(commands_.size() - 1);
}

std::uint16_t NamedItems::AddState(std::string name, int value, Limits<int> limits, bool writable, StateSetter setter,
                                   StateGetter getter) {
    std::lock_guard lock(mutex_);
    states_.push_back(StateInfo{std::move(name), value, limits, writable, std::move(setter), std::move(getter), 0});
    return static_cast<std::uint16_t>(states_.size() - 1);
}

std::uint16_t NamedItems::AddMonitor(std::string name, float value, Limits<float> range, MonitorGetter getter) {
    std::lock_guard lock(mutex_);
    monitors_.push_back(MonitorInfo{std::move(name), value, range, std::move(getter)});
    return static_cast<std::uint16_t>(monitors_.size() - 1);
}

std::uint16_t NamedItems::AddVersion(std::string name, std::string text) {
    std::lock_guard lock(mutex_);
    versions_.push_back(VersionInfo{std::move(name), std::move(text)});
    return static_cast<std::uint16_t>(versions_.size() - 1);
}

namespace {

// Erasing moves later entries down, so their ids change: with A, B, C at 0, 1, 2, removing A
// leaves B at 0 and C at 1. Look ids up again by name after a removal.
template <typename Items>
bool RemoveNamed(Items& items, std::string_view name) {
    const auto at = Find(items, name);
    if (!at) return false;
    items.erase(items.begin() + *at);
    return true;
}

}  // namespace

bool NamedItems::RemoveCommand(std::string_view name) {
    std::lock_guard lock(mutex_);
    return RemoveNamed(commands_, name);
}
bool NamedItems::RemoveVersion(std::string_view name) {
    std::lock_guard lock(mutex_);
    return RemoveNamed(versions_, name);
}

std::optional<std::uint16_t> NamedItems::CommandId(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return Find(commands_, name);
}
std::optional<std::uint16_t> NamedItems::StateId(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return Find(states_, name);
}
std::optional<std::uint16_t> NamedItems::MonitorId(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return Find(monitors_, name);
}
std::optional<std::uint16_t> NamedItems::VersionId(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return Find(versions_, name);
}

// Returns a copy of the entry, counters and last payload included, so the caller can read it
// without the lock. It is a snapshot and does not follow later requests.
std::optional<NamedItems::CommandInfo> NamedItems::Command(std::string_view name) const {
    std::lock_guard lock(mutex_);
    if (auto id = Find(commands_, name)) return commands_[*id];
    return std::nullopt;
}
std::optional<NamedItems::StateInfo> NamedItems::State(std::string_view name) const {
    std::lock_guard lock(mutex_);
    if (auto id = Find(states_, name)) return states_[*id];
    return std::nullopt;
}
std::vector<NamedItems::MonitorInfo> NamedItems::Monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

// Sets the stored value directly: limits, the writable flag and the setter are not consulted and
// the write counter stays as it is. If the state has a getter, host reads still report the
// getter's result.
bool NamedItems::SetStateValue(std::string_view name, int value) {
    std::lock_guard lock(mutex_);
    auto id = Find(states_, name);
    if (!id) return false;
    states_[*id].value = value;
    return true;
}
bool NamedItems::SetMonitorValue(std::string_view name, float value) {
    std::lock_guard lock(mutex_);
    auto id = Find(monitors_, name);
    if (!id) return false;
    monitors_[*id].value = value;
    return true;
}
// A call already under way finishes with the old handler, because HandleCommand works on its own
// copy.
bool NamedItems::SetCommandHandler(std::string_view name, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    auto id = Find(commands_, name);
    if (!id) return false;
    commands_[*id].handler = std::move(handler);
    return true;
}

// This list must match the cases in Handle.
std::vector<std::uint8_t> NamedItems::Requests() const {
    return {kCommandRequest, kVersionRequest, kStateRequest, kMonitorRequest};
}

Answer NamedItems::Handle(const Setup& setup, std::span<std::uint8_t> data) {
    switch (setup.bRequest) {
        case kCommandRequest: return HandleCommand(setup, data);
        case kVersionRequest: return HandleVersion(setup, data);
        case kStateRequest: return HandleState(setup, data);
        case kMonitorRequest: return HandleMonitor(setup, data);
        default: return NotSupported();
    }
}

Answer NamedItems::HandleCommand(const Setup& setup, std::span<std::uint8_t> data) {
    // Declared outside the locked block so that the copied handler outlives the lock.
    CommandHandler handler;
    {
        std::lock_guard lock(mutex_);
        switch (setup.wValue) {
            case kCount:
                if (!setup.IsIn()) return BadForm();
                return Count(data, commands_.size());
            case kName:
                if (!setup.IsIn()) return BadForm();
                if (setup.wIndex >= commands_.size()) return BadIndex();
                return Text(data, commands_[setup.wIndex].name);
            // Form 2 runs the command, in either direction.
            case 2: {
                if (setup.wIndex >= commands_.size()) return BadIndex();
                CommandInfo& command = commands_[setup.wIndex];
                // Counted before the handler runs, so an invocation that the handler refuses is
                // counted too.
                ++command.invocations;
                // Only an OUT request carries host data; for IN the buffer is still to be filled,
                // so last_data keeps the payload of the latest OUT.
                if (!setup.IsIn()) command.last_data.assign(data.begin(), data.end());
                handler = command.handler;
                break;
            }
            default: return BadForm();
        }
    }
    // The handler runs unlocked: it may change other items.
    if (handler) return handler(setup, data);
    // A command without a handler accepts an OUT request and takes its whole payload, but has
    // nothing to return for an IN request.
    if (setup.IsIn()) return NotSupported();
    return Answer::Done(data.size());
}

// Versions are read-only to the host, so an OUT request is refused before its form is even looked
// at.
Answer NamedItems::HandleVersion(const Setup& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (!setup.IsIn()) return BadForm();
    switch (setup.wValue) {
        case kCount: return Count(data, versions_.size());
        case kName:
        // Forms 1 and 2 share the index check and differ only in which string is sent, the name or
        // the version text.
        case 2:
            if (setup.wIndex >= versions_.size()) return BadIndex();
            return Text(data, setup.wValue == kName ? versions_[setup.wIndex].name : versions_[setup.wIndex].text);
        default: return BadForm();
    }
}

// Form 3 is the only write and is dealt with first; everything after it is IN only: 0 count, 1
// name, 2 value, 4 limits.
Answer NamedItems::HandleState(const Setup& setup, std::span<std::uint8_t> data) {
    // A unique_lock is needed because the lock is dropped around the setter and getter calls.
    std::unique_lock lock(mutex_);
    if (setup.wValue == 3) {
        if (setup.IsIn()) return BadForm();
        if (setup.wIndex >= states_.size()) return BadIndex();
        if (data.size() != 4) return Answer::Refuse(DeviceError::Firmware(status::kBadSize));
        StateInfo& state = states_[setup.wIndex];
        if (!state.writable) return NotSupported();
        const int value = wire::GetI32(data, 0);
        // Both limits are inclusive: with limits -100 to 450, the value 450 is accepted and 451 is
        // refused.
        if (value < state.limits.min || value > state.limits.max) return BadForm();
        // The setter and id are copied because the reference into states_ may dangle once the lock
        // is released and another thread adds a state.
        StateSetter setter = state.setter;
        const std::uint16_t id = setup.wIndex;
        if (setter) {
            lock.unlock();
            // If the setter refuses, its error goes to the host and both the stored value and the
            // write counter stay unchanged.
            if (const DeviceError e = setter(value); e.IsError()) return Answer::Refuse(e);
            lock.lock();
            // The table was open to change while unlocked, so the index is checked again and the
            // entry is fetched afresh below.
            if (id >= states_.size()) return BadIndex();
        }
        states_[id].value = value;
        ++states_[id].writes;
        return Answer::Done(4);
    }
    if (!setup.IsIn()) return BadForm();
    switch (setup.wValue) {
        case kCount: return Count(data, states_.size());
        case kName:
            if (setup.wIndex >= states_.size()) return BadIndex();
            return Text(data, states_[setup.wIndex].name);
        case 2: {
            if (setup.wIndex >= states_.size()) return BadIndex();
            // A getter takes precedence over the stored value. Its result is only sent, not
            // stored, and it runs unlocked so that it may use this object.
            StateGetter getter = states_[setup.wIndex].getter;
            int value = states_[setup.wIndex].value;
            if (getter) {
                lock.unlock();
                value = getter();
            }
            wire::PutI32(data, 0, value);
            return Answer::Done(wire::Served(data, 4));
        }
        case 4: {
            if (setup.wIndex >= states_.size()) return BadIndex();
            // Eight bytes: the minimum at offset 0, the maximum at offset 4.
            const Limits<int> limits = states_[setup.wIndex].limits;
            wire::PutI32(data, 0, limits.min);
            wire::PutI32(data, 4, limits.max);
            return Answer::Done(wire::Served(data, 8));
        }
        default: return BadForm();
    }
}

// Monitors are read-only to the host. Their range is form 3, whereas the limits of a state are
// form 4.
Answer NamedItems::HandleMonitor(const Setup& setup, std::span<std::uint8_t> data) {
    std::unique_lock lock(mutex_);
    if (!setup.IsIn()) return BadForm();
    switch (setup.wValue) {
        case kCount: return Count(data, monitors_.size());
        case kName:
            if (setup.wIndex >= monitors_.size()) return BadIndex();
            return Text(data, monitors_[setup.wIndex].name);
        case 2: {
            if (setup.wIndex >= monitors_.size()) return BadIndex();
            MonitorGetter getter = monitors_[setup.wIndex].getter;
            float value = monitors_[setup.wIndex].value;
            // Same pattern as for states: the getter is copied under the lock, called without it,
            // and its result replaces the stored value in the reply only.
            if (getter) {
                lock.unlock();
                value = getter();
            }
            wire::PutF32(data, 0, value);
            return Answer::Done(wire::Served(data, 4));
        }
        case 3: {
            if (setup.wIndex >= monitors_.size()) return BadIndex();
            const Limits<float> range = monitors_[setup.wIndex].range;
            wire::PutF32(data, 0, range.min);
            wire::PutF32(data, 4, range.max);
            return Answer::Done(wire::Served(data, 8));
        }
        default: return BadForm();
    }
}

}  // namespace velk::emu::firmware
