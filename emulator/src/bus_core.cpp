#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core.hpp"

namespace velk::emu::detail {
namespace {

// libusb opens device nodes without O_NOCTTY. A session leader without a controlling terminal
// would adopt the first emulated node (a pty) as its terminal and die of SIGHUP when that device is
// unplugged. Such a process gets a terminal of its own first; it is kept for the process's life.
void EnsureControllingTty() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::getsid(0) != ::getpid()) return;  // only a session leader acquires a terminal
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
            ::close(tty);
            return;  // it has one
        }
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return;
        char name[128];
        if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
            ::close(master);
            return;
        }
        const int slave = ::open(name, O_RDWR | O_CLOEXEC);  // becomes the controlling terminal
        if (slave < 0) ::close(master);
        // Both stay open on purpose: closing the master would hang the terminal up.
    });
}

void ThrowGError(const char* what, GError* error) {
    std::string text = std::string("velk::emu: ") + what;
    if (error) {
        text += ": ";
        text += error->message;
        g_error_free(error);
    }
    throw std::runtime_error(text);
}

}  // namespace

BusCore::BusCore(const BusOptions& options) : copy_mode_(options.copy_mode) {
    // Shorter timer slack for this thread and the threads it starts from now on (umockdev's worker,
    // libusb's): each emulated ioctl round trip sleeps briefly in the preload.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    EnsureControllingTty();
    testbed_ = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_dir_ = root;
    g_free(root);
}

BusCore::~BusCore() { Shutdown(); }

void BusCore::Shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    executor_.Stop();
    for (const auto& dev : Devices())
        Unplug(*dev);
    UMockdevTestbed* testbed;
    {
        std::lock_guard lock(testbed_mutex_);
        testbed = testbed_;
        testbed_ = nullptr;
    }
    // Ends umockdev's worker thread: no handler runs after this.
    if (testbed) g_object_unref(testbed);
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard lock(mutex_);
        all = plugged_;
        all.insert(all.end(), retired_.begin(), retired_.end());
        plugged_.clear();
        retired_.clear();
    }
    for (const auto& dev : all) {
        dev->Core().Release();
        dev->Core().model->DetachDevice(dev.get());
    }
}

std::uint8_t BusCore::PickPort(std::uint8_t bus_number, std::uint8_t wanted) const {
    auto used = [&](std::uint8_t p) {
        for (const auto& d : plugged_)
            if (d->BusNumber() == bus_number && d->Port() == p) return true;
        return false;
    };
    if (wanted != 0) {
        if (used(wanted))
            throw std::invalid_argument("velk::emu: port " + std::to_string(wanted) + " of bus " +
                                        std::to_string(bus_number) + " is taken");
        return wanted;
    }
    for (unsigned p = 1; p <= 255; ++p)
        if (!used(static_cast<std::uint8_t>(p))) return static_cast<std::uint8_t>(p);
    throw std::runtime_error("velk::emu: no free port");
}

void BusCore::ReleaseAddress(const std::shared_ptr<Device>& retired) {
    DeviceCore& c = retired->Core();
    std::lock_guard lock(testbed_mutex_);
    if (c.handler_attached && testbed_) {
        umockdev_testbed_detach_ioctl(testbed_, c.node_path.c_str(), nullptr);
        c.handler_attached = false;
    }
}

std::uint8_t BusCore::PickAddress(std::uint8_t bus_number, std::uint8_t wanted) {
    // An address stays in use while a device that had it is plugged or still has open handles.
    auto status = [&](std::uint8_t a) -> int {  // 0 free, 1 reclaimable, 2 in use
        for (const auto& d : plugged_)
            if (d->BusNumber() == bus_number && d->Address() == a) return 2;
        int s = 0;
        for (const auto& d : retired_)
            if (d->BusNumber() == bus_number && d->Address() == a && d->Core().handler_attached)
                s = std::max(s, d->Core().HasClients() ? 2 : 1);
        return s;
    };
    auto reclaim = [&](std::uint8_t a) {
        for (const auto& d : retired_)
            if (d->BusNumber() == bus_number && d->Address() == a) ReleaseAddress(d);
    };
    if (wanted != 0) {
        if (wanted > 127) throw std::invalid_argument("velk::emu: USB addresses end at 127");
        const int s = status(wanted);
        if (s == 2)
            throw std::invalid_argument("velk::emu: address " + std::to_string(wanted) + " of bus " +
                                        std::to_string(bus_number) + " is in use");
        if (s == 1) reclaim(wanted);
        return wanted;
    }
    std::uint8_t& next = next_address_.try_emplace(bus_number, 2).first->second;
    for (int tries = 0; tries < 126; ++tries) {
        const std::uint8_t a = next;
        next = a >= 127 ? 2 : static_cast<std::uint8_t>(a + 1);
        const int s = status(a);
        if (s == 2) continue;
        if (s == 1) reclaim(a);
        return a;
    }
    throw std::runtime_error("velk::emu: no free USB address");
}

std::shared_ptr<Device> BusCore::Plug(std::shared_ptr<Model> model, PlugOptions options) {
    if (!model) throw std::invalid_argument("velk::emu: Plug needs a model");
    if (model->PluggedDevice()) throw std::logic_error("velk::emu: the model is already plugged");
    const std::uint8_t bus_number = options.bus_number ? options.bus_number : 1;

    std::unique_lock lock(mutex_);
    if (shut_down_) throw std::logic_error("velk::emu: the bus is shut down");
    const std::uint8_t port = PickPort(bus_number, options.port);
    const std::uint8_t address = PickAddress(bus_number, options.address);
    auto core = std::make_unique<DeviceCore>(weak_from_this(), model, bus_number, port, address, copy_mode_);
    DeviceCore* c = core.get();
    std::shared_ptr<Device> dev(new Device(std::move(core)));
    c->Prepare(root_dir_);
    c->MarkPlugged(dev);
    model->AttachDevice(dev);
    GError* error = nullptr;
    const char* failed = nullptr;
    {
        std::lock_guard tb(testbed_mutex_);
        if (!umockdev_testbed_attach_ioctl(testbed_, c->node_path.c_str(), c->Handler(), &error)) {
            failed = "cannot attach the ioctl handler";
        } else {
            c->handler_attached = true;
            const std::string record = c->SysfsRecord();
            // Adding the device also sends its "add" uevent.
            if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error)) {
                umockdev_testbed_detach_ioctl(testbed_, c->node_path.c_str(), nullptr);
                c->handler_attached = false;
                failed = "cannot add the device";
            }
        }
    }
    if (failed) {
        c->Disconnect();
        model->DetachDevice(dev.get());
        ThrowGError(failed, error);
    }
    plugged_.push_back(dev);
    lock.unlock();
    model->OnPlug();
    return dev;
}

void BusCore::Unplug(Device& device) { Unplug(device, nullptr); }

std::shared_ptr<Device> BusCore::Unplug(Device& device, const std::function<std::shared_ptr<Device>()>& then) {
    DeviceCore& c = device.Core();
    if (!c.BeginDisconnect()) return then ? then() : nullptr;
    {
        std::lock_guard tb(testbed_mutex_);
        if (testbed_) {
            umockdev_testbed_uevent(testbed_, c.sys_path.c_str(), "remove");
            umockdev_testbed_remove_device(testbed_, c.sys_path.c_str());
        }
    }
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(plugged_.begin(), plugged_.end(), [&](const auto& d) { return d.get() == &device; });
        if (it != plugged_.end()) {
            retired_.push_back(*it);
            plugged_.erase(it);
        }
    }
    if (!then) {
        c.FinishDisconnect();
        c.model->OnUnplug();
        c.model->DetachDevice(&device);
        return nullptr;
    }
    // Re-enumeration: the new device is announced before the host learns that the old one has
    // gone, so a host that stops at that point finds no uevent in flight.
    struct Finish {
        DeviceCore& core;
        ~Finish() { core.FinishDisconnect(); }
    } finish{c};
    c.model->OnUnplug();
    c.model->DetachDevice(&device);
    return then();
}

std::vector<std::shared_ptr<Device>> BusCore::Devices() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

void BusCore::SetAttribute(const std::string& sys_path, const char* name, const std::string& value) {
    std::lock_guard tb(testbed_mutex_);
    if (testbed_) umockdev_testbed_set_attribute(testbed_, sys_path.c_str(), name, value.c_str());
}

}  // namespace velk::emu::detail
