// The OS wrappers: handle words, their error contract, and threads that stop
// cooperatively.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "os/btos.h"
#include "os/osal.h"
#include "os/osal_addr.h"
#include "test_util.h"

namespace {

using runtime_test::Latch;

// The handle word goes from null to a mutex and back to null. A word that is already set makes
// init fail with -1 and must stay as it was, because overwriting it would lose the live mutex.
TEST(OsalMutex, HandleWordLifecycle) {
    osal_mutex m{};
    ASSERT_EQ(osal_mutex_init(&m), 0);
    void *first = m.mutex;
    ASSERT_NE(first, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_mutex_init(&m), -1) << "a set word is refused";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.mutex, first) << "and keeps its mutex";
    // The expected text has N where the source line number stood, so adding lines above the check
    // in the wrapper does not break this comparison.
    EXPECT_EQ(runtime_test::without_line_numbers(out), "[osal_mutex_init:N]:parameter invalid!\n");

    EXPECT_EQ(osal_mutex_lock(&m), 0);
    int other = -1;
    // The attempt has to come from a second thread, as the question is what happens while another
    // thread is the holder. Here 1 means taken and 0 means not taken, the reverse of
    // osal_sem_trydown. The join makes it sound to read other afterwards.
    std::thread([&] { other = osal_mutex_trylock(&m); }).join();
    EXPECT_EQ(other, 0) << "held elsewhere";
    osal_mutex_unlock(&m);
    EXPECT_EQ(osal_mutex_trylock(&m), 1);
    osal_mutex_unlock(&m);

    osal_mutex_destroy(&m);
    EXPECT_EQ(m.mutex, nullptr);
}

// Each of the seven calls prints exactly one line, so a single comparison at the end checks the
// reports and their order. Lock and init answer -1 for a bad handle, while trylock answers 0, the
// same as for a mutex held elsewhere.
TEST(OsalMutex, MissingHandlesAreReportedNotTouched) {
    osal_mutex empty{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_mutex_lock(&empty), -1);
    EXPECT_EQ(osal_mutex_lock(nullptr), -1);
    EXPECT_EQ(osal_mutex_lock_interruptible(&empty), -1);
    EXPECT_EQ(osal_mutex_trylock(&empty), 0);
    osal_mutex_unlock(&empty);
    osal_mutex_destroy(&empty);
    EXPECT_EQ(osal_mutex_init(nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(runtime_test::without_line_numbers(out),
              "[osal_mutex_lock:N]:parameter invalid!\n"
              "[osal_mutex_lock:N]:parameter invalid!\n"
              "[osal_mutex_lock:N]:parameter invalid!\n"  // the interruptible form is the same lock
              "[osal_mutex_trylock:N]:parameter invalid!\n"
              "[osal_mutex_unlock:N]:parameter invalid!\n"
              "[osal_mutex_destroy:N]:parameter invalid!\n"
              "[osal_mutex_init:N]:parameter invalid!\n");
}

// Trydown returns 0 when it took a count and 1 when there was none, so its result must not be read
// like that of osal_mutex_trylock.
TEST(OsalSemaphore, CountsAndTrydownSense) {
    osal_semaphore s{};
    ASSERT_EQ(osal_sem_init(&s, 1), 0);
    // The word is already set, so this init is refused and the count stays 1. Had it been reset to
    // 0, the next trydown would return 1 instead of 0.
    EXPECT_EQ(osal_sem_init(&s, 0), -1);
    EXPECT_EQ(osal_sem_trydown(&s), 0) << "count 1 taken";
    EXPECT_EQ(osal_sem_trydown(&s), 1) << "count 0 now";
    EXPECT_EQ(osal_sem_up(&s), 0);
    // The up before it raised the count to 1, so this down does not block. It brings the count
    // back to 0, which leaves the waiter thread below dependent on its own post.
    EXPECT_EQ(osal_sem_down(&s), 0);

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        osal_sem_down(&s);
        woke = true;
    });
    // This post may land before or after the waiter blocks. The count keeps it in both cases, so
    // the test needs no delay to get the order right.
    osal_sem_up(&s);
    waiter.join();
    EXPECT_TRUE(woke);
    osal_sem_destroy(&s);
    EXPECT_EQ(s.sem, nullptr);

    testing::internal::CaptureStdout();
    // With the word null again, trydown answers 1, just as for an empty count, while down and up
    // answer -1. A caller cannot tell a missing semaphore from a busy one by trydown alone. The
    // printed text is captured but not compared.
    EXPECT_EQ(osal_sem_trydown(&s), 1);
    EXPECT_EQ(osal_sem_down(&s), -1);
    EXPECT_EQ(osal_sem_up(nullptr), -1);
    testing::internal::GetCapturedStdout();
}

TEST(BtosEvents, SetBeforeWaitIsKept) {
    osal_semaphore *ev = create_event(nullptr);
    ASSERT_NE(ev, nullptr);
    set_event(ev);
    waitfor_singleobject(ev);  // returns at once: the raise was counted
    // This raise comes from another thread and may happen before or after the wait begins; the
    // wait must return either way.
    std::thread setter([ev] { set_event(ev); });
    waitfor_singleobject(ev);
    // The setter must be finished before the event is closed, since it uses the same pointer.
    setter.join();
    close_event(ev);
}

// The event is already raised, yet the timed wait is expected to last at least 50 ms before it
// returns. Only the lower bound is checked, so a slow machine cannot fail the test.
TEST(BtosEvents, TimedWaitStillWaitsItsTimeFirst) {
    osal_semaphore *ev = create_event(nullptr);
    ASSERT_NE(ev, nullptr);
    set_event(ev);
    const uint64_t start = get_curr_time();
    waitfor_singleobject_time(ev, 50);
    EXPECT_GE(get_curr_time() - start, 50u);
    close_event(ev);
}

// The counter is a plain long, so each increment is a separate read and write. Without the
// critical section two threads could read the same value, and one of the two increments would be
// lost, leaving a total below 20000.
TEST(BtosCritical, ExcludesOtherThreads) {
    osal_mutex *cs = create_critical("test");
    ASSERT_NE(cs, nullptr);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            enter_critical(cs);
            ++counter;
            leave_critical(cs);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
    free_critical(cs);
}

// Shared by the test thread and the worker body, so it has to outlive the thread. The fields name
// and tid are plain: the body writes them before it opens named, and the test reads them after
// waiting on it or after the join. The wake semaphore must be initialised before the thread is
// created.
struct Worker {
    osal_semaphore wake{};
    std::atomic<int> rounds{0};
    std::string name;
    pid_t tid = 0;
    Latch named;
};

// Names its own thread, publishes what it saw, then loops on the semaphore. The stop check sits
// between the wait and the count, so a wake-up that finds the stop already raised ends the loop
// and is not counted as a round.
int worker_body(void *arg) {
    auto *w = static_cast<Worker *>(arg);
    osal_kthread_set_name("test_worker");
    w->name = runtime_test::thread_name();
    w->tid = gettid();
    // Opened only after name and tid are written; opening it earlier would let the test read them
    // half set.
    w->named.open();
    for (;;) {
        osal_sem_down(&w->wake);
        if (osal_kthread_should_stop()) break;
        ++w->rounds;
    }
    return 0;
}

// Adapts the semaphore post to the callback form that osal_kthread_set_wakeup takes, with the
// semaphore passed as the argument.
void post_wake(void *arg) { osal_sem_up(static_cast<osal_semaphore *>(arg)); }

TEST(OsalThread, StopsCooperativelyAndJoins) {
    Worker w;
    ASSERT_EQ(osal_sem_init(&w.wake, 0), 0);
    osal_task *task = osal_kthread_create(worker_body, &w, "created_name_is_not_used", 1024);
    ASSERT_NE(task, nullptr);
    // Raising the stop flag alone cannot end a body that is blocked in osal_sem_down. The
    // registered callback supplies the post that gets it to the check.
    ASSERT_EQ(osal_kthread_set_wakeup(task, post_wake, &w.wake), 0);
    ASSERT_TRUE(w.named.wait());
    // The thread carries the name the body gave itself, not the one passed to osal_kthread_create.
    EXPECT_EQ(w.name, "test_worker");
    osal_sem_up(&w.wake);
    osal_sem_up(&w.wake);

    osal_kthread_destroy(task, 1);  // returns only once the body has returned
    EXPECT_TRUE(runtime_test::thread_gone(w.tid));
    // The two posts above allow at most two rounds. The stop may overtake either of them, so 0, 1
    // and 2 are all valid results and only the upper bound can be checked.
    EXPECT_LE(w.rounds.load(), 2);
    EXPECT_EQ(osal_kthread_should_stop(), 0) << "not a thread of ours";
    // Both the body and post_wake use this semaphore, so it may go only after the joining destroy
    // has returned.
    osal_sem_destroy(&w.wake);
}

TEST(OsalThread, StopAskedBeforeTheBodyWaitsIsNotLost) {
    // The wake-up is a semaphore post, so a stop raised before the body reaches
    // its wait still ends it.
    Worker w;
    ASSERT_EQ(osal_sem_init(&w.wake, 0), 0);
    osal_task *task = osal_kthread_create(worker_body, &w, "t", 0);
    ASSERT_NE(task, nullptr);
    osal_kthread_set_wakeup(task, post_wake, &w.wake);
    osal_kthread_destroy(task, 1);
    // The only post comes from the stop itself, so the body wakes once, sees the stop and leaves
    // before it counts a round.
    EXPECT_EQ(w.rounds.load(), 0);
    osal_sem_destroy(&w.wake);
}

// Lives on the heap because the thread is not joined: the thread may still be inside done.open()
// when the test wakes, so the record is deleted only once the thread is gone.
struct Short {
    pid_t tid = 0;
    Latch done;
};

int short_body(void *arg) {
    auto *s = static_cast<Short *>(arg);
    s->tid = gettid();
    s->done.open();
    return 0;
}

TEST(OsalThread, DetachedThreadRunsToItsEnd) {
    auto *s = new Short;
    osal_task *task = osal_kthread_create(short_body, s, "t", 0);
    ASSERT_NE(task, nullptr);
    // The second argument 0 asks for no join, so this can return while the body is still running.
    osal_kthread_destroy(task, 0);
    ASSERT_TRUE(s->done.wait());
    // The detached thread releases its own state on the way out; once it is
    // gone its record may go too.
    ASSERT_TRUE(runtime_test::thread_gone(s->tid));
    delete s;
}

// The handle is atomic because the body spins on it while the test thread stores it. The start
// value -1 in stop_seen means the body has not got that far, which differs from both answers, 0
// and 1.
struct SelfStopper {
    std::atomic<osal_task *> handle{nullptr};
    std::atomic<int> stop_seen{-1};
    pid_t tid = 0;
    Latch done;
};

// The handle is returned to the creator, not given to the body, so the body waits until the test
// publishes it and then destroys its own task.
int self_stopping_body(void *arg) {
    auto *s = static_cast<SelfStopper *>(arg);
    s->tid = gettid();
    while (s->handle.load() == nullptr) std::this_thread::yield();
    osal_kthread_destroy(s->handle.load(), 1);  // cannot join itself: detaches
    // The thread's stop state must still be readable after it has detached itself, and it must
    // show the stop that was just asked for.
    s->stop_seen = osal_kthread_should_stop();
    s->done.open();
    return 0;
}

TEST(OsalThread, StoppingItselfDoesNotDeadlock) {
    auto *s = new SelfStopper;
    osal_task *task = osal_kthread_create(self_stopping_body, s, "t", 0);
    ASSERT_NE(task, nullptr);
    // This store lets the body go on and destroy the task, so the test does not touch the task
    // pointer after it.
    s->handle = task;
    ASSERT_TRUE(s->done.wait());
    EXPECT_EQ(s->stop_seen.load(), 1);
    ASSERT_TRUE(runtime_test::thread_gone(s->tid));
    delete s;
}

TEST(OsalThread, BadArgumentsAreReported) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_kthread_create(nullptr, nullptr, "x", 0), nullptr);
    osal_kthread_destroy(nullptr, 1);
    EXPECT_EQ(osal_kthread_set_priority(nullptr, 1), -1);
    // The callback is valid here, so the refusal can only come from the null task. In the expected
    // text for the priority call, (nil) is how glibc prints a null pointer.
    EXPECT_EQ(osal_kthread_set_wakeup(nullptr, post_wake, nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(runtime_test::without_line_numbers(out),
              "[osal_kthread_create:N]:handle error!\n"
              "[osal_kthread_destroy:N]:parameter invalid!\n"
              "[osal_kthread_set_priority:N]:parameter invalid! task:0x(nil)\n"
              "[osal_kthread_set_wakeup:N]:parameter invalid!\n");
}

// The page is the address rounded down to 0x1000, the skew is what was cut off, and the length is
// skew plus size rounded up to whole pages. For 0x1FF0 with size 0x20 the skew is 0xFF0, and 0xFF0
// + 0x20 = 0x1010 rounds up to 0x2000.
TEST(OsalAddr, IoWindowCoversWholePages) {
    struct Case {
        uintptr_t addr;
        uint32_t size;
        uintptr_t page, length, skew;
    };
    const Case cases[] = {
        {0x1FF0, 0x20, 0x1000, 0x2000, 0xFF0},  // crosses into the next page
        {0x1000, 0x1000, 0x1000, 0x1000, 0x0},  // exactly one page
        {0x1000, 0x1001, 0x1000, 0x2000, 0x0},  // one byte more
        {0x2345, 1, 0x2000, 0x1000, 0x345},
    };
    for (const Case &c : cases) {
        const runtime::IoWindow w = runtime::io_window(c.addr, c.size);
        EXPECT_EQ(w.page, c.page) << std::hex << c.addr;
        EXPECT_EQ(w.length, c.length) << std::hex << c.addr;
        EXPECT_EQ(w.skew, c.skew) << std::hex << c.addr;
    }
}

TEST(OsalAddr, ZeroSizeMapsNothing) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_ioremap(0x1000, 0), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(OsalMisc, CopiesAndPrint) {
    char dst[4] = {};
    // The four bytes include the terminator, so dst can be compared as a string. The result is the
    // number of bytes left uncopied: 0 here, and all 4 for the null target below.
    EXPECT_EQ(osal_copy_from_user(dst, "abc", 4), 0u);
    EXPECT_STREQ(dst, "abc");
    EXPECT_EQ(osal_copy_to_user(nullptr, "abc", 4), 4u);
    EXPECT_EQ(osal_access_ok(0, dst, 4), 1);
    EXPECT_EQ(osal_access_ok(0, nullptr, 4), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_printk(nullptr), 0);
    // Returns the number of characters printed, as printf does: "7-x" makes 3.
    EXPECT_EQ(osal_printk("%d-%s", 7, "x"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "7-x");
}

TEST(BtosTime, PrefixAndClocks) {
    testing::internal::CaptureStdout();
    print_sys_time();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(runtime_test::without_time_prefixes(out), "[T] ");
    // The microsecond clock is read first, so the later millisecond reading may not be smaller
    // once both are in milliseconds. The 60000 ms limit is loose; it catches a wrong unit or a
    // different starting point, not a slow run.
    const uint64_t us = bth_gettimeofday_us();
    const uint64_t ms = get_curr_time();
    EXPECT_GE(ms, us / 1000);
    EXPECT_LT(ms - us / 1000, 60000u);
    EXPECT_EQ(btos_dep_init(), 1);
}

}  // namespace

#include "os/btos_time.h"

namespace {

// The microseconds are cut to milliseconds, not rounded, and padded with zeros: 42000 gives 042,
// 5000 gives 005, and 999999 gives 999 rather than carrying into the next second.
TEST(BtosTime, PrefixKeepsThreeMillisecondDigits) {
    // The prefix shows local time, so the zone is fixed to UTC to get the same text on every
    // machine. tzset makes the C library take up the new value, which stays in force for the rest
    // of the process.
    setenv("TZ", "UTC0", 1);
    tzset();
    struct Case {
        time_t secs;
        long usec;
        const char *expect;
    };
    const Case cases[] = {
        {1709647629, 42000, "[2024-03-05 14:07:09.042] "},
        {1709647629, 999999, "[2024-03-05 14:07:09.999] "},
        {0, 5000, "[1970-01-01 00:00:00.005] "},
    };
    for (const Case &c : cases) {
        timeval tv{};
        tv.tv_sec = c.secs;
        tv.tv_usec = c.usec;
        char out[64];
        runtime::time_prefix(out, sizeof(out), tv);
        EXPECT_STREQ(out, c.expect);
    }
}

}  // namespace
