// The process-wide key pair of the SLE key service: computed once, by the
// first caller, whatever the number of threads asking; a failed computation
// is not kept. Each test runs in its own process, so each starts with no pair.
#include "crypto/smp_ecc_reserv.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "p256_vectors.h"
#include "scripted_random.h"

using namespace crypto_test;

namespace {

class GlobalPairTest : public ::testing::Test {
 protected:
    ScriptedRandom random_;  // each pair computation makes exactly one draw
};

// pub is priv G, computed again through the stepper.
void expect_pair_matches(const uint8_t *priv, const uint8_t *pub) {
    smp_ecc_mult_state_t state;
    smp_ecc_mult_result_t result;
    ASSERT_EQ(smp_ecc_generate_key(priv, 32, hex_le(kP256Gx).data(), hex_le(kP256Gy).data(), &state), 0);
    smp_ecc_execute_multiplication(&result, &state);
    EXPECT_EQ(to_hex(result.x, 32), to_hex(pub, 32));
    EXPECT_EQ(to_hex(result.y, 32), to_hex(pub + 32, 32));
}

}  // namespace

TEST_F(GlobalPairTest, ComputedOnFirstUseAndThenKept) {
    const uint8_t *priv = smp_ecdh_get_global_private_key();
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(ScriptedRandom::draws(), 1);
    const uint8_t *pub = smp_ecdh_get_global_public_key();
    ASSERT_NE(pub, nullptr);
    const std::string priv_hex = to_hex(priv, 32), pub_hex = to_hex(pub, 64);
    expect_pair_matches(priv, pub);
    EXPECT_EQ(smp_ecdh_public_key_check_on_curve_reserv(pub), 1);

    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(smp_ecdh_get_global_private_key(), priv);
        EXPECT_EQ(smp_ecdh_get_global_public_key(), pub);
        smp_ecdh_global_public_key_calc();  // never renews a pair that is there
    }
    EXPECT_EQ(to_hex(priv, 32), priv_hex);
    EXPECT_EQ(to_hex(pub, 64), pub_hex);
    EXPECT_EQ(ScriptedRandom::draws(), 1);
}

TEST_F(GlobalPairTest, TwoConcurrentCallersShareOneComputation) {
    std::barrier start(2);
    const uint8_t *got_pub[2] = {};
    const uint8_t *got_priv[2] = {};
    std::vector<std::thread> callers;
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&, t] {
            start.arrive_and_wait();
            // One asks for the public key first, the other for the private key.
            if (t == 0) {
                got_pub[t] = smp_ecdh_get_global_public_key();
                got_priv[t] = smp_ecdh_get_global_private_key();
            } else {
                got_priv[t] = smp_ecdh_get_global_private_key();
                got_pub[t] = smp_ecdh_get_global_public_key();
            }
        });
    }
    for (auto &c : callers) c.join();

    EXPECT_EQ(ScriptedRandom::draws(), 1) << "the pair was computed more than once";
    ASSERT_NE(got_pub[0], nullptr);
    ASSERT_NE(got_priv[0], nullptr);
    EXPECT_EQ(got_pub[0], got_pub[1]);
    EXPECT_EQ(got_priv[0], got_priv[1]);
    expect_pair_matches(got_priv[0], got_pub[0]);
}

// A private key equal to the group order is a multiple of it: its "public
// key" is the point at infinity, all zero here. Such a pair is not handed out
// and not kept; the next caller computes a good one.
TEST_F(GlobalPairTest, AFailedComputationIsNotKept) {
    ScriptedRandom::push(hex_le(kP256N));
    EXPECT_EQ(smp_ecdh_get_global_public_key(), nullptr);
    EXPECT_EQ(ScriptedRandom::draws(), 1);

    const uint8_t *pub = smp_ecdh_get_global_public_key();
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(ScriptedRandom::draws(), 2);
    const uint8_t *priv = smp_ecdh_get_global_private_key();
    ASSERT_NE(priv, nullptr);
    EXPECT_NE(to_hex(priv, 32), to_hex(hex_le(kP256N)));
    expect_pair_matches(priv, pub);
    EXPECT_EQ(ScriptedRandom::draws(), 2);
}

// The SLE key service takes the 32 random bytes as they come (the range is
// not its concern), except that an all-zero draw becomes 1.
TEST(SleKeyService, PrivateKeyIsTheDrawButNeverZero) {
    ScriptedRandom random;
    Bytes one(32, 0);
    one[0] = 1;
    const struct {
        const char *what;
        Bytes draw;
        Bytes key;
    } rows[] = {
        {"all zero becomes 1", Bytes(32, 0), one},
        {"the order is kept", hex_le(kP256N), hex_le(kP256N)},
        {"all ones are kept", Bytes(32, 0xFF), Bytes(32, 0xFF)},
        {"1 is kept", one, one},
    };
    for (const auto &r : rows) {
        ScriptedRandom::reset();
        ScriptedRandom::push(r.draw);
        Bytes key(32, 0xEE);
        smp_ecdh_private_key(key.data());
        EXPECT_EQ(to_hex(key), to_hex(r.key)) << r.what;
        EXPECT_EQ(ScriptedRandom::draws(), 1) << r.what;
    }
}
