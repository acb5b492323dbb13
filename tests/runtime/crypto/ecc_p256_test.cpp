// The big-number P-256 engine and the SLE key service: published vectors,
// the curve check, the stepper, and the field and point operations.
#include "crypto/ecc_p256.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto_test_util.h"
#include "p256_vectors.h"
#include "crypto/smp_ecc_reserv.h"

using namespace crypto_test;

namespace {

// priv * (x, y) through the stepper: x and y of the product, little-endian.
Bytes multiply(const Bytes &k, const Bytes &x, const Bytes &y, uint32_t *steps = nullptr) {
    smp_ecc_mult_state_t state;
    EXPECT_EQ(smp_ecc_generate_key(k.data(), 32, x.data(), y.data(), &state), 0);
    uint32_t n = 0;
    while (state.words_left > 0) {
        smp_ecc_point_multiplication_uint8_256(&state);
        ++n;
    }
    if (steps) *steps = n;
    smp_ecc_mult_result_t result;
    smp_ecc_execute_multiplication(&result, &state);
    EXPECT_EQ(result.field_len, 32);
    EXPECT_EQ(Bytes(result.k, result.k + 32), k);
    Bytes out(64);
    for (size_t i = 0; i < 32; ++i) {
        out[i] = result.x[i];
        out[32 + i] = result.y[i];
    }
    return out;
}

Bytes big_to_le(const big_hex_256_t v) {
    Bytes out(32);
    change_msb_key_to_lsb(out.data(), v);
    return out;
}

void big_from_le(big_hex_256_t out, const Bytes &le) {
    Bytes padded = le;
    padded.resize(32);
    change_lsb_key_to_msb(out, padded.data());
}

}  // namespace

TEST(EccP256, PublishedVectorsThroughTheKeyService) {
    for (const auto &v : kEcdhVectors) {
        const Bytes d = hex_le(v.d);
        EXPECT_EQ(to_hex(multiply(d, hex_le(kP256Gx), hex_le(kP256Gy))), to_hex(pub_le(v.qx, v.qy))) << v.name;
        Bytes dh(32, 0xEE);
        smp_ecdh_dh_key_reserv(d.data(), pub_le(v.peer_x, v.peer_y).data(), dh.data());
        EXPECT_EQ(to_hex(dh), to_hex(hex_le(v.z))) << v.name;
    }
}

TEST(EccP256, PrivateKeyOneGivesTheBasePointIn288Steps) {
    Bytes one(32, 0);
    one[0] = 1;
    uint32_t steps = 0;
    EXPECT_EQ(to_hex(multiply(one, hex_le(kP256Gx), hex_le(kP256Gy), &steps)), to_hex(pub_le(kP256Gx, kP256Gy)));
    EXPECT_EQ(steps, 288u);  // all nine scalar words, the overflow word included
}

TEST(EccP256, KeyPairsAgreeFromEitherSide) {
    for (int i = 0; i < 3; ++i) {
        uint8_t a_priv[32], a_pub[64], b_priv[32], b_pub[64], ab[32], ba[32];
        smp_ecdh_public_key_reserv(a_priv, a_pub);
        smp_ecdh_public_key_reserv(b_priv, b_pub);
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve_reserv(a_pub), 1);
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve_reserv(b_pub), 1);
        smp_ecdh_dh_key_reserv(a_priv, b_pub, ab);
        smp_ecdh_dh_key_reserv(b_priv, a_pub, ba);
        EXPECT_EQ(to_hex(ab, 32), to_hex(ba, 32));
    }
}

TEST(EccP256, CurveCheckTable) {
    const Bytes g = pub_le(kP256Gx, kP256Gy);
    Bytes g_y_bit = g;
    g_y_bit[40] ^= 0x10;
    struct Row {
        const char *name;
        Bytes key;
        uint8_t on_curve;
    } rows[] = {
        {"G", g, 1},
        {"cavs 0 peer", pub_le(kEcdhVectors[2].peer_x, kEcdhVectors[2].peer_y), 1},
        {"(0, 0)", Bytes(64, 0), 0},
        {"x all zero: refused although (0, sqrt b) is on the curve", pub_le("00", kP256SqrtB), 0},
        {"y all zero", pub_le(kP256Gx, "00"), 0},
        {"G with a bit of y flipped", g_y_bit, 0},
        {"(p, sqrt b): on the curve modulo p, x not below p", pub_le(kP256P, kP256SqrtB), 0},
        {"(p + Gx, Gy) would wrap: x above p",
         pub_le("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", kP256Gy), 0},
        {"(Gx, p)", pub_le(kP256Gx, kP256P), 0},
        {"all ones", Bytes(64, 0xFF), 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve_reserv(r.key.data()), r.on_curve) << r.name;
        EXPECT_EQ(ecc_p256_public_key_check_valid(r.key.data(), r.key.data() + 32), r.on_curve) << r.name;
    }
}

TEST(EccP256, InverseAndProductModP) {
    std::mt19937 rng(11);
    big_hex_256_t a, inv, prod, one;
    init_big_number_256(one);
    one[8] = 1;
    set_big_number_length_256(one);
    for (int i = 0; i < 40; ++i) {
        Bytes le(32);
        for (auto &b : le) b = uint8_t(rng());
        big_from_le(a, le);
        special_mod_p_256(a);
        big_hex_inversion_256(inv, a);
        multiply_big_hex_mod_p256(prod, a, inv);
        EXPECT_EQ(compare_big_hex_256(prod, one), 0);
    }
    init_big_number_256(a);
    big_hex_inversion_256(inv, a);  // 0 has no inverse: 0, and the loop ends
    EXPECT_EQ(inv[ECC_BIG_LEN_WORD], 0u);
}

TEST(EccP256, ReductionHandlesLargeOverflowWords) {
    // (p - 1)^2 mod p = 1: the largest product of reduced elements.
    big_hex_256_t a, prod;
    copy_big_hex_256(a, g_big_hex_p256);
    a[8] -= 1;
    multiply_big_hex_mod_p256(prod, a, a);
    Bytes one_le(32, 0);
    one_le[0] = 1;
    EXPECT_EQ(to_hex(big_to_le(prod)), to_hex(one_le));

    // 2^288 - 1, every magnitude word all ones: the largest overflow word and
    // low words, where w p and then p itself must go. 2^288 - 1 =
    // (2^256 mod p)(2^32 - 1) + (2^256 - 1), each part formed without the
    // overflow word.
    for (int i = 0; i < ECC_BIG_MAG_WORDS; ++i) a[i] = 0xFFFFFFFF;
    a[ECC_BIG_SIGN_WORD] = 0;
    set_big_number_length_256(a);
    special_mod_p_256(a);
    EXPECT_EQ(a[0], 0u);
    EXPECT_LT(compare_big_hex_256(a, g_big_hex_p256), 0);

    big_hex_256_t r256, factor, low, expect;
    init_big_number_256(r256);  // 2^256 - p
    r256[0] = 1;
    set_big_number_length_256(r256);
    subtract_from_self_big_hex_256(r256, g_big_hex_p256);
    init_big_number_256(factor);
    factor[8] = 0xFFFFFFFF;
    set_big_number_length_256(factor);
    init_big_number_256(low);
    for (int i = 1; i < ECC_BIG_MAG_WORDS; ++i) low[i] = 0xFFFFFFFF;
    set_big_number_length_256(low);
    special_mod_p_256(low);
    multiply_big_hex_mod_p256(expect, r256, factor);
    add_big_hex_mod_p256(expect, expect, low);
    EXPECT_EQ(compare_big_hex_256(a, expect), 0);
}

// Stored X coordinates can be equal while the points differ: 2G scaled by
// mu = Gx / x(2G) has the stored X of G (whose Z is 1). Their sum is 3G, not
// the point at infinity; and G plus its negation, both with Z = 1, is.
TEST(EccP256, AdditionComparesProjectiveCoordinatesNotStoredOnes) {
    big_hex_256_t gx, gy;
    big_from_le(gx, hex_le(kP256Gx));
    big_from_le(gy, hex_le(kP256Gy));
    gf_jacobian_point_256_t g, two_g, scaled, sum;
    gf_affine_to_jacobian_point_copy_256(&g, gx, gy);
    gf_jacobian_point_double_256(&two_g, &g);
    big_hex_256_t x2, y2, inv, mu;
    gf_point_jacobian_to_affine_256(x2, y2, &two_g);
    big_hex_inversion_256(inv, x2);
    multiply_big_hex_mod_p256(mu, gx, inv);
    multiply_big_hex_mod_p256(scaled.x, x2, mu);
    multiply_big_hex_mod_p256(scaled.y, y2, mu);
    copy_big_hex_256(scaled.z, mu);
    ASSERT_EQ(compare_big_hex_256(scaled.x, g.x), 0);
    ASSERT_NE(compare_big_hex_256(scaled.y, g.y), 0);

    gf_jacobian_point_addition_256(&sum, &g, &scaled);
    ASSERT_FALSE(is_infinite_256(&sum));
    big_hex_256_t sx, sy;
    gf_point_jacobian_to_affine_256(sx, sy, &sum);
    Bytes three(32, 0);
    three[0] = 3;
    const Bytes expect = multiply(three, hex_le(kP256Gx), hex_le(kP256Gy));
    EXPECT_EQ(to_hex(big_to_le(sx)) + to_hex(big_to_le(sy)), to_hex(expect));

    gf_jacobian_point_256_t neg = g;
    subtract_big_hex_mod_256(neg.y, g_big_hex_p256, g.y);  // p - Gy
    gf_jacobian_point_addition_256(&sum, &g, &neg);
    EXPECT_TRUE(is_infinite_256(&sum));
    gf_jacobian_point_addition_256(&sum, &g, &g);  // equal points: the double
    gf_point_jacobian_to_affine_256(sx, sy, &sum);
    EXPECT_EQ(compare_big_hex_256(sx, x2), 0);
    EXPECT_EQ(compare_big_hex_256(sy, y2), 0);
}
