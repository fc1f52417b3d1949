// The versions of the device's components (internal: the legacy interface reports them).

#include "api_utils.hpp"
#include "velksdk/internal/api.h"

namespace velk::sdk {

namespace {

// Reports the version strings of the device's components to C callers. The two exported functions
// go through ApiCall to GetVerCount and GetCompInfo, which both require an opened device, check
// the output pointers and then take the component table from VersionsOf. A caller can ask for the
// count first, size its array by it, and then fetch one record per component.
Versions* VersionsOf(SdkDevice& device) {
    Versions* versions = device.GetVersions();
    if (versions == nullptr) VELK_LOG_ERROR("Device component versions are unavailable.");
    return versions;
}

// The count saturates instead of wrapping: with 300 names the caller gets 255, where a plain cast
// would give 44.
velksdk_err_code GetVerCount(const Context* context, std::uint8_t* count) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const Versions* versions = VersionsOf(*device);
    if (versions == nullptr) return VELKSDK_ERR_EFAULT;
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(versions->Names().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// The count works in both directions: on entry it is the capacity of infos, on success it is the
// number of records filled. The early error returns leave both untouched.
velksdk_err_code GetCompInfo(const Context* context, velksdk_comp_info* infos, std::uint8_t* count) {
    SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(infos, "infos") || IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    const Versions* versions = VersionsOf(*device);
    if (versions == nullptr) return VELKSDK_ERR_EFAULT;
    const std::vector<std::string> names = versions->Names();
    const std::size_t n =
        FitCount(*count, names.size(),
                 "Cannot fit all component information structs into the array: provided array of size %lu, got "
                 "%lu elements");
    for (std::size_t i = 0; i < n; ++i) {
        std::string version;
        // A component whose version cannot be read does not end the loop, so the positions in
        // infos still match those in names.
        if (const std::error_code ec = versions->GetValue(names[i], version)) {
            VELK_LOG_ERROR("Failed to obtain version string for component '%s' - %s: %s.", names[i].c_str(),
                           Category(ec), ec.message().c_str());
            // The record is counted: it names the component, with no version.
            version.clear();
        }
        velksdk_comp_info& record = infos[i];
        // Clearing the whole record first keeps bytes the caller left in its array from showing up
        // behind the copied strings.
        std::memset(&record, 0, sizeof record);
        CopyCut(record.name, names[i]);
        CopyCut(record.version, version);
    }
    *count = static_cast<std::uint8_t>(n);
    return VELKSDK_SUCCESS;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;

extern "C" {

velksdk_err_code velksdk_comp_get_ver_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetVerCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_comp_get_info(velksdk_dev_ctx* handle, velksdk_comp_info* infos, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetCompInfo, velk::sdk::SourceLocation::current(), infos, count);
}

}  // extern "C"
