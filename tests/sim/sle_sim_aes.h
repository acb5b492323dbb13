// AES-128 block encryption for the simulated encrypt-block command (the
// runtime's one block AES).
#pragma once

#include <array>
#include <cstdint>

namespace sle::sim {

using Block = std::array<uint8_t, 16>;

// Encrypts one block; key and block in the byte order of the AES standard.
Block aes128_encrypt(const Block &key, const Block &plain);

}  // namespace sle::sim
