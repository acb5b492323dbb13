// Reads every byte a fuzz target was handed, so the address sanitizer sees
// a record that is shorter than it claims.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_support {

inline volatile uint8_t g_touch_sink;

inline void touch(const void *p, size_t n) {
    if (p == nullptr) return;
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= static_cast<const uint8_t *>(p)[i];
    g_touch_sink = x;
}

}  // namespace fuzz_support
