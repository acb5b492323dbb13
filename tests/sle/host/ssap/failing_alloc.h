// For test programs linked with --wrap=btos_new (tests/sle/host/CMakeLists.txt):
// the next allocation of exactly the armed size fails, on whatever thread
// asks first (a test arms it on the scheduler thread, right before the step
// that allocates). Include it in one file of the program only: it defines
// the wrap.
#pragma once

#include <atomic>
#include <cstdint>

namespace ssap_test {

inline std::atomic<uint32_t> g_failing_size{0};  // 0: nothing fails

}  // namespace ssap_test

extern "C" void *__real_btos_new(uint32_t size);
extern "C" void *__wrap_btos_new(uint32_t size) {
    uint32_t want = size;
    if (size != 0 && ssap_test::g_failing_size.compare_exchange_strong(want, 0)) return nullptr;
    return __real_btos_new(size);
}
