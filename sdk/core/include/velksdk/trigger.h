/* The trigger that opens the detector's shutter: its modes, their configuration, firing it. */
#ifndef VELKSDK_TRIGGER_H
#define VELKSDK_TRIGGER_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

typedef enum velksdk_trigger_mode {
    /* The library starts one shutter of the configured duration. */
    VELKSDK_INT_START_SHUT_DUR = 1,
    /* The library starts continuous shutters. */
    VELKSDK_INT_START_CONT = 2,
    /* An external signal starts a shutter of the configured duration. */
    VELKSDK_EXT_START_SHUT_DUR = 3,
    /* The external signal's level opens and closes the shutter. */
    VELKSDK_EXT_START_EXT_STOP_LEVEL = 4,
    /* External edges open and close the shutter. */
    VELKSDK_EXT_START_EXT_STOP_EDGE = 5
} velksdk_trigger_mode;

/* 8 bytes. */
typedef struct velksdk_trigger_config {
    velksdk_trigger_mode mode;
    float shutter_duration; /* seconds, above 0 for the modes with a duration */
} velksdk_trigger_config;

/* Configures the trigger of the device (kept until the device is closed). */
VELKSDK_API velksdk_err_code velksdk_trigger_configure(velksdk_dev_ctx* handle, const velksdk_trigger_config* config);
/* Fires the configured internal trigger. */
VELKSDK_API velksdk_err_code velksdk_trigger_now(velksdk_dev_ctx* handle);
/* The modes both boards support, ascending. On entry *mode_count is the capacity of modes; on
 * return the number written. */
VELKSDK_API velksdk_err_code velksdk_trigger_list(velksdk_dev_ctx* handle, velksdk_trigger_mode* modes,
                                                  size_t* mode_count);

VELKSDK_END_DECLS

#endif /* VELKSDK_TRIGGER_H */
