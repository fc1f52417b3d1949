/**
 * @file log.h
 * @brief Log lines handed to the host.
 *
 * The library logs every failure with the reason, and its steps at info and debug level. Without
 * a registered function the lines go nowhere.
 */
#ifndef VELKSDK_LOG_H
#define VELKSDK_LOG_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/** Severity of a log line: its verbosity for -3 to 0; every other verbosity arrives as 9. */
typedef enum velksdk_log_severity {
    VELKSDK_LOG_CRITICAL = -3, /**< the library cannot go on with an operation */
    VELKSDK_LOG_ERROR = -2,    /**< a call failed; the line tells why */
    VELKSDK_LOG_WARNING = -1,  /**< something unexpected that the call survived */
    VELKSDK_LOG_INFO = 0,      /**< a step done */
    VELKSDK_LOG_DEBUG = 9      /**< detail (every verbosity above 0) */
} velksdk_log_severity;

/** Which parts of a line its text holds, in this order; the text always ends with a line feed. */
typedef struct velksdk_log_fmt {
    bool preamble;    /**< date, time, thread, file and line, severity name */
    bool indentation; /**< scope indentation */
    bool prefix;      /**< message prefix (for example of fatal lines) */
    bool message;     /**< the message itself */
} velksdk_log_fmt;

/**
 * @brief The host's log function.
 *
 * Called on the context's "Logger" thread, one line at a time, never on the thread of an
 * interface call. Inside it velksdk_dev_close, velksdk_ctx_release, the power calls and
 * velksdk_acq_await_end are refused with #VELKSDK_ERR_BAD_STATE.
 *
 * @param text      The zero-terminated line, valid only during the call.
 * @param severity  The line's severity.
 * @param user_data The pointer given to velksdk_log_set_cb.
 */
typedef void (*velksdk_log_fn)(const char* text, velksdk_log_severity severity, void* user_data);

/**
 * @brief Registers the context's log function, replacing the one before.
 *
 * It receives every line of the process logged after its registration reached the logger, also
 * those of other contexts, and never after velksdk_ctx_release returned.
 *
 * @param handle    The context.
 * @param fn        The function; null stops the delivery.
 * @param fmt       Which parts each line holds; copied, need not outlive the call.
 * @param user_data Handed to every call of fn; the library never dereferences it.
 * @retval VELKSDK_SUCCESS    Registered.
 * @retval VELKSDK_ERR_EINVAL handle is null or holds no context, or fmt is null.
 * @retval VELKSDK_ERR_EFAULT The context has no logger.
 */
VELKSDK_API velksdk_err_code velksdk_log_set_cb(velksdk_dev_ctx* handle, velksdk_log_fn fn, const velksdk_log_fmt* fmt,
                                                void* user_data);

VELKSDK_END_DECLS

#endif /* VELKSDK_LOG_H */
