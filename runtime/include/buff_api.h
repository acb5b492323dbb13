/* The head of a packet buffer, as connection data hands it over: one heap
 * block of capacity + 8 bytes, bytes 0-1 end (u16, capacity + 4), 2-3 offset
 * (u16, head room + 4), 4-7 reserved, then head room and data. */
#ifndef RUNTIME_BUFF_API_H
#define RUNTIME_BUFF_API_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint16_t end;
    uint16_t offset;
    uint8_t reserved[4];
} buff_t;

#ifdef __cplusplus
}
#endif

static_assert(sizeof(buff_t) == 8, "buff_t header is 8 bytes");

#endif
