// The legacy chip functions: chips, modes, polarity, configuration, pixel mask, DACs and
// thresholds by name.

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <string_view>

#include "legacy_context.hpp"
#include "velksdk/internal/devices.h"

namespace velk::legacy {
namespace {

// Translates names into velksdk_chip calls: mode names by their place in kChipModes, DAC names
// through a table read from chip 0, and threshold ids by their leading digit. Chip data is re-read
// into the context's cache before use. The DAC table is shared by the whole process, so loading
// and searching it happen under TablesMutex, and a handed-out name lasts until the next load. A
// selected mode is kept in the context, where velk_acq_begin picks it up.
constexpr int kDacTable = 32;

// The position is the mode number passed to velksdk_chip_set_mode, so the order must not change:
// "tpx3-toa-tot-dd" is at index 7 and selects mode 7.
constexpr const char* kChipModes[] = {
    "unknown",
    "tpx2-cont-evcount-8bit",
    "tpx2-cont-evcount-10bit",
    "tpx2-cont-evcount-14bit",
    "tpx2-itot-8bit",
    "tpx2-itot-10bit",
    "tpx1-tpx2-itot-14bit",
    "tpx3-toa-tot-dd",
    "tpx3-toa-tot-fb-zs",
    "tpx3-itot-evcount-zs",
    "tpx3-toa-tot-dd-s",
    "tpx3-itot-count-bin",
    "tpx3-count-img",
    "tpx3-itot-img",
};
// 14 names give 13, the highest valid index.
constexpr int kLastMode = static_cast<int>(std::size(kChipModes)) - 1;

// The index is the chip number, and ThresholdChip turns the name back into it.
constexpr const char* kThresholdNames[] = {"0", "1"};
// Labels accepted by velk_load_configuration.
constexpr const char* kConfigFormats[] = {"xml", "yml", "yaml"};

// Process-wide, shared by every legacy context; handed-out DAC names point into it.
velksdk_chip_dac_info g_dacs[kDacTable];
// Number of usable entries at the front of g_dacs; 0 until a load has succeeded.
int g_dac_count = 0;

// Refills the context's chip cache; n is the number of cached chips (at most the cache).
int RefillChips(velk_ctx* ctx, uint8_t& n) {
    uint8_t count = 0;
    if (const int code = velksdk_chip_get_count(&ctx->handle, &count); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Goes in as the room in ctx->chips, so a larger device cannot write past the cache.
    uint8_t capacity = kChipCache;
    if (const int code = velksdk_chip_get_info(&ctx->handle, ctx->chips, &capacity); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Callers compare a chip index with n before they use the cache, so n must not exceed it even
    // when the device reports more chips.
    n = count < kChipCache ? count : static_cast<uint8_t>(kChipCache);
    return kOk;
}

// Exact match; -1 for a name not in the table. "unknown" is a valid name and gives 0.
int FindMode(const char* name) {
    for (int mode = 0; mode <= kLastMode; ++mode)
        if (std::strcmp(kChipModes[mode], name) == 0) return mode;
    return -1;
}

// Counts the leading entries with a known mode, 13 at most: a list of 7, 8, 0 counts as 2.
// Stopping at the first other value lets velk_chip_mode_id index kChipModes with any row below the
// count.
int ModeCount(const velksdk_chip_info& chip) {
    int count = 0;
    while (count < 13 && chip.modes[count] >= 1 && chip.modes[count] <= kLastMode)
        ++count;
    return count;
}

// A name outside the table gives kInvalid before the device is touched. The mode stored here
// decides how ReadProcessed reads the units of the next acquisition, so it has to follow the
// chip's real mode.
int SelectMode(velk_ctx* ctx, const char* name) {
    const int mode = FindMode(name);
    if (mode < 0) return kInvalid;
    const int code = velksdk_chip_set_mode(&ctx->handle, static_cast<velksdk_chip_mode>(mode));
    // A refused mode leaves the one the chip still has; "unknown" always clears it.
    if (code == VELKSDK_SUCCESS || mode == 0) ctx->chip_mode = static_cast<std::uint32_t>(mode);
    return ConvertErrCode(code);
}

// Fills the DAC table from chip 0; with prefix, on a "VORN" device every name gets "0:" in front.
// Call under TablesMutex().
int LoadDacs(velk_ctx* ctx, bool prefix) {
    uint8_t n = 0;
    if (const int code = velksdk_chip_get_dac_count(&ctx->handle, 0, &n); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // The table holds no more, whatever the device.
    if (n > kDacTable) return kFailed;
    bool vorn = false;
    // The device info is read only when names need the prefix; a plain count does without that
    // call.
    if (prefix) {
        velksdk_enum_info info{};
        if (const int code = velksdk_dev_get_info(&ctx->handle, &info); code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
        // The comparison includes the terminator, so a longer product name that merely starts with
        // "VORN" does not match.
        vorn = std::strncmp(info.product, "VORN", sizeof info.product) == 0;
    }
    uint8_t filled = n;
    // Emptied before the read, so a failure from here on leaves an empty table and not a mix of
    // old and new entries.
    g_dac_count = 0;
    if (n > 0) {
        if (const int code = velksdk_chip_get_dac_info(&ctx->handle, 0, g_dacs, &filled); code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
    }
    // The call may change filled; the cap keeps the loops within the n entries asked for, 32 at
    // most.
    if (filled > n) filled = n;
    if (vorn) {
        for (int i = 0; i < filled; ++i) {
            char* name = g_dacs[i].name;
            const std::size_t length = strnlen(name, sizeof g_dacs[i].name);
            // "0:" and the terminator must fit the name's array.
            if (length + 3 > sizeof g_dacs[i].name) return kNotSupported;
            // Source and target overlap, so memcpy would not do. For "abc" the four bytes with the
            // terminator move up by two, and the result "0:abc" takes six, which is the length + 3
            // tested above.
            std::memmove(name + 2, name, length + 1);
            name[0] = '0';
            name[1] = ':';
        }
    }
    // Set last, once the names have their final form.
    g_dac_count = filled;
    return kOk;
}

// The position of the index-th DAC of the kind (sense or regular), or -1.
int NthDac(bool sense, int index) {
    // Only DACs of the wanted kind use up the index. With regular, sense, regular in the table,
    // the second regular DAC (index 1) is at position 2.
    for (int i = 0; i < g_dac_count; ++i) {
        if ((g_dacs[i].sense != 0) != sense) continue;
        if (index-- == 0) return i;
    }
    return -1;
}

// Works on the table as last loaded, so the caller loads it first and keeps the lock.
int CountDacs(bool sense) {
    int count = 0;
    for (int i = 0; i < g_dac_count; ++i)
        if ((g_dacs[i].sense != 0) == sense) ++count;
    return count;
}

// Loads the table and finds the first DAC of the kind with the name; dac is its id.
int FindDac(velk_ctx* ctx, const char* name, bool sense, uint8_t& dac, int* position = nullptr) {
    // Loaded with the prefix, so on a "VORN" device the name must be given with its "0:", just as
    // DacName hands it out.
    if (const int code = LoadDacs(ctx, true); code != kOk) return code;
    for (int i = 0; i < g_dac_count; ++i) {
        if ((g_dacs[i].sense != 0) != sense) continue;
        // The bound keeps the comparison inside the array even if a name fills it without a
        // terminator.
        if (std::strncmp(g_dacs[i].name, name, sizeof g_dacs[i].name) != 0) continue;
        // DAC ids count from 1 over both kinds: the entry at position 0 has id 1, and a sense DAC
        // at position 4 has id 5.
        dac = static_cast<uint8_t>(i + 1);
        if (position != nullptr) *position = i;
        return kOk;
    }
    return kInvalid;
}

// The name points into the shared table, so a later load, also one for another context, overwrites
// it; a host that keeps it should copy it.
int DacName(velk_ctx* ctx, bool sense, int index, const char** name) {
    std::lock_guard lock(TablesMutex());
    uint8_t n = 0;
    if (const int code = velksdk_chip_get_dac_count(&ctx->handle, 0, &n); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // n counts both kinds, so this is a first, coarse test that spares a full load. With 5 DACs of
    // which 3 are regular, regular index 4 passes here and is refused by NthDac.
    if (index < 0 || index >= n) return kInvalid;
    if (const int code = LoadDacs(ctx, true); code != kOk) return code;
    const int position = NthDac(sense, index);
    if (position < 0) return kInvalid;
    *name = g_dacs[position].name;
    return kOk;
}

// A threshold id: its first character, a decimal digit, is the chip.
int ThresholdChip(const char* id, uint8_t& chip) {
    // Only the first character counts: "1" and "1x" both mean chip 1. An empty id is refused, as
    // its terminator is below '0'.
    if (id[0] < '0' || id[0] > '9') return kInvalid;
    chip = static_cast<uint8_t>(id[0] - '0');
    return kOk;
}

// Reads the threshold data of up to two chips and picks one, so ids starting with 2 to 9 end in
// kInvalid.
int ThresholdInfo(velk_ctx* ctx, const char* id, velksdk_chip_thld_info& out) {
    uint8_t chip = 0;
    if (const int code = ThresholdChip(id, chip); code != kOk) return code;
    uint8_t count = 0;
    if (velksdk_chip_get_count(&ctx->handle, &count) != VELKSDK_SUCCESS) return kFailed;
    velksdk_chip_thld_info infos[2] = {};
    uint8_t read = 2;
    if (const int code = velksdk_chip_get_thld_info(&ctx->handle, infos, &read); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Keeps the index below within infos, whatever number the call reports.
    if (read > 2) read = 2;
    if (chip >= read) return kInvalid;
    out = infos[chip];
    return kOk;
}

}  // namespace
}  // namespace velk::legacy

using namespace velk::legacy;

extern "C" {

// Chips and modes.

VELKSDK_API int velk_chip_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = velksdk_chip_get_count(&ctx->handle, &n); code != VELKSDK_SUCCESS) return ConvertErrCode(code);
    *count = n;
    return kOk;
}

// The name comes from the context's cache, which the next call that refills it rewrites.
VELKSDK_API int velk_chip_id(velk_ctx* ctx, int chip, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = RefillChips(ctx, n); code != kOk) return code;
    if (chip < 0 || chip >= n) return kInvalid;
    *name = ctx->chips[chip].name;
    return kOk;
}

// Chip 0 stands for the whole device; without a chip there is no list and the result is kInvalid.
VELKSDK_API int velk_chip_mode_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = RefillChips(ctx, n); code != kOk) return code;
    if (n == 0) return kInvalid;
    *count = ModeCount(ctx->chips[0]);
    return kOk;
}

VELKSDK_API int velk_chip_mode_id(velk_ctx* ctx, int row, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = RefillChips(ctx, n); code != kOk) return code;
    if (n == 0) return kInvalid;
    // The row limit also guarantees a valid mode number for the lookup below. The name returned is
    // a constant string that stays valid.
    if (row < 0 || row >= ModeCount(ctx->chips[0])) return kInvalid;
    *name = kChipModes[ctx->chips[0].modes[row]];
    return kOk;
}

VELKSDK_API int velk_chip_mode_select(velk_ctx* ctx, const char* name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    return SelectMode(ctx, name);
}

// The parameters are stored before the mode is tried and stay even if it is refused;
// velk_acq_begin passes them to the start. Failures of the selection are merged into kFailed,
// unlike in velk_chip_mode_select.
VELKSDK_API int velk_chip_mode_select_ex(velk_ctx* ctx, const char* name, const velksdk_acq_params* params) {
    if (!IsCtxValid(ctx) || name == nullptr || params == nullptr) return kInvalid;
    std::memcpy(&ctx->acq_params, params, sizeof ctx->acq_params);
    return SelectMode(ctx, name) == kOk ? kOk : kFailed;
}

VELKSDK_API int velk_chip_refresh(velk_ctx* ctx) {
    if (!IsCtxValid(ctx)) return kInvalid;
    uint8_t count = 0;
    if (const int code = velksdk_chip_get_count(&ctx->handle, &count); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Stops at the first chip that fails; the chips before it have already been configured.
    for (int chip = 0; chip < count; ++chip) {
        if (const int code = velksdk_chip_configure(&ctx->handle, static_cast<uint8_t>(chip)); code != VELKSDK_SUCCESS)
            return ConvertErrCode(code);
    }
    return kOk;
}

VELKSDK_API int velk_chip_get_polarity(velk_ctx* ctx, int chip, int* polarity) {
    if (!IsCtxValid(ctx) || polarity == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = RefillChips(ctx, n); code != kOk) return code;
    velksdk_chip_settings settings[kChipCache] = {};
    uint8_t capacity = kChipCache;
    if (const int code = velksdk_chip_get_settings(&ctx->handle, settings, &capacity); code != VELKSDK_SUCCESS)
        return ConvertErrCode(code);
    // Tested after the device reads, so a read error is reported before a bad index. n is at most
    // kChipCache, which is also the size of settings.
    if (chip < 0 || chip >= n) return kInvalid;
    switch (settings[chip].polarity) {
        case VELKSDK_POL_HOLES_COLLECT: *polarity = 0; return kOk;
        case VELKSDK_POL_ELECTRONS_COLLECT: *polarity = 1; return kOk;
        default: return kNotSupported;  // a polarity this interface has no number for
    }
}

// Uses the numbers of velk_chip_get_polarity: 1 collects electrons, and any other value collects
// holes.
VELKSDK_API int velk_chip_set_polarity(velk_ctx* ctx, int chip, int polarity) {
    if (!IsCtxValid(ctx)) return kInvalid;
    // Without the upper limit the cast below would turn chip 256 into chip 0.
    if (chip < 0 || chip > std::numeric_limits<uint8_t>::max()) return kInvalid;
    const velksdk_chip_polarity value = polarity == 1 ? VELKSDK_POL_ELECTRONS_COLLECT : VELKSDK_POL_HOLES_COLLECT;
    return ConvertErrCode(velksdk_chip_set_polarity(&ctx->handle, static_cast<uint8_t>(chip), value));
}

// Configuration and pixel mask.

VELKSDK_API int velk_load_configuration(velk_ctx* ctx, const char* format, const char* text) {
    if (!IsCtxValid(ctx) || format == nullptr || text == nullptr) return kInvalid;
    bool known = false;
    for (const char* name : kConfigFormats)
        known = known || std::strcmp(name, format) == 0;
    // The format is only checked against the list; the configuration call gets the text alone and
    // applies it to chip 0.
    if (!known) return kInvalid;
    return ConvertErrCode(velksdk_chip_configure_from_string(&ctx->handle, 0, text));
}

VELKSDK_API int velk_load_configuration_matrix(velk_ctx* ctx, const uint8_t* matrix, size_t length,
                                               velk_pixel_report_callback report, void* user) {
    if (!IsCtxValid(ctx) || matrix == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = RefillChips(ctx, n); code != kOk) return code;
    if (n == 0) return kInvalid;
    // Widened to size_t before multiplying. A chip of 256 by 256 gives room for 65536 indices,
    // enough for every pixel to be reported once.
    const std::size_t pixels = std::size_t{ctx->chips[0].columns} * ctx->chips[0].rows;
    // The nothrow form gives null instead of an exception that would cross the C interface. At
    // least one element is allocated even for an empty matrix.
    std::unique_ptr<uint32_t[]> indices(new (std::nothrow) uint32_t[pixels > 0 ? pixels : 1]);
    if (!indices) return kNoMemory;
    // The configuration only reads the matrix.
    velksdk_chip_matrix data{const_cast<uint8_t*>(matrix), length};
    velksdk_chip_pix_indices room{indices.get(), pixels};
    size_t failed = 0;  // stays 0 when the configuration stops before the digital test
    const int code = velksdk_chip_configure_from_matrix(&ctx->handle, 0, &data, &room, &failed);
    // Reports also when the configuration failed. The count is cut to the room provided, and the
    // indices are freed on return, so the callback must copy what it wants to keep.
    if (report != nullptr) report(indices.get(), failed < pixels ? failed : pixels, user);
    return ConvertErrCode(code);
}

// Columns come first, then rows, both from chip 0.
VELKSDK_API int velk_get_pixel_mask_size(velk_ctx* ctx, uint64_t size[2]) {
    if (!IsCtxValid(ctx) || size == nullptr) return kInvalid;
    uint8_t n = 0;
    if (const int code = RefillChips(ctx, n); code != kOk) return code;
    if (n == 0) return kInvalid;
    size[0] = ctx->chips[0].columns;
    size[1] = ctx->chips[0].rows;
    return kOk;
}

VELKSDK_API int velk_get_pixel_mask(velk_ctx* ctx, velksdk_chip_pixel_mask* mask, uint64_t* length) {
    if (!IsCtxValid(ctx) || mask == nullptr || length == nullptr) return kInvalid;
    // The call works on a copy of the struct, so the host's own fields stay as they were; the
    // resulting length goes out through the separate parameter, on success only.
    velksdk_chip_pixel_mask copy = *mask;
    const int code = velksdk_chip_get_pixel_mask(&ctx->handle, 0, &copy);
    if (code == VELKSDK_SUCCESS) *length = copy.data_len;
    return ConvertErrCode(code);
}

VELKSDK_API int velk_set_pixel_mask(velk_ctx* ctx, const velksdk_chip_pixel_mask* mask) {
    if (!IsCtxValid(ctx) || mask == nullptr) return kInvalid;
    return ConvertErrCode(velksdk_chip_set_pixel_mask(&ctx->handle, 0, mask));
}

// DACs.

VELKSDK_API int velk_chip_dac_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    // The number is added to what the host's variable already holds, so it must be initialised, to
    // 0 for a plain count. Names play no part here, hence the load without prefix.
    if (const int code = LoadDacs(ctx, false); code != kOk) return code;
    *count += CountDacs(false);
    return kOk;
}

VELKSDK_API int velk_chip_sense_dac_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    // Adds to the host's variable in the same way. This load does add the prefix, so a name too
    // long for it makes the count fail with kNotSupported.
    if (const int code = LoadDacs(ctx, true); code != kOk) return code;
    *count += CountDacs(true);
    return kOk;
}

// The index runs over regular DACs only; sense DACs have their own numbering in
// velk_chip_sense_dac_name.
VELKSDK_API int velk_chip_dac_name(velk_ctx* ctx, int index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    return DacName(ctx, false, index, name);
}

VELKSDK_API int velk_chip_sense_dac_name(velk_ctx* ctx, int index, const char** name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    return DacName(ctx, true, index, name);
}

VELKSDK_API int velk_chip_dac_value_get(velk_ctx* ctx, const char* name, int* value) {
    if (!IsCtxValid(ctx) || name == nullptr || value == nullptr) return kInvalid;
    // The lock covers the load and the search as one step, so another context cannot replace the
    // table between them.
    std::lock_guard lock(TablesMutex());
    uint8_t dac = 0;
    if (const int code = FindDac(ctx, name, false, dac); code != kOk) return code;
    uint16_t raw = 0;
    const int code = velksdk_chip_get_dac(&ctx->handle, 0, dac, &raw);
    // The host's value changes only after a successful read.
    if (code == VELKSDK_SUCCESS) *value = raw;
    return ConvertErrCode(code);
}

VELKSDK_API int velk_chip_dac_value_set(velk_ctx* ctx, const char* name, unsigned value) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    // Refused before any device access; the cast below would otherwise turn 70000 into 4464.
    if (value > std::numeric_limits<uint16_t>::max()) return kBadArgument;
    std::lock_guard lock(TablesMutex());
    uint8_t dac = 0;
    if (const int code = FindDac(ctx, name, false, dac); code != kOk) return code;
    return ConvertErrCode(velksdk_chip_set_dac(&ctx->handle, 0, dac, static_cast<uint16_t>(value)));
}

// Either output may be null when the host wants just one limit. The values are taken from the
// table while the lock is still held.
VELKSDK_API int velk_chip_dac_limits(velk_ctx* ctx, const char* name, int* min, int* max) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    uint8_t dac = 0;
    int position = 0;
    if (const int code = FindDac(ctx, name, false, dac, &position); code != kOk) return code;
    if (min != nullptr) *min = g_dacs[position].min;
    if (max != nullptr) *max = g_dacs[position].max;
    return kOk;
}

VELKSDK_API int velk_chip_dac_measure(velk_ctx* ctx, const char* name, float* value) {
    if (!IsCtxValid(ctx) || name == nullptr || value == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    uint8_t dac = 0;
    if (const int code = FindDac(ctx, name, false, dac); code != kOk) return code;
    float measured = 0;
    const int code = velksdk_chip_measure_dac(&ctx->handle, 0, dac, &measured);
    if (code == VELKSDK_SUCCESS) *value = measured;
    return ConvertErrCode(code);
}

// Selects the sense DAC by measuring it once; the measured value is dropped and only the result
// code matters.
VELKSDK_API int velk_chip_sense_dac_sel(velk_ctx* ctx, const char* name) {
    if (!IsCtxValid(ctx) || name == nullptr) return kInvalid;
    std::lock_guard lock(TablesMutex());
    uint8_t dac = 0;
    if (const int code = FindDac(ctx, name, true, dac); code != kOk) return code;
    float dropped = 0;
    return ConvertErrCode(velksdk_chip_measure_dac(&ctx->handle, 0, dac, &dropped));
}

// Thresholds.

VELKSDK_API int velk_chip_threshold_count(velk_ctx* ctx, int* count) {
    if (!IsCtxValid(ctx) || count == nullptr) return kInvalid;
    uint8_t n = 0;
    if (velksdk_chip_get_count(&ctx->handle, &n) != VELKSDK_SUCCESS) return kFailed;
    *count = n;
    return kOk;
}

VELKSDK_API int velk_chip_threshold_id(velk_ctx* ctx, unsigned index, const char** id) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint8_t n = 0;
    if (velksdk_chip_get_count(&ctx->handle, &n) != VELKSDK_SUCCESS) return kFailed;
    // Limited by the name table as well as the chips: a device with four chips still has only the
    // ids "0" and "1".
    if (index >= std::size(kThresholdNames) || index >= n) return kInvalid;
    *id = kThresholdNames[index];
    return kOk;
}

// Whatever non-zero flag the device data holds becomes 1.
VELKSDK_API int velk_chip_threshold_is_calibrated(velk_ctx* ctx, const char* id, int* calibrated) {
    if (!IsCtxValid(ctx) || id == nullptr || calibrated == nullptr) return kInvalid;
    velksdk_chip_thld_info info{};
    if (const int code = ThresholdInfo(ctx, id, info); code != kOk) return code;
    *calibrated = info.calibrated ? 1 : 0;
    return kOk;
}

// Checks only that the id starts with a digit; a chip the device lacks is left to the velksdk
// call, whose code is converted. The setter and the raw pair work the same way.
VELKSDK_API int velk_chip_threshold_get(velk_ctx* ctx, const char* id, float* kev) {
    if (!IsCtxValid(ctx) || id == nullptr || kev == nullptr) return kInvalid;
    uint8_t chip = 0;
    if (const int code = ThresholdChip(id, chip); code != kOk) return code;
    return ConvertErrCode(velksdk_chip_get_thld(&ctx->handle, chip, kev));
}

VELKSDK_API int velk_chip_threshold_set(velk_ctx* ctx, const char* id, float kev) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint8_t chip = 0;
    if (const int code = ThresholdChip(id, chip); code != kOk) return code;
    return ConvertErrCode(velksdk_chip_set_thld(&ctx->handle, chip, kev));
}

// Needs all three outputs. They are written together after the lookup succeeded, so on an error
// none of them changes.
VELKSDK_API int velk_chip_threshold_range(velk_ctx* ctx, const char* id, float* min, float* max, float* noise) {
    if (!IsCtxValid(ctx) || id == nullptr || min == nullptr || max == nullptr || noise == nullptr) return kInvalid;
    velksdk_chip_thld_info info{};
    if (const int code = ThresholdInfo(ctx, id, info); code != kOk) return code;
    *min = info.kev_min;
    *max = info.kev_max;
    *noise = info.min_threshold;
    return kOk;
}

VELKSDK_API int velk_chip_threshold_raw_get(velk_ctx* ctx, const char* id, uint32_t* value) {
    if (!IsCtxValid(ctx) || id == nullptr || value == nullptr) return kInvalid;
    uint8_t chip = 0;
    if (const int code = ThresholdChip(id, chip); code != kOk) return code;
    return ConvertErrCode(velksdk_chip_get_raw_thld(&ctx->handle, chip, value));
}

VELKSDK_API int velk_chip_threshold_raw_set(velk_ctx* ctx, const char* id, uint32_t value) {
    if (!IsCtxValid(ctx) || id == nullptr) return kInvalid;
    uint8_t chip = 0;
    if (const int code = ThresholdChip(id, chip); code != kOk) return code;
    return ConvertErrCode(velksdk_chip_set_raw_thld(&ctx->handle, chip, value));
}

// The raw counterpart of velk_chip_threshold_range, read from the same data and therefore limited
// to the first two chips.
VELKSDK_API int velk_chip_threshold_raw_range(velk_ctx* ctx, const char* id, uint32_t* min, uint32_t* max) {
    if (!IsCtxValid(ctx) || id == nullptr || min == nullptr || max == nullptr) return kInvalid;
    velksdk_chip_thld_info info{};
    if (const int code = ThresholdInfo(ctx, id, info); code != kOk) return code;
    *min = info.raw_min;
    *max = info.raw_max;
    return kOk;
}

}  // extern "C"
