// The engine's platform hooks for in-process fuzz targets: heap through
// malloc, queue operations and yield that do nothing, replies dropped.
#ifndef AT_FUZZ_HOOKS_H
#define AT_FUZZ_HOOKS_H

#include <cstdint>
#include <cstdlib>

#include "at_engine.h"

namespace at_test {

inline void *fz_malloc(uint32_t size) { return std::malloc(size != 0 ? size : 1); }
inline void fz_free(void *p) { std::free(p); }
inline uint32_t fz_create(uint32_t, uint32_t, unsigned long *) { return 0; }
inline uint32_t fz_write(unsigned long, void *, uint32_t, uint32_t) { return 0; }
inline uint32_t fz_read(unsigned long, void *, uint32_t *, uint32_t) { return 0; }
inline void fz_yield() {}
inline void fz_reply(const char *) {}

// Registers the hooks and channel 0, and enables the channel.
inline void register_fuzz_hooks() {
    const at_base_api_t hooks = {fz_create, fz_write, fz_read, fz_yield, fz_malloc, fz_free};
    uapi_at_base_api_register(&hooks);
    uapi_at_channel_write_register(0, fz_reply);
    at_channel_check_and_enable();
}

}  // namespace at_test

#endif
