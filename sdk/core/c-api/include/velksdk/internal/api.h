/*
 * Functions of the C interface that only the library itself calls (the legacy interface): they
 * keep hidden visibility and are not in the library's dynamic symbol table.
 */
#ifndef VELKSDK_INTERNAL_API_H
#define VELKSDK_INTERNAL_API_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* One component of the device and its version text: 64 bytes. */
typedef struct velksdk_comp_info {
    char name[32];    /* zero-terminated, cut to the array */
    char version[32]; /* zero-terminated, cut to the array; empty when it could not be read */
} velksdk_comp_info;

/* Replaces the context's locator; an opened device is not touched. */
velksdk_err_code velksdk_ctx_replace_locator(velksdk_dev_ctx* handle, const char* locator);

/* The raw lua_State* of the context's Lua state, valid until the context is released. */
velksdk_err_code velksdk_get_script_state(velksdk_dev_ctx* handle, void** state);

/* The number of the device's components. */
velksdk_err_code velksdk_comp_get_ver_count(velksdk_dev_ctx* handle, uint8_t* count);
/* On entry *count is the capacity of infos; on return the number of records written. */
velksdk_err_code velksdk_comp_get_info(velksdk_dev_ctx* handle, velksdk_comp_info* infos, uint8_t* count);

/* A 32-bit register of the device's AXI-Lite bus: 100 plus the bus operation's error value (100 on
 * success); -22 for a null handle (or value), -19 without a device, -14 without the bus module. */
int velksdk_axi_read_internal(velksdk_dev_ctx* handle, uint32_t address, uint32_t* value);
int velksdk_axi_write_internal(velksdk_dev_ctx* handle, uint32_t address, uint32_t value);

VELKSDK_END_DECLS

#endif /* VELKSDK_INTERNAL_API_H */
