/* Log lines handed to the host. */
#ifndef VELKSDK_LOG_H
#define VELKSDK_LOG_H

#include "velksdk/context.h"
#include "velksdk/defs.h"
#include "velksdk/error.h"

VELKSDK_BEGIN_DECLS

/* Severity of a log line: its verbosity for -3 to 0; every other verbosity arrives as 9. */
typedef enum velksdk_log_severity {
    VELKSDK_LOG_CRITICAL = -3,
    VELKSDK_LOG_ERROR = -2,
    VELKSDK_LOG_WARNING = -1,
    VELKSDK_LOG_INFO = 0,
    VELKSDK_LOG_DEBUG = 9
} velksdk_log_severity;

/* Which parts of a line its text holds, in this order; the text always ends with a line feed. */
typedef struct velksdk_log_fmt {
    bool preamble;    /* date, time, thread, file and line, severity name */
    bool indentation; /* scope indentation */
    bool prefix;      /* message prefix (for example of fatal lines) */
    bool message;     /* the message itself */
} velksdk_log_fmt;

/*
 * The host's log function, called on the context's "Logger" thread with the zero-terminated
 * text (valid only during the call), the severity and the host's user data.
 */
typedef void (*velksdk_log_fn)(const char* text, velksdk_log_severity severity, void* user_data);

/*
 * Registers the context's log function, replacing the one before; a null fn stops the delivery.
 * It receives every line of the process logged after its registration reached the logger, also
 * those of other contexts, and never after velksdk_ctx_release returned.
 */
VELKSDK_API velksdk_err_code velksdk_log_set_cb(velksdk_dev_ctx* handle, velksdk_log_fn fn, const velksdk_log_fmt* fmt,
                                                void* user_data);

VELKSDK_END_DECLS

#endif /* VELKSDK_LOG_H */
