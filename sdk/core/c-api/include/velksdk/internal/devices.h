/*
 * Functions of the chip, monitor and memory families that only the library itself calls (the
 * legacy interface): hidden visibility, not in the library's dynamic symbol table.
 */
#ifndef VELKSDK_INTERNAL_DEVICES_H
#define VELKSDK_INTERNAL_DEVICES_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* The index of the EEPROM whose instance name is legacy_id. */
velksdk_err_code velksdk_eeprom_convert_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, int* idx);
/* The index of the flash memory whose instance name is legacy_id. */
int velksdk_flash_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, uint8_t* idx);

/* The legacy id of the monitor at the index (its own name when it has none); owned by the device. */
int velksdk_mon_idx_to_legacy_id(velksdk_dev_ctx* handle, int index, const char** legacy_id);
/* The index of the monitor with that legacy id or name. */
int velksdk_mon_legacy_id_to_idx(velksdk_dev_ctx* handle, const char* legacy_id, int* idx);

VELKSDK_END_DECLS

#endif /* VELKSDK_INTERNAL_DEVICES_H */
