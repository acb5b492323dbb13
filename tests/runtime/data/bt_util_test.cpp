// Text and number utilities.
#include "data/bt_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks number formatting and parsing, UTF-8 copying, caseless text search and the byte and
// 16-bit unit helpers. Formatting and UTF-8 copying are swept over many buffer sizes against
// answers worked out separately in the test, while the rest uses small tables and single cases.
// Output buffers in the sweeps carry '#' marks, so a write past the allowed end is seen. The
// 64-bit values travel as separate high and low 32-bit halves, which the tests split and join by
// shifting.
TEST(BtUtilU64toa, MatchesToStringOverRandomValuesAndSizes) {
    std::mt19937_64 rng(0x5EED);
    std::vector<uint64_t> values = {0, 1, 9, 10, 4294967295ull, 4294967296ull, UINT64_MAX};
    // The second draw shifts the value right by 0 to 63 bits, which spreads the lengths. Without
    // it nearly all values would have 19 or 20 digits.
    for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
    for (uint64_t v : values) {
        const std::string text = std::to_string(v);
        const int n = int(text.size());
        const uint32_t high = uint32_t(v >> 32);
        const uint32_t low = uint32_t(v);
        // With no buffer the call just reports the digit count, and the size of 5 does not limit
        // it.
        EXPECT_EQ(bt_util_u64toa(high, low, nullptr, 5), n) << v;
        // The longest value has 20 digits, so sizes up to 22 reach beyond the point where number
        // and terminator both fit.
        for (int size = 0; size <= 22; ++size) {
            std::string buf(32, '#');
            int got = bt_util_u64toa(high, low, buf.data(), size);
            std::string expect;
            if (size == 0) {
                expect = text;  // all digits, no terminator
            } else if (size > n) {
                // A terminator is written when there is room for it: 12345 with size 6 gives the
                // five digits and a NUL.
                expect = text + std::string(1, '\0');
            } else {
                // From size 1 up to the digit count the tail of the number is kept, without a
                // terminator. 12345 with size 3 gives "345".
                expect = text.substr(size_t(n - size));  // the least significant digits
            }
            // The terminator is not counted. For 12345 the result is 5 for size 0, 3 for size 3
            // and 5 for size 6.
            EXPECT_EQ(got, size == 0 || size > n ? n : size) << v << " size " << size;
            EXPECT_EQ(buf.substr(0, expect.size()), expect) << v << " size " << size;
            // The first byte after the expected output must still carry its mark.
            EXPECT_EQ(buf[expect.size()], '#') << v << " size " << size;
        }
    }
    char buf[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(bt_util_u64toa(0, 12345, buf, -1), 0);
    EXPECT_EQ(buf[0], '#');
}

// Whether s is a sequence of whole UTF-8 characters.
bool whole_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = uint8_t(s[i]);
        // The lead byte gives the length: 0xE2 masked with 0xF0 is 0xE0, so three bytes. A
        // continuation byte such as 0x80 fits no pattern, gets 0 and is rejected as a start.
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

TEST(BtUtilUtf8Copy, CutsOnlyBetweenCharactersAtEverySize) {
    // 1-, 2-, 3- and 4-byte characters.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\xE6\x97\xA5\xC3\xB8";
    // The source lies in a block of exactly its length, with no NUL behind
    // it, so a read past the length is caught by the address sanitizer.
    std::unique_ptr<char[]> src(new char[text.size()]);
    std::memcpy(src.get(), text.data(), text.size());
    // Starts at size 1, where just the terminator fits, and runs past the size at which the whole
    // text fits.
    for (int size = 1; size <= int(text.size()) + 3; ++size) {
        // One byte more than the function is told about, to hold the mark checked at the end.
        std::vector<char> dst(size_t(size) + 1, '#');
        int got = bt_util_utf8strn_cpy(src.get(), uint32_t(text.size()), dst.data(), size);
        std::string copied(dst.data());
        // The returned count includes the terminator, so an empty copy gives 1.
        EXPECT_EQ(got, int(copied.size()) + 1) << size;
        EXPECT_LE(copied.size(), size_t(size - 1)) << size;
        EXPECT_EQ(text.compare(0, copied.size(), copied), 0) << size;
        EXPECT_TRUE(whole_utf8(copied)) << size;
        // The longest whole prefix that fits is taken.
        size_t next = copied.size();
        if (next < text.size()) {
            size_t len = 1;
            while (next + len < text.size() && (uint8_t(text[next + len]) & 0xC0) == 0x80) ++len;
            // If the next character had fitted, the copy stopped too early. For size 5 there is
            // room for 4 bytes: 3 are taken and the next character needs 3, and 6 is more than 4.
            EXPECT_GT(copied.size() + len, size_t(size - 1)) << size;
        }
        // The rest of the destination is zeroed up to size, as strncpy does.
        for (int k = int(copied.size()); k < size; ++k) EXPECT_EQ(dst[size_t(k)], '\0') << size;
        EXPECT_EQ(dst[size_t(size)], '#') << size;
    }
}

TEST(BtUtilUtf8Copy, BoundsAndEmptyCases) {
    char dst[8];
    // With no room even for a terminator the result is 0. A null source with a usable destination
    // gives 1, for the empty string.
    EXPECT_EQ(bt_util_utf8strn_cpy("abc", 3, dst, 0), 0);
    EXPECT_EQ(bt_util_utf8strn_cpy("abc", 3, dst, -4), 0);
    EXPECT_EQ(bt_util_utf8strn_cpy("abc", 3, nullptr, 8), 0);
    EXPECT_EQ(bt_util_utf8strn_cpy(nullptr, 3, dst, 8), 1);
    EXPECT_STREQ(dst, "");
    // The source length limits the copy; so does a NUL inside it.
    EXPECT_EQ(bt_util_utf8strn_cpy("abcdef", 2, dst, 8), 3);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(bt_util_utf8strn_cpy("ab\0cd", 5, dst, 8), 3);
    EXPECT_STREQ(dst, "ab");
    // A source cut inside a character by its own length loses that character.
    EXPECT_EQ(bt_util_utf8strn_cpy("x\xE2\x82\xAC", 3, dst, 8), 2);
    EXPECT_STREQ(dst, "x");
}

struct AtoUiRow {
    const char *text;
    uint32_t value;
};

TEST(BtUtilText, NumberParsing) {
    // In "0x1G" the bad digit takes a place worth 0 instead of ending the number, which gives
    // 0x10. Eight hex digits are taken, so the ninth in "0x123456789" has no effect. "-5" wraps to
    // 4294967291.
    const AtoUiRow rows[] = {
        {"0x1A", 26},
        {"0X1a", 26},
        {"12", 12},
        {"0x1G", 16},
        {"0xFFFFFFFF", 0xFFFFFFFF},
        {"0x123456789", 0x12345678},
        {"0x", 0},
        {"-5", uint32_t(-5)},
        {"abc", 0},
    };
    for (const auto &r : rows) EXPECT_EQ(bt_util_ato_ui(r.text), r.value) << r.text;
    EXPECT_EQ(bt_util_ato_ui(nullptr), 0u);

    struct U64Row {
        const char *text;
        // -1 means up to the end of the text; a length of 3 cuts "123456" to 123.
        int length;
        uint64_t value;
    };
    const U64Row u64_rows[] = {
        {"18446744073709551615", -1, UINT64_MAX},
        {"18446744073709551616", -1, 0},  // wraps modulo 2^64
        {" \t 4294967296x", -1, 4294967296ull},
        {"123456", 3, 123},
        {"   ", -1, 0},
        {"", -1, 0},
    };
    for (const auto &r : u64_rows) {
        // Both halves start at 7, so a row that expects 0 also proves that both were written.
        uint32_t high = 7, low = 7;
        bt_util_atou64(r.text, r.length, &high, &low);
        EXPECT_EQ((uint64_t(high) << 32) | low, r.value) << r.text;
    }
    uint32_t low = 0;
    // The high half may be null when the caller needs just the low one.
    bt_util_atou64("42", -1, nullptr, &low);
    EXPECT_EQ(low, 42u);
}

TEST(BtUtilText, CaseInsensitiveCompareAndSearch) {
    EXPECT_EQ(bt_util_str_i_cmp("Hello", "hELLO"), 0);
    EXPECT_EQ(bt_util_str_i_cmp("abc", "abd"), 'c' - 'd');
    // At the first difference the result is the gap between the two characters. The shorter text
    // ends there, so this is 0 minus 'c'.
    EXPECT_EQ(bt_util_str_i_cmp("ab", "abc"), -'c');
    // Null on either side gives 1, so for null the sign says nothing about order.
    EXPECT_EQ(bt_util_str_i_cmp(nullptr, "a"), 1);
    EXPECT_EQ(bt_util_str_i_cmp("a", nullptr), 1);

    const char *hay = "AT+SleConn=1";
    EXPECT_EQ(bt_util_str_stri(hay, "sleconn"), hay + 3);
    EXPECT_EQ(bt_util_str_stri(hay, "AT"), hay);
    EXPECT_EQ(bt_util_str_stri(hay, "=1"), hay + 10);
    EXPECT_EQ(bt_util_str_stri(hay, "conn=2"), nullptr);
    // An empty needle finds nothing here, whereas strstr would return the start of the text.
    EXPECT_EQ(bt_util_str_stri(hay, ""), nullptr);
    EXPECT_EQ(bt_util_str_stri("", "a"), nullptr);
    EXPECT_EQ(bt_util_str_stri("ab", "abc"), nullptr);
}

TEST(BtUtilBytes, ReverseWideAndMemory) {
    const uint8_t src[] = {1, 2, 3, 4, 5};
    uint8_t dst[5] = {};
    bt_util_reverse_copy(dst, src, 5);
    const uint8_t rev[] = {5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(dst, rev, 5), 0);

    const uint16_t wide[] = {0x0041, 0x1234, 0};
    uint16_t copy[4] = {9, 9, 9, 9};
    EXPECT_EQ(bt_util_wcs_len(wide), 2u);
    EXPECT_EQ(bt_util_wcs_cpy(copy, wide), copy);
    EXPECT_EQ(copy[1], 0x1234);
    EXPECT_EQ(copy[2], 0);
    // The mark in the fourth unit survives, so the copy ends with the terminator.
    EXPECT_EQ(copy[3], 9);
    // The second argument is a switch, not a count: 1 swaps the bytes of both units, and 0 below
    // leaves them alone.
    bt_util_wcs_reverse_byte_order(copy, 1);
    EXPECT_EQ(copy[0], 0x4100);
    EXPECT_EQ(copy[1], 0x3412);
    bt_util_wcs_reverse_byte_order(copy, 0);
    EXPECT_EQ(copy[0], 0x4100);
    // The count is in 16-bit units, so 2 fills the first two and leaves the terminator.
    EXPECT_EQ(bt_util_wcs_memset(copy, 0x7777, 2), copy);
    EXPECT_EQ(copy[1], 0x7777);
    EXPECT_EQ(copy[2], 0);

    uint8_t mem[6] = {1, 2, 3, 4, 5, 6};
    // Source and destination overlap by three bytes. A plain copy from the front would spread the
    // first 1 over the whole range.
    EXPECT_EQ(bt_util_mem_move(mem + 1, mem, 4), mem + 1);
    const uint8_t moved[] = {1, 1, 2, 3, 4, 6};
    EXPECT_EQ(std::memcmp(mem, moved, 6), 0);
    EXPECT_EQ(bt_util_mem_set(mem, 0xAB, 3), mem);
    EXPECT_EQ(mem[2], 0xAB);
    EXPECT_EQ(mem[3], 3);
}

}  // namespace
