// The legacy power unit, bias, cooling, memory and component version functions.

#include <cstring>
#include <limits>
#include <string_view>

#include "legacy_context.hpp"
#include "legacy_ids.hpp"
#include "velksdk/bias.h"
#include "velksdk/internal/devices.h"

namespace velk::legacy {
namespace {

// Lets hosts reach power units, bias supplies, coolers, memories and component versions by text
// name, turning each name into a device index before the matching velksdk_ call. Units and
// components are looked up in two process-wide tables that are refilled from the device for each
// lookup while TablesMutex is held. Bias and cooling share one set of templates driven by a Family
// record. Memories are resolved by FindMemory, EEPROMs before flashes, and their texts are cached
// in the context. Names from the tables and caches are pointers, not copies, so a later refill
// changes the text behind them.
constexpr int kUnitTable = 5;
constexpr int kComponentTable = 16;

// Process-wide, shared by every legacy context; handed-out names point into them.
velksdk_dev_unit_info g_units[kUnitTable];
velksdk_comp_info g_components[kComponentTable];

// The unit count checked against the table; -1 when the count fails, -3 beyond the table.
int UnitCount(velk_ctx* ctx, uint8_t& count) {
    if (velksdk_dev_get_unit_count(&ctx->handle, &count) != VELKSDK_SUCCESS) return kFailed;
    // More units than the table holds is an error rather than a shortened list, because the count
    // is passed on as the number of records to write into g_units. Five passes and six is refused.
    if (count > kUnitTable) return kInvalid;
    return kOk;
}

// The caller must hold TablesMutex and pass a count that UnitCount has accepted, since the device
// call writes straight into the shared table.
int RefillUnits(velk_ctx* ctx, uint8_t count) {
    // Offered as the capacity and returned as the number of records delivered, which may be
    // smaller.
    uint8_t filled = count;
    if (const int code = velksdk_dev_get_unit_info(&ctx->handle, g_units, &filled); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Blanks the rest so that no names from an earlier refill, perhaps for another device, remain.
    // With three records delivered, entries 3 and 4 are cleared.
    for (int i = filled; i < kUnitTable; ++i)
        g_units[i] = velksdk_dev_unit_info{};
    return kOk;
}

// The unit named name in the freshly refilled table.
int FindUnit(velk_ctx* ctx, const char* name, uint8_t& id) {
    // The lookup starts from a fresh count and refill because the table may hold the units of
    // another context. The caller holds TablesMutex throughout, and the id is copied out, so it
    // stays usable after the lock is gone.
    uint8_t count = 0;
    if (const int code = UnitCount(ctx, count); code != kOk) return code;
    // Without units no name can match, so the information call is skipped.
    if (count == 0) return kInvalid;
    if (const int code = RefillUnits(ctx, count); code != kOk) return code;
    for (int i = 0; i < count; ++i) {
        // Bounded by the field's size, so a name that fills its array without a terminator is not
        // read past its end.
        if (std::strncmp(g_units[i].name, name, sizeof g_units[i].name) == 0) {
            id = g_units[i].id;
            return kOk;
        }
    }
    return kInvalid;
}

// The bias supplies ("BIAS1", "BIAS2") and the cooling controllers ("PELT1", "PELT2"): a count,
// an information table and an 8-bit index on the device, named by prefix and digit here.
constexpr int kSources = 2;

// Describes one kind of source so that the Source functions need no separate bias and cooling
// versions. Filled is a parameter because the two information calls count records in different
// types, uint8_t and size_t, and the pointer types must match exactly.
template <typename Info, typename Filled>
struct Family {
    velksdk_err_code (*count)(velksdk_dev_ctx*, uint8_t*);
    velksdk_err_code (*info)(velksdk_dev_ctx*, Info*, Filled*);
    // Used for decoding an id that comes in, while names holds the complete ids that go out. The
    // two must agree, or an id from SourceId would not be understood by DecodeSource.
    const char* prefix;
    // String literals, so pointers handed out by SourceId stay valid after the context is deleted.
    const char* names[kSources];
};

constexpr Family<velksdk_bias_info, uint8_t> kBias{
    velksdk_bias_get_count, velksdk_bias_get_info, "BIAS", {"BIAS1", "BIAS2"}};
constexpr Family<velksdk_temp_ctrl_info, size_t> kCooling{
    velksdk_temp_get_count, velksdk_temp_get_info, "PELT", {"PELT1", "PELT2"}};

using IndexGetter = velksdk_err_code (*)(velksdk_dev_ctx*, uint8_t, float*);
using IndexSetter = velksdk_err_code (*)(velksdk_dev_ctx*, uint8_t, float);

template <typename F>
int SourceCount(velk_ctx* ctx, const F& family, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    // The device writes an 8-bit count, which is widened to the caller's int only after success.
    // It is not limited to kSources, so it can exceed the number of ids SourceId can name.
    uint8_t n = 0;
    if (const int code = family.count(&ctx->handle, &n); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    *count = n;
    return kOk;
}

template <typename F>
int SourceId(velk_ctx* ctx, const F& family, unsigned index, const char** id) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint8_t count = 0;
    // A failed count gives kFailed whatever the cause, here and in DecodeSource, whereas
    // SourceCount converts the code.
    if (family.count(&ctx->handle, &count) != VELKSDK_SUCCESS) return kFailed;
    // Both limits matter: the device may have fewer sources than there are names, and names has
    // just two entries. With one source, index 1 is refused; with three, index 2 is refused.
    if (index >= count || index >= kSources) return kInvalid;
    *id = family.names[index];
    return kOk;
}

// Asks the device for its count on each lookup and lets DecodeId judge the id against it and the
// family's prefix. The resulting index is what the get, set and information steps use.
template <typename F>
int DecodeSource(velk_ctx* ctx, const F& family, const char* id, uint8_t& index) {
    uint8_t count = 0;
    if (family.count(&ctx->handle, &count) != VELKSDK_SUCCESS) return kFailed;
    return DecodeId(id, family.prefix, 5, count, index);
}

// Shared by the getters for both families: the entry point picks the device call, and this
// function adds the checks and the id lookup. The device call writes directly to the caller's
// value.
template <typename F>
int SourceGet(velk_ctx* ctx, const F& family, IndexGetter get, const char* id, float* value) {
    if (!IsCtxValid(ctx) || id == nullptr || value == nullptr) return kInvalid;
    uint8_t index = 0;
    if (const int code = DecodeSource(ctx, family, id, index); code != kOk) return code;
    return ConvertErrCode(get(&ctx->handle, index, value));
}

// The counterpart of SourceGet. The value is passed on as given, without comparing it with the
// limits that SourceRange reports, so the result of the set call decides.
template <typename F>
int SourceSet(velk_ctx* ctx, const F& family, IndexSetter set, const char* id, float value) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint8_t index = 0;
    if (const int code = DecodeSource(ctx, family, id, index); code != kOk) return code;
    return ConvertErrCode(set(&ctx->handle, index, value));
}

// The information record of the source named id; -5 when the device lists fewer records.
template <typename Info, typename Filled>
int SourceInfo(velk_ctx* ctx, const Family<Info, Filled>& family, const char* id, Info& out) {
    uint8_t index = 0;
    if (const int code = DecodeSource(ctx, family, id, index); code != kOk) return code;
    Info infos[kSources] = {};
    // Passes in the room in infos and receives the number of records read.
    Filled read = kSources;
    if (const int code = family.info(&ctx->handle, infos, &read); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    // The index was checked against the count call, but the information call may deliver fewer.
    // With one record read, index 1 would otherwise return the zeroed second entry as if it were
    // real.
    if (index >= read) return kBadArgument;
    out = infos[index];
    return kOk;
}

template <typename Info, typename Filled>
int SourceRange(velk_ctx* ctx, const Family<Info, Filled>& family, const char* id, float* min, float* max) {
    if (!IsCtxValid(ctx) || id == nullptr || min == nullptr || max == nullptr) return kInvalid;
    // Collected locally first, so neither limit is written when the lookup or the information call
    // fails.
    Info info{};
    if (const int code = SourceInfo(ctx, family, id, info); code != kOk) return code;
    *min = info.min;
    *max = info.max;
    return kOk;
}

// A memory named by its legacy id: an EEPROM first, else a flash memory.
struct Memory {
    // The defaults describe flash 0, so a Memory means something only after FindMemory has
    // returned kOk.
    bool eeprom = false;
    uint8_t index = 0;
};

// Decides for the memory functions which device calls to use. Any failure of the EEPROM lookup,
// not just an unknown id, leads on to the flash lookup, so the code a caller sees is the flash
// lookup's.
int FindMemory(velk_ctx* ctx, const char* id, Memory& memory) {
    int eeprom = -1;
    // The lookup yields an int while the device calls take 8 bits. The range test keeps a value
    // such as 256 from being cut to 0 and naming the first EEPROM.
    if (velksdk_eeprom_convert_legacy_id_to_idx(&ctx->handle, id, &eeprom) == VELKSDK_SUCCESS && eeprom >= 0 &&
        eeprom <= std::numeric_limits<uint8_t>::max()) {
        memory = {true, static_cast<uint8_t>(eeprom)};
        return kOk;
    }
    uint8_t flash = 0;
    // Here a bad argument means that neither kind of memory knows the id, so it is reported as
    // kInvalid instead of the kBadArgument that ConvertErrCode would give.
    if (const int code = velksdk_flash_legacy_id_to_idx(&ctx->handle, id, &flash); code != VELKSDK_SUCCESS)
        return code == VELKSDK_ERR_EINVAL ? kInvalid : ConvertErrCode(code);
    memory = {false, flash};
    return kOk;
}

// The EEPROM count may already be written when the flash count fails, so callers use the two
// numbers only after kOk.
int MemoryCounts(velk_ctx* ctx, uint8_t& eeproms, uint8_t& flashes) {
    if (const int code = velksdk_eeprom_get_count(&ctx->handle, &eeproms); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    if (const int code = velksdk_flash_get_count(&ctx->handle, &flashes); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    return kOk;
}

// Reads the memory's information into its cache record; a memory beyond the caches is refused.
int CacheEeprom(velk_ctx* ctx, uint8_t index, velksdk_eeprom_info*& cached) {
    if (index >= kEepromCache) return kInvalid;
    // Read into a local first, so a failed call leaves the cached record and any text already
    // handed out from it as they were.
    velksdk_eeprom_info info{};
    if (const int code = velksdk_eeprom_get_info(&ctx->handle, index, &info); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    ctx->eeproms[index] = info;
    // Points into the context, so it lasts as long as the context does. Caching the same index
    // again rewrites the record in place.
    cached = &ctx->eeproms[index];
    return kOk;
}

// Works like CacheEeprom but with four slots, so index 3 is the last accepted. Functions that need
// a name or part number share this limit; reading, programming and region queries do not use the
// cache.
int CacheFlash(velk_ctx* ctx, uint8_t index, velksdk_flash_info*& cached) {
    if (index >= kFlashCache) return kInvalid;
    velksdk_flash_info info{};
    if (const int code = velksdk_flash_get_info(&ctx->handle, index, &info); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    ctx->flashes[index] = info;
    cached = &ctx->flashes[index];
    return kOk;
}

// The region's page or sector count and size.
int RegionOf(velk_ctx* ctx, const char* id, unsigned region, uint32_t& count, uint32_t& size) {
    // Gives both memory kinds one shape: an EEPROM's pages stand in for a flash's sectors. The
    // outputs are written only on success.
    Memory memory;
    if (const int code = FindMemory(ctx, id, memory); code != kOk) return code;
    if (memory.eeprom) {
        // The EEPROM call takes an 8-bit region, so 256 would be cut to 0 and describe the wrong
        // one. The flash branch has the same test at 16 bits.
        if (region > std::numeric_limits<uint8_t>::max()) return kBadArgument;
        velksdk_eeprom_region info{};
        if (const int code =
                velksdk_eeprom_get_region_info(&ctx->handle, memory.index, static_cast<uint8_t>(region), &info);
            code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        count = info.page_count;
        size = info.page_size;
        return kOk;
    }
    if (region > std::numeric_limits<uint16_t>::max()) return kBadArgument;
    velksdk_flash_region_info info{};
    if (const int code =
            velksdk_flash_get_region_info(&ctx->handle, memory.index, static_cast<uint16_t>(region), &info);
        code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    count = info.sector_count;
    size = info.sector_size;
    return kOk;
}

// Whether [address, address + length) is exactly one sector of the flash: its region's, starting
// at a sector boundary; -5 otherwise, a failed information call converted.
int CheckWholeSector(velk_ctx* ctx, uint8_t flash, unsigned address, size_t length) {
    // Called before an erase, so every condition is settled from the region information without
    // changing the flash.
    velksdk_flash_info info{};
    if (const int code = velksdk_flash_get_info(&ctx->handle, flash, &info); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    for (uint16_t r = 0; r < info.region_count; ++r) {
        velksdk_flash_region_info region{};
        if (const int code = velksdk_flash_get_region_info(&ctx->handle, flash, r, &region); code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        // The product is widened to 64 bits first: 65536 sectors of 65536 bytes make 2^32, which
        // would be 0 in 32 bits. The end is exclusive.
        const uint64_t end = region.start + uint64_t{region.sector_count} * region.sector_size;
        // The zero test also protects the remainder below from a division by zero. A region that
        // does not contain the address is passed over.
        if (region.sector_size == 0 || address < region.start || address >= end) continue;
        // For a region starting at 0x10000 with sectors of 0x1000 bytes, address 0x11000 with
        // length 0x1000 passes. Address 0x11800 leaves a remainder of 0x800 and is refused, as is
        // a length of 0x800.
        if ((address - region.start) % region.sector_size != 0 || length != region.sector_size) return kBadArgument;
        return kOk;
    }
    return kBadArgument;
}

int ComponentCount(velk_ctx* ctx, uint8_t& count) {
    if (const int code = velksdk_comp_get_ver_count(&ctx->handle, &count); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    return kOk;
}

// The caller must hold TablesMutex, as the device call writes into g_components. On success,
// filled tells how many entries at the front are valid.
int RefillComponents(velk_ctx* ctx, uint8_t& filled) {
    uint8_t count = 0;
    if (const int code = ComponentCount(ctx, count); code != kOk) return code;
    // Unlike the power units, a surplus is cut to the table's size: 20 components give the first
    // 16.
    filled = count > kComponentTable ? kComponentTable : count;
    if (const int code = velksdk_comp_get_info(&ctx->handle, g_components, &filled); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Clears what an earlier, longer refill may have left behind the new entries.
    for (int i = filled; i < kComponentTable; ++i)
        g_components[i] = velksdk_comp_info{};
    return kOk;
}

}  // namespace
}  // namespace velk::legacy

using namespace velk::legacy;

extern "C" {

// Power units.

VELKSDK_API int velk_board_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint8_t n = 0;
    // Uses the plain count without the table limit, so it needs no lock. For six units this
    // reports 6, although velk_board_id then refuses every index.
    if (const int code = velksdk_dev_get_unit_count(&ctx->handle, &n); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    *count = n;
    return kOk;
}

VELKSDK_API int velk_board_id(velk_ctx* ctx, int index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    // Covers the refill and the choice of the pointer, but the pointer outlives the lock. A later
    // refill through any context can change the text, so a host that keeps the name should copy
    // it.
    std::lock_guard lock(TablesMutex());
    uint8_t count = 0;
    if (const int code = UnitCount(ctx, count); code != kOk) return code;
    if (const int code = RefillUnits(ctx, count); code != kOk) return code;
    // Tested after the refill, so even a refused index has renewed the table.
    if (index < 0 || index >= count) return kInvalid;
    *name = g_units[index].name;
    return kOk;
}

VELKSDK_API int velk_board_power_on(velk_ctx* ctx, const char* name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    // FindUnit needs this lock. It is held until the function returns, so other table users wait
    // while the unit is switched.
    std::lock_guard lock(TablesMutex());
    uint8_t id = 0;
    if (const int code = FindUnit(ctx, name, id); code != kOk) return code;
    bool powered = false;
    if (const int code = velksdk_dev_is_unit_powered(&ctx->handle, id, &powered); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // A unit that is already on is reported as kNotSupported and no power-up is sent.
    // ConvertErrCode gives the same code for a busy device, so the result alone does not tell the
    // two apart.
    if (powered) return kNotSupported;
    return ConvertErrCode(velksdk_dev_power_up_unit(&ctx->handle, id));
}

VELKSDK_API int velk_board_power_off(velk_ctx* ctx, const char* name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    uint8_t id = 0;
    if (const int code = FindUnit(ctx, name, id); code != kOk) return code;
    bool powered = false;
    if (const int code = velksdk_dev_is_unit_powered(&ctx->handle, id, &powered); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Mirrors velk_board_power_on: a unit that is already off gets kNotSupported, and no
    // power-down is sent.
    if (!powered) return kNotSupported;
    return ConvertErrCode(velksdk_dev_power_down_unit(&ctx->handle, id));
}

VELKSDK_API int velk_board_is_powered(velk_ctx* ctx, const char* name, int* powered) {
    if (!IsCtxValid(ctx) || name == nullptr || powered == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    uint8_t id = 0;
    if (const int code = FindUnit(ctx, name, id); code != kOk) return code;
    // A local flag takes the answer, so the caller's int is written only when the query succeeds,
    // and then as exactly 0 or 1.
    bool flag = false;
    if (const int code = velksdk_dev_is_unit_powered(&ctx->handle, id, &flag); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    *powered = flag ? 1 : 0;
    return kOk;
}

// Bias sources.

VELKSDK_API int velk_bias_supply_count(velk_ctx* ctx, int* count) { return SourceCount(ctx, kBias, count); }

VELKSDK_API int velk_bias_supply_id(velk_ctx* ctx, unsigned index, const char** id) {
    return SourceId(ctx, kBias, index, id);
}

// Reads the setpoint through the desired-value call, the partner of the one velk_bias_set uses.
VELKSDK_API int velk_bias_get(velk_ctx* ctx, const char* id, float* volts) {
    return SourceGet(ctx, kBias, velksdk_bias_get_desired, id, volts);
}

VELKSDK_API int velk_bias_set(velk_ctx* ctx, const char* id, float volts) {
    return SourceSet(ctx, kBias, velksdk_bias_set_desired, id, volts);
}

VELKSDK_API int velk_bias_range(velk_ctx* ctx, const char* id, float* min, float* max) {
    return SourceRange(ctx, kBias, id, min, max);
}

// Temperature controllers.

VELKSDK_API int velk_cooling_count(velk_ctx* ctx, int* count) { return SourceCount(ctx, kCooling, count); }

VELKSDK_API int velk_cooling_id(velk_ctx* ctx, unsigned index, const char** id) {
    return SourceId(ctx, kCooling, index, id);
}

VELKSDK_API int velk_cooling_value_unit(velk_ctx* ctx, const char* id, const char** unit) {
    if (!IsCtxValid(ctx) || id == nullptr || unit == nullptr) return kInvalid;
    velksdk_temp_ctrl_info info{};
    if (const int code = SourceInfo(ctx, kCooling, id, info); code != kOk) return code;
    // The texts are literals and need no freeing. For other unit numbers the caller's pointer
    // stays unwritten.
    switch (info.unit) {
        case 1: *unit = "DegreeCelsius"; return kOk;
        case 2: *unit = "Percent"; return kOk;
        default: return kNotSupported;  // a unit this interface has no name for
    }
}

VELKSDK_API int velk_cooling_get_actual(velk_ctx* ctx, const char* id, float* value) {
    return SourceGet(ctx, kCooling, velksdk_temp_get_actual, id, value);
}

VELKSDK_API int velk_cooling_get_desired(velk_ctx* ctx, const char* id, float* value) {
    return SourceGet(ctx, kCooling, velksdk_temp_get_desired, id, value);
}

VELKSDK_API int velk_cooling_set_desired(velk_ctx* ctx, const char* id, float value) {
    return SourceSet(ctx, kCooling, velksdk_temp_set_desired, id, value);
}

VELKSDK_API int velk_cooling_limits(velk_ctx* ctx, const char* id, float* min, float* max) {
    return SourceRange(ctx, kCooling, id, min, max);
}

// Memories.

VELKSDK_API int velk_flash_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint8_t eeproms = 0, flashes = 0;
    // The two 8-bit counts are added as int below, so even 255 and 255 give 510 without wrapping.
    if (const int code = MemoryCounts(ctx, eeproms, flashes); code != kOk) return code;
    *count = eeproms + flashes;
    return kOk;
}

// Numbers all memories in one sequence, EEPROMs first. With two EEPROMs and one flash, indexes 0
// and 1 are the EEPROMs, 2 is flash 0, and 3 is refused. The text returned lies in the context's
// cache.
VELKSDK_API int velk_flash_id(velk_ctx* ctx, unsigned index, const char** id) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint8_t eeproms = 0, flashes = 0;
    // Any failed count becomes kInvalid here, while velk_flash_count passes on the converted code.
    if (MemoryCounts(ctx, eeproms, flashes) != kOk) return kInvalid;
    if (index < eeproms) {
        velksdk_eeprom_info* info = nullptr;
        if (const int code = CacheEeprom(ctx, static_cast<uint8_t>(index), info); code != kOk) return code;
        *id = info->name;
        return kOk;
    }
    // The branch above has taken the smaller indexes, so this unsigned subtraction cannot wrap.
    if (index - eeproms < flashes) {
        velksdk_flash_info* info = nullptr;
        if (const int code = CacheFlash(ctx, static_cast<uint8_t>(index - eeproms), info); code != kOk) return code;
        *id = info->id;
        return kOk;
    }
    return kInvalid;
}

// The part text comes from the cache record, so it shares the lifetime of the ids from
// velk_flash_id and can be rewritten by a later call for the same memory.
VELKSDK_API int velk_flash_part_nr(velk_ctx* ctx, const char* id, const char** part) {
    if (!IsCtxValid(ctx) || id == nullptr || part == nullptr) return kInvalid;
    Memory memory;
    if (const int code = FindMemory(ctx, id, memory); code != kOk) return code;
    if (memory.eeprom) {
        velksdk_eeprom_info* info = nullptr;
        if (const int code = CacheEeprom(ctx, memory.index, info); code != kOk) return code;
        *part = info->part;
    } else {
        velksdk_flash_info* info = nullptr;
        if (const int code = CacheFlash(ctx, memory.index, info); code != kOk) return code;
        *part = info->part;
    }
    return kOk;
}

VELKSDK_API int velk_flash_regions(velk_ctx* ctx, const char* id, int* count) {
    if (!IsCtxValid(ctx) || id == nullptr || count == nullptr) return kInvalid;
    Memory memory;
    if (const int code = FindMemory(ctx, id, memory); code != kOk) return code;
    if (memory.eeprom) {
        // A local record is enough for a number. It leaves the cached texts alone and avoids the
        // cache's index limit.
        velksdk_eeprom_info info{};
        if (const int code = velksdk_eeprom_get_info(&ctx->handle, memory.index, &info); code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        *count = info.region_count;
    } else {
        velksdk_flash_info info{};
        if (const int code = velksdk_flash_get_info(&ctx->handle, memory.index, &info); code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        *count = info.region_count;
    }
    return kOk;
}

VELKSDK_API int velk_flash_sector_count(velk_ctx* ctx, const char* id, unsigned region, int* count) {
    if (!IsCtxValid(ctx) || id == nullptr || count == nullptr) return kInvalid;
    uint32_t n = 0, size = 0;
    if (const int code = RegionOf(ctx, id, region, n, size); code != kOk) return code;
    *count = static_cast<int>(n);
    return kOk;
}

VELKSDK_API int velk_flash_sector_size(velk_ctx* ctx, const char* id, unsigned region, int* size) {
    if (!IsCtxValid(ctx) || id == nullptr || size == nullptr) return kInvalid;
    uint32_t n = 0, bytes = 0;
    if (const int code = RegionOf(ctx, id, region, n, bytes); code != kOk) return code;
    // Tested before narrowing, because a size of 0x80000000 or more does not fit a positive int.
    if (bytes > static_cast<uint32_t>(std::numeric_limits<int>::max())) return kBadArgument;
    *size = static_cast<int>(bytes);
    return kOk;
}

VELKSDK_API int velk_flash_sector_address_range(velk_ctx* ctx, const char* id, unsigned sector, uint32_t* first,
                                                uint32_t* last) {
    if (!IsCtxValid(ctx) || id == nullptr || first == nullptr || last == nullptr) return kInvalid;
    Memory memory;
    if (const int code = FindMemory(ctx, id, memory); code != kOk) return code;
    if (memory.eeprom) {
        // For an EEPROM the sector argument is a region index, and the addresses returned span
        // that whole region rather than one page.
        if (sector > std::numeric_limits<uint8_t>::max()) return kBadArgument;
        velksdk_eeprom_region region{};
        if (const int code =
                velksdk_eeprom_get_region_info(&ctx->handle, memory.index, static_cast<uint8_t>(sector), &region);
            code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        *first = region.first_address;
        *last = region.last_address;
        return kOk;
    }
    velksdk_flash_info info{};
    if (const int code = velksdk_flash_get_info(&ctx->handle, memory.index, &info); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    if (info.region_count == 0) return kInvalid;
    // Counts the sectors in the regions already passed, since sector numbers run on through all
    // regions of the flash.
    uint64_t before = 0;
    for (uint16_t r = 0; r < info.region_count; ++r) {
        velksdk_flash_region_info region{};
        if (const int code = velksdk_flash_get_region_info(&ctx->handle, memory.index, r, &region);
            code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        // With regions of 8 and 4 sectors, sector 10 falls in the second: before is 8, leaving
        // local sector 2. If that region starts at 0x8000 with sectors of 0x1000 bytes, the range
        // is 0xA000 to 0xAFFF.
        if (sector < before + region.sector_count) {
            const uint64_t start = region.start + (sector - before) * uint64_t{region.sector_size};
            // The last address is inclusive, hence the minus one. The sum is kept in 64 bits so
            // that the test below can see an overflow.
            const uint64_t end = start + region.sector_size - 1;
            // A sector that would pass the 32-bit address space is not handed out wrapped.
            if (region.sector_size == 0 || end > std::numeric_limits<uint32_t>::max()) return kInvalid;
            *first = static_cast<uint32_t>(start);
            *last = static_cast<uint32_t>(end);
            return kOk;
        }
        before += region.sector_count;
    }
    // Reached when the sector number lies beyond the last region.
    return kInvalid;
}

VELKSDK_API int velk_flash_read(velk_ctx* ctx, const char* id, int address, uint8_t* buffer, size_t* length) {
    if (!IsCtxValid(ctx) || id == nullptr || buffer == nullptr || length == nullptr) return kInvalid;
    // The address is signed here, and a negative one would turn into a large unsigned address in
    // the casts below.
    if (address < 0) return kBadArgument;
    Memory memory;
    if (const int code = FindMemory(ctx, id, memory); code != kOk) return code;
    if (memory.eeprom) {
        // EEPROM addresses are 16 bits wide, so 0x10000 would be cut to 0 and read the wrong
        // place.
        if (address > std::numeric_limits<uint16_t>::max()) return kBadArgument;
        return ConvertErrCode(velksdk_eeprom_read(&ctx->handle, memory.index, static_cast<uint16_t>(address), buffer,
                                                  length));
    }
    // The flash request holds a 32-bit length, so a larger size_t is refused instead of being
    // shortened.
    if (*length > std::numeric_limits<uint32_t>::max()) return kBadArgument;
    const velksdk_flash_read_input input{memory.index, static_cast<uint32_t>(address), static_cast<uint32_t>(*length)};
    velksdk_flash_buffer out{buffer, 0};
    const int code = velksdk_flash_read(&ctx->handle, &input, &out);
    // The caller's length becomes the size reported by the flash call. After a failure it keeps
    // the requested value.
    if (code == VELKSDK_SUCCESS) *length = out.size;
    return ConvertErrCode(code);
}

// An EEPROM is written directly at any 16-bit address. A flash takes one whole sector per call,
// which is checked, erased and then programmed, in that order.
VELKSDK_API int velk_flash_program(velk_ctx* ctx, const char* id, unsigned address, const uint8_t* buffer,
                                   size_t* length) {
    if (!IsCtxValid(ctx) || id == nullptr || buffer == nullptr || length == nullptr) return kInvalid;
    Memory memory;
    if (const int code = FindMemory(ctx, id, memory); code != kOk) return code;
    if (memory.eeprom) {
        if (address > std::numeric_limits<uint16_t>::max()) return kBadArgument;
        return ConvertErrCode(velksdk_eeprom_write(&ctx->handle, memory.index, static_cast<uint16_t>(address), buffer,
                                                   length));
    }
    // Has to precede the narrowing cast of the length further down.
    if (*length > std::numeric_limits<uint32_t>::max()) return kBadArgument;
    // The erase cannot be taken back: whatever the program step would refuse is refused before it.
    if (const int code = CheckWholeSector(ctx, memory.index, address, *length); code != kOk) return code;
    // From here on the old contents are gone. If the program step fails, the sector is left
    // without them, and the caller has to program it again.
    if (const int code = velksdk_flash_erase_sector(&ctx->handle, memory.index, address); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // The flash layer only reads the buffer it is given to program.
    velksdk_flash_buffer data{const_cast<uint8_t*>(buffer), static_cast<uint32_t>(*length)};
    // Holds a pointer to data, so both locals must live until the call below returns.
    const velksdk_flash_program_input input{memory.index, address, &data};
    return ConvertErrCode(velksdk_flash_program_sector(&ctx->handle, &input));
}

// Component versions.

VELKSDK_API int velk_hw_version_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint8_t n = 0;
    // Reports the device's full count, which may be larger than the number of components the table
    // can name.
    if (const int code = ComponentCount(ctx, n); code != kOk) return code;
    *count = n;
    return kOk;
}

VELKSDK_API int velk_hw_version_id(velk_ctx* ctx, unsigned index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    uint8_t count = 0;
    if (const int code = ComponentCount(ctx, count); code != kOk) return code;
    // Refuses an impossible index before the shared table is touched.
    if (index >= count || index >= kComponentTable) return kInvalid;
    uint8_t filled = 0;
    if (const int code = RefillComponents(ctx, filled); code != kOk) return code;
    // The information call may deliver fewer records than were counted, and the entries after them
    // are blank.
    if (index >= filled) return kInvalid;
    *name = g_components[index].name;
    return kOk;
}

VELKSDK_API int velk_hw_version_string(velk_ctx* ctx, const char* name, const char** version) {
    if (!IsCtxValid(ctx) || name == nullptr || version == nullptr) return kInvalid;
    // Held over both the refill and the search, so another context cannot replace the entries in
    // between. The version text handed out stays in the table and changes with a later refill.
    std::lock_guard lock(TablesMutex());
    uint8_t filled = 0;
    if (const int code = RefillComponents(ctx, filled); code != kOk) return code;
    for (int i = 0; i < filled; ++i) {
        // Limited to the field's size, as in FindUnit. The first matching entry wins if two share
        // a name.
        if (std::strncmp(g_components[i].name, name, sizeof g_components[i].name) == 0) {
            *version = g_components[i].version;
            return kOk;
        }
    }
    return kInvalid;
}

VELKSDK_API int velk_axi_read(velk_ctx* ctx, uint32_t address, uint32_t* value) {
    if (!IsCtxValid(ctx) || value == nullptr) return kInvalid;
    // Returned as it is, without ConvertErrCode, so the internal call's own codes reach the
    // caller.
    return velksdk_axi_read_internal(&ctx->handle, address, value);
}

VELKSDK_API int velk_axi_write(velk_ctx* ctx, uint32_t address, uint32_t value) {
    if (!IsCtxValid(ctx)) return kInvalid;
    // Passes the code through unconverted, like velk_axi_read, so both need the same reading by
    // the caller.
    return velksdk_axi_write_internal(&ctx->handle, address, value);
}

}  // extern "C"
