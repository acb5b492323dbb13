// OS timers over Linux timer descriptors, delays, clocks and calendar.
//
// Each started timer has one watcher thread. It blocks in poll() on its
// timer descriptor and on an eventfd that stopping signals, so an idle timer
// costs no CPU; an expiry is seen as soon as the descriptor becomes readable.
// A one-shot timer whose expiry has been consumed may give its watcher and
// descriptors back (released); starting it again makes them anew.
#include "os/osal_timer.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>

#include "bounds_checked.h"
#include "os/btos.h"
#include "os/osal.h"
#include "os/osal_timer_internal.h"

namespace {

struct OsalTimerPrivate {
    // timerfd, -1 after stop; atomic because an armer may still be on its
    // way out of the arming call when the expiry releases the timer.
    std::atomic<int> fd;
    std::atomic<uint32_t> run;  // 1 from init until stop
    uint32_t started;           // watcher thread started (stays set)
    bool joined;                // stopped: watcher joined
    pthread_t thread;
    int wake_fd;                    // eventfd: stop wakes the watcher at once
    std::atomic<uint32_t> pending;  // expiries handed on and not yet consumed
    bool released;                  // watcher and descriptors given back; a start makes them again
};

OsalTimerPrivate *priv_of(osal_timer_t *t) { return static_cast<OsalTimerPrivate *>(t->timer); }

// Both descriptors, or neither (false).
bool open_descriptors(OsalTimerPrivate *p) {
    p->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    p->wake_fd = p->fd >= 0 ? eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
    if (p->fd >= 0 && p->wake_fd >= 0) return true;
    if (p->fd >= 0) close(p->fd);
    p->fd = -1;
    p->wake_fd = -1;
    return false;
}

void close_descriptors(OsalTimerPrivate *p) {
    if (p->fd >= 0) close(p->fd);
    if (p->wake_fd >= 0) close(p->wake_fd);
    p->fd = -1;
    p->wake_fd = -1;
}

// Ends the watcher thread (when one runs) and waits for it.
void join_watcher(OsalTimerPrivate *p, const char *fn) {
    p->run.store(0, std::memory_order_release);
    if (p->started == 0 || p->joined) return;
    const uint64_t one = 1;
    if (write(p->wake_fd, &one, sizeof(one)) != ssize_t(sizeof(one))) {
        // The run flag alone still ends the watcher at its next wake-up.
    }
    if (pthread_join(p->thread, nullptr) != 0) {
        osal_printk("[%s:%d]:pthread join failed\n", fn, __LINE__);
    }
    p->joined = true;
}

// A released timer gets its descriptors back and a fresh watcher at its
// next start.
bool make_again(OsalTimerPrivate *p) {
    if (!p->released) return true;
    if (!open_descriptors(p)) return false;
    p->started = 0;
    p->joined = false;
    p->released = false;
    p->run.store(1, std::memory_order_release);
    return true;
}

void *timed_action_watcher(void *arg) {
    auto *t = static_cast<osal_timer_t *>(arg);
    OsalTimerPrivate *p = priv_of(t);
    prctl(PR_SET_NAME, "osal_timer", 0, 0, 0);
    while (p->run.load(std::memory_order_acquire) != 0) {
        pollfd fds[2] = {{p->fd, POLLIN, 0}, {p->wake_fd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0 || p->run.load(std::memory_order_acquire) == 0) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        uint64_t count = 0;
        if (read(p->fd, &count, sizeof(count)) == ssize_t(sizeof(count))) {
            p->pending.fetch_add(1, std::memory_order_acq_rel);
            t->function(t->data);
        }
    }
    return nullptr;
}

int arm(OsalTimerPrivate *p, uint32_t ms) {
    itimerspec its{};
    its.it_value.tv_sec = time_t(ms / 1000);
    its.it_value.tv_nsec = long(ms % 1000) * 1000000L;
    return timerfd_settime(p->fd, 0, &its, nullptr);
}

// Shared body of osal_timer_start and osal_timer_mod.
int start_with(osal_timer_t *t, uint32_t ms, const char *fn, const char *arm_text) {
    OsalTimerPrivate *p = priv_of(t);
    if (!make_again(p)) {
        osal_printk("[%s:%d]:timerfd create error!\n", fn, __LINE__);
        return -1;
    }
    if (p->started == 0) {
        // Marked before the watcher exists, so whatever the watcher leads to
        // (the expiry on the scheduler thread) sees it.
        p->started = 1;
        if (pthread_create(&p->thread, nullptr, timed_action_watcher, t) != 0) {
            p->started = 0;
            osal_printk("[%s:%d]:pthread_create error \n", fn, __LINE__);
            return -1;
        }
    }
    if (p->run.load(std::memory_order_acquire) == 0) {
        osal_printk("[%s:%d]:timer thread stop. \n", fn, __LINE__);
        return -1;
    }
    if (arm(p, ms) != 0) {
        osal_printk("[%s:%d]:%s", fn, __LINE__, arm_text);
        return -1;
    }
    return 0;
}

}  // namespace

namespace runtime::timer {

bool osal_timer_take_expiry(osal_timer_t *t) {
    if (t == nullptr || t->timer == nullptr) return false;
    std::atomic<uint32_t> &pending = priv_of(t)->pending;
    uint32_t n = pending.load(std::memory_order_acquire);
    while (n > 0) {
        if (pending.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}

bool osal_timer_release_idle(osal_timer_t *t) {
    if (t == nullptr || t->timer == nullptr) return false;
    OsalTimerPrivate *p = priv_of(t);
    // Nothing to give back, or stopped (a stopped timer keeps what it has
    // until it is destroyed).
    if (p->released || p->started == 0 || p->run.load(std::memory_order_acquire) == 0) return false;
    if (p->pending.load(std::memory_order_acquire) != 0) return false;
    itimerspec left{};
    if (timerfd_gettime(p->fd, &left) != 0 || left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0) return false;
    join_watcher(p, __func__);
    close_descriptors(p);
    p->released = true;
    return true;
}

}  // namespace runtime::timer

extern "C" {

int osal_timer_init(osal_timer_t *timer) {
    if (timer == nullptr || timer->timer != nullptr || timer->function == nullptr || timer->timeout == 0) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return -1;
    }
    auto *p = static_cast<OsalTimerPrivate *>(btos_new(sizeof(OsalTimerPrivate)));
    if (p == nullptr) {
        osal_printk("[%s:%d]:malloc error!\n", __func__, __LINE__);
        return -1;
    }
    new (p) OsalTimerPrivate{};
    if (!open_descriptors(p)) {
        p->~OsalTimerPrivate();
        btos_free(p);
        osal_printk("[%s:%d]:timerfd create error!\n", __func__, __LINE__);
        return -1;
    }
    p->run.store(1, std::memory_order_release);
    timer->timer = p;
    return 0;
}

int osal_timer_start(osal_timer_t *timer) {
    if (timer == nullptr || timer->timer == nullptr) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return -1;
    }
    return start_with(timer, timer->timeout, __func__, "timer_set_expiry error \n");
}

int osal_timer_mod(osal_timer_t *timer, uint32_t ms) {
    if (timer == nullptr || timer->timer == nullptr || ms == 0) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return -1;
    }
    int ret = start_with(timer, ms, __func__, "timer_set_expiry error!\n");
    if (ret == 0) timer->timeout = ms;
    return ret;
}

int osal_timer_stop(osal_timer_t *timer) {
    if (timer == nullptr || timer->timer == nullptr) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return -1;
    }
    OsalTimerPrivate *p = priv_of(timer);
    p->released = false;  // stopped for good: a start no longer makes it again
    if (p->started == 0) return 0;
    // The watcher may still be polling the descriptor: join it first.
    join_watcher(p, __func__);
    if (p->fd >= 0) {
        close(p->fd);
        p->fd = -1;
    }
    return 0;
}

int osal_timer_destroy(osal_timer_t *timer) {
    if (timer == nullptr || timer->timer == nullptr) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return -1;
    }
    OsalTimerPrivate *p = priv_of(timer);
    // A timer that never started still holds its descriptors.
    close_descriptors(p);
    p->~OsalTimerPrivate();
    btos_free(p);
    timer->timer = nullptr;
    return 0;
}

unsigned long osal_timer_get_private_data(unsigned long value) { return value; }

void osal_msleep(uint32_t ms) { usleep(useconds_t(ms) * 1000u); }

void osal_mdelay(uint32_t ms) { usleep(useconds_t(ms) * 1000u); }

void osal_udelay(uint32_t us) { usleep(useconds_t(us)); }

uint64_t osal_sched_clock(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t osal_get_jiffies(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000ull + uint64_t(ts.tv_nsec) / 1000000ull;
}

void osal_gettimeofday(osal_timeval *tv) {
    if (tv == nullptr) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    tv->tv_sec = long(now.tv_sec);
    tv->tv_usec = long(now.tv_usec);
}

void osal_rtc_time_to_tm(unsigned long seconds, osal_rtc_time *tm) {
    if (tm == nullptr) return;
    const time_t t = time_t(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr) return;
    tm->tm_sec = local.tm_sec;
    tm->tm_min = local.tm_min;
    tm->tm_hour = local.tm_hour;
    tm->tm_mday = local.tm_mday;
    tm->tm_mon = local.tm_mon;
    tm->tm_year = local.tm_year;
    tm->tm_wday = local.tm_wday;
    tm->tm_yday = local.tm_yday;
    tm->tm_isdst = local.tm_isdst;
}

void osal_rtc_tm_to_time(osal_rtc_time *tm, unsigned long *seconds) {
    if (tm == nullptr || seconds == nullptr) return;
    struct tm copy {};
    copy.tm_sec = tm->tm_sec;
    copy.tm_min = tm->tm_min;
    copy.tm_hour = tm->tm_hour;
    copy.tm_mday = tm->tm_mday;
    copy.tm_mon = tm->tm_mon;
    copy.tm_year = tm->tm_year;
    copy.tm_wday = tm->tm_wday;
    copy.tm_yday = tm->tm_yday;
    copy.tm_isdst = tm->tm_isdst;
    *seconds = static_cast<unsigned long>(mktime(&copy));
}

int osal_rtc_valid_tm(osal_rtc_time *tm) {
    constexpr int kEinval = 22;
    if (tm == nullptr) {
        osal_printk("[%s:%d]:parameter invalid!\n", __func__, __LINE__);
        return -kEinval;
    }
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (tm->tm_year < 70 || tm->tm_mon < 0 || tm->tm_mon >= 12) return -kEinval;
    const long year = long(tm->tm_year) + 1900;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days = kDays[tm->tm_mon] + ((tm->tm_mon == 1 && leap) ? 1 : 0);
    if (tm->tm_mday < 1 || tm->tm_mday > days) return -kEinval;
    if (tm->tm_hour < 0 || tm->tm_hour >= 24 || tm->tm_min < 0 || tm->tm_min >= 60 || tm->tm_sec < 0 ||
        tm->tm_sec >= 60) {
        return -kEinval;
    }
    return 0;
}

}  // extern "C"
