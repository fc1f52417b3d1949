#pragma once

// The emulator's USB core: one DeviceCore per plugged device answers the usbdevfs ioctls that
// umockdev forwards from the device node, keeps the URBs the host submitted, and drives the model.
// The BusCore owns the umockdev testbed and places devices in the mocked /sys and /dev.

#include <umockdev.h>

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "executor.hpp"
#include "velk/emu/bus.hpp"

namespace velk::emu::detail {

class BusCore;
class DeviceCore;

// One submitted transfer (a usbdevfs URB, or a synchronous control request).
struct Urb {
    enum class State : std::uint8_t { Queued, Held, Scheduled, Completed };

    std::uint64_t id = 0;
    struct Client* client = nullptr;
    std::uint64_t key = 0;        // client address of the usbdevfs_urb
    usbdevfs_urb* urb = nullptr;  // client memory (direct) or the local copy (copy mode)
    std::uint8_t* buffer = nullptr;
    std::size_t length = 0;
    UMockdevIoctlData* urb_data = nullptr;  // copy mode: our reference to the resolved URB
    std::uint8_t endpoint = 0;
    EventKind kind = EventKind::Bulk;
    Setup setup;  // control
    std::uint64_t journal_seq = 0;
    std::optional<Fault> fault;
    State state = State::Queued;
    std::size_t held_bytes = 0;  // Timeout: bytes delivered before the device went silent
    bool cancelled = false;
    // Outcome, written into the usbdevfs_urb when the host reaps it (on umockdev's worker, so that
    // copy mode never touches umockdev's buffers from another thread).
    int done_status = 0;
    std::size_t done_actual = 0;

    // Synchronous USBDEVFS_CONTROL: the ioctl completes when the request does.
    bool sync = false;
    UMockdevIoctlClient* sync_client = nullptr;  // referenced
    std::vector<std::uint8_t> sync_buffer;       // setup + data stage
    std::uint8_t* sync_user_data = nullptr;      // where IN data goes back to
};

struct Client {
    UMockdevIoctlClient* ioctl_client = nullptr;  // referenced
    gulong notify_handler = 0;
    std::unordered_map<std::uint64_t, std::unique_ptr<Urb>> urbs;
    std::deque<Urb*> completed;
    std::set<int> claimed;
    // A blocking USBDEVFS_REAPURB waiting for a completion.
    bool reap_waiting = false;
};

struct EndpointState {
    EndpointSpec spec;
    int interface = -1;         // -1: endpoint 0
    bool halted = false;        // the device's halt feature (GET_STATUS)
    bool queue_halted = false;  // the host stopped the queue after a stall
    std::deque<Urb*> queue;     // submitted, not completed, in order
};

struct FaultSlot {
    FaultId id = 0;
    Fault fault;
    unsigned skip_left = 0;
    unsigned remaining = 0;
    unsigned hits = 0;
};

class DeviceCore {
public:
    DeviceCore(std::weak_ptr<BusCore> bus, std::shared_ptr<Model> model, std::uint8_t bus_number, std::uint8_t port,
               std::uint8_t address, bool copy_mode);
    ~DeviceCore();

    // Identity (fixed).
    std::uint8_t bus_number;
    std::uint8_t port;
    std::uint8_t address;
    std::string node_path;  // /dev/bus/usb/BBB/DDD
    std::string sys_name;   // B-P
    std::string sys_path;   // /sys/devices/usbB/B-P
    std::shared_ptr<Model> model;

    // Plugging (called by the bus).
    void Prepare(const std::string& root_dir);  // pty and device node
    UMockdevIoctlBase* Handler() const noexcept { return handler_; }
    bool handler_attached = false;  // attached to the testbed (the bus's testbed lock guards it)
    std::string SysfsRecord() const;
    void MarkPlugged(const std::shared_ptr<Device>& self);
    // Unplugging in two steps, so that the bus announces the removal before the host can see it in
    // any other way (a failed transfer, a hung-up node): a host that reacts by closing its udev
    // monitor while umockdev still sends to it aborts the process. BeginDisconnect waits for the
    // ioctls being handled, marks the device gone and holds new ioctls back until
    // FinishDisconnect, which ends every pending transfer with -ESHUTDOWN and hangs up the node.
    // BeginDisconnect is false when the device was not plugged. Never called from inside an ioctl
    // of the device (unplugs asked for by the model or a fault are posted to the executor).
    bool BeginDisconnect();
    void FinishDisconnect();
    bool Disconnect();
    bool HasClients() const;
    // Drops the umockdev handler and every client reference (bus teardown, testbed gone).
    void Release();

    // Public API behind velk::emu::Device.
    bool IsPlugged() const;
    int ActiveConfiguration() const;
    int AlternateSetting(int interface) const;
    bool IsClaimed(int interface) const;
    bool IsHalted(std::uint8_t endpoint) const;
    std::size_t OpenHandles() const;
    std::size_t PendingTransfers(std::uint8_t endpoint) const;
    FaultId AddFault(const Fault& fault);
    bool RemoveFault(FaultId id);
    void ClearFaults();
    unsigned FaultHits(FaultId id) const;
    Journal& GetJournal() noexcept { return journal_; }
    void Halt(std::uint8_t endpoint);
    void Wake(std::uint8_t endpoint);
    std::weak_ptr<BusCore> Bus() const { return bus_; }
    // Runs `task` on the bus's timer thread after `delay` (dropped when the bus is gone).
    void Post(std::function<void()> task, std::chrono::microseconds delay = std::chrono::microseconds{0}) const;
    // Runs `task` on umockdev's worker thread after `delay`, where every model callback and every
    // access to the host's URB memory happens (dropped before the first host request arrived, when
    // there is nothing to run yet, and after release).
    bool PostToWorker(std::function<void()> task, std::chrono::microseconds delay = std::chrono::microseconds{0});

    static bool InModelCallback() noexcept;

private:
    struct IoctlResult {
        long result = 0;
        int error = 0;
        bool deferred = false;  // completed later through umockdev_ioctl_client_complete
    };

    // What GLib callbacks hold instead of the core itself: a callback runs with the anchor locked
    // and only while `core` is set, so Release() (which clears it) never races a callback that
    // is about to run on umockdev's worker while the core is being destroyed.
    struct Anchor {
        std::recursive_mutex mutex;
        DeviceCore* core = nullptr;
    };
    // The data of a GLib callback: a share of the anchor and a count of finished calls. GLib
    // frees it on whichever thread drops the last reference, ordered by GLib's own atomics that
    // ThreadSanitizer cannot see; the free acquires what every finished call released.
    struct AnchorRef {
        std::shared_ptr<Anchor> anchor;
        std::atomic<unsigned> calls{0};
    };
    gpointer NewAnchorRef() const;  // an AnchorRef on the heap, freed by FreeAnchorRef
    static void FreeAnchorRef(gpointer data);
    static void FreeAnchorClosure(gpointer data, GClosure*);

    static gboolean OnIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnClientConnectedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static void OnClientNotifyThunk(GObject* object, GParamSpec*, gpointer self);

    IoctlResult HandleIoctl(UMockdevIoctlClient* ioctl_client, unsigned long request, UMockdevIoctlData* arg);
    IoctlResult Dispatch(Client& client, UMockdevIoctlClient* ioctl_client, unsigned long request,
                         UMockdevIoctlData* arg);
    Client& ClientFor(UMockdevIoctlClient* ioctl_client);
    void DropClient(UMockdevIoctlClient* ioctl_client);
    // umockdev does not tell when a client closes the node: the worker looks at its clients while
    // any is connected, and forgets those that closed.
    void SweepClients();
    void CaptureWorker();  // called on the worker: remembers its main context
    void EnsureSweeping();
    static gboolean OnSweepThunk(gpointer self);

    template <class T>
    T* Resolve(UMockdevIoctlData* arg);
    std::uint8_t* ResolveAt(UMockdevIoctlData* parent, std::size_t offset, std::size_t length, std::uint8_t* direct);

    IoctlResult SubmitUrb(Client& client, UMockdevIoctlData* arg);
    IoctlResult ReapUrb(Client& client, UMockdevIoctlData* arg, bool wait);
    IoctlResult DiscardUrb(Client& client, UMockdevIoctlData* arg);
    IoctlResult SyncControl(Client& client, UMockdevIoctlClient* ioctl_client, UMockdevIoctlData* arg);
    IoctlResult SetConfiguration(int value);
    IoctlResult ClaimInterface(Client& client, int interface, EventKind kind);
    IoctlResult ReleaseInterface(Client& client, int interface);
    IoctlResult SetInterface(Client& client, int interface, int alternate);
    IoctlResult ClearHalt(std::uint8_t endpoint);
    IoctlResult ResetDevice();

    // Endpoint table of the active configuration and alternate settings.
    void RebuildEndpoints();
    EndpointState* FindEndpoint(std::uint8_t address);
    const InterfaceSpec* FindInterface(int number, int alternate) const;
    std::optional<Fault> TakeFault(Fault::Target target, const Setup* setup, std::uint8_t endpoint,
                                   unsigned long ioctl);

    // Transfers.
    void Service(std::uint8_t endpoint);
    bool ProcessFront(EndpointState& ep, Urb& urb);  // false: the queue waits
    Reply RunControl(Urb& urb, std::span<std::uint8_t> data);
    // The model's answer to the front URB: control requests see the whole data stage, bulk and
    // interrupt transfers the first `limit` bytes.
    Reply AskModel(Urb& urb, bool control, bool in, std::span<std::uint8_t> data, std::size_t limit);
    Reply CoreStandardRequest(const Setup& setup, std::span<std::uint8_t> data);
    void Finish(EndpointState& ep, Urb& urb, const Reply& reply, std::size_t limit);
    void Schedule(Urb& urb, std::chrono::microseconds delay, int status, std::size_t actual);
    void Complete(Urb& urb, int status, std::size_t actual);
    void RemoveFromQueue(Urb& urb);
    void ScheduleUnplug(std::chrono::microseconds delay);
    void UpdateGate();
    void Trace(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    std::weak_ptr<BusCore> bus_;
    const bool copy_mode_;
    std::weak_ptr<Device> self_;

    UMockdevIoctlBase* handler_ = nullptr;
    gulong ioctl_signal_ = 0;
    gulong connect_signal_ = 0;
    GMainContext* worker_context_ = nullptr;  // umockdev's worker (seen from its callbacks)
    GSource* sweep_source_ = nullptr;
    std::set<std::uint8_t> wake_pending_;
    int pty_master_ = -1;
    int pty_slave_ = -1;
    std::string pty_name_;
    std::string node_file_;  // the node in the testbed (a symlink to the pty slave)

    // Holds ioctls back between BeginDisconnect and FinishDisconnect.
    void OpenFence();
    std::mutex fence_mutex_;
    std::condition_variable fence_cv_;
    bool fence_closed_ = false;
    int ioctls_running_ = 0;

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<Anchor> anchor_ = std::make_shared<Anchor>();
    bool plugged_ = false;
    bool released_ = false;
    int configuration_ = 0;
    std::map<int, int> alternates_;
    std::map<std::uint8_t, EndpointState> endpoints_;
    std::unordered_map<UMockdevIoctlClient*, std::unique_ptr<Client>> clients_;
    std::unordered_map<std::uint64_t, Urb*> urbs_by_id_;
    std::uint64_t next_urb_id_ = 1;
    std::size_t completed_total_ = 0;
    bool gate_open_ = true;
    std::vector<FaultSlot> faults_;
    FaultId next_fault_id_ = 1;
    Journal journal_;
    std::vector<std::uint8_t> device_descriptor_;
    std::vector<std::uint8_t> config_descriptor_;
    DeviceSpec spec_;
};

class BusCore : public std::enable_shared_from_this<BusCore> {
public:
    explicit BusCore(const BusOptions& options);
    ~BusCore();
    void Shutdown();

    std::shared_ptr<Device> Plug(std::shared_ptr<Model> model, PlugOptions options);
    void Unplug(Device& device);
    // Unplugs the device and runs `then` (which plugs its successor) before the host can tell
    // that the device has gone; returns what `then` returned.
    std::shared_ptr<Device> Unplug(Device& device, const std::function<std::shared_ptr<Device>()>& then);
    std::vector<std::shared_ptr<Device>> Devices() const;
    void SetAttribute(const std::string& sys_path, const char* name, const std::string& value);

    Executor& executor() noexcept { return executor_; }

private:
    std::uint8_t PickAddress(std::uint8_t bus_number, std::uint8_t wanted);
    std::uint8_t PickPort(std::uint8_t bus_number, std::uint8_t wanted) const;

    void ReleaseAddress(const std::shared_ptr<Device>& retired);

    const bool copy_mode_;
    bool shut_down_ = false;
    UMockdevTestbed* testbed_ = nullptr;
    std::string root_dir_;
    std::mutex testbed_mutex_;  // umockdev's testbed calls are not thread-safe
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Device>> plugged_;
    std::vector<std::shared_ptr<Device>> retired_;  // unplugged; may still have open handles
    std::map<std::uint8_t, std::uint8_t> next_address_;
    Executor executor_;
};

}  // namespace velk::emu::detail
