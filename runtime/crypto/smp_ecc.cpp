// P-256 ECDH on 32-bit words: Jacobian points, fast reduction modulo p, and
// scalar multiplication by the signed-digit method with h = 3k. All
// temporaries live in the process-wide work area, so one computation runs at
// a time.
#include "crypto/smp_ecc.h"

#include <array>
#include <cstddef>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "data/global_ram.h"
#include "crypto/p256_field.h"
#include "crypto/smp_aes_comm.h"

// Three views into one mp_work_area_t block, set together by mp_var_init and cleared together by
// mp_var_free. The first also serves as the flag that the block exists. Code that uses a scratch
// slot or a work-area point, mp_mul included, needs them set.
mp_int_t *s_pubkey_mpint_par = nullptr;
ec_point_t *s_pubkey_proj_par = nullptr;
ec_affine_t *s_pubkey_affine_par = nullptr;

namespace {

constexpr int kFieldWords = 8;
constexpr int kWideWords = 9;  // field words and the carry word

// Scratch integers of the work area, by user. Functions that call each other
// use disjoint slots; MP_VAR_PRIVATE_KEY (0) and MP_VAR_RESULT (1) belong to
// the callers of mp_pubkey and mp_dhkey.
enum Scratch : int {
    kMultK = 2,
    kMultH = 3,
    kProduct = 4,
    kInvU = 5,
    kInvV = 6,
    kInvX1 = 7,
    kInvX2 = 8,
    kDblM = 9,
    kDblS = 10,
    kDblT1 = 11,
    kDblT2 = 12,
    kDblT3 = 13,
    kAddU1 = 14,
    kAddS1 = 15,
    kAddU2 = 16,
    kAddS2 = 17,
    kAddH = 18,
    kAddR = 19,
    kAddT1 = 20,
    kAddT2 = 21,
    kAffT = 22,
};
// Covers the whole enum only while kAffT has the highest value; a slot added after it must take
// its place here.
static_assert(kAffT < MP_SCRATCH_INTS);

// Projective points of the work area.
enum Proj : int { kProjResult = 0, kProjInput = 1, kProjNeg = 2, kProjSum = 3 };

// P-256 prime, order and coefficient b, least significant word first.
constexpr std::array<uint32_t, 8> kP = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                                        0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
constexpr std::array<uint32_t, 8> kN = {0xFC632551, 0xF3B9CAC2, 0xA7179E84, 0xBCE6FAAD,
                                        0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0xFFFFFFFF};
constexpr std::array<uint32_t, 8> kB = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0,
                                        0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};
constexpr std::array<uint32_t, 8> kGx = {0xD898C296, 0xF4A13945, 0x2DEB33A0, 0x77037D81,
                                         0x63A440F2, 0xF8BCE6E5, 0xE12C4247, 0x6B17D1F2};
constexpr std::array<uint32_t, 8> kGy = {0x37BF51F5, 0xCBB64068, 0x6B315ECE, 0x2BCE3357,
                                         0x7C0F9E16, 0x8EE7EB4A, 0xFE1A7F9B, 0x4FE342E2};

uint32_t *scratch(int i) { return s_pubkey_mpint_par[i]; }

void load(mp_int_t out, const std::array<uint32_t, 8> &v) {
    for (int i = 0; i < MP_INT_WORDS; ++i) out[i] = i < kFieldWords ? v[size_t(i)] : 0;
}

bool is_zero(const mp_int_t a) {
    uint32_t acc = 0;
    for (int i = 0; i < kWideWords; ++i) acc |= a[i];
    return acc == 0;
}

// Only Z decides. The all-zero marker that ec_add returns for equal points passes this test too,
// so ec_full_add must replace it before the point is used further.
bool at_infinity(const ec_point_t *p) { return is_zero(p->z); }

// X and Y are 1, not 0, to keep infinity distinct from ec_add's all-zero marker.
void set_infinity(ec_point_t *p) {
    mp_set2(p->x, 1);
    mp_set2(p->y, 1);
    mp_set2(p->z, 0);
}

void point_copy(ec_point_t *out, const ec_point_t *p) {
    if (out == p) return;
    mp_set(out->x, p->x);
    mp_set(out->y, p->y);
    mp_set(out->z, p->z);
}

// Modular addition and subtraction of reduced elements.
void mod_add(mp_int_t out, const mp_int_t a, const mp_int_t b) {
    // Two inputs below p sum to less than 2p, with the carry in word 8, so one subtraction is
    // enough. out is written last and may be a or b. Locals are used here so that callers keep
    // their scratch slots.
    mp_int_t p, t;
    mp_p256(p);
    mp_set(t, a);
    mp_add2(t, b);
    if (mp_cmp_inner(t, p) >= 0) mp_sub2(t, p);
    mp_set(out, t);
}

void mod_sub(mp_int_t out, const mp_int_t a, const mp_int_t b) {
    mp_int_t p;
    mp_p256(p);
    if (mp_cmp_inner(a, b) < 0) {
        // a + p - b, formed without overwriting b when out is b.
        mp_int_t t;
        mp_set(t, a);
        mp_add2(t, p);
        mp_sub(out, t, b);
    } else {
        mp_sub(out, a, b);
    }
}

void mod_double(mp_int_t out, const mp_int_t a) { mod_add(out, a, a); }

// Halving modulo p: add p first when the value is odd.
void mod_half(mp_int_t a) {
    // p is odd, so adding it makes an odd value even without changing it modulo p. The sum can
    // need 257 bits; word 8 holds the extra bit until the shift brings it back.
    if (a[0] & 1) {
        mp_int_t p;
        mp_p256(p);
        mp_add2(a, p);
    }
    mp_right_shift1(a);
}

// 32 little-endian bytes into words 0-7; words 8-15 cleared.
void from_bytes(mp_int_t out, std::span<const uint8_t, 32> in) {
    runtime::ByteReader r(in);
    for (int i = 0; i < MP_INT_WORDS; ++i) {
        out[i] = 0;
        if (i < kFieldWords) r.u32le(out[i]);
    }
}

void to_bytes(std::span<uint8_t, 32> out, const mp_int_t a) {
    runtime::ByteWriter w(out);
    for (int i = 0; i < kFieldWords; ++i) w.u32le(a[i]);
}

// The bound has eight words, so word 8 is compared with zero: a value with a carry there is not
// below.
bool below(const mp_int_t a, const std::array<uint32_t, 8> &bound) {
    for (int i = kWideWords - 1; i >= 0; --i) {
        const uint32_t b = i < kFieldWords ? bound[size_t(i)] : 0;
        if (a[i] != b) return a[i] < b;
    }
    return false;
}

uint32_t bit(const mp_int_t a, uint32_t i) { return (a[i / 32] >> (i % 32)) & 1u; }

}  // namespace

extern "C" {

int mp_var_init(void) {
    // A second call keeps the existing area. Users are not counted, so a single mp_var_free ends
    // it for all of them.
    if (s_pubkey_mpint_par) return 0;
    auto *area = static_cast<mp_work_area_t *>(mem_news(sizeof(mp_work_area_t)));
    if (!area) return -1;
    memset_s(area, sizeof(*area), 0, sizeof(*area));
    s_pubkey_mpint_par = area->mpint;
    s_pubkey_proj_par = area->proj;
    s_pubkey_affine_par = &area->affine;
    return 0;
}

void mp_var_free(void) {
    if (!s_pubkey_mpint_par) return;
    // The mpint array is the first member: its address is the block's.
    auto *area = reinterpret_cast<mp_work_area_t *>(s_pubkey_mpint_par);
    memset_s(area, sizeof(*area), 0, sizeof(*area));  // private keys lived here
    mem_frees(area);
    // Null pointers make a repeated free do nothing and let the next mp_var_init allocate again.
    s_pubkey_mpint_par = nullptr;
    s_pubkey_proj_par = nullptr;
    s_pubkey_affine_par = nullptr;
}

void mp_p256(mp_int_t out) { load(out, kP); }
void mp_b256(mp_int_t out) { load(out, kB); }
void mp_g256(ec_point_t *out) {
    load(out->x, kGx);
    load(out->y, kGy);
    mp_set2(out->z, 1);
}

uint32_t mp_add2(mp_int_t a, const mp_int_t b) {
    uint64_t carry = 0;
    for (int i = 0; i < kWideWords; ++i) {
        carry += uint64_t(a[i]) + b[i];
        a[i] = uint32_t(carry);
        carry >>= 32;
    }
    return uint32_t(carry);
}

// A negative word difference wraps in 64 bits and sets bit 63, which becomes the next borrow: 0 -
// 1 stores 0xFFFFFFFF and borrows 1. Words 9-15 of out are left as they were. out may be a or b,
// since each word is read before it is written.
uint32_t mp_sub(mp_int_t out, const mp_int_t a, const mp_int_t b) {
    uint32_t borrow = 0;
    for (int i = 0; i < kWideWords; ++i) {
        const uint64_t d = uint64_t(a[i]) - b[i] - borrow;
        out[i] = uint32_t(d);
        borrow = uint32_t(d >> 63);
    }
    return borrow;
}

uint32_t mp_sub2(mp_int_t a, const mp_int_t b) { return mp_sub(a, a, b); }

int mp_cmp_inner(const mp_int_t a, const mp_int_t b) {
    for (int i = kWideWords - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// Tells equal (0) from different (1), not order, and looks at words 0-7 only; callers whose value
// may reach word 8 test that word themselves.
int mp_cmp2(const mp_int_t a, uint32_t value) {
    uint32_t diff = a[0] ^ value;
    for (int i = 1; i < kFieldWords; ++i) diff |= a[i];
    return diff ? 1 : 0;
}

void mp_set(mp_int_t out, const mp_int_t a) {
    if (out == a) return;
    for (int i = 0; i < MP_INT_WORDS; ++i) out[i] = a[i];
}

void mp_set2(mp_int_t out, uint32_t value) {
    out[0] = value;
    for (int i = 1; i < MP_INT_WORDS; ++i) out[i] = 0;
}

void mp_left_shift1(mp_int_t a) {
    for (int i = kWideWords - 1; i > 0; --i) a[i] = (a[i] << 1) | (a[i - 1] >> 31);
    a[0] <<= 1;
}

void mp_right_shift1(mp_int_t a) {
    for (int i = 0; i < kWideWords - 1; ++i) a[i] = (a[i] >> 1) | (a[i + 1] << 31);
    a[kWideWords - 1] >>= 1;
}

// Gives the bit length: 6 has 29 leading zeros in word 0, so the result is 3. The test for a
// nonzero word is needed because __builtin_clz is undefined for 0.
uint32_t ec_mult_getl(const mp_int_t a) {
    for (int i = kWideWords - 1; i >= 0; --i) {
        if (a[i]) return uint32_t(i) * 32u + 32u - uint32_t(__builtin_clz(a[i]));
    }
    return 0;
}

// Reduction of a 512-bit product modulo p (the fast reduction for the P-256
// prime, shared with the big-number engine).
void mp_mod_256(mp_int_t out, const mp_int_t in) {
    uint32_t r[kFieldWords];
    runtime::p256::reduce512(in, r);
    for (int i = 0; i < MP_INT_WORDS; ++i) out[i] = i < kFieldWords ? r[i] : 0;
}

void mp_mul(mp_int_t out, const mp_int_t a, const mp_int_t b) {
    // The product is built in its own slot, so out may be a or b. Only words 0-7 of the factors
    // are read, so both must have been reduced first.
    uint32_t *prod = scratch(kProduct);
    // Column by column, with a three-word accumulator.
    uint64_t acc = 0;
    uint32_t over = 0;
    for (int k = 0; k < 2 * kFieldWords - 1; ++k) {
        // Keeps both i and k - i within 0 to 7: column 8 runs i from 1 to 7, column 14 has only i
        // = 7.
        const int lo = k < kFieldWords ? 0 : k - kFieldWords + 1;
        const int hi = k < kFieldWords ? k : kFieldWords - 1;
        for (int i = lo; i <= hi; ++i) {
            const uint64_t t = uint64_t(a[i]) * b[k - i];
            acc += t;
            // A column adds up to eight 64-bit products, more than acc can hold. A sum smaller
            // than the term just added has wrapped, and over counts these wraps as bit 64 upwards;
            // they move down to bit 32 for the next column.
            if (acc < t) ++over;
        }
        prod[k] = uint32_t(acc);
        acc = (acc >> 32) | (uint64_t(over) << 32);
        over = 0;
    }
    prod[2 * kFieldWords - 1] = uint32_t(acc);
    mp_mod_256(out, prod);
}

void mp_squr(mp_int_t out, const mp_int_t a) { mp_mul(out, a, a); }

// Extended Euclid, shift-and-subtract: u = a, v = p, x1 = 1, x2 = 0 keep
// x1 * a = u and x2 * a = v (mod p) until u or v reaches 1.
void mp_mod_inv(mp_int_t out, const mp_int_t a) {
    if (is_zero(a)) {
        // 0 has no inverse; the loop below would never end on it.
        mp_set2(out, 0);
        return;
    }
    uint32_t *u = scratch(kInvU), *v = scratch(kInvV), *x1 = scratch(kInvX1), *x2 = scratch(kInvX2);
    mp_set(u, a);
    mp_p256(v);
    mp_set2(x1, 1);
    mp_set2(x2, 0);
    // Needs a below p. As p is prime, u and v share no factor, so subtracting and halving must
    // bring one of them to 1.
    while (mp_cmp2(u, 1) != 0 && mp_cmp2(v, 1) != 0) {
        while ((u[0] & 1) == 0) {
            mp_right_shift1(u);
            mod_half(x1);
        }
        while ((v[0] & 1) == 0) {
            mp_right_shift1(v);
            mod_half(x2);
        }
        // Both values are odd here, so their difference is even and the next pass can halve it.
        // The matching x takes the same subtraction modulo p to keep the invariant.
        if (mp_cmp_inner(u, v) >= 0) {
            mp_sub2(u, v);
            mod_sub(x1, x1, x2);
        } else {
            mp_sub2(v, u);
            mod_sub(x2, x2, x1);
        }
    }
    // The value that reached 1 has the inverse beside it. For a = 2, u halves to 1 and x1 goes
    // from 1 to (1 + p) / 2, which doubled is 1 modulo p.
    mp_set(out, mp_cmp2(u, 1) == 0 ? x1 : x2);
}

// 2P with a = -3: M = 3(X - Z^2)(X + Z^2), S = 4XY^2, X' = M^2 - 2S,
// Y' = M(S - X') - 8Y^4, Z' = 2YZ.
void ec_double(ec_point_t *out, const ec_point_t *p) {
    if (at_infinity(p)) {
        set_infinity(out);
        return;
    }
    uint32_t *m = scratch(kDblM), *s = scratch(kDblS), *t1 = scratch(kDblT1), *t2 = scratch(kDblT2),
             *t3 = scratch(kDblT3);
    // M = 3X^2 - 3Z^4 factors into a difference and a sum, which saves squarings. The difference
    // goes to t2 first because the sum then overwrites Z^2 in t1.
    mp_squr(t1, p->z);
    mod_sub(t2, p->x, t1);
    mod_add(t1, p->x, t1);
    mp_mul(m, t2, t1);
    mod_double(t2, m);
    mod_add(m, m, t2);

    mp_squr(t1, p->y);
    mp_mul(s, p->x, t1);
    mod_double(s, s);
    mod_double(s, s);

    mp_squr(t3, t1);
    mod_double(t3, t3);
    mod_double(t3, t3);
    mod_double(t3, t3);

    mp_mul(t2, p->y, p->z);
    mod_double(out->z, t2);  // X and Y of p are no longer read: out may be p

    mp_squr(t1, m);
    mod_double(t2, s);
    mod_sub(out->x, t1, t2);
    mod_sub(t1, s, out->x);
    mp_mul(t1, m, t1);
    mod_sub(out->y, t1, t3);
}

void ec_add(ec_point_t *out, const ec_point_t *p, const ec_point_t *q) {
    uint32_t *u1 = scratch(kAddU1), *s1 = scratch(kAddS1), *u2 = scratch(kAddU2), *s2 = scratch(kAddS2),
             *h = scratch(kAddH), *r = scratch(kAddR), *t1 = scratch(kAddT1), *t2 = scratch(kAddT2);
    // With Z2 = 1, U1 and S1 are simply X1 and Y1, which saves multiplications. ec_mult benefits
    // because mp_pubkey and mp_dhkey pass it points with Z = 1, and ec_full_sub keeps Z when
    // negating.
    const bool q_affine = mp_cmp2(q->z, 1) == 0 && q->z[8] == 0;
    if (q_affine) {
        mp_set(u1, p->x);
        mp_set(s1, p->y);
    } else {
        mp_squr(t1, q->z);
        mp_mul(u1, p->x, t1);
        mp_mul(t1, t1, q->z);
        mp_mul(s1, p->y, t1);
    }
    mp_squr(t1, p->z);
    mp_mul(u2, q->x, t1);
    mp_mul(t1, t1, p->z);
    mp_mul(s2, q->y, t1);
    // H = U2 - U1 compares the affine x values over a common denominator, and R = S2 - S1 the y
    // values. H = 0 with R nonzero means the points are negatives of each other, so their sum is
    // infinity.
    mod_sub(h, u2, u1);
    mod_sub(r, s2, s1);

    if (is_zero(h)) {
        if (is_zero(r)) {
            // The points are equal: the caller doubles instead.
            mp_set2(out->x, 0);
            mp_set2(out->y, 0);
            mp_set2(out->z, 0);
        } else {
            set_infinity(out);
        }
        return;
    }

    if (q_affine)
        mp_set(t2, p->z);
    else
        mp_mul(t2, p->z, q->z);
    mp_mul(t2, t2, h);  // Z3 = Z1 Z2 H

    // From here X3 = R^2 - H^3 - 2 U1 H^2 and Y3 = R (U1 H^2 - X3) - S1 H^3. The slots u1, u2 and
    // s2 are reused for the intermediate terms.
    mp_squr(t1, h);
    mp_mul(u2, h, t1);   // H^3
    mp_mul(u1, u1, t1);  // U1 H^2
    mp_squr(s2, r);
    mod_sub(s2, s2, u2);
    mod_double(t1, u1);
    mod_sub(out->x, s2, t1);  // every input coordinate has been read
    mod_sub(t1, u1, out->x);
    mp_mul(t1, r, t1);
    mp_mul(s1, s1, u2);
    mod_sub(out->y, t1, s1);
    mp_set(out->z, t2);
}

void ec_full_add(ec_point_t *out, const ec_point_t *p, const ec_point_t *q) {
    if (at_infinity(p)) {
        point_copy(out, q);
        return;
    }
    if (at_infinity(q)) {
        point_copy(out, p);
        return;
    }
    // The sum is formed in its own slot so that p is still intact for ec_double when out is p and
    // the points turn out equal.
    ec_point_t *sum = &s_pubkey_proj_par[kProjSum];
    ec_add(sum, p, q);
    if (is_zero(sum->x) && is_zero(sum->y) && is_zero(sum->z))
        ec_double(out, p);
    else
        point_copy(out, sum);
}

void ec_full_sub(ec_point_t *out, const ec_point_t *p, const ec_point_t *q) {
    // neg has a slot apart from the kProjSum that ec_full_add writes, and q itself stays
    // unchanged, as ec_mult needs it again for later digits.
    ec_point_t *neg = &s_pubkey_proj_par[kProjNeg];
    mp_int_t zero;
    mp_set2(zero, 0);
    mp_set(neg->x, q->x);
    mod_sub(neg->y, zero, q->y);
    mp_set(neg->z, q->z);
    ec_full_add(out, p, neg);
}

// k P by signed digits: with h = 3k, digit i is bit i of h minus bit i of k.
void ec_mult(ec_point_t *out, const mp_int_t k, const ec_point_t *p) {
    // This return is required: with k = 0 the length l would be 0 and l - 2 would wrap to a huge
    // index.
    if (mp_cmp2(k, 0) == 0 && k[8] == 0) {
        set_infinity(out);
        return;
    }
    // Stands for the top digit: the highest bit of 3k lies above the highest bit of k, so that
    // digit is +1. out must not be p, which is read again at later digits.
    point_copy(out, p);
    if (mp_cmp2(k, 1) == 0 && k[8] == 0) return;

    uint32_t *kk = scratch(kMultK), *h = scratch(kMultH);
    mp_set(kk, k);
    mp_set(h, k);
    mp_add2(h, kk);
    mp_add2(h, kk);
    const uint32_t l = ec_mult_getl(h);
    // The digits add up to 3k - k = 2k. Bit 0 of 3k equals bit 0 of k, so digit 0 is zero, and
    // stopping at i = 1 yields k. For k = 7, h = 21 (10101) and k is 00111: i = 3 gives 2P, i = 2
    // gives 4P as both bits are set, and i = 1 gives 8P - P = 7P.
    for (uint32_t i = l - 2; i >= 1; --i) {
        ec_double(out, out);
        const uint32_t hb = bit(h, i), kb = bit(kk, i);
        if (hb && !kb)
            ec_full_add(out, out, p);
        else if (!hb && kb)
            ec_full_sub(out, out, p);
    }
}

void ec_affinify(ec_affine_t *out, const ec_point_t *p) {
    uint32_t *zinv = scratch(kAffT), *t = scratch(kDblT1);
    // x = X / Z^2 and y = Y / Z^3 from a single inversion. For infinity the inverse comes back as
    // 0, so the result is (0, 0), which ec_is_point_affine rejects.
    mp_mod_inv(zinv, p->z);
    mp_squr(t, zinv);
    mp_mul(out->x, p->x, t);
    mp_mul(t, t, zinv);
    mp_mul(out->y, p->y, t);
}

void ec_affinifyx(mp_int_t x, const ec_point_t *p) {
    uint32_t *zinv = scratch(kAffT), *t = scratch(kDblT1);
    mp_mod_inv(zinv, p->z);
    mp_squr(t, zinv);
    mp_mul(x, p->x, t);
}

// y^2 = x^3 - 3x + b (mod p), for coordinates already below p.
uint8_t ec_is_point_affine(const ec_affine_t *pt) {
    if (is_zero(pt->x) && is_zero(pt->y)) return 0;
    // below() looks at words 0-8 only, so the remaining words are checked here.
    for (int i = kWideWords; i < MP_INT_WORDS; ++i) {
        if (pt->x[i] || pt->y[i]) return 0;
    }
    if (!below(pt->x, kP) || !below(pt->y, kP)) return 0;
    uint32_t *lhs = scratch(kDblM), *rhs = scratch(kDblS), *t = scratch(kDblT1);
    mp_squr(lhs, pt->y);
    mp_squr(rhs, pt->x);
    mp_mul(rhs, rhs, pt->x);
    mod_double(t, pt->x);
    mod_add(t, t, pt->x);
    mod_sub(rhs, rhs, t);
    mp_b256(t);
    mod_add(rhs, rhs, t);
    return mp_cmp_inner(lhs, rhs) == 0 ? 1 : 0;
}

void mp_seckey(mp_int_t d) {
    std::array<uint8_t, 32> raw;
    // Draws again until d lies in 1 to n - 1. Reducing an oversized value modulo n instead would
    // make small keys slightly more likely.
    do {
        smp_rand(raw.data(), 256);
        from_bytes(d, raw);
    } while (is_zero(d) || !below(d, kN));
    memset_s(raw.data(), raw.size(), 0, raw.size());
}

void mp_pubkey(const mp_int_t d, uint8_t out[64]) {
    ec_point_t *g = &s_pubkey_proj_par[kProjInput];
    ec_point_t *r = &s_pubkey_proj_par[kProjResult];
    // The input and result points must be different slots because ec_mult writes its result while
    // still reading the input; the other two slots serve ec_full_sub and ec_full_add.
    mp_g256(g);
    ec_mult(r, d, g);
    ec_affinify(s_pubkey_affine_par, r);
    std::span<uint8_t, 64> o(out, 64);
    to_bytes(o.first<32>(), s_pubkey_affine_par->x);
    to_bytes(o.last<32>(), s_pubkey_affine_par->y);
}

void mp_dhkey(const mp_int_t d, const ec_affine_t *peer, mp_int_t out) {
    ec_point_t *pt = &s_pubkey_proj_par[kProjInput];
    ec_point_t *r = &s_pubkey_proj_par[kProjResult];
    mp_set(pt->x, peer->x);
    mp_set(pt->y, peer->y);
    mp_set2(pt->z, 1);
    ec_mult(r, d, pt);
    ec_affinifyx(out, r);
}

void smp_ecdh_public_key(uint8_t priv[32], uint8_t pub[64]) {
    if (mp_var_init() != 0) return;
    uint32_t *d = s_pubkey_mpint_par[MP_VAR_PRIVATE_KEY];
    mp_seckey(d);
    std::array<uint8_t, 32> bytes;
    to_bytes(bytes, d);
    const bool copied = memcpy_s(priv, 32, bytes.data(), bytes.size()) == 0;
    memset_s(bytes.data(), bytes.size(), 0, bytes.size());
    // The public key is computed only once the private key has reached priv, so both outputs
    // belong to the same pair.
    if (copied) mp_pubkey(d, pub);
    mp_var_free();
}

void smp_ecdh_dh_key(const uint8_t priv[32], const uint8_t peer[64], uint8_t dh[32]) {
    if (!priv || !peer || !dh) return;
    if (mp_var_init() != 0) return;
    uint32_t *d = s_pubkey_mpint_par[MP_VAR_PRIVATE_KEY];
    uint32_t *result = s_pubkey_mpint_par[MP_VAR_RESULT];
    mp_set2(d, 0);
    mp_set2(s_pubkey_affine_par->x, 0);
    mp_set2(s_pubkey_affine_par->y, 0);
    from_bytes(d, std::span<const uint8_t, 32>(priv, 32));
    std::span<const uint8_t, 64> pk(peer, 64);
    from_bytes(s_pubkey_affine_par->x, pk.first<32>());
    from_bytes(s_pubkey_affine_par->y, pk.last<32>());
    mp_dhkey(d, s_pubkey_affine_par, result);
    // result lives in the work area, so it has to be copied out before mp_var_free wipes it.
    to_bytes(std::span<uint8_t, 32>(dh, 32), result);
    mp_var_free();
}

uint8_t smp_ecdh_public_key_check_on_curve(const uint8_t pub[64]) {
    if (!pub) return 0;
    if (mp_var_init() != 0) return 0;
    std::span<const uint8_t, 64> pk(pub, 64);
    from_bytes(s_pubkey_affine_par->x, pk.first<32>());
    from_bytes(s_pubkey_affine_par->y, pk.last<32>());
    const uint8_t on_curve = ec_is_point_affine(s_pubkey_affine_par);
    mp_var_free();
    return on_curve;
}

}  // extern "C"
