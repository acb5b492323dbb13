/* The SLE key service over the big-number P-256 engine: key pairs, DH keys,
 * the curve check of a peer key, and the one process-wide key pair that every
 * pairing of the process uses.
 *
 * Keys: a private key and a DH key are 32 bytes, a public key is 64 bytes
 * (x then y); every number least significant byte first. */
#ifndef SMP_ECC_RESERV_H
#define SMP_ECC_RESERV_H

#include <assert.h>
#include <stdint.h>

#include "crypto/ecc_p256.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One scalar multiplication in progress, right to left over all nine scalar
 * words (the overflow word included): 288 steps. */
typedef struct {
    uint32_t words_left;       /* 9 at the start */
    gf_jacobian_point_256_t r; /* accumulator, infinity at the start */
    gf_jacobian_point_256_t s; /* running point, 2^i P */
    big_hex_256_t k;           /* scalar */
    uint32_t current_word;     /* shifted right as its bits are used */
    uint32_t bits_left;        /* in current_word */
    uint8_t field_len;         /* always 32 */
} smp_ecc_mult_state_t;

typedef struct {
    uint8_t x[32];
    uint8_t y[32];
    uint8_t k[32];
    uint8_t field_len;
} smp_ecc_mult_result_t;

/* 32 random bytes; an all-zero draw becomes 01 00 .. 00. */
void smp_ecdh_private_key(uint8_t key[32]);
/* New key pair; when memory is short nothing is written. */
void smp_ecdh_public_key_reserv(uint8_t priv[32], uint8_t pub[64]);
/* dh = x of priv * peer. The peer key is not checked here: check it first
 * with smp_ecdh_public_key_check_on_curve_reserv. */
void smp_ecdh_dh_key_reserv(const uint8_t priv[32], const uint8_t peer[64], uint8_t dh[32]);
/* 1 when pub is a point of the curve (coordinates non-zero and below p). */
uint8_t smp_ecdh_public_key_check_on_curve_reserv(const uint8_t pub[64]);

/* The process-wide pair. The first caller computes it (others wait for that
 * computation, from any thread); it then stays for the life of the process.
 * A computation that fails is not kept: the next caller tries again. */
void smp_ecdh_global_public_key_calc(void);
void smp_ecdh_ecc_calc_check(void);
/* The 32-byte private key and the 64-byte public key of the pair, or null
 * while no valid pair could be computed. */
const uint8_t *smp_ecdh_get_global_private_key(void);
const uint8_t *smp_ecdh_get_global_public_key(void);

/* The stepper of one multiplication of (x, y) by k. */
int smp_ecc_generate_key(const uint8_t k[32], uint8_t field_len, const uint8_t x[32], const uint8_t y[32],
                         smp_ecc_mult_state_t *state);
void smp_ecc_point_multiplication_uint8_256(smp_ecc_mult_state_t *state);
void smp_ecc_execute_multiplication(smp_ecc_mult_result_t *result, smp_ecc_mult_state_t *state);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(smp_ecc_mult_result_t) == 97, "x, y, k and the field length");

#endif /* SMP_ECC_RESERV_H */
