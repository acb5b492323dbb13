/* Descriptor-driven record codec: packs an in-memory record into bytes and
 * back, driven by a 32-bit descriptor instead of per-record code.
 *
 * Descriptor: bit 31 clear = field mode, bits 0-29 hold 2-bit field codes
 * read from bit 0 upwards up to the first 0 (1 a byte, 2 a u16, 3 a u32);
 * bit 31 set = raw mode, chunk lengths in bits 0-7, 8-15, 16-23 and 24-27 up
 * to the first zero. Bit 30: a repeat count leads (a u32 on the record side,
 * one byte on the byte side).
 *
 * Record side: a u16 sits at an even offset and a u32 at a multiple of 4 from
 * the start of each repetition (unless g_config_align_onebyte is set); a
 * further repetition starts right behind the previous one's last field, in
 * both directions. Byte side: fields back to back. byte_order 0 keeps memory
 * order (little-endian), non-zero writes most significant byte first.
 *
 * The codec checks nothing: descriptor, record and byte buffer must match. */
#ifndef RECORD_CODEC_H
#define RECORD_CODEC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CODEC_RAW_MODE 0x80000000u
#define CODEC_REPEAT 0x40000000u

/* Bytes written, the count byte included (modulo 256). */
uint8_t encode_new(uint8_t *bytes, const void *record, uint32_t descriptor, uint8_t byte_order);
/* Bytes consumed, the count byte not included (modulo 256). */
uint8_t decode_new(void *record, const uint8_t *bytes, uint32_t descriptor, uint8_t byte_order);

#ifdef __cplusplus
}
#endif

#endif
