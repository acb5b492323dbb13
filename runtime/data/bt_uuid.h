/* UUID record of both service layers, CRC-16 and small byte helpers. */
#ifndef BT_UUID_H
#define BT_UUID_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#include "bt_uuid_api.h"

#ifdef __cplusplus
extern "C" {
#endif

bool bts_uuid_is_valid(const bt_uuid_t *uuid);
/* Equal lengths: all 17 bytes equal (the bytes behind the value included).
 * Different lengths: equal once both are expanded over the base UUID. */
bool bts_uuid_is_equal(const bt_uuid_t *a, const bt_uuid_t *b);
/* A new 16-byte UUID, least significant byte first, from bt_os_new (the
 * caller frees it with bt_os_free); null for lengths other than 2 and 16. */
uint8_t *bts_init_128bit_uuid(const bt_uuid_t *uuid);
void bts_data_to_uuid_len2(uint16_t value, bt_uuid_t *out);
void btsrv_print_uuid(const bt_uuid_t *uuid);

/* CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR). */
uint16_t calc_crc16(const uint8_t *data, uint16_t length);
/* True when data[length], data[length + 1] hold calc_crc16(data, length),
 * most significant byte first; data must hold length + 2 bytes. */
bool check_crc16(const uint8_t *data, uint16_t length);
/* 0 when n is 0 or the bytes are equal, else a[i] - b[i] at the first
 * difference (bytes taken unsigned). */
int sdk_memcmp(const uint8_t *a, const uint8_t *b, uint32_t n);
void bth_reverse_endian(uint8_t *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(bt_uuid_t) == 17, "bt_uuid_t is 17 bytes");

#endif
