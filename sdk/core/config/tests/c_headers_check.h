#ifndef VELK_C_HEADERS_CHECK_H
#define VELK_C_HEADERS_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes and offsets of the public types as the C compiler lays them out. */
size_t velk_c_layout(size_t* out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
