// The process-wide key pair of the SLE key service: computed once, by the
// first caller, whatever the number of threads asking; a failed computation
// is not kept. Each test runs in its own process, so each starts with no pair.
#include "crypto/smp_ecc_reserv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "os/bth_hw.h"
#include "crypto_test_util.h"
#include "p256_vectors.h"

using namespace crypto_test;

namespace {

// The SLE controller's random source, as the transport adapter registers it.
// Counts the random requests: each pair computation makes exactly one.
struct ScriptedRandom {
    static std::atomic<int> requests;
    static std::atomic<bool> first_gives_order;  // the first request answers n

    static int file_handle() { return 5; }
    static uint32_t ioctl(uint32_t request, void *arg) {
        if (request != BTH_RANDOM_IOCTL) return 1;
        const int n = requests.fetch_add(1);
        auto *area = static_cast<uint8_t *>(arg);
        if (n == 0 && first_gives_order.load()) {
            const Bytes order = hex_le(kP256N);
            std::memcpy(area, order.data(), 32);
            return 0;
        }
        thread_local std::mt19937 rng(std::random_device{}());
        for (int i = 0; i < 32; ++i) area[i] = uint8_t(rng());
        return 0;
    }
    static uint32_t send(const uint8_t *, uint16_t) { return 0; }
};
std::atomic<int> ScriptedRandom::requests{0};
std::atomic<bool> ScriptedRandom::first_gives_order{false};

const bth_sle_adapter_ops_t kAdapter = {ScriptedRandom::file_handle, ScriptedRandom::ioctl, ScriptedRandom::send};

class GlobalPairTest : public ::testing::Test {
 protected:
    void SetUp() override { bth_register_sle_adapter(&kAdapter); }
    void TearDown() override { bth_register_sle_adapter(nullptr); }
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
    EXPECT_EQ(ScriptedRandom::requests.load(), 1);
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
    EXPECT_EQ(ScriptedRandom::requests.load(), 1);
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

    EXPECT_EQ(ScriptedRandom::requests.load(), 1) << "the pair was computed more than once";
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
    ScriptedRandom::first_gives_order = true;
    EXPECT_EQ(smp_ecdh_get_global_public_key(), nullptr);
    EXPECT_EQ(ScriptedRandom::requests.load(), 1);

    const uint8_t *pub = smp_ecdh_get_global_public_key();
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(ScriptedRandom::requests.load(), 2);
    const uint8_t *priv = smp_ecdh_get_global_private_key();
    ASSERT_NE(priv, nullptr);
    EXPECT_NE(to_hex(priv, 32), to_hex(hex_le(kP256N)));
    expect_pair_matches(priv, pub);
    EXPECT_EQ(ScriptedRandom::requests.load(), 2);
}
