/*
 * Hands a device's USB information to the caller; while the device is closed it warns and returns
 * an I/O error without asking the device for anything.
 */
#include "velk/sdk/modules/usb_properties.hpp"

#include "velk/log.hpp"

namespace velk::sdk {

std::error_code UsbDeviceProperties::GetInfo(velk::usb::device::DeviceInfo& info) {
    if (!device_.IsOpen()) {
        VELK_LOG_WARN("Cannot read info, device is not opened.");
        return std::make_error_code(std::errc::io_error);
    }
    if (const std::error_code ec = device_.GetInfo(info)) {
        VELK_LOG_ERROR("Failed to obtain device USB info - %s: %s", ec.category().name(), ec.message().c_str());
        return ec;
    }
    return {};
}

}  // namespace velk::sdk
