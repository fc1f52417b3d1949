// The EEPROMs of the opened device.

#include <span>

#include "api_utils.hpp"
#include "velk/named_type.hpp"
#include "velk/sdk/modules/eeprom.hpp"
#include "velksdk/eeprom.h"
#include "velksdk/internal/devices.h"

namespace velk::sdk {

namespace {

// Gives C callers access to the EEPROMs of the opened device: counting, reading, writing, erasing
// and describing them, and finding one by its legacy name. The exported functions wrap the raw
// 8-bit id in EepromCtrlId and go through ApiCall to the matching internal function. Each of those
// requires a device, checks its pointers and, apart from the count and the legacy lookup, resolves
// the id with EepromById before calling the module. Module errors are logged and come back as
// EFAULT, while a bad id, pointer or region index gives EINVAL.
struct EepromCtrlIdPhantom {};
using EepromCtrlId = velk::NamedType<std::uint8_t, EepromCtrlIdPhantom>;

// An unknown id gives a null pointer after logging, and callers turn that into EINVAL. The id is
// cast to int for the log so that it matches the %d in the format.
IEepromControl* EepromById(const SdkDevice& device, EepromCtrlId id) {
    IEepromControl* eeprom = ModuleById<IEepromControl>(device, id.get());
    if (eeprom == nullptr) VELK_LOG_ERROR("Value '%d' is not a valid EEPROM ID.", static_cast<int>(id.get()));
    return eeprom;
}

// The number is capped to fit the 8-bit output: 256 modules are reported as 255, where a plain
// cast would report 0. A device without EEPROMs gives 0 and success.
velksdk_err_code GetEepromCount(const Context* context, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    *count =
        static_cast<std::uint8_t>(std::min<std::size_t>(device->ModulesOfType<IEepromControl>().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

// The length is the requested size on entry and the size handled on success. The buffer must have
// room for the full requested length, since the span built from it carries no other bound.
velksdk_err_code ReadEeprom(const Context* context, EepromCtrlId id, std::uint16_t address, std::uint8_t* buffer,
                            std::size_t* length) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(buffer, "buffer") || IsNullParameter(length, "data_length")) return VELKSDK_ERR_EINVAL;
    IEepromControl* eeprom = EepromById(*device, id);
    if (eeprom == nullptr) return VELKSDK_ERR_EINVAL;
    // The module reports its progress into a local, so a failed read leaves the caller's length at
    // the requested value. After a successful request for 64 bytes where the module reports 48,
    // the caller sees 48.
    std::size_t done = 0;
    if (const std::error_code ec = eeprom->Read(RegisterAddress(address), std::span(buffer, *length), done)) {
        VELK_LOG_ERROR("Failed to read from memory at address %d. - %s: %s.", static_cast<int>(address), Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    *length = done;
    return VELKSDK_SUCCESS;
}

// The length follows the same convention as in ReadEeprom: bytes offered on entry, bytes the
// module reports as written on success, and unchanged on failure.
velksdk_err_code WriteEeprom(const Context* context, EepromCtrlId id, std::uint16_t address, const std::uint8_t* buffer,
                             std::size_t* length) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(buffer, "buffer") || IsNullParameter(length, "data_length")) return VELKSDK_ERR_EINVAL;
    IEepromControl* eeprom = EepromById(*device, id);
    if (eeprom == nullptr) return VELKSDK_ERR_EINVAL;
    std::size_t done = 0;
    // The module only reads the bytes it writes.
    const std::span data(const_cast<std::uint8_t*>(buffer), *length);
    if (const std::error_code ec = eeprom->Write(RegisterAddress(address), data, done)) {
        VELK_LOG_ERROR("Failed to write to memory at address %d. - %s: %s.", static_cast<int>(address), Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    *length = done;
    return VELKSDK_SUCCESS;
}

// Here the length is the size of the range to erase, starting at address, and no buffer is
// involved. On success it is replaced by the amount the module reports as erased.
velksdk_err_code EraseEeprom(const Context* context, EepromCtrlId id, std::uint16_t address, std::size_t* length) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(length, "length")) return VELKSDK_ERR_EINVAL;
    IEepromControl* eeprom = EepromById(*device, id);
    if (eeprom == nullptr) return VELKSDK_ERR_EINVAL;
    std::size_t done = 0;
    if (const std::error_code ec = eeprom->Erase(RegisterAddress(address), *length, done)) {
        VELK_LOG_ERROR("Failed to erase memory at address %d. - %s: %s.", static_cast<int>(address), Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    *length = done;
    return VELKSDK_SUCCESS;
}

// The fields are written only after the module has delivered its information, so an error leaves
// out_info as the caller passed it. EepromLegacyIdToIdx depends on this function for the names it
// compares.
velksdk_err_code GetEepromInfo(const Context* context, EepromCtrlId id, velksdk_eeprom_info* out_info) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(out_info, "out_info")) return VELKSDK_ERR_EINVAL;
    IEepromControl* eeprom = EepromById(*device, id);
    if (eeprom == nullptr) return VELKSDK_ERR_EINVAL;
    IEepromControl::EepromInfo info;
    if (const std::error_code ec = eeprom->Info(info)) {
        VELK_LOG_ERROR("Failed to get EEPROM info for id %d: - %s: %s.", static_cast<int>(id.get()), Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    CopyCut(out_info->name, info.name);
    CopyCut(out_info->part, info.part);
    // The cap keeps a large count from wrapping in the 16-bit field: 70000 regions would be stored
    // as 65535 and not as 4464.
    out_info->region_count = static_cast<std::uint16_t>(std::min<std::size_t>(info.regions.size(), UINT16_MAX));
    return VELKSDK_SUCCESS;
}

// The module's description is fetched anew on each call, so walking through all regions of an
// EEPROM queries the module once per region.
velksdk_err_code GetEepromRegion(const Context* context, EepromCtrlId id, std::uint8_t region,
                                 velksdk_eeprom_region* region_out) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(region_out, "region_out")) return VELKSDK_ERR_EINVAL;
    IEepromControl* eeprom = EepromById(*device, id);
    if (eeprom == nullptr) return VELKSDK_ERR_EINVAL;
    IEepromControl::EepromInfo info;
    if (const std::error_code ec = eeprom->Info(info)) {
        VELK_LOG_ERROR("Failed to get region info: - %s: %s.", Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    // The index is zero-based: with three regions, 0 to 2 are accepted and 3 is refused. An EEPROM
    // without regions refuses every index. The check must stay ahead of the element access below,
    // which does no checking of its own.
    if (region >= info.regions.size()) {
        VELK_LOG_ERROR("Region %d is not a valid region index.", static_cast<int>(region));
        return VELKSDK_ERR_EINVAL;
    }
    const IEepromControl::Region& r = info.regions[region];
    region_out->writable = r.writable;
    region_out->page_count = r.page_count;
    region_out->page_size = r.page_size;
    // Both region bounds are narrowed to 16 bits, the width of the address parameter that the
    // read, write and erase calls take.
    region_out->first_address = static_cast<std::uint16_t>(r.first);
    region_out->last_address = static_cast<std::uint16_t>(r.last);
    return VELKSDK_SUCCESS;
}

// Translates a legacy name into the index that the other EEPROM functions accept as id, by
// comparing it with the name of each EEPROM in turn. The index is written only on a match, so on
// any error the caller's value remains.
velksdk_err_code EepromLegacyIdToIdx(const Context* context, const char* legacy_id, int* idx) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(legacy_id, "legacy_id") || IsNullParameter(idx, "idx")) return VELKSDK_ERR_EINVAL;
    const std::vector<IEepromControl*> eeproms = device->ModulesOfType<IEepromControl>();
    if (eeproms.empty()) {
        VELK_LOG_ERROR("Device doesn't have EEPROM module.");
        return VELKSDK_ERR_EINVAL;
    }
    // The limit of 256 keeps every index within 0 to 255, so the cast to the 8-bit id below loses
    // nothing. Without it, index 256 would wrap to 0 and query the first EEPROM again.
    const std::size_t n = std::min<std::size_t>(eeproms.size(), UINT8_MAX + 1);
    for (std::size_t i = 0; i < n; ++i) {
        // A fresh record per EEPROM; one whose information cannot be read is passed over.
        velksdk_eeprom_info info{};
        if (GetEepromInfo(context, EepromCtrlId(static_cast<std::uint8_t>(i)), &info) != VELKSDK_SUCCESS) continue;
        // The comparison is exact and case-sensitive, and it uses the name as stored in the
        // record, the same text velksdk_eeprom_get_info returns. If two EEPROMs carry the same
        // name, the lower index wins.
        if (std::strcmp(info.name, legacy_id) == 0) {
            *idx = static_cast<int>(i);
            return VELKSDK_SUCCESS;
        }
    }
    VELK_LOG_INFO("Legacy EEPROM id '%s' not found.", legacy_id);
    return VELKSDK_ERR_EINVAL;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;
using velk::sdk::EepromCtrlId;

extern "C" {

velksdk_err_code velksdk_eeprom_get_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetEepromCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_eeprom_read(velksdk_dev_ctx* handle, uint8_t id, uint16_t address, uint8_t* buffer,
                                     size_t* data_length) {
    return ApiCall<true>(handle, velk::sdk::ReadEeprom, velk::sdk::SourceLocation::current(), EepromCtrlId(id), address,
                         buffer, data_length);
}

velksdk_err_code velksdk_eeprom_write(velksdk_dev_ctx* handle, uint8_t id, uint16_t address, const uint8_t* buffer,
                                      size_t* data_length) {
    return ApiCall<true>(handle, velk::sdk::WriteEeprom, velk::sdk::SourceLocation::current(), EepromCtrlId(id),
                         address, buffer, data_length);
}

velksdk_err_code velksdk_eeprom_erase(velksdk_dev_ctx* handle, uint8_t id, uint16_t address, size_t* length) {
    return ApiCall<true>(handle, velk::sdk::EraseEeprom, velk::sdk::SourceLocation::current(), EepromCtrlId(id),
                         address, length);
}

velksdk_err_code velksdk_eeprom_get_info(velksdk_dev_ctx* handle, uint8_t id, velksdk_eeprom_info* out_info) {
    return ApiCall<true>(handle, velk::sdk::GetEepromInfo, velk::sdk::SourceLocation::current(), EepromCtrlId(id),
                         out_info);
}

velksdk_err_code velksdk_eeprom_get_region_info(velksdk_dev_ctx* handle, uint8_t id, uint8_t region,
                                                velksdk_eeprom_region* region_out) {
    // The id is wrapped while the region stays a plain byte, so the two neighbouring 8-bit values
    // have different types in GetEepromRegion and are harder to swap by mistake.
    return ApiCall<true>(handle, velk::sdk::GetEepromRegion, velk::sdk::SourceLocation::current(), EepromCtrlId(id),
                         region, region_out);
}

velksdk_err_code velksdk_eeprom_convert_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, int* idx) {
    // The legacy name is passed on as text and needs no EepromCtrlId here; the resulting index is
    // what a caller then passes as id to the functions above.
    return ApiCall<true>(handle, velk::sdk::EepromLegacyIdToIdx, velk::sdk::SourceLocation::current(), legacy_id, idx);
}

}  // extern "C"
