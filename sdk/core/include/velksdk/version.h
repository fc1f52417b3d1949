/**
 * @file version.h
 * @brief The version of the library.
 */
#ifndef VELKSDK_VERSION_H
#define VELKSDK_VERSION_H

#include "velksdk/defs.h"

VELKSDK_BEGIN_DECLS

/**
 * @brief The version of the library as three numbers.
 *
 * Needs no context and may be called from any thread, also from inside a callback.
 *
 * @return A pointer to three numbers {major, minor, patch}, owned by the library and valid for
 *         its whole life; never null.
 */
VELKSDK_API const uint16_t* velksdk_version_get(void);

VELKSDK_END_DECLS

#endif /* VELKSDK_VERSION_H */
