/* External synchronisation of the back-end board: trigger output, ready lines, polarities, clocks. */
#ifndef VELKSDK_EXTSYNC_H
#define VELKSDK_EXTSYNC_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

typedef enum velksdk_extsync_option {
    VELKSDK_EXTSYNC_TOUT_DISABLE = 1,
    VELKSDK_EXTSYNC_TOUT_LEVEL = 2,
    VELKSDK_EXTSYNC_TOUT_EDGE = 3,
    VELKSDK_EXTSYNC_TOUT_PULSE = 4,
    VELKSDK_EXTSYNC_RDY_IN_DISABLE = 5,
    VELKSDK_EXTSYNC_RDY_IN_ENABLE = 6,
    VELKSDK_EXTSYNC_RDY_OUT_DISABLE = 7,
    VELKSDK_EXTSYNC_RDY_OUT_ENABLE = 8,
    VELKSDK_EXTSYNC_IN_POL_HIGH = 9,
    VELKSDK_EXTSYNC_IN_POL_LOW = 10,
    VELKSDK_EXTSYNC_OUT_POL_HIGH = 11,
    VELKSDK_EXTSYNC_OUT_POL_LOW = 12,
    VELKSDK_EXTSYNC_CLK_OUT_DISABLE = 13,
    VELKSDK_EXTSYNC_CLK_OUT_ENABLE = 14,
    VELKSDK_EXTSYNC_CLK_INT_200MHZ = 15,
    VELKSDK_EXTSYNC_CLK_EXT_40MHZ = 16
} velksdk_extsync_option;

/* The options of the back-end, ascending. The whole array (capacity *opt_count) is zeroed first;
 * on return *opt_count is the number written. */
VELKSDK_API velksdk_err_code velksdk_extsync_list(velksdk_dev_ctx* handle, velksdk_extsync_option* opts,
                                                  size_t* opt_count);
/* Applies the options in order; invalid values are skipped, the first failure stops (the options
 * before it stay applied). */
VELKSDK_API velksdk_err_code velksdk_extsync_configure(velksdk_dev_ctx* handle, velksdk_extsync_option* list,
                                                       size_t count);

VELKSDK_END_DECLS

#endif /* VELKSDK_EXTSYNC_H */
