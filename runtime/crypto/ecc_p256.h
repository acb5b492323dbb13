/* P-256 on big numbers (the SLE builds' engine), reached through the key
 * service in smp_ecc_reserv.h.
 *
 * Big number: eleven u32 words. Words 0-8 hold the magnitude, most
 * significant word first (word 0 is an overflow word above the 256 bits,
 * words 1-8 the 256-bit value); word 9 counts the significant words; word 10
 * is the sign (0 positive, 1 negative). Double-width numbers (products) hold
 * eighteen magnitude words, the count in word 18 and the sign in word 19.
 * Points are homogeneous projective (x = X / Z, y = Y / Z); the point at
 * infinity is (0, 1, 0).
 *
 * Every function works on its arguments and locals only and is re-entrant.
 * Field elements are kept in [0, p) between operations. */
#ifndef ECC_P256_H
#define ECC_P256_H

#include <assert.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ECC_BIG_MAG_WORDS 9
#define ECC_BIG_LEN_WORD 9
#define ECC_BIG_SIGN_WORD 10
#define ECC_BIG_WORDS 11
#define ECC_VERY_BIG_MAG_WORDS 18
#define ECC_VERY_BIG_LEN_WORD 18
#define ECC_VERY_BIG_SIGN_WORD 19
#define ECC_VERY_BIG_WORDS 20
#define ECC_P256_FIELD_LEN 32

typedef uint32_t big_hex_256_t[ECC_BIG_WORDS];
typedef uint32_t very_big_hex_256_t[ECC_VERY_BIG_WORDS];

typedef struct {
    big_hex_256_t x;
    big_hex_256_t y;
    big_hex_256_t z;
} gf_jacobian_point_256_t;

extern const big_hex_256_t g_big_hex_p256;
extern const very_big_hex_256_t g_very_big_hex_p_256;
extern const big_hex_256_t g_sp_p256_b;
extern const gf_jacobian_point_256_t g_ecc_jacobian_infinity_point_256;

/* Set-up and conversion. Keys are 32 bytes, least significant first. */
void init_big_number_256(big_hex_256_t a);
void set_big_number_length_256(big_hex_256_t a);
void set_very_big_number_length_256(very_big_hex_256_t a);
/* A failed copy leaves dst zero. */
void copy_big_hex_256(big_hex_256_t dst, const big_hex_256_t src);
void change_lsb_key_to_msb(big_hex_256_t dst, const uint8_t key[32]);
void change_msb_key_to_lsb(uint8_t out[32], const big_hex_256_t src);
/* The scalar and the point coordinates from three arrays: 0, or -1 when an
 * array is missing (nothing converted then). */
int copy_key_to_ecc(big_hex_256_t k, big_hex_256_t x, big_hex_256_t y, const uint8_t *k_bytes, const uint8_t *x_bytes,
                    const uint8_t *y_bytes);
/* 1 when any of the len bytes is not zero. */
uint8_t array_non_zero(const uint8_t *a, uint32_t len);

/* Magnitudes (signs ignored, results positive). */
void add_big_hex_256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b);
void add_2_self_big_hex_256(big_hex_256_t a, const big_hex_256_t b);
/* |a| >= |b| is required. */
void subtract_big_hex_256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b);
void subtract_from_self_big_hex_256(big_hex_256_t a, const big_hex_256_t b);
int compare_big_hex_256(const big_hex_256_t a, const big_hex_256_t b); /* -1, 0, 1 */
uint8_t is_greater_than_256(const big_hex_256_t a, const big_hex_256_t b);
uint8_t is_greater_than_or_equal_256(const big_hex_256_t a, const big_hex_256_t b);
uint8_t not_equal_256(const big_hex_256_t a, const big_hex_256_t b);
void divide_by_two_256(big_hex_256_t a);
/* Schoolbook product; the sign is set when the factors' signs differ. */
void multiply_big_hex_256(very_big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b);
uint8_t is_very_big_hex_greater_than_or_equal_256(const very_big_hex_256_t a, const very_big_hex_256_t b);

/* Modulo p. Inputs may be signed; results land in [0, p). */
void add_big_hex_mod_p256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b);
void subtract_big_hex_mod_256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b);
/* a = a - b as signed numbers, not reduced. */
void subtract_from_self_big_hex_sign_256(big_hex_256_t a, const big_hex_256_t b);
/* a = a - b modulo p. */
void subtract_self(big_hex_256_t a, const big_hex_256_t b);
/* a = a + p as signed numbers. */
void add_p_256(big_hex_256_t a);
/* Brings a signed value with a possible overflow word into [0, p). */
void special_mod_p_256(big_hex_256_t a);
/* out = w * p. */
void multiply_by_u32_mod_p_256(big_hex_256_t out, uint32_t w);
/* a = a * k as a magnitude (the overflow word takes the carry). */
void multiply_big_hex_by_uint32_256(big_hex_256_t a, uint32_t k);
void very_big_hex_mod_p_256(big_hex_256_t out, const very_big_hex_256_t in);
void multiply_big_hex_mod_p256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b);
/* a = (a + p) / 2, the halving of an odd a modulo p. */
void add_p_div2_256(big_hex_256_t a);
/* Halves u until it is odd, halving x modulo p as often. */
void big_hex_even_handle(big_hex_256_t u, big_hex_256_t x);
/* out = a^-1 modulo p; 0 for 0. */
void big_hex_inversion_256(big_hex_256_t out, const big_hex_256_t a);

/* Points. out may be an input. */
uint8_t is_infinite_256(const gf_jacobian_point_256_t *p);
void gf_jacobian_point_copy_256(gf_jacobian_point_256_t *dst, const gf_jacobian_point_256_t *src);
void gf_affine_to_jacobian_point_copy_256(gf_jacobian_point_256_t *dst, const big_hex_256_t x, const big_hex_256_t y);
void gf_setup_jacobian_infinity_point256(gf_jacobian_point_256_t *p);
void gf_jacobian_point_double_256(gf_jacobian_point_256_t *out, const gf_jacobian_point_256_t *p);
/* The special cases of p1 + p2 (an input at infinity, a point and its
 * negation): 1 when out holds the sum, 0 when the general sum is needed. */
uint8_t gf_jacobian_inf_point_add_256(gf_jacobian_point_256_t *out, const gf_jacobian_point_256_t *p1,
                                      const gf_jacobian_point_256_t *p2);
void gf_jacobian_point_addition_256(gf_jacobian_point_256_t *out, const gf_jacobian_point_256_t *p1,
                                    const gf_jacobian_point_256_t *p2);
void gf_point_jacobian_to_affine_256(big_hex_256_t x, big_hex_256_t y, const gf_jacobian_point_256_t *p);

/* Public-key check: 1 when (x, y) is a point of the curve. */
uint8_t ecc_key_p256_point_check(const big_hex_256_t x, const big_hex_256_t y);
/* 1 when neither coordinate is all zero, both are below p, and the point is
 * on the curve; else 0. */
uint8_t ecc_p256_public_key_check_valid(const uint8_t x[32], const uint8_t y[32]);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(big_hex_256_t) == 44, "a big number is eleven u32 words");
static_assert(sizeof(very_big_hex_256_t) == 80, "a double-width number is twenty u32 words");
static_assert(sizeof(gf_jacobian_point_256_t) == 132, "a point is three big numbers");

#endif /* ECC_P256_H */
