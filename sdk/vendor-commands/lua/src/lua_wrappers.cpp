/*
 * Turns calls from scripts into requests to the device: nearly every method forwards to a free
 * function that takes the device, the item or bus and a timeout, and passes on its error code. The
 * named-item collections read their complete name list once, in the constructor, and later resolve
 * a script's name against it, so an unknown name yields invalid_argument before any request is
 * made. How a failure surfaces depends on the moment: constructors throw it as text, while later
 * calls return an error code or a Result holding either a value or the error.
 */
#include "velk/usb/vendor_cmd/impl/lua_wrappers.hpp"

#include <algorithm>
#include <limits>

namespace velk::usb::vendor_cmd::impl {
namespace {

// Ids are 16 bits wide: a longer list cannot be addressed.
constexpr std::uint32_t kMaxItems = 0x10000;

std::error_code Errc(std::errc e) { return std::make_error_code(e); }

// A failed request leaves no wrapper: the text becomes the script's Lua error.
void ThrowIfError(const std::error_code& ec) {
    // What is thrown is a std::string, not a std::exception, so a handler for std::exception does
    // not see it. For a code made by Errc the text starts with "generic: ".
    if (ec) throw std::string(ec.category().name()) + ": " + ec.message();
}

// Reads the names of one item list, in id order.
template <class Id, class CountFn, class NameFn>
std::vector<std::string> ReadNames(UsbDevice& device, CountFn count_fn, NameFn name_fn) {
    std::uint32_t count = 0;
    ThrowIfError(count_fn(device, count, kDefaultTimeout));
    // Checked before reserve, so a nonsensical count never drives a huge allocation. Exactly 65536
    // passes, because its last index, 65535, still fits an id.
    if (count > kMaxItems) {
        VELK_LOG_ERROR("Item count %u reported by the device exceeds the %u items that can be addressed.", count,
                       kMaxItems);
        // protocol_error is a non-zero code, so this call always throws and the loop below is not
        // reached.
        ThrowIfError(Errc(std::errc::protocol_error));
    }
    std::vector<std::string> names;
    names.reserve(count);
    // The counter is wider than an id on purpose: with 65536 items a 16-bit counter would wrap to
    // 0 and the loop would never end.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string name;
        // One request per item, so names[i] belongs to id i. A failure part way throws and
        // discards the names read so far; a partial list never gets out.
        ThrowIfError(name_fn(device, Id(static_cast<typename Id::value_type>(i)), name, kDefaultTimeout));
        names.push_back(std::move(name));
    }
    return names;
}

// Adapts a call that fills an out parameter and returns an error code into a Result. The value is
// handed on only when the code is zero; otherwise the Result carries the code alone.
template <class T, class Fn>
Result<T> Read(Fn&& fn) {
    T value{};
    if (const std::error_code ec = fn(value)) return ec;
    return value;
}

// Gives a fixed-length view of the caller's own bytes, without a copy, so the view is valid only
// as long as they are. The length is compared first because building a fixed-extent span from a
// range of another size is undefined behaviour.
std::optional<std::span<std::uint8_t, vorn::kFsrSize>> FsrView(ByteSpan fsr) {
    if (fsr.size() != vorn::kFsrSize) {
        VELK_LOG_ERROR("An FSR view must hold %zu bytes, this one holds %zu; nothing was sent.", vorn::kFsrSize,
                       fsr.size());
        return std::nullopt;
    }
    return std::span<std::uint8_t, vorn::kFsrSize>(fsr.data(), vorn::kFsrSize);
}

}  // namespace

// ---- named items ---------------------------------------------------------------------------------

Commands::Commands(std::shared_ptr<UsbDevice> device) : ItemCollection(std::move(device)) {
    // The parameter has been handed to the base class, so the device must be reached through the
    // member from here on.
    names_ = ReadNames<command::CmdId>(*device_, &command::GetItemCount, &command::GetName);
}

// The caller's timeout covers this one request; the names were already read in the constructor
// with the default timeout.
std::error_code Commands::Invoke(std::string_view name, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return command::Invoke(*device_, *id, timeout);
}

// "In" follows USB usage, seen from the host: the device's answer is written into the caller's
// bytes.
std::error_code Commands::InvokeIn(std::string_view name, ByteSpan data, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return command::InvokeDataIn(*device_, *id, data, timeout);
}

// The opposite direction of InvokeIn: the bytes in data go from the host to the device.
std::error_code Commands::InvokeOut(std::string_view name, ByteSpan data, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return command::InvokeDataOut(*device_, *id, data, timeout);
}

States::States(std::shared_ptr<UsbDevice> device) : ItemCollection(std::move(device)) {
    names_ = ReadNames<state::StateId>(*device_, &state::GetItemCount, &state::GetName);
}

Result<int> States::GetValue(std::string_view name, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return Read<int>([&](int& v) { return state::GetValue(*device_, *id, v, timeout); });
}

std::error_code States::SetValue(std::string_view name, int value, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return state::SetValue(*device_, *id, value, timeout);
}

// The limits come back through the reference, not in a Result, and stay untouched when the name is
// unknown.
std::error_code States::GetLimits(std::string_view name, velk::range::Range<int>& limits, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return state::GetLimits(*device_, *id, limits, timeout);
}

Monitors::Monitors(std::shared_ptr<UsbDevice> device) : ItemCollection(std::move(device)) {
    names_ = ReadNames<monitor::MonitorId>(*device_, &monitor::GetItemCount, &monitor::GetName);
}

Result<float> Monitors::GetValue(std::string_view name, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return Read<float>([&](float& v) { return monitor::GetValue(*device_, *id, v, timeout); });
}

// As with the state limits, an unknown name returns before the range is written.
std::error_code Monitors::GetRange(std::string_view name, velk::range::Range<float>& range, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return monitor::GetRange(*device_, *id, range, timeout);
}

Versions::Versions(std::shared_ptr<UsbDevice> device) : ItemCollection(std::move(device)) {
    names_ = ReadNames<version::VersionId>(*device_, &version::GetItemCount, &version::GetName);
}

Result<std::string> Versions::GetValue(std::string_view name, Timeout timeout) const {
    const auto id = FindId(name);
    if (!id) return Errc(std::errc::invalid_argument);
    return Read<std::string>([&](std::string& v) { return version::GetString(*device_, *id, v, timeout); });
}

// ---- SPI ------------------------------------------------------------------------------------------

SpiBus::SpiBus(std::shared_ptr<UsbDevice> device, std::uint8_t bus) : device_(std::move(device)), bus_(bus) {
    // The bus is initialised as part of construction. If that fails the constructor throws, so no
    // SpiBus object exists for a bus whose initialisation was refused.
    ThrowIfError(spi::Init(*device_, bus_, kDefaultTimeout));
}

std::error_code SpiBus::Reset() const { return spi::Reset(*device_, bus_, kDefaultTimeout); }
std::error_code SpiBus::SelfTest() const { return spi::SelfTest(*device_, bus_, kDefaultTimeout); }
std::error_code SpiBus::Start() const { return spi::Start(*device_, bus_, kDefaultTimeout); }
std::error_code SpiBus::Stop() const { return spi::Stop(*device_, bus_, kDefaultTimeout); }
std::error_code SpiBus::ClearStats() const { return spi::ClearStats(*device_, bus_, kDefaultTimeout); }

Result<spi::Stats> SpiBus::GetStats() const {
    return Read<spi::Stats>([&](spi::Stats& s) { return spi::GetStats(*device_, bus_, s, kDefaultTimeout); });
}

std::error_code SpiBus::Transmit(std::uint8_t chip_select, ByteSpan data) const {
    // The chip select gets its own type; it and the bus number are both plain bytes and could
    // otherwise be swapped unnoticed.
    return spi::Transmit(*device_, bus_, spi::SpiCs(chip_select), data, kDefaultTimeout);
}

std::error_code SpiBus::Receive(std::uint8_t chip_select, ByteSpan data) const {
    return spi::Receive(*device_, bus_, spi::SpiCs(chip_select), data, kDefaultTimeout);
}

// ---- Vorn -----------------------------------------------------------------------------------------

ChipDimensions Dimensions(const ChipGeometry& geometry) {
    // Both counts are narrowed to 16 bits, so they are exact up to 65535.
    return ChipDimensions{static_cast<std::uint16_t>(geometry.Rows()), static_cast<std::uint16_t>(geometry.Columns())};
}

std::error_code Vorn::SetBias(float volts) const { return vorn::SetBiasVoltage(*device_, volts, kDefaultTimeout); }

Result<float> Vorn::GetBias() const {
    return Read<float>([&](float& v) { return vorn::GetBiasVoltage(*device_, v, kDefaultTimeout); });
}

std::error_code Vorn::GetChipGeometry(ChipGeometry& geometry) const {
    return vorn::ReadChipGeometry(*device_, geometry, kDefaultTimeout);
}

std::error_code Vorn::FsrRead(std::uint8_t chip, ByteSpan fsr) const {
    // The view shares the caller's memory, so the register contents read from the chip land
    // directly in fsr.
    const auto view = FsrView(fsr);
    if (!view) return Errc(std::errc::invalid_argument);
    return vorn::ReadFsr(*device_, chip, *view, kDefaultTimeout);
}

std::error_code Vorn::FsrWrite(std::uint8_t chip, ByteSpan fsr) const {
    // A buffer that is too short or too long is turned away here, before the write request is
    // made.
    const auto view = FsrView(fsr);
    if (!view) return Errc(std::errc::invalid_argument);
    return vorn::WriteFsr(*device_, chip, *view, kDefaultTimeout);
}

Result<std::string> Vorn::GetChipId(std::uint8_t chip) const {
    return Read<std::string>([&](std::string& id) { return vorn::GetChipId(*device_, chip, id, kDefaultTimeout); });
}

std::error_code Vorn::ConfMatrixWrite() const { return vorn::ConfMatrixWriteBegin(*device_, kDefaultTimeout); }
std::error_code Vorn::AcquireSingle(float argument) const {
    return vorn::AcquireSingleFrame(*device_, argument, kDefaultTimeout);
}
std::error_code Vorn::AcquireMulti(float argument) const {
    return vorn::AcquireMultiFrame(*device_, argument, kDefaultTimeout);
}
std::error_code Vorn::AcquireAbort() const { return vorn::AcquireAbort(*device_, kDefaultTimeout); }

// ---- Cypress --------------------------------------------------------------------------------------

Result<std::string> Cypress::GetId(Timeout timeout) const {
    return Read<std::string>([&](std::string& id) { return cypress::GetId(*device_, id, timeout); });
}

Result<cypress::Version> Cypress::GetVersion(Timeout timeout) const {
    return Read<cypress::Version>([&](cypress::Version& v) { return cypress::GetVersion(*device_, v, timeout); });
}

std::error_code Cypress::Reset(Timeout timeout) const { return cypress::Reset(*device_, timeout); }

std::error_code Cypress::ReadRam(std::uint32_t address, ByteSpan data, Timeout timeout) const {
    // RAM addresses are 32 bits wide and wrapped in a type of their own, whereas the EEPROM calls
    // below take a plain 16-bit address plus the EEPROM to use.
    return cypress::ReadRam(*device_, cypress::RamAddr(address), data, timeout);
}

std::error_code Cypress::WriteRam(std::uint32_t address, ByteSpan data, Timeout timeout) const {
    return cypress::WriteRam(*device_, cypress::RamAddr(address), data, timeout);
}

std::error_code Cypress::ReadEeprom(cypress::EepromDevice eeprom, std::uint16_t address, ByteSpan data,
                                    Timeout timeout) const {
    return cypress::ReadEeprom(*device_, eeprom, address, data, timeout);
}

std::error_code Cypress::WriteEeprom(cypress::EepromDevice eeprom, std::uint16_t address, ByteSpan data,
                                     Timeout timeout) const {
    return cypress::WriteEeprom(*device_, eeprom, address, data, timeout);
}

}  // namespace velk::usb::vendor_cmd::impl
