// Line output shared by the test-only host driver programs: one line per
// call, flushed at once, so the test reading the pipe sees each as it comes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace nox_driver {

inline std::mutex g_out_mu;

__attribute__((format(printf, 1, 2))) inline void out(const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(g_out_mu);
    fputs(buf, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

inline std::string hex(const uint8_t *a, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", a[i]);
        s += b;
    }
    return s;
}

}  // namespace nox_driver
