// strcpy_s, strncpy_s, strcat_s and the classifiers over one guarded arena.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bounds_checked.h"
#include "guarded_arena.h"

namespace {

using boundscheck_test::GuardedArena;

// Selects the function that call() runs and, for the three that copy, the model in apply_written.
enum class Fn { Cpy, NCpy, Cat, CpyError, NCpyError };
// How the arena must differ from its state before the call: not at all, by a zero in the first
// byte of dest, or by the result that apply_written computes. A copy onto itself that fits is
// Untouched, as it stores the same bytes.
enum class Image { Untouched, FirstZero, Written };

// Stands for a null pointer in dest or src. A row with a null dest has to use Untouched, because
// the other images index the arena by dest.
constexpr ptrdiff_t kNull = -1;
// The largest size accepted: a destMax equal to it works, one more gives BT_ERANGE and leaves dest
// alone.
constexpr size_t kLimit = BT_SECUREC_MAX_SIZE;
// The usual offsets lie 192 bytes apart, well beyond the longest text here, so ranges meet only in
// rows that place src relative to kDest.
constexpr ptrdiff_t kDest = 128;
constexpr ptrdiff_t kSrc = 320;

// Rows are filled by position, so the order of these fields is part of the table.
struct StrRow {
    const char *what;
    Fn fn;
    ptrdiff_t dest;
    // The size the function is told, not the memory that exists there.
    size_t destMax;
    const char *dest_text;  // null leaves the arena pattern: no terminator
    ptrdiff_t src;          // arena offset of the source; may lie inside dest
    const char *src_text;   // placed at src unless null
    // Used by strncpy_s and strncpy_error only; other rows hold 0.
    size_t count;
    // The codes ending in AND_RESET go with FirstZero, plain BT_EINVAL and BT_ERANGE with
    // Untouched.
    int code;
    Image image;
};

// Rows with two faults fix the order of the checks: size 0 with a null dest gives BT_ERANGE, a
// null dest with a count over the limit gives BT_EINVAL. Overlap is decided by single bytes: "abc"
// at 128 ends with its terminator at 131, so a dest at 132 works and one at 131 is refused.
const StrRow kRows[] = {
    // strcpy_s
    {"cpy fits", Fn::Cpy, kDest, 16, "", kSrc, "hello", 0, 0, Image::Written},
    {"cpy size-1 chars", Fn::Cpy, kDest, 6, "", kSrc, "hello", 0, 0, Image::Written},
    {"cpy one too many", Fn::Cpy, kDest, 5, "", kSrc, "hello", 0, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"cpy long aligned", Fn::Cpy, kDest, 64, "", kSrc, "0123456789012345678901234567890123456789", 0, 0,
     Image::Written},
    {"cpy 32 with terminator", Fn::Cpy, kDest + 1, 64, "", kSrc + 3, "0123456789012345678901234567890", 0, 0,
     Image::Written},
    {"cpy empty", Fn::Cpy, kDest, 4, "xyz", kSrc, "", 0, 0, Image::Written},
    {"cpy size 0", Fn::Cpy, kDest, 0, "abc", kSrc, "x", 0, BT_ERANGE, Image::Untouched},
    {"cpy size over limit", Fn::Cpy, kDest, kLimit + 1, "abc", kSrc, "x", 0, BT_ERANGE, Image::Untouched},
    {"cpy size at limit", Fn::Cpy, kDest, kLimit, "abc", kSrc, "x", 0, 0, Image::Written},
    {"cpy null dest", Fn::Cpy, kNull, 8, nullptr, kSrc, "x", 0, BT_EINVAL, Image::Untouched},
    {"cpy null src", Fn::Cpy, kDest, 8, "abc", kNull, nullptr, 0, BT_EINVAL_AND_RESET, Image::FirstZero},
    {"cpy onto itself fits", Fn::Cpy, kDest, 8, "abc", kDest, nullptr, 0, 0, Image::Untouched},
    {"cpy onto itself too long", Fn::Cpy, kDest, 3, "abc", kDest, nullptr, 0, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"cpy touching below", Fn::Cpy, kDest + 4, 8, "", kDest, "abc", 0, 0, Image::Written},
    {"cpy one shared byte", Fn::Cpy, kDest + 3, 8, nullptr, kDest, "abc", 0, BT_EOVERLAP_AND_RESET, Image::FirstZero},
    {"cpy dest below src", Fn::Cpy, kDest, 8, nullptr, kDest + 2, "abc", 0, BT_EOVERLAP_AND_RESET, Image::FirstZero},

    // strncpy_s
    {"ncpy whole", Fn::NCpy, kDest, 16, "", kSrc, "hello", 10, 0, Image::Written},
    {"ncpy cut", Fn::NCpy, kDest, 16, "", kSrc, "hello", 2, 0, Image::Written},
    {"ncpy cut far below size", Fn::NCpy, kDest, 64, "", kSrc, "hello world", 1, 0, Image::Written},
    {"ncpy count 0 empties", Fn::NCpy, kDest, 16, "abc", kSrc, "hello", 0, 0, Image::FirstZero},
    {"ncpy count at size fits", Fn::NCpy, kDest, 6, "", kSrc, "hello", 6, 0, Image::Written},
    {"ncpy count above size too long", Fn::NCpy, kDest, 5, "abc", kSrc, "hello", 9, BT_ERANGE_AND_RESET,
     Image::FirstZero},
    {"ncpy count at size too long", Fn::NCpy, kDest, 5, "abc", kSrc, "hello", 5, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"ncpy count below size cuts", Fn::NCpy, kDest, 5, "abc", kSrc, "hello", 4, 0, Image::Written},
    {"ncpy count over limit", Fn::NCpy, kDest, 16, "abc", kSrc, "hello", kLimit + 1, BT_ERANGE_AND_RESET,
     Image::FirstZero},
    {"ncpy null dest, count over limit", Fn::NCpy, kNull, 16, nullptr, kSrc, "x", kLimit + 1, BT_EINVAL,
     Image::Untouched},
    {"ncpy null src", Fn::NCpy, kDest, 16, "abc", kNull, nullptr, 3, BT_EINVAL_AND_RESET, Image::FirstZero},
    {"ncpy size 0", Fn::NCpy, kDest, 0, "abc", kSrc, "x", 1, BT_ERANGE, Image::Untouched},
    {"ncpy onto itself cuts", Fn::NCpy, kDest, 16, "abcdef", kDest, nullptr, 3, 0, Image::Written},
    {"ncpy touching gives overlap", Fn::NCpy, kDest + 3, 16, nullptr, kDest, "abc", 8, BT_EOVERLAP_AND_RESET,
     Image::FirstZero},
    {"ncpy just apart", Fn::NCpy, kDest + 4, 16, nullptr, kDest, "abc", 8, 0, Image::Written},
    {"ncpy dest below src touching", Fn::NCpy, kDest, 16, nullptr, kDest + 3, "abc", 8, BT_EOVERLAP_AND_RESET,
     Image::FirstZero},

    // strcat_s
    {"cat fits", Fn::Cat, kDest, 16, "abc", kSrc, "def", 0, 0, Image::Written},
    {"cat exactly size-1", Fn::Cat, kDest, 7, "abc", kSrc, "def", 0, 0, Image::Written},
    {"cat one too many", Fn::Cat, kDest, 6, "abc", kSrc, "def", 0, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"cat unterminated dest", Fn::Cat, kDest, 8, nullptr, kSrc, "d", 0, BT_EINVAL_AND_RESET, Image::FirstZero},
    {"cat onto itself", Fn::Cat, kDest, 16, "abc", kDest, nullptr, 0, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"cat onto itself unterminated", Fn::Cat, kDest, 8, nullptr, kDest, nullptr, 0, BT_EINVAL_AND_RESET,
     Image::FirstZero},
    {"cat src inside dest text", Fn::Cat, kDest, 16, "abcdef", kDest + 2, nullptr, 0, BT_EOVERLAP_AND_RESET,
     Image::FirstZero},
    {"cat src just after dest text", Fn::Cat, kDest, 16, "abc", kDest + 4, "xy", 0, BT_EOVERLAP_AND_RESET,
     Image::FirstZero},
    {"cat src below dest reaching it", Fn::Cat, kDest + 2, 16, "q", kDest, "ab", 0, BT_EOVERLAP_AND_RESET,
     Image::FirstZero},
    {"cat null src", Fn::Cat, kDest, 16, "abc", kNull, nullptr, 0, BT_EINVAL_AND_RESET, Image::FirstZero},
    {"cat null dest", Fn::Cat, kNull, 16, nullptr, kSrc, "x", 0, BT_EINVAL, Image::Untouched},
    {"cat size 0", Fn::Cat, kDest, 0, "abc", kSrc, "x", 0, BT_ERANGE, Image::Untouched},

    // the classifiers copy nothing
    {"cpy_error fits", Fn::CpyError, kDest, 8, "abc", kSrc, "hello", 0, 0, Image::Untouched},
    {"cpy_error too long", Fn::CpyError, kDest, 5, "abc", kSrc, "hello", 0, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"cpy_error null src", Fn::CpyError, kDest, 5, "abc", kNull, nullptr, 0, BT_EINVAL_AND_RESET, Image::FirstZero},
    {"cpy_error size 0", Fn::CpyError, kNull, 0, nullptr, kSrc, "x", 0, BT_ERANGE, Image::Untouched},
    {"ncpy_error fits", Fn::NCpyError, kDest, 8, "abc", kSrc, "hello", 5, 0, Image::Untouched},
    {"ncpy_error count cuts", Fn::NCpyError, kDest, 5, "abc", kSrc, "hello", 3, 0, Image::Untouched},
    {"ncpy_error too long", Fn::NCpyError, kDest, 5, "abc", kSrc, "hello", 8, BT_ERANGE_AND_RESET, Image::FirstZero},
    {"ncpy_error count 0", Fn::NCpyError, kDest, 5, "abc", kSrc, "hello", 0, 0, Image::FirstZero},
    {"ncpy_error null dest", Fn::NCpyError, kNull, 5, nullptr, kSrc, "hello", 0, BT_EINVAL, Image::Untouched},
};

// What the successful call leaves, computed on the expected image itself.
void apply_written(unsigned char *exp, const StrRow &row) {
    // Both pointers go into the expected image, so the model also holds for a source that lies in
    // dest. A Written row needs real offsets and a terminated source.
    char *d = reinterpret_cast<char *>(exp + row.dest);
    const char *s = reinterpret_cast<const char *>(exp + row.src);
    switch (row.fn) {
        // The extra byte is the terminator. memmove is used throughout because source and
        // destination can be the same memory, where memcpy would be undefined.
        case Fn::Cpy: std::memmove(d, s, std::strlen(s) + 1); break;
        case Fn::NCpy: {
            // Stops at the terminator or at count, whichever comes first: "hello" gives 5 for
            // count 10 and 2 for count 2.
            const size_t len = strnlen(s, row.count);
            std::memmove(d, s, len);
            // Written after the move, at the cut. "abcdef" onto itself with count 3 becomes "abc",
            // a zero, then the old "ef", so the bytes behind the terminator must survive.
            d[len] = '\0';
            break;
        }
        // Starts on the old terminator: "abc" and "def" move 4 bytes to offset 3 and use 7 in all,
        // exactly the size in the row that just fits.
        case Fn::Cat: std::memmove(d + std::strlen(d), s, std::strlen(s) + 1); break;
        // The classifiers have no Written rows, since they copy nothing.
        default: break;
    }
}

// Either pointer may be null here, as the rows for null arguments pass them straight on.
int call(const StrRow &row, char *dest, const char *src) {
    switch (row.fn) {
        case Fn::Cpy: return strcpy_s(dest, row.destMax, src);
        case Fn::NCpy: return strncpy_s(dest, row.destMax, src, row.count);
        case Fn::Cat: return strcat_s(dest, row.destMax, src);
        case Fn::CpyError: return strcpy_error(dest, row.destMax, src);
        case Fn::NCpyError: return strncpy_error(dest, row.destMax, src, row.count);
    }
    // Reached only for a value outside Fn, since each enumerator returns above.
    return -1;
}

TEST(StringFunctions, EveryCallFollowsTheTable) {
    GuardedArena arena;
    for (const StrRow &row : kRows) {
        // Each row starts from a fresh arena, so it does not depend on what earlier rows wrote.
        arena.reset();
        if (row.dest_text != nullptr) arena.put_text(row.dest, row.dest_text);
        // Placed after the dest text, so where the two meet the source bytes win.
        if (row.src_text != nullptr) arena.put_text(row.src, row.src_text);
        // Has to come after both texts are in place and before the expected image is edited below.
        arena.snapshot();
        switch (row.image) {
            case Image::Untouched: break;
            case Image::FirstZero: arena.expected()[row.dest] = 0; break;
            // Computed before the call, so nothing the tested function writes can enter the
            // expectation.
            case Image::Written: apply_written(arena.expected(), row); break;
        }
        EXPECT_EQ(call(row, arena.text_at(row.dest), arena.text_at(row.src)), row.code) << row.what;
        // Checked even when the code was wrong, and labelled with the row's name, because all rows
        // share one test.
        EXPECT_TRUE(arena.matches()) << row.what;
    }
}

}  // namespace
