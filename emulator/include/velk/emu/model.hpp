#pragma once

// The firmware of an emulated device. The base class describes the device from a DeviceSpec,
// answers the standard requests through the emulator's USB core (descriptors, status, features,
// configuration, interface), stalls everything else unless a subclass answers it (the vendor
// request hook), and moves the data of the streaming endpoints through attached sources and sinks.
//
// Every callback runs on umockdev's worker thread, one at a time per device (OnPlug and OnUnplug
// on the thread that plugs or unplugs), and must never block: a request that cannot be answered
// yet returns Reply::Nak() or Reply::...After(delay), and data produced on another thread is
// handed over through a source and Wake(). Callbacks may call the device's own methods (AddFault,
// Halt, Wake, RequestUnplug, RequestReenumerate); Device::Unplug and Device::Reenumerate called
// from a callback are carried out asynchronously.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "velk/emu/descriptors.hpp"
#include "velk/emu/reply.hpp"
#include "velk/emu/stream.hpp"

namespace velk::emu {

class Device;

class Model : public std::enable_shared_from_this<Model> {
public:
    explicit Model(DeviceSpec spec = DeviceSpec::Default());
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
    virtual ~Model();

    const DeviceSpec& Spec() const noexcept { return spec_; }

    // --- Descriptors (read when the device is plugged) ---
    virtual std::vector<std::uint8_t> DeviceDescriptor() const;
    virtual std::vector<std::uint8_t> ConfigDescriptor() const;
    // String descriptor `index` (0: language list); empty: no such string (the request stalls).
    virtual std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;

    // --- Control requests on endpoint 0 ---
    // `data` is the data stage: wLength bytes to fill for IN, the bytes received for OUT.
    // A standard request goes to OnStandardRequest first; std::nullopt lets the USB core answer it.
    virtual std::optional<Reply> OnStandardRequest(const Setup& setup, std::span<std::uint8_t> data);
    // Every other request: vendor requests go to OnVendorRequest, class requests stall.
    virtual Reply OnControl(const Setup& setup, std::span<std::uint8_t> data);
    // The vendor request hook. Default: Stall.
    virtual Reply OnVendorRequest(const Setup& setup, std::span<std::uint8_t> data);

    // --- Streaming endpoints ---
    // Default: the attached source or sink; without one, Nak (the transfer stays pending).
    virtual Reply OnIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer);
    virtual Reply OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data);

    // --- Notifications from the USB core ---
    virtual void OnSetConfiguration(int /*value*/) {}
    virtual void OnSetInterface(int /*interface*/, int /*alternate*/) {}
    virtual void OnClearHalt(std::uint8_t /*endpoint*/) {}
    virtual void OnReset() {}
    virtual void OnPlug() {}
    virtual void OnUnplug() {}

    // Attaches a source to an IN endpoint / a sink to an OUT endpoint (null detaches) and wakes the
    // endpoint. Thread-safe; may be called while the device is plugged.
    void SetInSource(std::uint8_t endpoint, std::shared_ptr<InSource> source);
    void SetOutSink(std::uint8_t endpoint, std::shared_ptr<OutSink> sink);
    std::shared_ptr<InSource> GetInSource(std::uint8_t endpoint) const;
    std::shared_ptr<OutSink> GetOutSink(std::uint8_t endpoint) const;

    // Asks the emulator to retry the pending transfers of `endpoint` (0: pending control
    // requests). Thread-safe; nothing happens while the model is not plugged.
    void Wake(std::uint8_t endpoint) const;

    // The device the model is plugged in as (null when not plugged).
    std::shared_ptr<Device> PluggedDevice() const;

    // Emulator side: set on plug, cleared on unplug.
    void AttachDevice(const std::shared_ptr<Device>& device);
    void DetachDevice(const Device* device);

private:
    void Rebind(std::uint8_t endpoint);

    DeviceSpec spec_;
    mutable std::mutex mutex_;
    std::weak_ptr<Device> device_;
    std::map<std::uint8_t, std::shared_ptr<InSource>> sources_;
    std::map<std::uint8_t, std::shared_ptr<OutSink>> sinks_;
};

}  // namespace velk::emu
