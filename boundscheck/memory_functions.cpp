// memcpy_s, memset_s, memmove_s and their alternative entry points.
#include <cstdint>
#include <cstring>

#include "bounds_checked.h"
#include "small_copy.h"

// The exported memcpy_s is defined here, not the header's inline call.
#undef memcpy_s

namespace boundscheck {
namespace {

constexpr size_t kMax = BT_SECUREC_MAX_SIZE;

// The fill must happen even when the destination is never read again: memset
// is reached through a pointer the compiler cannot see through.
using MemsetFn = void *(*)(void *, int, size_t);
MemsetFn volatile g_memset = std::memset;

void fill(void *dest, int c, size_t n) { g_memset(dest, c, n); }

bool disjoint(const void *dest, const void *src, size_t n) {
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    if (s < d) return d - s >= n;  // differences: no wrap-around near the top
    if (d < s) return s - d >= n;
    return false;
}

bool aligned8(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 7u) == 0; }

constexpr unsigned char kZeros[32] = {};
constexpr unsigned char kOnes[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Fills of at most 32 bytes: an aligned 0 or 255 comes from a constant
// block, any other value from a block built here.
void small_fill(void *dest, int c, size_t n) {
    const unsigned char *block;
    unsigned char built[32];
    if (aligned8(dest) && c == 0) {
        block = kZeros;
    } else if (aligned8(dest) && c == 255) {
        block = kOnes;
    } else {
        __builtin_memset(built, c, sizeof built);
        block = built;
    }
    small_copy<32>(dest, block, n);
    // As for memset: the stores stay even if the caller never reads them.
    __asm__ __volatile__("" : : "r"(dest) : "memory");
}

// Reached only when the combined success test of memcpy_s failed.
int memcpy_classify(void *dest, size_t destMax, const void *src, size_t count) {
    if (destMax == 0 || destMax > kMax) return BT_ERANGE;
    if (dest == nullptr) return BT_EINVAL;
    if (src == nullptr) {
        fill(dest, 0, destMax);
        return BT_EINVAL_AND_RESET;
    }
    if (count > destMax) {
        fill(dest, 0, destMax);
        return BT_ERANGE_AND_RESET;
    }
    if (count > 0 && dest != src && !disjoint(dest, src, count)) {
        fill(dest, 0, destMax);
        return BT_EOVERLAP_AND_RESET;
    }
    return BT_EOK;  // count 0, or dest equal to src: nothing to do
}

int memset_classify(void *dest, size_t destMax, int c, size_t count) {
    if (destMax == 0 || destMax > kMax) return BT_ERANGE;
    if (dest == nullptr) return BT_EINVAL;
    if (count > destMax) {
        fill(dest, c, destMax);
        return BT_ERANGE_AND_RESET;
    }
    return BT_EOK;
}

bool copy_ok(void *dest, const void *src, size_t destMax, size_t count, bool check_limit) {
    return count <= destMax && dest != nullptr && src != nullptr && (!check_limit || destMax <= kMax) && count > 0 &&
           disjoint(dest, src, count);
}

// The Opt entry points: small copies inline, larger ones through memcpy.
int opt_copy(void *dest, size_t destMax, const void *src, size_t count, bool check_limit) {
    if (!copy_ok(dest, src, destMax, count, check_limit)) return memcpy_classify(dest, destMax, src, count);
    if (count <= 64) {
        small_copy<64>(dest, src, count);
    } else {
        std::memcpy(dest, src, count);
    }
    return BT_EOK;
}

}  // namespace
}  // namespace boundscheck

using namespace boundscheck;

extern "C" {

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count) {
    if (copy_ok(dest, src, destMax, count, true)) {
        std::memcpy(dest, src, count);
        return BT_EOK;
    }
    return memcpy_classify(dest, destMax, src, count);
}

int memcpy_sOptAsm(void *dest, size_t destMax, const void *src, size_t count) {
    return opt_copy(dest, destMax, src, count, true);
}

int memcpy_sOptTc(void *dest, size_t destMax, const void *src, size_t count) {
    return opt_copy(dest, destMax, src, count, false);
}

int memset_s(void *dest, size_t destMax, int c, size_t count) {
    if (destMax <= kMax && dest != nullptr && count <= destMax) {
        fill(dest, c, count);
        return BT_EOK;
    }
    return memset_classify(dest, destMax, c, count);
}

int memset_sOptAsm(void *dest, size_t destMax, int c, size_t count) {
    if (destMax <= kMax && dest != nullptr && count <= destMax) {
        if (count > 32) {
            fill(dest, c, count);
        } else {
            small_fill(dest, c, count);
        }
        return BT_EOK;
    }
    return memset_classify(dest, destMax, c, count);
}

int memset_sOptTc(void *dest, size_t destMax, int c, size_t count) {
    if (dest != nullptr && count <= destMax) {
        if (count > 32) {
            fill(dest, c, count);
        } else {
            small_fill(dest, c, count);
        }
        return BT_EOK;
    }
    return memset_classify(dest, destMax, c, count);
}

int memmove_s(void *dest, size_t destMax, const void *src, size_t count) {
    if (destMax == 0 || destMax > kMax) return BT_ERANGE;
    if (dest == nullptr) return BT_EINVAL;
    if (src == nullptr) {
        fill(dest, 0, destMax);
        return BT_EINVAL_AND_RESET;
    }
    if (count > destMax) {
        fill(dest, 0, destMax);
        return BT_ERANGE_AND_RESET;
    }
    if (dest == src || count == 0) return BT_EOK;
    std::memmove(dest, src, count);
    return BT_EOK;
}

}  // extern "C"
