#pragma once

// The legacy context record and what the legacy functions share: the result codes, the
// conversion of velksdk_ codes, the validity test and the process-wide tables.

#include <cstdint>
#include <mutex>

#include "velksdk/acquisition.h"
#include "velksdk/chip.h"
#include "velksdk/context.h"
#include "velksdk/eeprom.h"
#include "velksdk/enumeration.h"
#include "velksdk/extsync.h"
#include "velksdk/flash.h"
#include "velksdk/internal/api.h"
#include "velksdk/legacy.h"
#include "velksdk/power.h"
#include "velksdk/trigger.h"

namespace velk::legacy {

inline constexpr int kOk = 0;
inline constexpr int kFailed = -1;
inline constexpr int kNotSupported = -2;
inline constexpr int kInvalid = -3;
inline constexpr int kNoMemory = -4;
inline constexpr int kBadArgument = -5;

// "KLEV" as its four bytes in memory.
inline constexpr std::uint32_t kMagic = 'K' | ('L' << 8) | ('E' << 16) | (static_cast<std::uint32_t>('V') << 24);

inline constexpr int kEepromCache = 16;
inline constexpr int kFlashCache = 4;
inline constexpr int kChipCache = 4;
inline constexpr int kMonitorEvents = 64;

// One log registration: kept unchanged until the context goes, so that the logger thread never
// sees a callback with another registration's user pointer.
struct LogPair {
    velk_log_callback fn;
    void* user;
    LogPair* older;
};

}  // namespace velk::legacy

struct velk_ctx {
    std::uint32_t magic;
    velksdk_dev_ctx handle;  // aligned by its type: the compiler pads after the magic
    velksdk_enum_info device_info;
    velk::legacy::LogPair* log;  // the latest registration, null before the first
    velk_mon_event avail_events[velk::legacy::kMonitorEvents];
    velk_mon_event value_events[velk::legacy::kMonitorEvents];
    velksdk_eeprom_info eeproms[velk::legacy::kEepromCache];
    velksdk_flash_info flashes[velk::legacy::kFlashCache];
    velksdk_chip_info chips[velk::legacy::kChipCache];
    velksdk_acq_params acq_params;   // for the next acquisition start
    std::uint32_t chip_mode;         // the last selected mode
    velksdk_trigger_config trigger;  // mode 0 and an infinite duration until they are set
    velk_acq_data* acq;              // the record of the last started acquisition, or null
    velk_data_callback data_fn;      // for the next start
    void* data_user;
};

namespace velk::legacy {

int ConvertErrCode(int code) noexcept;
// Frees an acquisition record and its copies.
void FreeAcqData(velk_acq_data* data) noexcept;
inline bool IsCtxValid(const velk_ctx* ctx) noexcept { return ctx != nullptr && ctx->magic == kMagic; }

// The process-wide tables of power units and components; their texts are handed out, so they are
// refilled only under this lock.
std::mutex& TablesMutex();

}  // namespace velk::legacy
