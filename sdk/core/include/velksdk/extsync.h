/**
 * @file extsync.h
 * @brief External synchronisation of the back-end board: trigger output, ready lines, polarities,
 *        clocks.
 */
#ifndef VELKSDK_EXTSYNC_H
#define VELKSDK_EXTSYNC_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** One setting of the synchronisation lines (in quotes: its name in the legacy interface). */
typedef enum velksdk_extsync_option {
    VELKSDK_EXTSYNC_TOUT_DISABLE = 1,     /**< trigger output off ("trigger-out:no") */
    VELKSDK_EXTSYNC_TOUT_LEVEL = 2,       /**< trigger output as a level ("trigger-out:level") */
    VELKSDK_EXTSYNC_TOUT_EDGE = 3,        /**< trigger output as an edge ("trigger-out:edge") */
    VELKSDK_EXTSYNC_TOUT_PULSE = 4,       /**< trigger output as one pulse ("trigger-out:pulse") */
    VELKSDK_EXTSYNC_RDY_IN_DISABLE = 5,   /**< ready input not used ("ready-in:no") */
    VELKSDK_EXTSYNC_RDY_IN_ENABLE = 6,    /**< ready input used ("ready-in:yes") */
    VELKSDK_EXTSYNC_RDY_OUT_DISABLE = 7,  /**< ready output off ("ready-out:no") */
    VELKSDK_EXTSYNC_RDY_OUT_ENABLE = 8,   /**< ready output on ("ready-out:yes") */
    VELKSDK_EXTSYNC_IN_POL_HIGH = 9,      /**< inputs active high ("input-polarity:active-high") */
    VELKSDK_EXTSYNC_IN_POL_LOW = 10,      /**< inputs active low ("input-polarity:active-low") */
    VELKSDK_EXTSYNC_OUT_POL_HIGH = 11,    /**< outputs active high ("output-polarity:active-high") */
    VELKSDK_EXTSYNC_OUT_POL_LOW = 12,     /**< outputs active low ("output-polarity:active-low") */
    VELKSDK_EXTSYNC_CLK_OUT_DISABLE = 13, /**< clock output off ("clock-output:no") */
    VELKSDK_EXTSYNC_CLK_OUT_ENABLE = 14,  /**< clock output on ("clock-output:yes") */
    VELKSDK_EXTSYNC_CLK_INT_200MHZ = 15,  /**< internal 200 MHz clock ("clock-input:internal-200-mhz") */
    VELKSDK_EXTSYNC_CLK_EXT_40MHZ = 16    /**< external 40 MHz clock input ("clock-input:external-40-mhz") */
} velksdk_extsync_option;

/**
 * @brief The options the back-end supports, ascending.
 *
 * @param handle    The context.
 * @param opts      The host's array of *opt_count entries; the whole array is zeroed first.
 * @param opt_count On entry the capacity of opts; on return the number written.
 * @retval VELKSDK_SUCCESS    *opt_count options are written.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or a pointer is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The device has no back-end with external synchronisation.
 */
VELKSDK_API velksdk_err_code velksdk_extsync_list(velksdk_dev_ctx* handle, velksdk_extsync_option* opts,
                                                  size_t* opt_count);

/**
 * @brief Applies the options in order.
 *
 * Values outside the enumeration are skipped with a warning; the first option the device refuses
 * stops the call, and the options before it stay applied.
 *
 * @param handle The context.
 * @param list   The options; read only, never written.
 * @param count  The number of options in list.
 * @retval VELKSDK_SUCCESS    Every valid option is applied.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or list is null.
 * @retval VELKSDK_ERR_ENODEV The context has no device.
 * @retval VELKSDK_ERR_EFAULT The device has no back-end with external synchronisation, or it
 *                            refused an option (logged).
 */
VELKSDK_API velksdk_err_code velksdk_extsync_configure(velksdk_dev_ctx* handle, velksdk_extsync_option* list,
                                                       size_t count);

VELKSDK_END_DECLS

#endif /* VELKSDK_EXTSYNC_H */
