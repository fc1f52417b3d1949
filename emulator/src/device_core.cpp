#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core.hpp"

namespace velk::emu::detail {
namespace {

thread_local int g_model_depth = 0;

// Marks the model callbacks made by this thread (device methods called from them defer what they
// cannot do in place).
struct InModel {
    InModel() { ++g_model_depth; }
    ~InModel() { --g_model_depth; }
    InModel(const InModel&) = delete;
    InModel& operator=(const InModel&) = delete;
};

bool TraceEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VELK_EMU_TRACE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

constexpr std::uint32_t kCapabilities =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

int KernelSpeed(Speed speed) {
    switch (speed) {
        case Speed::Full: return 2;   // USB_SPEED_FULL
        case Speed::High: return 3;   // USB_SPEED_HIGH
        case Speed::Super: return 5;  // USB_SPEED_SUPER
    }
    return 3;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

}  // namespace

bool DeviceCore::InModelCallback() noexcept { return g_model_depth > 0; }

namespace {

// A task for umockdev's worker, run by a GSource at its ready time. GLib may finalize its source on the posting thread after the
// worker ran it; `ran` orders the worker's use before that free (GLib's own ordering is invisible
// to ThreadSanitizer).
struct Task {
    std::function<void()> fn;
    std::atomic<bool> ran{false};
};

struct TaskSource {
    GSource base;
    Task* task;
};

gboolean TaskDispatch(GSource* source, GSourceFunc, gpointer) {
    Task* task = reinterpret_cast<TaskSource*>(source)->task;
    try {
        task->fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velk-emu: a worker task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "velk-emu: a worker task failed\n");
    }
    task->fn = nullptr;  // what it captured goes on the worker
    task->ran.store(true, std::memory_order_release);
    return G_SOURCE_REMOVE;
}

void TaskFinalize(GSource* source) {
    auto* t = reinterpret_cast<TaskSource*>(source);
    (void)t->task->ran.load(std::memory_order_acquire);
    delete t->task;
    t->task = nullptr;
}

GSourceFuncs g_task_funcs = {nullptr, nullptr, TaskDispatch, TaskFinalize, nullptr, nullptr};

}  // namespace

bool DeviceCore::PostToWorker(std::function<void()> task, std::chrono::microseconds delay) {
    GMainContext* context;
    {
        std::lock_guard lock(mutex_);
        if (released_ || !worker_context_) return false;
        context = g_main_context_ref(worker_context_);
    }
    GSource* source = g_source_new(&g_task_funcs, sizeof(TaskSource));
    reinterpret_cast<TaskSource*>(source)->task = new Task{std::move(task)};
    g_source_set_ready_time(source, delay.count() > 0 ? g_get_monotonic_time() + delay.count() : 0);
    g_source_attach(source, context);
    g_source_unref(source);
    g_main_context_unref(context);
    return true;
}

void DeviceCore::Post(std::function<void()> task, std::chrono::microseconds delay) const {
    if (auto bus = bus_.lock()) bus->executor().Post(std::move(task), delay);
}

DeviceCore::DeviceCore(std::weak_ptr<BusCore> bus, std::shared_ptr<Model> model_in,
                       std::uint8_t bus_number_in, std::uint8_t port_in, std::uint8_t address_in,
                       bool copy_mode)
    : bus_number(bus_number_in),
      port(port_in),
      address(address_in),
      model(std::move(model_in)),
      bus_(std::move(bus)),
      copy_mode_(copy_mode) {
    node_path = Printf("/dev/bus/usb/%03u/%03u", bus_number, address);
    sys_name = Printf("%u-%u", bus_number, port);
    sys_path = Printf("/sys/devices/usb%u/%s", bus_number, sys_name.c_str());
    spec_ = model->Spec();
    device_descriptor_ = model->DeviceDescriptor();
    config_descriptor_ = model->ConfigDescriptor();
    if (device_descriptor_.size() < 18)
        throw std::invalid_argument("velk::emu: a device descriptor needs 18 bytes");
    configuration_ = spec_.configuration_value;
    RebuildEndpoints();
    anchor_->core = this;
}

gpointer DeviceCore::NewAnchorRef() const { return new AnchorRef{anchor_}; }

void DeviceCore::FreeAnchorRef(gpointer data) {
    auto* ref = static_cast<AnchorRef*>(data);
    (void)ref->calls.load(std::memory_order_acquire);
    delete ref;
}

void DeviceCore::FreeAnchorClosure(gpointer data, GClosure*) { FreeAnchorRef(data); }

namespace {
// Runs `body(core)` with the anchor held while the core is alive; `otherwise` when it is gone.
template <class Ref, class Body, class R>
R WithCore(gpointer data, Body body, R otherwise) {
    Ref& ref = *static_cast<Ref*>(data);
    struct Finished {
        Ref& ref;
        ~Finished() { ref.calls.fetch_add(1, std::memory_order_release); }
    } finished{ref};
    std::lock_guard lock(ref.anchor->mutex);
    if (ref.anchor->core == nullptr) return otherwise;
    return body(ref.anchor->core);
}
}  // namespace

DeviceCore::~DeviceCore() {
    Release();
    if (pty_slave_ >= 0) ::close(pty_slave_);
    if (pty_master_ >= 0) ::close(pty_master_);
}

void DeviceCore::Prepare(const std::string& root_dir) {
    // The node is a pty slave rather than a plain file: poll() on it then blocks until a URB can be
    // reaped (output flow control gates POLLOUT), and closing the master at unplug hangs it up, so
    // libusb sees POLLERR as it would from the kernel.
    pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0)
        throw std::runtime_error(std::string("velk::emu: cannot create a pty: ") +
                                 std::strerror(errno));
    char name[128];
    if (::ptsname_r(pty_master_, name, sizeof name) != 0)
        throw std::runtime_error("velk::emu: ptsname failed");
    pty_name_ = name;
    pty_slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_slave_ < 0)
        throw std::runtime_error(std::string("velk::emu: cannot open ") + name + ": " +
                                 std::strerror(errno));
    termios tio{};
    if (::tcgetattr(pty_slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(pty_slave_, TCSANOW, &tio);
    }
    gate_open_ = true;
    UpdateGate();  // closed: nothing to reap yet

    node_file_ = root_dir + node_path;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(node_file_).parent_path(), ec);
    ::unlink(node_file_.c_str());
    if (::symlink(pty_name_.c_str(), node_file_.c_str()) != 0)
        throw std::runtime_error("velk::emu: cannot create " + node_file_ + ": " +
                                 std::strerror(errno));

    handler_ = umockdev_ioctl_base_new();
    ioctl_signal_ = g_signal_connect_data(handler_, "handle-ioctl", G_CALLBACK(OnIoctlThunk), NewAnchorRef(),
                                          FreeAnchorClosure, GConnectFlags{});
    connect_signal_ =
        g_signal_connect_data(handler_, "client-connected", G_CALLBACK(OnClientConnectedThunk), NewAnchorRef(),
                              FreeAnchorClosure, GConnectFlags{});
}

std::string DeviceCore::SysfsRecord() const {
    std::string r;
    r += "P: /devices/usb" + std::to_string(bus_number) + "/" + sys_name + "\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DEVTYPE=usb_device\n";
    r += "E: DEVNAME=" + node_path + "\n";
    r += Printf("E: BUSNUM=%03u\nE: DEVNUM=%03u\n", bus_number, address);
    r += Printf("E: PRODUCT=%x/%x/%x\n", spec_.vendor_id, spec_.product_id, spec_.bcd_device);
    r += Printf("E: MAJOR=189\nE: MINOR=%u\n", (bus_number - 1u) * 128u + (address - 1u));
    r += Printf("A: busnum=%u\\n\nA: devnum=%u\\n\n", bus_number, address);
    r += Printf("A: speed=%d\\n\n", SpeedMbps(spec_.speed));
    r += Printf("A: bConfigurationValue=%d\\n\n", configuration_);
    r += Printf("A: bNumConfigurations=1\\n\nA: bMaxPacketSize0=%u\\n\n",
                MaxPacketSize0(spec_));
    r += Printf("A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n",
                spec_.vendor_id, spec_.product_id, spec_.bcd_device);
    r += Printf("A: version=%2x.%02x\\n\n", BcdUsb(spec_) >> 8, BcdUsb(spec_) & 0xFF);
    if (!spec_.manufacturer.empty()) r += "A: manufacturer=" + Escape(spec_.manufacturer) + "\\n\n";
    if (!spec_.product.empty()) r += "A: product=" + Escape(spec_.product) + "\\n\n";
    if (!spec_.serial.empty()) r += "A: serial=" + Escape(spec_.serial) + "\\n\n";
    std::vector<std::uint8_t> all = device_descriptor_;
    all.insert(all.end(), config_descriptor_.begin(), config_descriptor_.end());
    r += "H: descriptors=" + Hex(all) + "\n";
    return r;
}

void DeviceCore::MarkPlugged(const std::shared_ptr<Device>& self) {
    std::lock_guard lock(mutex_);
    self_ = self;
    plugged_ = true;
}

bool DeviceCore::BeginDisconnect() {
    {
        std::unique_lock fence(fence_mutex_);
        if (fence_closed_) return false;  // another thread is unplugging it
        fence_closed_ = true;
        fence_cv_.wait(fence, [&] { return ioctls_running_ == 0; });
    }
    std::lock_guard lock(mutex_);
    if (!plugged_) {
        OpenFence();
        return false;
    }
    plugged_ = false;
    Trace("unplugged");
    return true;
}

void DeviceCore::FinishDisconnect() {
    {
        std::lock_guard lock(mutex_);
        // Everything in flight ends as the kernel ends it when the device goes away.
        std::vector<Urb*> pending;
        for (auto& [ptr, client] : clients_)
            for (auto& [key, urb] : client->urbs)
                if (urb->state != Urb::State::Completed) pending.push_back(urb.get());
        std::sort(pending.begin(), pending.end(), [](Urb* a, Urb* b) { return a->id < b->id; });
        for (Urb* u : pending) {
            RemoveFromQueue(*u);
            Complete(*u, -ESHUTDOWN, u->state == Urb::State::Held ? u->held_bytes : 0);
        }
        // Blocking reaps with nothing left get ENODEV.
        for (auto& [ptr, client] : clients_) {
            if (client->reap_waiting && client->completed.empty()) {
                client->reap_waiting = false;
                umockdev_ioctl_client_complete(client->ioctl_client, -1, ENODEV);
            }
        }
        // Hang up the node: open handles get POLLERR.
        if (pty_slave_ >= 0) {
            ::close(pty_slave_);
            pty_slave_ = -1;
        }
        if (pty_master_ >= 0) {
            ::close(pty_master_);
            pty_master_ = -1;
        }
        if (!node_file_.empty()) ::unlink(node_file_.c_str());
    }
    OpenFence();
}

void DeviceCore::OpenFence() {
    std::lock_guard fence(fence_mutex_);
    fence_closed_ = false;
    fence_cv_.notify_all();
}

bool DeviceCore::Disconnect() {
    if (!BeginDisconnect()) return false;
    FinishDisconnect();
    return true;
}

bool DeviceCore::HasClients() const {
    std::lock_guard lock(mutex_);
    return !clients_.empty();
}

void DeviceCore::Release() {
    {
        // After this no callback runs on this core, and none is running on another thread.
        std::lock_guard anchor(anchor_->mutex);
        anchor_->core = nullptr;
    }
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    if (sweep_source_) {
        if (!g_source_is_destroyed(sweep_source_)) g_source_destroy(sweep_source_);
        g_source_unref(sweep_source_);
        sweep_source_ = nullptr;
    }
    if (worker_context_) {
        g_main_context_unref(worker_context_);
        worker_context_ = nullptr;
    }
    if (handler_) {
        if (ioctl_signal_) g_signal_handler_disconnect(handler_, ioctl_signal_);
        if (connect_signal_) g_signal_handler_disconnect(handler_, connect_signal_);
        g_object_unref(handler_);
        handler_ = nullptr;
    }
    for (auto& [ptr, client] : clients_) {
        for (auto& [key, urb] : client->urbs) {
            if (urb->urb_data) g_object_unref(urb->urb_data);
            if (urb->sync_client) g_object_unref(urb->sync_client);
        }
        if (client->notify_handler)
            g_signal_handler_disconnect(client->ioctl_client, client->notify_handler);
        g_object_unref(client->ioctl_client);
    }
    clients_.clear();
    urbs_by_id_.clear();
    completed_total_ = 0;
    for (auto& [a, ep] : endpoints_) ep.queue.clear();
}

// --- State queries ---

bool DeviceCore::IsPlugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

int DeviceCore::ActiveConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

int DeviceCore::AlternateSetting(int interface) const {
    std::lock_guard lock(mutex_);
    auto it = alternates_.find(interface);
    return it == alternates_.end() ? 0 : it->second;
}

bool DeviceCore::IsClaimed(int interface) const {
    std::lock_guard lock(mutex_);
    for (auto& [ptr, client] : clients_)
        if (client->claimed.count(interface)) return true;
    return false;
}

bool DeviceCore::IsHalted(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

std::size_t DeviceCore::OpenHandles() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

std::size_t DeviceCore::PendingTransfers(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.queue.size();
}

// --- Faults ---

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
    auto it = std::find_if(faults_.begin(), faults_.end(),
                           [id](const FaultSlot& s) { return s.id == id; });
    if (it == faults_.end()) return false;
    faults_.erase(it);
    return true;
}

void DeviceCore::ClearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

unsigned DeviceCore::FaultHits(FaultId id) const {
    std::lock_guard lock(mutex_);
    for (const auto& s : faults_)
        if (s.id == id) return s.hits;
    return 0;
}

std::optional<Fault> DeviceCore::TakeFault(Fault::Target target, const Setup* setup,
                                           std::uint8_t endpoint, unsigned long ioctl) {
    for (auto& slot : faults_) {
        if (slot.remaining == 0) continue;
        const Fault& f = slot.fault;
        bool match = false;
        switch (f.target) {
            case Fault::Target::Request:
                match = target == Fault::Target::Request && setup && f.request.Matches(*setup);
                break;
            case Fault::Target::Endpoint:
                match = (target == Fault::Target::Endpoint || target == Fault::Target::Request) &&
                        f.endpoint == endpoint;
                break;
            case Fault::Target::Ioctl:
                match = target == Fault::Target::Ioctl && f.ioctl == ioctl;
                break;
        }
        if (!match) continue;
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

// --- Endpoints ---

const InterfaceSpec* DeviceCore::FindInterface(int number, int alternate) const {
    for (const auto& i : spec_.interfaces)
        if (i.number == number && i.alternate == alternate) return &i;
    return nullptr;
}

void DeviceCore::RebuildEndpoints() {
    std::map<std::uint8_t, EndpointState> next;
    EndpointState ep0;
    ep0.spec.address = 0;
    ep0.spec.type = TransferType::Control;
    ep0.spec.max_packet_size = MaxPacketSize0(spec_);
    next.emplace(0, std::move(ep0));
    if (configuration_ > 0) {
        std::set<int> numbers;
        for (const auto& i : spec_.interfaces) numbers.insert(i.number);
        for (int n : numbers) {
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
            it->second.queue = std::move(old.queue);
        } else {
            std::deque<Urb*> doomed = std::move(old.queue);
            for (Urb* u : doomed) Complete(*u, -ESHUTDOWN, 0);
        }
    }
    endpoints_ = std::move(next);
}

EndpointState* DeviceCore::FindEndpoint(std::uint8_t address) {
    if ((address & 0x7F) == 0) address = 0;
    auto it = endpoints_.find(address);
    return it == endpoints_.end() ? nullptr : &it->second;
}

void DeviceCore::Halt(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    if (EndpointState* ep = FindEndpoint(endpoint); ep && endpoint != 0) ep->halted = true;
}

void DeviceCore::Wake(std::uint8_t endpoint) {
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
            core.wake_pending_.erase(endpoint);
            if (core.plugged_) core.Service(endpoint);
        }
    });
    if (!posted) {
        // No host request yet: nothing waits for the endpoint.
        std::lock_guard lock(mutex_);
        wake_pending_.erase(endpoint);
    }
}

// --- umockdev callbacks (worker thread) ---

gboolean DeviceCore::OnIoctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return WithCore<AnchorRef>(
        self,
        [client](DeviceCore* core) -> gboolean {
            const unsigned long request = umockdev_ioctl_client_get_request(client);
            UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
            IoctlResult r = core->HandleIoctl(client, request, arg);
            if (!r.deferred) umockdev_ioctl_client_complete(client, r.result, r.error);
            return TRUE;
        },
        gboolean{FALSE});
}

void DeviceCore::OnClientConnectedThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                        gpointer self) {
    WithCore<AnchorRef>(
        self,
        [client](DeviceCore* core) {
            std::lock_guard lock(core->mutex_);
            if (core->released_) return 0;
            if (!core->worker_context_) core->CaptureWorker();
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
            g_source_unref(core->sweep_source_);
            core->sweep_source_ = nullptr;
            return G_SOURCE_REMOVE;
        },
        gboolean{G_SOURCE_REMOVE});
}

void DeviceCore::CaptureWorker() {
    worker_context_ = g_main_context_ref_thread_default();
}

void DeviceCore::SweepClients() {
    std::vector<UMockdevIoctlClient*> gone;
    for (auto& [ptr, client] : clients_)
        if (!umockdev_ioctl_client_get_connected(ptr)) gone.push_back(ptr);
    for (auto* c : gone) DropClient(c);
}

void DeviceCore::EnsureSweeping() {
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
            if (!umockdev_ioctl_client_get_connected(client)) core->DropClient(client);
            return 0;
        },
        0);
}

Client& DeviceCore::ClientFor(UMockdevIoctlClient* ioctl_client) {
    auto it = clients_.find(ioctl_client);
    if (it != clients_.end()) return *it->second;
    auto c = std::make_unique<Client>();
    c->ioctl_client = ioctl_client;
    g_object_ref(ioctl_client);
    c->notify_handler = g_signal_connect_data(ioctl_client, "notify::connected", G_CALLBACK(OnClientNotifyThunk),
                                              NewAnchorRef(), FreeAnchorClosure, GConnectFlags{});
    Client& ref = *c;
    clients_.emplace(ioctl_client, std::move(c));
    Trace("handle opened (%zu open)", clients_.size());
    return ref;
}

void DeviceCore::DropClient(UMockdevIoctlClient* ioctl_client) {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(ioctl_client);
    if (it == clients_.end()) return;
    std::unique_ptr<Client> client = std::move(it->second);
    clients_.erase(it);
    // The host closed the node: its URBs are gone without a word (their memory is no longer ours).
    std::set<std::uint8_t> touched;
    for (auto& [key, urb] : client->urbs) {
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
        urbs_by_id_.erase(urb->id);
        if (urb->urb_data) g_object_unref(urb->urb_data);
        if (urb->sync_client) g_object_unref(urb->sync_client);
    }
    completed_total_ -= client->completed.size();
    g_signal_handler_disconnect(ioctl_client, client->notify_handler);
    g_object_unref(ioctl_client);
    Trace("handle closed (%zu open)", clients_.size());
    UpdateGate();
    if (plugged_)
        for (auto ep : touched) Service(ep);
}

template <class T>
T* DeviceCore::Resolve(UMockdevIoctlData* arg) {
    if (!copy_mode_) return *reinterpret_cast<T**>(arg->data);
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
    if (error) g_error_free(error);
    if (!d) return nullptr;
    T* p = reinterpret_cast<T*>(d->data);
    g_object_unref(d);  // the argument keeps it until the ioctl completes
    return p;
}

std::uint8_t* DeviceCore::ResolveAt(UMockdevIoctlData* parent, std::size_t offset,
                                    std::size_t length, std::uint8_t* direct) {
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

DeviceCore::IoctlResult DeviceCore::HandleIoctl(UMockdevIoctlClient* ioctl_client,
                                                unsigned long request, UMockdevIoctlData* arg) {
    {
        std::unique_lock fence(fence_mutex_);
        fence_cv_.wait(fence, [&] { return !fence_closed_; });
        ++ioctls_running_;
    }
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

DeviceCore::IoctlResult DeviceCore::Dispatch(Client& client, UMockdevIoctlClient* ioctl_client,
                                             unsigned long request, UMockdevIoctlData* arg) {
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
        case USBDEVFS_GET_SPEED:
            return {KernelSpeed(spec_.speed), 0};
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
            return ClaimInterface(client, static_cast<int>(dc->interface),
                                  EventKind::ClaimInterface);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            auto* value = Resolve<unsigned int>(arg);
            if (!value) return {-1, EFAULT};
            return ReleaseInterface(client, static_cast<int>(*value));
        }
        case USBDEVFS_SETINTERFACE: {
            auto* si = Resolve<usbdevfs_setinterface>(arg);
            if (!si) return {-1, EFAULT};
            return SetInterface(client, static_cast<int>(si->interface),
                                static_cast<int>(si->altsetting));
        }
        case USBDEVFS_CLEAR_HALT: {
            auto* value = Resolve<unsigned int>(arg);
            if (!value) return {-1, EFAULT};
            return ClearHalt(static_cast<std::uint8_t>(*value));
        }
        case USBDEVFS_RESET:
            return ResetDevice();
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            return {-1, ENODATA};  // no kernel driver is bound to the interfaces
        case USBDEVFS_CONTROL:
            return SyncControl(client, ioctl_client, arg);
        case USBDEVFS_SUBMITURB:
            return SubmitUrb(client, arg);
        case USBDEVFS_REAPURBNDELAY:
            return ReapUrb(client, arg, false);
        case USBDEVFS_REAPURB:
            return ReapUrb(client, arg, true);
        case USBDEVFS_DISCARDURB:
            return DiscardUrb(client, arg);
        default:
            Trace("ioctl 0x%lx: not emulated (ENOTTY)", request);
            return {-1, ENOTTY};
    }
}

// --- State requests ---

DeviceCore::IoctlResult DeviceCore::SetConfiguration(int value) {
    JournalEntry e;
    e.kind = EventKind::SetConfiguration;
    e.value = value;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
    int error = 0;
    if (value > 0 && value != spec_.configuration_value) error = EINVAL;
    if (!error)
        for (auto& [ptr, client] : clients_)
            if (!client->claimed.empty()) error = EBUSY;
    e.status = -error;
    journal_.Add(e);
    if (error) return {-1, error};
    configuration_ = value > 0 ? value : 0;
    alternates_.clear();
    for (auto& [addr, ep] : endpoints_) {
        ep.halted = false;
        ep.queue_halted = false;
    }
    RebuildEndpoints();
    if (auto bus = bus_.lock())
        bus->SetAttribute(sys_path, "bConfigurationValue",
                          configuration_ > 0 ? std::to_string(configuration_) + "\n" : "");
    {
        InModel in;
        model->OnSetConfiguration(configuration_);
    }
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::ClaimInterface(Client& client, int interface, EventKind kind) {
    int error = 0;
    bool exists = false;
    if (configuration_ > 0)
        for (const auto& i : spec_.interfaces) exists = exists || i.number == interface;
    if (!exists) error = ENOENT;
    if (!error)
        for (auto& [ptr, other] : clients_)
            if (other.get() != &client && other->claimed.count(interface)) error = EBUSY;
    JournalEntry e;
    e.kind = kind;
    e.value = interface;
    e.status = -error;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
    journal_.Add(e);
    if (error) return {-1, error};
    client.claimed.insert(interface);
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::ReleaseInterface(Client& client, int interface) {
    const int error = client.claimed.count(interface) ? 0 : EINVAL;
    JournalEntry e;
    e.kind = EventKind::ReleaseInterface;
    e.value = interface;
    e.status = -error;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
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
    JournalEntry e;
    e.kind = EventKind::SetInterface;
    e.value = interface;
    e.alternate = alternate;
    e.status = -error;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
    journal_.Add(e);
    if (error) return {-1, error};
    client.claimed.insert(interface);
    alternates_[interface] = alternate;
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
    JournalEntry e;
    e.kind = EventKind::ClearHalt;
    e.endpoint = endpoint;
    e.status = -error;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
    journal_.Add(e);
    if (error) return {-1, error};
    ep->halted = false;
    ep->queue_halted = false;
    {
        InModel in;
        model->OnClearHalt(endpoint);
    }
    Service(ep->spec.address);
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::ResetDevice() {
    JournalEntry e;
    e.kind = EventKind::Reset;
    e.completed = true;
    e.submitted = e.finished = std::chrono::steady_clock::now();
    journal_.Add(e);
    for (auto& [addr, ep] : endpoints_) {
        ep.halted = false;
        ep.queue_halted = false;
    }
    {
        InModel in;
        model->OnReset();
    }
    for (auto& [addr, ep] : endpoints_) Service(addr);
    return {0, 0};
}

// --- Transfers ---

DeviceCore::IoctlResult DeviceCore::SubmitUrb(Client& client, UMockdevIoctlData* arg) {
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
    auto fail = [&](int error) -> IoctlResult {
        if (urb_data) g_object_unref(urb_data);
        return {-1, error};
    };
    if (client.urbs.count(key)) return fail(EINVAL);  // already in flight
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
        default:
            return fail(EINVAL);  // isochronous transfers are not emulated
    }
    // The direction bit of the URB selects the endpoint for bulk and interrupt transfers.
    if (kind != EventKind::Control && urb->endpoint != ep->spec.address) return fail(ENOENT);
    if (kind == EventKind::Control && length < 8) return fail(EINVAL);

    std::uint8_t* buffer = nullptr;
    if (length > 0) {
        buffer = ResolveAt(urb_data, offsetof(usbdevfs_urb, buffer), length,
                           static_cast<std::uint8_t*>(urb->buffer));
        if (!buffer) return fail(EFAULT);
    }
    Setup setup;
    if (kind == EventKind::Control) {
        setup = Setup::FromBytes(buffer);
        if (setup.wLength > length - 8) return fail(EINVAL);
    } else if (ep->interface >= 0 && !client.claimed.count(ep->interface)) {
        // As usbfs does: claim the interface on first use, unless another handle holds it.
        for (auto& [ptr, other] : clients_)
            if (other.get() != &client && other->claimed.count(ep->interface)) return fail(EBUSY);
        client.claimed.insert(ep->interface);
    }

    const Fault::Target target =
        kind == EventKind::Control ? Fault::Target::Request : Fault::Target::Endpoint;
    std::optional<Fault> fault = TakeFault(target, kind == EventKind::Control ? &setup : nullptr,
                                           ep->spec.address, 0);

    JournalEntry e;
    e.kind = kind;
    e.endpoint = ep->spec.address;
    e.setup = setup;
    e.requested = kind == EventKind::Control ? setup.wLength : static_cast<std::uint32_t>(length);
    e.submitted = std::chrono::steady_clock::now();
    if (fault) e.fault = fault->kind;
    if (kind == EventKind::Control && !setup.IsIn())
        e.data.assign(buffer + 8, buffer + 8 + setup.wLength);

    if (fault && fault->kind == FaultKind::IoctlError) {
        e.completed = true;
        e.status = -fault->error;
        e.finished = e.submitted;
        journal_.Add(std::move(e));
        Trace("submit on 0x%02x refused: errno %d", ep->spec.address, fault->error);
        return fail(fault->error);
    }

    auto u = std::make_unique<Urb>();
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
    Urb* raw = u.get();
    urbs_by_id_[raw->id] = raw;
    client.urbs.emplace(key, std::move(u));
    ep->queue.push_back(raw);
    Trace("submit #%llu on 0x%02x, %zu bytes", static_cast<unsigned long long>(raw->id),
          raw->endpoint, length);
    Service(ep->spec.address);
    return {0, 0};
}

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
    u->key = (1ull << 63) | u->id;  // never a user address
    u->sync = true;
    u->sync_client = ioctl_client;
    g_object_ref(ioctl_client);
    u->sync_buffer.resize(8 + setup.wLength);
    setup.ToBytes(u->sync_buffer.data());
    if (!setup.IsIn() && user) std::memcpy(u->sync_buffer.data() + 8, user, setup.wLength);
    u->sync_user_data = user;
    u->buffer = u->sync_buffer.data();
    u->length = u->sync_buffer.size();
    u->endpoint = 0;
    u->kind = EventKind::Control;
    u->setup = setup;
    u->fault = fault;
    u->journal_seq = journal_.Add(std::move(e));
    Urb* raw = u.get();
    const std::uint64_t id = raw->id;
    urbs_by_id_[id] = raw;
    client.urbs.emplace(raw->key, std::move(u));
    endpoints_[0].queue.push_back(raw);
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
                core.Complete(urb, -ETIMEDOUT,
                              urb.state == Urb::State::Held ? urb.held_bytes : 0);
                if (core.plugged_) core.Service(0);
            },
            std::chrono::milliseconds(ctrl->timeout));
    }
    Service(0);
    return {0, 0, true};
}

DeviceCore::IoctlResult DeviceCore::ReapUrb(Client& client, UMockdevIoctlData* arg, bool wait) {
    if (client.completed.empty()) {
        if (!plugged_) return {-1, ENODEV};
        if (!wait) return {-1, EAGAIN};
        if (client.reap_waiting) return {-1, EBUSY};
        client.reap_waiting = true;  // completed by Complete()
        return {0, 0, true};
    }
    Urb* u = client.completed.front();
    client.completed.pop_front();
    --completed_total_;
    u->urb->status = u->done_status;
    u->urb->actual_length = static_cast<int>(u->done_actual);
    if (copy_mode_) {
        GError* error = nullptr;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (error) g_error_free(error);
        if (!slot) {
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
    UpdateGate();
    return {0, 0};
}

DeviceCore::IoctlResult DeviceCore::DiscardUrb(Client& client, UMockdevIoctlData* arg) {
    const std::uint64_t key = *reinterpret_cast<const std::uint64_t*>(arg->data);
    auto it = client.urbs.find(key);
    if (it == client.urbs.end() || it->second->state == Urb::State::Completed)
        return {-1, EINVAL};
    Urb& u = *it->second;
    const std::uint8_t endpoint = u.endpoint;
    RemoveFromQueue(u);
    u.cancelled = true;
    Trace("discard #%llu on 0x%02x", static_cast<unsigned long long>(u.id), endpoint);
    Complete(u, -ENOENT, u.state == Urb::State::Held ? u.held_bytes : 0);
    Service(endpoint);
    return {0, 0};
}

void DeviceCore::RemoveFromQueue(Urb& urb) {
    auto it = endpoints_.find(urb.endpoint);
    if (it == endpoints_.end()) return;
    auto& q = it->second.queue;
    q.erase(std::remove(q.begin(), q.end(), &urb), q.end());
}

void DeviceCore::Service(std::uint8_t endpoint) {
    if (!plugged_) return;
    EndpointState* ep = FindEndpoint(endpoint);
    if (!ep) return;
    const std::uint8_t address = ep->spec.address;
    while (true) {
        // Model callbacks may change the endpoint table (SET_CONFIGURATION): look it up each time.
        ep = FindEndpoint(address);
        if (!ep || ep->queue.empty()) return;
        if (ep->queue_halted && address != 0) return;
        Urb* u = ep->queue.front();
        if (u->state != Urb::State::Queued) return;  // a held or delayed transfer blocks the pipe
        if (!ProcessFront(*ep, *u)) return;
    }
}

Reply DeviceCore::RunControl(Urb& urb, std::span<std::uint8_t> data) {
    InModel in;
    if (urb.setup.RequestType() == Setup::Type::Standard) {
        if (std::optional<Reply> r = model->OnStandardRequest(urb.setup, data)) return *r;
        return CoreStandardRequest(urb.setup, data);
    }
    return model->OnControl(urb.setup, data);
}

Reply DeviceCore::CoreStandardRequest(const Setup& s, std::span<std::uint8_t> data) {
    auto reply_bytes = [&](const std::vector<std::uint8_t>& bytes) {
        const std::size_t n = std::min(bytes.size(), data.size());
        std::memcpy(data.data(), bytes.data(), n);
        return Reply::Ack(n);
    };
    const auto recipient = s.RequestRecipient();
    switch (s.bRequest) {
        case USB_REQ_GET_STATUS: {
            if (!s.IsIn()) return Reply::Stall();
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
            if (recipient == Setup::Recipient::Endpoint && s.wValue == USB_ENDPOINT_HALT) {
                EndpointState* ep = FindEndpoint(static_cast<std::uint8_t>(s.wIndex));
                if (!ep) return Reply::Stall();
                if (ep->spec.address != 0) {
                    const bool set = s.bRequest == USB_REQ_SET_FEATURE;
                    ep->halted = set;
                    if (!set) {
                        ep->queue_halted = false;
                        const std::uint8_t address = ep->spec.address;
                        Wake(address);
                    }
                }
            }
            return Reply::Ack(0);
        }
        case USB_REQ_SET_ADDRESS:
            return Reply::Ack(0);
        case USB_REQ_GET_DESCRIPTOR: {
            if (!s.IsIn()) return Reply::Stall();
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
        case USB_REQ_SET_CONFIGURATION: {
            const int value = s.wValue & 0xFF;
            if (value != 0 && value != spec_.configuration_value) return Reply::Stall();
            configuration_ = value;
            alternates_.clear();
            RebuildEndpoints();
            if (auto bus = bus_.lock())
                bus->SetAttribute(sys_path, "bConfigurationValue",
                                  value > 0 ? std::to_string(value) + "\n" : "");
            model->OnSetConfiguration(value);
            return Reply::Ack(0);
        }
        case USB_REQ_GET_INTERFACE: {
            if (!s.IsIn() || configuration_ <= 0) return Reply::Stall();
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
        default:
            return Reply::Stall();
    }
}

Reply DeviceCore::AskModel(Urb& urb, bool control, bool in, std::span<std::uint8_t> data, std::size_t limit) {
    if (control) return RunControl(urb, data);
    InModel inm;
    return in ? model->OnIn(urb.endpoint, data.first(limit))
              : model->OnOut(urb.endpoint, std::span<const std::uint8_t>(data.first(limit)));
}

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
                urb.state = Urb::State::Held;
                ScheduleUnplug(f->delay);
                return false;
            case FaultKind::Timeout: {
                if (f->bytes == 0 || (control && !in)) {
                    urb.state = Urb::State::Held;
                    return false;
                }
                const std::size_t limit = std::min(f->bytes, size);
                const Reply r = AskModel(urb, control, in, std::span(data, size), limit);
                if (r.IsNak()) return false;
                if (r.kind == Reply::Kind::Status) {
                    RemoveFromQueue(urb);
                    Complete(urb, r.status, 0);
                    return true;
                }
                urb.held_bytes = std::min(r.length, limit);
                urb.state = Urb::State::Held;
                journal_.Update(urb.journal_seq, [n = urb.held_bytes](JournalEntry& e) {
                    e.done = static_cast<std::uint32_t>(n);
                });
                return false;
            }
            default:
                break;  // ShortReply, Delay: answered below
        }
    }

    const std::size_t limit =
        (f && f->kind == FaultKind::ShortReply) ? std::min(f->bytes, size) : size;
    const Reply r = AskModel(urb, control, in, std::span(data, size), limit);
    if (r.IsNak()) return false;
    // The model may have changed the endpoint table; the URB is still the front of its queue.
    EndpointState* now = FindEndpoint(urb.endpoint);
    if (!now || now->queue.empty() || now->queue.front() != &urb) return true;
    Finish(*now, urb, r, limit);
    return true;
}

void DeviceCore::Finish(EndpointState& ep, Urb& urb, const Reply& reply, std::size_t limit) {
    std::chrono::microseconds delay = reply.delay;
    if (urb.fault && urb.fault->kind == FaultKind::Delay) delay += urb.fault->delay;
    int status = 0;
    std::size_t actual = 0;
    if (reply.kind == Reply::Kind::Status) {
        status = reply.status;
        if (status == -EPIPE && urb.kind != EventKind::Control) {
            ep.halted = true;
            ep.queue_halted = true;
        }
    } else {
        actual = std::min(reply.length, limit);
    }
    if (delay.count() > 0) {
        Schedule(urb, delay, status, actual);
        return;
    }
    ep.queue.pop_front();
    Complete(urb, status, actual);
}

void DeviceCore::Schedule(Urb& urb, std::chrono::microseconds delay, int status,
                          std::size_t actual) {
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
            if (u.state != Urb::State::Scheduled) return;
            const std::uint8_t endpoint = u.endpoint;
            core.RemoveFromQueue(u);
            core.Complete(u, status, actual);
            core.Service(endpoint);
        },
        delay);
}

void DeviceCore::Complete(Urb& urb, int status, std::size_t actual) {
    urb.state = Urb::State::Completed;
    urbs_by_id_.erase(urb.id);
    const bool control = urb.kind == EventKind::Control;
    std::vector<std::uint8_t> reply;
    if (control && urb.setup.IsIn() && actual > 0)
        reply.assign(urb.buffer + 8, urb.buffer + 8 + actual);
    journal_.Update(urb.journal_seq, [&](JournalEntry& e) {
        e.done = static_cast<std::uint32_t>(actual);
        e.status = status;
        e.completed = true;
        e.cancelled = urb.cancelled;
        e.finished = std::chrono::steady_clock::now();
        if (control && urb.setup.IsIn()) e.data = reply;
    });
    Trace("complete #%llu on 0x%02x: status %d, %zu bytes",
          static_cast<unsigned long long>(urb.id), urb.endpoint, status, actual);
    Client* client = urb.client;
    if (urb.sync) {
        long result = static_cast<long>(actual);
        int error = 0;
        if (status != 0) {
            result = -1;
            error = -status;
        } else if (urb.setup.IsIn() && urb.sync_user_data && actual > 0) {
            std::memcpy(urb.sync_user_data, urb.sync_buffer.data() + 8, actual);
        }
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
        IoctlResult r = ReapUrb(*client, arg, false);
        umockdev_ioctl_client_complete(client->ioctl_client, r.result, r.error);
    }
    UpdateGate();
}

void DeviceCore::ScheduleUnplug(std::chrono::microseconds delay) {
    std::weak_ptr<Device> self = self_;
    Post(
        [self] {
            if (auto dev = self.lock()) dev->Unplug();
        },
        delay);
}

void DeviceCore::UpdateGate() {
    if (pty_slave_ < 0) return;
    const bool open = completed_total_ > 0;
    if (open == gate_open_) return;
    // Suspended output makes the slave not writable: poll() reports POLLOUT only while a URB
    // waits to be reaped.
    ::tcflow(pty_slave_, open ? TCOON : TCOOFF);
    gate_open_ = open;
}

void DeviceCore::Trace(const char* format, ...) const {
    if (!TraceEnabled()) return;
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::fprintf(stderr, "velk-emu %s: %s\n", node_path.c_str(), buf);
}

}  // namespace velk::emu::detail
