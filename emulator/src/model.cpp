/*
 * Answers the USB requests of one device from its DeviceSpec and from the sources and sinks set
 * for its endpoints. Control requests stall unless a subclass handles them, while IN and OUT data
 * goes to the endpoint's source or sink. Each source and sink holds a waker that calls Wake on the
 * plugged device, and Rebind renews it when the source, the sink or the device changes. mutex_
 * guards the two maps and device_, and is released before a source, a sink or the device is
 * called.
 */
#include "velk/emu/model.hpp"

#include "velk/emu/bus.hpp"

namespace velk::emu {

Model::Model(DeviceSpec spec) : spec_(std::move(spec)) {}

Model::~Model() {
    // Sources and sinks may outlive the model: cut their link to it.
    for (auto& [ep, s] : sources_)
        if (s) s->BindWaker({});
    for (auto& [ep, s] : sinks_)
        if (s) s->BindWaker({});
}

std::vector<std::uint8_t> Model::DeviceDescriptor() const { return BuildDeviceDescriptor(spec_); }

std::vector<std::uint8_t> Model::ConfigDescriptor() const { return BuildConfigDescriptor(spec_); }

std::vector<std::uint8_t> Model::StringDescriptor(std::uint8_t index) const {
    return BuildStringDescriptor(spec_, index);
}

std::optional<Reply> Model::OnStandardRequest(const Setup&, std::span<std::uint8_t>) { return std::nullopt; }

Reply Model::OnControl(const Setup& setup, std::span<std::uint8_t> data) {
    if (setup.RequestType() == Setup::Type::Vendor) return OnVendorRequest(setup, data);
    return Reply::Stall();
}

Reply Model::OnVendorRequest(const Setup&, std::span<std::uint8_t>) { return Reply::Stall(); }

Reply Model::OnIn(std::uint8_t endpoint, std::span<std::uint8_t> buffer) {
    // This shared_ptr keeps the source alive through Fill even if another thread replaces it
    // meanwhile.
    std::shared_ptr<InSource> source = GetInSource(endpoint);
    // A NAK means "not ready" in USB and is no error, so the transfer can stay pending until
    // SetInSource wakes the endpoint.
    if (!source) return Reply::Nak();
    return source->Fill(buffer);
}

Reply Model::OnOut(std::uint8_t endpoint, std::span<const std::uint8_t> data) {
    std::shared_ptr<OutSink> sink = GetOutSink(endpoint);
    if (!sink) return Reply::Nak();
    return sink->Consume(data);
}

void Model::SetInSource(std::uint8_t endpoint, std::shared_ptr<InSource> source) {
    std::shared_ptr<InSource> old;
    {
        std::lock_guard lock(mutex_);
        auto& slot = sources_[endpoint];
        old = std::move(slot);
        slot = std::move(source);
    }
    // The old link is cut before Rebind sets the new one: if the same object is set again, this
    // order leaves it bound.
    if (old) old->BindWaker({});
    Rebind(endpoint);
    // Transfers may already be waiting on this endpoint, and the new source may have data for
    // them.
    Wake(endpoint);
}

void Model::SetOutSink(std::uint8_t endpoint, std::shared_ptr<OutSink> sink) {
    std::shared_ptr<OutSink> old;
    {
        std::lock_guard lock(mutex_);
        auto& slot = sinks_[endpoint];
        old = std::move(slot);
        slot = std::move(sink);
    }
    if (old) old->BindWaker({});
    Rebind(endpoint);
    Wake(endpoint);
}

std::shared_ptr<InSource> Model::GetInSource(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = sources_.find(endpoint);
    return it == sources_.end() ? nullptr : it->second;
}

std::shared_ptr<OutSink> Model::GetOutSink(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(endpoint);
    return it == sinks_.end() ? nullptr : it->second;
}

void Model::Wake(std::uint8_t endpoint) const {
    if (auto dev = PluggedDevice()) dev->Wake(endpoint);
}

std::shared_ptr<Device> Model::PluggedDevice() const {
    std::lock_guard lock(mutex_);
    return device_.lock();
}

void Model::AttachDevice(const std::shared_ptr<Device>& device) {
    // The endpoints are collected under the lock and bound after it, because Rebind takes mutex_
    // itself.
    std::vector<std::uint8_t> endpoints;
    {
        std::lock_guard lock(mutex_);
        device_ = device;
        for (auto& [ep, s] : sources_)
            endpoints.push_back(ep);
        for (auto& [ep, s] : sinks_)
            endpoints.push_back(ep);
    }
    for (auto ep : endpoints)
        Rebind(ep);
}

void Model::DetachDevice(const Device* device) {
    std::lock_guard lock(mutex_);
    auto current = device_.lock();
    // A late detach from a former device must not cut the link to its successor; an expired link
    // is just reset.
    if (!current || current.get() == device) device_.reset();
}

void Model::Rebind(std::uint8_t endpoint) {
    std::shared_ptr<InSource> source;
    std::shared_ptr<OutSink> sink;
    std::weak_ptr<Device> device;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sources_.find(endpoint); it != sources_.end()) source = it->second;
        if (auto it = sinks_.find(endpoint); it != sinks_.end()) sink = it->second;
        device = device_;
    }
    // The waker holds the device weakly: a source kept by a test never keeps a device alive, and
    // after re-enumeration it follows the model to its new device through AttachDevice.
    auto waker = [device, endpoint] {
        if (auto dev = device.lock()) dev->Wake(endpoint);
    };
    if (source) source->BindWaker(waker);
    if (sink) sink->BindWaker(waker);
}

}  // namespace velk::emu
