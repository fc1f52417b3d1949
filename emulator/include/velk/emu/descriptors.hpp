#pragma once

// What an emulated device describes of itself: identity, speed, strings and the endpoints of its
// one configuration, and the descriptor bytes built from that.

#include <cstdint>
#include <string>
#include <vector>

namespace velk::emu {

enum class Speed : std::uint8_t {
    Full,   // 12 Mbit/s
    High,   // 480 Mbit/s
    Super,  // 5 Gbit/s
};

// bmAttributes bits 0-1 of an endpoint descriptor.
enum class TransferType : std::uint8_t {
    Control = 0,
    Isochronous = 1,
    Bulk = 2,
    Interrupt = 3,
};

struct EndpointSpec {
    std::uint8_t address = 0;  // bit 7 set: IN (device to host)
    TransferType type = TransferType::Bulk;
    std::uint16_t max_packet_size = 0;  // 0: the usual size for the device speed (see MaxPacketSize)
    std::uint8_t interval = 0;          // bInterval; 0: 1 for interrupt and isochronous endpoints
    std::uint8_t max_burst = 0;         // SuperSpeed companion bMaxBurst
};

struct InterfaceSpec {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interface_class = 0xFF;  // vendor specific
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    std::string name;  // iInterface text; empty: no string
    std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
    std::uint16_t vendor_id = 0x1209;
    std::uint16_t product_id = 0xAD0E;
    std::uint16_t bcd_device = 0x0100;
    Speed speed = Speed::High;
    std::uint16_t bcd_usb = 0;          // 0: 0x0300 for SuperSpeed, 0x0200 otherwise
    std::uint8_t max_packet_size0 = 0;  // bMaxPacketSize0 as stored; 0: 9 (2^9 = 512) for
                                        // SuperSpeed, 64 otherwise
    std::uint8_t device_class = 0;
    std::uint8_t device_subclass = 0;
    std::uint8_t device_protocol = 0;
    std::uint16_t language_id = 0x0409;
    // Texts of the string descriptors; an empty text gives string index 0 (no string). Indexes are
    // fixed: 1 manufacturer, 2 product, 3 serial, 4 configuration, 5 and up interface names.
    std::string manufacturer = "Velk";
    std::string product = "Emulated read-out board";
    std::string serial = "EMU00001";
    std::string configuration_name = "Read-out";
    std::uint8_t configuration_value = 1;
    std::uint8_t configuration_attributes = 0x80;  // bus powered
    std::uint8_t max_power = 250;                  // bMaxPower in the speed's units
    std::vector<InterfaceSpec> interfaces = {DefaultInterface()};

    // Interface 0, alternate 0: bulk IN 0x81, interrupt IN 0x82, bulk OUT 0x01.
    static InterfaceSpec DefaultInterface();
    static DeviceSpec Default() { return DeviceSpec{}; }
    static DeviceSpec SuperSpeed();  // Default() at SuperSpeed: bcdUSB 0x0300, endpoint 0 of 512
};

// String indexes used by the descriptors.
inline constexpr std::uint8_t kManufacturerIndex = 1;
inline constexpr std::uint8_t kProductIndex = 2;
inline constexpr std::uint8_t kSerialIndex = 3;
inline constexpr std::uint8_t kConfigurationIndex = 4;
inline constexpr std::uint8_t kFirstInterfaceIndex = 5;

std::uint16_t BcdUsb(const DeviceSpec& spec);
std::uint8_t MaxPacketSize0Field(const DeviceSpec& spec);
// Size of endpoint 0 in bytes (64, or 512 for SuperSpeed).
std::uint16_t MaxPacketSize0(const DeviceSpec& spec);
// wMaxPacketSize of an endpoint: its own value, or bulk 64/512/1024, interrupt 64/1024/1024,
// isochronous 1023/1024/1024 for full/high/SuperSpeed.
std::uint16_t MaxPacketSize(const DeviceSpec& spec, const EndpointSpec& endpoint);
// Value of the sysfs "speed" attribute: 12, 480 or 5000.
int SpeedMbps(Speed speed);

// The 18-byte device descriptor.
std::vector<std::uint8_t> BuildDeviceDescriptor(const DeviceSpec& spec);
// The whole configuration descriptor: configuration, interfaces, endpoints (with SuperSpeed
// companion descriptors at SuperSpeed).
std::vector<std::uint8_t> BuildConfigDescriptor(const DeviceSpec& spec);
// Text of string descriptor `index` (index 0 is the language list, not a text); empty when absent.
std::string StringText(const DeviceSpec& spec, std::uint8_t index);
// String descriptor bytes: index 0 the language id list, otherwise the UTF-8 text as UTF-16LE.
// Empty when the device has no such string.
std::vector<std::uint8_t> BuildStringDescriptor(const DeviceSpec& spec, std::uint8_t index);

}  // namespace velk::emu
