/*
 * Gives each kind of number in a vendor request its own type, so that a command, a register
 * address and a chip select cannot be confused although all are small integers. An id pairs an
 * integer width with an empty tag struct, and request code unwraps it with get() when it fills the
 * setup packet. The record types hold decoded replies and start from defined defaults. The types
 * hold no shared state and do no I/O; apart from the I2C read-bit test, they leave wire layout to
 * the parsers.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/named_type.hpp"
#include "velk/range.hpp"

// Value types of the vendor-command protocol: ids of named items, raw request fields, and the
// records some requests return.
namespace velk::usb::vendor_cmd {

// Tags are empty and serve only as template arguments: wValue and wIndex both wrap 16 bits, and
// without separate tags they would be one type.
struct CommandIdPhantom {};
struct wValuePhantom {};
struct wIndexPhantom {};
struct wLengthPhantom {};
using CommandId = NamedType<std::uint8_t, CommandIdPhantom>;
using wValue = NamedType<std::uint16_t, wValuePhantom>;
using wIndex = NamedType<std::uint16_t, wIndexPhantom>;
using wLength = NamedType<std::uint16_t, wLengthPhantom>;

namespace command {
struct CmdIdPhantom {};
using CmdId = NamedType<std::uint16_t, CmdIdPhantom>;

// The fixed underlying type lets a variable hold a byte outside the listed values, so a switch
// over it needs a path for unlisted numbers.
enum class ChipType : std::uint8_t { Unknown = 0, Tpx1 = 1, Tpx2 = 2, Tpx3 = 3, Tpx4 = 4 };
enum class Material : std::uint8_t { Unknown = 0, Si = 1, CdTe = 2 };
enum class Coating : std::uint8_t { None = 0 };

// Front-end chip information returned by the device command "TPX_CHIP_INFO".
class FeChipInfo {
public:
    FeChipInfo() = default;
    FeChipInfo(ChipType type, Material material, std::uint16_t thickness, Coating coating, std::int16_t rec_bias)
        : chip_type_(type), material_(material), thickness_(thickness), coating_(coating), rec_bias_(rec_bias) {}

    // Fewer than 7 bytes give a record of zeros; thickness and bias are big-endian on the wire.
    static FeChipInfo Deserialize(std::span<const std::uint8_t> bytes);

    ChipType GetChipType() const { return chip_type_; }
    Material GetMaterial() const { return material_; }
    std::uint16_t GetThickness() const { return thickness_; }
    Coating GetCoating() const { return coating_; }
    std::int16_t GetRecBias() const { return rec_bias_; }

    friend bool operator==(const FeChipInfo&, const FeChipInfo&) = default;

private:
    // These defaults are all zero, so the record from a too-short reply compares equal to a
    // default-constructed one.
    ChipType chip_type_ = ChipType::Unknown;
    Material material_ = Material::Unknown;
    std::uint16_t thickness_ = 0;
    Coating coating_ = Coating::None;
    std::int16_t rec_bias_ = 0;
};
}  // namespace command

namespace state {
struct StateIdPhantom {};
using StateId = NamedType<std::uint16_t, StateIdPhantom>;
}  // namespace state

namespace monitor {
struct MonitorIdPhantom {};
using MonitorId = NamedType<std::uint16_t, MonitorIdPhantom>;

// The bits are independent: 0x05 is available and in error at once, without a warning. Bits 3 to 7
// have no accessor but stay visible through Bits().
class Flags {
public:
    constexpr Flags() = default;
    constexpr explicit Flags(std::uint8_t bits) : bits_(bits) {}
    constexpr bool IsAvailable() const { return (bits_ & 0x01) != 0; }
    constexpr bool IsWarning() const { return (bits_ & 0x02) != 0; }
    constexpr bool IsError() const { return (bits_ & 0x04) != 0; }
    constexpr std::uint8_t Bits() const { return bits_; }

private:
    std::uint8_t bits_ = 0;
};

// No enumerator is 0, so a value-initialised ValueType{} matches neither; TypeInfo therefore names
// its default explicitly.
enum class ValueType : std::uint8_t { Integer = 1, Float = 2 };

class TypeInfo {
public:
    TypeInfo() = default;
    TypeInfo(std::string name, ValueType type) : name_(std::move(name)), type_(type) {}
    const std::string& Name() const { return name_; }
    ValueType Type() const { return type_; }
    // Copies the characters, so the view need not outlive the call. References from the getter see
    // the new name.
    void Name(std::string_view name) { name_ = name; }
    void Type(ValueType type) { type_ = type; }

private:
    std::string name_;
    ValueType type_ = ValueType::Float;
};
}  // namespace monitor

namespace version {
struct VersionIdPhantom {};
using VersionId = NamedType<std::uint16_t, VersionIdPhantom>;
}  // namespace version

namespace axi {
struct AddressPhantom {};
using Address = NamedType<std::uint32_t, AddressPhantom>;
}  // namespace axi

namespace cypress {
struct RamAddrPhantom {};
using RamAddr = NamedType<std::uint32_t, RamAddrPhantom>;

struct Version {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::uint8_t build = 0;
    friend bool operator==(const Version&, const Version&) = default;
};

// Numbered implicitly from 0 to 7, and the number selects the EEPROM in the request, so the order
// must not change.
enum class EepromDevice : std::uint8_t { Device0, Device1, Device2, Device3, Device4, Device5, Device6, Device7 };
}  // namespace cypress

namespace spi {
struct SpiBusIdPhantom {};
struct SpiCsPhantom {};
using SpiBusId = NamedType<std::uint8_t, SpiBusIdPhantom>;
using SpiCs = NamedType<std::uint8_t, SpiCsPhantom>;

// Six 32-bit counters, matching the 24 bytes of the statistics reply.
struct Stats {
    std::uint32_t mode_faults = 0;
    std::uint32_t tx_underruns = 0;
    std::uint32_t rx_overruns = 0;
    std::uint32_t slave_mode_faults = 0;
    std::uint32_t transferred = 0;
    std::uint32_t interrupts = 0;
    friend bool operator==(const Stats&, const Stats&) = default;
};
}  // namespace spi

namespace i2c {
struct DeviceAddressPhantom {};
// Shared by both register address types; their integer width alone keeps them distinct and selects
// the Transfer overload.
struct RegisterAddressPhantom {};
using DeviceAddress = NamedType<std::uint16_t, DeviceAddressPhantom>;
using RegisterAddress16 = NamedType<std::uint16_t, RegisterAddressPhantom>;
using RegisterAddress8 = NamedType<std::uint8_t, RegisterAddressPhantom>;

// 0x300 contains 0x100, so testing that bit alone does not tell the two widths apart.
inline constexpr std::uint16_t kRegister8 = 0x100;
inline constexpr std::uint16_t kRegister16 = 0x300;

// The read bit of an address: bit 8 for a 10-bit address (top five bits 11110), else bit 0.
constexpr std::uint16_t ReadBit(std::uint16_t address) { return (address & 0xF800) == 0xF000 ? 0x100 : 0x001; }
// For example, 0x00A1 is a read through bit 0, and 0xF100 through bit 8; 0xF001 is a write,
// because bit 0 does not count in a 10-bit address.
constexpr bool IsRead(std::uint16_t address) { return (address & ReadBit(address)) != 0; }
}  // namespace i2c

// A rectangular byte matrix held as rows.
template <typename T>
class Matrix {
public:
    Matrix() = default;
    // With zero rows the column count is lost: Matrix(0, 5) reports 0 columns and equals an empty
    // matrix.
    Matrix(std::uint16_t rows, std::uint16_t columns) : rows_(rows, std::vector<T>(columns, T{})) {}

    std::size_t Rows() const { return rows_.size(); }
    std::size_t Columns() const { return rows_.empty() ? 0 : rows_.front().size(); }
    // The row index is not checked. The row is a resizable vector, but callers must keep its
    // length, since Columns() looks at the first row only.
    std::vector<T>& operator[](std::size_t row) { return rows_[row]; }
    const std::vector<T>& operator[](std::size_t row) const { return rows_[row]; }
    auto begin() const { return rows_.begin(); }
    auto end() const { return rows_.end(); }

    friend bool operator==(const Matrix&, const Matrix&) = default;

private:
    std::vector<std::vector<T>> rows_;
};

}  // namespace velk::usb::vendor_cmd
