// The btos_ layer: critical sections, events, heap entries, sleeping, time.
#include "os/btos.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos_time.h"
#include "os/osal.h"

namespace {

// nanosleep wants the nanosecond part below one second, hence the split: 2500000 us becomes 2 s
// and 500000000 ns. When a signal interrupts the sleep, the time still to go is written back into
// left, so the loop sleeps only the rest. Any other error ends the wait early.
void sleep_us(uint64_t us) {
    timespec left{static_cast<time_t>(us / 1000000u), static_cast<long>((us % 1000000u) * 1000u)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

namespace runtime {

void time_prefix(char *out, size_t size, const timeval &tv) {
    time_t secs = tv.tv_sec;
    tm local{};
    // The _r form fills the caller's own struct, so threads that log at the same moment do not
    // share a result buffer.
    localtime_r(&secs, &local);
    // Milliseconds in three digits: 09.042, not 09.42.
    sprintf_s(out, size, "[%d-%02d-%02d %02d:%02d:%02d.%03ld] ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
              local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec / 1000));
}

}  // namespace runtime

extern "C" {

osal_mutex *create_critical(const char *name) {
    (void)name;
    auto *cs = static_cast<osal_mutex *>(std::calloc(1, sizeof(osal_mutex)));
    if (cs == nullptr) {
        perror("malloc error!\n");
        return nullptr;
    }
    // A failed init frees the block here, so a null result leaves the caller nothing to release. A
    // non-null one goes back through free_critical.
    if (osal_mutex_init(cs) != 0) {
        std::free(cs);
        return nullptr;
    }
    return cs;
}

void enter_critical(osal_mutex *cs) { osal_mutex_lock(cs); }
void leave_critical(osal_mutex *cs) { osal_mutex_unlock(cs); }

void free_critical(osal_mutex *cs) {
    if (cs == nullptr) return;
    osal_mutex_destroy(cs);
    std::free(cs);
}

osal_semaphore *create_event(void *arg) {
    (void)arg;
    auto *ev = static_cast<osal_semaphore *>(std::calloc(1, sizeof(osal_semaphore)));
    if (ev == nullptr) {
        printf("create_event p is NULL \r\n");
        return nullptr;
    }
    // The count starts at 0, so a wait blocks until set_event has raised it.
    int ret = osal_sem_init(ev, 0);
    if (ret != 0) {
        printf("create_event osal_sem_init fail ret 0x%x \r\n", static_cast<unsigned>(ret));
        std::free(ev);
        return nullptr;
    }
    return ev;
}

void set_event(osal_semaphore *ev) { osal_sem_up(ev); }
void waitfor_singleobject(osal_semaphore *ev) { osal_sem_down(ev); }

// Sleeps in steps of 10 ms while the deadline is not passed, then waits for the event. For ms = 25
// the checks at about 0, 10 and 20 ms each sleep again, so the wait starts after about 30 ms, even
// if the event was set earlier.
void waitfor_singleobject_time(osal_semaphore *ev, uint32_t ms) {
    // The time only delays the wait; the wait itself has no time-out.
    const uint64_t until = get_curr_time() + ms;
    while (get_curr_time() <= until) sleep_us(10000);
    osal_sem_down(ev);
}

void close_event(osal_semaphore *ev) {
    if (ev == nullptr) return;
    osal_sem_destroy(ev);
    std::free(ev);
}

void *btos_new(uint32_t size) { return std::malloc(size); }
void *btos_new_s(uint32_t size) { return std::malloc(size); }
namespace {
// Called by btos_free and bt_os_free just before the release, while the block can still be read.
// Null pointers and blocks given to bth_hci_free do not reach it.
std::atomic<void (*)(const void *)> g_free_hook{nullptr};
}  // namespace

void btos_set_free_hook_for_test(void (*hook)(const void *block)) { g_free_hook.store(hook); }

void btos_free(void *p) {
    if (p == nullptr) return;
    if (auto hook = g_free_hook.load(std::memory_order_relaxed)) hook(p);
    std::free(p);
}

void *bth_hci_malloc(uint32_t size) {
    void *p = std::malloc(size);
    if (p == nullptr) printf("bth_hci_malloc malloc failed \r\n");
    return p;
}
void bth_hci_free(void *p) {
    if (p != nullptr) std::free(p);
}

// These blocks come from osal_vmalloc and must go back through bt_os_free, which pairs it with
// osal_vfree; btos_free is for blocks from malloc.
void *bt_os_new(uint32_t size) { return osal_vmalloc(size); }
void bt_os_free(void *p) {
    if (p == nullptr) return;
    if (auto hook = g_free_hook.load(std::memory_order_relaxed)) hook(p);
    osal_vfree(p);
}

// Widened before the multiplication: 5000000 ms is 5000000000 us, which does not fit in 32 bits.
void osDelay(uint32_t ms) { sleep_us(uint64_t(ms) * 1000u); }
void btos_sleep(uint32_t us) { sleep_us(us); }

uint64_t bth_gettimeofday_us(void) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}

uint64_t get_curr_time(void) { return bth_gettimeofday_us() / 1000u; }

void bt_log_time_prefix(char *out, size_t size) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    runtime::time_prefix(out, size, tv);
}

// Writes no line end, so the text printed next continues on the same line.
void print_sys_time(void) {
    char prefix[BT_LOG_TIME_PREFIX_SIZE];
    bt_log_time_prefix(prefix, sizeof(prefix));
    fputs(prefix, stdout);
}

int btos_dep_init(void) { return 1; }
void btos_dep_done(void) {}

int utf8to_wide(const char *src, void *dst, uint32_t len) {
    (void)src;
    (void)dst;
    (void)len;
    return 0;
}
int wide_to_utf8(const void *src, char *dst, uint32_t len) {
    (void)src;
    (void)dst;
    (void)len;
    return 0;
}

int add_function(int a, int b, int c) {
    (void)a;
    (void)b;
    (void)c;
    return 0;
}

}  // extern "C"
