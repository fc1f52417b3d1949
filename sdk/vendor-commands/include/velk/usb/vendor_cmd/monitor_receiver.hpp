#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "velk/usb/device.hpp"
#include "velk/usb/vendor_cmd/transport.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

// The receiver of the monitor updates the firmware pushes on its interrupt IN endpoint: frames of
// 10-byte records (uint8 id, uint8 flags, float32 value, uint32 device time, little-endian).
namespace velk::usb::vendor_cmd::monitor {

// Observer of pushed monitor values. Called from a bounded set of threads, for different monitors
// at once; the values of one monitor arrive one at a time, in the order the device sent them.
class IValueObserver {
public:
    virtual ~IValueObserver() = default;
    virtual void OnAvailChange(std::string_view name, bool available, std::uint32_t time) = 0;
    virtual void OnValueUpdate(std::string_view name, Flags flags, float value, std::uint32_t time) = 0;
    virtual void OnValueUpdate(std::string_view name, Flags flags, int value, std::uint32_t time) = 0;
};

namespace impl {
class Channel;
}  // namespace impl

// Keeps a perpetual interrupt transfer running, decodes its frames on the thread "MonitorReceiver"
// and notifies the observer of every available value from its notification threads. Start, Stop,
// IsRunning and the destructor belong to the owner's thread (Stop may also be called from inside
// the observer). Stop the receiver before the device is closed.
class UpdateReceiver {
public:
    // Throws std::invalid_argument for a null device or a missing interrupt endpoint.
    UpdateReceiver(std::shared_ptr<velk::usb::device::UsbDevice> device, std::uint8_t endpointAddress);
    ~UpdateReceiver();
    UpdateReceiver(const UpdateReceiver&) = delete;
    UpdateReceiver& operator=(const UpdateReceiver&) = delete;

    // Reads the device's monitors (names, ranges), clears a halt of the endpoint, then starts the
    // stream with `timeout` per transfer. EPERM when running; EPROTO for an endpoint with a
    // maximum packet size of 0 or a device that reports more than 65536 monitors.
    std::error_code Start(std::weak_ptr<IValueObserver> observer, const std::map<std::uint16_t, TypeInfo>& types,
                          Timeout timeout);
    // Ends the stream and the receiver thread; every notification already started is delivered
    // before it returns (except when called from the observer itself). EPERM when stopped.
    std::error_code Stop();
    bool IsRunning() const noexcept { return transfer_ != nullptr; }

private:
    void ReapThread();

    std::unique_ptr<velk::usb::device::AsyncState> transfer_;
    std::thread thread_;
    velk::usb::device::InterruptEndpoint* endpoint_ = nullptr;
    std::shared_ptr<velk::usb::device::UsbDevice> device_;
    std::shared_ptr<impl::Channel> channel_;
};

}  // namespace velk::usb::vendor_cmd::monitor
