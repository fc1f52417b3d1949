// Listing the attached devices without a context.

#include <exception>

#include "api_utils.hpp"
#include "find_device.hpp"
#include "velksdk/enumeration.h"

namespace velk::sdk {

namespace {

velksdk_err_code EnumGetInfo(velksdk_enum_info* infos, size_t* info_count) {
    if (IsNullParameter(infos, "infos") || IsNullParameter(info_count, "info_count")) return VELKSDK_ERR_EINVAL;
    std::vector<velk::usb::device::UsbDevice> devices = ListBoards();
    const std::size_t capacity = *info_count;
    (void)FitCount(capacity, devices.size(),
                   "Cannot fit all device information structs into the array: provided array of size %lu, got %lu "
                   "elements");
    // A device that cannot be read leaves its place to the next one.
    std::size_t filled = 0;
    for (velk::usb::device::UsbDevice& device : devices) {
        if (filled == capacity) break;
        velk::usb::device::DeviceInfo info;
        if (device.GetInfo(info)) {
            VELK_LOG_WARN("Unable to read device information, device skipped");
            continue;
        }
        FillEnumInfo(infos[filled++], info);
    }
    *info_count = filled;
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

extern "C" velksdk_err_code velksdk_enum_get_info(velksdk_enum_info* infos, size_t* info_count) {
    // No handle and no frame, but no exception leaves here either.
    try {
        return velk::sdk::EnumGetInfo(infos, info_count);
    } catch (const std::exception& e) {
        VELK_LOG_ERROR("SDK API call failed with an exception: %s.", e.what());
    } catch (...) {
        VELK_LOG_ERROR("SDK API call failed with an unknown exception.");
    }
    return VELKSDK_ERR_EFAULT;
}
