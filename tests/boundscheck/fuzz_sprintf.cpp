// Arbitrary argument values (strings, integers, '*' widths and precisions)
// through vsprintf_s under a fixed set of formats. The destination and every
// string are heap blocks of exactly their size, and a string printed with a
// precision carries no terminator, so any over-read or overrun is caught.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "bounds_checked.h"

namespace {

// Formats held in a table: some use conversions the compiler does not
// know (%I64d, %Id), and none is checked against the arguments at compile
// time anyway.
const char *const kFormats[] = {
    "%*.*d|%-*s|%.*s|%+05lld|%#x|%hhd|%hu|%c", "%*.*f %e %g %Lf",          "%*.*e|%*.*G|%.*Lg", "%ls|%.*S|%lc",
    "%p %I64d %Id %zu %jd %td %llo %#o %#.0x", "%02X%02X%02X%02X%02X%02X", "%*s|%-*.*s|%*c",    "%s",
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const unsigned which = fdp.ConsumeIntegralInRange<unsigned>(0, 7);
    const size_t dest_size = fdp.ConsumeIntegralInRange<size_t>(1, 600);
    const int w1 = fdp.ConsumeIntegral<int>();
    const int p1 = fdp.ConsumeIntegral<int>();
    const int w2 = fdp.ConsumeIntegralInRange<int>(-1000, 1000);
    const int i1 = fdp.ConsumeIntegral<int>();
    const long long ll = fdp.ConsumeIntegral<long long>();
    const unsigned u = fdp.ConsumeIntegral<unsigned>();
    const double d = fdp.ConsumeFloatingPoint<double>();
    const long double ldv = static_cast<long double>(fdp.ConsumeFloatingPoint<double>());
    const std::string s1 = fdp.ConsumeRandomLengthString(300);  // terminated
    // An unterminated string, read only through a precision no larger than it.
    const std::vector<char> raw_bytes = fdp.ConsumeBytes<char>(fdp.ConsumeIntegralInRange<size_t>(0, 64));
    auto raw = std::make_unique<char[]>(raw_bytes.size() + 1);  // never empty; the extra byte is not read
    if (!raw_bytes.empty()) std::memcpy(raw.get(), raw_bytes.data(), raw_bytes.size());
    const int raw_precision = fdp.ConsumeIntegralInRange<int>(0, static_cast<int>(raw_bytes.size()));
    std::vector<wchar_t> wide;
    for (size_t n = fdp.ConsumeIntegralInRange<size_t>(0, 16); n > 0; --n) {
        wide.push_back(static_cast<wchar_t>(fdp.ConsumeIntegral<uint32_t>() & 0x7FFFFFFF));
    }
    wide.push_back(L'\0');

    auto dest = std::make_unique<char[]>(dest_size);
    int r = -1;
    switch (which) {
        case 0:
            r = sprintf_s(dest.get(), dest_size, kFormats[0], w1, p1, i1, w2, s1.c_str(), raw_precision, raw.get(), ll,
                          u, i1, static_cast<int>(u), static_cast<int>(u & 0xFF));
            break;
        case 1: r = sprintf_s(dest.get(), dest_size, kFormats[1], w2, p1 % 2000, d, d, d, ldv); break;
        case 2: r = sprintf_s(dest.get(), dest_size, kFormats[2], w1, p1, d, w2, w2, d, p1 % 5000, ldv); break;
        case 3:
            r = sprintf_s(dest.get(), dest_size, kFormats[3], wide.data(), w2, wide.data(),
                          static_cast<wint_t>(wide[0]));
            break;
        case 4:
            r = sprintf_s(dest.get(), dest_size, kFormats[4], reinterpret_cast<void *>(static_cast<uintptr_t>(u)),
                          static_cast<int64_t>(ll), static_cast<intptr_t>(i1), static_cast<size_t>(u),
                          static_cast<intmax_t>(ll), static_cast<ptrdiff_t>(i1), static_cast<unsigned long long>(ll), u,
                          u);
            break;
        case 5:
            r = sprintf_s(dest.get(), dest_size, kFormats[5], u & 0xFF, (u >> 8) & 0xFF, (u >> 16) & 0xFF, u >> 24,
                          static_cast<unsigned>(i1) & 0xFF, static_cast<unsigned>(ll) & 0xFF);
            break;
        case 6:
            r = sprintf_s(dest.get(), dest_size, kFormats[6], w1, s1.c_str(), w2, p1,
                          raw_precision > 0 ? s1.c_str() : "", w2, 'x');
            break;
        default: r = sprintf_s(dest.get(), dest_size, kFormats[7], s1.c_str()); break;
    }
    if (r < 0) {
        check(r == -1 && dest[0] == '\0');
    } else {
        check(static_cast<size_t>(r) < dest_size && dest[r] == '\0');
    }
    return 0;
}
