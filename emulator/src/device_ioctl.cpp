// DeviceCore: umockdev's callbacks, the host's handles (clients) and the decoding of usbdevfs
// ioctls. Everything here runs on umockdev's worker thread.

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "device_internal.hpp"

namespace velk::emu::detail {
namespace {

// The reap-after-disconnect bit promises the behaviour that Dispatch and ReapUrb give an unplugged
// device, so the three have to change together.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The number is the return value of USBDEVFS_GET_SPEED itself, not something written through its
// argument: a Speed::High device makes the ioctl return 3.
int KernelSpeed(Speed speed) {
    switch (speed) {
        case Speed::Full: return 2;   // USB_SPEED_FULL
        case Speed::High: return 3;   // USB_SPEED_HIGH
        case Speed::Super: return 5;  // USB_SPEED_SUPER
    }
    return 3;
}

// Runs `body(core)` with the anchor held while the core is alive; `otherwise` when it is gone.
template <class Ref, class Body, class R>
R WithCore(gpointer data, Body body, R otherwise) {
    // R is deduced from the fallback argument alone, which is why callers spell out
    // gboolean{FALSE}. Callbacks without a result pass a plain 0 and drop what comes back.
    Ref& ref = *static_cast<Ref*>(data);
    struct Finished {
        Ref& ref;
        // Declared before the lock, so it is destroyed after it: by the time the call is counted,
        // this callback has already let go of the anchor's mutex.
        ~Finished() { ref.calls.fetch_add(1, std::memory_order_release); }
    } finished{ref};
    std::lock_guard lock(ref.anchor->mutex);
    if (ref.anchor->core == nullptr) return otherwise;
    return body(ref.anchor->core);
}

}  // namespace

// --- umockdev callbacks (worker thread) ---

gboolean DeviceCore::OnIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return WithCore<AnchorRef>(
        self,
        [client](DeviceCore* core) -> gboolean {
            const unsigned long request = umockdev_ioctl_client_get_request(client);
            UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
            IoctlResult r = core->HandleIoctl(client, request, arg);
            // A deferred request must not be completed here, because another path completes it:
            // Complete() for a control transfer or a blocking reap, a posted task for an injected
            // delay. FALSE is returned only when the core is gone, and tells umockdev that the
            // request was not handled.
            if (!r.deferred) umockdev_ioctl_client_complete(client, r.result, r.error);
            return TRUE;
        },
        gboolean{FALSE});
}

void DeviceCore::OnClientConnectedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    WithCore<AnchorRef>(
        self,
        [client](DeviceCore* core) {
            std::lock_guard lock(core->mutex_);
            if (core->released_) return 0;
            if (!core->worker_context_) core->CaptureWorker();
            // Stale handles go before the new one is added. A host that closes the node and opens
            // it again would otherwise still find its old handle's claims and get EBUSY.
            core->SweepClients();
            core->ClientFor(client);
            core->EnsureSweeping();
            return 0;
        },
        0);
}

gboolean DeviceCore::OnSweepThunk(gpointer self) {
    return WithCore<AnchorRef>(
        self,
        [](DeviceCore* core) -> gboolean {
            std::lock_guard lock(core->mutex_);
            if (core->released_) return G_SOURCE_REMOVE;
            core->SweepClients();
            if (!core->clients_.empty()) return G_SOURCE_CONTINUE;
            // Drops the reference kept in sweep_source_ while G_SOURCE_REMOVE makes the main
            // context drop its own. With the pointer null, EnsureSweeping can start a new timer
            // for the next handle.
            g_source_unref(core->sweep_source_);
            core->sweep_source_ = nullptr;
            return G_SOURCE_REMOVE;
        },
        gboolean{G_SOURCE_REMOVE});
}

// Takes a reference to the calling thread's own main context, so it is right only when called from
// a umockdev callback on the worker.
void DeviceCore::CaptureWorker() { worker_context_ = g_main_context_ref_thread_default(); }

void DeviceCore::SweepClients() {
    // Collected first because DropClient erases from clients_, which would invalidate the iterator
    // of the loop above it.
    std::vector<UMockdevIoctlClient*> gone;
    for (auto& [ptr, client] : clients_)
        if (!umockdev_ioctl_client_get_connected(ptr)) gone.push_back(ptr);
    for (auto* c : gone)
        DropClient(c);
}

void DeviceCore::EnsureSweeping() {
    // Needs a captured context and at least one open handle. It can be called on every ioctl,
    // since a running timer makes it return at once.
    if (sweep_source_ || !worker_context_ || clients_.empty()) return;
    sweep_source_ = g_timeout_source_new(20);
    g_source_set_callback(sweep_source_, OnSweepThunk, NewAnchorRef(), FreeAnchorRef);
    g_source_attach(sweep_source_, worker_context_);
}

void DeviceCore::OnClientNotifyThunk(GObject* object, GParamSpec*, gpointer self) {
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    WithCore<AnchorRef>(
        self,
        [client](DeviceCore* core) {
            // The sweep may have found the same closed handle earlier; DropClient ignores a handle
            // it no longer knows, so the two can overlap in either order.
            if (!umockdev_ioctl_client_get_connected(client)) core->DropClient(client);
            return 0;
        },
        0);
}

// Call with mutex_ held. The reference stays good while other handles come and go, because each
// Client is a separate heap object; it ends when DropClient removes this handle.
Client& DeviceCore::ClientFor(UMockdevIoctlClient* ioctl_client) {
    auto it = clients_.find(ioctl_client);
    if (it != clients_.end()) return *it->second;
    auto c = std::make_unique<Client>();
    c->ioctl_client = ioctl_client;
    // The reference also keeps the address from being reused for another client object while it
    // serves as the key in clients_.
    g_object_ref(ioctl_client);
    c->notify_handler = g_signal_connect_data(ioctl_client, "notify::connected", G_CALLBACK(OnClientNotifyThunk),
                                              NewAnchorRef(), FreeAnchorClosure, GConnectFlags{});
    Client& ref = *c;
    clients_.emplace(ioctl_client, std::move(c));
    Trace("handle opened (%zu open)", clients_.size());
    return ref;
}

void DeviceCore::DropClient(UMockdevIoctlClient* ioctl_client) {
    // The sweep and the connect callback arrive here with mutex_ already held, so the mutex has to
    // allow the same thread to lock it again.
    std::lock_guard lock(mutex_);
    auto it = clients_.find(ioctl_client);
    if (it == clients_.end()) return;
    // Out of the map but alive until the function returns: claim checks no longer see this handle,
    // while its URBs remain valid during the teardown below.
    std::unique_ptr<Client> client = std::move(it->second);
    clients_.erase(it);
    // The host closed the node: its URBs are gone without a word (their memory is no longer ours).
    std::set<std::uint8_t> touched;
    for (auto& [key, urb] : client->urbs) {
        // A completed URB was already taken off its queue and journaled by Complete(); just the
        // unfinished ones still need both.
        if (urb->state != Urb::State::Completed) {
            RemoveFromQueue(*urb);
            touched.insert(urb->endpoint);
            journal_.Update(urb->journal_seq, [](JournalEntry& e) {
                e.completed = true;
                e.cancelled = true;
                e.status = -ENOENT;
                e.finished = std::chrono::steady_clock::now();
            });
        }
        // Timers posted by Schedule and SyncControl look their URB up by id, so after this they
        // find nothing and return.
        urbs_by_id_.erase(urb->id);
        if (urb->urb_data) g_object_unref(urb->urb_data);
        if (urb->sync_client) g_object_unref(urb->sync_client);
    }
    // The unreaped completions of this handle leave the total before UpdateGate reads it. With 3
    // in total and 2 of them here, 1 remains and the gate stays open.
    completed_total_ -= client->completed.size();
    g_signal_handler_disconnect(ioctl_client, client->notify_handler);
    g_object_unref(ioctl_client);
    Trace("handle closed (%zu open)", clients_.size());
    UpdateGate();
    if (plugged_)
        for (auto ep : touched)
            Service(ep);
}

// --- usbdevfs ioctls ---

std::uint8_t* DeviceCore::ResolveAt(UMockdevIoctlData* parent, std::size_t offset, std::size_t length,
                                    std::uint8_t* direct) {
    // In copy mode the host's memory is reached only through umockdev: offset is where the pointer
    // field lies inside parent, length the size of the block it points to. Otherwise the host's
    // pointer is usable as it is. A null result in copy mode can also mean a zero length, so
    // callers ask only when there are bytes to move.
    if (!copy_mode_) return direct;
    if (length == 0 || !parent) return nullptr;
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error) g_error_free(error);
    if (!d) return nullptr;
    auto* p = d->data;
    g_object_unref(d);  // held by the parent
    return p;
}

DeviceCore::IoctlResult DeviceCore::HandleIoctl(UMockdevIoctlClient* ioctl_client, unsigned long request,
                                                UMockdevIoctlData* arg) {
    {
        std::unique_lock fence(fence_mutex_);
        // Waits before taking mutex_, so a thread that closed the fence can still lock mutex_
        // while new ioctls are held back.
        fence_cv_.wait(fence, [&] { return !fence_closed_; });
        ++ioctls_running_;
    }
    // Constructed before the lock on mutex_ and so destroyed after it: when the count reaches 0,
    // no ioctl still holds mutex_ through this function.
    struct Leave {
        DeviceCore& core;
        ~Leave() {
            std::lock_guard fence(core.fence_mutex_);
            if (--core.ioctls_running_ == 0) core.fence_cv_.notify_all();
        }
    } leave{*this};
    std::lock_guard lock(mutex_);
    if (released_) return {-1, ENODEV};
    if (!worker_context_) CaptureWorker();
    Client& client = ClientFor(ioctl_client);
    EnsureSweeping();
    if (auto fault = TakeFault(Fault::Target::Ioctl, nullptr, 0, request)) {
        if (fault->kind == FaultKind::IoctlError) {
            Trace("ioctl 0x%lx: injected errno %d", request, fault->error);
            return {-1, fault->error};
        }
        if (fault->kind == FaultKind::Delay && fault->delay.count() > 0) {
            // The request takes effect now and only its answer is late. A result that is already
            // deferred goes back unchanged, since its completion belongs to the transfer and a
            // second one must not be sent.
            IoctlResult r = Dispatch(client, ioctl_client, request, arg);
            if (r.deferred) return r;
            g_object_ref(ioctl_client);
            Post(
                [ioctl_client, r] {
                    umockdev_ioctl_client_complete(ioctl_client, r.result, r.error);
                    g_object_unref(ioctl_client);
                },
                fault->delay);
            return {0, 0, true};
        }
    }
    return Dispatch(client, ioctl_client, request, arg);
}

DeviceCore::IoctlResult DeviceCore::Dispatch(Client& client, UMockdevIoctlClient* ioctl_client, unsigned long request,
                                             UMockdevIoctlData* arg) {
    // After a disconnect only reaping goes on (USBDEVFS_CAP_REAP_AFTER_DISCONNECT).
    if (!plugged_ && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
        Trace("ioctl 0x%lx: ENODEV (unplugged)", request);
        return {-1, ENODEV};
    }
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            auto* caps = Resolve<std::uint32_t>(arg);
            if (!caps) return {-1, EFAULT};
            *caps = kCapabilities;
            return {0, 0};
        }
        case USBDEVFS_GET_SPEED: return {KernelSpeed(spec_.speed), 0};
        case USBDEVFS_SETCONFIGURATION: {
            auto* value = Resolve<int>(arg);
            if (!value) return {-1, EFAULT};
            return SetConfiguration(*value);
        }
        case USBDEVFS_CLAIMINTERFACE: {
            auto* value = Resolve<unsigned int>(arg);
            if (!value) return {-1, EFAULT};
            return ClaimInterface(client, static_cast<int>(*value), EventKind::ClaimInterface);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            auto* dc = Resolve<usbdevfs_disconnect_claim>(arg);
            if (!dc) return {-1, EFAULT};
            // No kernel driver is ever bound here, so there is nothing to detach: the flags and
            // driver name are not read and the request becomes a plain claim.
            return ClaimInterface(client, static_cast<int>(dc->interface), EventKind::ClaimInterface);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            auto* value = Resolve<unsigned int>(arg);
            if (!value) return {-1, EFAULT};
            return ReleaseInterface(client, static_cast<int>(*value));
        }
        case USBDEVFS_SETINTERFACE: {
            auto* si = Resolve<usbdevfs_setinterface>(arg);
            if (!si) return {-1, EFAULT};
            return SetInterface(client, static_cast<int>(si->interface), static_cast<int>(si->altsetting));
        }
        case USBDEVFS_CLEAR_HALT: {
            auto* value = Resolve<unsigned int>(arg);
            if (!value) return {-1, EFAULT};
            return ClearHalt(static_cast<std::uint8_t>(*value));
        }
        case USBDEVFS_RESET: return ResetDevice();
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL: return {-1, ENODATA};  // no kernel driver is bound to the interfaces
        case USBDEVFS_CONTROL: return SyncControl(client, ioctl_client, arg);
        case USBDEVFS_SUBMITURB: return SubmitUrb(client, arg);
        case USBDEVFS_REAPURBNDELAY: return ReapUrb(client, arg, false);
        case USBDEVFS_REAPURB: return ReapUrb(client, arg, true);
        case USBDEVFS_DISCARDURB: return DiscardUrb(client, arg);
        default: Trace("ioctl 0x%lx: not emulated (ENOTTY)", request); return {-1, ENOTTY};
    }
}

}  // namespace velk::emu::detail
