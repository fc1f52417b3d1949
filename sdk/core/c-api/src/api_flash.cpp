// The flash memories of the opened device.

#include <cstdint>
#include <span>

#include "api_utils.hpp"
#include "velk/named_type.hpp"
#include "velk/sdk/modules/flash.hpp"
#include "velksdk/flash.h"
#include "velksdk/internal/devices.h"

namespace velk::sdk {

namespace {

// Serves the C calls on flash memories by passing them to the IFlashControl modules of the opened
// device. An extern "C" entry point hands its arguments through ApiCall to one function of the
// namespace, which gets the device, finds the memory by id and maps a module's std::error_code to
// a velksdk_err_code after logging it. The two info calls share FlashInfoFor, and the legacy
// lookup is built on GetFlashInfo. Nothing is remembered between calls: the info of a memory is
// asked from its module each time.
struct FlashIdxPhantom {};
using FlashIdx = velk::NamedType<std::uint8_t, FlashIdxPhantom>;

// Null is the only sign of an unknown id. It is logged here, so callers just turn it into
// VELKSDK_ERR_EFAULT.
IFlashControl* FlashById(const SdkDevice& device, FlashIdx id) {
    IFlashControl* flash = ModuleById<IFlashControl>(device, id.get());
    if (flash == nullptr) VELK_LOG_ERROR("Value '%d' is not a valid flash controller ID.", static_cast<int>(id.get()));
    return flash;
}

std::error_code FlashInfoOf(IFlashControl& flash, IFlashControl::FlashInfo& info) {
    const std::error_code ec = flash.Info(info);
    if (ec) VELK_LOG_ERROR("Retrieval of flash memory info has failed - %s: %s.", Category(ec), ec.message().c_str());
    return ec;
}

// The info of the flash memory `id` for an entry point writing it to `out`.
velksdk_err_code FlashInfoFor(const Context* context, FlashIdx id, const void* out, IFlashControl::FlashInfo& info) {
    // The order of the checks decides the code when several things are wrong: a missing device
    // gives ENODEV, then a bad id EFAULT, then a null output EINVAL.
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IFlashControl* flash = FlashById(*device, id);
    if (flash == nullptr) return VELKSDK_ERR_EFAULT;
    // `out` is only compared with null; as const void* it takes both the info record and the
    // region record of the callers.
    if (IsNullParameter(out, "info")) return VELKSDK_ERR_EINVAL;
    if (FlashInfoOf(*flash, info)) return VELKSDK_ERR_EFAULT;
    return VELKSDK_SUCCESS;
}

// A device without flash memories gives 0 and success; more than 255 are reported as 255, the
// largest count the output can hold.
velksdk_err_code GetFlashCount(const Context* context, std::uint8_t* count) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(count, "count")) return VELKSDK_ERR_EINVAL;
    *count = static_cast<std::uint8_t>(std::min<std::size_t>(device->ModulesOfType<IFlashControl>().size(), UINT8_MAX));
    return VELKSDK_SUCCESS;
}

velksdk_err_code GetFlashInfo(const Context* context, FlashIdx id, velksdk_flash_info* out) {
    IFlashControl::FlashInfo info;
    // `out` is written only after this has succeeded, so a refused call leaves the caller's record
    // as it was.
    if (const velksdk_err_code rc = FlashInfoFor(context, id, out, info); rc != VELKSDK_SUCCESS) return rc;
    // The record holds the name with its terminating zero.
    VELK_CHECK(info.name.size() < VELKSDK_FLASH_ID_MAX_SIZE,
               "Bug: Flash memory id of length %d exceeds maximum flash id length %d.",
               static_cast<int>(info.name.size()), VELKSDK_FLASH_ID_MAX_SIZE - 1);
    CopyCut(out->id, info.name);
    CopyCut(out->part, info.part);
    out->size = info.capacity;
    out->page_size = info.page_size;
    // Saturates instead of wrapping: 65537 regions give 65535, where a bare cast would give 1.
    out->region_count = static_cast<std::uint16_t>(std::min<std::size_t>(info.regions.size(), UINT16_MAX));
    return VELKSDK_SUCCESS;
}

velksdk_err_code GetFlashRegion(const Context* context, FlashIdx id, std::uint16_t region,
                                velksdk_flash_region_info* out) {
    IFlashControl::FlashInfo info;
    if (const velksdk_err_code rc = FlashInfoFor(context, id, out, info); rc != VELKSDK_SUCCESS) return rc;
    // Indexes start at 0: with 3 regions, 0 to 2 pass and 3 is refused; with no regions every
    // index is refused.
    if (region >= info.regions.size()) {
        VELK_LOG_ERROR("Flash memory region with index %d does not exist.", static_cast<int>(region));
        return VELKSDK_ERR_EFAULT;
    }
    const IFlashControl::Region& r = info.regions[region];
    out->start = r.start;
    out->sector_count = r.sector_count;
    out->sector_size = r.sector_size;
    return VELKSDK_SUCCESS;
}

// The length comes from `input`; buffer->size is not consulted, only set after a good read. The
// caller must therefore provide room for input->length bytes at buffer->data.
velksdk_err_code ReadFlash(const Context* context, const velksdk_flash_read_input* input,
                           velksdk_flash_buffer* buffer) {
    if (IsNullParameter(input, "read_input")) return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(buffer, "buffer") || IsNullParameter(buffer->data, "buffer->data")) return VELKSDK_ERR_EINVAL;
    const FlashIdx id(input->flash);
    IFlashControl* flash = FlashById(*device, id);
    if (flash == nullptr) return VELKSDK_ERR_EFAULT;
    // Gives the failures below one log line and one code, so a range past the end comes out as
    // EFAULT and its invalid_argument shows only in the log.
    const auto failed = [&](const std::error_code& ec) {
        VELK_LOG_ERROR("Reading %d bytes from flash memory %d at address 0x%08x has failed - %s: %s.",
                       static_cast<int>(input->length), static_cast<int>(id.get()), input->address, Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    };
    // A range past the end of the memory is refused before anything is read.
    IFlashControl::FlashInfo info;
    // Asks the module directly, not through FlashInfoOf, so that a failure is logged once, as a
    // failed read.
    if (const std::error_code ec = flash->Info(info)) return failed(ec);
    // The sum is made in 64 bits: address 0xFFFFFFF0 with length 0x20 gives 0x100000010, where 32
    // bits would wrap to 0x10 and pass. A range ending exactly at the capacity is accepted: 0xF00
    // plus 0x100 in a memory of 0x1000 bytes.
    if (std::uint64_t{input->address} + input->length > info.capacity)
        return failed(std::make_error_code(std::errc::invalid_argument));
    if (const std::error_code ec = flash->Read(Address(input->address), std::span(buffer->data, input->length)))
        return failed(ec);
    buffer->size = input->length;
    return VELKSDK_SUCCESS;
}

// Unlike in ReadFlash, buffer->size is an input here: it says how many bytes to write. Address and
// size go to ProgramSector as given, and whatever it refuses comes back as EFAULT.
velksdk_err_code ProgramFlashSector(const Context* context, const velksdk_flash_program_input* input) {
    // The outer pointer has to be tested first: || stops at the first null, so the inner ones are
    // read only through pointers that are set.
    if (IsNullParameter(input, "input") || IsNullParameter(input->buffer, "input->buffer") ||
        IsNullParameter(input->buffer->data, "input->buffer->data"))
        return VELKSDK_ERR_EINVAL;
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    const FlashIdx id(input->flash);
    IFlashControl* flash = FlashById(*device, id);
    if (flash == nullptr) return VELKSDK_ERR_EFAULT;
    const velksdk_flash_buffer& buffer = *input->buffer;
    if (const std::error_code ec = flash->ProgramSector(Address(input->address), std::span(buffer.data, buffer.size))) {
        VELK_LOG_ERROR("Writing %d bytes to flash memory %d at address 0x%08x has failed - %s: %s.",
                       static_cast<int>(buffer.size), static_cast<int>(id.get()), input->address, Category(ec),
                       ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

velksdk_err_code EraseFlashSector(const Context* context, FlashIdx id, std::uint32_t address) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    IFlashControl* flash = FlashById(*device, id);
    if (flash == nullptr) return VELKSDK_ERR_EFAULT;
    // The address is handed on as given; which sector it selects is up to the module.
    if (const std::error_code ec = flash->EraseSector(Address(address))) {
        VELK_LOG_ERROR("Erasing flash memory block of flash memory %d at address 0x%08x has failed - %s: %s.",
                       static_cast<int>(id.get()), address, Category(ec), ec.message().c_str());
        return VELKSDK_ERR_EFAULT;
    }
    return VELKSDK_SUCCESS;
}

// Compares with the id that GetFlashInfo reports, so a string taken from velksdk_flash_get_info
// finds its memory again. If two memories share an id, the lower index wins. `idx` is written only
// on a match.
velksdk_err_code FlashLegacyIdToIdx(const Context* context, const char* legacy_id, std::uint8_t* idx) {
    const SdkDevice* device = RequireDevice(context);
    if (device == nullptr) return VELKSDK_ERR_ENODEV;
    if (IsNullParameter(legacy_id, "legacy_id") || IsNullParameter(idx, "idx")) return VELKSDK_ERR_EINVAL;
    const std::string_view wanted(legacy_id);
    // At most 256 memories are searched, indexes 0 to 255; index 256 would wrap to 0 in the cast
    // to uint8_t.
    const std::size_t n = std::min<std::size_t>(device->ModulesOfType<IFlashControl>().size(), UINT8_MAX + 1);
    for (std::size_t i = 0; i < n; ++i) {
        // A fresh record per memory; one whose information cannot be read is passed over.
        velksdk_flash_info info{};
        if (GetFlashInfo(context, FlashIdx(static_cast<std::uint8_t>(i)), &info) != VELKSDK_SUCCESS) continue;
        // strnlen keeps the view inside the id field even without a terminating zero. The whole
        // text must match: "ab" does not find "abc".
        if (std::string_view(info.id, strnlen(info.id, sizeof info.id)) == wanted) {
            *idx = static_cast<std::uint8_t>(i);
            return VELKSDK_SUCCESS;
        }
    }
    // An unknown id is an ordinary answer to a lookup, so it is logged as information, though the
    // caller still gets EINVAL.
    VELK_LOG_INFO("Legacy flash id '%s' not found.", legacy_id);
    return VELKSDK_ERR_EINVAL;
}

}  // namespace

}  // namespace velk::sdk

using velk::sdk::ApiCall;
using velk::sdk::FlashIdx;

extern "C" {

velksdk_err_code velksdk_flash_get_count(velksdk_dev_ctx* handle, uint8_t* count) {
    return ApiCall<true>(handle, velk::sdk::GetFlashCount, velk::sdk::SourceLocation::current(), count);
}

velksdk_err_code velksdk_flash_get_info(velksdk_dev_ctx* handle, uint8_t id, velksdk_flash_info* info) {
    return ApiCall<true>(handle, velk::sdk::GetFlashInfo, velk::sdk::SourceLocation::current(), FlashIdx(id), info);
}

// The id becomes a FlashIdx here while the region stays a plain integer, so the two cannot change
// places unnoticed on the way in.
velksdk_err_code velksdk_flash_get_region_info(velksdk_dev_ctx* handle, uint8_t id, uint16_t region,
                                               velksdk_flash_region_info* info) {
    return ApiCall<true>(handle, velk::sdk::GetFlashRegion, velk::sdk::SourceLocation::current(), FlashIdx(id), region,
                         info);
}

velksdk_err_code velksdk_flash_read(velksdk_dev_ctx* handle, const velksdk_flash_read_input* read_input,
                                    velksdk_flash_buffer* buffer) {
    return ApiCall<true>(handle, velk::sdk::ReadFlash, velk::sdk::SourceLocation::current(), read_input, buffer);
}

velksdk_err_code velksdk_flash_program_sector(velksdk_dev_ctx* handle, const velksdk_flash_program_input* input) {
    return ApiCall<true>(handle, velk::sdk::ProgramFlashSector, velk::sdk::SourceLocation::current(), input);
}

velksdk_err_code velksdk_flash_erase_sector(velksdk_dev_ctx* handle, uint8_t id, uint32_t address) {
    return ApiCall<true>(handle, velk::sdk::EraseFlashSector, velk::sdk::SourceLocation::current(), FlashIdx(id),
                         address);
}

// The result is the velksdk_err_code as an int; the index itself comes back through `idx`.
int velksdk_flash_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, uint8_t* idx) {
    return ApiCall<true>(handle, velk::sdk::FlashLegacyIdToIdx, velk::sdk::SourceLocation::current(), legacy_id, idx);
}

}  // extern "C"
