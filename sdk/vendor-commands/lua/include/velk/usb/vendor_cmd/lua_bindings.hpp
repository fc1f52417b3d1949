#pragma once

// The Lua vendor-command library (table `Usb.VendorCmd`): the device's named items, AXI-Lite
// registers, GPIO, I2C and SPI, the Vorn back-end, the USB controller, and the monitor update
// receiver driven from Lua.

#include <system_error>

#include "velk/lua/bind.hpp"

namespace velk::usb::vendor_cmd {

inline constexpr char LUA_LIB_ROOT_NAME[] = "Usb";
inline constexpr char LUA_LIB_VENDORCMD_NAME[] = "VendorCmd";

// Installs `Usb.VendorCmd` (the `Usb` table is made when missing). Registration failures (out of
// memory) throw. The Lua callbacks of monitor receivers take the state's lock (bind::GetStateLock),
// so a state that runs receivers must have one registered.
std::error_code AddLibraryBindings(velk::lua::bind::StateView lua);

}  // namespace velk::usb::vendor_cmd
