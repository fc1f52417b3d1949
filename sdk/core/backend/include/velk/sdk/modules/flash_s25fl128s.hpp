#pragma once

// The S25FL128S serial NOR flash of the Vorn front end, driven instruction by instruction through
// the USB controller's SPI requests (bus 1, chip select 0).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "velk/sdk/modules/flash.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

class FlashS25FL128S final : public IFlashControl {
public:
    // Resets, initialises and starts SPI bus 1; the first failure throws std::runtime_error with the
    // error's message.
    FlashS25FL128S(velk::usb::device::UsbDevice* device, std::string name);

    const char* Name() const override { return "S25FL128S flash memory"; }
    std::error_code Info(FlashInfo& info) override;
    std::error_code Read(Address address, std::span<std::uint8_t> data) override;
    std::error_code ProgramSector(Address address, std::span<std::uint8_t> data) override;
    std::error_code EraseSector(Address address) override;

private:
    struct Frame;
    std::error_code Transmit(const Frame& frame);
    std::error_code Transceive(const Frame& frame, std::vector<std::uint8_t>& answer);
    std::error_code ReadRegister(std::uint8_t instruction, std::uint8_t& value);
    std::error_code EnableWrite();
    std::error_code WaitWhileBusy(std::uint8_t& status);

    velk::usb::device::UsbDevice* device_;
    std::string name_;
    std::optional<FlashInfo> info_;
    std::uint8_t latency_code_ = 0;
    std::uint8_t config_read_ = 0;
};

}  // namespace velk::sdk
