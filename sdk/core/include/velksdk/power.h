/* The power units of an opened device. A unit's id is its position in the device's list of units. */
#ifndef VELKSDK_POWER_H
#define VELKSDK_POWER_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* One power unit: 65 bytes, no padding. */
typedef struct velksdk_dev_unit_info {
    uint8_t id;
    char name[64]; /* zero-terminated, cut to the array; unused bytes are zero */
} velksdk_dev_unit_info;

VELKSDK_API velksdk_err_code velksdk_dev_get_unit_count(velksdk_dev_ctx* handle, uint8_t* count);
/* On entry *count is the capacity of unit_infos; on return the number of records filled. */
VELKSDK_API velksdk_err_code velksdk_dev_get_unit_info(velksdk_dev_ctx* handle, velksdk_dev_unit_info* unit_infos,
                                                       uint8_t* count);
/* Powering a unit up adds the modules that need it (chips, memories, acquisitions). */
VELKSDK_API velksdk_err_code velksdk_dev_power_up_unit(velksdk_dev_ctx* handle, uint8_t id);
VELKSDK_API velksdk_err_code velksdk_dev_power_down_unit(velksdk_dev_ctx* handle, uint8_t id);
VELKSDK_API velksdk_err_code velksdk_dev_is_unit_powered(velksdk_dev_ctx* handle, uint8_t id, bool* is_powered);
/* Every unit in id order; stops at the first unit that fails. */
VELKSDK_API velksdk_err_code velksdk_dev_power_up(velksdk_dev_ctx* handle);
/* Every unit in reverse id order; stops at the first unit that fails. */
VELKSDK_API velksdk_err_code velksdk_dev_power_down(velksdk_dev_ctx* handle);
/* True when every unit is powered. */
VELKSDK_API velksdk_err_code velksdk_dev_is_powered(velksdk_dev_ctx* handle, bool* is_powered);

VELKSDK_END_DECLS

#endif /* VELKSDK_POWER_H */
