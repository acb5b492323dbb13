#include "sle_sim_aes.h"

namespace sle::sim {
namespace {

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00)); }

constexpr uint8_t mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// The S-box from its definition: the multiplicative inverse in GF(2^8)
// followed by the affine map.
constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) {
    uint8_t inv = 0;
    for (int j = 1; j < 256 && i; ++j)
      if (mul(uint8_t(i), uint8_t(j)) == 1) inv = uint8_t(j);
    uint8_t x = inv, y = inv;
    for (int k = 0; k < 4; ++k) {
      y = uint8_t((y << 1) | (y >> 7));
      x ^= y;
    }
    s[i] = uint8_t(x ^ 0x63);
  }
  return s;
}

constexpr auto kSbox = make_sbox();

}  // namespace

Block aes128_encrypt(const Block &key, const Block &plain) {
  std::array<uint8_t, 176> w{};
  for (int i = 0; i < 16; ++i) w[i] = key[i];
  uint8_t rcon = 1;
  for (int i = 16; i < 176; i += 4) {
    uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
    if (i % 16 == 0) {
      uint8_t first = t[0];
      t[0] = uint8_t(kSbox[t[1]] ^ rcon);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[first];
      rcon = xtime(rcon);
    }
    for (int k = 0; k < 4; ++k) w[i + k] = uint8_t(w[i - 16 + k] ^ t[k]);
  }
  Block s = plain;
  for (int i = 0; i < 16; ++i) s[i] ^= w[i];
  for (int round = 1; round <= 10; ++round) {
    Block t;
    // SubBytes and ShiftRows; the state is column-major.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[c * 4 + r] = kSbox[s[((c + r) % 4) * 4 + r]];
    if (round != 10) {
      for (int c = 0; c < 4; ++c) {
        uint8_t *col = &t[c * 4];
        uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        col[0] = uint8_t(mul(a0, 2) ^ mul(a1, 3) ^ a2 ^ a3);
        col[1] = uint8_t(a0 ^ mul(a1, 2) ^ mul(a2, 3) ^ a3);
        col[2] = uint8_t(a0 ^ a1 ^ mul(a2, 2) ^ mul(a3, 3));
        col[3] = uint8_t(mul(a0, 3) ^ a1 ^ a2 ^ mul(a3, 2));
      }
    }
    for (int i = 0; i < 16; ++i) s[i] = uint8_t(t[i] ^ w[round * 16 + i]);
  }
  return s;
}

}  // namespace sle::sim
