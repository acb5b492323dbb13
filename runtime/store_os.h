// What the store, codec and UUID units take from the OS layer: the log-line
// pattern, heap blocks of the service layers, sleeping and the codec's
// alignment switch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace runtime::store {

enum : uint32_t { kLogError = 1, kLogWarning = 2, kLogInfo = 3, kLogDebug = 4 };

// The log pattern of every module: the registered hook, else time prefix and
// printf. The format carries its own line end.
void log(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace runtime::store

extern "C" {
void *bt_os_new(uint32_t size);
void bt_os_free(void *ptr);
void osDelay(uint32_t ms);
extern uint8_t g_config_align_onebyte;
}
