// The SLE key service: key pairs, DH keys and the curve check over the
// big-number engine, and the process-wide key pair.
#include "crypto/smp_ecc_reserv.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "bounds_checked.h"
#include "os/btos.h"
#include "crypto/smp_aes_comm.h"

namespace {

// 32 little-endian bytes of a value given as eight words, least significant
// word first.
constexpr std::array<uint8_t, 32> le_bytes(const std::array<uint32_t, 8> &w) {
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(w[i / 4] >> (8 * (i % 4)));
    return out;
}

constexpr std::array<uint8_t, 32> g_smp_base_point_x_256 =
    le_bytes({0xD898C296, 0xF4A13945, 0x2DEB33A0, 0x77037D81, 0x63A440F2, 0xF8BCE6E5, 0xE12C4247, 0x6B17D1F2});
constexpr std::array<uint8_t, 32> g_smp_base_point_y_256 =
    le_bytes({0x37BF51F5, 0xCBB64068, 0x6B315ECE, 0x2BCE3357, 0x7C0F9E16, 0x8EE7EB4A, 0xFE1A7F9B, 0x4FE342E2});

constexpr uint32_t kScalarWords = ECC_BIG_MAG_WORDS;
constexpr uint32_t kWordBits = 32;

// Multiplication records hold scalars (private keys): wiped before release.
template <typename T>
struct WipeFree {
    void operator()(T *p) const {
        memset_s(p, sizeof(T), 0, sizeof(T));
        btos_free(p);
    }
};
template <typename T>
using BtosRecord = std::unique_ptr<T, WipeFree<T>>;

template <typename T>
BtosRecord<T> new_record() {
    return BtosRecord<T>(static_cast<T *>(btos_new(sizeof(T))));
}

template <typename T>
void wipe(T &v) {
    memset_s(&v, sizeof(v), 0, sizeof(v));
}

// The process-wide pair. The state only ever moves to 2 once, after the keys
// are in place (release); readers that see 2 (acquire) read keys that never
// change again. The lock serialises the computation itself, so a second
// caller waits for the first one's pair instead of making its own.
std::mutex g_ecdh_pair_lock;
std::atomic<uint8_t> g_ecdh_ecc_calc_state{0};  // 0 not computed, 1 being computed, 2 ready
uint8_t g_ecdh_private_key[32];
uint8_t g_ecdh_public_key[64];

// Runs with g_ecdh_pair_lock held.
void compute_global_pair_locked() {
    if (g_ecdh_ecc_calc_state.load(std::memory_order_relaxed) == 2) return;
    g_ecdh_ecc_calc_state.store(1, std::memory_order_relaxed);
    std::array<uint8_t, 32> priv{};
    std::array<uint8_t, 64> pub{};
    smp_ecdh_public_key_reserv(priv.data(), pub.data());
    // A pair that could not be made (no memory) or that is degenerate (a
    // private key that is a multiple of the order gives no point) is not kept.
    const bool valid = array_non_zero(priv.data(), uint32_t(priv.size())) &&
                       smp_ecdh_public_key_check_on_curve_reserv(pub.data()) == 1;
    if (valid) {
        memcpy_s(g_ecdh_private_key, sizeof(g_ecdh_private_key), priv.data(), priv.size());
        memcpy_s(g_ecdh_public_key, sizeof(g_ecdh_public_key), pub.data(), pub.size());
    }
    wipe(priv);
    g_ecdh_ecc_calc_state.store(valid ? 2 : 0, std::memory_order_release);
}

bool global_pair_ready() { return g_ecdh_ecc_calc_state.load(std::memory_order_acquire) == 2; }

}  // namespace

extern "C" {

void smp_ecdh_private_key(uint8_t key[32]) {
    smp_rand(key, 256);
    if (!array_non_zero(key, 32)) key[0] = 1;
}

void smp_ecdh_public_key_reserv(uint8_t priv[32], uint8_t pub[64]) {
    auto state = new_record<smp_ecc_mult_state_t>();
    auto result = new_record<smp_ecc_mult_result_t>();
    if (!state || !result) return;
    smp_ecdh_private_key(priv);
    if (smp_ecc_generate_key(priv, ECC_P256_FIELD_LEN, g_smp_base_point_x_256.data(), g_smp_base_point_y_256.data(),
                             state.get()) != 0)
        return;
    smp_ecc_execute_multiplication(result.get(), state.get());
    memcpy_s(pub, 32, result->x, sizeof(result->x));
    memcpy_s(pub + 32, 32, result->y, sizeof(result->y));
}

void smp_ecdh_dh_key_reserv(const uint8_t priv[32], const uint8_t peer[64], uint8_t dh[32]) {
    if (!peer || !dh) return;
    auto state = new_record<smp_ecc_mult_state_t>();
    auto result = new_record<smp_ecc_mult_result_t>();
    if (!state || !result) return;
    if (smp_ecc_generate_key(priv, ECC_P256_FIELD_LEN, peer, peer + 32, state.get()) != 0) return;
    smp_ecc_execute_multiplication(result.get(), state.get());
    memcpy_s(dh, 32, result->x, sizeof(result->x));
}

uint8_t smp_ecdh_public_key_check_on_curve_reserv(const uint8_t pub[64]) {
    if (!pub) return 0;
    return ecc_p256_public_key_check_valid(pub, pub + 32);
}

void smp_ecdh_global_public_key_calc(void) {
    std::lock_guard<std::mutex> guard(g_ecdh_pair_lock);
    compute_global_pair_locked();
}

void smp_ecdh_ecc_calc_check(void) {
    if (global_pair_ready()) return;
    smp_ecdh_global_public_key_calc();
}

const uint8_t *smp_ecdh_get_global_private_key(void) {
    smp_ecdh_ecc_calc_check();
    return global_pair_ready() ? g_ecdh_private_key : nullptr;
}

const uint8_t *smp_ecdh_get_global_public_key(void) {
    smp_ecdh_ecc_calc_check();
    return global_pair_ready() ? g_ecdh_public_key : nullptr;
}

int smp_ecc_generate_key(const uint8_t k[32], uint8_t field_len, const uint8_t x[32], const uint8_t y[32],
                         smp_ecc_mult_state_t *state) {
    if (!state) return -1;
    big_hex_256_t px, py;
    if (copy_key_to_ecc(state->k, px, py, k, x, y) != 0) return -1;
    gf_affine_to_jacobian_point_copy_256(&state->s, px, py);
    gf_setup_jacobian_infinity_point256(&state->r);
    state->current_word = 0;
    state->bits_left = 0;
    state->words_left = kScalarWords;
    state->field_len = field_len;
    return 0;
}

// One bit, least significant first: R += S for a one bit, then S = 2S.
void smp_ecc_point_multiplication_uint8_256(smp_ecc_mult_state_t *state) {
    if (state->words_left == 0) return;
    if (state->bits_left == 0) {
        state->current_word = state->k[state->words_left - 1];
        state->bits_left = kWordBits;
    }
    if (state->current_word & 1u) gf_jacobian_point_addition_256(&state->r, &state->r, &state->s);
    gf_jacobian_point_double_256(&state->s, &state->s);
    state->current_word >>= 1;
    if (--state->bits_left == 0) --state->words_left;
}

void smp_ecc_execute_multiplication(smp_ecc_mult_result_t *result, smp_ecc_mult_state_t *state) {
    while (state->words_left > 0) smp_ecc_point_multiplication_uint8_256(state);
    big_hex_256_t x, y;
    gf_point_jacobian_to_affine_256(x, y, &state->r);
    change_msb_key_to_lsb(result->x, x);
    change_msb_key_to_lsb(result->y, y);
    change_msb_key_to_lsb(result->k, state->k);
    result->field_len = state->field_len;
}

}  // extern "C"
