/**
 * @file defs.h
 * @brief Common definitions of the public C headers.
 */
#ifndef VELKSDK_DEFS_H
#define VELKSDK_DEFS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/** Opens the C linkage block of a header (empty in C). */
#define VELKSDK_BEGIN_DECLS extern "C" {
/** Closes the C linkage block of a header (empty in C). */
#define VELKSDK_END_DECLS }
#else
/** Opens the C linkage block of a header (empty in C). */
#define VELKSDK_BEGIN_DECLS
/** Closes the C linkage block of a header (empty in C). */
#define VELKSDK_END_DECLS
#endif

/** Marks a function exported by the library (it is built with hidden visibility). */
#if defined(__GNUC__)
#define VELKSDK_API __attribute__((visibility("default")))
#else
#define VELKSDK_API
#endif

/* Alignment of a declaration, for C11, C++11 and GNU C. */
#if defined(__cplusplus)
/** Aligns a declaration to n bytes (C11, C++11 or GNU C). */
#define VELKSDK_ALIGNAS(n) alignas(n)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VELKSDK_ALIGNAS(n) _Alignas(n)
#elif defined(__GNUC__)
#define VELKSDK_ALIGNAS(n) __attribute__((aligned(n)))
#else
#error "velksdk: no way to align declarations with this compiler"
#endif

#endif /* VELKSDK_DEFS_H */
