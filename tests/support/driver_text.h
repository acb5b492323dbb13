// Small pieces the host driver programs share: addresses and keys as hex
// digits, and the generator that makes a data stream both ends can check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

// n bytes as lowercase hex digits, byte 0 first.
inline std::string hex(const uint8_t *a, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", a[i]);
        s += b;
    }
    return s;
}

// Hex digits, byte 0 first, into out; false on an odd count or a non-digit.
inline bool parse_hex(const std::string &s, std::vector<uint8_t> &out) {
    if (s.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        if (sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// A xorshift generator: the same seed gives the same stream at both ends.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 11);
    }
};

}  // namespace test_support
