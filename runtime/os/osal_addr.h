// The page window osal_ioremap maps for a physical range.
#pragma once

#include <cstdint>

namespace runtime {

struct IoWindow {
    uintptr_t page;    // first page, a multiple of 4096
    uintptr_t length;  // whole pages covering the range
    uintptr_t skew;    // the range's offset into the first page
};

constexpr uintptr_t kIoPage = 4096;

constexpr IoWindow io_window(uintptr_t addr, uint32_t size) {
    const uintptr_t skew = addr % kIoPage;
    return IoWindow{addr - skew, ((uintptr_t(size) + skew - 1) & ~(kIoPage - 1)) + kIoPage, skew};
}

}  // namespace runtime
