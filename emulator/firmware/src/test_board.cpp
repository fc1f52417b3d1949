/*
 * Assembles a vendor firmware that has its request handlers attached from construction and a
 * monitor pusher feeding the monitor endpoint.
 */
#include "velk/emu/firmware/test_board.hpp"

#include <algorithm>

namespace velk::emu::firmware {
namespace {

// Falls back to 64 bytes when the spec has no monitor endpoint.
std::size_t InterruptPacketSize(const DeviceSpec& spec) {
    for (const auto& interface : spec.interfaces)
        for (const auto& endpoint : interface.endpoints)
            if (endpoint.address == kMonitorEndpoint) return MaxPacketSize(spec, endpoint);
    return 64;
}

}  // namespace

TestBoard::TestBoard(DeviceSpec spec)
    : VendorFirmware(spec), monitors(std::make_shared<MonitorPusher>(InterruptPacketSize(spec))) {
    Attach(items);
    Attach(gpio);
    Attach(axi);
    Attach(i2c);
    Attach(spi);
    Attach(fx3);
    Attach(vorn);
    SetInSource(kMonitorEndpoint, monitors);
}

}  // namespace velk::emu::firmware
