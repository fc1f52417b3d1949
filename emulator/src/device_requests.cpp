// DeviceCore: the endpoint table of the active configuration, the ioctls that change the
// device's state, and the standard requests the core answers for the model.

#include <linux/usb/ch9.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "device_internal.hpp"

namespace velk::emu::detail {

// --- Endpoints ---

const InterfaceSpec* DeviceCore::FindInterface(int number, int alternate) const {
    // The result points into spec_.interfaces. The same number appears once per alternate setting,
    // so both values have to match.
    for (const auto& i : spec_.interfaces)
        if (i.number == number && i.alternate == alternate) return &i;
    return nullptr;
}

// Derives the table from configuration_ and alternates_, so callers update those first. Every
// EndpointState pointer taken earlier is dead afterwards and has to be looked up again with
// FindEndpoint.
void DeviceCore::RebuildEndpoints() {
    std::map<std::uint8_t, EndpointState> next;
    EndpointState ep0;
    ep0.spec.address = 0;
    ep0.spec.type = TransferType::Control;
    ep0.spec.max_packet_size = MaxPacketSize0(spec_);
    // Endpoint 0 is there even with configuration_ at 0, so control transfers always have a queue
    // and are never among those ended below.
    next.emplace(0, std::move(ep0));
    if (configuration_ > 0) {
        // A set, because an interface with alternates 0 and 1 is listed twice in the spec but may
        // contribute the endpoints of just one of them.
        std::set<int> numbers;
        for (const auto& i : spec_.interfaces)
            numbers.insert(i.number);
        for (int n : numbers) {
            // An interface without an entry is on alternate 0, which is why clearing alternates_
            // is enough to reset them all.
            const int alt = alternates_.count(n) ? alternates_[n] : 0;
            const InterfaceSpec* i = FindInterface(n, alt);
            if (!i) continue;
            for (const auto& e : i->endpoints) {
                EndpointState s;
                s.spec = e;
                s.spec.max_packet_size = MaxPacketSize(spec_, e);
                s.interface = n;
                next.emplace(e.address, std::move(s));
            }
        }
    }
    // Transfers on endpoints that go away end as the kernel ends them; halts survive on the
    // endpoints that stay.
    for (auto& [addr, old] : endpoints_) {
        auto it = next.find(addr);
        if (it != next.end() && it->second.spec.type == old.spec.type) {
            // The queue holds borrowed pointers; the URBs belong to their Client, so moving the
            // deque leaves them untouched. A control transfer that is being answered during a
            // rebuild stays at the front this way.
            it->second.queue = std::move(old.queue);
        } else {
            std::deque<Urb*> doomed = std::move(old.queue);
            // Complete() can free the URB when a blocking reap is waiting, so u is not used again
            // after the call.
            for (Urb* u : doomed)
                Complete(*u, -ESHUTDOWN, 0);
        }
    }
    endpoints_ = std::move(next);
}

EndpointState* DeviceCore::FindEndpoint(std::uint8_t address) {
    // Endpoint 0 has no direction: 0x80 and 0x00 both find it. For the others the direction bit
    // counts, so 0x81 and 0x01 are different endpoints.
    if ((address & 0x7F) == 0) address = 0;
    auto it = endpoints_.find(address);
    return it == endpoints_.end() ? nullptr : &it->second;
}

void DeviceCore::Halt(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    // Sets halted alone. The next transfer then fails with -EPIPE in ProcessFront, and that is
    // what stops the queue.
    if (EndpointState* ep = FindEndpoint(endpoint); ep && endpoint != 0) ep->halted = true;
}

// --- State requests ---

namespace {

// The journal's record of a state request, which completes at once.
JournalEntry InstantEvent(EventKind kind, int error) {
    JournalEntry e;
    e.kind = kind;
    // Ioctl errors are positive errno values while the journal keeps URB-style status: EBUSY is
    // recorded as -EBUSY, and 0 stays 0.
    e.status = -error;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
    return e;
}

}  // namespace

DeviceCore::IoctlResult DeviceCore::SetConfiguration(int value) {
    int error = 0;
    // Zero and negative values pass and mean unconfigured; -1 ends up as configuration_ 0 further
    // down.
    if (value > 0 && value != spec_.configuration_value) error = EINVAL;
    if (!error)
        for (auto& [ptr, client] : clients_)
            if (!client->claimed.empty()) error = EBUSY;
    JournalEntry e = InstantEvent(EventKind::SetConfiguration, error);
    e.value = value;
    // Refused requests are journaled too, so the entry is added before the early return.
    journal_.Add(e);
    if (error) return {-1, error};
    configuration_ = value > 0 ? value : 0;
    alternates_.clear();
    for (auto& [addr, ep] : endpoints_) {
        ep.halted = false;
        ep.queue_halted = false;
    }
    RebuildEndpoints();
    // The bus is held weakly and may be gone, in which case the attribute is left alone.
    // Configuration 1 is written as "1" and a newline, the unconfigured state as empty text.
    if (auto bus = bus_.lock())
        bus->SetAttribute(sys_path, "bConfigurationValue",
                          configuration_ > 0 ? std::to_string(configuration_) + "\n" : "");
    {
        InModel in;
        model->OnSetConfiguration(configuration_);
    }
    return {0, 0};
}

// Claiming an interface twice from the same handle succeeds, because only other handles are
// checked and the set absorbs the repeat. Without a configuration no interface exists, so the
// answer is ENOENT.
DeviceCore::IoctlResult DeviceCore::ClaimInterface(Client& client, int interface, EventKind kind) {
    int error = 0;
    bool exists = false;
    if (configuration_ > 0)
        for (const auto& i : spec_.interfaces)
            exists = exists || i.number == interface;
    if (!exists) error = ENOENT;
    if (!error)
        for (auto& [ptr, other] : clients_)
            if (other.get() != &client && other->claimed.count(interface)) error = EBUSY;
    JournalEntry e = InstantEvent(kind, error);
    e.value = interface;
    journal_.Add(e);
    if (error) return {-1, error};
    client.claimed.insert(interface);
    return {0, 0};
}

// Only the claim goes. The alternate setting stays selected, and the endpoints stay in the table.
DeviceCore::IoctlResult DeviceCore::ReleaseInterface(Client& client, int interface) {
    const int error = client.claimed.count(interface) ? 0 : EINVAL;
    JournalEntry e = InstantEvent(EventKind::ReleaseInterface, error);
    e.value = interface;
    journal_.Add(e);
    if (error) return {-1, error};
    client.claimed.erase(interface);
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::SetInterface(Client& client, int interface, int alternate) {
    int error = 0;
    if (configuration_ <= 0 || !FindInterface(interface, alternate)) error = EINVAL;
    if (!error)
        for (auto& [ptr, other] : clients_)
            if (other.get() != &client && other->claimed.count(interface)) error = EBUSY;
    JournalEntry e = InstantEvent(EventKind::SetInterface, error);
    e.value = interface;
    e.alternate = alternate;
    journal_.Add(e);
    if (error) return {-1, error};
    // Choosing an alternate setting also claims the interface for this handle if it had not done
    // so, in the same way as SubmitUrb does on first use.
    client.claimed.insert(interface);
    alternates_[interface] = alternate;
    // Transfers queued on endpoints that the new alternate lacks end here with -ESHUTDOWN, before
    // the model hears of the change.
    RebuildEndpoints();
    for (auto& [addr, ep] : endpoints_)
        if (ep.interface == interface) {
            ep.halted = false;
            ep.queue_halted = false;
        }
    {
        InModel in;
        model->OnSetInterface(interface, alternate);
    }
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::ClearHalt(std::uint8_t endpoint) {
    EndpointState* ep = FindEndpoint(endpoint);
    const int error = ep ? 0 : ENOENT;
    JournalEntry e = InstantEvent(EventKind::ClearHalt, error);
    e.endpoint = endpoint;
    journal_.Add(e);
    if (error) return {-1, error};
    // Both flags go before Service is called, which returns at once while queue_halted is set and
    // would leave the waiting transfers stuck.
    ep->halted = false;
    ep->queue_halted = false;
    {
        InModel in;
        model->OnClearHalt(endpoint);
    }
    Service(ep->spec.address);
    return {0, 0};
}

// A reset lifts the halts but keeps the configuration, alternate settings and claims, and cancels
// no transfer.
DeviceCore::IoctlResult DeviceCore::ResetDevice() {
    journal_.Add(InstantEvent(EventKind::Reset, 0));
    for (auto& [addr, ep] : endpoints_) {
        ep.halted = false;
        ep.queue_halted = false;
    }
    {
        InModel in;
        model->OnReset();
    }
    for (auto& [addr, ep] : endpoints_)
        Service(addr);
    return {0, 0};
}

// --- Standard requests ---

Reply DeviceCore::CoreStandardRequest(const Setup& s, std::span<std::uint8_t> data) {
    // Cuts the answer to what the host asked for, since data spans wLength bytes: 18 bytes against
    // a wLength of 8 give the first 8, against 255 all 18.
    auto reply_bytes = [&](const std::vector<std::uint8_t>& bytes) {
        const std::size_t n = std::min(bytes.size(), data.size());
        std::memcpy(data.data(), bytes.data(), n);
        return Reply::Ack(n);
    };
    const auto recipient = s.RequestRecipient();
    switch (s.bRequest) {
        case USB_REQ_GET_STATUS: {
            if (!s.IsIn()) return Reply::Stall();
            // An interface recipient keeps the two zero bytes as they are.
            std::vector<std::uint8_t> status = {0, 0};
            if (recipient == Setup::Recipient::Endpoint) {
                EndpointState* ep = FindEndpoint(static_cast<std::uint8_t>(s.wIndex));
                if (!ep) return Reply::Stall();
                status[0] = ep->halted ? 1 : 0;
            } else if (recipient == Setup::Recipient::Device) {
                status[0] = (spec_.configuration_attributes & 0x40) ? 1 : 0;  // self-powered
            }
            return reply_bytes(status);
        }
        case USB_REQ_CLEAR_FEATURE:
        case USB_REQ_SET_FEATURE: {
            // Other features are acknowledged without effect, and so is a halt aimed at endpoint
            // 0.
            if (recipient == Setup::Recipient::Endpoint && s.wValue == USB_ENDPOINT_HALT) {
                EndpointState* ep = FindEndpoint(static_cast<std::uint8_t>(s.wIndex));
                if (!ep) return Reply::Stall();
                if (ep->spec.address != 0) {
                    const bool set = s.bRequest == USB_REQ_SET_FEATURE;
                    ep->halted = set;
                    if (!set) {
                        ep->queue_halted = false;
                        const std::uint8_t address = ep->spec.address;
                        // Wake posts the work instead of calling Service here, because this code
                        // runs inside Service for endpoint 0 and the model would be entered again
                        // before it has finished this request.
                        Wake(address);
                    }
                }
            }
            return Reply::Ack(0);
        }
        case USB_REQ_SET_ADDRESS: return Reply::Ack(0);
        case USB_REQ_GET_DESCRIPTOR: {
            if (!s.IsIn()) return Reply::Stall();
            // The high byte is the descriptor type and the low byte its index: 0x0302 asks for
            // string 2.
            const std::uint8_t type = static_cast<std::uint8_t>(s.wValue >> 8);
            const std::uint8_t index = static_cast<std::uint8_t>(s.wValue);
            switch (type) {
                case USB_DT_DEVICE: return reply_bytes(device_descriptor_);
                case USB_DT_CONFIG:
                    if (index != 0) return Reply::Stall();
                    return reply_bytes(config_descriptor_);
                case USB_DT_STRING: {
                    std::vector<std::uint8_t> d = model->StringDescriptor(index);
                    if (d.empty()) return Reply::Stall();
                    return reply_bytes(d);
                }
                default: return Reply::Stall();
            }
        }
        case USB_REQ_GET_CONFIGURATION:
            if (!s.IsIn()) return Reply::Stall();
            return reply_bytes({static_cast<std::uint8_t>(configuration_)});
        // The same change as the ioctl, but arriving as a control transfer: claims are not
        // checked, and the transfer's own journal entry is the record. RunControl already holds an
        // InModel around this code, so the model call needs none.
        case USB_REQ_SET_CONFIGURATION: {
            const int value = s.wValue & 0xFF;
            if (value != 0 && value != spec_.configuration_value) return Reply::Stall();
            configuration_ = value;
            alternates_.clear();
            // Replaces the endpoint table while ProcessFront is still working on this very
            // transfer, which is why it looks its endpoint up again afterwards.
            RebuildEndpoints();
            if (auto bus = bus_.lock())
                bus->SetAttribute(sys_path, "bConfigurationValue", value > 0 ? std::to_string(value) + "\n" : "");
            model->OnSetConfiguration(value);
            return Reply::Ack(0);
        }
        case USB_REQ_GET_INTERFACE: {
            if (!s.IsIn() || configuration_ <= 0) return Reply::Stall();
            // No entry means the interface was never switched, so alternate 0 is reported.
            auto it = alternates_.find(s.wIndex);
            const int alternate = it == alternates_.end() ? 0 : it->second;
            return reply_bytes({static_cast<std::uint8_t>(alternate)});
        }
        case USB_REQ_SET_INTERFACE: {
            if (configuration_ <= 0 || !FindInterface(s.wIndex, s.wValue)) return Reply::Stall();
            alternates_[s.wIndex] = s.wValue;
            RebuildEndpoints();
            model->OnSetInterface(s.wIndex, s.wValue);
            return Reply::Ack(0);
        }
        default: return Reply::Stall();
    }
}

}  // namespace velk::emu::detail
