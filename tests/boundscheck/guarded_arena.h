// One guarded arena for the bounds-checked table tests: every byte outside
// what a call may write keeps a known pattern, so a stray write anywhere in
// the arena shows up as a difference from the expected image.
#ifndef TESTS_BOUNDSCHECK_GUARDED_ARENA_H
#define TESTS_BOUNDSCHECK_GUARDED_ARENA_H

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace boundscheck_test {

class GuardedArena {
 public:
    static constexpr size_t kSize = 512;

    GuardedArena() { reset(); }

    // Non-zero, position-dependent bytes: copies from the wrong offset and
    // unterminated strings are both visible.
    void reset() {
        for (size_t i = 0; i < kSize; ++i) bytes_[i] = static_cast<unsigned char>(0x21 + (i * 7) % 90);
        expected_ = bytes_;
    }
    // Marks the current contents as the starting image of the next call.
    void snapshot() { expected_ = bytes_; }

    unsigned char *at(ptrdiff_t off) { return off < 0 ? nullptr : bytes_.data() + off; }
    char *text_at(ptrdiff_t off) { return reinterpret_cast<char *>(at(off)); }
    unsigned char *expected() { return expected_.data(); }

    // Places a terminated string in the arena and in the expected image.
    void put_text(ptrdiff_t off, const std::string &s) {
        std::copy(s.begin(), s.end(), bytes_.begin() + off);
        bytes_[off + s.size()] = 0;
    }

    // Compares every byte with the expected image; names the first difference.
    ::testing::AssertionResult matches() const {
        for (size_t i = 0; i < kSize; ++i) {
            if (bytes_[i] != expected_[i]) {
                return ::testing::AssertionFailure() << "byte " << i << " is 0x" << std::hex << int{bytes_[i]}
                                                     << ", expected 0x" << int{expected_[i]};
            }
        }
        return ::testing::AssertionSuccess();
    }

 private:
    alignas(64) std::array<unsigned char, kSize> bytes_{};
    std::array<unsigned char, kSize> expected_{};
};

}  // namespace boundscheck_test

#endif
