// sprintf_s: differential check against the C library where the two agree,
// then the rows where this engine deliberately differs or fails.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "bounds_checked.h"

namespace {

// Checks each formatted call for its result, its text and the bytes it must leave alone, by
// placing the destination between two guard zones in run. The differential tests go through
// expect_like_snprintf, which asks the C library first, then wants the same text from a roomy
// destination, the same result from one that just fits, and a failure from one a byte shorter. The
// quirk tests compare with literal text instead. A few calls bypass run because they need a null
// pointer or a size that does not match the buffer.
constexpr size_t kGuard = 32;
constexpr unsigned char kPattern = 0xA7;

// What run hands back; text is empty after a failure, so a row that expects a failure also expects
// "".
struct Output {
    int result;
    std::string text;
};

// Runs sprintf_s into a destination of destMax bytes with guards on both
// sides; checks that nothing outside it changed, that a success leaves its
// terminated text and nothing more, and that a failure leaves dest[0] = 0.
template <typename... A>
Output run(size_t destMax, const char *format, A... args) {
    // For destMax 64 this is 128 bytes: guard 0 to 31, destination 32 to 95, guard 96 to 127.
    std::vector<unsigned char> arena(destMax + 2 * kGuard, kPattern);
    char *dest = reinterpret_cast<char *>(arena.data() + kGuard);
    const int n = sprintf_s(dest, destMax, format, args...);
    for (size_t i = 0; i < kGuard; ++i) {
        EXPECT_EQ(arena[i], kPattern) << "guard before, byte " << i << ", format " << format;
        EXPECT_EQ(arena[kGuard + destMax + i], kPattern) << "guard after, byte " << i << ", format " << format;
    }
    if (n < 0) {
        EXPECT_EQ(n, -1) << format;
        EXPECT_EQ(dest[0], '\0') << format;
        return {n, {}};
    }
    EXPECT_LT(static_cast<size_t>(n), destMax) << format;
    EXPECT_EQ(dest[n], '\0') << format;
    EXPECT_EQ(std::strlen(dest), static_cast<size_t>(n)) << format;
    for (size_t i = static_cast<size_t>(n) + 1; i < destMax; ++i) {
        EXPECT_EQ(static_cast<unsigned char>(dest[i]), kPattern) << "byte past the terminator, format " << format;
    }
    return {n, std::string(dest, static_cast<size_t>(n))};
}

template <typename... A>
void expect_like_snprintf(const char *format, A... args) {
    // Has to hold the longest reference text: 1e300 under %f takes 308 characters, made of 301
    // digits, the point and six decimals.
    char ref[512];
    const int m = std::snprintf(ref, sizeof ref, format, args...);
    ASSERT_GE(m, 0);
    ASSERT_LT(static_cast<size_t>(m), sizeof ref);
    const Output ours = run(sizeof ref, format, args...);
    EXPECT_EQ(ours.result, m) << format;
    EXPECT_EQ(ours.text, ref) << format;
    // Exactly fitting and one byte short.
    EXPECT_EQ(run(static_cast<size_t>(m) + 1, format, args...).result, m) << format;
    // "hello" has m = 5, so size 6 succeeds and size 5 must fail. An empty result is skipped: with
    // a size of 0, dest[0] would be the first byte of the trailing guard and run's own failure
    // check would not hold.
    if (m > 0) {
        EXPECT_EQ(run(static_cast<size_t>(m), format, args...).result, -1) << format;
    }
}

// Crosses 11 flag sets, 4 widths and 5 precisions into 220 formats for each conversion letter,
// such as "[%-06.3lld]". The brackets keep the text non-empty even where %.0d prints nothing for
// 0, so the one-byte-short check still runs.
std::vector<std::string> integer_formats(const char *length, const char *conversions) {
    static const char *const kFlags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", "#0", " +", "#-"};
    static const char *const kWidths[] = {"", "1", "6", "13"};
    static const char *const kPrecisions[] = {"", ".", ".0", ".3", ".9"};
    std::vector<std::string> out;
    for (const char *conv = conversions; *conv != '\0'; ++conv) {
        for (const char *f : kFlags) {
            for (const char *w : kWidths) {
                for (const char *p : kPrecisions) out.push_back(std::string("[%") + f + w + p + length + *conv + "]");
            }
        }
    }
    return out;
}

TEST(SprintfDifferential, IntegersWithFlagsWidthsAndPrecisions) {
    for (const std::string &f : integer_formats("", "diuxXo")) {
        for (int v : {0, 1, -1, 7, 42, 255, -255, 65536, INT_MAX, INT_MIN}) expect_like_snprintf(f.c_str(), v);
    }
    for (const std::string &f : integer_formats("ll", "dux")) {
        for (long long v : {0LL, -1LL, LLONG_MAX, LLONG_MIN, 1LL << 40}) expect_like_snprintf(f.c_str(), v);
    }
    for (const std::string &f : integer_formats("l", "do")) {
        for (long v : {0L, -9L, LONG_MAX, LONG_MIN}) expect_like_snprintf(f.c_str(), v);
    }
    for (const std::string &f : integer_formats("h", "dx")) {
        // The h conversions narrow the promoted int: 70000 prints as 4464, and 65535 prints as -1
        // under %hd.
        for (int v : {0, -1, 32767, 65535, 70000}) expect_like_snprintf(f.c_str(), v);
    }
    for (const std::string &f : integer_formats("hh", "du")) {
        for (int v : {0, 127, 128, 255, 300}) expect_like_snprintf(f.c_str(), v);
    }
    expect_like_snprintf("%zu %zx %td %jd %ju", SIZE_MAX, size_t{255}, ptrdiff_t{-3}, INTMAX_MIN, UINTMAX_MAX);
}

TEST(SprintfDifferential, StringsCharactersAndPointers) {
    static const char *const kFormats[] = {"%s", "%10s", "%-10s", "%.2s", "%10.3s", "%-8.0s", "%.*s|", "%1s"};
    for (const char *f : kFormats) {
        for (const char *s : {"", "a", "hello", "a longer string of text"}) {
            // The star takes an int ahead of the string; without the 3, the pointer would be
            // consumed as the precision.
            if (std::strchr(f, '*') != nullptr) {
                expect_like_snprintf(f, 3, s);
            } else {
                expect_like_snprintf(f, s);
            }
        }
    }
    for (const char *f : {"%c", "%5c", "%-3c|", "%c%c%c"}) expect_like_snprintf(f, 'x', 'y', 'z');
    int local = 0;
    expect_like_snprintf("%p %20p %-20p|", static_cast<void *>(&local), static_cast<void *>(&local),
                         static_cast<void *>(&local));
    expect_like_snprintf("%p", static_cast<void *>(nullptr));
    expect_like_snprintf("%5d%%%-4x|%*d|%-*d|%.*d", 3, 0xab, 6, 12, 6, 12, 4, 5);
}

TEST(SprintfDifferential, FloatsThroughTheLibraryFormatter) {
    static const char *const kFormats[] = {"%f",      "%.2f",  "%10.3f", "%-10.1e", "%g", "%G",    "%+e",   "%#g",
                                           "%010.2f", "% .0f", "%E",     "%.12g",   "%F", "%#.0f", "%12.4G"};
    for (const char *f : kFormats) {
        for (double v : {0.0, -0.0, 3.14159, -2.5, 1e300, 1e-300, 123456789.125, 0.1}) expect_like_snprintf(f, v);
    }
    expect_like_snprintf("%Lf %.3Le", 1.25L, -7.5e100L);
    expect_like_snprintf("%*.*f|%-*.*e|", 12, 2, 3.5, 14, 3, -1.0);
    expect_like_snprintf("%.300f", 1e-5);
}

struct QuirkRow {
    const char *format;
    int result;
    const char *text;
};

TEST(SprintfQuirks, FormatErrorsFailTheWholeCall) {
    const QuirkRow rows[] = {
        {"%%", 1, "%"},       {"abc%", -1, ""},        {"%5", -1, ""},           {"%-", -1, ""},
        {"x%n", -1, ""},      {"%a", -1, ""},          {"%A", -1, ""},           {"%k", -1, ""},
        {"%l5d", -1, ""},     {"%**d", -1, ""},        {"%.5.3d", -1, ""},       {"%Iq", 2, "Iq"},
        {"a%-5Iz", 3, "aIz"}, {"%214748370d", -1, ""}, {"%.214748370d", -1, ""}, {"\x80\xff", 2, "\x80\xff"},
    };
    for (const QuirkRow &row : rows) {
        const Output out = run(64, row.format, 1, 2);
        EXPECT_EQ(out.result, row.result) << row.format;
        EXPECT_EQ(out.text, row.text) << row.format;
    }
}

TEST(SprintfQuirks, FieldRules) {
    // The 0 flag does not apply to %s and %c, which are padded with spaces.
    EXPECT_EQ(run(64, "%05s|%05c", "ab", 'z').text, "   ab|    z");
    // A flag is accepted after the width, and the 3 behind it replaces the 5.
    EXPECT_EQ(run(64, "%5-3d|", 7).text, "7  |");
    EXPECT_EQ(run(64, "%*d|", -5, 42).text, "42   |");
    EXPECT_EQ(run(64, "%.*d|", -1, 42).text, "42|");
    // The width from the argument, 4, wins over the digit written after the star.
    EXPECT_EQ(run(64, "%*5d|", 4, 42).text, "  42|");
    EXPECT_EQ(run(64, "%s|%.3s", static_cast<const char *>(nullptr), static_cast<const char *>(nullptr)).text,
              "(null)|(nu");
    EXPECT_EQ(run(64, "%05p|%p", static_cast<void *>(nullptr), reinterpret_cast<void *>(0xab0)).text, "(nil)|0xab0");
    // With #, octal zero still prints its 0 at precision 0 and a hex zero gets no prefix; a plain
    // %.0d of 0 prints nothing.
    EXPECT_EQ(run(64, "%#.0o|%#o|%#x|%#X|%.0d|", 0, 8, 0, 255, 0).text, "0|010|0|0XFF||");
    EXPECT_EQ(run(64, "%I64d|%I64x|%I32d", INT64_MIN, uint64_t{1} << 40, -5).text,
              "-9223372036854775808|10000000000|-5");
    EXPECT_EQ(run(64, "%Id|%Ix", static_cast<intptr_t>(-2), static_cast<uintptr_t>(UINTPTR_MAX)).text,
              sizeof(void *) == 8 ? "-2|ffffffffffffffff" : "-2|ffffffff");
    EXPECT_EQ(run(64, "%Ld|%qu", -3LL, 18446744073709551615ULL).text, "-3|18446744073709551615");
    // An integer's precision is capped: 600 yields 512 digits although the destination has room
    // for all of them.
    const Output wide = run(1024, "%.600d", 1);
    EXPECT_EQ(wide.result, 512);
    EXPECT_EQ(wide.text, std::string(511, '0') + "1");
    // A negative star width means left-justify to its absolute value, but INT_MIN has no positive
    // counterpart in int.
    EXPECT_EQ(run(64, "%-*d|", INT_MIN, 1).result, -1);
    EXPECT_EQ(run(64, "%*d|", -214748360, 1).result, -1);  // fits no destination here
}

TEST(SprintfQuirks, FloatSizeLettersOtherThanLAndQReadADouble) {
    // The engine takes a double for these; the conversion handed to the C
    // library must not make it read a long double.
    EXPECT_EQ(run(64, "%llf|%jf|%zf|%hf|%lf|%I64f|%d", 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7).text,
              "1.500000|2.500000|3.500000|4.500000|5.500000|6.500000|7");
    // %qf and %Lf do take a long double; the closing %d prints 3 only if both were read at their
    // full size.
    EXPECT_EQ(run(64, "%qf|%Lf|%d", 1.5L, 2.5L, 3).text, "1.500000|2.500000|3");
}

TEST(SprintfQuirks, DroppedFloatStillTakesItsArgument) {
    // A precision above the formatter's limit drops the conversion; the
    // conversions after it still get their own arguments.
    EXPECT_EQ(run(64, "[%.*f]%d|%s", 214748012, 1.0, 5, "ok").text, "[]5|ok");
    // A dropped %Lf must still consume a long double, or the %d after it would not find the 6.
    EXPECT_EQ(run(64, "[%.*Lf]%d", 214743389, 1.0L, 6).text, "[]6");
}

TEST(SprintfQuirks, LongFloatFieldsAreBoundedByTheDestination) {
    EXPECT_EQ(run(64, "%*f", 1000, 1.0).result, -1);
    EXPECT_EQ(run(64, "%.*f", 100000, 1.0).result, -1);
    EXPECT_EQ(run(64, "%*f", INT_MAX, 1.0).result, -1);
    // The width of 1000 is made of 997 spaces and the three characters of "1.0".
    const Output wide = run(2048, "%*.1f", 1000, 1.0);
    EXPECT_EQ(wide.result, 1000);
    EXPECT_EQ(wide.text, std::string(997, ' ') + "1.0");
    // %g drops trailing zeros, so a huge precision alone does not fail the call when the text is
    // short.
    EXPECT_EQ(run(64, "%.*g", 100000, 1.0).text, "1");
}

TEST(SprintfQuirks, WideCharactersAndStrings) {
    EXPECT_EQ(run(64, "%ls|%S|%lc|%C|%hS|%wc", L"abc", L"de", static_cast<wint_t>(L'f'), static_cast<wint_t>(L'g'), "h",
                  static_cast<wint_t>(L'i'))
                  .text,
              "abc|de|f|g|h|i");
    // Hidden from the compiler's format checker, which refuses a literal null for %ls.
    const wchar_t *volatile null_text = nullptr;
    EXPECT_EQ(run(64, "%ls|%.2ls|%5ls", null_text, L"xyz", L"ab").text, "(null)|xy|   ab");
    // Not representable in the C locale: the call fails.
    EXPECT_EQ(run(64, "%lc", static_cast<wint_t>(0x20AC)).result, -1);
    // The locale is state of the whole process, so the check above has to run before the switch,
    // and "C" is restored for later tests. Where C.UTF-8 is not installed, this part is skipped.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr) {
        EXPECT_EQ(run(64, "%ls", L"\u20AC").text, "\xE2\x82\xAC");
        std::setlocale(LC_CTYPE, "C");
    }
}

TEST(SprintfQuirks, BadArgumentsAndSizes) {
    char dest[8] = "xxxxxxx";
    // The x marks show what a rejected call touched: a size of 0 or one over the limit leaves the
    // destination alone, while a null format with a valid size empties it.
    EXPECT_EQ(sprintf_s(nullptr, 8, "%d", 1), -1);
    EXPECT_EQ(sprintf_s(dest, 0, "%d", 1), -1);
    EXPECT_EQ(dest[0], 'x');
    EXPECT_EQ(sprintf_s(dest, size_t{BT_SECUREC_MAX_SIZE} + 1, "%d", 1), -1);
    EXPECT_EQ(dest[0], 'x');
    const char *no_format = nullptr;
    EXPECT_EQ(sprintf_s(dest, sizeof dest, no_format), -1);
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(run(1, "").result, 0);
    EXPECT_EQ(run(1, "a").result, -1);
    EXPECT_EQ(run(6, "%d", 12345).result, 5);
    EXPECT_EQ(run(5, "%d", 12345).result, -1);
    EXPECT_EQ(run(5, "%s%s", "ab", "cde").result, -1);
    // The largest accepted size writes normally.
    char big[16];
    // Called directly because run would allocate and inspect destMax bytes; here only the four
    // characters and the terminator may be written to big.
    EXPECT_EQ(sprintf_s(big, BT_SECUREC_MAX_SIZE, "%s-%d", "ok", 9), 4);
    EXPECT_STREQ(big, "ok-9");
}

TEST(SprintfQuirks, HidFormats) {
    const unsigned char addr[6] = {0x0A, 0xB1, 0x02, 0xC3, 0xFF, 0x00};
    // Six bytes give twelve hex digits, so 13 is the smallest destination that works and 12 fails
    // for want of the terminator.
    EXPECT_EQ(run(13, "%02X%02X%02X%02X%02X%02X", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]).text,
              "0AB102C3FF00");
    EXPECT_EQ(run(12, "%02X%02X%02X%02X%02X%02X", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]).result, -1);
    EXPECT_EQ(run(8, "%s", "HID dev").text, "HID dev");
}

}  // namespace
