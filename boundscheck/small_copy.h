// Copies of at most Max (32 or 64) bytes composed of fixed-size moves, with no loop the
// compiler could turn back into a library call. Exactly n bytes are read and
// written.
#ifndef BOUNDSCHECK_SMALL_COPY_H
#define BOUNDSCHECK_SMALL_COPY_H

#include <cstddef>

namespace boundscheck {

template <size_t N>
__attribute__((always_inline)) inline void move_block(unsigned char *&d, const unsigned char *&s) {
    __builtin_memcpy(d, s, N);  // a constant size: inline moves, no call
    d += N;
    s += N;
}

template <size_t Max>
__attribute__((always_inline)) inline void small_copy(void *dest, const void *src, size_t n) {
    static_assert(Max == 32 || Max == 64);
    auto *d = static_cast<unsigned char *>(dest);
    const auto *s = static_cast<const unsigned char *>(src);
    if constexpr (Max == 64) {
        if (n & 64) {
            move_block<32>(d, s);
            move_block<32>(d, s);
            return;  // n is at most 64: nothing is left
        }
    }
    if (n & 32) move_block<32>(d, s);
    if (n & 16) move_block<16>(d, s);
    if (n & 8) move_block<8>(d, s);
    if (n & 4) move_block<4>(d, s);
    if (n & 2) move_block<2>(d, s);
    if (n & 1) move_block<1>(d, s);
}

}  // namespace boundscheck

#endif
