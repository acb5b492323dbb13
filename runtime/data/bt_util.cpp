// Text and number utilities of the service and SDK layers.
#include "data/bt_util.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounds_checked.h"
#include "os/btos.h"

namespace {

// Folds ASCII letters alone, without the locale, and leaves bytes from 0x80 up unchanged.
int fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the sequence a UTF-8 lead byte opens; 1 for ASCII and for bytes
// that cannot lead (they are kept as they are).
size_t utf8_sequence_length(uint8_t lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// The largest n' <= n such that s[0..n') does not end inside a UTF-8 sequence.
size_t utf8_cut(const uint8_t *s, size_t n) {
    size_t i = n;
    size_t continuation = 0;
    while (i > 0 && continuation < 3 && (s[i - 1] & 0xC0) == 0x80) {
        --i;
        ++continuation;
    }
    // Continuation bytes with no lead in front of them are kept as they are.
    if (i == 0) return n;
    size_t need = utf8_sequence_length(s[i - 1]);
    return continuation + 1 < need ? i - 1 : n;
}

}  // namespace

extern "C" {

// The ranges must not overlap: with dst equal to src, the second half would read bytes already
// overwritten.
void bt_util_reverse_copy(uint8_t *dst, const uint8_t *src, uint32_t length) {
    if (dst == nullptr || src == nullptr) return;
    for (uint32_t i = 0; i < length; ++i) dst[i] = src[length - 1 - i];
}

int bt_util_str_i_cmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 1;
    for (size_t i = 0;; ++i) {
        int ca = fold(static_cast<unsigned char>(a[i]));
        int cb = fold(static_cast<unsigned char>(b[i]));
        // Equal characters end the loop only at the terminator, so neither string is read past its
        // end; a shorter string differs there, its 0 against a character.
        if (ca != cb || ca == 0) return ca - cb;
    }
}

uint32_t bt_util_ato_ui(const char *s) {
    if (s == nullptr) return 0;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // Each digit is weighted by its place in the full text (at most 8
        // digits), even when a non-digit ends the scan early.
        size_t end = strnlen(s, 10);
        uint32_t sum = 0;
        for (size_t i = 2; i < end; ++i) {
            int d = hex_digit(s[i]);
            if (d < 0) return sum;
            // "0x1F" has end = 4, so 1 is shifted by 4 and F by 0, giving 31; "0x1g" stops at g
            // with 16. The shift is at most 28 because end is at most 10.
            sum += uint32_t(d) << (4 * (end - 1 - i));
        }
        return sum;
    }
    // A minus sign is accepted and wraps: "-1" gives 0xFFFFFFFF.
    return uint32_t(int(std::strtol(s, nullptr, 10)));
}

char *bt_util_str_stri(const char *haystack, const char *needle) {
    // An empty needle finds nothing here, unlike strstr, which returns the haystack.
    if (haystack == nullptr || needle == nullptr || *haystack == '\0' || *needle == '\0') return nullptr;
    size_t hay_len = std::strlen(haystack);
    size_t needle_len = std::strlen(needle);
    if (needle_len > hay_len) return nullptr;
    for (size_t i = 0; i + needle_len <= hay_len; ++i) {
        size_t k = 0;
        // tolower needs an unsigned char value; a negative char would be undefined behaviour.
        while (k < needle_len && std::tolower(static_cast<unsigned char>(haystack[i + k])) ==
                                     std::tolower(static_cast<unsigned char>(needle[k]))) {
            ++k;
        }
        if (k == needle_len) return const_cast<char *>(haystack + i);
    }
    return nullptr;
}

void bt_util_atou64(const char *s, int length, uint32_t *high, uint32_t *low) {
    uint64_t value = 0;
    if (s != nullptr) {
        // With a length of 0 or more the text needs no terminator; the scan stops at length or at
        // the first character that is not a digit.
        size_t len = length < 0 ? std::strlen(s) : size_t(length);
        size_t i = 0;
        while (i < len && (s[i] == ' ' || s[i] == '\t')) ++i;
        while (i < len && s[i] >= '0' && s[i] <= '9') {
            value = value * 10u + uint64_t(s[i] - '0');  // wraps modulo 2^64
            ++i;
        }
    }
    // "4294967297" is 2^32 + 1 and gives high 1 and low 1. Null text stores 0 in both halves.
    if (high != nullptr) *high = uint32_t(value >> 32);
    if (low != nullptr) *low = uint32_t(value);
}

int bt_util_u64toa(uint32_t high, uint32_t low, char *out, int size) {
    uint64_t value = (uint64_t(high) << 32) | low;
    // Twenty digits hold the largest 64-bit value, 18446744073709551615. They are filled from the
    // right, so no reversal is needed.
    std::array<char, 20> digits{};
    int n = 0;
    // The body runs at least once so that 0 yields the digit "0".
    do {
        digits[digits.size() - 1 - size_t(n)] = char('0' + value % 10u);
        value /= 10u;
        ++n;
    } while (value != 0);
    const char *first = digits.data() + digits.size() - size_t(n);
    if (out == nullptr) return n;
    if (size < 0) return 0;
    if (size == 0) {
        std::memcpy(out, first, size_t(n));
        return n;
    }
    if (size > n) {
        std::memcpy(out, first, size_t(n));
        out[n] = '\0';
        return n;
    }
    // Reached when size is no larger than the digit count: 12345 with size 3 gives "345", and size
    // 5 gives all five digits but still no terminator.
    std::memcpy(out, first + (n - size), size_t(size));
    return size;
}

int bt_util_utf8strn_cpy(const char *src, uint32_t src_length, char *dst, int size) {
    if (size <= 0 || dst == nullptr) return 0;
    // Clearing the whole buffer first supplies the terminator for the copy below and leaves an
    // empty string when src is null.
    std::memset(dst, 0, size_t(size));
    if (src == nullptr) return 1;
    size_t limit = size_t(size) - 1;
    if (src_length < limit) limit = src_length;
    size_t n = 0;
    while (n < limit && src[n] != '\0') ++n;
    // The limit may fall inside a character: C3 A9 with size 2 leaves room for one byte, the cut
    // drops it, and the result is an empty string with return value 1.
    n = utf8_cut(reinterpret_cast<const uint8_t *>(src), n);
    std::memcpy(dst, src, n);
    return int(n) + 1;
}

uint32_t bt_util_wcs_len(const uint16_t *s) {
    if (s == nullptr) return 0;
    uint32_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

uint16_t *bt_util_wcs_cpy(uint16_t *dst, const uint16_t *src) {
    if (dst == nullptr || src == nullptr) return dst;
    size_t i = 0;
    // The test comes after the store, so the terminator is copied too; dst needs room for
    // bt_util_wcs_len(src) + 1 units.
    do {
        dst[i] = src[i];
    } while (src[i++] != 0);
    return dst;
}

uint16_t *bt_util_wcs_memset(uint16_t *dst, uint16_t value, int count) {
    if (dst == nullptr) return dst;
    // Writes no terminator, and nothing at all when count is 0 or negative.
    for (int i = 0; i < count; ++i) dst[i] = value;
    return dst;
}

uint16_t *bt_util_wcs_reverse_byte_order(uint16_t *s, uint8_t enable) {
    if (enable == 0 || s == nullptr) return s;
    // Swaps in place, 0x1234 becoming 0x3412. A nonzero unit stays nonzero, so the string keeps
    // its length and a second call restores it.
    for (size_t i = 0; s[i] != 0; ++i) s[i] = uint16_t((s[i] >> 8) | (s[i] << 8));
    return s;
}

void *bt_util_mem_set(void *dst, int value, uint32_t length) {
    if (dst == nullptr) {
        // A null destination delays the calling thread before the message is printed, then null is
        // returned.
        osDelay(1000);
        std::printf("bt util mem set dest is NULL ");
        return dst;
    }
    (void)memset_s(dst, length, value, length);
    return dst;
}

// The destination bound passed on is length itself, so the caller must make sure that dst holds
// that many bytes.
void *bt_util_mem_move(void *dst, const void *src, uint32_t length) {
    (void)memmove_s(dst, length, src, length);
    return dst;
}

}  // extern "C"
