// Line output shared by the test-only host driver programs: one line per
// call, flushed at once, so the test reading the pipe sees each as it comes.
// Standard output carries these lines only: the host's own log goes to
// standard error (log_to_stderr), or a log line printed between a line and
// its newline would break the line the test waits for.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "driver_text.h"
#include "os/bt_log.h"

namespace nox_driver {

inline std::mutex g_out_mu;

__attribute__((format(printf, 1, 2))) inline void out(const char *fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> l(g_out_mu);
    flockfile(stdout);
    fputs(buf, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
}

// One host log line: copied to standard error, and returned without its
// line end for the drivers that report some lines to the test. n is what
// the formatting returned.
inline std::string log_line(const char *fmt, va_list ap, int &n) {
    char buf[1024];
    n = vsnprintf(buf, sizeof buf, fmt, ap);
    fputs(buf, stderr);
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

inline int log_hook(uint32_t, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = 0;
    log_line(fmt, ap, n);
    va_end(ap);
    return n;
}

// The host logs through the hook from now on, to standard error.
inline void log_to_stderr() { h_logger_register(log_hook); }

using test_support::hex;
using test_support::parse_hex;

}  // namespace nox_driver
