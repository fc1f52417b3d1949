#pragma once

// The board object of a device identity.

#include <memory>

#include "velk/sdk/locator.hpp"
#include "velk/sdk/sdk_device.hpp"
#include "velk/usb/device.hpp"

namespace velk::sdk {

class Context;

// The board of the identity (its constructor takes the device and its descriptor texts), with
// the host processing modes it needs added to the context; null for an identity the library does
// not drive ("Unsupported halvex PCB version" logged).
std::unique_ptr<SdkDevice> BuildBoard(Context& context, VelkDeviceId identity,
                                      std::shared_ptr<velk::usb::device::UsbDevice> device,
                                      const velk::usb::device::DeviceInfo& info);

}  // namespace velk::sdk
