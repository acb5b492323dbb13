/* Text and number utilities of the service and SDK layers. */
#ifndef BT_UTIL_H
#define BT_UTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dst[i] = src[length - 1 - i]. */
void bt_util_reverse_copy(uint8_t *dst, const uint8_t *src, uint32_t length);
/* 1 when either is null; else the difference of the first differing
 * characters with 'A'-'Z' folded to lower case, 0 when equal. */
int bt_util_str_i_cmp(const char *a, const char *b);
/* "0x"/"0X" + at most 8 hex digits, else decimal (atoi). Null gives 0. */
uint32_t bt_util_ato_ui(const char *s);
/* First case-insensitive occurrence of needle, or null. */
char *bt_util_str_stri(const char *haystack, const char *needle);
/* Decimal text (leading blanks and tabs skipped, length -1 = strlen) to a
 * 64-bit value, wrapping modulo 2^64, split into halves. */
void bt_util_atou64(const char *s, int length, uint32_t *high, uint32_t *low);
/* Decimal text of high * 2^32 + low. out null: the digit count. size 0: all
 * digits, no terminator. size above the digit count: digits and terminator,
 * the digit count returned. Otherwise the last size digits, no terminator,
 * size returned. A negative size writes nothing and gives 0. */
int bt_util_u64toa(uint32_t high, uint32_t low, char *out, int size);
/* Zeroes dst[0..size-1] and copies at most size - 1 bytes of src, reading no
 * further than src_length or the first NUL, and never ending inside a UTF-8
 * sequence. Returns strlen(dst) + 1; 0 when size <= 0 or dst is null. */
int bt_util_utf8strn_cpy(const char *src, uint32_t src_length, char *dst, int size);

uint32_t bt_util_wcs_len(const uint16_t *s);
uint16_t *bt_util_wcs_cpy(uint16_t *dst, const uint16_t *src);
uint16_t *bt_util_wcs_memset(uint16_t *dst, uint16_t value, int count);
uint16_t *bt_util_wcs_reverse_byte_order(uint16_t *s, uint8_t enable);

void *bt_util_mem_set(void *dst, int value, uint32_t length);
void *bt_util_mem_move(void *dst, const void *src, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
