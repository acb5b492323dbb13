/* Packet buffers: one heap block of capacity + 8 bytes,
 *   bytes 0-1 end (u16, capacity + 4), 2-3 offset (u16, head room + 4),
 *   4-7 reserved, 8.. head room (its first byte is the kind), then data.
 * end and offset count from byte 4: the data runs from byte 4 + offset to
 * byte 4 + end, the end of the block. Layers prepend a header by moving the
 * offset back into the head room (buff_res with a negative n) and strip one
 * by moving it forward. Released with btos_free. */
#ifndef RUNTIME_BUFF_H
#define RUNTIME_BUFF_H

#include <assert.h>
#include <stdint.h>

#include "buff_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BUFF_HEADER_SIZE 8u
#define BUFF_KIND_HEADROOM 3u /* kind of a buffer made with 8 or more bytes of head room */

/* Null when capacity + 8 exceeds g_buff_new_max_len, head room exceeds the
 * capacity, or memory is short. Zero-filled. */
buff_t *_buff_new(uint16_t capacity, uint16_t headroom);
/* The same without the switch limit (the block still fits 65535 bytes). */
buff_t *_buff_new_s(uint16_t capacity, uint16_t headroom);
/* Moves the data start by n; 1 when moved, 0 (no change) when the start would
 * fall below 0 or past end. */
int buff_res(buff_t *buff, int16_t n);
buff_t *buff_copy(const buff_t *buff);

static inline uint8_t *buff_data(buff_t *buff) { return (uint8_t *)buff + 4 + buff->offset; }
static inline uint16_t buff_len(const buff_t *buff) { return (uint16_t)(buff->end - buff->offset); }
static inline uint8_t *buff_kind(buff_t *buff) { return (uint8_t *)buff + BUFF_HEADER_SIZE; }

#ifdef __cplusplus
}
#endif

#endif
