// Security PDUs on the simulated air: those of a complete method-1 pairing
// that the G node (B) starts with the T node (A) (opcodes, lengths and
// senders in air order), and the tampering rules that change one of them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sle_sim_air.h"

namespace nox_test {

inline constexpr uint16_t kRunOps[] = {0x0134, 0x0135, 0x0136, 0x0137, 0x0138, 0x0139, 0x013A, 0x0141, 0x0142};
inline constexpr uint8_t kRunLens[] = {10, 10, 70, 64, 16, 16, 16, 16, 16};
inline constexpr char kRunFrom[] = "BABAABABA";

// Rewrites bytes at offset of the next PDU op from the host at from.
inline sle::sim::Air::Tamper rewrite(const sle::sim::Address &from, uint16_t op, size_t offset,
                                     std::vector<uint8_t> bytes) {
    sle::sim::Air::Tamper t;
    t.from = from;
    t.opcode = op;
    t.kind = sle::sim::Air::Tamper::Kind::kRewrite;
    t.offset = offset;
    t.bytes = std::move(bytes);
    return t;
}

// Flips one bit at offset of the next PDU op from the host at from.
inline sle::sim::Air::Tamper flip(const sle::sim::Address &from, uint16_t op, size_t offset, uint8_t bit) {
    sle::sim::Air::Tamper t;
    t.from = from;
    t.opcode = op;
    t.kind = sle::sim::Air::Tamper::Kind::kFlipBit;
    t.offset = offset;
    t.bit = bit;
    return t;
}

}  // namespace nox_test
