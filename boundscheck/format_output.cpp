// sprintf_s / vsprintf_s and the formatting engine beneath them.
//
// Integers, characters and strings are formatted here; floating conversions
// go to the C library formatter, bounded by the buffer it is given.
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>

#include "bounds_checked.h"

namespace boundscheck {
namespace {

constexpr int32_t kMaxWidth = 214748360;       // width or precision from an argument
// The test against this limit comes before the multiplication by ten, so the sum stays far below
// INT32_MAX.
constexpr int32_t kMaxDigitsSoFar = 21474836;  // a further digit would pass 214748369
// Each precision limit and its matching extra below add up to the same total, 214748011 + 351 =
// 214743388 + 4974 = 214748362, so a limit and its extra belong together.
constexpr int32_t kMaxPrecisionDouble = 214748011;
constexpr int32_t kMaxPrecisionLongDouble = 214743388;
constexpr size_t kFloatExtraDouble = 351;  // longest %f text above its precision
constexpr size_t kFloatExtraLongDouble = 4974;
constexpr int kInlineSize = 512;

// The output record: room left and the next byte's place. Writing with no room
// left ends the run; the total then reads -1.
struct PrintSink {
    // Drops to -1 when a byte finds no room and stays there. SecVsnprintfImpl reads that sign to
    // tell a full destination from a format error, which leaves it at 0 or above.
    int32_t remaining;
    char *position;
    int total = 0;

    // A negative total makes every later call a no-op, so callers may keep writing after a failure
    // without testing for it.
    void put(char c) {
        if (total < 0) return;
        if (--remaining < 0) {
            total = -1;
            return;
        }
        *position++ = c;
        ++total;
    }
    // A zero or negative count writes nothing, so write_field can pass its fill unchecked when the
    // text is wider than the field.
    void put_repeat(char c, int64_t n) {
        for (; n > 0 && total >= 0; --n) put(c);
    }
    void put_bytes(const char *s, int32_t n) {
        for (int32_t i = 0; i < n && total >= 0; ++i) put(s[i]);
    }
    // A whole block when it fits; otherwise byte by byte up to the end.
    void put_block(const char *s, int32_t n) {
        if (total < 0 || n <= 0) return;
        // An exact fit is accepted here and leaves no byte for the terminator; SecVsnprintfImpl
        // tests for that at the end.
        if (remaining >= n) {
            if (n >= 12) {
                std::memcpy(position, s, static_cast<size_t>(n));
            } else {
                for (int32_t i = 0; i < n; ++i) position[i] = s[i];
            }
            position += n;
            remaining -= n;
            total += n;
        } else {
            // Fills the room that is left, then the first byte too many sets both total and
            // remaining to -1.
            put_bytes(s, n);
        }
    }
};

// The values up to kType are the column numbers of kNext, so the order here and the table must
// change together. kInvalid has no column: run returns as soon as it sees it.
enum State : uint8_t { kPlain, kPercent, kFlags, kWidth, kDot, kPrecision, kSize, kType, kInvalid };
// The values are the row numbers of kNext, in the same order. '0' is apart from the other digits
// because right after '%' it is a flag, while inside a width it is a digit.
enum ByteClass : uint8_t { kOther, kPercentC, kDotC, kStarC, kZeroC, kDigitC, kFlagC, kSizeC, kTypeC };

// Holds an entry for each value of an unsigned char, so no format byte can index outside it. A
// letter left as kOther, such as 'n', leads from '%' to kInvalid and makes the whole call fail.
constexpr auto kClasses = [] {
    std::array<ByteClass, 256> t{};
    for (auto &c : t) c = kOther;
    t['%'] = kPercentC;
    t['.'] = kDotC;
    t['*'] = kStarC;
    t['0'] = kZeroC;
    for (unsigned char c = '1'; c <= '9'; ++c) t[c] = kDigitC;
    for (unsigned char c : {' ', '#', '+', '-'}) t[c] = kFlagC;
    for (unsigned char c : {'I', 'L', 'N', 'Z', 'h', 'j', 'l', 'q', 't', 'w', 'z'}) t[c] = kSizeC;
    for (unsigned char c : {'C', 'E', 'F', 'G', 'S', 'X', 'c', 'd', 'e', 'f', 'g', 'i', 'o', 'p', 's', 'u', 'x'}) {
        t[c] = kTypeC;
    }
    return t;
}();

// Next state by byte class (rows) and current state (columns).
constexpr State kNext[9][8] = {
    // plain   percent    flags      width      dot         precision   size      type
    {kPlain, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kPlain},    // other
    {kPercent, kPlain, kInvalid, kInvalid, kInvalid, kInvalid, kInvalid, kPercent},  // '%'
    {kPlain, kDot, kDot, kDot, kInvalid, kInvalid, kInvalid, kPlain},                // '.'
    {kPlain, kWidth, kWidth, kInvalid, kPrecision, kInvalid, kInvalid, kPlain},      // '*'
    {kPlain, kFlags, kFlags, kWidth, kPrecision, kPrecision, kInvalid, kPlain},      // '0'
    {kPlain, kWidth, kWidth, kWidth, kPrecision, kPrecision, kInvalid, kPlain},      // '1'-'9'
    {kPlain, kFlags, kFlags, kFlags, kInvalid, kInvalid, kInvalid, kPlain},          // flag
    {kPlain, kSize, kSize, kSize, kSize, kSize, kSize, kPlain},                      // size
    {kPlain, kType, kType, kType, kType, kType, kType, kPlain},                      // type
};

enum Flag : uint32_t {
    kLeft = 1u << 0,
    kSign = 1u << 1,
    kSpace = 1u << 2,
    kZeroFill = 1u << 3,
    kAlternate = 1u << 4,
    kShort = 1u << 5,
    kChar = 1u << 6,
    kLong = 1u << 7,
    kLongLong = 1u << 8,
    kLongDouble = 1u << 9,
    kWide = 1u << 10,
    k64Bit = 1u << 11,
    kIntMax = 1u << 12,
    kPtrDiff = 1u << 13,
    kSizeT = 1u << 14,
    kPointer = 1u << 15,
    kSigned = 1u << 16,
    kNegative = 1u << 17,
    kForceOctal = 1u << 18,
};

// Sizes whose values keep all 64 bits in convert_integer; the rest are cut to 32 bits there.
constexpr uint32_t kWideInts = k64Bit | kLongLong | kLong | kIntMax | kPtrDiff | kSizeT;
constexpr bool kPointer64 = sizeof(void *) == 8;

// The conversion being parsed; reset at every '%'.
struct PrintSpec {
    // Entries 0 to 15 are the digits; entry 16 is the letter of the "0x" prefix, so switching to
    // the upper case string changes both.
    const char *digits;
    // Borrowed, not owned: it points into buffer, wide_char, a string literal or the caller's
    // argument, and is used before the next reset.
    const char *text;
    // Counts bytes, or wchar_t elements when wide_text is set.
    int32_t text_len;
    bool wide_text;
    uint32_t flags;
    int32_t width;
    // -1 means none was given, which differs from 0: "%.0d" prints no digit for a zero, "%d"
    // prints one.
    int32_t precision;
    bool width_from_arg;
    bool precision_from_arg;
    int32_t prefix_len;
    char prefix[2];
    // Set when convert_float has written its output to the sink itself, so that run does not call
    // write_field as well.
    bool floating;
    char buffer[kInlineSize];
    wchar_t wide_char[2];

    // Leaves buffer, prefix and wide_char as they were; text_len and prefix_len of 0 keep their
    // old content from being used.
    void reset() {
        digits = "0123456789abcdefx";
        text = nullptr;
        text_len = 0;
        wide_text = false;
        flags = 0;
        width = 0;
        precision = -1;
        width_from_arg = false;
        precision_from_arg = false;
        prefix_len = 0;
        floating = false;
    }
};

// Walks the format once. run looks up the next state for each byte and lets the action for that
// state fill spec_; at the type letter, convert takes the argument and leaves text, prefix and
// flags for write_field, which adds the padding. Floating conversions skip that last step. spec_
// has no content until the first '%', and the state table lets no action read it earlier.
class FormatEngine {
 public:
    FormatEngine(PrintSink &sink, va_list *args) : sink_(sink), args_(args) {}

    int run(const char *format);

 private:
    bool width_action(State prev, char c);
    bool precision_action(char c);
    void size_action(const char *&p, State &state);
    void convert(char type);
    void convert_integer(char type);
    void convert_float(char type);
    void write_field();
    void write_wide_text();

    PrintSink &sink_;
    // A pointer, so that each va_arg in the different methods advances the same list.
    va_list *args_;
    PrintSpec spec_;
};

// Takes one byte of the width; prev is the state before that byte and tells a first digit from a
// following one. False makes run return -1.
bool FormatEngine::width_action(State prev, char c) {
    if (c == '*') {
        int v = va_arg(*args_, int);
        spec_.width_from_arg = true;
        if (v < 0) {
            spec_.flags |= kLeft;
            // Widened before the sign change because -INT_MIN does not fit an int. An argument of
            // -5 gives kLeft and width 5.
            const int64_t n = -static_cast<int64_t>(v);
            if (n > kMaxWidth) return false;
            v = static_cast<int>(n);
        }
        spec_.width = v;
        return true;
    }
    if (prev == kWidth && spec_.width_from_arg) return true;  // digits after '*' are ignored
    // A flag may follow a width, and digits after it start a new one: "%5-3d" has width 3, and
    // "%*-7d" takes its argument but uses 7.
    if (prev != kWidth) {
        spec_.width = 0;
        spec_.width_from_arg = false;
    }
    // 21474836 may still take a 9 and become 214748369; 21474837 is refused.
    if (spec_.width > kMaxDigitsSoFar) return false;
    spec_.width = spec_.width * 10 + (c - '0');
    return true;
}

bool FormatEngine::precision_action(char c) {
    if (c == '*') {
        const int v = va_arg(*args_, int);
        spec_.precision_from_arg = true;
        if (v > kMaxWidth) return false;
        // A negative argument counts as no precision at all, so the defaults of the conversion
        // apply.
        spec_.precision = v < 0 ? -1 : v;
        return true;
    }
    if (spec_.precision_from_arg) return true;  // digits after '*' are ignored
    if (spec_.precision > kMaxDigitsSoFar) return false;
    // Starts from the 0 that run stored at the dot, not from the -1 of reset.
    spec_.precision = spec_.precision * 10 + (c - '0');
    return true;
}

// Both parameters are references: p moves over the further characters of a longer size and stops
// on its last one, since the loop in run steps past that, and state can be put back to plain text.
// Looking at p[1] stays within the string because *p is not its end, and p[2] is read only after
// p[1] has matched a digit.
void FormatEngine::size_action(const char *&p, State &state) {
    switch (*p) {
        case 'h':
            if (p[1] == 'h') {
                ++p;
                spec_.flags |= kChar;
            } else {
                spec_.flags |= kShort;
            }
            break;
        case 'l':
            if (p[1] == 'l') {
                ++p;
                spec_.flags |= kLongLong;
            } else {
                spec_.flags |= kLong;
            }
            break;
        case 'L':
        // One flag for each kind of argument: an integer conversion then reads a long long, a
        // floating one a long double.
        case 'q': spec_.flags |= kLongLong | kLongDouble; break;
        case 'j': spec_.flags |= kIntMax; break;
        case 'z':
        case 'Z': spec_.flags |= kSizeT; break;
        case 't': spec_.flags |= kPtrDiff; break;
        case 'w': spec_.flags |= kWide; break;
        case 'I':
            if (p[1] == '6' && p[2] == '4') {
                p += 2;
                spec_.flags |= k64Bit;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 2;
                spec_.flags &= ~k64Bit;
            } else if (p[1] != '\0' && std::strchr("dioxXu", p[1]) != nullptr) {
                if (kPointer64) spec_.flags |= k64Bit;
            } else {
                // Not a size after all: the 'I' is ordinary text, the '%' and what
                // followed it are dropped.
                sink_.put('I');
                // The next byte is then read as plain text: "%5Iq" prints "Iq".
                state = kPlain;
            }
            break;
        default:  // 'N'
            break;
    }
}

// Reads the argument at its size, turns it into a magnitude and a sign, and builds the digits
// backwards from the end of spec_.buffer. The order of the size tests decides when several size
// flags are set: the 64-bit ones win.
void FormatEngine::convert_integer(char type) {
    const uint32_t f = spec_.flags;
    const bool is_signed = type == 'd' || type == 'i';
    uint64_t value;
    bool negative = false;
    if (f & (k64Bit | kLongLong)) {
        const auto v = va_arg(*args_, unsigned long long);
        value = v;
        negative = is_signed && static_cast<long long>(v) < 0;
    } else if (f & kLong) {
        const unsigned long v = va_arg(*args_, unsigned long);
        // Sign-extended to 64 bits first, so the one negation below gives the right magnitude
        // whatever the width of long.
        value = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<long>(v))) : v;
        negative = is_signed && static_cast<long>(v) < 0;
    } else if (f & kChar) {
        const unsigned v = static_cast<unsigned>(va_arg(*args_, int)) & 0xFFu;
        value = v;
        negative = is_signed && v >= 128;  // magnitude 256 - v below
        // For "%hhd" with 200: the value becomes -56 in 64 bits, the negation below makes it 56,
        // and the output is "-56".
        if (negative) value = static_cast<uint64_t>(static_cast<int64_t>(v) - 256);
    } else if (f & kShort) {
        const unsigned v = static_cast<unsigned>(va_arg(*args_, int)) & 0xFFFFu;
        if (is_signed) {
            value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v)));
            negative = static_cast<int16_t>(v) < 0;
        } else {
            value = v;
        }
    } else if (f & (kPtrDiff | kSizeT)) {
        const auto v = va_arg(*args_, size_t);
        value = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<ptrdiff_t>(v))) : v;
        negative = is_signed && static_cast<ptrdiff_t>(v) < 0;
    } else if (f & kIntMax) {
        const auto v = va_arg(*args_, uintmax_t);
        value = v;
        negative = is_signed && static_cast<intmax_t>(v) < 0;
    } else {
        const unsigned v = static_cast<unsigned>(va_arg(*args_, int));
        value = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int>(v))) : v;
        negative = is_signed && static_cast<int>(v) < 0;
    }
    if (negative) {
        spec_.flags |= kNegative;
        // Unsigned subtraction wraps, so even the lowest 64-bit value gets its magnitude, 2 to the
        // power 63, without signed overflow.
        value = 0 - value;
    }
    // Has to follow the negation. Cutting the sign-extended -5 to 0xFFFFFFFB first would leave a
    // wrong magnitude after it.
    if ((spec_.flags & kWideInts) == 0) value &= 0xFFFFFFFFu;

    const unsigned radix = type == 'o' ? 8u : (type == 'x' || type == 'X' || type == 'p') ? 16u : 10u;
    char *const end = spec_.buffer + kInlineSize;
    char *p = end;
    if (value != 0) {
        for (uint64_t v = value; v != 0; v /= radix) *--p = spec_.digits[v % radix];
    } else {
        spec_.prefix_len = 0;  // no "0x" before a zero
    }
    // A given precision switches zero fill off, except for 'p', whose precision of 0 is set by
    // convert and not by the format. A zero value with precision 0 ends up with no digits.
    if (spec_.precision >= 0) {
        if (type != 'p') spec_.flags &= ~kZeroFill;
        // Capped at the buffer size so that the zeros added in front cannot run past the start of
        // the buffer.
        const int32_t precision = spec_.precision > kInlineSize ? kInlineSize : spec_.precision;
        while (end - p < precision) *--p = '0';
    } else if (p == end) {
        *--p = '0';
    }
    // "%#o" of 8 gives "10" and then "010"; a number that already starts with '0' gets no second
    // one. p == end is tested first because *end lies outside the buffer.
    if ((spec_.flags & kForceOctal) && (p == end || *p != '0') && p > spec_.buffer) *--p = '0';
    // Only one sign character is used: minus first, then '+', then the space, so '+' wins over ' '
    // when both flags are set.
    if (is_signed) {
        if (spec_.flags & kNegative) {
            spec_.prefix[0] = '-';
            spec_.prefix_len = 1;
        } else if (spec_.flags & kSign) {
            spec_.prefix[0] = '+';
            spec_.prefix_len = 1;
        } else if (spec_.flags & kSpace) {
            spec_.prefix[0] = ' ';
            spec_.prefix_len = 1;
        }
    }
    spec_.text = p;
    spec_.text_len = static_cast<int32_t>(end - p);
    if (type == 'p' && value == 0) {
        spec_.text = "(nil)";
        spec_.text_len = 5;
        spec_.prefix_len = 0;
        // Without this a padded null pointer would come out as zeros followed by "(nil)".
        spec_.flags &= ~kZeroFill;
    }
}

// Leaves sign, padding and digits to snprintf and copies the result to the sink. An early return
// without output lets run go on with the rest of the format.
void FormatEngine::convert_float(char type) {
    spec_.floating = true;
    const bool long_double = (spec_.flags & kLongDouble) != 0;
    // The argument is taken even when the conversion is dropped, so that the
    // conversions after it read their own arguments.
    long double ld_value = 0;
    double d_value = 0;
    if (long_double) {
        ld_value = va_arg(*args_, long double);
    } else {
        d_value = va_arg(*args_, double);
    }
    int32_t precision = spec_.precision < 0 ? 6 : spec_.precision;
    if ((type == 'g' || type == 'G') && precision == 0) precision = 1;
    if (precision > (long_double ? kMaxPrecisionLongDouble : kMaxPrecisionDouble)) return;

    // An upper bound for the whole text with its terminator: "%.2f" gets 2 + 351 = 353 bytes. With
    // a width of 400 it becomes 402.
    size_t buffer_size = static_cast<size_t>(precision) + (long_double ? kFloatExtraLongDouble : kFloatExtraDouble);
    if (static_cast<size_t>(spec_.width) > buffer_size) buffer_size = static_cast<size_t>(spec_.width) + 2;

    // Only what can still reach the destination is kept; the formatter reports
    // the full length, which decides between text, no text and overflow.
    const size_t room = sink_.remaining > 0 ? static_cast<size_t>(sink_.remaining) : 0;
    // A text at least this long cannot fit: fail as writing it would, without
    // having the formatter produce millions of bytes nobody can see.
    const bool fixed_digits = type == 'e' || type == 'E' || type == 'f' || type == 'F';
    // 'g' and 'G' are not judged by precision, which for them is only a maximum of significant
    // digits: "%.100g" of 1.0 is just "1".
    if (static_cast<size_t>(spec_.width) > room || (fixed_digits && static_cast<size_t>(precision) > room)) {
        // The one space beyond the room is what sets the sink to its overflow state.
        sink_.put_repeat(' ', static_cast<int64_t>(room) + 1);
        return;
    }
    const size_t capacity = buffer_size < room + 1 ? buffer_size : room + 1;
    // Owns the larger buffer when there is one, so each return below frees it.
    std::unique_ptr<char, decltype(&std::free)> heap(nullptr, &std::free);
    char *out = spec_.buffer;
    if (capacity > static_cast<size_t>(kInlineSize)) {
        heap.reset(static_cast<char *>(std::malloc(capacity)));
        if (!heap) return;
        out = heap.get();
    }

    // The conversion is rebuilt from the parsed record: the formatter sees
    // exactly the flags, a '*' width and precision and the 'L' it needs, so it
    // reads the very argument types passed here.
    char conversion[16];
    // At most '%', five flags, "*.*", 'L' and the type are stored, 11 characters and the
    // terminator.
    size_t n = 0;
    conversion[n++] = '%';
    if (spec_.flags & kLeft) conversion[n++] = '-';
    if (spec_.flags & kSign) conversion[n++] = '+';
    if (spec_.flags & kSpace) conversion[n++] = ' ';
    if (spec_.flags & kAlternate) conversion[n++] = '#';
    if (spec_.flags & kZeroFill) conversion[n++] = '0';
    // The width is not negative here, since width_action has turned a minus into kLeft, and a
    // width of 0 acts like none.
    conversion[n++] = '*';
    conversion[n++] = '.';
    conversion[n++] = '*';
    if (long_double) conversion[n++] = 'L';
    conversion[n++] = type;
    conversion[n] = '\0';

    const int len = long_double ? std::snprintf(out, capacity, conversion, spec_.width, precision, ld_value)
                                : std::snprintf(out, capacity, conversion, spec_.width, precision, d_value);
    if (len < 0 || static_cast<size_t>(len) >= buffer_size) return;
    // len is the length of the full text even when snprintf cut it. Below capacity it is complete,
    // and it fits because capacity is at most room + 1.
    if (static_cast<size_t>(len) < capacity) {
        sink_.put_bytes(out, len);
    } else {
        // Longer than the room left: fill the destination to its end and fail,
        // as writing the whole text would.
        sink_.put_bytes(out, static_cast<int32_t>(capacity - 1));
        // This zero is not stored. The capacity - 1 bytes before it have used up the room, so put
        // only marks the overflow. With 3 bytes left, 1.5 under "%f" writes "1.5" and then fails.
        sink_.put('\0');
    }
}

void FormatEngine::convert(char type) {
    switch (type) {
        case 'C':
            // The upper case letter means wide only when no size was given; "%hC" stays a single
            // byte.
            if ((spec_.flags & (kShort | kLong | kWide)) == 0) spec_.flags |= kWide;
            [[fallthrough]];
        case 'c': {
            const int v = va_arg(*args_, int);
            if (spec_.flags & (kLong | kWide)) {
                spec_.wide_char[0] = static_cast<wchar_t>(v);
                spec_.wide_text = true;
                spec_.text = reinterpret_cast<const char *>(spec_.wide_char);
            } else {
                spec_.buffer[0] = static_cast<char>(v);
                spec_.text = spec_.buffer;
            }
            // Fixed at 1, so a zero character is written and counted like any other.
            spec_.text_len = 1;
            spec_.flags &= ~kZeroFill;
            break;
        }
        case 'S':
            if ((spec_.flags & (kShort | kLong | kWide)) == 0) spec_.flags |= kWide;
            [[fallthrough]];
        case 's': {
            spec_.flags &= ~kZeroFill;
            // The precision also limits how far the argument is read, so an array without a
            // terminator may be printed if its length is given. Without a precision the cap keeps
            // the length within int32_t.
            const size_t limit = spec_.precision < 0 ? INT32_MAX : static_cast<size_t>(spec_.precision);
            if (spec_.flags & (kLong | kWide)) {
                const wchar_t *s = va_arg(*args_, const wchar_t *);
                if (s == nullptr) s = L"(null)";
                spec_.wide_text = true;
                spec_.text = reinterpret_cast<const char *>(s);
                spec_.text_len = static_cast<int32_t>(wcsnlen(s, limit));
            } else {
                const char *s = va_arg(*args_, const char *);
                // The precision still applies to the replacement: "%.3s" with a null pointer
                // prints "(nu".
                if (s == nullptr) s = "(null)";
                spec_.text = s;
                spec_.text_len = static_cast<int32_t>(strnlen(s, limit));
            }
            break;
        }
        case 'X': spec_.digits = "0123456789ABCDEFX"; [[fallthrough]];
        case 'x':
            if (spec_.flags & kAlternate) {
                spec_.prefix[0] = '0';
                // Follows the case of the digits through entry 16. convert_integer removes the
                // prefix again for a zero.
                spec_.prefix[1] = spec_.digits[16];
                spec_.prefix_len = 2;
            }
            convert_integer(type);
            break;
        case 'p':
            spec_.flags |= kPointer | kAlternate;
            spec_.precision = 0;
            if (kPointer64) spec_.flags |= k64Bit;
            spec_.prefix[0] = '0';
            spec_.prefix[1] = 'x';
            spec_.prefix_len = 2;
            convert_integer(type);
            break;
        case 'd':
        case 'i':
            spec_.flags |= kSigned;
            convert_integer(type);
            break;
        case 'u': convert_integer(type); break;
        case 'o':
            // The octal mark is a leading digit and not a prefix, so zeros from a precision can
            // already satisfy it.
            if (spec_.flags & kAlternate) spec_.flags |= kForceOctal;
            convert_integer(type);
            break;
        default:  // e E f F g G
            convert_float(type);
            break;
    }
}

void FormatEngine::write_wide_text() {
    const auto *w = reinterpret_cast<const wchar_t *>(spec_.text);
    char bytes[MB_LEN_MAX];
    // Kept for the whole string, because in a stateful encoding the bytes of one character can
    // depend on those before it.
    std::mbstate_t state{};
    for (int32_t i = 0; i < spec_.text_len && sink_.total >= 0; ++i) {
        const size_t n = std::wcrtomb(bytes, w[i], &state);
        if (n == static_cast<size_t>(-1)) {
            // A character the locale cannot encode ends the run while remaining is still 0 or
            // more, so it is reported as a format error and not as a full destination.
            sink_.total = -1;
            return;
        }
        sink_.put_bytes(bytes, static_cast<int32_t>(n));
    }
}

// Spaces go before the prefix and zeros after it: "%6d" of -42 gives "   -42", "%06d" gives
// "-00042". kLeft overrides zero fill and pads with spaces at the end.
void FormatEngine::write_field() {
    // Computed in 64 bits and negative when the text is wider than the field.
    const int64_t fill = int64_t{spec_.width} - spec_.text_len - spec_.prefix_len;
    const bool left = (spec_.flags & kLeft) != 0;
    const bool zero = (spec_.flags & kZeroFill) != 0;
    if (!left && !zero) sink_.put_repeat(' ', fill);
    sink_.put_bytes(spec_.prefix, spec_.prefix_len);
    if (zero && !left) sink_.put_repeat('0', fill);
    if (spec_.wide_text) {
        write_wide_text();
    } else {
        sink_.put_block(spec_.text, spec_.text_len);
    }
    if (left) sink_.put_repeat(' ', fill);
}

// Returns the number of characters written or -1. Text written before an error stays in the
// destination, and the callers deal with it.
int FormatEngine::run(const char *format) {
    State state = kPlain;
    for (const char *p = format; *p != '\0' && sink_.total >= 0; ++p) {
        const char c = *p;
        const State prev = state;
        // The cast keeps bytes above 127 from becoming negative indexes.
        state = kNext[kClasses[static_cast<unsigned char>(c)]][state];
        switch (state) {
            // Also reached by the second '%' of "%%", which prints one percent sign and takes no
            // argument.
            case kPlain: sink_.put(c); break;
            case kPercent: spec_.reset(); break;
            case kFlags:
                switch (c) {
                    case '-': spec_.flags |= kLeft; break;
                    case '+': spec_.flags |= kSign; break;
                    case ' ': spec_.flags |= kSpace; break;
                    case '#': spec_.flags |= kAlternate; break;
                    default: spec_.flags |= kZeroFill; break;
                }
                break;
            case kWidth:
                if (!width_action(prev, c)) return -1;
                break;
            // A dot alone therefore means precision 0, as in "%.f".
            case kDot: spec_.precision = 0; break;
            case kPrecision:
                if (!precision_action(c)) return -1;
                break;
            case kSize: size_action(p, state); break;
            case kType:
                convert(c);
                if (!spec_.floating) write_field();
                break;
            case kInvalid: return -1;
        }
    }
    // The format ended inside a conversion, as in "abc%5".
    if (state != kPlain && state != kType) return -1;
    return sink_.total;
}

// Characters written; -1 for a format error, -2 when the output did not fit.
int SecVsnprintfImpl(char *dest, size_t destMax, const char *format, va_list argList) {
    // The cast needs destMax to be at most INT32_MAX, which vsprintf_s has checked before the
    // call.
    PrintSink sink{static_cast<int32_t>(destMax), dest};
    va_list args;
    // A copy, so the caller's list is not advanced. It also gives a real va_list to point to:
    // where that type is an array, the parameter is only a pointer.
    va_copy(args, argList);
    FormatEngine engine(sink, &args);
    const int n = engine.run(format);
    va_end(args);
    // One byte must be left for the terminator: a destination of 4 holds at most 3 characters.
    if (n >= 0 && sink.remaining - 1 >= 0) {
        *sink.position = '\0';
        return n;
    }
    if (sink.remaining >= 0) {
        dest[0] = '\0';
        return -1;
    }
    // The destination is full here, so the terminator replaces its last character.
    dest[destMax - 1] = '\0';
    return -2;
}

}  // namespace
}  // namespace boundscheck

extern "C" {

// Reports every failure as -1 and leaves an empty string whenever the destination and its size are
// usable.
int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList) {
    if (format != nullptr && strDest != nullptr && destMax >= 1 && destMax <= BT_SECUREC_MAX_SIZE) {
        const int n = boundscheck::SecVsnprintfImpl(strDest, destMax, format, argList);
        if (n >= 0) return n;
        strDest[0] = '\0';  // a truncated text is not kept
        return -1;
    }
    // With a size of 0 or above the limit nothing is written, because the size says nothing
    // reliable about the memory.
    if (strDest != nullptr && destMax >= 1 && destMax <= BT_SECUREC_MAX_SIZE) strDest[0] = '\0';
    return -1;
}

int sprintf_s(char *strDest, size_t destMax, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsprintf_s(strDest, destMax, format, args);
    va_end(args);
    return n;
}

}  // extern "C"
