#pragma once

// USB device emulator: emulated boards behind the real libusb, through umockdev. The process links
// libumockdev-preload first (velk_add_gtest(... UMOCKDEV), or LD_PRELOAD); libusb then finds the
// emulated devices in a mocked /sys and /dev and drives them with usbdevfs ioctls that this library
// answers. Test support only: never linked into libvelksdk.
//
// Usage (one Bus per process at a time; see velk/emu/fixture.hpp for the GoogleTest fixture):
//
//   velk::emu::Bus bus;                                   // the testbed: create it before libusb_init
//   velk::emu::DeviceSpec spec;                           // 1209:AD0E, interface 0: 0x81 0x82 0x01
//   spec.serial = "ABC12345";
//   spec.bcd_device = 0x0303;
//   spec.speed = velk::emu::Speed::Super;                 // bcdUSB 0x0300, endpoint 0 of 512 bytes
//   auto model = std::make_shared<velk::emu::Model>(spec); // or a subclass (OnVendorRequest, ...)
//   auto source = std::make_shared<velk::emu::QueueSource>();
//   model->SetInSource(0x81, source);                     // data for bulk IN 0x81
//   auto sink = std::make_shared<velk::emu::RecordingSink>();
//   model->SetOutSink(0x01, sink);                        // bytes from bulk OUT 0x01
//   auto dev = bus.Plug(model);                           // bus 1, next port, next address
//   dev->AddFault(velk::emu::Fault::Stall().OnRequest({.bRequest = 0x10}).Once());
//
//   libusb_context* ctx; libusb_init(&ctx);               // after the Bus exists
//   ... open 1209:AD0E, transfer; source->Push({1, 2, 3}) completes a pending IN transfer ...
//   auto controls = dev->GetJournal().Controls();         // every setup packet, data and status
//   dev->Unplug();                                        // surprise removal: LIBUSB_TRANSFER_NO_DEVICE
//   libusb_exit(ctx);                                     // before the Bus goes
//
// Order: Bus -> Plug -> libusb_init ... libusb_exit -> ~Bus. A libusb context that outlives its Bus
// sees no devices in the next one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "velk/emu/descriptors.hpp"
#include "velk/emu/fault.hpp"
#include "velk/emu/journal.hpp"
#include "velk/emu/model.hpp"
#include "velk/emu/reply.hpp"
#include "velk/emu/stream.hpp"

namespace velk::emu {

class Bus;

namespace detail {
class BusCore;
class DeviceCore;
}  // namespace detail

struct BusOptions {
    // Copy mode moves URB memory through umockdev's resolve/flush calls: slower, but works across
    // processes and ThreadSanitizer can follow it. Direct mode touches the client's memory in
    // place (same process only). Default: the build's VELK_EMU_COPY_MODE.
    bool copy_mode;

    BusOptions();
};

struct PlugOptions {
    std::uint8_t bus_number = 1;
    std::uint8_t port = 0;     // 0: the lowest free port of the bus
    std::uint8_t address = 0;  // 0: the next address (2, 3, ... as the kernel counts)
};

// One plugged (or formerly plugged) emulated device. Shared; thread-safe.
class Device : public std::enable_shared_from_this<Device> {
public:
    ~Device();

    std::uint8_t BusNumber() const noexcept;
    std::uint8_t Port() const noexcept;
    std::uint8_t Address() const noexcept;
    std::string NodePath() const;  // "/dev/bus/usb/001/002"
    const std::shared_ptr<Model>& GetModel() const noexcept;
    bool IsPlugged() const;

    // State as the host left it.
    int ActiveConfiguration() const;  // 0: unconfigured
    int AlternateSetting(int interface) const;
    bool IsClaimed(int interface) const;
    bool IsHalted(std::uint8_t endpoint) const;
    std::size_t OpenHandles() const;                            // usbfs file descriptors the host holds open
    std::size_t PendingTransfers(std::uint8_t endpoint) const;  // submitted, not yet completed

    // Faults (see fault.hpp).
    FaultId AddFault(const Fault& fault);
    bool RemoveFault(FaultId id);
    void ClearFaults();
    unsigned FaultHits(FaultId id) const;  // times the fault shaped a request or transfer

    Journal& GetJournal() noexcept;

    // Halts an endpoint as the firmware would (the next transfer on it stalls).
    void Halt(std::uint8_t endpoint);
    // Retries the pending transfers of an endpoint (0: control requests).
    void Wake(std::uint8_t endpoint);

    // Surprise removal: pending transfers end with -ESHUTDOWN (libusb: NO_DEVICE), the open
    // handles see the disconnect, and hot-plug listeners get LEFT. Idempotent. Called from a model
    // callback it is carried out asynchronously.
    void Unplug();
    // Unplugs the device and plugs `model` (null: the same model) at the same port with a new
    // address, as a device that re-enumerates does. Returns the new device (null when called from
    // a model callback: it then happens asynchronously).
    std::shared_ptr<Device> Reenumerate(std::shared_ptr<Model> model = nullptr);
    // Asynchronous forms for model callbacks: carried out on the bus's timer thread after `delay`.
    void RequestUnplug(std::chrono::microseconds delay = std::chrono::microseconds{0});
    void RequestReenumerate(std::shared_ptr<Model> model,
                            std::chrono::microseconds delay = std::chrono::microseconds{0});

private:
    friend class detail::BusCore;
    friend class detail::DeviceCore;
    detail::DeviceCore& Core() noexcept { return *core_; }
    explicit Device(std::unique_ptr<detail::DeviceCore> core);
    std::unique_ptr<detail::DeviceCore> core_;
};

// The emulated USB buses of the process (one umockdev testbed). Creating a second Bus while one
// exists throws std::logic_error. Throws std::runtime_error when the umockdev preload is missing.
class Bus {
public:
    explicit Bus(BusOptions options = BusOptions());
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus();

    std::shared_ptr<Device> Plug(std::shared_ptr<Model> model, PlugOptions options = {});
    // The devices plugged now, in plugging order.
    std::vector<std::shared_ptr<Device>> Devices() const;

    static bool DefaultCopyMode() noexcept;
    // True when the umockdev preload library is loaded into this process.
    static bool PreloadActive() noexcept;

private:
    std::shared_ptr<detail::BusCore> core_;
};

}  // namespace velk::emu
