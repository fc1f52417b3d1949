#pragma once

// The Lua state of a device context: one embedded interpreter with the libraries offered to scripts
// (`Log`, `Std`, `Std.Bitmanip`, `Usb`, `Usb.VendorCmd`) and, while a device is open, the global
// `device`. Power scripts, host scripts and the Lua callbacks of monitor receivers started from Lua
// share its globals.
//
// A lua_State is not safe for concurrent use: every entry holds the state lock. RunUserScript,
// ShareUsbDevice and RemoveDevices take it themselves; code that uses Inner() (or the raw lua_State
// behind it) holds Lock() for the whole use. The lock is recursive: a bound function called from a
// script may enter the state again on the same thread.

#include <memory>
#include <system_error>

#include "velk/lua/bind.hpp"

namespace velk::usb::device {
class UsbDevice;
class DeviceInUse;
}  // namespace velk::usb::device

namespace velk::sdk {

class LuaState {
public:
    // Opens the libraries base, package, string and debug and installs the SDK's libraries; a
    // library that fails to install is logged and skipped. Throws when the state cannot be made.
    LuaState();
    // Closes the state: Lua's shares of the library's objects are released, monitor receivers
    // started from Lua are stopped; callbacks still waiting for the state give up.
    ~LuaState();
    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

    // Runs one host script (source text only: precompiled chunks are refused). Failures are logged
    // with their message and stack trace and return EINVAL; the state stays usable.
    std::error_code RunUserScript(const char* script);
    // Sets the global `device` to a share of the device (replacing an earlier one); while shared,
    // scripts cannot close it. EINVAL for a null device.
    std::error_code ShareUsbDevice(const std::shared_ptr<velk::usb::device::UsbDevice>& device);
    // Sets `device` to nil; the device lives on while Lua values still hold it.
    std::error_code RemoveDevices();

    // The state itself; hold Lock() while using it.
    velk::lua::bind::State& Inner() noexcept { return *state_; }
    velk::lua::bind::StateLock& Lock() noexcept { return *lock_; }

private:
    std::shared_ptr<velk::lua::bind::StateLock> lock_;
    std::unique_ptr<velk::lua::bind::State> state_;
    std::unique_ptr<velk::usb::device::DeviceInUse> shared_device_;
};

}  // namespace velk::sdk
