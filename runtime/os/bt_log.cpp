// The log hook and the variant log printers.
#include "os/bt_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
// Registered once before the hosts run; every log site reads it.
std::atomic<h_log_hook_t> g_log_func{nullptr};
}  // namespace

extern "C" {

void h_logger_register(h_log_hook_t hook) { g_log_func.store(hook, std::memory_order_release); }

h_log_hook_t h_log_get_hook(void) { return g_log_func.load(std::memory_order_acquire); }

void bt_log_le_print(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    flockfile(stdout);
    fputs("[BT_APP] ", stdout);
    vprintf(format, ap);
    funlockfile(stdout);
    va_end(ap);
}

#if !defined(__ANDROID__)
int bt_android_log_print(int prio, const char *tag, const char *fmt, ...) {
    static const char kPrio[] = "??VDIWEF";
    const char letter = (prio >= 0 && prio < 8) ? kPrio[prio] : '?';
    va_list ap;
    va_start(ap, fmt);
    flockfile(stderr);
    int n = fprintf(stderr, "%c/%s: ", letter, tag != nullptr ? tag : "");
    int m = vfprintf(stderr, fmt, ap);
    funlockfile(stderr);
    va_end(ap);
    return (n < 0 || m < 0) ? -1 : n + m;
}
#endif

}  // extern "C"
