// DeviceCore: construction, the device node and sysfs record, tasks for umockdev's worker,
// unplugging and release, state queries and tracing.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "device_internal.hpp"

namespace velk::emu::detail {

// Kept per thread, so a callback running on one thread does not make InModelCallback answer true
// on another.
constinit thread_local int g_model_depth = 0;

namespace {

// The environment is read once, at the first call, so later changes to the variable have no
// effect. Unset, empty and "0" all mean off.
bool TraceEnabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VELK_EMU_TRACE");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

// A umockdev attribute must fit on one line of the record, so newlines are written as \n and
// backslashes are doubled to keep the two apart.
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
// Text beyond 255 characters is cut. Callers therefore format only short pieces here and append
// strings of unknown length, such as the product name, by concatenation.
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

// GLib allocates this whole struct and treats its start as a GSource, so base must stay the first
// member.
struct TaskSource {
    GSource base;
    Task* task;
};

// Runs on the thread that iterates the worker context. Exceptions stop here because they must not
// unwind through GLib's C frames; a failed task still counts as run and its source is removed.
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
    // Pairs with the acquire load in TaskFinalize, so it must stay behind the last access to the
    // task.
    task->ran.store(true, std::memory_order_release);
    return G_SOURCE_REMOVE;
}

// GLib calls this when the last reference to the source goes, so a task whose source is destroyed
// before it ran is freed here as well.
void TaskFinalize(GSource* source) {
    auto* t = reinterpret_cast<TaskSource*>(source);
    (void)t->task->ran.load(std::memory_order_acquire);
    delete t->task;
    t->task = nullptr;
}

// With no prepare or check function, the ready time alone decides when a source is dispatched.
GSourceFuncs g_task_funcs = {nullptr, nullptr, TaskDispatch, TaskFinalize, nullptr, nullptr};

}  // namespace

// Returns false and drops the task when the core is released or has no worker context. The context
// is referenced under the lock, so a Release that runs meanwhile can't free it before the source
// is attached.
bool DeviceCore::PostToWorker(std::function<void()> task, std::chrono::microseconds delay) {
    GMainContext* context;
    {
        std::lock_guard lock(mutex_);
        if (released_ || !worker_context_) return false;
        context = g_main_context_ref(worker_context_);
    }
    GSource* source = g_source_new(&g_task_funcs, sizeof(TaskSource));
    reinterpret_cast<TaskSource*>(source)->task = new Task{std::move(task)};
    // A ready time of 0 is already past, so the task runs at the next iteration. Otherwise the
    // delay is added to the monotonic clock, which also counts in microseconds.
    g_source_set_ready_time(source, delay.count() > 0 ? g_get_monotonic_time() + delay.count() : 0);
    g_source_attach(source, context);
    // Once attached, the source is kept alive by the context, so the creator's reference can go.
    g_source_unref(source);
    g_main_context_unref(context);
    return true;
}

// The bus is held weakly; if it is already gone, the task is dropped without notice to the caller.
void DeviceCore::Post(std::function<void()> task, std::chrono::microseconds delay) const {
    if (auto bus = bus_.lock()) bus->executor().Post(std::move(task), delay);
}

DeviceCore::DeviceCore(std::weak_ptr<BusCore> bus, std::shared_ptr<Model> model_in, std::uint8_t bus_number_in,
                       std::uint8_t port_in, std::uint8_t address_in, bool copy_mode)
    : bus_number(bus_number_in),
      port(port_in),
      address(address_in),
      model(std::move(model_in)),
      bus_(std::move(bus)),
      copy_mode_(copy_mode) {
    node_path = Printf("/dev/bus/usb/%03u/%03u", bus_number, address);
    sys_name = Printf("%u-%u", bus_number, port);
    sys_path = Printf("/sys/devices/usb%u/%s", bus_number, sys_name.c_str());
    // Reads through the member, because model_in has been moved from by now. The spec and
    // descriptors are fetched once and kept for the later steps.
    spec_ = model->Spec();
    device_descriptor_ = model->DeviceDescriptor();
    config_descriptor_ = model->ConfigDescriptor();
    if (device_descriptor_.size() < 18) throw std::invalid_argument("velk::emu: a device descriptor needs 18 bytes");
    configuration_ = spec_.configuration_value;
    RebuildEndpoints();
    // Comes after the steps that can throw, so the anchor is not pointed at a core whose
    // construction failed.
    anchor_->core = this;
}

// Each signal connection gets an AnchorRef of its own, which GLib hands back to FreeAnchorClosure
// when the closure goes.
gpointer DeviceCore::NewAnchorRef() const { return new AnchorRef{anchor_}; }

void DeviceCore::FreeAnchorRef(gpointer data) {
    auto* ref = static_cast<AnchorRef*>(data);
    (void)ref->calls.load(std::memory_order_acquire);
    delete ref;
}

void DeviceCore::FreeAnchorClosure(gpointer data, GClosure*) { FreeAnchorRef(data); }

// The pty ends are still open here only if FinishDisconnect has not closed them; it sets both to
// -1.
DeviceCore::~DeviceCore() {
    Release();
    if (pty_slave_ >= 0) ::close(pty_slave_);
    if (pty_master_ >= 0) ::close(pty_master_);
}

// Creates the pty and the node that leads to it, then the ioctl handler. It throws when the pty or
// node can't be made; descriptors opened up to then stay in the members for the destructor to
// close.
void DeviceCore::Prepare(const std::string& root_dir) {
    // The node is a pty slave rather than a plain file: poll() on it then blocks until a URB can be
    // reaped (output flow control gates POLLOUT), and closing the master at unplug hangs it up, so
    // libusb sees POLLERR as it would from the kernel.
    pty_master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_master_ < 0 || ::grantpt(pty_master_) != 0 || ::unlockpt(pty_master_) != 0)
        throw std::runtime_error(std::string("velk::emu: cannot create a pty: ") + std::strerror(errno));
    char name[128];
    if (::ptsname_r(pty_master_, name, sizeof name) != 0) throw std::runtime_error("velk::emu: ptsname failed");
    pty_name_ = name;
    pty_slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_slave_ < 0)
        throw std::runtime_error(std::string("velk::emu: cannot open ") + name + ": " + std::strerror(errno));
    // Raw mode stops the terminal layer from echoing, buffering lines or translating output.
    termios tio{};
    if (::tcgetattr(pty_slave_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(pty_slave_, TCSANOW, &tio);
    }
    gate_open_ = true;
    UpdateGate();  // closed: nothing to reap yet

    node_file_ = root_dir + node_path;
    std::error_code ec;
    // The error code is not examined, since a missing directory makes the symlink below fail, and
    // that throws.
    std::filesystem::create_directories(std::filesystem::path(node_file_).parent_path(), ec);
    ::unlink(node_file_.c_str());
    if (::symlink(pty_name_.c_str(), node_file_.c_str()) != 0)
        throw std::runtime_error("velk::emu: cannot create " + node_file_ + ": " + std::strerror(errno));

    handler_ = umockdev_ioctl_base_new();
    // Handlers get an anchor reference instead of `this`: Release clears the anchor's core, while
    // the reference itself stays valid until GLib frees the closure.
    ioctl_signal_ = g_signal_connect_data(handler_, "handle-ioctl", G_CALLBACK(OnIoctlThunk), NewAnchorRef(),
                                          FreeAnchorClosure, GConnectFlags{});
    connect_signal_ = g_signal_connect_data(handler_, "client-connected", G_CALLBACK(OnClientConnectedThunk),
                                            NewAnchorRef(), FreeAnchorClosure, GConnectFlags{});
}

// Builds the umockdev text record: P is the path, E a udev property, A a text attribute and H a
// binary one in hex. Attribute values end in an escaped newline, as sysfs files do, and the real
// newline ends the record line.
std::string DeviceCore::SysfsRecord() const {
    std::string r;
    r += "P: /devices/usb" + std::to_string(bus_number) + "/" + sys_name + "\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DEVTYPE=usb_device\n";
    r += "E: DEVNAME=" + node_path + "\n";
    r += Printf("E: BUSNUM=%03u\nE: DEVNUM=%03u\n", bus_number, address);
    r += Printf("E: PRODUCT=%x/%x/%x\n", spec_.vendor_id, spec_.product_id, spec_.bcd_device);
    // Linux gives each bus 128 minors, with buses and addresses counted from 1: bus 2, address 5
    // gives 128 + 4 = 132.
    r += Printf("E: MAJOR=189\nE: MINOR=%u\n", (bus_number - 1u) * 128u + (address - 1u));
    r += Printf("A: busnum=%u\\n\nA: devnum=%u\\n\n", bus_number, address);
    r += Printf("A: speed=%d\\n\n", SpeedMbps(spec_.speed));
    r += Printf("A: bConfigurationValue=%d\\n\n", configuration_);
    r += Printf("A: bNumConfigurations=1\\n\nA: bMaxPacketSize0=%u\\n\n", MaxPacketSize0(spec_));
    r += Printf("A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n", spec_.vendor_id, spec_.product_id,
                spec_.bcd_device);
    // The major part is padded to two columns, so 0x0210 is written as " 2.10".
    r += Printf("A: version=%2x.%02x\\n\n", BcdUsb(spec_) >> 8, BcdUsb(spec_) & 0xFF);
    if (!spec_.manufacturer.empty()) r += "A: manufacturer=" + Escape(spec_.manufacturer) + "\\n\n";
    if (!spec_.product.empty()) r += "A: product=" + Escape(spec_.product) + "\\n\n";
    if (!spec_.serial.empty()) r += "A: serial=" + Escape(spec_.serial) + "\\n\n";
    // The sysfs descriptors file holds the device descriptor directly followed by the
    // configuration.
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

// First half of unplugging: closes the fence, waits for running ioctls to end and clears plugged_.
// After true the fence is still closed and the caller must go on to FinishDisconnect, which opens
// it; after false the caller has nothing to undo. A thread counted in ioctls_running_ must not
// call this, as the wait could not end.
bool DeviceCore::BeginDisconnect() {
    {
        std::unique_lock fence(fence_mutex_);
        if (fence_closed_) return false;  // another thread is unplugging it
        fence_closed_ = true;
        fence_cv_.wait(fence, [&] { return ioctls_running_ == 0; });
    }
    std::lock_guard lock(mutex_);
    if (!plugged_) {
        // Takes fence_mutex_ while mutex_ is held. Code that holds fence_mutex_ must therefore not
        // lock mutex_, and the block above has to end before mutex_ is taken.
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
        // The URBs are gathered first so that RemoveFromQueue and Complete don't run while these
        // maps are being walked.
        for (auto& [ptr, client] : clients_)
            for (auto& [key, urb] : client->urbs)
                if (urb->state != Urb::State::Completed) pending.push_back(urb.get());
        // Sorting by id makes the completion order independent of the order of the client and URB
        // maps.
        std::sort(pending.begin(), pending.end(), [](Urb* a, Urb* b) { return a->id < b->id; });
        for (Urb* u : pending) {
            RemoveFromQueue(*u);
            // A held URB reports the bytes recorded for it, the others 0.
            Complete(*u, -ESHUTDOWN, u->state == Urb::State::Held ? u->held_bytes : 0);
        }
        // Blocking reaps with nothing left get ENODEV.
        for (auto& [ptr, client] : clients_) {
            // Comes after the completions above: a client that still has a completed URB to
            // collect is skipped here.
            if (client->reap_waiting && client->completed.empty()) {
                client->reap_waiting = false;
                umockdev_ioctl_client_complete(client->ioctl_client, -1, ENODEV);
            }
        }
        // Hang up the node: open handles get POLLERR.
        if (pty_slave_ >= 0) {
            ::close(pty_slave_);
            // The -1 keeps the destructor from closing the number again, when it might already
            // belong to another file.
            pty_slave_ = -1;
        }
        if (pty_master_ >= 0) {
            ::close(pty_master_);
            pty_master_ = -1;
        }
        if (!node_file_.empty()) ::unlink(node_file_.c_str());
    }
    // Opened last, so whatever waits at the fence goes on only after the teardown is complete.
    OpenFence();
}

void DeviceCore::OpenFence() {
    std::lock_guard fence(fence_mutex_);
    fence_closed_ = false;
    fence_cv_.notify_all();
}

// False means the device was not plugged in or another thread is unplugging it; in the second case
// that work may still be going on.
bool DeviceCore::Disconnect() {
    if (!BeginDisconnect()) return false;
    FinishDisconnect();
    return true;
}

bool DeviceCore::HasClients() const {
    std::lock_guard lock(mutex_);
    return !clients_.empty();
}

// Can be called repeatedly, as the destructor does after an earlier call: released_ makes later
// calls return before they drop a reference twice.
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
        // Destroying the source stops it from firing; the unref then gives up the reference this
        // core holds.
        if (!g_source_is_destroyed(sweep_source_)) g_source_destroy(sweep_source_);
        g_source_unref(sweep_source_);
        sweep_source_ = nullptr;
    }
    if (worker_context_) {
        g_main_context_unref(worker_context_);
        worker_context_ = nullptr;
    }
    if (handler_) {
        // Disconnecting needs a live handler, so it comes before the unref.
        if (ioctl_signal_) g_signal_handler_disconnect(handler_, ioctl_signal_);
        if (connect_signal_) g_signal_handler_disconnect(handler_, connect_signal_);
        g_object_unref(handler_);
        handler_ = nullptr;
    }
    for (auto& [ptr, client] : clients_) {
        for (auto& [key, urb] : client->urbs) {
            // Clearing the maps would not drop these GObject references, so they are given up by
            // hand first.
            if (urb->urb_data) g_object_unref(urb->urb_data);
            if (urb->sync_client) g_object_unref(urb->sync_client);
        }
        if (client->notify_handler) g_signal_handler_disconnect(client->ioctl_client, client->notify_handler);
        g_object_unref(client->ioctl_client);
    }
    clients_.clear();
    // The index and the endpoint queues are emptied together with the clients, so no entry
    // outlasts its URB.
    urbs_by_id_.clear();
    completed_total_ = 0;
    for (auto& [a, ep] : endpoints_)
        ep.queue.clear();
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

// An interface without an entry reports 0, the setting USB interfaces start in; an unknown number
// gives 0 too.
int DeviceCore::AlternateSetting(int interface) const {
    std::lock_guard lock(mutex_);
    auto it = alternates_.find(interface);
    return it == alternates_.end() ? 0 : it->second;
}

// A claim by one open client is enough.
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

// An unknown endpoint address gives 0, the same as an empty queue.
std::size_t DeviceCore::PendingTransfers(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? 0 : it->second.queue.size();
}

// Formats into a buffer first and prints the line in one call; text beyond 511 characters is cut.
// It takes no lock, so it can be used with mutex_ held, as BeginDisconnect does.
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
