/* The version of the library. */
#ifndef VELKSDK_VERSION_H
#define VELKSDK_VERSION_H

#include "velksdk/defs.h"

VELKSDK_BEGIN_DECLS

/* Three numbers {major, minor, patch}, valid for the life of the library. */
VELKSDK_API const uint16_t* velksdk_version_get(void);

VELKSDK_END_DECLS

#endif /* VELKSDK_VERSION_H */
