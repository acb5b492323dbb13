// strcat_s: built only into the RF test tool, the one program that appends.
#include <cstdint>
#include <cstring>

#include "bounds_checked.h"

extern "C" int strcat_s(char *strDest, size_t destMax, const char *strSrc) {
    if (destMax == 0 || destMax > BT_SECUREC_MAX_SIZE) return BT_ERANGE;
    if (strDest == nullptr) return BT_EINVAL;
    if (strSrc == nullptr) {
        strDest[0] = '\0';
        return BT_EINVAL_AND_RESET;
    }
    const size_t destLen = strnlen(strDest, destMax);
    const size_t srcLen = strnlen(strSrc, destMax - destLen);
    const auto d = reinterpret_cast<uintptr_t>(strDest);
    const auto s = reinterpret_cast<uintptr_t>(strSrc);
    // A destination without a terminator inside its size cannot be appended to.
    const bool unterminated = destLen == destMax;

    if ((d < s && s <= d + destLen + srcLen) || (s < d && d <= s + srcLen)) {
        strDest[0] = '\0';
        if (s < d + destLen) return BT_EOVERLAP_AND_RESET;
        return unterminated ? BT_EINVAL_AND_RESET : BT_EOVERLAP_AND_RESET;
    }
    if (destLen + srcLen >= destMax || strDest == strSrc) {
        strDest[0] = '\0';
        return unterminated ? BT_EINVAL_AND_RESET : BT_ERANGE_AND_RESET;
    }
    std::memcpy(strDest + destLen, strSrc, srcLen + 1);
    return BT_EOK;
}
