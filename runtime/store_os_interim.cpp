// Interim stand-ins until the OS layer lands on this branch.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <chrono>

#include "store_os.h"

namespace runtime::store {
void log(uint32_t, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}
}  // namespace runtime::store

extern "C" {
uint8_t g_config_align_onebyte = 0;
void *bt_os_new(uint32_t size) { return malloc(size); }
void bt_os_free(void *ptr) { free(ptr); }
void osDelay(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}
