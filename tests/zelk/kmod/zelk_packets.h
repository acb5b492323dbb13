// Packets of the SLE controller interface as the kernel module quorlan sees
// them, built byte by byte for its tests (user-space core and VM run): ACB
// data packets with their logic records, and completed-packets events.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelk_test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One logic record: u16 type, u16 body length, body.
inline Bytes record(uint16_t type, const Bytes &body) {
  return cat({{static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(body.size()),
               static_cast<uint8_t>(body.size() >> 8)},
              body});
}

// An ACB packet of a handle and boundary flag; header_len, when given, is
// what the header claims instead of the payload's length.
inline Bytes acb(uint16_t handle, uint8_t boundary, const Bytes &payload, int header_len = -1) {
  uint16_t len = header_len < 0 ? static_cast<uint16_t>(payload.size()) : static_cast<uint16_t>(header_len);
  return cat({{0xA3, static_cast<uint8_t>(handle), static_cast<uint8_t>(((handle >> 8) & 0x0F) | (boundary << 4)),
               static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)},
              payload});
}

inline Bytes completion(uint16_t handle, uint8_t count) {
  return {0xA2, 0x09, 0x00, 0x03, 0x00, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), count};
}

}  // namespace zelk_test
