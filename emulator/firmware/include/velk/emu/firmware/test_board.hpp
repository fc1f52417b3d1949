#pragma once

// A vendor-command firmware with every piece attached and the monitor pusher on interrupt IN 0x82:
// the generic board of the device-link tests. Boards of later components compose their own
// firmware from the same pieces.

#include <memory>

#include "velk/emu/firmware/controllers.hpp"
#include "velk/emu/firmware/items.hpp"
#include "velk/emu/firmware/peripherals.hpp"
#include "velk/emu/firmware/vendor_firmware.hpp"

namespace velk::emu::firmware {

inline constexpr std::uint8_t kMonitorEndpoint = 0x82;

class TestBoard : public VendorFirmware {
public:
    explicit TestBoard(DeviceSpec spec = DeviceSpec::Default());

    const std::shared_ptr<NamedItems> items = std::make_shared<NamedItems>();
    const std::shared_ptr<Gpio> gpio = std::make_shared<Gpio>();
    const std::shared_ptr<AxiRegisters> axi = std::make_shared<AxiRegisters>();
    const std::shared_ptr<I2cBus> i2c = std::make_shared<I2cBus>();
    const std::shared_ptr<SpiBuses> spi = std::make_shared<SpiBuses>();
    const std::shared_ptr<Fx3Controller> fx3 = std::make_shared<Fx3Controller>();
    const std::shared_ptr<VornBackend> vorn = std::make_shared<VornBackend>();
    // Attached to 0x82; frames are limited to the endpoint's max packet size.
    const std::shared_ptr<MonitorPusher> monitors;
};

}  // namespace velk::emu::firmware
