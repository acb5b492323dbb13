/* P-256 key agreement on 32-bit words (the LE builds' engine).
 *
 * Keys at the interface: a private key and a DH key are 32 bytes, a public
 * key is 64 bytes (x then y); every number least significant byte first.
 *
 * Integers are sixteen u32 words, least significant first. Field elements use
 * words 0-7 and word 8 as a carry word; words 9-15 only hold products. Points
 * are Jacobian (x = X / Z^2, y = Y / Z^3); Z = 0 is the point at infinity,
 * written (1, 1, 0).
 *
 * Threading: every computation works in one process-wide work area (see
 * mp_var_init). The entry functions, and any caller of the building blocks,
 * must never run concurrently; all callers run on the scheduler thread. */
#ifndef SMP_ECC_H
#define SMP_ECC_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MP_INT_WORDS 16
#define MP_SCRATCH_INTS 23
#define MP_PROJ_POINTS 4

typedef uint32_t mp_int_t[MP_INT_WORDS];

typedef struct {
    mp_int_t x;
    mp_int_t y;
    mp_int_t z;
} ec_point_t;

typedef struct {
    mp_int_t x;
    mp_int_t y;
} ec_affine_t;

/* The work area, one heap block for the length of one computation. */
typedef struct {
    mp_int_t mpint[MP_SCRATCH_INTS];
    ec_point_t proj[MP_PROJ_POINTS];
    ec_affine_t affine;
} mp_work_area_t;

/* Scratch integers that callers of the building blocks load and read:
 * the private key, and the result of mp_dhkey. The peer point of mp_dhkey
 * goes into *s_pubkey_affine_par. */
#define MP_VAR_PRIVATE_KEY 0
#define MP_VAR_RESULT 1

/* Views into the work area while it exists; null otherwise. */
extern mp_int_t *s_pubkey_mpint_par;
extern ec_point_t *s_pubkey_proj_par;
extern ec_affine_t *s_pubkey_affine_par;

/* Entry functions: each brackets its work with mp_var_init / mp_var_free.
 * On any failure (no memory, a failed copy) the outputs stay unwritten. */
void smp_ecdh_public_key(uint8_t priv[32], uint8_t pub[64]);
/* The peer key is not checked here: check it first with
 * smp_ecdh_public_key_check_on_curve. */
void smp_ecdh_dh_key(const uint8_t priv[32], const uint8_t peer[64], uint8_t dh[32]);
/* 1 when pub is a point of the curve with both coordinates below p, else 0. */
uint8_t smp_ecdh_public_key_check_on_curve(const uint8_t pub[64]);

/* Work area: 0 when allocated (or already there), -1 when memory is short.
 * mp_var_free wipes and frees it and clears the views. */
int mp_var_init(void);
void mp_var_free(void);

/* Private key uniformly from 1 .. n - 1, redrawn until it falls there. */
void mp_seckey(mp_int_t d);
/* out = d * G, affine, x then y, each 32 bytes least significant first. */
void mp_pubkey(const mp_int_t d, uint8_t out[64]);
/* out = x of d * (peer x, peer y, 1). */
void mp_dhkey(const mp_int_t d, const ec_affine_t *peer, mp_int_t out);

/* Curve constants. */
void mp_p256(mp_int_t out);
void mp_b256(mp_int_t out);
void mp_g256(ec_point_t *out);

/* Points. out may be the same point as an input unless said otherwise. */
void ec_mult(ec_point_t *out, const mp_int_t k, const ec_point_t *p); /* out != p; callers pass a copy of k */
void ec_double(ec_point_t *out, const ec_point_t *p);
/* (0, 0, 0) when both points are equal, (1, 1, 0) when one is the negation of
 * the other; neither input may be at infinity. */
void ec_add(ec_point_t *out, const ec_point_t *p, const ec_point_t *q);
void ec_full_add(ec_point_t *out, const ec_point_t *p, const ec_point_t *q);
void ec_full_sub(ec_point_t *out, const ec_point_t *p, const ec_point_t *q);
void ec_affinify(ec_affine_t *out, const ec_point_t *p);
void ec_affinifyx(mp_int_t x, const ec_point_t *p);
/* 1 when on the curve, 0 for (0, 0), a coordinate >= p, or a point off it. */
uint8_t ec_is_point_affine(const ec_affine_t *p);

/* Field arithmetic modulo p; inputs in [0, p), results in [0, p). */
void mp_mul(mp_int_t out, const mp_int_t a, const mp_int_t b);
void mp_squr(mp_int_t out, const mp_int_t a);
void mp_mod_256(mp_int_t out, const mp_int_t product);
/* Inverse modulo p; the inverse of 0 is given as 0. */
void mp_mod_inv(mp_int_t out, const mp_int_t a);

/* Nine-word helpers (words 0-8). */
uint32_t mp_add2(mp_int_t a, const mp_int_t b);                    /* a += b, returns the carry out */
uint32_t mp_sub2(mp_int_t a, const mp_int_t b);                    /* a -= b, returns the borrow out */
uint32_t mp_sub(mp_int_t out, const mp_int_t a, const mp_int_t b); /* out = a - b, returns the borrow */
int mp_cmp_inner(const mp_int_t a, const mp_int_t b);              /* -1, 0, 1 */
int mp_cmp2(const mp_int_t a, uint32_t value);                     /* words 0-7 against value: 0 when equal */
void mp_set(mp_int_t out, const mp_int_t a);                       /* all sixteen words */
void mp_set2(mp_int_t out, uint32_t value);
void mp_left_shift1(mp_int_t a);
void mp_right_shift1(mp_int_t a);
uint32_t ec_mult_getl(const mp_int_t a); /* bit length, 0 for 0 */

#ifdef __cplusplus
}
#endif

static_assert(sizeof(mp_int_t) == 64, "an integer is sixteen u32 words");
static_assert(sizeof(mp_work_area_t) == 2368, "23 integers, 4 projective points, 1 affine point");

#endif /* SMP_ECC_H */
