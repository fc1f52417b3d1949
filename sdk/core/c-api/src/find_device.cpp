/*
 * Resolves a locator to one attached USB board and turns descriptor texts into the C record. Both
 * locator forms work on a fresh listing: an index picks by position, a serial is compared with
 * what each board reports. The chosen device is moved out of that local list into the caller's
 * optional, which is left alone when nothing matches.
 */
#include "find_device.hpp"

#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "api_utils.hpp"
#include "velk/log.hpp"

namespace velk::sdk {

namespace {

using velk::usb::device::DeviceInfo;
using velk::usb::device::UsbDevice;

// The whole text must be decimal digits.
std::size_t ParseIndex(const std::string& text) {
    unsigned long index = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, index, 10);
    // Catches empty text, a sign and trailing characters such as "12a". On overflow from_chars
    // still consumes all the digits, so a number that is merely too large passes this test and
    // reaches the range check below.
    if (ec == std::errc::invalid_argument || stop != end)
        throw std::invalid_argument("device index '" + text + "' is not a decimal number");
    if (ec == std::errc::result_out_of_range) throw std::out_of_range("device index '" + text + "' is out of range");
    return index;
}

}  // namespace

std::vector<UsbDevice> ListBoards() {
    velk::thread::ThreadParams params;
    params.name = "UsbEvents";
    velk::usb::device::UsbContext usb(params);
    return usb.EnumerateDevices(kVendorId, kProductId);
}

std::error_code FindDeviceByLocator(const UsbLocator& locator, std::optional<UsbDevice>& found) {
    if (!locator.by_serial) {
        // The index is checked before anything is listed.
        const std::size_t index = ParseIndex(locator.value);
        std::vector<UsbDevice> devices = ListBoards();
        if (index < devices.size()) {
            found.emplace(std::move(devices[index]));
            return {};
        }
        return std::make_error_code(std::errc::no_such_device);
    }
    std::vector<UsbDevice> devices = ListBoards();
    for (UsbDevice& device : devices) {
        DeviceInfo info;
        // A board that cannot be read is logged and skipped, so it does not hide a later match; if
        // none follows, the result is no_such_device rather than this error.
        if (const std::error_code ec = device.GetInfo(info)) {
            VELK_LOG_WARN("Failed to read device information - %s: %s.", Category(ec), ec.message().c_str());
            continue;
        }
        if (info.serial == locator.value) {
            found.emplace(std::move(device));
            return {};
        }
    }
    return std::make_error_code(std::errc::no_such_device);
}

void FillEnumInfo(velksdk_enum_info& record, const DeviceInfo& info) {
    std::memset(&record, 0, sizeof record);
    CopyCut(record.serial, info.serial);
    CopyCut(record.product, info.product);
    // The prefix takes up room in the array, so a long serial is cut earlier here than in the
    // serial field.
    CopyCut(record.connection_string, std::string(UsbLocator::kSerialPrefix) + info.serial);
    CopyCut(record.instance_path, info.path);
}

}  // namespace velk::sdk
