// sscanf_s over a table: every destination sits in its own slot with guard
// bytes behind it, so a store wider than the field shows up.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounds_checked.h"

namespace {

// Rows that overflow an int expect values that depend on the width of long: "4294967295" with %d
// gives -1 where long has 8 bytes and INT_MAX where it has 4.
constexpr bool kLong64 = sizeof(long) == 8;
constexpr bool kPtr64 = sizeof(void *) == 8;
// Room for one destination. The whole slot is compared after the call, so a store between the end
// of the field and byte 127 is caught. Expected text has to fit in here as well.
constexpr size_t kSlot = 128;
// Not zero, so that a stray terminator differs from a byte that was never written.
constexpr unsigned char kPattern = 0xC5;

// Str and WStr take two argument words, the pointer and then the size; the others take one. Null
// takes its word too, but has no memory to compare.
enum class T { I8, I16, I32, I64, Long, Ptr, F32, F64, LD, Str, WStr, Null };

// What one argument must hold after the call. An empty optional means that the slot must still be
// all pattern, which is how a failed or unreached conversion is described.
struct Dest {
    T type;
    std::optional<int64_t> i{};               // integers: the value stored, or untouched
    std::optional<long double> f{};           // floats
    std::optional<std::string_view> bytes{};  // Str: exact bytes written (terminator included when stored)
    std::optional<std::wstring_view> wide{};  // WStr: elements written
    unsigned size_arg = 0;                    // Str and WStr: the size argument
};

// These builders fill Dest by position, so a field added or moved there has to be matched in them.
Dest i8(std::optional<int64_t> v) { return {T::I8, v}; }
Dest i16(std::optional<int64_t> v) { return {T::I16, v}; }
Dest i32(std::optional<int64_t> v) { return {T::I32, v}; }
Dest i64(std::optional<int64_t> v) { return {T::I64, v}; }
Dest lng(std::optional<int64_t> v) { return {T::Long, v}; }
Dest ptr(std::optional<int64_t> v) { return {T::Ptr, v}; }
Dest f32(std::optional<long double> v) { return {T::F32, {}, v}; }
Dest f64(std::optional<long double> v) { return {T::F64, {}, v}; }
Dest ld(std::optional<long double> v) { return {T::LD, {}, v}; }
// The view carries its own length because expected bytes may contain zeros:
// std::string_view("ab\0", 3) requires the terminator, while std::string_view("ab") requires that
// byte 2 was left alone.
Dest str(unsigned size, std::optional<std::string_view> b) { return {T::Str, {}, {}, b, {}, size}; }
Dest wstr(unsigned size, std::optional<std::wstring_view> w) { return {T::WStr, {}, {}, {}, w, size}; }
Dest null_dest() { return {T::Null}; }
constexpr std::nullopt_t untouched = std::nullopt;

// Bytes that the value itself takes in its slot. Text and null destinations give 0, since
// check_row handles them without a width.
size_t width_of(T t) {
    switch (t) {
        case T::I8: return 1;
        case T::I16: return 2;
        case T::I32:
        case T::F32: return 4;
        case T::I64:
        case T::F64: return 8;
        case T::Long: return sizeof(long);
        case T::Ptr: return sizeof(void *);
        case T::LD: return sizeof(long double);
        default: return 0;
    }
}

// One call and its outcome. dests follows the conversions that take an argument, so %*d has no
// entry. A row may list fewer than the format names when the scan is expected to stop earlier; the
// argument words left over are zero.
struct ScanRow {
    const char *input;
    const char *format;
    int result;
    std::vector<Dest> dests;
};

// Every argument travels as one pointer-wide word: destination pointers as
// themselves, size arguments as unsigned values (read back as unsigned int).
int scan(const char *input, const char *format, const std::array<uintptr_t, 16> &a) {
    // All sixteen words are passed whatever the format needs; surplus ones are zero.
    return sscanf_s(input, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12],
                    a[13], a[14], a[15]);
}

// Runs one row: lays out the slots, makes the call, then builds the expected image of each slot
// and compares. The format must not be null, and a row may use at most 16 argument words, counting
// two for each text destination.
void check_row(const ScanRow &row) {
    // A null input is replaced by a word here because std::string cannot be built from a null
    // pointer.
    SCOPED_TRACE(std::string("input \"") + (row.input ? row.input : "(null)") + "\" format \"" + row.format + "\"");
    std::vector<unsigned char> arena(kSlot * row.dests.size() + 16, kPattern);
    // Rounds up to a multiple of 16: an address ending in 8 skips 8 bytes, an aligned one skips
    // none. With 128-byte slots each destination is then aligned, long double included. The 16
    // spare bytes of the arena pay for the skip.
    unsigned char *base = arena.data() + (16 - reinterpret_cast<uintptr_t>(arena.data()) % 16) % 16;
    std::array<uintptr_t, 16> args{};
    size_t n = 0;
    for (size_t k = 0; k < row.dests.size(); ++k) {
        const Dest &d = row.dests[k];
        // A null destination still uses up slot number k, so the second loop finds the later slots
        // at the same offsets.
        args[n++] = d.type == T::Null ? 0 : reinterpret_cast<uintptr_t>(base + k * kSlot);
        // The size directly follows its pointer, so a str and then an i32 become pointer, size,
        // pointer.
        if (d.type == T::Str || d.type == T::WStr) args[n++] = d.size_arg;
    }
    // A wrong result does not end the function, so the slots are still compared and show what was
    // stored.
    EXPECT_EQ(scan(row.input, row.format, args), row.result);

    for (size_t k = 0; k < row.dests.size(); ++k) {
        const Dest &d = row.dests[k];
        if (d.type == T::Null) continue;
        const unsigned char *slot = base + k * kSlot;
        std::array<unsigned char, kSlot> expected;
        expected.fill(kPattern);
        size_t compare_from = 0;  // long double padding is not compared
        switch (d.type) {
            case T::Str:
                // Only the listed bytes replace the pattern. For "abcd" into size 4 they are a
                // zero, 'b' and 'c': the first byte was reset, the next two keep what was copied,
                // and byte 3 must be untouched.
                if (d.bytes) std::memcpy(expected.data(), d.bytes->data(), d.bytes->size());
                break;
            case T::WStr:
                // The size is in elements, so the bytes covered follow the platform's wchar_t.
                if (d.wide) std::memcpy(expected.data(), d.wide->data(), d.wide->size() * sizeof(wchar_t));
                break;
            case T::F32:
            case T::F64:
            case T::LD:
                if (d.f) {
                    if (d.type == T::F32) {
                        float got;
                        std::memcpy(&got, slot, sizeof got);
                        EXPECT_EQ(got, static_cast<float>(*d.f)) << "slot " << k;
                    } else if (d.type == T::F64) {
                        double got;
                        std::memcpy(&got, slot, sizeof got);
                        EXPECT_EQ(got, static_cast<double>(*d.f)) << "slot " << k;
                    } else {
                        long double got;
                        std::memcpy(&got, slot, sizeof got);
                        EXPECT_EQ(got, *d.f) << "slot " << k;
                    }
                    // The value was compared as a number above, so the byte check starts behind
                    // it: a float leaves bytes 4 to 127. An untouched float keeps 0 here and has
                    // all 128 bytes compared.
                    compare_from = width_of(d.type);
                }
                break;
            default:
                if (d.i) {
                    // Only the low bytes count: for an I8 slot both -1 and 0xff expect the single
                    // byte 0xFF, so a row can use either form.
                    const uint64_t v = static_cast<uint64_t>(*d.i);
                    std::memcpy(expected.data(), &v, width_of(d.type));  // little-endian targets only
                }
                break;
        }
        for (size_t b = compare_from; b < kSlot; ++b) {
            EXPECT_EQ(slot[b], expected[b]) << "slot " << k << " byte " << b;
        }
    }
}

// Where long has 8 bytes, "2147483648" is cut to its low four bytes, 0x80000000, which is this
// value. Where long has 4 bytes, "-2147483649" is clamped to it.
const int64_t kIntMin = INT_MIN;

// The result counts stored conversions without %n and suppressed ones: "12ab" with "%d%n" gives 1
// although two integers are stored. Input that ends before the first conversion gives -1, a
// mismatch there gives 0.
TEST(SscanfTable, FieldsAndResults) {
    // Some neighbouring rows differ in one detail only. Empty input with %s zeroes the first byte,
    // blank input leaves the buffer alone. A field width includes the 0x prefix, so "0x12" gives 1
    // and 2 with "%3x%d" but nothing with "%2x%d".
    const ScanRow rows[] = {
        // the HID host's pattern
        {"-0a1B-2c3D-4e5F",
         "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx",
         6,
         {i8(0x0a), i8(0x1b), i8(0x2c), i8(0x3d), i8(0x4e), i8(0x5f)}},
        {"-0a1B-2c",
         "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx",
         3,
         {i8(0x0a), i8(0x1b), i8(0x2c), i8(untouched), i8(untouched), i8(untouched)}},
        {"-0a1B+2c3D",
         "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx",
         2,
         {i8(0x0a), i8(0x1b), i8(untouched), i8(untouched), i8(untouched), i8(untouched)}},
        {"-0x1B-", "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx", 0, {i8(untouched), i8(untouched)}},
        {"-fffffffffff", "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx", 2, {i8(0xff), i8(0xff), i8(untouched)}},
        {"", "-%02hhx%02hhx", -1, {i8(untouched), i8(untouched)}},

        // empty and blank input
        {"", "%s", -1, {str(8, std::string_view("\0", 1))}},
        {"", "%c", -1, {str(8, std::string_view("\0", 1))}},
        {"", "%[a-z]", -1, {str(8, std::string_view("\0", 1))}},
        {"", "%d", -1, {i32(untouched)}},
        {"   ", "%d", -1, {i32(untouched)}},
        {"   ", "%s", -1, {str(8, untouched)}},

        // integers
        {"12", "%d", 1, {i32(12)}},
        {"abc", "%d", 0, {i32(untouched)}},
        {"  -17 +4", "%d%d", 2, {i32(-17), i32(4)}},
        {"0x1F", "%i", 1, {i32(31)}},
        {"017", "%i", 1, {i32(15)}},
        {"0", "%i", 1, {i32(0)}},
        {"-8", "%i", 1, {i32(-8)}},
        {"0xg", "%x", 0, {i32(untouched)}},
        {"0x", "%x", -1, {i32(untouched)}},
        {"0X7f", "%x", 1, {i32(0x7f)}},
        {"4294967295", "%d", 1, {i32(kLong64 ? -1 : INT_MAX)}},
        {"2147483648", "%d", 1, {i32(kLong64 ? kIntMin : INT_MAX)}},
        {"-2147483649", "%d", 1, {i32(kLong64 ? INT_MAX : kIntMin)}},
        {"1ff", "%hhx", 1, {i8(0xff)}},
        {"-1", "%hhd", 1, {i8(0xff)}},
        {"70000", "%hd", 1, {i16(70000 & 0xFFFF)}},
        {"9223372036854775808", "%lld", 1, {i64(INT64_MAX)}},
        {"-9223372036854775809", "%lld", 1, {i64(INT64_MIN)}},
        {"-1", "%llu", 1, {i64(-1)}},
        {"99999999999999999999", "%llu", 1, {i64(-1)}},
        {"ffffffffffffffff1", "%llx", 1, {i64(-1)}},
        {"7777777777777777777777", "%llo", 1, {i64(-1)}},
        {"-5", "%u", 1, {i32(0xFFFFFFFB)}},
        {"-4294967297", "%u", 1, {i32(kLong64 ? 0xFFFFFFFF : 0xFFFFFFFF)}},
        {"123", "%2d%d", 2, {i32(12), i32(3)}},
        {"-123", "%2d%d", 2, {i32(-1), i32(23)}},
        {"0x12", "%2x%d", 0, {i32(untouched), i32(untouched)}},
        {"0x12", "%3x%d", 2, {i32(1), i32(2)}},
        {"012", "%1i%d", 2, {i32(0), i32(12)}},
        {"12 34", "%*d %d", 1, {i32(34)}},
        {"-9223372036854775808", "%ld", 1, {lng(kLong64 ? INT64_MIN : kIntMin)}},
        {"123456789012", "%I64d", 1, {i64(123456789012)}},
        {"ff", "%Ix", 1, {ptr(0xff)}},
        {"0x1f", "%I", 1, {ptr(31)}},
        {"12", "%jd|%zu", 1, {i64(12), lng(untouched)}},
        {"abcdef", "%p", 1, {ptr(0xabcdef)}},
        {"0xab", "%p", 1, {ptr(0)}},

        // %n
        {"12ab", "%d%n", 1, {i32(12), i32(2)}},
        {"  12", "%d%hhn", 1, {i32(12), i8(4)}},
        {"12345", "%3d%hn", 1, {i32(123), i16(3)}},
        {"12", "%d%ln", 1, {i32(12), lng(2)}},
        {"12", "%d%lln", 1, {i32(12), i64(2)}},
        {"1 2", "%d %*d%n", 1, {i32(1), i32(3)}},

        // null destinations
        {"1 2x", "%d %d", -1, {i32(1), null_dest()}},
        {"1 2", "%d %d", 1, {i32(1), null_dest()}},
        {"ab", "%s", -1, {null_dest()}},

        // literals and other conversions
        {"a=5", "a=%d", 1, {i32(5)}},
        {"b=5", "a=%d", 0, {i32(untouched)}},
        {"  % 7", "%% %d", 1, {i32(7)}},
        {"k7", "%k%d", 1, {i32(7)}},
        {"q7", "%k%d", -1, {i32(untouched)}},
        {"7 x", "%d %", -1, {i32(7)}},
        {"7", "%d %", 1, {i32(7)}},
        {"7", "%0d", 0, {i32(untouched)}},
        {"7", "%214748370d", -1, {i32(untouched)}},

        // strings
        {"abcd", "%s", 0, {str(4, std::string_view("\0bc", 3))}},
        {"abc", "%s", 1, {str(4, std::string_view("abc\0", 4))}},
        {"abcdefgh", "%5s", 1, {str(10, std::string_view("abcde\0", 6))}},
        {"  ab cd", "%s%s", 2, {str(8, std::string_view("ab\0", 3)), str(8, std::string_view("cd\0", 3))}},
        {"ab", "%s", 0, {str(0, untouched)}},
        {" x", "%c", 1, {str(1, std::string_view(" "))}},
        {"ab", "%3c", 1, {str(8, std::string_view("ab"))}},
        {"abcd", "%3c", 0, {str(2, std::string_view("\0b", 2))}},
        {"abcd", "%2c%c", 2, {str(2, std::string_view("ab")), str(1, std::string_view("c"))}},
        {"abcd", "%[a-c]", 1, {str(8, std::string_view("abc\0", 4))}},
        {"x,y", "%[^,],%s", 2, {str(8, std::string_view("x\0", 2)), str(8, std::string_view("y\0", 2))}},
        {"z-a", "%[z-a]", 1, {str(8, std::string_view("z-a\0", 4))}},
        {"]a]b", "%[]a]", 1, {str(8, std::string_view("]a]\0", 4))}},
        {"a-b", "%[a-]", 1, {str(8, std::string_view("a-\0", 3))}},
        {"]^_a-", "%[]-a]", 1, {str(8, std::string_view("]^_a\0", 5))}},
        {"a-cde", "%[a-c-e]", 1, {str(8, std::string_view("a-c\0", 4))}},
        {"b-e", "%[^a-c-e]", 0, {str(8, untouched)}},
        {"xyz-e", "%[^a-c-e]", 1, {str(8, std::string_view("xyz\0", 4))}},
        {"ab", "%[ab", 0, {str(8, std::string_view("\0", 1))}},
        {"ab", "%*[ab]%n", 0, {i32(3)}},  // the read that met the end counts
        {"xy", "%*[ab]%n", 0, {i32(untouched)}},
        {"abc", "%*s", 0, {}},

        // wide destinations
        {"ab cd", "%ls %S", 2, {wstr(4, std::wstring_view(L"ab\0", 3)), wstr(4, std::wstring_view(L"cd\0", 3))}},
        {"xyz", "%lc%C", 2, {wstr(1, std::wstring_view(L"x")), wstr(1, std::wstring_view(L"y"))}},
        {"ab", "%hS", 1, {str(4, std::string_view("ab\0", 3))}},
        {"ab", "%ls", 0, {wstr(0x20000000u, untouched)}},

        // floats
        {"3.25", "%f", 1, {f32(3.25L)}},
        {"-3.25e2", "%lf", 1, {f64(-325.0L)}},
        {"1e", "%f", 1, {f32(1.0L)}},
        {".5", "%f", 1, {f32(0.5L)}},
        {"e5", "%f", 0, {f32(untouched)}},
        {"+2.5E+1x", "%lg", 1, {f64(25.0L)}},
        {"1.5", "%Lf", 1, {ld(1.5L)}},
        {"2.5", "%qf", 1, {ld(2.5L)}},
        {"1.5 2.5 3.5", "%llf %jf %zf", 3, {f64(1.5L), f64(2.5L), f64(kPtr64 ? 3.5L : 3.5L)}},
        {"123.456", "%4f%f", 2, {f32(123.0L), f32(456.0L)}},
        {"inf", "%f", 0, {f32(untouched)}},
    };
    for (const ScanRow &row : rows) check_row(row);
}

// Both inputs are far longer than usual numbers, and losing their tail would change the value, so
// a correct result shows that the whole text was converted.
TEST(SscanfTable, LongFloatFieldsGrowTheScratchText) {
    std::string digits(1000, '1');
    digits[0] = '2';
    // The number is about 2.1e999, so strtod overflows to infinity and sscanf_s must do the same.
    // Text cut to 308 digits or fewer would give a finite value.
    const double expected = std::strtod(digits.c_str(), nullptr);
    double got = 0;
    EXPECT_EQ(sscanf_s(digits.c_str(), "%lf", &got), 1);
    EXPECT_EQ(got, expected);
    // The digit stands at 10^-2001 and the exponent brings it back to 1. Without the exponent the
    // value would underflow to zero.
    const std::string tiny = "0." + std::string(2000, '0') + "1e2001";
    EXPECT_EQ(sscanf_s(tiny.c_str(), "%lf", &got), 1);
    EXPECT_DOUBLE_EQ(got, 1.0);
}

// Calls sscanf_s directly, because check_row cannot take a null format.
TEST(SscanfTable, BadArgumentsAndInputs) {
    int v = 7;
    EXPECT_EQ(sscanf_s(nullptr, "%d", &v), -1);
    EXPECT_EQ(sscanf_s("1", nullptr, &v), -1);
    EXPECT_EQ(v, 7);
    char s[4] = "xyz";
    // %*s takes no argument, so the buffer and its size belong to the second conversion. The size
    // is written 4u because it is read back as an unsigned int.
    EXPECT_EQ(sscanf_s("", "%*s%s", s, 4u), -1);
    EXPECT_STREQ(s, "xyz");  // suppressed first conversion: nothing emptied
    // With size 0 there is no room even for a terminator, so the first byte stays, unlike the
    // table's row for the same input with size 8.
    EXPECT_EQ(sscanf_s("", "%s", s, 0u), -1);
    EXPECT_STREQ(s, "xyz");
}

// The locale is shared by the whole process, so it must be set back before other tests run.
TEST(SscanfTable, MultibyteIntoWideDestinations) {
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no UTF-8 locale";
    wchar_t w[4] = {L'x', L'x', L'x', L'x'};
    // Three characters and the terminator fill all four elements. The literal is split because the
    // hex escape \xAC would otherwise take the following 'a' as another digit.
    EXPECT_EQ(sscanf_s("\xE2\x82\xAC"
                       "a\xFF",
                       "%ls", w, 4u),
              1);
    EXPECT_EQ(w[0], L'\u20AC');
    EXPECT_EQ(w[1], L'a');
    // 0xFF cannot begin a UTF-8 sequence. It becomes a question mark and the conversion still
    // counts as stored.
    EXPECT_EQ(w[2], L'?');
    EXPECT_EQ(w[3], L'\0');
    // A truncated sequence at the end of the input.
    EXPECT_EQ(sscanf_s("\xE2\x82", "%2lc", w, 4u), 1);
    // The two bytes are the start of a three-byte sequence and together give one element, although
    // the width allows two.
    EXPECT_EQ(w[0], L'?');
    // Reached even after failed expectations, since EXPECT_EQ does not leave the test. The skip
    // above returns only when no locale was set.
    std::setlocale(LC_CTYPE, "C");
}

}  // namespace
