// sscanf_s / vsscanf_s and the scanning engine beneath them.
//
// The input is treated as hostile: every read is bounded by the input's
// length, every store by the destination's kind or the size argument that
// follows a string destination.
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "bounds_checked.h"

namespace boundscheck {
namespace {

// Lies outside the byte range 0-255, so a plain int can hold either an input byte or the end
// without confusing the two.
constexpr int kEnd = -1;
// Tested before each further width digit is added. The largest value let through gives 21474836 *
// 10 + 9 = 214748369, which still fits int32_t; a digit after 21474837 makes parse_spec fail.
constexpr int32_t kMaxWidthSoFar = 21474836;
// Limit on a wide destination's size, which counts elements: with a 4-byte wchar_t it comes to
// 0x7FFFFFFC bytes, just under 2^31.
constexpr size_t kMaxWideElements = 0x1FFFFFFF;
constexpr size_t kFloatInline = 350;
constexpr size_t kFloatMaxCapacity = 214748360;
constexpr bool kLong64 = sizeof(long) == 8;
constexpr bool kSize64 = sizeof(size_t) == 8;
constexpr bool kPointer64 = sizeof(void *) == 8;

// The range 9-13 is tab, newline, vertical tab, form feed and carriage return, whatever the
// locale. kEnd is not a space, which is what ends read_skipping_space when the input runs out.
bool is_space(int c) { return c == ' ' || (c >= 9 && c <= 13); }

// A string read in place; characters are bytes 0-255, kEnd past the last.
struct ScanSource {
    const unsigned char *position;
    size_t left;
};

// Scratch text of a floating field: inline first, on the heap when longer.
// Every copy is wiped before it is let go.
class FloatText {
 public:
    // text_ points either into this very object or at heap_, so a member-wise copy would alias the
    // source's buffer; that is why copying is deleted.
    FloatText() { text_ = inline_; }
    FloatText(const FloatText &) = delete;
    FloatText &operator=(const FloatText &) = delete;
    ~FloatText() { wipe(); }

    void reset() { length_ = 0; }
    // Stores first and grows afterwards, so after a true return length_ < capacity_ holds and
    // terminate has a free slot. After a false return that slot may be missing: terminate must not
    // be called until reset or wipe has run.
    bool append(char c) {
        text_[length_++] = c;
        return length_ < capacity_ || grow();
    }
    const char *terminate() {
        text_[length_] = '\0';
        return text_;
    }
    // Returns false when a wipe reports an error.
    bool wipe() {
        // Clears the whole capacity rather than length_ characters, because reset only rewinds
        // length_ and leaves text of earlier, longer fields behind.
        bool ok = memset_s(inline_, sizeof inline_, 0, sizeof inline_) == 0;
        if (heap_ != nullptr) {
            // The memset_s call stands to the left of && so that the heap copy is still cleared
            // when clearing the inline one reported an error.
            ok = memset_s(heap_, capacity_, 0, capacity_) == 0 && ok;
            std::free(heap_);
            heap_ = nullptr;
        }
        // Back to the empty inline state, so a second wipe, such as the destructor's after the one
        // in run, finds no heap block to free.
        text_ = inline_;
        capacity_ = kFloatInline;
        length_ = 0;
        return ok;
    }

 private:
    bool grow() {
        // Capacities run 350, 701, 1403 and so on. On any failure below, the old buffer and its
        // text stay in place for wipe to clear.
        const size_t capacity = 2 * capacity_ + 1;
        if (capacity > kFloatMaxCapacity) return false;
        auto *bigger = static_cast<char *>(std::malloc(capacity));
        if (bigger == nullptr) return false;
        if (memcpy_s(bigger, capacity, text_, length_) != 0) {
            std::free(bigger);
            return false;
        }
        memset_s(text_, capacity_, 0, capacity_);
        // heap_ is still null on the first growth, when text_ was the inline array, and free
        // ignores null. The old text had to be cleared before this point, since the block is gone
        // afterwards.
        std::free(heap_);
        heap_ = bigger;
        text_ = bigger;
        capacity_ = capacity;
        return true;
    }

    char inline_[kFloatInline] = {};
    char *heap_ = nullptr;
    char *text_;
    size_t capacity_ = kFloatInline;
    size_t length_ = 0;
};

// The set of a %[ conversion.
struct CharSet {
    // One bit for each of the 256 byte values. 'A' is 65, so it sits in byte 65 >> 3 = 8 at bit 65
    // & 7 = 1.
    std::array<uint8_t, 32> bits{};
    uint8_t invert = 0;

    void add(unsigned c) { bits[c >> 3] |= static_cast<uint8_t>(1u << (c & 7)); }
    // c must be 0-255, since kEnd would index far outside the array; read_chars tests for the end
    // before it asks. Inversion is applied here at lookup, so add works the same for %[ and %[^.
    bool has(int c) const {
        const bool member = (bits[static_cast<unsigned>(c) >> 3] >> (c & 7)) & 1u;
        return member != (invert != 0);
    }
};

// The numeric order matters: each 'h' steps one down, so %hd goes from 1 to 0 and %hhd to -1, and
// store_float takes everything from kLong upwards as a double.
enum Kind : int { kChar = -1, kShort = 0, kInt = 1, kLong = 2, kLongLong = 3 };

// The conversion being processed.
struct ScanField {
    int ch = 0;             // last character read, kEnd at the end of input
    uint32_t consumed = 0;  // characters taken from the input so far

    void *dest;
    size_t dest_size;
    uint64_t magnitude;
    int kind;
    bool is64;
    bool long_double;  // 'L' or 'q': a long double destination for floats
    bool negative;
    bool overflow;
    bool digit_seen;
    int32_t width;
    bool width_given;
    unsigned char letter;
    unsigned char written;
    int wide;  // -1 narrow, 0 undecided, 1 wide
    bool suppress;

    // Leaves ch and consumed alone on purpose: %n needs the count over the whole scan, and the
    // result of run depends on whether the last read met the end.
    void reset() {
        dest = nullptr;
        dest_size = 0;
        magnitude = 0;
        kind = kInt;
        is64 = false;
        long_double = false;
        negative = false;
        overflow = false;
        digit_seen = false;
        width = 0;
        width_given = false;
        letter = 0;
        written = 0;
        wide = 0;
        suppress = false;
    }
};

// Parses the conversion after a '%'; p is left on the conversion letter.
bool parse_spec(const char *&p, ScanField &f) {
    for (;;) {
        while (*p >= '0' && *p <= '9') {
            if (f.width > kMaxWidthSoFar) return false;
            f.width = f.width * 10 + (*p - '0');
            f.width_given = true;
            ++p;
        }
        switch (*p) {
            case '*': f.suppress = true; break;
            case 'F':
            case 'N': break;
            case 'h':
                // Stops at kChar, so a third 'h' changes nothing.
                if (f.kind > kChar) --f.kind;
                // Settles the width of characters before the letter is seen, so %hS stays narrow
                // although a bare %S is wide.
                f.wide = -1;
                break;
            case 'l':
                if (p[1] == 'l') {
                    ++p;
                    f.kind = kLongLong;
                    f.is64 = true;
                } else {
                    f.kind = kLong;
                    f.is64 = kLong64;
                    // Matters to the character conversions alone: %ls stores wchar_t, while %ld
                    // looks at kind and is64.
                    f.wide = 1;
                }
                break;
            case 'L':
            case 'q': f.long_double = true; [[fallthrough]];
            case 'j':
                f.kind = kLongLong;
                f.is64 = true;
                break;
            case 't':
            case 'z':
                f.kind = kSize64 ? kLongLong : kLong;
                f.is64 = kSize64;
                break;
            case 'w': f.wide = 1; break;
            case 'I':
                if (p[1] == '6' && p[2] == '4') {
                    // Lands on the '4'; the ++p after the switch then steps to the next modifier
                    // or the letter.
                    p += 2;
                    f.is64 = true;
                } else if (p[1] == '3' && p[2] == '2') {
                    p += 2;
                } else if (p[1] != '\0' && std::strchr("dioxX", p[1]) != nullptr) {
                    if (kPointer64) f.is64 = true;
                } else {
                    // The 'I' itself is the conversion: %i into a pointer-sized field.
                    if (kPointer64) f.is64 = true;
                    return true;
                }
                break;
            default: return true;
        }
        ++p;
    }
}

// Walks the format once, pulling bytes from src_ and destinations from args_. For each '%', run
// resets f_, lets parse_spec fill it, and hands over to a read_ method that consumes input and,
// for numbers, a store_ method that writes the result. Lookahead is a single character: a reader
// takes one byte too many and returns it with unread. One engine serves one scan, since counts,
// error flags and the argument position carry on from field to field.
class ScanEngine {
 public:
    ScanEngine(ScanSource source, va_list *args) : src_(source), args_(args) {}
    int run(const char *format);

 private:
    // Counts the character even at the end of input, so that a following unread can take one back
    // without asking where it stands.
    int read() {
        ++f_.consumed;
        if (src_.left == 0) return f_.ch = kEnd;
        --src_.left;
        return f_.ch = *src_.position++;
    }
    // Undoes just the latest read, since ch is the only record of it; two in a row would step back
    // wrongly. ch itself is kept, so after the end has been seen and given back, run still finds
    // kEnd there.
    void unread() {
        --f_.consumed;
        if (f_.ch != kEnd) {
            --src_.position;
            ++src_.left;
        }
    }
    // The first other character is read too. An unread after this returns that one alone, and the
    // spaces before it stay consumed.
    int read_skipping_space() {
        int c;
        do {
            c = read();
        } while (is_space(c));
        return c;
    }
    // The width, when given, bounds every character a conversion consumes.
    bool width_left() const { return !f_.width_given || f_.width > 0; }
    void take() {
        if (f_.width_given) --f_.width;
    }

    bool parse_set(const char *&p, CharSet &set);
    bool read_chars(const CharSet *set);
    bool read_integer();
    void store_integer();
    bool read_float();
    void store_float();
    void *next_pointer();

    ScanSource src_;
    // A pointer, so that each va_arg in any method advances the same list.
    va_list *args_;
    ScanField f_;
    FloatText float_text_;
    int assigned_ = 0;
    int processed_ = 0;
    bool format_error_ = false;
    bool null_dest_ = false;
};

// Each call uses up one argument, so it must be made once per stored field and not at all for a
// suppressed one.
void *ScanEngine::next_pointer() {
    void *p = va_arg(*args_, void *);
    if (p == nullptr) null_dest_ = true;
    return p;
}

// p is on the '[' (or the '{' that stands for it); on success it is left on
// the closing ']'.
bool ScanEngine::parse_set(const char *&p, CharSet &set) {
    // Only '[' opens a set. A '{' in the format gets this far because run sets bit 0x20 on the
    // letter, which turns '[' into '{'.
    if (*p == '{') return false;
    ++p;
    if (*p == '^') {
        set.invert = 0xFF;
        ++p;
    }
    int prev = -1;  // a character that may start a range
    // A ']' right at the start, or right after '^', is a member and not the end: %[]a] accepts ']'
    // and 'a'.
    if (*p == ']') {
        set.add(']');
        prev = ']';
        ++p;
    }
    while (*p != '\0' && *p != ']') {
        const auto c = static_cast<unsigned char>(*p);
        // A '-' is literal when it comes first, last or right after a range. In a-c-e the first
        // makes a to c, the second finds prev at -1 and is added itself, and then 'e' is added: a,
        // b, c, '-' and 'e'.
        if (c == '-' && prev >= 0 && p[1] != '\0' && p[1] != ']') {
            const auto last = static_cast<unsigned char>(p[1]);
            if (static_cast<unsigned>(prev) <= last) {
                // v is wider than a byte, so a range that ends at 255 still terminates. For a
                // reversed range such as z-a the other branch adds '-' and 'a' next to the 'z'
                // already in the set.
                for (unsigned v = static_cast<unsigned>(prev); v <= last; ++v) set.add(v);
            } else {
                set.add('-');
                set.add(last);
            }
            p += 2;
            prev = -1;  // the end of a range starts none
            continue;
        }
        set.add(c);
        prev = c;
        ++p;
    }
    return *p == ']';
}

// Reads one %c, %s or %[ field and stores as it goes. False makes run stop: nothing was accepted,
// or the destination was too small. set may be null except for %[.
bool ScanEngine::read_chars(const CharSet *set) {
    const bool wide = f_.wide > 0;
    const char conv = static_cast<char>(f_.letter);
    size_t usable = f_.dest_size;
    // run has refused a size of 0 for stored fields, so this cannot wrap for them. A suppressed
    // field has size 0 and does wrap, but it never reaches the comparison with usable.
    if (conv != 'c') --usable;  // room for the terminator
    auto *narrow = static_cast<char *>(f_.dest);
    auto *wdest = static_cast<wchar_t *>(f_.dest);
    size_t stored = 0;
    bool accepted_any = false;

    while (width_left()) {
        take();
        const int c = read();
        if (c == kEnd) break;
        const bool accept = conv == 'c' || (conv == 's' && !is_space(c)) || (conv == '{' && set->has(c));
        if (!accept) {
            unread();
            break;
        }
        accepted_any = true;
        if (f_.suppress) continue;
        // Reached with one more accepted character than fits. With size 4, "abcd" under %s stores
        // three, then the 'd' empties the string and fails the field, so no cut-off text is left
        // looking like a result.
        if (stored == usable) {
            if (wide) {
                wdest[0] = L'\0';
            } else {
                narrow[0] = '\0';
            }
            return false;
        }
        if (!wide) {
            narrow[stored++] = static_cast<char>(c);
            continue;
        }
        char seq[8];
        size_t len = 1;
        seq[0] = static_cast<char>(c);
        wchar_t wc = L'?';
        std::mbstate_t state{};
        // Tries the first byte alone. In a UTF-8 locale 0xC3 is incomplete, so the loop below adds
        // 0xA9 and the pair becomes one element, U+00E9.
        size_t r = std::mbrtowc(&wc, seq, len, &state);
        if (c >= 0x80) {
            // Further bytes of a multibyte character take nothing from the width.
            while ((r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) && len < MB_CUR_MAX && len < 6) {
                const int next = read();
                if (next == kEnd) break;
                seq[len++] = static_cast<char>(next);
                // Each try passes the sequence from its first byte again, so the state left by the
                // failed try has to be dropped.
                state = std::mbstate_t{};
                r = std::mbrtowc(&wc, seq, len, &state);
            }
        }
        // A sequence that never became valid takes one element, a question mark, and the scan goes
        // on.
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) wc = L'?';
        wdest[stored++] = wc;
    }
    if (f_.suppress) return accepted_any;
    if (stored == 0) return false;
    if (conv != 'c') {
        if (wide) {
            wdest[stored] = L'\0';
        } else {
            narrow[stored] = '\0';
        }
    }
    ++assigned_;
    return true;
}

// Reads sign, prefix and digits into f_.magnitude and leaves the sign in f_.negative. letter may
// change here to pick the radix, while written keeps what the format asked for. Sign and prefix
// spend width too: %3x on "0x1F" takes '0', 'x' and '1' and yields 1.
bool ScanEngine::read_integer() {
    if (!width_left()) return false;
    int c = read();
    if (c == '+' || c == '-') {
        take();
        f_.negative = c == '-';
    } else {
        unread();
    }
    if (f_.written == 'i') f_.letter = 'd';
    if ((f_.written == 'x' || f_.written == 'i') && width_left()) {
        c = read();
        if (c == '0') {
            take();
            // The width ended on the '0', so it is the whole number: %1i on "0x1" gives 0 and
            // leaves "x1" for what follows.
            if (!width_left()) {
                f_.magnitude = 0;
                f_.digit_seen = true;
                return true;
            }
            c = read();
            if (c == 'x' || c == 'X') {
                take();
                // digit_seen stays false here, so "0x" with no hex digit after it fails. In the
                // other branch the '0' already counts as a digit, and under %i it selects octal:
                // "017" gives 15.
                f_.letter = 'x';
            } else {
                unread();
                f_.digit_seen = true;
                if (f_.written == 'i') f_.letter = 'o';
            }
        } else {
            unread();
        }
    }
    const unsigned radix = (f_.letter == 'x' || f_.letter == 'p') ? 16u : f_.letter == 'o' ? 8u : 10u;
    // Accumulates in 64 bits wherever long has 64, even for an int field; store_integer cuts the
    // value down later.
    const bool acc64 = f_.is64 || kLong64;
    const uint64_t mask = acc64 ? ~uint64_t{0} : 0xFFFFFFFFu;
    while (width_left()) {
        c = read();
        unsigned digit;
        if (c >= '0' && c <= '9' && (radix != 8 || c <= '7')) {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (radix == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            unread();
            break;
        }
        take();
        uint64_t m = f_.magnitude;
        if (radix == 16) {
            // Overflow is judged before the multiplication, as the mask then discards the lost
            // bits. Bits among the top four would be shifted out by a hex digit, and among the top
            // three by an octal one.
            if (m >> (acc64 ? 60 : 28)) f_.overflow = true;
        } else if (radix == 8) {
            if (m >> (acc64 ? 61 : 29)) f_.overflow = true;
        } else {
            if (m > (acc64 ? 0x1999999999999999u : 429496729u)) f_.overflow = true;
            // Catches the last step, where m itself is still in range. In 32 bits m = 429496729
            // gives 4294967290, so a final 5 makes 4294967295 and a 6 overflows. The loop goes on
            // after an overflow, so the rest of the number is consumed.
            if ((m * 10 & mask) == (acc64 ? 0xFFFFFFFFFFFFFFFAu : 0xFFFFFFFAu) && digit > 5) f_.overflow = true;
        }
        f_.magnitude = (m * radix + digit) & mask;
        f_.digit_seen = true;
    }
    return f_.digit_seen;
}

void ScanEngine::store_integer() {
    const bool acc64 = f_.is64 || kLong64;
    const uint64_t all = acc64 ? ~uint64_t{0} : 0xFFFFFFFFu;
    const uint64_t smax = all >> 1;  // 2^(W-1) - 1
    const uint64_t m = f_.magnitude;
    // Goes by written, because %i may have turned letter into 'x' or 'o' and is still signed.
    const bool is_signed = f_.written == 'd' || f_.written == 'i';
    uint64_t v;
    if (is_signed) {
        if (!f_.negative) {
            v = (f_.overflow || m > smax) ? smax : m;
        } else {
            // smax + 1 is the bit pattern of the most negative value, so one more is allowed than
            // on the positive side. Others become two's complement: 5 turns into 0xFF...FB.
            v = (f_.overflow || m > smax + 1) ? (smax + 1) : ((0 - m) & all);
        }
    } else {
        v = f_.overflow ? all : (f_.negative ? (0 - m) & all : m);
    }
    void *d = f_.dest;
    if (f_.is64) {
        const uint64_t x = v;
        std::memcpy(d, &x, 8);
        return;
    }
    switch (f_.kind) {
        case kLong:
        case kLongLong: {
            const auto x = static_cast<unsigned long>(v);
            std::memcpy(d, &x, sizeof x);
            break;
        }
        case kShort: {
            const auto x = static_cast<uint16_t>(v);
            std::memcpy(d, &x, 2);
            break;
        }
        case kChar: {
            const auto x = static_cast<uint8_t>(v);
            std::memcpy(d, &x, 1);
            break;
        }
        default: {
            uint32_t x = static_cast<uint32_t>(v);
            // With a 64-bit long, "-4294967298" under %u would otherwise keep its low 32 bits,
            // 0xFFFFFFFE; beyond 2^32 the result is held at the 32-bit maximum instead.
            if (kLong64 && !is_signed && f_.negative && m > (uint64_t{1} << 32)) x = 0xFFFFFFFFu;
            std::memcpy(d, &x, 4);
            break;
        }
    }
}

// Checks the shape of the number and gathers its text for store_float to convert. A '+' is dropped
// and 'E' becomes 'e', so "-1.5E+3" is kept as "-1.5e3". False means no digit was found or the
// text could not grow.
bool ScanEngine::read_float() {
    float_text_.reset();
    auto append = [&](int c) { return float_text_.append(static_cast<char>(c)); };
    // False only when the text could not grow. Finding no digit is not a failure at this point, so
    // that ".5" and "5." both pass; digit_seen decides at the end.
    auto digits = [&]() {
        while (width_left()) {
            const int c = read();
            if (c < '0' || c > '9') {
                unread();
                return true;
            }
            take();
            f_.digit_seen = true;
            if (!append(c)) return false;
        }
        return true;
    };
    auto sign = [&]() {
        if (!width_left()) return true;
        const int c = read();
        if (c == '-') {
            take();
            return append(c);
        }
        if (c == '+') {
            take();
        } else {
            unread();
        }
        return true;
    };
    if (!sign() || !digits()) return false;
    if (width_left()) {
        const int c = read();
        if (c == '.') {
            take();
            if (!append(c) || !digits()) return false;
        } else {
            unread();
        }
    }
    // An exponent needs a digit before it, so "e5" is refused with its 'e' still unread.
    if (f_.digit_seen && width_left()) {
        const int c = read();
        if (c == 'e' || c == 'E') {
            take();
            if (!append('e') || !sign() || !digits()) return false;
        } else {
            unread();
        }
    }
    float_text_.terminate();
    return f_.digit_seen;
}

void ScanEngine::store_float() {
    const char *text = float_text_.terminate();
    // Has to be tested first, since 'L' and 'q' also set kind to kLongLong and would match the
    // double branch.
    if (f_.long_double) {
        const long double v = std::strtold(text, nullptr);
        std::memcpy(f_.dest, &v, sizeof v);
    } else if (f_.kind >= kLong) {
        const double v = std::strtod(text, nullptr);
        std::memcpy(f_.dest, &v, sizeof v);
    } else {
        const auto v = static_cast<float>(std::strtod(text, nullptr));
        std::memcpy(f_.dest, &v, sizeof v);
    }
}

// Returns the number of stored fields, -1 when the input ended before any conversion was
// completed, or -2 for a format error or a null destination.
int ScanEngine::run(const char *format) {
    const char *p = format;
    bool stop = false;
    while (*p != '\0' && !stop) {
        const auto fc = static_cast<unsigned char>(*p);
        // White space in the format matches any amount in the input, including none; the unread
        // returns the first character after it.
        if (is_space(fc)) {
            read_skipping_space();
            unread();
            while (is_space(static_cast<unsigned char>(*p))) ++p;
            continue;
        }
        if (fc != '%') {
            const int c = read();
            if (c != fc) {
                unread();
                break;
            }
            ++p;
            continue;
        }
        ++p;
        f_.reset();
        if (!parse_spec(p, f_)) {
            format_error_ = true;
            break;
        }
        if (f_.width_given && f_.width == 0) break;
        const auto as_written = static_cast<unsigned char>(*p);
        if (f_.wide == 0) f_.wide = (as_written == 'C' || as_written == 'S') ? 1 : -1;
        // Setting bit 0x20 lowers the letters and maps '[' to '{', so one switch serves %x and %X.
        // as_written keeps the difference where it counts.
        f_.letter = static_cast<unsigned char>(as_written | 0x20);
        f_.written = f_.letter;
        const unsigned char conv = f_.letter;

        // %n reads nothing and so still works once the input is used up. %c and %[ must see
        // leading spaces, which the others skip. The character read here is only a probe, and the
        // cases below give it back with unread.
        if (conv != 'n') {
            const int c = (conv == 'c' || conv == '{') ? read() : read_skipping_space();
            if (c == kEnd) break;
        }

        switch (conv) {
            case 'c':
            case 's':
            case '{': {
                unread();
                if (!f_.suppress) {
                    f_.dest = next_pointer();
                    if (f_.dest == nullptr) {
                        stop = true;
                        break;
                    }
                    // The size is a second argument right after the pointer and counts elements,
                    // not bytes, for wide text. Both must be fetched in this order, and neither
                    // for a suppressed field, or later fields would get the wrong arguments.
                    f_.dest_size = va_arg(*args_, unsigned int);
                    const size_t limit = f_.wide > 0 ? kMaxWideElements : BT_SECUREC_MAX_SIZE;
                    if (f_.dest_size == 0 || f_.dest_size > limit) {
                        stop = true;
                        break;
                    }
                }
                if (conv == 'c' && !f_.width_given) {
                    f_.width = 1;
                    f_.width_given = true;
                }
                CharSet set;
                // Parsed for suppressed fields as well, because this is what moves p past the set
                // to its ']'.
                if (conv == '{' && !parse_set(p, set)) {
                    if (!f_.suppress && as_written == '[') {  // unclosed set: empty the field
                        if (f_.wide > 0) {
                            static_cast<wchar_t *>(f_.dest)[0] = L'\0';
                        } else {
                            static_cast<char *>(f_.dest)[0] = '\0';
                        }
                    }
                    stop = true;
                    break;
                }
                if (!read_chars(conv == '{' ? &set : nullptr)) stop = true;
                break;
            }
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'p':
                unread();
                if (conv == 'p' && kPointer64) f_.is64 = true;
                if (!read_integer()) {
                    stop = true;
                    break;
                }
                if (!f_.suppress) {
                    // Fetched only after the number was read, so a failed conversion leaves its
                    // destination untouched.
                    f_.dest = next_pointer();
                    if (f_.dest == nullptr) {
                        stop = true;
                        break;
                    }
                    store_integer();
                    ++assigned_;
                }
                break;
            case 'e':
            case 'f':
            case 'g':
                unread();
                if (!read_float()) {
                    stop = true;
                    break;
                }
                if (!f_.suppress) {
                    f_.dest = next_pointer();
                    if (f_.dest == nullptr) {
                        stop = true;
                        break;
                    }
                    store_float();
                    ++assigned_;
                }
                break;
            case 'n':
                // %n adds nothing to assigned_, but it counts in processed_ below.
                if (!f_.suppress) {
                    f_.dest = next_pointer();
                    if (f_.dest == nullptr) {
                        stop = true;
                        break;
                    }
                    const uint32_t n = f_.consumed;
                    if (f_.kind == kLongLong) {
                        const uint64_t x = n;  // a long long field is 8 bytes on every build
                        std::memcpy(f_.dest, &x, 8);
                    } else if (f_.kind == kLong) {
                        const unsigned long x = n;
                        std::memcpy(f_.dest, &x, sizeof x);
                    } else if (f_.kind == kShort) {
                        const auto x = static_cast<uint16_t>(n);
                        std::memcpy(f_.dest, &x, 2);
                    } else if (f_.kind == kChar) {
                        const auto x = static_cast<uint8_t>(n);
                        std::memcpy(f_.dest, &x, 1);
                    } else {
                        std::memcpy(f_.dest, &n, 4);
                    }
                }
                break;
            default:
                // Anything else must match the input character as written.
                if (f_.ch != as_written) {
                    unread();
                    format_error_ = true;
                    stop = true;
                    break;
                }
                ++p;
                // Continues the outer loop, so a matched literal counts neither as processed nor
                // as assigned.
                continue;
        }
        if (stop) break;
        ++processed_;
        ++p;
    }

    // If the scratch text could not be cleared, the scan reports no fields.
    if (!float_text_.wipe()) assigned_ = 0;
    // The end of input is judged before the error flags. processed_ also counts suppressed fields:
    // "%*d %d" on "7" gives 0 rather than -1, while "%d" on blanks gives -1.
    if (f_.ch == kEnd) return (assigned_ == 0 && processed_ == 0) ? -1 : assigned_;
    if (format_error_ || null_dest_) return -2;
    return assigned_;
}

// Empties the first string destination of the format when the input cannot
// be scanned at all.
void SecClearDestBuf(const char *buffer, const char *format, va_list argList) {
    const char *p = std::strchr(format, '%');
    if (p == nullptr) return;
    ++p;
    ScanField f;
    f.reset();
    if (!parse_spec(p, f)) return;
    const auto as_written = static_cast<unsigned char>(*p);
    if (f.wide == 0) f.wide = (as_written == 'C' || as_written == 'S') ? 1 : -1;
    if (f.suppress) return;
    const auto conv = static_cast<unsigned char>(as_written | 0x20);
    if (conv == '{') {
        if (*p != '[') return;
        // Skips '^' and a leading ']' in the same way as parse_set, so an unclosed set is
        // recognised before any argument is used.
        const char *q = p + 1;
        if (*q == '^') ++q;
        if (*q == ']') ++q;
        if (std::strchr(q, ']') == nullptr) return;
    } else if (conv != 'c' && conv != 's') {
        return;
    }
    // An empty input clears %s, %c and %[ alike; an input that is too long clears only %s.
    if (buffer != nullptr && *buffer != '\0' && conv != 's') return;
    va_list args;
    // Works on a copy, so the caller's list keeps its position.
    va_copy(args, argList);
    void *dest = va_arg(args, void *);
    const unsigned size = va_arg(args, unsigned int);
    va_end(args);
    if (dest == nullptr || size == 0) return;
    if (f.wide > 0) {
        const wchar_t zero = L'\0';
        std::memcpy(dest, &zero, sizeof zero);
    } else {
        static_cast<char *>(dest)[0] = '\0';
    }
}

}  // namespace
}  // namespace boundscheck

extern "C" {

int vsscanf_s(const char *buffer, const char *format, va_list argList) {
    if (buffer == nullptr || format == nullptr) return -1;
    // Looks one byte past the limit, which tells an input of exactly the maximum length from a
    // longer one without reading on.
    const size_t n = strnlen(buffer, size_t{BT_SECUREC_MAX_SIZE} + 1);
    if (n == 0 || n > BT_SECUREC_MAX_SIZE) {
        boundscheck::SecClearDestBuf(buffer, format, argList);
        return -1;
    }
    va_list args;
    // The engine needs the address of a true va_list. Where that type is an array, the parameter
    // has decayed to a pointer, and its address would have the wrong type.
    va_copy(args, argList);
    boundscheck::ScanEngine engine({reinterpret_cast<const unsigned char *>(buffer), n}, &args);
    const int r = engine.run(format);
    va_end(args);
    // Callers see one failure value: the engine's -2 becomes -1, even when fields before the error
    // were already stored.
    return r < 0 ? -1 : r;
}

// String conversions take a pointer and an unsigned element count, the others a pointer alone:
// sscanf_s("7 ab", "%d %s", &n, buf, 4u) returns 2.
int sscanf_s(const char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsscanf_s(buffer, format, args);
    va_end(args);
    return n;
}

}  // extern "C"
