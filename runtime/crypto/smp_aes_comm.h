/* AES-128 (one block), AES-CMAC and the byte helpers of both security
 * managers.
 *
 * Byte order: smp_aes128 and smp_cmac_core take and give bytes in the standard
 * order of AES (byte 0 first). Protocol code holds its keys, randoms and MACs
 * least significant byte first and reaches AES-CMAC only through
 * smp_cmac_reverse, which converts on the way in and out.
 *
 * Every function is re-entrant; none checks its pointers: callers pass buffers
 * of the stated sizes. */
#ifndef SMP_AES_COMM_H
#define SMP_AES_COMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SMP_AES_BLOCK_LEN 16u
#define SMP_AES_KEY_LEN 16u
/* 11 round keys of 16 bytes. */
#define SMP_AES_SCHEDULE_LEN 176u

/* out (16 bytes) = AES-128(key, in). Both lengths are taken and not consulted:
 * key and block are always 16 bytes. */
void smp_aes128(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint32_t in_len, uint8_t *out);

/* AES-CMAC over len bytes of msg under the 16-byte key, standard byte order.
 * Writes the first 16 - cut bytes of the tag (nothing when cut >= 16). */
void smp_cmac_core(const uint8_t *key, const uint8_t *msg, uint32_t len, uint8_t *out, uint8_t cut);

/* AES-CMAC with key and message least significant byte first: out receives
 * the 16 - cut most significant bytes of the tag, least significant of them
 * first (cut 0: the whole tag reversed; cut 8: T[7] .. T[0]). The caller's
 * key and message are not changed. An empty message is a valid input. */
void smp_cmac_reverse(const uint8_t *key, const uint8_t *msg, uint32_t len, uint8_t *out, uint8_t cut);

/* out[i] = a[i] ^ b[i] for i < n; out may be a or b. */
void smp_xor(const uint8_t *a, const uint8_t *b, uint8_t *out, int32_t n);

/* Reverses the n bytes of buf in place. */
void smp_reverse_octets(uint8_t *buf, uint32_t n);

/* Fills min(bits / 8, 32) bytes of buf from one 32-byte random request. */
void smp_rand(uint8_t *buf, uint16_t bits);

/* The steps of smp_aes128 and smp_cmac_core, callable on their own.
 * The AES state is a 4 x 4 byte matrix, state[row][column], filled column by
 * column: block byte 4c + r is state[r][c]. */
void aes_key_expansion(const uint8_t *key, uint8_t *schedule, uint32_t key_len);
void aes_add_round_key(const uint8_t *schedule, uint8_t state[4][4], uint32_t round);
void aes_input(uint8_t state[4][4], const uint8_t *block);
void aes_output(const uint8_t state[4][4], uint8_t *block);
/* out = in << 1 over len big-endian bytes (the carry out of byte 0 is lost). */
void cmac_l_shift1bit(const uint8_t *in, uint32_t len, uint8_t *out);
/* padded = the r bytes of last, then 0x80, then zeros up to 16 bytes (r < 16). */
void cmac_padding(const uint8_t *last, uint8_t *padded, uint32_t r);

#ifdef __cplusplus
}
#endif

#endif /* SMP_AES_COMM_H */
