// The payloads the driver's transmission commands send, made the same way
// in the driver and in the tests that check what arrives: n bytes from a
// seeded generator, and a short digest of received bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace srv_driver {

inline std::vector<uint8_t> seeded_payload(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
    }
    return b;
}

// FNV-1a of the bytes.
inline uint32_t digest(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

}  // namespace srv_driver
