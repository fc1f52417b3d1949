#pragma once

#include <cstdint>
#include <span>
#include <system_error>

// Error categories of the firmware's components, and the decoding of the device's 4-byte error reply.
namespace velk::usb::vendor_cmd::error {

namespace system {
enum class SystemErrCode : std::uint8_t {};
std::error_code make_error_code(SystemErrCode code) noexcept;
const std::error_category& category() noexcept;
}  // namespace system

namespace i2c {
enum class I2CErrCode : std::uint8_t {};
std::error_code make_error_code(I2CErrCode code) noexcept;
const std::error_category& category() noexcept;
}  // namespace i2c

namespace axi {
enum class AxiErrCode : std::uint8_t { Okay = 0, ExOkay = 1, SlvErr = 2, DecErr = 3 };
// 0 and 1 are successful bus responses and give success.
std::error_code make_error_code(AxiErrCode code) noexcept;
const std::error_category& category() noexcept;
}  // namespace axi

namespace xil {
enum class XilinxErrCode : std::uint16_t {};
std::error_code make_error_code(XilinxErrCode code) noexcept;
const std::error_category& category() noexcept;
}  // namespace xil

namespace power {
enum class PowerErrCode : std::uint8_t {};
std::error_code make_error_code(PowerErrCode code) noexcept;
const std::error_category& category() noexcept;
}  // namespace power

namespace tpx {
enum class Timepix3ErrCode : std::uint8_t {};
std::error_code make_error_code(Timepix3ErrCode code) noexcept;
const std::error_category& category() noexcept;
}  // namespace tpx

// The code made from a device error reply (little-endian uint16 code, uint16 source; missing bytes
// are 0). Both fields zero is success. Untranslatable sources give EPROTO and a log line.
std::error_code DecodeDeviceError(std::span<const std::uint8_t> reply);

}  // namespace velk::usb::vendor_cmd::error

template <>
struct std::is_error_code_enum<velk::usb::vendor_cmd::error::system::SystemErrCode> : std::true_type {};
template <>
struct std::is_error_code_enum<velk::usb::vendor_cmd::error::i2c::I2CErrCode> : std::true_type {};
template <>
struct std::is_error_code_enum<velk::usb::vendor_cmd::error::axi::AxiErrCode> : std::true_type {};
template <>
struct std::is_error_code_enum<velk::usb::vendor_cmd::error::xil::XilinxErrCode> : std::true_type {};
template <>
struct std::is_error_code_enum<velk::usb::vendor_cmd::error::power::PowerErrCode> : std::true_type {};
template <>
struct std::is_error_code_enum<velk::usb::vendor_cmd::error::tpx::Timepix3ErrCode> : std::true_type {};
