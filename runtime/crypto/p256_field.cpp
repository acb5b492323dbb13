// Fast reduction modulo the P-256 prime: with c0 .. c15 the words of the
// value, it is T + 2 S1 + 2 S2 + S3 + S4 - D1 - D2 - D3 - D4, each term a
// 256-bit number made of the c words; summed word by word with a signed carry
// and brought into [0, p) by adding or subtracting p.
#include "crypto/p256_field.h"

namespace runtime::p256 {

namespace {

constexpr uint32_t kP[8] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000,
                            0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};

// r (with a signed top word) += p or -= p.
void add_p(uint32_t r[8], int64_t &top) {
    uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += uint64_t(r[i]) + kP[i];
        r[i] = uint32_t(carry);
        carry >>= 32;
    }
    top += int64_t(carry);
}

void sub_p(uint32_t r[8], int64_t &top) {
    uint32_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        const uint64_t d = uint64_t(r[i]) - kP[i] - borrow;
        r[i] = uint32_t(d);
        borrow = uint32_t(d >> 63);
    }
    top -= borrow;
}

bool below_p(const uint32_t r[8]) {
    for (int i = 7; i >= 0; --i) {
        if (r[i] != kP[i]) return r[i] < kP[i];
    }
    return false;
}

}  // namespace

void reduce512(const uint32_t in[16], uint32_t out[8]) {
    int64_t c[16];
    for (int i = 0; i < 16; ++i) c[i] = in[i];
    const int64_t w[8] = {
        c[0] + c[8] + c[9] - c[11] - c[12] - c[13] - c[14],  c[1] + c[9] + c[10] - c[12] - c[13] - c[14] - c[15],
        c[2] + c[10] + c[11] - c[13] - c[14] - c[15],        c[3] + 2 * c[11] + 2 * c[12] + c[13] - c[15] - c[8] - c[9],
        c[4] + 2 * c[12] + 2 * c[13] + c[14] - c[9] - c[10], c[5] + 2 * c[13] + 2 * c[14] + c[15] - c[10] - c[11],
        c[6] + 3 * c[14] + 2 * c[15] + c[13] - c[8] - c[9],  c[7] + 3 * c[15] + c[8] - c[10] - c[11] - c[12] - c[13],
    };
    uint32_t r[8];
    int64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        carry += w[i];
        r[i] = uint32_t(carry);
        carry >>= 32;  // arithmetic: the sum may be negative
    }
    int64_t top = carry;  // small either way
    while (top < 0) add_p(r, top);
    while (top > 0 || !below_p(r)) sub_p(r, top);
    for (int i = 0; i < 8; ++i) out[i] = r[i];
}

}  // namespace runtime::p256
