// strcpy_s, strncpy_s and the two classifiers they fall back on.
#include <cstdint>
#include <cstring>

#include "bounds_checked.h"
#include "small_copy.h"

namespace boundscheck {
namespace {

constexpr size_t kMax = BT_SECUREC_MAX_SIZE;

// Short strings are copied without a library call; exactly n bytes move.
void copy_bytes(char *dest, const char *src, size_t n) {
    if (n > 32) {
        std::memcpy(dest, src, n);
    } else {
        small_copy<32>(dest, src, n);
    }
}

// Ranges of n bytes at a and b share no byte (equal addresses do).
bool disjoint(const char *a, const char *b, size_t n) {
    const auto d = reinterpret_cast<uintptr_t>(a);
    const auto s = reinterpret_cast<uintptr_t>(b);
    if (s < d) return d - s >= n;  // differences: no wrap-around near the top
    if (d < s) return s - d >= n;
    return false;
}

}  // namespace
}  // namespace boundscheck

using namespace boundscheck;

extern "C" {

int strcpy_error(char *strDest, size_t destMax, const char *strSrc) {
    if (destMax == 0 || destMax > kMax) return BT_ERANGE;
    if (strDest == nullptr) return BT_EINVAL;
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return BT_EINVAL_AND_RESET;
    }
    if (strnlen(strSrc, destMax) < destMax) return BT_EOK;
    strDest[0] = '\0';
    return BT_ERANGE_AND_RESET;
}

int strcpy_s(char *strDest, size_t destMax, const char *strSrc) {
    if (destMax == 0 || destMax > kMax || strDest == nullptr || strSrc == nullptr || strDest == strSrc) {
        return strcpy_error(strDest, destMax, strSrc);
    }
    const size_t n = strnlen(strSrc, destMax) + 1;  // with the terminator
    if (n > destMax) return strcpy_error(strDest, destMax, strSrc);
    if (!disjoint(strDest, strSrc, n)) {
        strDest[0] = '\0';
        return BT_EOVERLAP_AND_RESET;
    }
    copy_bytes(strDest, strSrc, n);
    return BT_EOK;
}

int strncpy_error(char *strDest, size_t destMax, const char *strSrc, size_t count) {
    if (destMax == 0 || destMax > kMax) return BT_ERANGE;
    if (strDest == nullptr) return BT_EINVAL;
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return BT_EINVAL_AND_RESET;
    }
    if (count > kMax) {
        strDest[0] = '\0';
        return BT_ERANGE_AND_RESET;
    }
    if (count == 0) {
        strDest[0] = '\0';
        return BT_EOK;
    }
    const size_t limit = count < destMax ? count : destMax;
    if (strnlen(strSrc, limit) < destMax) return BT_EOK;
    strDest[0] = '\0';
    return BT_ERANGE_AND_RESET;
}

int strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count) {
    if (destMax == 0 || destMax > kMax || strDest == nullptr || strSrc == nullptr || count == 0 || count > kMax) {
        return strncpy_error(strDest, destMax, strSrc, count);
    }
    size_t len;
    if (count < destMax) {
        len = strnlen(strSrc, count);
    } else {
        len = strnlen(strSrc, destMax);
        if (len == destMax) {
            strDest[0] = '\0';
            return BT_ERANGE_AND_RESET;
        }
    }
    // The copy and its terminator span len + 1 bytes on either side.
    const auto d = reinterpret_cast<uintptr_t>(strDest);
    const auto s = reinterpret_cast<uintptr_t>(strSrc);
    if ((s < d && d - s <= len) || (d < s && s - d <= len)) {
        strDest[0] = '\0';
        return BT_EOVERLAP_AND_RESET;
    }
    if (strDest != strSrc) copy_bytes(strDest, strSrc, len);
    strDest[len] = '\0';
    return BT_EOK;
}

}  // extern "C"
