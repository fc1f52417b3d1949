/*
 * Public face of the emulator: the Device and Bus classes check their calls and hand them to
 * DeviceCore and BusCore, which do the work. A Bus claims a process-wide flag, builds its core and
 * plugs models into it; each plugged model yields a Device that reaches its bus through a weak
 * reference. Unplugging and re-enumeration run directly on ordinary threads, but are posted to the
 * bus's timer thread when a model callback asks for them.
 */
#include "velk/emu/bus.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "core.hpp"

#ifndef VELK_EMU_COPY_MODE_DEFAULT
// A build may define this beforehand; any nonzero value turns copy mode on for default-constructed
// BusOptions.
#define VELK_EMU_COPY_MODE_DEFAULT 0
#endif

namespace velk::emu {
namespace {
// Claimed by the Bus constructor and released by its destructor, or by the constructor itself when
// building the core fails.
std::atomic<bool> g_bus_alive{false};

// umockdev's preload looks each libc function it wraps up on first use. When that first use
// comes from a sanitizer's symbolizer (which opens, stats and reads the links of the loaded
// libraries while it prints a report), the lookup's memory crosses the sanitizer's allocators:
// ThreadSanitizer aborts in the middle of the report and the process hangs. Make those first
// uses here, at start-up.
const bool g_preload_resolved = [] {
    // The results are ignored, since making each call once is all that counts.
    struct stat st {};
    (void)::stat("/", &st);
    (void)::lstat("/", &st);
    char link[256];
    (void)!::readlink("/proc/self/exe", link, sizeof link);
    (void)::access("/", F_OK);
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char byte;
        (void)!::read(fd, &byte, 1);
        ::close(fd);
    }
    return true;
}();
}  // namespace

BusOptions::BusOptions() : copy_mode(Bus::DefaultCopyMode()) {}

// --- Device ---

Device::Device(std::unique_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
Device::~Device() = default;

// The identity getters read core fields that stay fixed, so they still answer after an unplug.
std::uint8_t Device::BusNumber() const noexcept { return core_->bus_number; }
std::uint8_t Device::Port() const noexcept { return core_->port; }
std::uint8_t Device::Address() const noexcept { return core_->address; }
std::string Device::NodePath() const { return core_->node_path; }
const std::shared_ptr<Model>& Device::GetModel() const noexcept { return core_->model; }
bool Device::IsPlugged() const { return core_->IsPlugged(); }
int Device::ActiveConfiguration() const { return core_->ActiveConfiguration(); }
int Device::AlternateSetting(int interface) const { return core_->AlternateSetting(interface); }
bool Device::IsClaimed(int interface) const { return core_->IsClaimed(interface); }
bool Device::IsHalted(std::uint8_t endpoint) const { return core_->IsHalted(endpoint); }
std::size_t Device::OpenHandles() const { return core_->OpenHandles(); }
std::size_t Device::PendingTransfers(std::uint8_t endpoint) const { return core_->PendingTransfers(endpoint); }
FaultId Device::AddFault(const Fault& fault) { return core_->AddFault(fault); }
bool Device::RemoveFault(FaultId id) { return core_->RemoveFault(id); }
void Device::ClearFaults() { core_->ClearFaults(); }
unsigned Device::FaultHits(FaultId id) const { return core_->FaultHits(id); }
Journal& Device::GetJournal() noexcept { return core_->GetJournal(); }
void Device::Halt(std::uint8_t endpoint) { core_->Halt(endpoint); }
void Device::Wake(std::uint8_t endpoint) { core_->Wake(endpoint); }

void Device::Unplug() {
    // Disconnecting waits for the ioctls in progress, and a callback may be running inside one, so
    // a direct unplug here could wait for itself.
    if (detail::DeviceCore::InModelCallback()) {
        RequestUnplug();
        return;
    }
    if (auto bus = core_->Bus().lock()) bus->Unplug(*this);
}

// Null comes back both when the work was only posted and when the bus is gone. A null model plugs
// the current one in again, which works because the bus detaches it before the plug step runs.
std::shared_ptr<Device> Device::Reenumerate(std::shared_ptr<Model> model) {
    if (detail::DeviceCore::InModelCallback()) {
        RequestReenumerate(std::move(model));
        return nullptr;
    }
    auto bus = core_->Bus().lock();
    if (!bus) return nullptr;
    std::shared_ptr<Model> next = model ? std::move(model) : core_->model;
    // Only bus and port carry over: a device on bus 1, port 3 returns there, while its address is
    // left to the options' default. The port is free by then because the old device has already
    // left the plugged list.
    PlugOptions options;
    options.bus_number = core_->bus_number;
    options.port = core_->port;
    return bus->Unplug(*this, [&] { return bus->Plug(std::move(next), options); });
}

void Device::RequestUnplug(std::chrono::microseconds delay) {
    // A weak reference, so a waiting task does not keep the device alive; if it has gone by then,
    // nothing happens.
    std::weak_ptr<Device> self = weak_from_this();
    core_->Post(
        [self] {
            if (auto dev = self.lock()) dev->Unplug();
        },
        delay);
}

void Device::RequestReenumerate(std::shared_ptr<Model> model, std::chrono::microseconds delay) {
    std::weak_ptr<Device> self = weak_from_this();
    core_->Post(
        [self, model] {
            if (auto dev = self.lock()) dev->Reenumerate(model);
        },
        delay);
}

// --- Bus ---

Bus::Bus(BusOptions options) {
    if (!PreloadActive())
        throw std::runtime_error(
            "velk::emu::Bus: the umockdev preload library is not loaded; link the program with "
            "libumockdev-preload first (velk_add_gtest(... UMOCKDEV)) or start it with "
            "LD_PRELOAD=libumockdev-preload.so.0");
    bool expected = false;
    // The exchange tests and sets in one step, so of two threads constructing a Bus at once, one
    // throws.
    if (!g_bus_alive.compare_exchange_strong(expected, true))
        throw std::logic_error("velk::emu::Bus: only one Bus may exist at a time in a process");
    try {
        core_ = std::make_shared<detail::BusCore>(options);
    } catch (...) {
        // A constructor that throws gets no destructor call, so without this no later Bus could be
        // created.
        g_bus_alive = false;
        throw;
    }
}

Bus::~Bus() {
    // Shut down explicitly, as a temporary reference elsewhere could delay the core's destructor.
    // The flag is cleared last, so a new Bus cannot start while the old testbed exists.
    core_->Shutdown();
    core_.reset();
    g_bus_alive = false;
}

std::shared_ptr<Device> Bus::Plug(std::shared_ptr<Model> model, PlugOptions options) {
    return core_->Plug(std::move(model), options);
}

std::vector<std::shared_ptr<Device>> Bus::Devices() const { return core_->Devices(); }

bool Bus::DefaultCopyMode() noexcept { return VELK_EMU_COPY_MODE_DEFAULT != 0; }

bool Bus::PreloadActive() noexcept {
    // Only the preload library defines these.
    return dlsym(RTLD_DEFAULT, "ioctl_tree_execute") != nullptr || dlsym(RTLD_DEFAULT, "trap_path_lock") != nullptr;
}

}  // namespace velk::emu
