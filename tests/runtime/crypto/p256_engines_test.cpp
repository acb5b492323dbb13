// The two P-256 engines against each other: random key pairs made by one
// engine give the same public key through the other, and the DH key agrees
// from both sides, each side on a different engine. 1000 pairs in ten shards
// (each shard is its own process, so they run side by side). Under
// ThreadSanitizer, which finds nothing in this single-threaded arithmetic and
// slows it tenfold, each shard takes 10 pairs: the other builds take them all.
#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "p256_vectors.h"
#include "crypto/smp_ecc.h"
#include "crypto/smp_ecc_reserv.h"

using namespace crypto_test;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
constexpr bool kThreadSanitizer = __has_feature(thread_sanitizer);
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr int kShards = 10;
constexpr int kPairsPerShard = kThreadSanitizer ? 10 : 100;

// priv G through the word engine's building blocks.
Bytes word_engine_pub(const uint8_t priv[32]) {
    Bytes pub(64);
    EXPECT_EQ(mp_var_init(), 0);
    uint32_t *d = s_pubkey_mpint_par[MP_VAR_PRIVATE_KEY];
    for (int i = 0; i < MP_INT_WORDS; ++i) d[i] = 0;
    for (int i = 0; i < 32; ++i) d[i / 4] |= uint32_t(priv[i]) << (8 * (i % 4));
    mp_pubkey(d, pub.data());
    mp_var_free();
    return pub;
}

// priv G through the big-number engine's stepper.
Bytes big_number_engine_pub(const uint8_t priv[32]) {
    smp_ecc_mult_state_t state;
    smp_ecc_mult_result_t result;
    EXPECT_EQ(smp_ecc_generate_key(priv, 32, hex_le(kP256Gx).data(), hex_le(kP256Gy).data(), &state), 0);
    smp_ecc_execute_multiplication(&result, &state);
    Bytes pub(64);
    for (int i = 0; i < 32; ++i) {
        pub[size_t(i)] = result.x[i];
        pub[size_t(32 + i)] = result.y[i];
    }
    return pub;
}

class P256Engines : public ::testing::TestWithParam<int> {};

TEST_P(P256Engines, RandomPairsAgreeAcrossEnginesAndSides) {
    for (int i = 0; i < kPairsPerShard; ++i) {
        uint8_t a_priv[32], a_pub[64], b_priv[32], b_pub[64];
        smp_ecdh_public_key(a_priv, a_pub);         // A on the word engine
        smp_ecdh_public_key_reserv(b_priv, b_pub);  // B on the big-number engine

        ASSERT_EQ(to_hex(big_number_engine_pub(a_priv)), to_hex(a_pub, 64)) << "A " << to_hex(a_priv, 32);
        ASSERT_EQ(to_hex(word_engine_pub(b_priv)), to_hex(b_pub, 64)) << "B " << to_hex(b_priv, 32);
        ASSERT_EQ(smp_ecdh_public_key_check_on_curve(b_pub), 1);
        ASSERT_EQ(smp_ecdh_public_key_check_on_curve_reserv(a_pub), 1);

        uint8_t ab[32], ba[32];
        smp_ecdh_dh_key(a_priv, b_pub, ab);
        smp_ecdh_dh_key_reserv(b_priv, a_pub, ba);
        ASSERT_EQ(to_hex(ab, 32), to_hex(ba, 32)) << "A " << to_hex(a_priv, 32) << " B " << to_hex(b_priv, 32);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, P256Engines, ::testing::Range(0, kShards));

}  // namespace

// Private keys that are no valid key (0, the order n) give the point at
// infinity, whose x both engines give as zero, and return; n + 1 acts as 1.
TEST(P256EnginesDegenerate, ScalarsAtAndAroundTheOrder) {
    const Bytes peer = pub_le(kEcdhVectors[2].peer_x, kEcdhVectors[2].peer_y);
    Bytes n_plus_1 = hex_le(kP256N);
    n_plus_1[0] += 1;  // n ends in 0x51: no carry
    struct Row {
        const char *name;
        Bytes priv;
        Bytes dh;
    } rows[] = {
        {"zero", Bytes(32, 0), Bytes(32, 0)},
        {"n", hex_le(kP256N), Bytes(32, 0)},
        {"n + 1", n_plus_1, Bytes(peer.begin(), peer.begin() + 32)},
    };
    for (const auto &r : rows) {
        Bytes word(32, 0xEE), big(32, 0xEE);
        smp_ecdh_dh_key(r.priv.data(), peer.data(), word.data());
        smp_ecdh_dh_key_reserv(r.priv.data(), peer.data(), big.data());
        EXPECT_EQ(to_hex(word), to_hex(r.dh)) << r.name;
        EXPECT_EQ(to_hex(big), to_hex(r.dh)) << r.name;
    }
}
