/*
 * Offers the functions of the device's peripherals as thin wrappers, each building one vendor
 * control request. Addresses, pins, bus numbers and chip numbers travel in the two 16-bit fields
 * of the setup, and larger data in the data stage. The choice of transport helper matters: the
 * Plain helpers report just the outcome of the transfer, while the Direct helpers also ask the
 * device how the request went. The ViaCmd helpers add the conversion of typed values. No state is
 * kept here; requests to one device are serialized in the transport.
 */
#include "velk/usb/vendor_cmd/peripherals.hpp"

#include "velk/log.hpp"
#include "velk/usb/vendor_cmd/parsers.hpp"

namespace velk::usb::vendor_cmd {
namespace {

using impl::MakeSetup;
using impl::VendorCommand;

// Low and High split a 32-bit address over the two setup fields: 0x40012345 travels as 0x2345 and
// 0x4001.
std::uint16_t Low(std::uint32_t address) { return static_cast<std::uint16_t>(address & 0xFFFF); }
std::uint16_t High(std::uint32_t address) { return static_cast<std::uint16_t>(address >> 16); }

}  // namespace

namespace gpio {
// The caller's value is written only after a successful transfer. The reply starts zeroed, so
// bytes that do not arrive count as 0, and a nonzero bit anywhere in the four bytes reads as true.
std::error_code GetValue(UsbDevice& device, std::uint8_t pin, bool& value, Timeout timeout) {
    std::array<std::uint8_t, 4> reply{};
    const std::error_code ec = impl::PlainIn(device, MakeSetup(kRequest, 0, pin), reply, timeout);
    if (ec) return ec;
    std::uint32_t raw = 0;
    parse::Uint32(reply, raw);
    value = raw != 0;
    return {};
}
// The level travels in the setup itself, so the data stage is empty.
std::error_code SetValue(UsbDevice& device, std::uint8_t pin, bool value, Timeout timeout) {
    return impl::PlainOut(device, MakeSetup(kRequest, value ? 1 : 0, pin), {}, timeout);
}
}  // namespace gpio

namespace axi {
// Reading and writing use the same request code and address fields; only the direction of the
// transfer tells them apart.
std::error_code ReadAddress(UsbDevice& device, Address address, std::uint32_t& value, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kRegisterRequest, Low(address.get()), High(address.get())), value,
                            timeout);
}
std::error_code WriteAddress(UsbDevice& device, Address address, std::uint32_t value, Timeout timeout) {
    // The cast makes the choice of the unsigned overload exact, also where std::uint32_t is a
    // different type from unsigned int.
    return impl::SendViaCmd(device, VendorCommand(kRegisterRequest, Low(address.get()), High(address.get())),
                            static_cast<unsigned>(value), timeout);
}
std::error_code StreamStart(UsbDevice& device, Timeout timeout) {
    return impl::DirectOut(device, MakeSetup(kStreamStartRequest, 0, 0), {}, timeout);
}
}  // namespace axi

namespace i2c {
// The read bit inside the address picks the direction, so the same span is either filled or sent.
// A caller who passes a write address therefore sends the buffer's current content to the device.
std::error_code Transfer(UsbDevice& device, DeviceAddress address, std::uint16_t reg, std::span<std::uint8_t> data,
                         std::uint16_t flags, Timeout timeout) {
    const std::uint16_t a = address.get();
    // Address and flags are merged into one 16-bit field below. An address whose read bit sits at
    // 0x100 uses the 10-bit form and leaves no room for the flags, so OR-ing them in would change
    // the address. With flags of 0 such an address is sent normally.
    if (ReadBit(a) == 0x100 && flags != 0) {
        VELK_LOG_ERROR("I2C transfer not sent: the 10-bit address 0x%04X cannot carry register-width flags 0x%04X.", a,
                       flags);
        return std::make_error_code(std::errc::invalid_argument);
    }
    const auto setup = MakeSetup(kRequest, reg, static_cast<std::uint16_t>(a | flags));
    if (IsRead(a)) return impl::DirectIn(device, setup, data, timeout);
    return impl::DirectOut(device, setup, data, timeout);
}
// The register's type selects the width flag, so a register number and its flag cannot be
// mismatched through these two overloads.
std::error_code Transfer(UsbDevice& device, DeviceAddress address, RegisterAddress16 reg, std::span<std::uint8_t> data,
                         Timeout timeout) {
    return Transfer(device, address, reg.get(), data, kRegister16, timeout);
}
std::error_code Transfer(UsbDevice& device, DeviceAddress address, RegisterAddress8 reg, std::span<std::uint8_t> data,
                         Timeout timeout) {
    return Transfer(device, address, reg.get(), data, kRegister8, timeout);
}
}  // namespace i2c

namespace cypress {
// One call is one request: data longer than kMaxDataStage is refused by the transport and not
// split, so larger blocks must be cut up by the caller, who also advances the address.
std::error_code ReadRam(UsbDevice& device, RamAddr address, std::span<std::uint8_t> data, Timeout timeout) {
    return impl::PlainIn(device, MakeSetup(kRamRequest, Low(address.get()), High(address.get())), data, timeout);
}
std::error_code WriteRam(UsbDevice& device, RamAddr address, std::span<std::uint8_t> data, Timeout timeout) {
    return impl::PlainOut(device, MakeSetup(kRamRequest, Low(address.get()), High(address.get())), data, timeout);
}
// The template arguments are spelled out because this reply has its own size, unlike the general
// text overload. An empty text counts as unusable and leads to a query of the device error.
std::error_code GetId(UsbDevice& device, std::string& id, Timeout timeout) {
    return impl::RecvViaCmd<std::string, VendorCommand, parse::kFx3IdReplySize>(device, VendorCommand(kIdRequest), id,
                                                                                timeout, parse::Text);
}
// The first setup field names the EEPROM here, which leaves 16 bits for the address, whereas the
// RAM requests spread a 32-bit address over both fields.
std::error_code WriteEeprom(UsbDevice& device, EepromDevice eeprom, std::uint16_t address, std::span<std::uint8_t> data,
                            Timeout timeout) {
    return impl::PlainOut(device, MakeSetup(kEepromWriteRequest, static_cast<std::uint16_t>(eeprom), address), data,
                          timeout);
}
std::error_code ReadEeprom(UsbDevice& device, EepromDevice eeprom, std::uint16_t address, std::span<std::uint8_t> data,
                           Timeout timeout) {
    return impl::PlainIn(device, MakeSetup(kEepromReadRequest, static_cast<std::uint16_t>(eeprom), address), data,
                         timeout);
}
std::error_code GetVersion(UsbDevice& device, Version& version, Timeout timeout) {
    return impl::RecvViaCmd<Version, VendorCommand, parse::kVersionReplySize>(device, VendorCommand(kVersionRequest),
                                                                              version, timeout, parse::FxVersion);
}
// An IN request without data. Being a Plain transfer, it is not followed by an error query to the
// device that was just told to reset, so success speaks for the transfer alone.
std::error_code Reset(UsbDevice& device, Timeout timeout) {
    return impl::PlainIn(device, MakeSetup(kResetRequest, 0, 0), {}, timeout);
}
}  // namespace cypress

namespace spi {
namespace {
// Common path of the bus requests without data. The device error is read after each one, so a
// refusal by the device reaches the caller as the returned code.
std::error_code BusRequest(UsbDevice& device, std::uint8_t request, std::uint16_t value, SpiBusId bus,
                           Timeout timeout) {
    return impl::DirectOut(device, MakeSetup(request, value, bus.get()), {}, timeout);
}
}  // namespace

std::error_code Init(UsbDevice& device, SpiBusId bus, Timeout timeout) {
    return BusRequest(device, kInitRequest, 0, bus, timeout);
}
std::error_code Reset(UsbDevice& device, SpiBusId bus, Timeout timeout) {
    return BusRequest(device, kResetRequest, 0, bus, timeout);
}
// No result data is read; the returned error code is all the caller learns.
std::error_code SelfTest(UsbDevice& device, SpiBusId bus, Timeout timeout) {
    return BusRequest(device, kSelfTestRequest, 0, bus, timeout);
}
// Start and Stop share one request code and differ in the value, 1 or 0.
std::error_code Start(UsbDevice& device, SpiBusId bus, Timeout timeout) {
    return BusRequest(device, kStartStopRequest, 1, bus, timeout);
}
std::error_code Stop(UsbDevice& device, SpiBusId bus, Timeout timeout) {
    return BusRequest(device, kStartStopRequest, 0, bus, timeout);
}
// The IN direction of kStatsRequest reads the counters, and the OUT direction, used by ClearStats,
// resets them. Changing the helper in either function would change what the request means.
std::error_code GetStats(UsbDevice& device, SpiBusId bus, Stats& stats, Timeout timeout) {
    return impl::RecvViaCmd<Stats, VendorCommand, parse::kSpiStatsReplySize>(device,
                                                                             VendorCommand(kStatsRequest, 0, bus.get()),
                                                                             stats, timeout, parse::SpiStats);
}
std::error_code ClearStats(UsbDevice& device, SpiBusId bus, Timeout timeout) {
    return BusRequest(device, kStatsRequest, 0, bus, timeout);
}
// Chip select and bus occupy the setup fields, so the data stage carries payload alone. The
// payload must fit one request, as nothing is split here.
std::error_code Transmit(UsbDevice& device, SpiBusId bus, SpiCs chipSelect, std::span<std::uint8_t> data,
                         Timeout timeout) {
    return impl::DirectOut(device, MakeSetup(kDataRequest, chipSelect.get(), bus.get()), data, timeout);
}
std::error_code Receive(UsbDevice& device, SpiBusId bus, SpiCs chipSelect, std::span<std::uint8_t> data,
                        Timeout timeout) {
    return impl::DirectIn(device, MakeSetup(kDataRequest, chipSelect.get(), bus.get()), data, timeout);
}
}  // namespace spi

namespace vorn {
namespace {
// The chip number goes into the high byte of the field: chip 3 becomes 0x0300.
std::uint16_t ChipIndex(std::uint8_t chip) { return static_cast<std::uint16_t>(chip << 8); }
}  // namespace

std::error_code SetBiasVoltage(UsbDevice& device, float voltage, Timeout timeout) {
    return impl::SendViaCmd(device, VendorCommand(kBiasRequest), voltage, timeout);
}
std::error_code GetBiasVoltage(UsbDevice& device, float& voltage, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kBiasRequest), voltage, timeout);
}
// The transport may report success for a reply the parser refused, so the lambda keeps the
// parser's verdict in a local. A transfer or device error takes precedence over the protocol
// error.
std::error_code ReadChipGeometry(UsbDevice& device, Matrix<std::uint8_t>& geometry, Timeout timeout) {
    // Starts as false so that a call in which the parser never runs cannot pass for a usable
    // geometry.
    bool usable = false;
    const std::error_code ec = impl::RecvViaCmd<Matrix<std::uint8_t>, VendorCommand, parse::kGeometryReplySize>(
        device, VendorCommand(kChipGeometryRequest), geometry, timeout,
        [&usable](std::span<std::uint8_t> bytes, Matrix<std::uint8_t>& out) {
            usable = parse::ChipGeometry(bytes, out);
            return usable;
        });
    if (ec) return ec;
    // A geometry the parser refused (and logged) leaves no matrix: not a success even when the
    // device reports no error.
    if (!usable) return std::make_error_code(std::errc::protocol_error);
    return {};
}
// The fixed extent of the span has the compiler check the register size, so no length test is
// needed at run time.
std::error_code ReadFsr(UsbDevice& device, std::uint8_t chip, std::span<std::uint8_t, kFsrSize> fsr, Timeout timeout) {
    return impl::DirectIn(device, MakeSetup(kFsrRequest, 0, ChipIndex(chip)), fsr, timeout);
}
std::error_code WriteFsr(UsbDevice& device, std::uint8_t chip, std::span<std::uint8_t, kFsrSize> fsr, Timeout timeout) {
    return impl::DirectOut(device, MakeSetup(kFsrRequest, 0, ChipIndex(chip)), fsr, timeout);
}
std::error_code GetChipId(UsbDevice& device, std::uint8_t chip, std::string& id, Timeout timeout) {
    return impl::RecvViaCmd(device, VendorCommand(kChipIdRequest, 0, ChipIndex(chip)), id, timeout);
}
// The argument is sent as the four bytes of the float, neither checked nor converted here.
std::error_code AcquireSingleFrame(UsbDevice& device, float argument, Timeout timeout) {
    return impl::SendViaCmd(device, VendorCommand(kSingleFrameRequest), argument, timeout);
}
std::error_code ConfMatrixWriteBegin(UsbDevice& device, Timeout timeout) {
    return impl::DirectOut(device, MakeSetup(kConfMatrixBeginRequest, 0, 0), {}, timeout);
}
std::error_code AcquireMultiFrame(UsbDevice& device, float argument, Timeout timeout) {
    return impl::SendViaCmd(device, VendorCommand(kMultiFrameRequest), argument, timeout);
}
// Takes the same device lock as every other request, so it cannot overtake a transaction in
// progress on another thread; it waits up to the time-out and then fails as busy.
std::error_code AcquireAbort(UsbDevice& device, Timeout timeout) {
    return impl::DirectOut(device, MakeSetup(kAcquireAbortRequest, 0, 0), {}, timeout);
}
}  // namespace vorn

}  // namespace velk::usb::vendor_cmd
