/* Bounds-checked copy, fill, move, string and formatting functions.
 *
 * Every function is given the size of its destination first and checks it,
 * the pointers and the count before touching memory. Results: 0 success;
 * 22 null destination; 34 destination size 0 or above BT_SECUREC_MAX_SIZE;
 * 150, 162, 182 (22, 34, 54 + 128) when the destination was also reset
 * (null source; count or string larger than the destination; overlap).
 * The formatted functions return a count, or -1.
 *
 * These names also exist in C's optional Annex K; this header is the one to
 * include, whatever the C library declares.
 *
 * With BT_SECUREC_INLINE defined (the build of this project defines it for
 * every user of the library), a call of memcpy_s with its arguments compiles
 * to the success test and a direct memcpy; every other case goes to the
 * exported memcpy_s, so results and resets are the same either way. The
 * address of memcpy_s, or a call written (memcpy_s)(...), is always the
 * exported function. */
#ifndef BOUNDS_CHECKED_H
#define BOUNDS_CHECKED_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "bt_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BT_SECUREC_MAX_SIZE 0x7FFFFFFFUL

#define BT_EOK 0
#define BT_EINVAL 22
#define BT_ERANGE 34
#define BT_EINVAL_AND_RESET (22 + 128)
#define BT_ERANGE_AND_RESET (34 + 128)
#define BT_EOVERLAP_AND_RESET (54 + 128)

BT_EXPORT int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
BT_EXPORT int memcpy_sOptAsm(void *dest, size_t destMax, const void *src, size_t count);
BT_EXPORT int memcpy_sOptTc(void *dest, size_t destMax, const void *src, size_t count);
BT_EXPORT int memset_s(void *dest, size_t destMax, int c, size_t count);
BT_EXPORT int memset_sOptAsm(void *dest, size_t destMax, int c, size_t count);
BT_EXPORT int memset_sOptTc(void *dest, size_t destMax, int c, size_t count);
BT_EXPORT int memmove_s(void *dest, size_t destMax, const void *src, size_t count);

BT_EXPORT int strcpy_s(char *strDest, size_t destMax, const char *strSrc);
BT_EXPORT int strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count);
/* Built into the RF test tool only; the host libraries do not export it. */
int strcat_s(char *strDest, size_t destMax, const char *strSrc);
BT_EXPORT int strcpy_error(char *strDest, size_t destMax, const char *strSrc);
BT_EXPORT int strncpy_error(char *strDest, size_t destMax, const char *strSrc, size_t count);

BT_EXPORT int sprintf_s(char *strDest, size_t destMax, const char *format, ...) __attribute__((format(printf, 3, 4)));
BT_EXPORT int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
    __attribute__((format(printf, 3, 0)));
BT_EXPORT int sscanf_s(const char *buffer, const char *format, ...);
BT_EXPORT int vsscanf_s(const char *buffer, const char *format, va_list argList);

#ifdef BT_SECUREC_INLINE
/* The success test of memcpy_s: count within the destination, both pointers
 * set, size within the limit, count above 0, ranges disjoint. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
/* A call with constant overlapping ranges never reaches memcpy, but GCC
 * warns about the branch it cannot rule out. */
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
static inline int bt_memcpy_s_inline(void *dest, size_t destMax, const void *src, size_t count) {
    const uintptr_t d = (uintptr_t)dest;
    const uintptr_t s = (uintptr_t)src;
    /* The lower address non-null makes both non-null; the gap between them
     * at least count makes the ranges disjoint (equal addresses fail). */
    const uintptr_t low = s < d ? s : d;
    const uintptr_t gap = s < d ? d - s : s - d;
    if (__builtin_expect(count - 1 < destMax && destMax <= BT_SECUREC_MAX_SIZE && low != 0 && gap >= count, 1)) {
        memcpy(dest, src, count);
        return BT_EOK;
    }
    return (memcpy_s)(dest, destMax, src, count);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#define memcpy_s(dest, destMax, src, count) bt_memcpy_s_inline((dest), (destMax), (src), (count))
#endif

#ifdef __cplusplus
}
#endif

#endif
