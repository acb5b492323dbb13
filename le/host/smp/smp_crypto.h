// The Security Manager's key functions that the address layer needs: e, ah,
// d1, the identity roots and the device IRK, and the resolvable private
// address generators. Every value is held least significant byte first;
// each function reverses its operands around the standard-order AES.
#pragma once

#include <cstdint>

namespace le {

inline constexpr uint32_t kSmpKeyLen = 16;
inline constexpr uint32_t kSmpPrandLen = 3;

// e: out = AES-128(key, in), all three little-endian 16-byte values. out may
// be in.
void smp_aes128reverse(const uint8_t *key, uint32_t key_len, const uint8_t *in, uint8_t *out);
// ah: out[0..2] = e(irk, padding || prand) mod 2^24, out[3..5] = prand.
// Lengths other than 16, 3 and 6 leave out untouched.
void smp_calc_resolvable_private_addr(const uint8_t *irk, uint32_t irk_len, const uint8_t *prand, uint32_t prand_len,
                                      uint8_t *out, uint32_t out_len);
// d1: out = e(k, padding || r || d).
void smp_calc_d1(const uint8_t *k, uint16_t d, uint16_t r, uint8_t *out);
// ER (name "ER") or IR (name "IR"): AES-CMAC under the root key setting of
// {identity address, its type, the two characters of name}. The identity is
// the local public or static address at the time of the call.
void smp_calc_erir(uint8_t *out, const char *name);
// The device IRK: d1(IR, 1, 0). A length other than 16 leaves out untouched.
void smp_calc_irk(uint8_t *out, uint32_t out_len);

// A resolvable private address of the device IRK (out: 6 bytes).
void le_addr_resolvable_gen(uint8_t *out, uint32_t out_len);
// The same with a given IRK.
void le_secu_adv_random_addr_gen(const uint8_t *irk, uint8_t *out, uint32_t out_len);
// Whether addr (6 bytes) hashes to itself with irk.
bool smp_rpa_matches(const uint8_t *irk, const uint8_t *addr);

}  // namespace le
