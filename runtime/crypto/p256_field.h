// Field arithmetic shared by both P-256 engines: the fast reduction modulo
// the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1.
#pragma once

#include <cstdint>

namespace runtime::p256 {

// out = in mod p, for a 512-bit in given as sixteen words least significant
// first; out is eight words least significant first, in [0, p).
void reduce512(const uint32_t in[16], uint32_t out[8]);

}  // namespace runtime::p256
