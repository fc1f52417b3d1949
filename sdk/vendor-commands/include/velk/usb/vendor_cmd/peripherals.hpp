#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "velk/usb/vendor_cmd/transport.hpp"
#include "velk/usb/vendor_cmd/types.hpp"

// Fixed requests of the firmware's peripherals and controllers. Each function notes its reply path
// (plain, read, write or direct; see transport.hpp).
namespace velk::usb::vendor_cmd {

namespace gpio {
inline constexpr std::uint8_t kRequest = 0x04;
// Plain. `value` is set only on success.
std::error_code GetValue(UsbDevice& device, std::uint8_t pin, bool& value, Timeout timeout);
// Plain; wValue 1 for high.
std::error_code SetValue(UsbDevice& device, std::uint8_t pin, bool value, Timeout timeout);
}  // namespace gpio

namespace axi {
inline constexpr std::uint8_t kRegisterRequest = 0xB1;
inline constexpr std::uint8_t kStreamStartRequest = 0xB3;
// Read / write; wValue = address bits 0-15, wIndex = bits 16-31.
std::error_code ReadAddress(UsbDevice& device, Address address, std::uint32_t& value, Timeout timeout);
std::error_code WriteAddress(UsbDevice& device, Address address, std::uint32_t value, Timeout timeout);
// Direct: starts the FPGA's data stream.
std::error_code StreamStart(UsbDevice& device, Timeout timeout);
}  // namespace axi

namespace i2c {
inline constexpr std::uint8_t kRequest = 0x92;
// Direct; IN when the address's read bit is set, else OUT. wValue = register, wIndex = address OR
// flags. A 10-bit address cannot carry register-width flags (they share its read bit): EINVAL.
std::error_code Transfer(UsbDevice& device, DeviceAddress address, std::uint16_t reg, std::span<std::uint8_t> data,
                         std::uint16_t flags, Timeout timeout);
// A 16-bit register address (flags 0x300).
std::error_code Transfer(UsbDevice& device, DeviceAddress address, RegisterAddress16 reg, std::span<std::uint8_t> data,
                         Timeout timeout);
// An 8-bit register address (flags 0x100).
std::error_code Transfer(UsbDevice& device, DeviceAddress address, RegisterAddress8 reg, std::span<std::uint8_t> data,
                         Timeout timeout);
}  // namespace i2c

namespace cypress {
inline constexpr std::uint8_t kRamRequest = 0xA0;
inline constexpr std::uint8_t kIdRequest = 0xB0;
inline constexpr std::uint8_t kEepromWriteRequest = 0xBA;
inline constexpr std::uint8_t kEepromReadRequest = 0xBB;
inline constexpr std::uint8_t kVersionRequest = 0xC8;
inline constexpr std::uint8_t kResetRequest = 0xE0;
// Plain; wValue = address bits 0-15, wIndex = bits 16-31.
std::error_code ReadRam(UsbDevice& device, RamAddr address, std::span<std::uint8_t> data, Timeout timeout);
std::error_code WriteRam(UsbDevice& device, RamAddr address, std::span<std::uint8_t> data, Timeout timeout);
// Read: an 8-byte text (at most 7 characters).
std::error_code GetId(UsbDevice& device, std::string& id, Timeout timeout);
// Plain; wValue = the EEPROM, wIndex = the address.
std::error_code WriteEeprom(UsbDevice& device, EepromDevice eeprom, std::uint16_t address, std::span<std::uint8_t> data,
                            Timeout timeout);
std::error_code ReadEeprom(UsbDevice& device, EepromDevice eeprom, std::uint16_t address, std::span<std::uint8_t> data,
                           Timeout timeout);
// Read: bytes 0, 2, 4 and 6 of an 8-byte reply.
std::error_code GetVersion(UsbDevice& device, Version& version, Timeout timeout);
// Plain IN without data. The device leaves the bus afterwards.
std::error_code Reset(UsbDevice& device, Timeout timeout);
}  // namespace cypress

namespace spi {
inline constexpr std::uint8_t kInitRequest = 0xD0;
inline constexpr std::uint8_t kResetRequest = 0xD1;
inline constexpr std::uint8_t kSelfTestRequest = 0xD2;
inline constexpr std::uint8_t kStartStopRequest = 0xD3;
inline constexpr std::uint8_t kStatsRequest = 0xD4;
inline constexpr std::uint8_t kDataRequest = 0xD5;
// Direct, wIndex = the bus.
std::error_code Init(UsbDevice& device, SpiBusId bus, Timeout timeout);
std::error_code Reset(UsbDevice& device, SpiBusId bus, Timeout timeout);
std::error_code SelfTest(UsbDevice& device, SpiBusId bus, Timeout timeout);
std::error_code Start(UsbDevice& device, SpiBusId bus, Timeout timeout);
std::error_code Stop(UsbDevice& device, SpiBusId bus, Timeout timeout);
// Read: 24 bytes.
std::error_code GetStats(UsbDevice& device, SpiBusId bus, Stats& stats, Timeout timeout);
std::error_code ClearStats(UsbDevice& device, SpiBusId bus, Timeout timeout);
// Direct; wValue = the chip select.
std::error_code Transmit(UsbDevice& device, SpiBusId bus, SpiCs chipSelect, std::span<std::uint8_t> data,
                         Timeout timeout);
std::error_code Receive(UsbDevice& device, SpiBusId bus, SpiCs chipSelect, std::span<std::uint8_t> data,
                        Timeout timeout);
}  // namespace spi

// The back-end of the Vorn board.
namespace vorn {
inline constexpr std::uint8_t kBiasRequest = 0x10;
inline constexpr std::uint8_t kChipGeometryRequest = 0x15;
inline constexpr std::uint8_t kFsrRequest = 0x16;
inline constexpr std::uint8_t kChipIdRequest = 0x18;
inline constexpr std::uint8_t kSingleFrameRequest = 0x19;
inline constexpr std::uint8_t kConfMatrixBeginRequest = 0x1A;
inline constexpr std::uint8_t kMultiFrameRequest = 0x1B;
inline constexpr std::uint8_t kAcquireAbortRequest = 0x1C;
inline constexpr std::size_t kFsrSize = 32;

std::error_code SetBiasVoltage(UsbDevice& device, float voltage, Timeout timeout);   // write
std::error_code GetBiasVoltage(UsbDevice& device, float& voltage, Timeout timeout);  // read
// Read: 256 bytes; at most 248 chips. A geometry that cannot be decoded is EPROTO (generic) when
// the device reports no error.
std::error_code ReadChipGeometry(UsbDevice& device, Matrix<std::uint8_t>& geometry, Timeout timeout);
// Direct; wIndex = chip << 8.
std::error_code ReadFsr(UsbDevice& device, std::uint8_t chip, std::span<std::uint8_t, kFsrSize> fsr, Timeout timeout);
std::error_code WriteFsr(UsbDevice& device, std::uint8_t chip, std::span<std::uint8_t, kFsrSize> fsr, Timeout timeout);
// Read: a 33-byte text; wIndex = chip << 8.
std::error_code GetChipId(UsbDevice& device, std::uint8_t chip, std::string& id, Timeout timeout);
std::error_code AcquireSingleFrame(UsbDevice& device, float argument, Timeout timeout);  // write
// Direct: the configuration matrix then follows on the bulk OUT endpoint.
std::error_code ConfMatrixWriteBegin(UsbDevice& device, Timeout timeout);
std::error_code AcquireMultiFrame(UsbDevice& device, float argument, Timeout timeout);  // write
std::error_code AcquireAbort(UsbDevice& device, Timeout timeout);                       // direct
}  // namespace vorn

}  // namespace velk::usb::vendor_cmd
