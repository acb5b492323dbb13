// Heap, bounded user copies, physical-memory mapping and the print function.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "bounds_checked.h"
#include "os/osal.h"
#include "os/osal_addr.h"

namespace {
// The /dev/mem descriptor, opened on first use and kept for the process.
std::atomic<int> g_mem_fd{-1};

int mem_fd() {
    int fd = g_mem_fd.load(std::memory_order_acquire);
    if (fd >= 1) return fd;
    fd = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        perror("Open dev/mem error");
        return -1;
    }
    // A failed exchange writes the winner's descriptor into expected, so racing first callers end
    // up sharing one descriptor and the loser closes its own.
    int expected = -1;
    if (!g_mem_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
        close(fd);  // another thread opened it first
        return expected;
    }
    return fd;
}

void *ioremap(uintptr_t phys_addr, uint32_t size) {
    int fd = mem_fd();
    if (fd < 0) return nullptr;
    // With a page-aligned address, a size of 0 would wrap in io_window and give a window length of
    // 0.
    if (size == 0) {
        printf("Func: %s u32Size can't be 0.\n", "osal_ioremap");
        return nullptr;
    }
    // mmap takes only page-aligned offsets, so the range is widened to whole pages. Address
    // 0x10000ffc with size 8 gives page 0x10000000, skew 0xffc and length 8192, because the range
    // crosses into a second page.
    const runtime::IoWindow w = runtime::io_window(phys_addr, size);
    void *map = mmap(nullptr, w.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(w.page));
    if (map == MAP_FAILED) {
        perror("mmap error");
        return nullptr;
    }
    // Adding the skew makes the result point at phys_addr itself, not at the start of its page.
    return static_cast<char *>(map) + w.skew;
}
}  // namespace

extern "C" {

void *osal_vmalloc(uint32_t size) { return std::malloc(size); }
void osal_vfree(void *addr) {
    if (addr != nullptr) std::free(addr);
}
void *osal_kmalloc(uint32_t size) { return std::malloc(size); }
void osal_kfree(void *addr) {
    if (addr != nullptr) std::free(addr);
}

unsigned long osal_copy_from_user(void *to, const void *from, unsigned long n) {
    // The count also serves as the destination capacity, so the caller must make sure that the
    // buffer holds n bytes.
    return memcpy_s(to, n, from, n) == 0 ? 0 : n;
}
unsigned long osal_copy_to_user(void *to, const void *from, unsigned long n) {
    return memcpy_s(to, n, from, n) == 0 ? 0 : n;
}
int osal_access_ok(int type, const void *addr, unsigned long size) {
    (void)type;
    (void)size;
    return addr != nullptr ? 1 : 0;
}

// This and the three variants below give the same mapping; the name chosen does not change the
// caching.
void *osal_ioremap(uintptr_t phys_addr, uint32_t size) { return ioremap(phys_addr, size); }
void *osal_ioremap_cached(uintptr_t phys_addr, uint32_t size) { return ioremap(phys_addr, size); }
void *osal_ioremap_nocache(uintptr_t phys_addr, uint32_t size) { return ioremap(phys_addr, size); }
void *osal_ioremap_wc(uintptr_t phys_addr, uint32_t size) { return ioremap(phys_addr, size); }

void osal_iounmap(void *addr, uint32_t size) {
    if (addr == nullptr || size == 0) return;
    // The mapped pointer keeps its offset within the page, so the same arithmetic finds the
    // mapping's start and length again. This needs the size that was given when mapping.
    const runtime::IoWindow w = runtime::io_window(reinterpret_cast<uintptr_t>(addr), size);
    munmap(reinterpret_cast<void *>(w.page), w.length);
}

int osal_printk(const char *fmt, ...) {
    if (fmt == nullptr) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
