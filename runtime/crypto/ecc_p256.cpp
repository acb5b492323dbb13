// P-256 arithmetic on sign-magnitude big numbers, most significant word
// first, with word-serial reduction modulo p and homogeneous projective
// points. Everything works on arguments and locals: re-entrant.
#include "crypto/ecc_p256.h"

#include <cstddef>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "crypto/p256_field.h"

namespace {

constexpr int kMag = ECC_BIG_MAG_WORDS;  // magnitude words 0-8
constexpr int kLen = ECC_BIG_LEN_WORD;
constexpr int kSign = ECC_BIG_SIGN_WORD;
constexpr int kVeryMag = ECC_VERY_BIG_MAG_WORDS;  // magnitude words 0-17
constexpr int kVeryLen = ECC_VERY_BIG_LEN_WORD;
constexpr int kVerySign = ECC_VERY_BIG_SIGN_WORD;

bool mag_zero(const big_hex_256_t a) {
    uint32_t acc = 0;
    for (int i = 0; i < kMag; ++i) acc |= a[i];
    return acc == 0;
}

int mag_cmp(const big_hex_256_t a, const big_hex_256_t b) {
    for (int i = 0; i < kMag; ++i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// out = |a| + |b|; returns the carry out of the overflow word.
uint32_t mag_add(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    uint64_t carry = 0;
    for (int i = kMag - 1; i >= 0; --i) {
        carry += uint64_t(a[i]) + b[i];
        out[i] = uint32_t(carry);
        carry >>= 32;
    }
    return uint32_t(carry);
}

// out = |a| - |b| for |a| >= |b|.
void mag_sub(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    uint32_t borrow = 0;
    for (int i = kMag - 1; i >= 0; --i) {
        const uint64_t d = uint64_t(a[i]) - b[i] - borrow;
        out[i] = uint32_t(d);
        borrow = uint32_t(d >> 63);
    }
}

void finish(big_hex_256_t a, uint32_t sign) {
    set_big_number_length_256(a);
    a[kSign] = a[kLen] == 0 ? 0 : sign;
}

// out = a + b, or a - b when negate_b, as signed numbers.
void signed_add(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b, bool negate_b) {
    const uint32_t sa = a[kSign];
    const uint32_t sb = mag_zero(b) ? sa : (b[kSign] ^ (negate_b ? 1u : 0u));
    uint32_t sign;
    if (sa == sb) {
        mag_add(out, a, b);
        sign = sa;
    } else if (mag_cmp(a, b) >= 0) {
        mag_sub(out, a, b);
        sign = sa;
    } else {
        mag_sub(out, b, a);
        sign = sb;
    }
    finish(out, sign);
}

// out = a * k modulo p for a small factor.
void mul_small_mod(big_hex_256_t out, const big_hex_256_t a, uint32_t k) {
    if (out != a) copy_big_hex_256(out, a);
    multiply_big_hex_by_uint32_256(out, k);
    special_mod_p_256(out);
}

void set_small(big_hex_256_t a, uint32_t v) {
    init_big_number_256(a);
    a[kMag - 1] = v;
    set_big_number_length_256(a);
}

bool is_odd(const big_hex_256_t a) { return (a[kMag - 1] & 1u) != 0; }

}  // namespace

extern "C" {

const big_hex_256_t g_big_hex_p256 = {0x00000000, 0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000,
                                      0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 8,          0};
const very_big_hex_256_t g_very_big_hex_p_256 = {
    0,          0,          0,          0,          0,          0,          0,          0,          0, 0,
    0xFFFFFFFF, 0x00000001, 0x00000000, 0x00000000, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 8, 0};
const big_hex_256_t g_sp_p256_b = {0x00000000, 0x5AC635D8, 0xAA3A93E7, 0xB3EBBD55, 0x769886BC, 0x651D06B0,
                                   0xCC53B0F6, 0x3BCE3C3E, 0x27D2604B, 8,          0};
const gf_jacobian_point_256_t g_ecc_jacobian_infinity_point_256 = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

void init_big_number_256(big_hex_256_t a) {
    for (int i = 0; i < ECC_BIG_WORDS; ++i) a[i] = 0;
}

void set_big_number_length_256(big_hex_256_t a) {
    int i = 0;
    while (i < kMag && a[i] == 0) ++i;
    a[kLen] = uint32_t(kMag - i);
}

void set_very_big_number_length_256(very_big_hex_256_t a) {
    int i = 0;
    while (i < kVeryMag && a[i] == 0) ++i;
    a[kVeryLen] = uint32_t(kVeryMag - i);
}

void copy_big_hex_256(big_hex_256_t dst, const big_hex_256_t src) {
    if (dst == src) return;
    if (memcpy_s(dst, kMag * sizeof(uint32_t), src, kMag * sizeof(uint32_t)) != 0) {
        init_big_number_256(dst);
        return;
    }
    dst[kLen] = src[kLen];
    dst[kSign] = src[kSign];
}

void change_lsb_key_to_msb(big_hex_256_t dst, const uint8_t key[32]) {
    init_big_number_256(dst);
    runtime::ByteReader r(std::span<const uint8_t>(key, ECC_P256_FIELD_LEN));
    for (int i = kMag - 1; i >= 1; --i) r.u32le(dst[i]);
    set_big_number_length_256(dst);
}

void change_msb_key_to_lsb(uint8_t out[32], const big_hex_256_t src) {
    runtime::ByteWriter w(std::span<uint8_t>(out, ECC_P256_FIELD_LEN));
    for (int i = kMag - 1; i >= 1; --i) w.u32le(src[i]);
}

int copy_key_to_ecc(big_hex_256_t k, big_hex_256_t x, big_hex_256_t y, const uint8_t *k_bytes, const uint8_t *x_bytes,
                    const uint8_t *y_bytes) {
    if (!k_bytes || !x_bytes || !y_bytes) return -1;
    change_lsb_key_to_msb(k, k_bytes);
    change_lsb_key_to_msb(x, x_bytes);
    change_lsb_key_to_msb(y, y_bytes);
    return 0;
}

uint8_t array_non_zero(const uint8_t *a, uint32_t len) {
    uint8_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) acc |= a[i];
    return acc != 0 ? 1 : 0;
}

void add_big_hex_256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    mag_add(out, a, b);
    finish(out, 0);
}

void add_2_self_big_hex_256(big_hex_256_t a, const big_hex_256_t b) { add_big_hex_256(a, a, b); }

void subtract_big_hex_256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    mag_sub(out, a, b);
    finish(out, 0);
}

void subtract_from_self_big_hex_256(big_hex_256_t a, const big_hex_256_t b) { subtract_big_hex_256(a, a, b); }

int compare_big_hex_256(const big_hex_256_t a, const big_hex_256_t b) { return mag_cmp(a, b); }

uint8_t is_greater_than_256(const big_hex_256_t a, const big_hex_256_t b) { return mag_cmp(a, b) > 0; }

uint8_t is_greater_than_or_equal_256(const big_hex_256_t a, const big_hex_256_t b) { return mag_cmp(a, b) >= 0; }

uint8_t not_equal_256(const big_hex_256_t a, const big_hex_256_t b) { return mag_cmp(a, b) != 0; }

void divide_by_two_256(big_hex_256_t a) {
    for (int i = kMag - 1; i >= 1; --i) a[i] = (a[i] >> 1) | (a[i - 1] << 31);
    a[0] >>= 1;
    finish(a, a[kSign]);
}

void multiply_big_hex_256(very_big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    // Least significant word first while multiplying: r[k] is word 17 - k.
    uint32_t r[kVeryMag] = {};
    const int na = int(a[kLen]), nb = int(b[kLen]);
    for (int i = 0; i < na; ++i) {
        const uint64_t ai = a[kMag - 1 - i];
        uint64_t carry = 0;
        for (int j = 0; j < nb; ++j) {
            carry += r[i + j] + ai * b[kMag - 1 - j];
            r[i + j] = uint32_t(carry);
            carry >>= 32;
        }
        r[i + nb] = uint32_t(carry);
    }
    for (int k = 0; k < kVeryMag; ++k) out[kVeryMag - 1 - k] = r[k];
    set_very_big_number_length_256(out);
    out[kVerySign] = (out[kVeryLen] != 0 && a[kSign] != b[kSign]) ? 1 : 0;
}

uint8_t is_very_big_hex_greater_than_or_equal_256(const very_big_hex_256_t a, const very_big_hex_256_t b) {
    for (int i = 0; i < kVeryMag; ++i) {
        if (a[i] != b[i]) return a[i] > b[i];
    }
    return 1;
}

void add_big_hex_mod_p256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    signed_add(out, a, b, false);
    special_mod_p_256(out);
}

void subtract_big_hex_mod_256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    signed_add(out, a, b, true);
    special_mod_p_256(out);
}

void subtract_from_self_big_hex_sign_256(big_hex_256_t a, const big_hex_256_t b) { signed_add(a, a, b, true); }

void subtract_self(big_hex_256_t a, const big_hex_256_t b) { subtract_big_hex_mod_256(a, a, b); }

void add_p_256(big_hex_256_t a) { signed_add(a, a, g_big_hex_p256, false); }

// One reduction: remove the overflow word w by subtracting w p from the
// magnitude (w (2^256 - p) plus the low words stays below 2p, so at most one
// more p goes), subtract p from a magnitude not below it, and map a negative
// value onto p - |a|.
void special_mod_p_256(big_hex_256_t a) {
    const uint32_t sign = a[kSign];
    if (a[0] != 0) {
        // a -= w p in one pass: the product word by word, as multiply_by_u32_mod_p_256
        // forms it, subtracted as it is formed.
        const uint64_t w = a[0];
        uint64_t mul_carry = 0;
        uint32_t borrow = 0;
        for (int i = kMag - 1; i >= 1; --i) {
            mul_carry += uint64_t(g_big_hex_p256[i]) * w;
            const uint64_t d = uint64_t(a[i]) - uint32_t(mul_carry) - borrow;
            a[i] = uint32_t(d);
            borrow = uint32_t(d >> 63);
            mul_carry >>= 32;
        }
        a[0] = uint32_t(uint64_t(a[0]) - mul_carry - borrow);
    }
    while (a[0] != 0 || mag_cmp(a, g_big_hex_p256) >= 0) mag_sub(a, a, g_big_hex_p256);
    if (sign != 0 && !mag_zero(a)) mag_sub(a, g_big_hex_p256, a);
    finish(a, 0);
}

void multiply_by_u32_mod_p_256(big_hex_256_t out, uint32_t w) {
    uint64_t carry = 0;
    for (int i = kMag - 1; i >= 1; --i) {
        carry += uint64_t(g_big_hex_p256[i]) * w;
        out[i] = uint32_t(carry);
        carry >>= 32;
    }
    out[0] = uint32_t(carry);
    finish(out, 0);
}

void multiply_big_hex_by_uint32_256(big_hex_256_t a, uint32_t k) {
    uint64_t carry = 0;
    for (int i = kMag - 1; i >= 0; --i) {
        carry += uint64_t(a[i]) * k;
        a[i] = uint32_t(carry);
        carry >>= 32;
    }
    finish(a, a[kSign]);
}

// Reduction of a product. A product of reduced elements has at most sixteen
// words and goes through the fast reduction for the P-256 prime that both
// engines share. Anything wider is reduced word-serially: start with the nine
// words from the most significant non-zero one; reduce, shift one word up,
// bring in the next product word, until every word is in; reduce once more.
void very_big_hex_mod_p_256(big_hex_256_t out, const very_big_hex_256_t in) {
    big_hex_256_t v;
    init_big_number_256(v);
    if (in[kVeryLen] <= 16) {
        uint32_t wide[16], r[8];
        for (int k = 0; k < 16; ++k) wide[k] = in[kVeryMag - 1 - k];
        runtime::p256::reduce512(wide, r);
        for (int k = 0; k < 8; ++k) v[kMag - 1 - k] = r[k];
    } else {
        const int start = kVeryMag - int(in[kVeryLen]);  // the first non-zero word
        for (int i = 0; i < kMag; ++i) v[i] = in[start + i];
        set_big_number_length_256(v);
        for (int next = start + kMag; next < kVeryMag; ++next) {
            special_mod_p_256(v);
            for (int i = 0; i < kMag - 1; ++i) v[i] = v[i + 1];
            v[kMag - 1] = in[next];
            set_big_number_length_256(v);
        }
    }
    set_big_number_length_256(v);
    v[kSign] = in[kVerySign];
    special_mod_p_256(v);
    copy_big_hex_256(out, v);
}

void multiply_big_hex_mod_p256(big_hex_256_t out, const big_hex_256_t a, const big_hex_256_t b) {
    very_big_hex_256_t prod;
    multiply_big_hex_256(prod, a, b);
    very_big_hex_mod_p_256(out, prod);
}

void add_p_div2_256(big_hex_256_t a) {
    mag_add(a, a, g_big_hex_p256);
    divide_by_two_256(a);
}

void big_hex_even_handle(big_hex_256_t u, big_hex_256_t x) {
    while (!mag_zero(u) && !is_odd(u)) {
        divide_by_two_256(u);
        if (is_odd(x))
            add_p_div2_256(x);
        else
            divide_by_two_256(x);
    }
}

// Extended Euclid, shift-and-subtract: x1 a = u and x2 a = v (mod p) hold
// throughout; when u reaches 0, v is gcd(a, p) = 1 and x2 the inverse. The
// x values stay reduced modulo p. a = 0 leaves the loop at once: result 0.
void big_hex_inversion_256(big_hex_256_t out, const big_hex_256_t a) {
    big_hex_256_t u, v, x1, x2;
    copy_big_hex_256(u, a);
    special_mod_p_256(u);
    copy_big_hex_256(v, g_big_hex_p256);
    set_small(x1, 1);
    set_small(x2, 0);
    while (!mag_zero(u)) {
        big_hex_even_handle(u, x1);
        big_hex_even_handle(v, x2);
        if (mag_cmp(u, v) >= 0) {
            subtract_from_self_big_hex_256(u, v);
            subtract_self(x1, x2);
        } else {
            subtract_from_self_big_hex_256(v, u);
            subtract_self(x2, x1);
        }
    }
    special_mod_p_256(x2);
    copy_big_hex_256(out, x2);
}

uint8_t is_infinite_256(const gf_jacobian_point_256_t *p) { return mag_zero(p->z) ? 1 : 0; }

void gf_jacobian_point_copy_256(gf_jacobian_point_256_t *dst, const gf_jacobian_point_256_t *src) {
    if (dst == src) return;
    copy_big_hex_256(dst->x, src->x);
    copy_big_hex_256(dst->y, src->y);
    copy_big_hex_256(dst->z, src->z);
}

void gf_affine_to_jacobian_point_copy_256(gf_jacobian_point_256_t *dst, const big_hex_256_t x, const big_hex_256_t y) {
    copy_big_hex_256(dst->x, x);
    copy_big_hex_256(dst->y, y);
    set_small(dst->z, 1);
}

void gf_setup_jacobian_infinity_point256(gf_jacobian_point_256_t *p) {
    gf_jacobian_point_copy_256(p, &g_ecc_jacobian_infinity_point_256);
}

// 2P with a = -3: w = 3(X - Z)(X + Z), s = YZ, B = XYs, h = w^2 - 8B,
// X' = 2hs, Y' = w(4B - h) - 8Y^2 s^2, Z' = 8s^3.
void gf_jacobian_point_double_256(gf_jacobian_point_256_t *out, const gf_jacobian_point_256_t *p) {
    if (is_infinite_256(p) || mag_zero(p->y)) {
        gf_setup_jacobian_infinity_point256(out);
        return;
    }
    big_hex_256_t w, s, b, h, t1, t2, t3;
    subtract_big_hex_mod_256(t1, p->x, p->z);
    add_big_hex_mod_p256(t2, p->x, p->z);
    multiply_big_hex_mod_p256(w, t1, t2);
    mul_small_mod(w, w, 3);

    multiply_big_hex_mod_p256(s, p->y, p->z);
    multiply_big_hex_mod_p256(b, p->x, p->y);
    multiply_big_hex_mod_p256(b, b, s);

    multiply_big_hex_mod_p256(h, w, w);
    mul_small_mod(t1, b, 8);
    subtract_self(h, t1);

    big_hex_256_t x3, y3, z3;
    multiply_big_hex_mod_p256(x3, h, s);
    mul_small_mod(x3, x3, 2);

    mul_small_mod(t1, b, 4);
    subtract_self(t1, h);
    multiply_big_hex_mod_p256(t1, w, t1);
    multiply_big_hex_mod_p256(t2, p->y, p->y);
    multiply_big_hex_mod_p256(t3, s, s);
    multiply_big_hex_mod_p256(t2, t2, t3);
    mul_small_mod(t2, t2, 8);
    subtract_big_hex_mod_256(y3, t1, t2);

    multiply_big_hex_mod_p256(z3, t3, s);
    mul_small_mod(z3, z3, 8);

    copy_big_hex_256(out->x, x3);
    copy_big_hex_256(out->y, y3);
    copy_big_hex_256(out->z, z3);
}

uint8_t gf_jacobian_inf_point_add_256(gf_jacobian_point_256_t *out, const gf_jacobian_point_256_t *p1,
                                      const gf_jacobian_point_256_t *p2) {
    if (is_infinite_256(p1)) {
        gf_jacobian_point_copy_256(out, p2);
        return 1;
    }
    if (is_infinite_256(p2)) {
        gf_jacobian_point_copy_256(out, p1);
        return 1;
    }
    // Equal stored X only means equal x when the Z coordinates agree too; with
    // different Z the points may differ and the general sum decides.
    if (mag_cmp(p1->z, p2->z) == 0 && mag_cmp(p1->x, p2->x) == 0 && (mag_cmp(p1->y, p2->y) != 0 || mag_zero(p1->y))) {
        gf_setup_jacobian_infinity_point256(out);
        return 1;
    }
    return 0;
}

// P1 + P2: u = Y2 Z1 - Y1 Z2, v = X2 Z1 - X1 Z2, w = Z1 Z2,
// A = u^2 w - v^3 - 2 v^2 X1 Z2, X3 = v A, Y3 = u (v^2 X1 Z2 - A) - v^3 Y1 Z2,
// Z3 = v^3 w.
void gf_jacobian_point_addition_256(gf_jacobian_point_256_t *out, const gf_jacobian_point_256_t *p1,
                                    const gf_jacobian_point_256_t *p2) {
    if (gf_jacobian_inf_point_add_256(out, p1, p2)) return;

    big_hex_256_t x2z1, x1z2, y2z1, y1z2;
    multiply_big_hex_mod_p256(x2z1, p2->x, p1->z);
    multiply_big_hex_mod_p256(x1z2, p1->x, p2->z);
    multiply_big_hex_mod_p256(y2z1, p2->y, p1->z);
    multiply_big_hex_mod_p256(y1z2, p1->y, p2->z);
    if (mag_cmp(x2z1, x1z2) == 0) {
        if (mag_cmp(y2z1, y1z2) == 0)
            gf_jacobian_point_double_256(out, p1);
        else
            gf_setup_jacobian_infinity_point256(out);
        return;
    }

    big_hex_256_t u, v, w, v2, v3, t, a;
    subtract_big_hex_mod_256(u, y2z1, y1z2);
    subtract_big_hex_mod_256(v, x2z1, x1z2);
    multiply_big_hex_mod_p256(w, p1->z, p2->z);
    multiply_big_hex_mod_p256(v2, v, v);
    multiply_big_hex_mod_p256(v3, v2, v);
    multiply_big_hex_mod_p256(t, v2, x1z2);  // v^2 X1 Z2

    multiply_big_hex_mod_p256(a, u, u);
    multiply_big_hex_mod_p256(a, a, w);
    subtract_self(a, v3);
    big_hex_256_t t2;
    mul_small_mod(t2, t, 2);
    subtract_self(a, t2);

    big_hex_256_t x3, y3, z3;
    multiply_big_hex_mod_p256(x3, v, a);
    subtract_big_hex_mod_256(y3, t, a);
    multiply_big_hex_mod_p256(y3, u, y3);
    multiply_big_hex_mod_p256(t2, v3, y1z2);
    subtract_self(y3, t2);
    multiply_big_hex_mod_p256(z3, v3, w);

    copy_big_hex_256(out->x, x3);
    copy_big_hex_256(out->y, y3);
    copy_big_hex_256(out->z, z3);
}

void gf_point_jacobian_to_affine_256(big_hex_256_t x, big_hex_256_t y, const gf_jacobian_point_256_t *p) {
    big_hex_256_t zinv, px, py;
    copy_big_hex_256(px, p->x);
    copy_big_hex_256(py, p->y);
    big_hex_inversion_256(zinv, p->z);
    multiply_big_hex_mod_p256(x, px, zinv);
    multiply_big_hex_mod_p256(y, py, zinv);
}

// y^2 = x^3 - 3x + b (mod p), compared as reduced numbers.
uint8_t ecc_key_p256_point_check(const big_hex_256_t x, const big_hex_256_t y) {
    big_hex_256_t lhs, rhs, t;
    multiply_big_hex_mod_p256(lhs, y, y);
    multiply_big_hex_mod_p256(rhs, x, x);
    multiply_big_hex_mod_p256(rhs, rhs, x);
    mul_small_mod(t, x, 3);
    subtract_self(rhs, t);
    add_big_hex_mod_p256(rhs, rhs, g_sp_p256_b);
    return mag_cmp(lhs, rhs) == 0 ? 1 : 0;
}

uint8_t ecc_p256_public_key_check_valid(const uint8_t x[32], const uint8_t y[32]) {
    if (!x || !y) return 0;
    if (!array_non_zero(x, ECC_P256_FIELD_LEN) || !array_non_zero(y, ECC_P256_FIELD_LEN)) return 0;
    big_hex_256_t bx, by;
    change_lsb_key_to_msb(bx, x);
    change_lsb_key_to_msb(by, y);
    // A peer key is outside input: a coordinate not below p is no field
    // element, even when it satisfies the equation modulo p.
    if (mag_cmp(bx, g_big_hex_p256) >= 0 || mag_cmp(by, g_big_hex_p256) >= 0) return 0;
    return ecc_key_p256_point_check(bx, by);
}

}  // extern "C"
