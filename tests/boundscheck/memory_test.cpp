// memcpy_s, memset_s, memmove_s and the Opt entry points over one table.
#include <gtest/gtest.h>

#include <cstring>

#include "bounds_checked.h"
#include "guarded_arena.h"

namespace {

using boundscheck_test::GuardedArena;

// Runs each table row through every function variant of the same operation, then compares the
// return code and the whole arena with what the row predicts. For each pair the test resets the
// arena, lets apply_expected draw the predicted bytes into the expected image, makes the call on
// the real bytes and asks the arena for a match. Rows hold arena offsets instead of pointers, so
// one table serves all variants. A second test sweeps small counts and alignments through the two
// OptAsm functions.
enum class Op { Copy, Set, Move };
// Says how much of the destination a call changes: Zeroed and Filled cover all destMax bytes,
// Written only count bytes. "set count over size" asks for 33 bytes of 0x66 in a destination of 32
// and expects all 32 to be filled.
enum class Image { Untouched, Zeroed, Filled, Written };

// GuardedArena::at turns a negative offset into a null pointer. A row with a null dest must use
// Untouched, because the other images would be drawn from exp - 1, ahead of the expected image.
constexpr ptrdiff_t kNull = -1;
constexpr size_t kLimit = BT_SECUREC_MAX_SIZE;

struct MemRow {
    const char *what;
    Op op;
    ptrdiff_t dest;  // arena offsets; kNull passes a null pointer
    // Also the length drawn for Zeroed and Filled, so a row with either image needs dest + destMax
    // to stay inside the arena. The kLimit rows use Written or Untouched, which do not depend on
    // it.
    size_t destMax;
    ptrdiff_t src;  // memcpy/memmove only
    size_t count;
    int value;  // memset only
    int code;
    Image image;
    bool tc_differs = false;  // the Tc variants skip the size-limit test
    // Read only when tc_differs is set and the variant is a Tc one. "copy size over limit" expects
    // BT_ERANGE from the other copy variants, but 0 and four copied bytes from memcpy_sOptTc.
    int tc_code = 0;
    Image tc_image = Image::Untouched;
};

// Aligned offsets (128, 320) and odd ones (129, 323) take the different small
// paths of the Opt entry points.
const MemRow kRows[] = {
    {"copy 16", Op::Copy, 128, 32, 320, 16, 0, 0, Image::Written},
    {"copy 64 aligned", Op::Copy, 128, 64, 320, 64, 0, 0, Image::Written},
    {"copy 63 odd", Op::Copy, 129, 64, 323, 63, 0, 0, Image::Written},
    {"copy 65", Op::Copy, 128, 100, 320, 65, 0, 0, Image::Written},
    {"copy 13 aligned", Op::Copy, 128, 13, 320, 13, 0, 0, Image::Written},
    {"copy 1", Op::Copy, 131, 1, 320, 1, 0, 0, Image::Written},
    {"copy count 0", Op::Copy, 128, 32, 320, 0, 0, 0, Image::Untouched},
    {"copy size 0 count 0", Op::Copy, 128, 0, 320, 0, 0, BT_ERANGE, Image::Untouched},
    {"copy size at limit", Op::Copy, 128, kLimit, 320, 4, 0, 0, Image::Written},
    {"copy size over limit", Op::Copy, 128, kLimit + 1, 320, 4, 0, BT_ERANGE, Image::Untouched, true, 0,
     Image::Written},
    {"copy null dest", Op::Copy, kNull, 32, 320, 4, 0, BT_EINVAL, Image::Untouched},
    {"copy null both", Op::Copy, kNull, 32, kNull, 4, 0, BT_EINVAL, Image::Untouched},
    {"copy null src", Op::Copy, 128, 32, kNull, 4, 0, BT_EINVAL_AND_RESET, Image::Zeroed},
    {"copy null src count 0", Op::Copy, 128, 32, kNull, 0, 0, BT_EINVAL_AND_RESET, Image::Zeroed},
    {"copy count over size", Op::Copy, 128, 32, 320, 33, 0, BT_ERANGE_AND_RESET, Image::Zeroed},
    {"copy dest equals src", Op::Copy, 128, 32, 128, 8, 0, 0, Image::Untouched},
    {"copy touching below", Op::Copy, 136, 16, 128, 8, 0, 0, Image::Written},
    {"copy touching above", Op::Copy, 128, 16, 136, 8, 0, 0, Image::Written},
    {"copy one shared byte below", Op::Copy, 135, 16, 128, 8, 0, BT_EOVERLAP_AND_RESET, Image::Zeroed},
    {"copy one shared byte above", Op::Copy, 128, 16, 135, 8, 0, BT_EOVERLAP_AND_RESET, Image::Zeroed},
    // A count that fills the destination exactly is within range: the overlap
    // is what is reported.
    {"copy overlap, count equals size, dest above", Op::Copy, 132, 8, 128, 8, 0, BT_EOVERLAP_AND_RESET, Image::Zeroed},
    {"copy overlap, count equals size, dest below", Op::Copy, 128, 8, 132, 8, 0, BT_EOVERLAP_AND_RESET, Image::Zeroed},

    {"set 16", Op::Set, 128, 32, 0, 16, 0x5C, 0, Image::Written},
    {"set 0 aligned", Op::Set, 128, 32, 0, 24, 0, 0, Image::Written},
    {"set 255 aligned", Op::Set, 128, 32, 0, 16, 255, 0, Image::Written},
    {"set -1 aligned", Op::Set, 128, 32, 0, 16, -1, 0, Image::Written},
    {"set low byte of int", Op::Set, 129, 32, 0, 7, 0x1234, 0, Image::Written},
    {"set 40", Op::Set, 128, 64, 0, 40, 7, 0, Image::Written},
    {"set size 0 count 0", Op::Set, 128, 0, 0, 0, 7, 0, Image::Untouched},
    {"set size 0 count 1", Op::Set, 128, 0, 0, 1, 7, BT_ERANGE, Image::Untouched},
    {"set size at limit", Op::Set, 128, kLimit, 0, 4, 7, 0, Image::Written},
    {"set size over limit", Op::Set, 128, kLimit + 1, 0, 4, 7, BT_ERANGE, Image::Untouched, true, 0, Image::Written},
    {"set null dest", Op::Set, kNull, 32, 0, 4, 7, BT_EINVAL, Image::Untouched},
    {"set count over size", Op::Set, 128, 32, 0, 33, 0x66, BT_ERANGE_AND_RESET, Image::Filled},

    {"move forward overlap", Op::Move, 132, 32, 128, 16, 0, 0, Image::Written},
    {"move backward overlap", Op::Move, 128, 32, 132, 16, 0, 0, Image::Written},
    {"move disjoint", Op::Move, 128, 32, 320, 32, 0, 0, Image::Written},
    {"move count 0", Op::Move, 128, 32, 320, 0, 0, 0, Image::Untouched},
    {"move dest equals src", Op::Move, 128, 32, 128, 8, 0, 0, Image::Untouched},
    {"move size 0", Op::Move, 128, 0, 320, 0, 0, BT_ERANGE, Image::Untouched},
    {"move size at limit", Op::Move, 128, kLimit, 320, 4, 0, 0, Image::Written},
    {"move size over limit", Op::Move, 128, kLimit + 1, 320, 4, 0, BT_ERANGE, Image::Untouched},
    {"move null dest", Op::Move, kNull, 32, 320, 4, 0, BT_EINVAL, Image::Untouched},
    {"move null src", Op::Move, 128, 32, kNull, 4, 0, BT_EINVAL_AND_RESET, Image::Zeroed},
    {"move count over size", Op::Move, 128, 32, 320, 33, 0, BT_ERANGE_AND_RESET, Image::Zeroed},
};

using CopyFn = int (*)(void *, size_t, const void *, size_t);
using SetFn = int (*)(void *, size_t, int, size_t);

// One function under test. Exactly one of copy and set is non-null, in step with op: the test
// chooses the signature by looking at copy alone and calls set without checking it.
struct Variant {
    const char *name;
    Op op;
    CopyFn copy;
    SetFn set;
    bool tc;
};

#ifndef BT_SECUREC_INLINE
#error "the library's users are built with the inline memcpy_s"
#endif
// A call as the code base writes it: the header's inline success path, with
// the exported function behind it for every other case.
int memcpy_s_as_called(void *dest, size_t destMax, const void *src, size_t count) {
    return memcpy_s(dest, destMax, src, count);
}

// No parenthesis follows the bare name memcpy_s here, so a function-like macro would not expand
// and the first row takes the function's address. The call form can only be reached through the
// wrapper in the second row.
const Variant kVariants[] = {
    {"memcpy_s", Op::Copy, memcpy_s, nullptr, false},
    {"memcpy_s inline", Op::Copy, memcpy_s_as_called, nullptr, false},
    {"memcpy_sOptAsm", Op::Copy, memcpy_sOptAsm, nullptr, false},
    {"memcpy_sOptTc", Op::Copy, memcpy_sOptTc, nullptr, true},
    {"memset_s", Op::Set, nullptr, memset_s, false},
    {"memset_sOptAsm", Op::Set, nullptr, memset_sOptAsm, false},
    {"memset_sOptTc", Op::Set, nullptr, memset_sOptTc, true},
    {"memmove_s", Op::Move, memmove_s, nullptr, false},
};

// Writes to the expected image only, and relies on it still holding the freshly reset pattern.
void apply_expected(GuardedArena &arena, const MemRow &row, Image image) {
    unsigned char *exp = arena.expected();
    switch (image) {
        case Image::Untouched: break;
        case Image::Zeroed: std::memset(exp + row.dest, 0, row.destMax); break;
        case Image::Filled: std::memset(exp + row.dest, row.value & 0xFF, row.destMax); break;
        case Image::Written:
            if (row.op == Op::Set) {
                // memset_s stores the low byte of the int: 0x1234 is drawn as 0x34 and -1 as 0xFF.
                std::memset(exp + row.dest, row.value & 0xFF, row.count);
            } else {
                // The move rows overlap, such as 16 bytes from 128 to 132, so memcpy would not do
                // here. The source is read from the expected image, which equals the real bytes
                // before the call.
                std::memmove(exp + row.dest, exp + row.src, row.count);
            }
            break;
    }
}

TEST(MemoryFunctions, EveryVariantFollowsTheTable) {
    GuardedArena arena;
    for (const Variant &v : kVariants) {
        for (const MemRow &row : kRows) {
            if (row.op != v.op) continue;
            // Has to come before apply_expected, since it rewrites the expected image as well as
            // the bytes the previous call changed.
            arena.reset();
            const bool differs = v.tc && row.tc_differs;
            const int code = differs ? row.tc_code : row.code;
            apply_expected(arena, row, differs ? row.tc_image : row.image);
            int got;
            if (v.copy != nullptr) {
                got = v.copy(arena.at(row.dest), row.destMax, arena.at(row.src), row.count);
            } else {
                got = v.set(arena.at(row.dest), row.destMax, row.value, row.count);
            }
            EXPECT_EQ(got, code) << v.name << ": " << row.what;
            EXPECT_TRUE(arena.matches()) << v.name << ": " << row.what;
        }
    }
}

TEST(MemoryFunctions, OptEntryPointsCopyEverySmallCountExactly) {
    // Every count and both alignments of the hand-written small paths.
    GuardedArena arena;
    for (size_t count = 1; count <= 70; ++count) {
        for (ptrdiff_t skew : {0, 1, 3}) {
            arena.reset();
            // Both offsets get the same skew. At skew 3 the 80-byte destination covers 67 to 146,
            // well below the source at 259, so no pair overlaps and Written holds for each count.
            const MemRow row{"small", Op::Copy, 64 + skew, 80, 256 + skew, count, 0, 0, Image::Written};
            apply_expected(arena, row, Image::Written);
            EXPECT_EQ(memcpy_sOptAsm(arena.at(row.dest), row.destMax, arena.at(row.src), count), 0);
            EXPECT_TRUE(arena.matches()) << "count " << count << " skew " << skew;

            arena.reset();
            // Counts divisible by three fill with 0xFF and the others with 0: count 6 sets, count
            // 7 clears. The arena pattern runs from 0x21 to 0x7A, so a byte that the fill missed
            // cannot pass for either value.
            const MemRow fill{
                "small", Op::Set,       64 + skew, 80, 0, count, static_cast<int>(count % 3 == 0 ? 255 : 0),
                0,       Image::Written};
            apply_expected(arena, fill, Image::Written);
            EXPECT_EQ(memset_sOptAsm(arena.at(fill.dest), fill.destMax, fill.value, count), 0);
            EXPECT_TRUE(arena.matches()) << "fill count " << count << " skew " << skew;
        }
    }
}

}  // namespace
