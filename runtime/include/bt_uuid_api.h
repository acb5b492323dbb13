/* The UUID record of both service layers, as applications hand it over. */
#ifndef RUNTIME_BT_UUID_API_H
#define RUNTIME_BT_UUID_API_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Valid when len is 2, 4 or 16. These functions read the value from
 * uuid[0 .. len-1]; a 16-bit value made by bts_data_to_uuid_len2 is stored
 * most significant byte first. */
typedef struct {
    uint8_t len;
    uint8_t uuid[16];
} bt_uuid_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(bt_uuid_t) == 17, "bt_uuid_t is 17 bytes");

#endif
