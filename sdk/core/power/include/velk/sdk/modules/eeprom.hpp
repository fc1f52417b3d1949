#pragma once

// The board's 24CS512 serial EEPROM on the controller's I2C bus: the 64-KiB main array and the
// 256-byte security area answer at two device addresses, each described as regions. Transfers use
// 16-bit register addresses; `done` is in and out (the transfer continues from offset `done` of
// the data and counts every completed chunk, also on failure).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "velk/named_type.hpp"
#include "velk/sdk/device_module.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

namespace velk::sdk {

struct RegisterAddressPhantom {};
using RegisterAddress = velk::NamedType<std::uint16_t, RegisterAddressPhantom>;

class IEepromControl : public DeviceModule {
public:
    struct Region {
        std::uint8_t writable = 0;  // 1 writable, 0 read-only
        std::uint16_t page_count = 0;
        std::uint16_t page_size = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;  // inclusive
    };
    struct EepromInfo {
        std::string name;
        std::string part;
        std::vector<Region> regions;
    };

    virtual std::error_code Read(RegisterAddress address, std::span<std::uint8_t> data, std::size_t& done) = 0;
    virtual std::error_code Write(RegisterAddress address, std::span<std::uint8_t> data, std::size_t& done) = 0;
    virtual std::error_code Erase(RegisterAddress address, std::size_t length, std::size_t& done) = 0;
    virtual std::error_code Info(EepromInfo& info) = 0;
};

class Eeprom24CS512 : public IEepromControl {
public:
    Eeprom24CS512(UsbDevice& device, velk::usb::vendor_cmd::i2c::DeviceAddress address, std::string_view name);

    const char* Name() const override { return "24CS512 EEPROM memory controller"; }
    // Ranges outside every region are refused with EINVAL before any transfer.
    std::error_code Read(RegisterAddress address, std::span<std::uint8_t> data, std::size_t& done) override;
    // Also refused (EINVAL) when a region holding the range is read-only. Chunks never cross a
    // page boundary (the chip would wrap them inside the page).
    std::error_code Write(RegisterAddress address, std::span<std::uint8_t> data, std::size_t& done) override;
    // Writes `length` bytes of 0xFF; refused as Write refuses, before anything is allocated.
    std::error_code Erase(RegisterAddress address, std::size_t length, std::size_t& done) override;
    std::error_code Info(EepromInfo& info) override;

protected:
    void SetRegions(std::vector<Region> regions) { info_.regions = std::move(regions); }

private:
    const Region* FindRegion(std::uint16_t address, std::size_t size) const;
    // EINVAL (logged) unless a writable region holds the range; gives the page size to cut at.
    std::error_code CheckWrite(std::uint16_t address, std::size_t size, std::size_t& page_size) const;
    std::error_code Transfer(bool read, std::uint16_t address, std::span<std::uint8_t> data, std::size_t& done,
                             std::size_t page_size);

    UsbDevice& device_;
    velk::usb::vendor_cmd::i2c::DeviceAddress address_;
    EepromInfo info_;
};

// The security area: a read-only factory page and a writable user page.
class Eeprom24CS512Secure : public Eeprom24CS512 {
public:
    Eeprom24CS512Secure(UsbDevice& device, velk::usb::vendor_cmd::i2c::DeviceAddress address, std::string_view name);
};

}  // namespace velk::sdk
