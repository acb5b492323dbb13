// Arbitrary 64-byte peer public keys through both curve checks and, when a
// check accepts the key, the DH key computation of that engine.
//
// Input: one mode byte, then the key material (zero-filled when short, so
// that short inputs reach every path too), then an optional 32-byte private
// key (the Bluetooth sample key A when absent).
//   mode bit 0 clear: the next 64 bytes are the peer key as it arrives;
//   mode bit 0 set: the next 32 bytes are a scalar k, the peer key is k G
//     (made by the word engine), and mode bits 1-7 name one bit of it to
//     flip when non-zero, so that keys on and next to the curve are reached.
// Both checks must agree, except that the big-number engine's check also
// refuses a coordinate that is all zero; wherever both accept, both DH keys
// must be equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/smp_ecc.h"
#include "crypto/smp_ecc_reserv.h"

namespace {

// Bluetooth sample data, private key A, least significant byte first.
const uint8_t kDefaultPriv[32] = {0xbd, 0x1a, 0x3c, 0xcd, 0xa6, 0xb8, 0x99, 0x58, 0x99, 0xb7, 0x40,
                                  0xeb, 0x7b, 0x60, 0xff, 0x4a, 0x50, 0x3f, 0x10, 0xd2, 0xe3, 0xb3,
                                  0xc9, 0x74, 0x38, 0x5f, 0xc5, 0xa3, 0xd4, 0xf6, 0x49, 0x3f};

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// k G through the word engine's building blocks (the work area is ours for
// the call: the fuzzer runs one input at a time).
bool scalar_point(const uint8_t k[32], uint8_t out[64]) {
    if (mp_var_init() != 0) return false;
    uint32_t *d = s_pubkey_mpint_par[MP_VAR_PRIVATE_KEY];
    for (int i = 0; i < MP_INT_WORDS; ++i) d[i] = 0;
    for (int i = 0; i < 32; ++i) d[i / 4] |= uint32_t(k[i]) << (8 * (i % 4));
    mp_pubkey(d, out);
    mp_var_free();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;

    uint8_t peer[64] = {};
    size_t used;
    if ((mode & 1) == 0) {
        used = 64;
        std::memcpy(peer, data, size < used ? size : used);
    } else {
        used = 32;
        uint8_t k[32] = {};
        std::memcpy(k, data, size < used ? size : used);
        if (!scalar_point(k, peer)) return 0;
        const unsigned flip = mode >> 1;  // 1 .. 127: a bit among the first 127
        if (flip != 0) peer[flip / 8] ^= uint8_t(1u << (flip % 8));
    }
    const uint8_t *priv = size >= used + 32 ? data + used : kDefaultPriv;

    const uint8_t le_ok = smp_ecdh_public_key_check_on_curve(peer);
    const uint8_t sle_ok = smp_ecdh_public_key_check_on_curve_reserv(peer);
    if (le_ok > 1 || sle_ok > 1) std::abort();
    if (le_ok != sle_ok) {
        // Only a key with an all-zero coordinate may split the two checks, and
        // only towards the big-number engine refusing it.
        const bool zero_coordinate = all_zero(peer, 32) || all_zero(peer + 32, 32);
        if (!(zero_coordinate && le_ok == 1 && sle_ok == 0)) std::abort();
    }

    uint8_t dh_le[32], dh_sle[32];
    if (le_ok) smp_ecdh_dh_key(priv, peer, dh_le);
    if (sle_ok) smp_ecdh_dh_key_reserv(priv, peer, dh_sle);
    if (le_ok && sle_ok && std::memcmp(dh_le, dh_sle, 32) != 0) std::abort();
    return 0;
}
