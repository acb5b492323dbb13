// Arbitrary input strings through vsscanf_s under a fixed set of formats,
// the HID host's pattern among them. Every destination is its own heap block
// of exactly its size, so any store past a field is caught.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bounds_checked.h"

namespace {

// Picks one of ten fixed formats from the first input byte and hands the remaining bytes to
// sscanf_s as a string. Each case allocates its destinations with field, passes them in the order
// of the conversions and gives check_result the highest count the format can return. A result
// outside -1 to that count traps in check, which the fuzzer reports as a crash.
template <typename T>
std::unique_ptr<T[]> field(size_t n = 1) {
    // make_unique value-initialises the elements, so each block starts as zeros and a run depends
    // on the input alone.
    return std::make_unique<T[]>(n);
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// sscanf_s results: the fields assigned, or -1.
void check_result(int r, int fields) { check(r >= -1 && r <= fields); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The selector byte must exist; with size 0 the size - 1 below would wrap to the largest
    // size_t.
    if (size == 0) return 0;
    const unsigned which = data[0];
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);  // cut at any NUL by the callee
    const char *in = input.c_str();

    switch (which % 10) {
        case 0: {
            auto a = field<unsigned char>();
            auto b = field<unsigned char>();
            auto c = field<unsigned char>();
            auto d = field<unsigned char>();
            auto e = field<unsigned char>();
            auto f = field<unsigned char>();
            check_result(sscanf_s(in, "-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx", a.get(), b.get(), c.get(), d.get(),
                                  e.get(), f.get()),
                         6);
            break;
        }
        case 1: {
            auto a = field<int>();
            auto b = field<unsigned>();
            auto c = field<unsigned>();
            auto d = field<int>();
            auto e = field<unsigned>();
            check_result(sscanf_s(in, "%d %u %x %i %o", a.get(), b.get(), c.get(), d.get(), e.get()), 5);
            break;
        }
        case 2: {
            auto a = field<long long>();
            auto b = field<unsigned long long>();
            auto c = field<unsigned long long>();
            auto d = field<short>();
            auto e = field<unsigned char>();
            auto f = field<long>();
            check_result(
                sscanf_s(in, "%lld %llu %llx %hd %hhu %li", a.get(), b.get(), c.get(), d.get(), e.get(), f.get()), 6);
            break;
        }
        case 3: {
            // The selector byte also sets the buffer sizes. 0x53 is 83, which picks case 3 and
            // gives n1 = 1 + 5 % 8 = 6 and n2 = 1 + 2 % 4 = 3. Byte 3 gives 1 for both, which
            // leaves %s room for a terminator only.
            const unsigned n1 = 1 + (which >> 4) % 8, n2 = 1 + (which >> 5) % 4;
            auto s = field<char>(n1);
            auto c = field<char>(n2);
            auto set = field<char>(6);
            // Each of %s, %c and %[ takes its buffer size as an unsigned argument right after the
            // pointer.
            check_result(sscanf_s(in, "%s %c %[a-z0-9]", s.get(), n1, c.get(), n2, set.get(), 6u), 3);
            break;
        }
        case 4: {
            auto a = field<float>();
            auto b = field<double>();
            auto c = field<long double>();
            auto d = field<double>();
            auto e = field<float>();
            check_result(sscanf_s(in, "%f %lf %Lf %llf %e", a.get(), b.get(), c.get(), d.get(), e.get()), 5);
            break;
        }
        case 5: {
            auto s = field<char>(6);
            auto c = field<char>(3);
            auto n = field<int>();
            auto w = field<wchar_t>(4);
            // Four destinations but at most three counted fields: %n stores without counting, and
            // %*d stores nothing. %5s needs a sixth char for its terminator, while %3c writes
            // none.
            check_result(sscanf_s(in, "%5s%3c%n%*d%ls", s.get(), 6u, c.get(), 3u, n.get(), w.get(), 4u), 3);
            break;
        }
        case 6: {
            auto s = field<char>(8);
            auto d = field<int>();
            check_result(sscanf_s(in, "%[^,],%d%%%k", s.get(), 8u, d.get()), 2);
            break;
        }
        case 7: {
            auto a = field<int64_t>();
            auto b = field<uintptr_t>();
            auto c = field<void *>();
            auto d = field<size_t>();
            auto e = field<intmax_t>();
            auto f = field<long>();
            auto g = field<long long>();
            auto h = field<unsigned char>();
            // Eight destinations, five counted: the %ln, %lln and %hhn stores do not add to the
            // result.
            check_result(sscanf_s(in, "%I64d %Ix %p %zu %jd%ln%lln%hhn", a.get(), b.get(), c.get(), d.get(), e.get(),
                                  f.get(), g.get(), h.get()),
                         5);
            break;
        }
        case 8: {
            auto s = field<char>(11);
            auto w = field<wchar_t>(3);
            auto c = field<wchar_t>();
            // The sizes count elements, not bytes: 3u stands for three wchar_t, terminator
            // included.
            check_result(sscanf_s(in, "%10[^-]-%S-%C", s.get(), 11u, w.get(), 3u, c.get(), 1u), 3);
            break;
        }
        default: {
            auto a = field<int>();
            auto s = field<char>(2);
            auto b = field<double>();
            check_result(sscanf_s(in, " %*[ \t]%2d%1s%5lg %%", a.get(), s.get(), 2u, b.get()), 3);
            break;
        }
    }
    return 0;
}
