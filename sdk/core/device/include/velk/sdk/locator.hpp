#pragma once

// Which device a context stands for (the locator string), the kinds of boards, and the inspection
// that opens a device, loads its firmware when the FX3 controller still runs its boot loader, and
// identifies the board.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "velk/sdk/op_mode.hpp"
#include "velk/usb/device/usb_device.hpp"

namespace velk::sdk {

// A parsed locator string:
//   "usb:sn:" + 8 characters (exactly 15 in all): the device with that serial text;
//   "usb:ix:" + index: the position in the list of attached devices (value converted later).
struct UsbLocator {
    static constexpr std::string_view kSerialPrefix = "usb:sn:";
    static constexpr std::string_view kIndexPrefix = "usb:ix:";

    // Throws std::invalid_argument "string '<text>' is not a valid USB locator".
    explicit UsbLocator(std::string_view locator);
    // The constructor with the parse error logged ("Locator string parsing failed - %s.") and no
    // value returned instead of the exception.
    static std::optional<UsbLocator> TryFromString(std::string_view locator);

    std::string text;   // the whole string; empty for an index form whose rest is not 0-2 digits
    std::string value;  // the characters after the prefix
    bool by_serial = false;
};

// The 8-bit device identity (1 to 10) that selects the board class.
using VelkDeviceId = std::uint8_t;

// The identities by name: product and USB release.
namespace identity {
inline constexpr VelkDeviceId kHalvex2 = 1;  // HLVX 2.02 and 2.03
inline constexpr VelkDeviceId kHalvex300 = 2;
inline constexpr VelkDeviceId kVorn201 = 3;
inline constexpr VelkDeviceId kHalvex301 = 4;
inline constexpr VelkDeviceId kHalvex302 = 5;
inline constexpr VelkDeviceId kVorn210 = 6;
inline constexpr VelkDeviceId kVorn211 = 7;
inline constexpr VelkDeviceId kHalvexTpx3 = 8;   // HLVX 3.03
inline constexpr VelkDeviceId kHalvexTavin = 9;  // HLVX 3.83
inline constexpr VelkDeviceId kVorn300 = 10;
}  // namespace identity

// The board class the C interface builds for an identity; None for a known board the library
// does not drive (the open is refused).
enum class BoardClass : std::uint8_t { None, Vorn, HalvexTpx3, HalvexTavin };

// The host processing modes the Timepix3 board registers with its context, in this order.
inline constexpr TimepixOpMode kHalvexTpx3ProcessingModes[] = {TimepixOpMode::IToTImg, TimepixOpMode::EvCountImg,
                                                               TimepixOpMode::IToTEvCountBin, TimepixOpMode::ToAToTS};

// One kind of board: its identity, the product code (the FX3 identification text) and the USB
// releases that identify it, the board class built for it and the host processing modes it
// registers with the context when built.
struct BoardKind {
    VelkDeviceId identity;
    std::string_view product;
    std::array<std::string_view, 2> releases;  // unused entries empty
    BoardClass board;
    std::span<const TimepixOpMode> processing_modes;
};

inline constexpr BoardKind kBoardKinds[] = {
    {identity::kHalvex2, "HLVX", {"2.02", "2.03"}, BoardClass::None, {}},
    {identity::kHalvex300, "HLVX", {"3.00"}, BoardClass::None, {}},
    {identity::kHalvex301, "HLVX", {"3.01"}, BoardClass::None, {}},
    {identity::kHalvex302, "HLVX", {"3.02"}, BoardClass::None, {}},
    {identity::kHalvexTpx3, "HLVX", {"3.03"}, BoardClass::HalvexTpx3, kHalvexTpx3ProcessingModes},
    {identity::kHalvexTavin, "HLVX", {"3.83"}, BoardClass::HalvexTavin, {}},
    {identity::kVorn201, "VORN", {"2.01"}, BoardClass::Vorn, {}},
    {identity::kVorn210, "VORN", {"2.10"}, BoardClass::Vorn, {}},
    {identity::kVorn211, "VORN", {"2.11"}, BoardClass::Vorn, {}},
    {identity::kVorn300, "VORN", {"3.00"}, BoardClass::Vorn, {}},
};

// The board kind of an identity; null for an identity that is none.
constexpr const BoardKind* FindBoardKind(VelkDeviceId id) noexcept {
    for (const BoardKind& kind : kBoardKinds)
        if (kind.identity == id) return &kind;
    return nullptr;
}

// Opens the device, reads its descriptor texts into `info`, downloads and starts the application
// when the FX3 boot loader answers, and identifies the product by its FX3 identification text and
// USB release. On success `identity` is written and the device is closed again.
std::error_code InspectDevice(velk::usb::device::UsbDevice& device, velk::usb::device::DeviceInfo& info,
                              VelkDeviceId& identity);

namespace impl {

// The identity of a product code ("VORN", "HLVX") with a USB release text ("3.00"): exact matches
// only. ENODEV (logged) for an unknown product or an unknown release of a known one.
std::error_code IdentifyDevice(std::string_view product, std::string_view version, VelkDeviceId& identity);

}  // namespace impl

}  // namespace velk::sdk
