/*
 * Parses the text that names a USB device into a serial number or an index, and takes a device
 * from its first opening to a known identity. InspectDevice drives the second part: it opens the
 * device, reads its USB information, starts the application through BootApplication if a boot
 * loader answers, and then asks the running application for its id. IdentifyDevice looks that id
 * and the USB release up in the board table. All these steps share one open handle, which a
 * successful inspection closes again. Errors come back as error codes, and a locator that cannot
 * be parsed is the one case that starts as an exception.
 */
#include "velk/sdk/locator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "request_timeout.hpp"
#include "velk/firmware/storage.hpp"
#include "velk/log.hpp"
#include "velk/usb/bootloader/firmware_image.hpp"
#include "velk/usb/bootloader/usb_bootloader.hpp"
#include "velk/usb/vendor_cmd/peripherals.hpp"

namespace velk::sdk {

namespace {

namespace cypress = velk::usb::vendor_cmd::cypress;
using velk::usb::bootloader::FirmwareImage;
using velk::usb::bootloader::UsbBootloader;

// The whole locator's length, prefix included: "usb:sn:ABCD1234" has 7 characters of prefix and 8
// of serial number, 15 in all.
constexpr std::size_t kSerialLocatorSize = 15;
constexpr std::size_t kMaxIndexDigits = 2;
constexpr std::string_view kEmbeddedPrefix = "embedded: ";

const char* Category(const std::error_code& ec) { return ec.category().name(); }

bool IsDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The identity of a product's release; none for a release the table does not know.
std::optional<VelkDeviceId> Find(std::string_view product, std::string_view version) {
    if (version.empty()) return std::nullopt;  // the rows' unused releases are empty
    // A row with the right product but without this release is passed over and the search goes on,
    // so one product may take several rows. The release has to match as text, character for
    // character.
    for (const BoardKind& kind : kBoardKinds)
        if (kind.product == product &&
            std::find(kind.releases.begin(), kind.releases.end(), version) != kind.releases.end())
            return kind.identity;
    return std::nullopt;
}

// Boot-loader mode: loads the application image for this board and starts it. The client stays
// bound to the open device.
std::error_code BootApplication(UsbBootloader& loader, const velk::usb::device::DeviceInfo& info) {
    // Each failing step logs its own error and returns at once, so a later step can count on the
    // earlier ones. The switch to the application comes last and is not tried after a failed
    // download.
    velk::usb::bootloader::BootloaderInfo bl_info;
    if (const std::error_code ec = loader.GetInfo(bl_info)) {
        VELK_LOG_ERROR("Failed to read bootloader information - %s: %s.", Category(ec), ec.message().c_str());
        return ec;
    }
    const std::string bl_version = fmt::format("{}.{}.{}.{}", bl_info.version.major, bl_info.version.minor,
                                               bl_info.version.patch, bl_info.version.build);
    VELK_LOG_INFO("Found device in bootloader mode - product: %s, version: %s.", bl_info.id.c_str(),
                  bl_version.c_str());

    // The key takes the first four characters of the boot loader's id, so "VORNBTL" looks for
    // "VORN". The release is the one from the USB information; the boot loader's own version
    // serves the log line alone.
    const velk::firmware::ProductId key{bl_info.id.substr(0, 4), info.version};
    const velk::firmware::ImageDescriptor descriptor = velk::firmware::Storage::FindImage(key);
    // The prefix is checked before it is cut off: what follows it is the image's name and also the
    // name of the file tried first.
    if (!descriptor.location.starts_with(kEmbeddedPrefix)) {
        VELK_LOG_ERROR("Unknown or unsupported filename/location of firmware image ('%s').",
                       descriptor.location.c_str());
        return std::make_error_code(std::errc::operation_not_supported);
    }

    // A file of the image's name in the working directory takes the embedded image's place.
    const std::string file_name = descriptor.location.substr(kEmbeddedPrefix.size());
    FirmwareImage image;
    // A file that is absent or unreadable is no failure of the boot: the reason goes to the debug
    // log, and ec then takes the result of loading the embedded image. The check after this block
    // therefore sees the outcome of the last source tried.
    std::error_code ec = image.LoadFromFile(std::filesystem::path(file_name));
    if (!ec) {
        VELK_LOG_INFO("Using firmware image from file '%s'.", file_name.c_str());
    } else {
        VELK_LOG_DEBUG("Failed to read firmware from file '%s' - %s: %s.", file_name.c_str(), Category(ec),
                       ec.message().c_str());
        ec = image.Load(descriptor.data);
        if (!ec) {
            VELK_LOG_INFO("Using firmware image '%s', version %s.", descriptor.location.c_str(),
                          descriptor.version.c_str());
        } else {
            VELK_LOG_ERROR("Image loaded from embedded storage is invalid - %s: %s.", Category(ec),
                           ec.message().c_str());
        }
    }
    if (ec) {
        VELK_LOG_ERROR("Failed to load firmware image to device.");
        return ec;
    }

    if ((ec = loader.DownloadAppImage(image))) {
        VELK_LOG_ERROR("Failed to download firmware image to the device - %s: %s.", Category(ec), ec.message().c_str());
        return ec;
    }
    if ((ec = loader.SwitchToApp())) {
        VELK_LOG_ERROR("Failed to switch the device to application mode - %s: %s.", Category(ec), ec.message().c_str());
        return ec;
    }
    return {};
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Locator

UsbLocator::UsbLocator(std::string_view locator) {
    // Both the length and the prefix must fit. A serial number that is shorter or longer than
    // eight characters falls through to the exception at the end instead of being searched for.
    if (locator.size() == kSerialLocatorSize && locator.starts_with(kSerialPrefix)) {
        by_serial = true;
        value = std::string(locator.substr(kSerialPrefix.size()));
        text = std::string(locator);
        return;
    }
    if (locator.starts_with(kIndexPrefix)) {
        by_serial = false;
        const std::string_view rest = locator.substr(kIndexPrefix.size());
        value = std::string(rest);
        if (rest.size() <= kMaxIndexDigits && IsDigits(rest)) text = std::string(locator);
        return;
    }
    throw std::invalid_argument(fmt::format("string '{}' is not a valid USB locator", locator));
}

// Turns the constructor's rejection into an empty result for callers that work without exceptions.
// Just std::invalid_argument is caught; a failed allocation still passes through.
std::optional<UsbLocator> UsbLocator::TryFromString(std::string_view locator) {
    try {
        return UsbLocator(locator);
    } catch (const std::invalid_argument& e) {
        VELK_LOG_ERROR("Locator string parsing failed - %s.", e.what());
        return std::nullopt;
    }
}

// ------------------------------------------------------------------------------------------------
// Identification

namespace impl {

// The product is tested before the release so that the log can tell an unknown product from a
// known one with an unsupported release. Both give the same error code, and identity is left
// untouched in both.
std::error_code IdentifyDevice(std::string_view product, std::string_view version, VelkDeviceId& identity) {
    std::optional<VelkDeviceId> found;
    if (product == "VORN") {
        found = Find(product, version);
        if (!found) {
            VELK_LOG_ERROR("VoRN version %s is not supported by this version of SDK.", std::string(version).c_str());
            return std::make_error_code(std::errc::no_such_device);
        }
    } else if (product == "HLVX") {
        found = Find(product, version);
        if (!found) {
            VELK_LOG_ERROR("Halvex version %s is not supported by this version of SDK.", std::string(version).c_str());
            return std::make_error_code(std::errc::no_such_device);
        }
    } else {
        VELK_LOG_ERROR("'%s' device is not supported by this version of SDK.", std::string(product).c_str());
        return std::make_error_code(std::errc::no_such_device);
    }
    // The optional holds a value here, since each branch above either found an identity or
    // returned.
    identity = *found;
    return {};
}

}  // namespace impl

std::error_code InspectDevice(velk::usb::device::UsbDevice& device, velk::usb::device::DeviceInfo& info,
                              VelkDeviceId& identity) {
    if (const std::error_code ec = device.Open()) return ec;
    if (const std::error_code ec = device.GetInfo(info)) {
        VELK_LOG_ERROR("Failed to obtain device version - %s: %s.", Category(ec), ec.message().c_str());
        return ec;
    }

    // Closes the device on every return below if it is still open then.
    std::optional<UsbBootloader> loader;
    // No client means that the device did not answer as a boot loader. That is the normal case for
    // a board whose application already runs, so the error is dropped. Otherwise the client moves
    // into the optional outside this block, because it has to live until the function returns.
    if (auto found = UsbBootloader::TryFromDevice(device)) {
        loader.emplace(std::move(found).value());
        if (const std::error_code ec = BootApplication(*loader, info)) return ec;
        // The application runs now: go on at once on the same handle. The identification uses
        // the USB release read before the switch.
    }

    std::string id;
    // The id comes from the application itself and not from the product text in info. For a board
    // that was just booted, this is the first request that the new application has to answer.
    if (const std::error_code ec = cypress::GetId(device, id, kTimeout)) return ec;
    VelkDeviceId found = 0;
    if (const std::error_code ec = impl::IdentifyDevice(id, info.version, found)) return ec;
    identity = found;
    VELK_LOG_INFO("Using device %s, version: %s, s/n: %s.", info.product.c_str(), info.version.c_str(),
                  info.serial.c_str());
    // The close runs before the local client is destroyed, so the client finds the device closed
    // already, and an error from closing reaches the caller.
    return device.Close();
}

}  // namespace velk::sdk
