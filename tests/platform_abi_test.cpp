// The record layouts the hosts promise depend on the target ABI. These checks
// pin down the facts the layouts rely on, so a new target that breaks one of
// them fails here first, not in a size assertion deep inside a host.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

struct AlignProbe {
    uint8_t a;
    uint64_t b;
};

TEST(PlatformAbi, PointerAndLongWidthsMatch) {
    // Every supported target is ILP32 or LP64: long and pointers have one width.
    EXPECT_EQ(sizeof(long), sizeof(void *));
    EXPECT_EQ(sizeof(uintptr_t), sizeof(void *));
    EXPECT_EQ(sizeof(size_t), sizeof(void *));
}

TEST(PlatformAbi, EightByteFieldsAreEightByteAligned) {
    // ARM EABI and x86-64 both place a 64-bit field on an 8-byte boundary; the
    // i386 ABI would not, and the stated 32-bit sizes assume it does.
    EXPECT_EQ(offsetof(AlignProbe, b), 8u);
    EXPECT_EQ(sizeof(AlignProbe), 16u);
}

TEST(PlatformAbi, LittleEndian) {
    const uint32_t word = 0x01020304;
    uint8_t first = 0;
    static_assert(sizeof(word) == 4);
    __builtin_memcpy(&first, &word, 1);
    EXPECT_EQ(first, 0x04);
}

#if defined(__arm__)
TEST(PlatformAbi, Arm32Target) {
    EXPECT_EQ(sizeof(void *), 4u);
    EXPECT_EQ(sizeof(long), 4u);
    EXPECT_TRUE(std::is_unsigned_v<char>) << "plain char is unsigned on ARM EABI";
    EXPECT_EQ(alignof(uint64_t), 8u);
}
#endif

}  // namespace
