/*
 * Passes one 16-byte key and one 16-byte block to smp_aes128 and returns the output block.
 */
#include "sle_sim_aes.h"

#include "crypto/smp_aes_comm.h"

namespace sle::sim {

Block aes128_encrypt(const Block &key, const Block &plain) {
    Block out{};
    smp_aes128(key.data(), uint32_t(key.size()), plain.data(), uint32_t(plain.size()), out.data());
    return out;
}

}  // namespace sle::sim
