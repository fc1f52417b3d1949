// DeviceCore: the URB queue. Submitted transfers wait on their endpoint, the model answers the
// front one, and completions wait for the host to reap them.

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "device_internal.hpp"

namespace velk::emu::detail {

void DeviceCore::Wake(std::uint8_t endpoint) {
    // A weak pointer, so that a queued wake-up does not keep an unplugged and released device
    // alive.
    std::weak_ptr<Device> self;
    {
        std::lock_guard lock(mutex_);
        if (!plugged_ || !wake_pending_.insert(endpoint).second) return;  // one wake-up at a time
        self = self_;
    }
    const bool posted = PostToWorker([self, endpoint] {
        if (auto dev = self.lock()) {
            DeviceCore& core = dev->Core();
            std::lock_guard lock(core.mutex_);
            // Erased before Service runs: if the model asks for another wake-up during that call,
            // a new task is posted instead of the request being swallowed.
            core.wake_pending_.erase(endpoint);
            if (core.plugged_) core.Service(endpoint);
        }
    });
    if (!posted) {
        // No host request yet: nothing waits for the endpoint.
        std::lock_guard lock(mutex_);
        // Without this the leftover entry would make every later Wake for the endpoint return
        // early.
        wake_pending_.erase(endpoint);
    }
}

DeviceCore::IoctlResult DeviceCore::SubmitUrb(Client& client, UMockdevIoctlData* arg) {
    // The host's address of the URB. It names the transfer in client.urbs, is what DISCARDURB
    // looks up, and without copy mode is what a reap hands back.
    const std::uint64_t key = *reinterpret_cast<const std::uint64_t*>(arg->data);
    usbdevfs_urb* urb = nullptr;
    UMockdevIoctlData* urb_data = nullptr;
    if (copy_mode_) {
        GError* error = nullptr;
        urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (error) g_error_free(error);
        if (!urb_data) return {-1, EFAULT};
        urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    } else {
        urb = reinterpret_cast<usbdevfs_urb*>(key);
        if (!urb) return {-1, EFAULT};
    }
    // From here until the Urb takes over urb_data, each refusal has to go through this helper or
    // the reference leaks.
    auto fail = [&](int error) -> IoctlResult {
        if (urb_data) g_object_unref(urb_data);
        return {-1, error};
    };
    // An entry stays in client.urbs until it is reaped, so a completed but unreaped URB cannot be
    // submitted again either.
    if (client.urbs.count(key)) return fail(EINVAL);  // already in flight
    // buffer_length is signed; a negative value would turn into a huge size in the conversion that
    // follows.
    if (urb->buffer_length < 0) return fail(EINVAL);
    const std::size_t length = static_cast<std::size_t>(urb->buffer_length);

    EndpointState* ep = FindEndpoint(urb->endpoint);
    if (!ep) return fail(ENOENT);
    EventKind kind;
    switch (urb->type) {
        case USBDEVFS_URB_TYPE_CONTROL:
            if (ep->spec.type != TransferType::Control) return fail(EINVAL);
            kind = EventKind::Control;
            break;
        case USBDEVFS_URB_TYPE_BULK:
            if (ep->spec.type == TransferType::Bulk)
                kind = EventKind::Bulk;
            else if (ep->spec.type == TransferType::Interrupt)
                kind = EventKind::Interrupt;  // the kernel allows bulk URBs on interrupt endpoints
            else
                return fail(EINVAL);
            break;
        case USBDEVFS_URB_TYPE_INTERRUPT:
            if (ep->spec.type != TransferType::Interrupt) return fail(EINVAL);
            kind = EventKind::Interrupt;
            break;
        default: return fail(EINVAL);  // isochronous transfers are not emulated
    }
    // The direction bit of the URB selects the endpoint for bulk and interrupt transfers.
    if (kind != EventKind::Control && urb->endpoint != ep->spec.address) return fail(ENOENT);
    // A control buffer begins with the 8-byte setup packet. This check also keeps length - 8 below
    // from wrapping around.
    if (kind == EventKind::Control && length < 8) return fail(EINVAL);

    std::uint8_t* buffer = nullptr;
    if (length > 0) {
        buffer = ResolveAt(urb_data, offsetof(usbdevfs_urb, buffer), length, static_cast<std::uint8_t*>(urb->buffer));
        if (!buffer) return fail(EFAULT);
    }
    Setup setup;
    if (kind == EventKind::Control) {
        setup = Setup::FromBytes(buffer);
        // The data stage has to fit behind the setup packet: a 26-byte buffer allows a wLength of
        // up to 18.
        if (setup.wLength > length - 8) return fail(EINVAL);
    } else if (ep->interface >= 0 && !client.claimed.count(ep->interface)) {
        // As usbfs does: claim the interface on first use, unless another handle holds it.
        for (auto& [ptr, other] : clients_)
            if (other.get() != &client && other->claimed.count(ep->interface)) return fail(EBUSY);
        // This implicit claim lasts like an explicit one, until the handle releases the interface
        // or closes.
        client.claimed.insert(ep->interface);
    }

    // Faults on control transfers are matched by their setup packet, the others by endpoint
    // address.
    const Fault::Target target = kind == EventKind::Control ? Fault::Target::Request : Fault::Target::Endpoint;
    std::optional<Fault> fault = TakeFault(target, kind == EventKind::Control ? &setup : nullptr, ep->spec.address, 0);

    JournalEntry e;
    e.kind = kind;
    e.endpoint = ep->spec.address;
    e.setup = setup;
    e.requested = kind == EventKind::Control ? setup.wLength : static_cast<std::uint32_t>(length);
    e.submitted = std::chrono::steady_clock::now();
    if (fault) e.fault = fault->kind;
    // Outgoing control data is recorded at submission; incoming data does not exist yet and is
    // added by Complete().
    if (kind == EventKind::Control && !setup.IsIn()) e.data.assign(buffer + 8, buffer + 8 + setup.wLength);

    // The submission itself fails, so no Urb is created and the journal entry is already closed
    // when it is added.
    if (fault && fault->kind == FaultKind::IoctlError) {
        e.completed = true;
        e.status = -fault->error;
        e.finished = e.submitted;
        journal_.Add(std::move(e));
        Trace("submit on 0x%02x refused: errno %d", ep->spec.address, fault->error);
        return fail(fault->error);
    }

    auto u = std::make_unique<Urb>();
    // Timers keep this id instead of a pointer, since the URB may be freed before they fire.
    u->id = next_urb_id_++;
    u->client = &client;
    u->key = key;
    u->urb = urb;
    u->buffer = buffer;
    u->length = length;
    u->urb_data = urb_data;
    u->endpoint = ep->spec.address;
    u->kind = kind;
    u->setup = setup;
    u->fault = fault;
    u->journal_seq = journal_.Add(std::move(e));
    // The client owns the URB once it is moved into client.urbs. The queue and urbs_by_id_ only
    // borrow it, so both have to let go before it is erased.
    Urb* raw = u.get();
    urbs_by_id_[raw->id] = raw;
    client.urbs.emplace(key, std::move(u));
    ep->queue.push_back(raw);
    Trace("submit #%llu on 0x%02x, %zu bytes", static_cast<unsigned long long>(raw->id), raw->endpoint, length);
    // The model may answer at once, and a waiting reap could then free the URB, so nothing below
    // uses raw. Success here means only that the transfer was accepted; its outcome arrives
    // through a reap.
    Service(ep->spec.address);
    return {0, 0};
}

// Turns the blocking control ioctl into an internal URB on endpoint 0, so that it shares order,
// faults and model calls with submitted URBs. Complete() answers the host instead of placing it on
// the reap list.
DeviceCore::IoctlResult DeviceCore::SyncControl(Client& client, UMockdevIoctlClient* ioctl_client,
                                                UMockdevIoctlData* arg) {
    usbdevfs_ctrltransfer* ctrl = Resolve<usbdevfs_ctrltransfer>(arg);
    if (!ctrl) return {-1, EFAULT};
    Setup setup;
    setup.bmRequestType = ctrl->bRequestType;
    setup.bRequest = ctrl->bRequest;
    setup.wValue = ctrl->wValue;
    setup.wIndex = ctrl->wIndex;
    setup.wLength = ctrl->wLength;
    std::uint8_t* user = nullptr;
    if (setup.wLength > 0) {
        UMockdevIoctlData* parent = nullptr;
        if (copy_mode_) {
            GError* error = nullptr;
            // Resolve gave only the struct's address; the nested data pointer needs the umockdev
            // object that holds the struct.
            parent = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &error);
            if (error) g_error_free(error);
        }
        user = ResolveAt(parent, offsetof(usbdevfs_ctrltransfer, data), setup.wLength,
                         static_cast<std::uint8_t*>(ctrl->data));
        if (parent) g_object_unref(parent);
        if (!user) return {-1, EFAULT};
    }
    std::optional<Fault> fault = TakeFault(Fault::Target::Request, &setup, 0, 0);
    JournalEntry e;
    e.kind = EventKind::Control;
    e.setup = setup;
    e.requested = setup.wLength;
    e.submitted = std::chrono::steady_clock::now();
    if (fault) e.fault = fault->kind;
    if (!setup.IsIn() && user) e.data.assign(user, user + setup.wLength);
    if (fault && fault->kind == FaultKind::IoctlError) {
        e.completed = true;
        e.status = -fault->error;
        e.finished = e.submitted;
        journal_.Add(std::move(e));
        return {-1, fault->error};
    }

    auto u = std::make_unique<Urb>();
    u->id = next_urb_id_++;
    u->client = &client;
    // Id 5 becomes 0x8000000000000005, so the key cannot collide with that of a URB the host
    // submitted on the same handle.
    u->key = (1ull << 63) | u->id;  // never a user address
    u->sync = true;
    u->sync_client = ioctl_client;
    g_object_ref(ioctl_client);
    // The same layout as a control URB, setup first and data from byte 8, lets ProcessFront treat
    // both kinds alike.
    u->sync_buffer.resize(8 + setup.wLength);
    setup.ToBytes(u->sync_buffer.data());
    if (!setup.IsIn() && user) std::memcpy(u->sync_buffer.data() + 8, user, setup.wLength);
    // Complete() copies incoming data here, and only on success.
    u->sync_user_data = user;
    u->buffer = u->sync_buffer.data();
    u->length = u->sync_buffer.size();
    u->endpoint = 0;
    u->kind = EventKind::Control;
    u->setup = setup;
    u->fault = fault;
    u->journal_seq = journal_.Add(std::move(e));
    Urb* raw = u.get();
    // Copied because the URB may be freed while the timer still waits; a late timer finds no such
    // id and does nothing.
    const std::uint64_t id = raw->id;
    urbs_by_id_[id] = raw;
    client.urbs.emplace(raw->key, std::move(u));
    endpoints_[0].queue.push_back(raw);
    // A timeout of 0 posts no timer, so the transfer waits for as long as it takes.
    if (ctrl->timeout > 0) {
        std::weak_ptr<Device> self = self_;
        PostToWorker(
            [self, id] {
                auto dev = self.lock();
                if (!dev) return;
                DeviceCore& core = dev->Core();
                std::lock_guard lock(core.mutex_);
                auto it = core.urbs_by_id_.find(id);
                if (it == core.urbs_by_id_.end()) return;
                Urb& urb = *it->second;
                core.RemoveFromQueue(urb);
                urb.cancelled = true;
                // The host gets just -1 and ETIMEDOUT, while the journal keeps the bytes that had
                // moved before the stall.
                core.Complete(urb, -ETIMEDOUT, urb.state == Urb::State::Held ? urb.held_bytes : 0);
                // The timed-out transfer may have been blocking endpoint 0; the next one gets its
                // turn now.
                if (core.plugged_) core.Service(0);
            },
            std::chrono::milliseconds(ctrl->timeout));
    }
    Service(0);
    // Reported as deferred even if Service has already completed the ioctl, because OnIoctlThunk
    // would otherwise complete it a second time.
    return {0, 0, true};
}

DeviceCore::IoctlResult DeviceCore::ReapUrb(Client& client, UMockdevIoctlData* arg, bool wait) {
    if (client.completed.empty()) {
        // ENODEV comes only once the list is empty, so the host can still collect everything that
        // finished before the unplug.
        if (!plugged_) return {-1, ENODEV};
        if (!wait) return {-1, EAGAIN};
        // A handle has one flag for a waiting reap, so a second blocking reap is refused.
        if (client.reap_waiting) return {-1, EBUSY};
        client.reap_waiting = true;  // completed by Complete()
        return {0, 0, true};
    }
    Urb* u = client.completed.front();
    client.completed.pop_front();
    --completed_total_;
    // Written before the slot is set, because in copy mode that step sends the URB's contents back
    // to the host.
    u->urb->status = u->done_status;
    u->urb->actual_length = static_cast<int>(u->done_actual);
    if (copy_mode_) {
        GError* error = nullptr;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (error) g_error_free(error);
        if (!slot) {
            // Back to the front with the count restored, so a later reap gets the same URB in the
            // same order.
            client.completed.push_front(u);
            ++completed_total_;
            return {-1, EFAULT};
        }
        umockdev_ioctl_data_set_ptr(slot, 0, u->urb_data);  // flushes URB and buffer back
        g_object_unref(slot);
    } else {
        void** slot = *reinterpret_cast<void***>(arg->data);
        if (!slot) {
            client.completed.push_front(u);
            ++completed_total_;
            return {-1, EFAULT};
        }
        *slot = reinterpret_cast<void*>(u->key);
    }
    if (u->urb_data) g_object_unref(u->urb_data);
    client.urbs.erase(u->key);  // frees u
    // Reaping the last completion takes the total from 1 to 0 and closes the gate.
    UpdateGate();
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::DiscardUrb(Client& client, UMockdevIoctlData* arg) {
    const std::uint64_t key = *reinterpret_cast<const std::uint64_t*>(arg->data);
    auto it = client.urbs.find(key);
    // A completed URB can no longer be cancelled, but it stays on the list and can be reaped as
    // usual.
    if (it == client.urbs.end() || it->second->state == Urb::State::Completed) return {-1, EINVAL};
    Urb& u = *it->second;
    // Copied because Complete() may hand the URB to a waiting reap, which frees it. The discarded
    // URB still has to be reaped, with status -ENOENT and any bytes held by a Timeout fault.
    const std::uint8_t endpoint = u.endpoint;
    RemoveFromQueue(u);
    u.cancelled = true;
    Trace("discard #%llu on 0x%02x", static_cast<unsigned long long>(u.id), endpoint);
    Complete(u, -ENOENT, u.state == Urb::State::Held ? u.held_bytes : 0);
    Service(endpoint);
    return {0, 0};
}

// Takes the URB out wherever it stands in the queue and does not free it. An endpoint missing from
// the table is not an error.
void DeviceCore::RemoveFromQueue(Urb& urb) {
    auto it = endpoints_.find(urb.endpoint);
    if (it == endpoints_.end()) return;
    auto& q = it->second.queue;
    q.erase(std::remove(q.begin(), q.end(), &urb), q.end());
}

// Answers transfers from the front until the queue is empty or stopped, the front one is held or
// scheduled, or the model has nothing to give. Call with mutex_ held, and again whenever one of
// these conditions may have changed.
void DeviceCore::Service(std::uint8_t endpoint) {
    if (!plugged_) return;
    EndpointState* ep = FindEndpoint(endpoint);
    if (!ep) return;
    const std::uint8_t address = ep->spec.address;
    while (true) {
        // Model callbacks may change the endpoint table (SET_CONFIGURATION): look it up each time.
        ep = FindEndpoint(address);
        if (!ep || ep->queue.empty()) return;
        // Endpoint 0 is exempt, so the host can always send the request that clears a halt.
        if (ep->queue_halted && address != 0) return;
        Urb* u = ep->queue.front();
        if (u->state != Urb::State::Queued) return;  // a held or delayed transfer blocks the pipe
        if (!ProcessFront(*ep, *u)) return;
    }
}

// The model sees standard requests first and can override any of them; an empty optional leaves
// the request to the core. Class and vendor requests go to OnControl with no fallback.
Reply DeviceCore::RunControl(Urb& urb, std::span<std::uint8_t> data) {
    InModel in;
    if (urb.setup.RequestType() == Setup::Type::Standard) {
        if (std::optional<Reply> r = model->OnStandardRequest(urb.setup, data)) return *r;
        return CoreStandardRequest(urb.setup, data);
    }
    return model->OnControl(urb.setup, data);
}

// Limit shortens the span for bulk and interrupt transfers and must not exceed its size. Control
// requests get the whole data stage, and the caller cuts the length afterwards.
Reply DeviceCore::AskModel(Urb& urb, bool control, bool in, std::span<std::uint8_t> data, std::size_t limit) {
    if (control) return RunControl(urb, data);
    InModel inm;
    return in ? model->OnIn(urb.endpoint, data.first(limit))
              : model->OnOut(urb.endpoint, std::span<const std::uint8_t>(data.first(limit)));
}

// True tells Service to look at the queue again, false that the front transfer stays where it is.
// Complete() and Finish() may free urb, and f refers into it, so each branch returns right after
// calling them.
bool DeviceCore::ProcessFront(EndpointState& ep, Urb& urb) {
    const bool control = urb.kind == EventKind::Control;
    const bool in = control ? urb.setup.IsIn() : (urb.endpoint & 0x80) != 0;
    std::uint8_t* data = control ? urb.buffer + 8 : urb.buffer;
    const std::size_t size = control ? urb.setup.wLength : urb.length;
    const std::optional<Fault>& f = urb.fault;

    if (!control && ep.halted) {
        // The device answers STALL; the host stops the endpoint's queue until the halt is cleared.
        ep.queue.pop_front();
        ep.queue_halted = true;
        Complete(urb, -EPIPE, 0);
        return true;
    }
    if (f) {
        switch (f->kind) {
            case FaultKind::Stall:
                ep.queue.pop_front();
                // A stalled control request fails alone; endpoint 0 keeps working for the next
                // one.
                if (!control) {
                    ep.halted = true;
                    ep.queue_halted = true;
                }
                Complete(urb, -EPIPE, 0);
                return true;
            case FaultKind::ErrorStatus:
                ep.queue.pop_front();
                Complete(urb, f->status, 0);
                return true;
            case FaultKind::Unplug:
                // Held keeps the endpoint blocked, with no answer to the host, until the unplug
                // scheduled here.
                urb.state = Urb::State::Held;
                ScheduleUnplug(f->delay);
                return false;
            case FaultKind::Timeout: {
                // With no bytes to move, or on a control write, the model is not asked at all and
                // the transfer simply hangs.
                if (f->bytes == 0 || (control && !in)) {
                    urb.state = Urb::State::Held;
                    return false;
                }
                // A Timeout fault with 100 bytes on a 512-byte read lets the model fill 100, then
                // holds the transfer. A later discard reports those 100 bytes.
                const std::size_t limit = std::min(f->bytes, size);
                const Reply r = AskModel(urb, control, in, std::span(data, size), limit);
                // The URB is still Queued after a NAK, so the next Service asks the model again.
                if (r.IsNak()) return false;
                if (r.kind == Reply::Kind::Status) {
                    // Not pop_front on ep: the model call may have replaced the endpoint table,
                    // and with it the queue that ep refers to.
                    RemoveFromQueue(urb);
                    Complete(urb, r.status, 0);
                    return true;
                }
                urb.held_bytes = std::min(r.length, limit);
                urb.state = Urb::State::Held;
                journal_.Update(urb.journal_seq,
                                [n = urb.held_bytes](JournalEntry& e) { e.done = static_cast<std::uint32_t>(n); });
                return false;
            }
            default: break;  // ShortReply, Delay: answered below
        }
    }

    // A ShortReply of 10 bytes on a 64-byte transfer gives a limit of 10. For a control request
    // that limit takes effect in Finish.
    const std::size_t limit = (f && f->kind == FaultKind::ShortReply) ? std::min(f->bytes, size) : size;
    const Reply r = AskModel(urb, control, in, std::span(data, size), limit);
    if (r.IsNak()) return false;
    // The model may have changed the endpoint table; the URB is still the front of its queue.
    EndpointState* now = FindEndpoint(urb.endpoint);
    // If the transfer is no longer at the front, it was dealt with during the model call; true
    // sends Service back to see what is there now.
    if (!now || now->queue.empty() || now->queue.front() != &urb) return true;
    Finish(*now, urb, r, limit);
    return true;
}

void DeviceCore::Finish(EndpointState& ep, Urb& urb, const Reply& reply, std::size_t limit) {
    std::chrono::microseconds delay = reply.delay;
    // The delays add up: 1 ms from the model and 5 ms from the fault complete the transfer after 6
    // ms.
    if (urb.fault && urb.fault->kind == FaultKind::Delay) delay += urb.fault->delay;
    int status = 0;
    std::size_t actual = 0;
    if (reply.kind == Reply::Kind::Status) {
        status = reply.status;
        // A -EPIPE status from the model halts a bulk or interrupt endpoint just as a Stall fault
        // does. The halt applies at once, even when the completion is delayed.
        if (status == -EPIPE && urb.kind != EventKind::Control) {
            ep.halted = true;
            ep.queue_halted = true;
        }
    } else {
        // The model may report more than it was allowed to move, so the limit has the last word.
        actual = std::min(reply.length, limit);
    }
    if (delay.count() > 0) {
        // The URB remains at the front while it waits, which keeps later transfers on this
        // endpoint from overtaking it.
        Schedule(urb, delay, status, actual);
        return;
    }
    ep.queue.pop_front();
    Complete(urb, status, actual);
}

void DeviceCore::Schedule(Urb& urb, std::chrono::microseconds delay, int status, std::size_t actual) {
    urb.state = Urb::State::Scheduled;
    std::weak_ptr<Device> self = self_;
    const std::uint64_t id = urb.id;
    PostToWorker(
        [self, id, status, actual] {
            auto dev = self.lock();
            if (!dev) return;
            DeviceCore& core = dev->Core();
            std::lock_guard lock(core.mutex_);
            auto it = core.urbs_by_id_.find(id);
            if (it == core.urbs_by_id_.end()) return;  // cancelled meanwhile
            Urb& u = *it->second;
            // The timer acts only on a transfer that is still waiting for it.
            if (u.state != Urb::State::Scheduled) return;
            // Read before Complete(), which may free the URB.
            const std::uint8_t endpoint = u.endpoint;
            core.RemoveFromQueue(u);
            core.Complete(u, status, actual);
            core.Service(endpoint);
        },
        delay);
}

// Ends a transfer for good: closes its journal entry, then answers the sync ioctl or puts the URB
// on the reap list. The caller has to take it off its endpoint's queue first and must treat urb as
// freed afterwards.
void DeviceCore::Complete(Urb& urb, int status, std::size_t actual) {
    urb.state = Urb::State::Completed;
    urbs_by_id_.erase(urb.id);
    const bool control = urb.kind == EventKind::Control;
    std::vector<std::uint8_t> reply;
    // Only control reads have their data journaled on completion; for bulk and interrupt reads the
    // byte count is kept.
    if (control && urb.setup.IsIn() && actual > 0) reply.assign(urb.buffer + 8, urb.buffer + 8 + actual);
    journal_.Update(urb.journal_seq, [&](JournalEntry& e) {
        e.done = static_cast<std::uint32_t>(actual);
        e.status = status;
        e.completed = true;
        e.cancelled = urb.cancelled;
        e.finished = std::chrono::steady_clock::now();
        if (control && urb.setup.IsIn()) e.data = reply;
    });
    Trace("complete #%llu on 0x%02x: status %d, %zu bytes", static_cast<unsigned long long>(urb.id), urb.endpoint,
          status, actual);
    Client* client = urb.client;
    if (urb.sync) {
        // The ioctl returns the byte count on success, such as 18 for an 18-byte read. A status of
        // -ETIMEDOUT becomes -1 with ETIMEDOUT.
        long result = static_cast<long>(actual);
        int error = 0;
        if (status != 0) {
            result = -1;
            error = -status;
        } else if (urb.setup.IsIn() && urb.sync_user_data && actual > 0) {
            std::memcpy(urb.sync_user_data, urb.sync_buffer.data() + 8, actual);
        }
        // The URB's reference moves to this local so that the ioctl can be completed after the URB
        // has been erased.
        UMockdevIoctlClient* ioctl_client = urb.sync_client;
        urb.sync_client = nullptr;
        client->urbs.erase(urb.key);  // frees urb
        umockdev_ioctl_client_complete(ioctl_client, result, error);
        g_object_unref(ioctl_client);
        return;
    }
    urb.done_status = status;
    urb.done_actual = actual;
    client->completed.push_back(&urb);
    ++completed_total_;
    if (client->reap_waiting) {
        // Hand the completion to the blocking reap that waits for it.
        client->reap_waiting = false;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client->ioctl_client);
        // The list is not empty now, so this takes the oldest completion and returns at once. The
        // count goes up and down again before UpdateGate reads it, so a reap that was already
        // waiting does not open the gate for its own transfer.
        IoctlResult r = ReapUrb(*client, arg, false);
        umockdev_ioctl_client_complete(client->ioctl_client, r.result, r.error);
    }
    UpdateGate();
}

// Unplugging happens in a posted task, through a weak pointer: the device may be gone before the
// delay ends, and then nothing is done.
void DeviceCore::ScheduleUnplug(std::chrono::microseconds delay) {
    std::weak_ptr<Device> self = self_;
    Post(
        [self] {
            if (auto dev = self.lock()) dev->Unplug();
        },
        delay);
}

void DeviceCore::UpdateGate() {
    // A negative descriptor means there is no pty to signal through.
    if (pty_slave_ < 0) return;
    const bool open = completed_total_ > 0;
    // Only a change reaches the terminal: going from 0 to 1 completions opens the gate, 1 to 2
    // does nothing, and the return to 0 closes it.
    if (open == gate_open_) return;
    // Suspended output makes the slave not writable: poll() reports POLLOUT only while a URB
    // waits to be reaped.
    ::tcflow(pty_slave_, open ? TCOON : TCOOFF);
    gate_open_ = open;
}

}  // namespace velk::emu::detail
