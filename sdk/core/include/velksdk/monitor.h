/*
 * The monitors of an opened device: the voltages, currents, temperatures and states its firmware
 * measures. A monitor's index is its position in the order the device reports its monitors in.
 */
#ifndef VELKSDK_MONITOR_H
#define VELKSDK_MONITOR_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

typedef enum velksdk_mon_type { VELKSDK_MON_INT = 1, VELKSDK_MON_FLOAT = 2 } velksdk_mon_type;

typedef struct velksdk_mon_range_float {
    float min;
    float max;
} velksdk_mon_range_float;

typedef struct velksdk_mon_range_int {
    uint32_t min;
    uint32_t max;
} velksdk_mon_range_int;

/* The member that the monitor's type names is filled. */
typedef union velksdk_mon_range {
    velksdk_mon_range_float f;
    velksdk_mon_range_int i;
} velksdk_mon_range;

typedef union velksdk_mon_value {
    uint32_t i;
    float f;
} velksdk_mon_value;

/* 24 bytes. name stays valid while the device is open. */
typedef struct velksdk_mon_info {
    const char* name;
    velksdk_mon_type type;
    velksdk_mon_range range;
} velksdk_mon_info;

/* The flags of a pushed update: 3 bytes. */
typedef struct velksdk_mon_flags {
    bool is_warning;
    bool is_error;
    bool is_available;
} velksdk_mon_flags;

/* 16 bytes. */
typedef struct velksdk_mon_on_avail_changed_args {
    const velksdk_mon_info* info;
    bool is_available;
    uint32_t timestamp; /* the device's timestamp of the update */
} velksdk_mon_on_avail_changed_args;

/* 24 bytes. */
typedef struct velksdk_mon_on_value_changed_args {
    const velksdk_mon_info* info;
    const velksdk_mon_flags* flags;
    velksdk_mon_value value;
    uint32_t timestamp; /* the device's timestamp of the update */
} velksdk_mon_on_value_changed_args;

/*
 * Callbacks run on the library's delivery threads, never on the thread of an interface call; calls
 * for different updates may overlap. The records they receive are valid during the call only.
 */
typedef void (*velksdk_mon_on_avail_changed_fn)(const velksdk_mon_on_avail_changed_args* args, void* user);
typedef void (*velksdk_mon_on_value_changed_fn)(const velksdk_mon_on_value_changed_args* args, void* user);

VELKSDK_API velksdk_err_code velksdk_mon_get_count(velksdk_dev_ctx* handle, uint32_t* count);
VELKSDK_API velksdk_err_code velksdk_mon_get_info(velksdk_dev_ctx* handle, uint32_t index, velksdk_mon_info* mon_info);
/* A synchronous read of the monitor's current value. */
VELKSDK_API velksdk_err_code velksdk_mon_get_value(velksdk_dev_ctx* handle, uint32_t index,
                                                   velksdk_mon_value* mon_value);
/*
 * Registers the monitor's availability callback, replacing the one registered before. The device
 * reports availability only inside its value updates, so this callback is not called.
 */
VELKSDK_API velksdk_err_code velksdk_mon_set_avail_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                              velksdk_mon_on_avail_changed_fn fn, void* user);
/*
 * Registers the monitor's value callback, replacing the one registered before: once this returns
 * the replaced callback is not called any more (a callback may register callbacks itself). No
 * callback is called after the device was closed.
 */
VELKSDK_API velksdk_err_code velksdk_mon_set_value_changed_cb(velksdk_dev_ctx* handle, uint32_t index,
                                                              velksdk_mon_on_value_changed_fn fn, void* user);

VELKSDK_END_DECLS

#endif /* VELKSDK_MONITOR_H */
