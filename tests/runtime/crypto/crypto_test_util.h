// Helpers shared by the crypto tests: hex text to bytes and back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<uint8_t>;

// "2b7e 1516" -> {0x2b, 0x7e, 0x15, 0x16}; blanks are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// The same bytes, least significant first (published values are written most
// significant first; the protocol code holds them the other way round).
inline Bytes hex_le(std::string_view text) {
    Bytes out = hex(text);
    std::reverse(out.begin(), out.end());
    return out;
}

// A public key as the interfaces take it: x then y, each 32 bytes least
// significant first ("00" is a zero coordinate).
inline Bytes pub_le(std::string_view x, std::string_view y) {
    Bytes out = hex_le(x);
    out.resize(32);
    Bytes yb = hex_le(y);
    yb.resize(32);
    out.insert(out.end(), yb.begin(), yb.end());
    return out;
}

inline Bytes reversed(Bytes b) {
    std::reverse(b.begin(), b.end());
    return b;
}

inline std::string to_hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

}  // namespace crypto_test
