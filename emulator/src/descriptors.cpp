/*
 * Turns a DeviceSpec into the bytes a USB host reads as device, configuration and string
 * descriptors. Spec fields left at zero are resolved by small helpers, mostly from the device
 * speed, and the builders call those helpers rather than choosing defaults themselves. String
 * indexes tie the parts together: a builder writes an index only for non-empty text, and
 * StringText maps that index back to the text when the string descriptor is built. No state is
 * kept, so the result depends only on the spec and index passed in.
 */
#include "velk/emu/descriptors.hpp"

namespace velk::emu {
namespace {

// USB descriptors are little-endian, so the low byte goes first: 0x0200 is appended as 00 02.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Index 0 tells the host there is no string, so empty text must not advertise a real index.
std::uint8_t StringIndex(const std::string& text, std::uint8_t index) { return text.empty() ? 0 : index; }

// UTF-8 to UTF-16 code units; malformed sequences become U+FFFD.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
        }
        if (len > 1) {
            // A sequence cut off by the end of the text gives one U+FFFD and advances a single
            // byte, so the bytes after it are examined on their own.
            if (i + len > text.size()) {
                len = 1;
            } else {
                // Keeps the payload bits of the lead byte. For len 3 the mask is 0x7F >> 3 = 0x0F,
                // so 0xE2 contributes 2.
                cp = c & (0x7F >> len);
                bool ok = true;
                for (std::size_t k = 1; k < len; ++k) {
                    const auto cc = static_cast<unsigned char>(text[i + k]);
                    if ((cc & 0xC0) != 0x80) {
                        ok = false;
                        break;
                    }
                    cp = cp << 6 | (cc & 0x3F);
                }
                // A bad continuation byte discards the partial value and consumes only the lead
                // byte, so a valid character right behind it is still decoded.
                if (!ok) {
                    cp = 0xFFFD;
                    len = 1;
                }
            }
        }
        i += len;
        // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600 after the
        // subtraction and is written as D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace

// Bit 7 of an endpoint address marks the IN direction, so 0x81 and 0x01 are the two directions of
// endpoint number 1.
InterfaceSpec DeviceSpec::DefaultInterface() {
    InterfaceSpec i;
    i.number = 0;
    i.alternate = 0;
    i.endpoints = {
        EndpointSpec{0x81, TransferType::Bulk, 0, 0, 0},
        EndpointSpec{0x82, TransferType::Interrupt, 0, 1, 0},
        EndpointSpec{0x01, TransferType::Bulk, 0, 0, 0},
    };
    return i;
}

// Sets only the speed; the USB release and packet sizes follow from it through the helpers below
// wherever the spec leaves them at zero.
DeviceSpec DeviceSpec::SuperSpeed() {
    DeviceSpec s;
    s.speed = Speed::Super;
    return s;
}

std::uint16_t BcdUsb(const DeviceSpec& spec) {
    if (spec.bcd_usb != 0) return spec.bcd_usb;
    return spec.speed == Speed::Super ? 0x0300 : 0x0200;
}

// A SuperSpeed device stores an exponent in this field, so the default 9 stands for 512 bytes,
// while 64 is a plain byte count.
std::uint8_t MaxPacketSize0Field(const DeviceSpec& spec) {
    if (spec.max_packet_size0 != 0) return spec.max_packet_size0;
    return spec.speed == Speed::Super ? 9 : 64;
}

std::uint16_t MaxPacketSize0(const DeviceSpec& spec) {
    const std::uint8_t field = MaxPacketSize0Field(spec);
    // Undoes the exponent form: field 9 gives 1 << 9 = 512. The mask limits the shift to 15, so
    // the result fits in 16 bits.
    if (BcdUsb(spec) >= 0x0300) return static_cast<std::uint16_t>(1u << (field & 15));
    return field;
}

// A size set on the endpoint wins over the defaults, which depend on transfer type and speed.
std::uint16_t MaxPacketSize(const DeviceSpec& spec, const EndpointSpec& ep) {
    if (ep.max_packet_size != 0) return ep.max_packet_size;
    switch (ep.type) {
        case TransferType::Bulk: return spec.speed == Speed::Super ? 1024 : spec.speed == Speed::High ? 512 : 64;
        case TransferType::Interrupt: return spec.speed == Speed::Super ? 1024 : 64;
        case TransferType::Isochronous: return spec.speed == Speed::Full ? 1023 : 1024;
        case TransferType::Control: return MaxPacketSize0(spec);
    }
    return 64;
}

int SpeedMbps(Speed speed) {
    switch (speed) {
        case Speed::Full: return 12;
        case Speed::High: return 480;
        case Speed::Super: return 5000;
    }
    return 480;
}

// The order of the pushes is the wire layout, and the first byte states the total of 18, so a
// field can't be moved or added on its own.
std::vector<std::uint8_t> BuildDeviceDescriptor(const DeviceSpec& spec) {
    std::vector<std::uint8_t> d;
    d.reserve(18);
    d.push_back(18);
    d.push_back(0x01);
    Put16(d, BcdUsb(spec));
    d.push_back(spec.device_class);
    d.push_back(spec.device_subclass);
    d.push_back(spec.device_protocol);
    d.push_back(MaxPacketSize0Field(spec));
    Put16(d, spec.vendor_id);
    Put16(d, spec.product_id);
    Put16(d, spec.bcd_device);
    d.push_back(StringIndex(spec.manufacturer, kManufacturerIndex));
    d.push_back(StringIndex(spec.product, kProductIndex));
    d.push_back(StringIndex(spec.serial, kSerialIndex));
    d.push_back(1);  // bNumConfigurations
    return d;
}

std::vector<std::uint8_t> BuildConfigDescriptor(const DeviceSpec& spec) {
    std::vector<std::uint8_t> d;
    std::uint8_t num_interfaces = 0;
    {
        // Alternate settings repeat their interface's number but count as one interface, so
        // entries 0/0, 0/1 and 1/0 give 2.
        std::vector<std::uint8_t> seen;
        for (const auto& i : spec.interfaces) {
            bool found = false;
            for (auto n : seen)
                found = found || n == i.number;
            if (!found) seen.push_back(i.number);
        }
        num_interfaces = static_cast<std::uint8_t>(seen.size());
    }
    d.push_back(9);
    d.push_back(0x02);
    Put16(d, 0);  // wTotalLength, set below
    d.push_back(num_interfaces);
    d.push_back(spec.configuration_value);
    d.push_back(StringIndex(spec.configuration_name, kConfigurationIndex));
    d.push_back(spec.configuration_attributes);
    d.push_back(spec.max_power);
    for (std::size_t n = 0; n < spec.interfaces.size(); ++n) {
        const auto& i = spec.interfaces[n];
        d.push_back(9);
        d.push_back(0x04);
        d.push_back(i.number);
        d.push_back(i.alternate);
        d.push_back(static_cast<std::uint8_t>(i.endpoints.size()));
        d.push_back(i.interface_class);
        d.push_back(i.interface_subclass);
        d.push_back(i.interface_protocol);
        // The index comes from the position in the list, not from the interface number, so each
        // alternate setting can have its own name and StringText can find it by subtraction.
        d.push_back(StringIndex(i.name, static_cast<std::uint8_t>(kFirstInterfaceIndex + n)));
        for (const auto& e : i.endpoints) {
            const std::uint16_t mps = MaxPacketSize(spec, e);
            std::uint8_t interval = e.interval;
            // Periodic endpoints need an interval of at least 1; for other types the value from
            // the spec is kept, including 0.
            if (interval == 0 && (e.type == TransferType::Interrupt || e.type == TransferType::Isochronous))
                interval = 1;
            d.push_back(7);
            d.push_back(0x05);
            d.push_back(e.address);
            d.push_back(static_cast<std::uint8_t>(e.type));
            Put16(d, mps);
            d.push_back(interval);
            // The companion has to follow its endpoint descriptor directly. Its last field, the
            // bytes per interval, is one packet for non-bulk endpoints and 0 for bulk.
            if (spec.speed == Speed::Super) {
                d.push_back(6);
                d.push_back(0x30);  // SuperSpeed endpoint companion
                d.push_back(e.type == TransferType::Bulk ? e.max_burst : 0);
                d.push_back(0);
                Put16(d, e.type == TransferType::Bulk ? 0 : mps);
            }
        }
    }
    // The length covers all nested descriptors, so it is known only now. One interface with three
    // endpoints below SuperSpeed gives 9 + 9 + 3 * 7 = 39, stored as 27 00.
    d[2] = static_cast<std::uint8_t>(d.size());
    d[3] = static_cast<std::uint8_t>(d.size() >> 8);
    return d;
}

std::string StringText(const DeviceSpec& spec, std::uint8_t index) {
    switch (index) {
        case kManufacturerIndex: return spec.manufacturer;
        case kProductIndex: return spec.product;
        case kSerialIndex: return spec.serial;
        case kConfigurationIndex: return spec.configuration_name;
        default: break;
    }
    // An index past the last interface falls through to empty text, which BuildStringDescriptor
    // answers with an empty vector.
    if (index >= kFirstInterfaceIndex) {
        const std::size_t n = index - kFirstInterfaceIndex;
        if (n < spec.interfaces.size()) return spec.interfaces[n].name;
    }
    return {};
}

std::vector<std::uint8_t> BuildStringDescriptor(const DeviceSpec& spec, std::uint8_t index) {
    std::vector<std::uint8_t> d;
    // String index 0 is reserved for the list of supported languages, here a single one.
    if (index == 0) {
        d = {4, 0x03};
        Put16(d, spec.language_id);
        return d;
    }
    const std::string text = StringText(spec, index);
    if (text.empty()) return d;
    std::u16string units = Utf16(text);
    // With 126 units the length is 2 + 252 = 254; one more unit would need 256.
    if (units.size() > 126) units.resize(126);  // bLength is one byte
    d.push_back(static_cast<std::uint8_t>(2 + 2 * units.size()));
    d.push_back(0x03);
    for (char16_t u : units)
        Put16(d, static_cast<std::uint16_t>(u));
    return d;
}

}  // namespace velk::emu
