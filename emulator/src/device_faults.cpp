// DeviceCore: injected faults.

#include <algorithm>

#include "device_internal.hpp"

namespace velk::emu::detail {

// The slot pairs the fault with its own counters, so TakeFault can use them up without changing
// the fault as given. Ids come from a counter and are not handed out again after removal.
FaultId DeviceCore::AddFault(const Fault& fault) {
    std::lock_guard lock(mutex_);
    FaultSlot slot;
    slot.id = next_fault_id_++;
    slot.fault = fault;
    slot.skip_left = fault.skip;
    slot.remaining = fault.count;
    faults_.push_back(slot);
    return slot.id;
}

bool DeviceCore::RemoveFault(FaultId id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(faults_.begin(), faults_.end(), [id](const FaultSlot& s) { return s.id == id; });
    if (it == faults_.end()) return false;
    faults_.erase(it);
    return true;
}

void DeviceCore::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// A removed id gives 0, so hits must be read before RemoveFault.
unsigned DeviceCore::FaultHits(FaultId id) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : faults_)
        if (s.id == id) return s.hits;
    return 0;
}

// The first slot able to fire wins, in the order added. It changes counters without locking, so
// the caller must hold mutex_. With skip 2 and count 1, the third match returns the fault; the
// slot then stays, spent, for FaultHits.
std::optional<Fault> DeviceCore::TakeFault(Fault::Target target, const Setup* setup, std::uint8_t endpoint,
                                           unsigned long ioctl) {
    for (auto& slot : faults_) {
        if (slot.remaining == 0) continue;
        const Fault& f = slot.fault;
        bool match = false;
        switch (f.target) {
            case Fault::Target::Request:
                match = target == Fault::Target::Request && setup && f.request.Matches(*setup);
                break;
            case Fault::Target::Endpoint:
                // Endpoint faults also hit requests sent to that endpoint.
                match = (target == Fault::Target::Endpoint || target == Fault::Target::Request) &&
                        f.endpoint == endpoint;
                break;
            case Fault::Target::Ioctl: match = target == Fault::Target::Ioctl && f.ioctl == ioctl; break;
        }
        if (!match) continue;
        // A skipped match does not end the search: a later slot may still fire.
        if (slot.skip_left > 0) {
            --slot.skip_left;
            continue;
        }
        if (slot.remaining != Fault::kForever) --slot.remaining;
        ++slot.hits;
        return f;
    }
    return std::nullopt;
}

}  // namespace velk::emu::detail
