/*
 * Opens, closes and probes the USB device; Connect runs the probe first and opens only when it
 * reports no connection.
 */
#include "velk/sdk/modules/connection.hpp"

#include "velk/log.hpp"

namespace velk::sdk {

std::error_code UsbLink::Connect() {
    bool connected = false;
    if (const std::error_code ec = static_cast<IDeviceConnection&>(*this).IsConnected(connected)) return ec;
    if (connected) return std::make_error_code(std::errc::device_or_resource_busy);
    return device_.Open();
}

std::error_code UsbLink::Disconnect() { return device_.Close(); }

std::error_code UsbLink::IsConnected(bool& connected) {
    if (!device_.IsOpen()) {
        connected = false;
        return {};
    }
    const auto endpoints = device_.GetEndpoints();
    VELK_CHECK(!endpoints.empty(), "BUG: An open USB device has no endpoints.");
    bool halted = false;
    // An open handle does not prove that the device is still attached, so a query to its first
    // endpoint tests it; the halt state itself is ignored.
    const std::error_code ec = device_.IsEndpointHalted(endpoints.front(), halted);
    if (!ec) {
        connected = true;
        return {};
    }
    // A vanished device is an answer, not a failure.
    if (ec == std::errc::no_such_device) {
        connected = false;
        return {};
    }
    return ec;
}

}  // namespace velk::sdk
