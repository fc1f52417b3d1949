#pragma once

// The Lua USB library (table `Usb`): the device type of the global `device`, device information,
// USB contexts of a script's own, and raw vendor requests on endpoint 0.

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

#include "velk/lua/bind.hpp"
#include "velk/usb/device.hpp"
#include "velk/usb/vendor_cmd/transport.hpp"

namespace velk::usb::device {

inline constexpr char LUA_LIB_ROOT_NAME[] = "Usb";

// Installs `Usb` (CommandId, wValue, wIndex, wLength, EgressCommand, IngressCommand, DeviceInfo,
// UsbDevice, UsbContext, VendorCommand). Registration failures (out of memory) throw.
std::error_code AddLibraryBindings(velk::lua::bind::StateView lua);

// Marks a device as in use by the library while the mark lives: scripts cannot close it then (the
// library's threads and objects hold its endpoints). Thread-safe.
class DeviceInUse {
public:
    explicit DeviceInUse(std::shared_ptr<UsbDevice> device);
    ~DeviceInUse();
    DeviceInUse(const DeviceInUse&) = delete;
    DeviceInUse& operator=(const DeviceInUse&) = delete;

    const std::shared_ptr<UsbDevice>& Device() const noexcept { return device_; }

private:
    std::shared_ptr<UsbDevice> device_;
};

bool IsDeviceInUse(const UsbDevice& device);

}  // namespace velk::usb::device

namespace velk::usb::vendor_cmd {

// A raw vendor request sent host-to-device: the setup from the held request, its buffer as the data
// stage. Only the transfer's own result comes back; the device's error reply is not read.
template <typename C>
class EgressSender {
public:
    explicit EgressSender(C command) : command_(std::move(command)) {}
    const C& Command() const noexcept { return command_; }
    std::error_code SendTo(UsbDevice& device, Timeout timeout) const {
        return impl::PlainOut(device, impl::MakeSetup(command_), command_.Buffer(), timeout);
    }

private:
    C command_;
};

// A raw vendor request sent device-to-host: the reply lands in the held request's buffer.
template <typename C>
class IngressSender {
public:
    explicit IngressSender(C command) : command_(std::move(command)) {}
    const C& Command() const noexcept { return command_; }
    std::error_code SendTo(UsbDevice& device, Timeout timeout) const {
        return impl::PlainIn(device, impl::MakeSetup(command_), command_.Buffer(), timeout);
    }

private:
    C command_;
};

}  // namespace velk::usb::vendor_cmd
