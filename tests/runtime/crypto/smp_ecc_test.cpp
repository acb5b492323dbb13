// The 32-bit-word P-256 engine: published vectors, curve checks, and the
// point operations the scalar multiplication stands on.
#include "crypto/smp_ecc.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "crypto_test_util.h"
#include "p256_vectors.h"
#include "scripted_random.h"

using namespace crypto_test;

namespace {

// Exercises P-256 key generation, shared secrets and the curve check at two levels. The fixture
// tests work inside the engine: they fill the shared work area behind s_pubkey_mpint_par and
// s_pubkey_affine_par, run point operations on it and compare the results as hex text. The entry
// tests pass plain byte buffers to the smp_ecdh functions and need no fixture, because those calls
// set up and free the area themselves. Numbers cross between the two forms as 32 little-endian
// bytes, with x before y in a public key.
void load_le(mp_int_t out, const Bytes &le) {
    for (int i = 0; i < MP_INT_WORDS; ++i) out[i] = 0;
    // The OR builds each word up byte by byte, so it relies on the clearing above. Byte 5, for
    // example, lands in word 1 shifted left by 8.
    for (size_t i = 0; i < 32; ++i) out[i / 4] |= uint32_t(le[i]) << (8 * (i % 4));
}

// Inverse of load_le. It reads just the low eight words, so anything held above 256 bits would not
// show in a comparison.
Bytes store_le(const mp_int_t v) {
    Bytes out(32);
    for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(v[i / 4] >> (8 * (i % 4)));
    return out;
}

// Each test owns the work area for its length, as a key service would.
class SmpEccTest : public ::testing::Test {
 protected:
    // A failed assertion here keeps the test body from running, so no test touches the work area
    // pointers before the area exists.
    void SetUp() override { ASSERT_EQ(mp_var_init(), 0); }
    void TearDown() override { mp_var_free(); }

    // d P in affine form, through the building blocks.
    ec_affine_t mult_affine(const mp_int_t k, const ec_point_t &p) {
        // The point and the scalar are copied first, so the caller's values stay intact whatever
        // ec_mult does to its arguments.
        ec_point_t in = p, out;
        mp_int_t kk;
        mp_set(kk, k);
        ec_mult(&out, kk, &in);
        ec_affine_t a;
        // The same point has many projective forms that differ in z. Converting to affine gives
        // one x and y, which can be compared directly.
        ec_affinify(&a, &out);
        return a;
    }
};

TEST_F(SmpEccTest, PublishedVectorsThroughTheBuildingBlocks) {
    for (const auto &v : kEcdhVectors) {
        // The scalar is placed in its slot of the shared area rather than in a local. It serves
        // both calls below, so the second check also depends on mp_pubkey leaving it unchanged.
        uint32_t *d = s_pubkey_mpint_par[MP_VAR_PRIVATE_KEY];
        load_le(d, hex_le(v.d));
        // The 0xEE fill makes bytes that were not written show up as a mismatch.
        Bytes pub(64, 0xEE);
        mp_pubkey(d, pub.data());
        EXPECT_EQ(to_hex(pub), to_hex(pub_le(v.qx, v.qy))) << v.name;

        load_le(s_pubkey_affine_par->x, hex_le(v.peer_x));
        load_le(s_pubkey_affine_par->y, hex_le(v.peer_y));
        uint32_t *result = s_pubkey_mpint_par[MP_VAR_RESULT];
        mp_dhkey(d, s_pubkey_affine_par, result);
        EXPECT_EQ(to_hex(store_le(result)), to_hex(hex_le(v.z))) << v.name;
    }
}

TEST_F(SmpEccTest, ScalarOneGivesThePointAndTwoItsDouble) {
    ec_point_t g;
    mp_g256(&g);
    mp_int_t k;
    mp_set2(k, 1);
    ec_affine_t a = mult_affine(k, g);
    EXPECT_EQ(to_hex(store_le(a.x)), to_hex(hex_le(kP256Gx)));
    EXPECT_EQ(to_hex(store_le(a.y)), to_hex(hex_le(kP256Gy)));

    mp_set2(k, 2);
    a = mult_affine(k, g);
    ec_point_t dbl;
    // Doubling by its own formula gives an independent answer for k = 2. Both sides are made
    // affine before they are compared.
    ec_double(&dbl, &g);
    ec_affine_t b;
    ec_affinify(&b, &dbl);
    EXPECT_EQ(to_hex(store_le(a.x)), to_hex(store_le(b.x)));
    EXPECT_EQ(to_hex(store_le(a.y)), to_hex(store_le(b.y)));

    // Adding a point to itself goes through the doubling path.
    ec_point_t sum;
    ec_full_add(&sum, &g, &g);
    ec_affinify(&b, &sum);
    EXPECT_EQ(to_hex(store_le(a.x)), to_hex(store_le(b.x)));

    mp_set2(k, 0);
    ec_point_t inf;
    ec_mult(&inf, k, &g);
    // Infinity is recognised by z = 0. It has no affine form, so z is checked on the raw result
    // without ec_affinify.
    EXPECT_EQ(mp_cmp2(inf.z, 0), 0);
}

TEST_F(SmpEccTest, APointPlusItsNegationIsInfinity) {
    ec_point_t g, two_g, out;
    mp_g256(&g);
    ec_double(&two_g, &g);  // a point with Z != 1 as well
    for (const ec_point_t *p : {&g, &two_g}) {
        // The expected result is exactly (1, 1, 0), not just some triple with z = 0.
        ec_full_sub(&out, p, p);
        EXPECT_EQ(mp_cmp2(out.z, 0), 0);
        EXPECT_EQ(mp_cmp2(out.x, 1), 0);
        EXPECT_EQ(mp_cmp2(out.y, 1), 0);
    }
    // Infinity is the neutral element on either side.
    ec_full_sub(&out, &g, &g);
    ec_point_t back;
    ec_full_add(&back, &out, &two_g);
    // The raw coordinates can be compared without ec_affinify because adding infinity is expected
    // to hand back the other operand as it was, z included.
    EXPECT_EQ(to_hex(store_le(back.x)), to_hex(store_le(two_g.x)));
    ec_full_add(&back, &two_g, &out);
    EXPECT_EQ(to_hex(store_le(back.y)), to_hex(store_le(two_g.y)));
}

TEST_F(SmpEccTest, InverseModP) {
    std::mt19937 rng(7);
    mp_int_t p, a, inv, prod, one;
    mp_p256(p);
    mp_set2(one, 1);
    for (int i = 0; i < 50; ++i) {
        // Clears the whole number first, since the random fill below covers just the low eight
        // words.
        mp_set2(a, 0);
        for (int w = 0; w < 8; ++w) a[w] = rng();
        // Inputs must be reduced. Since p lies just below 2^256, a random value is skipped about
        // once in 2^32 draws.
        if (mp_cmp_inner(a, p) >= 0) continue;
        mp_mod_inv(inv, a);
        mp_mul(prod, a, inv);
        EXPECT_EQ(mp_cmp_inner(prod, one), 0);
    }
    // p - 1 is its own inverse; 0 has none and is answered with 0, not a hang.
    mp_set(a, p);
    // The lowest word of p is 0xffffffff, so subtracting 1 needs no borrow. The result stands for
    // -1, and (-1)(-1) = 1.
    a[0] -= 1;
    mp_mod_inv(inv, a);
    EXPECT_EQ(mp_cmp_inner(inv, a), 0);
    mp_set2(a, 0);
    mp_mod_inv(inv, a);
    EXPECT_EQ(mp_cmp2(inv, 0), 0);
}

}  // namespace

// The entry functions bracket their own work area: no fixture.
TEST(SmpEccEntry, PublishedDhKeysAndBothSidesAgree) {
    for (const auto &v : kEcdhVectors) {
        Bytes dh(32, 0xEE);
        // The temporary byte vectors live until the end of this statement, so their data pointers
        // stay valid for the whole call.
        smp_ecdh_dh_key(hex_le(v.d).data(), pub_le(v.peer_x, v.peer_y).data(), dh.data());
        EXPECT_EQ(to_hex(dh), to_hex(hex_le(v.z))) << v.name;
    }
    // Fresh random keys have no known answer, so the check is agreement: a(bG) and b(aG) are the
    // same point. The last comparison would catch a random source that repeats itself.
    for (int i = 0; i < 4; ++i) {
        uint8_t a_priv[32], a_pub[64], b_priv[32], b_pub[64], ab[32], ba[32];
        smp_ecdh_public_key(a_priv, a_pub);
        smp_ecdh_public_key(b_priv, b_pub);
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve(a_pub), 1);
        smp_ecdh_dh_key(a_priv, b_pub, ab);
        smp_ecdh_dh_key(b_priv, a_pub, ba);
        EXPECT_EQ(to_hex(ab, 32), to_hex(ba, 32));
        EXPECT_NE(to_hex(a_priv, 32), to_hex(b_priv, 32));
    }
    EXPECT_EQ(s_pubkey_mpint_par, nullptr);  // every entry freed its area
}

TEST(SmpEccEntry, CurveCheckTable) {
    const Bytes g = pub_le(kP256Gx, kP256Gy);
    Bytes g_y_plus_1 = g;
    g_y_plus_1[32] += 1;  // Gy ends in 0xf5: no carry
    Bytes g_y_bit = g;
    // Byte 63 is the top byte of y. The flip turns 0x4f into 0x4e, so y stays below p and it is
    // the curve equation that fails, not the range check.
    g_y_bit[63] ^= 0x01;
    struct Row {
        const char *name;
        Bytes key;
        uint8_t on_curve;
    } rows[] = {
        {"G", g, 1},
        {"bluetooth A", pub_le(kEcdhVectors[0].qx, kEcdhVectors[0].qy), 1},
        {"(0, 0)", Bytes(64, 0), 0},
        {"G with y + 1", g_y_plus_1, 0},
        {"G with a bit of y flipped", g_y_bit, 0},
        {"(0, sqrt b)", pub_le("00", kP256SqrtB), 1},
        {"(p, sqrt b): on the curve modulo p, x not below p", pub_le(kP256P, kP256SqrtB), 0},
        {"(Gx, y = p)", pub_le(kP256Gx, kP256P), 0},
        {"all ones", Bytes(64, 0xFF), 0},
        {"(Gx, 0)", pub_le(kP256Gx, "00"), 0},
    };
    // (0, sqrt b) and (p, sqrt b) satisfy the same equation modulo p. As the first is accepted,
    // the second can be turned down for its range alone.
    for (const auto &r : rows) {
        EXPECT_EQ(smp_ecdh_public_key_check_on_curve(r.key.data()), r.on_curve) << r.name;
    }
}

// The private key lies in 1 .. n - 1: a draw of 0, or of n and above, is
// drawn again. (n - 1) G is -G, that is (Gx, p - Gy).
TEST(SmpEccEntry, PrivateKeyIsDrawnAgainUntilItLiesBelowTheOrder) {
    ScriptedRandom random;
    auto scalar = [](const char *hex_text) {
        Bytes b = hex_le(hex_text);
        // Padding goes at the end, which is the most significant side in little-endian order, so
        // "01" stays 1 when widened to 32 bytes.
        b.resize(32);
        return b;
    };
    const Bytes zero(32, 0), one = scalar("01"), n = hex_le(kP256N), all_ones(32, 0xFF);
    const Bytes n_minus_1 = scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
    const Bytes n_plus_1 = scalar("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632552");
    const Bytes g = pub_le(kP256Gx, kP256Gy);
    const Bytes minus_g = pub_le(kP256Gx, "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
    const struct {
        const char *what;
        std::vector<Bytes> draws;
        Bytes priv;
        Bytes pub;
    } rows[] = {
        {"1 at once", {one}, one, g},
        {"n - 1 at once", {n_minus_1}, n_minus_1, minus_g},
        {"0 is drawn again", {zero, one}, one, g},
        {"n is drawn again", {n, one}, one, g},
        {"above n is drawn again, twice", {n_plus_1, all_ones, n_minus_1}, n_minus_1, minus_g},
        {"0 after n", {n, zero, n_minus_1}, n_minus_1, minus_g},
    };
    for (const auto &r : rows) {
        // The draw count is compared row by row, so it has to start from zero each time.
        ScriptedRandom::reset();
        for (const Bytes &d : r.draws) ScriptedRandom::push(d);
        Bytes priv(32, 0xEE), pub(64, 0xEE);
        smp_ecdh_public_key(priv.data(), pub.data());
        EXPECT_EQ(to_hex(priv), to_hex(r.priv)) << r.what;
        EXPECT_EQ(to_hex(pub), to_hex(r.pub)) << r.what;
        // The count shows that each rejected draw was followed by exactly one new one and that
        // nothing was drawn after the accepted value. The row n + 1, all ones, n - 1 takes three.
        EXPECT_EQ(ScriptedRandom::draws(), int(r.draws.size())) << r.what;
    }
}
