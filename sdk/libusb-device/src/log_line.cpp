#include "log_line.hpp"

#include <libusb-1.0/libusb.h>

#include "velk/log.hpp"

namespace velk::usb::device::impl {

int LibusbLevelToVerbosity(int level) noexcept {
    switch (level) {
        case LIBUSB_LOG_LEVEL_ERROR: return velk::log::kError;
        case LIBUSB_LOG_LEVEL_WARNING: return velk::log::kWarning;
        case LIBUSB_LOG_LEVEL_INFO: return velk::log::kInfo;
        case LIBUSB_LOG_LEVEL_DEBUG: return velk::log::kDebug;
        default: return -9;
    }
}

std::string CleanLibusbLine(std::string_view line) {
    // libusb ends its lines with a line feed; an empty line or one without it loses nothing.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::string text(line);
    const std::size_t at = text.find("libusb");
    if (at != std::string::npos) {
        const std::size_t bracket = text.find('[', at + 1);
        if (bracket != std::string::npos) text.erase(0, bracket);
    }
    return text;
}

}  // namespace velk::usb::device::impl
