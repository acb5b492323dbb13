// The security PDUs of a complete method-1 pairing that the G node (B)
// starts with the T node (A): opcodes, lengths and senders in air order.
#pragma once

#include <cstdint>

namespace nox_test {

inline constexpr uint16_t kRunOps[] = {0x0134, 0x0135, 0x0136, 0x0137, 0x0138, 0x0139, 0x013A, 0x0141, 0x0142};
inline constexpr uint8_t kRunLens[] = {10, 10, 70, 64, 16, 16, 16, 16, 16};
inline constexpr char kRunFrom[] = "BABAABABA";

}  // namespace nox_test
