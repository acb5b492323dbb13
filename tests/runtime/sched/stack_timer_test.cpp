// Stack timers against a real scheduler thread and real watcher threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "os/btos.h"
#include "proc_counts.h"
#include "sched/fsm.h"
#include "sched/fsm_internal.h"
#include "sched/fsm_ram.h"
#include "os/osal_timer.h"
#include "sched_test_util.h"
#include "sched/stack_timer.h"

using namespace sched_test;

namespace {

Recorder *g_rec;
Latch *g_latch;

void *tag(uintptr_t t) { return reinterpret_cast<void *>(t); }

void rec_handler(fsm_inst_t *inst, uint8_t event, void *data) {
    g_rec->add({reinterpret_cast<uintptr_t>(data), event, inst, false, on_scheduler_thread()});
}
void rec_callback(void *data) {
    g_rec->add({reinterpret_cast<uintptr_t>(data), 0, nullptr, true, on_scheduler_thread()});
}
void busy_handler(fsm_inst_t *, uint8_t, void *) { g_latch->enter_and_wait(); }

class StackTimerTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // Outlive the test: a failing test may leave a timer that still reports.
        static Recorder rec;
        static Latch latch;
        g_rec = &rec;
        g_latch = &latch;
        init_schedule();
        // Let the scheduler thread exist before any thread count is taken.
        fsm_event_func_external(
            nullptr, nullptr, [](fsm_inst_t *, uint8_t, void *) {}, nullptr, 1);
        ASSERT_TRUE(eventually([] { return runtime::sched::queued_external() == 0; }));
        baseline_ = thread_count();
        baseline_fds_ = test_support::fd_count();
    }
    void TearDown() override { g_latch->open(); }

    struct RecRef {
        Recorder *operator->() { return g_rec; }
    } rec_;
    struct LatchRef {
        Latch *operator->() { return g_latch; }
    } latch_;
    int baseline_ = 0;
    size_t baseline_fds_ = 0;
};

TEST_F(StackTimerTest, ExpiryRunsOnTheSchedulerWithItsInstanceEventAndData) {
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    osal_timer_t *h = timer_add_lite(inst, 20, 42, rec_handler, tag(0x1234), "TEST", 1);
    osal_timer_t *plain = fsm_add_timer_lite(nullptr, 20, 0, tag(0x5678), "TEST", rec_callback);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_TRUE(rec_->wait_count(2));
    for (const Call &c : rec_->calls()) {
        EXPECT_TRUE(c.on_scheduler);
        if (c.tag == 0x1234) {
            EXPECT_EQ(c.inst, inst);
            EXPECT_EQ(c.event, 42);
        } else {
            EXPECT_EQ(c.tag, 0x5678u);
        }
    }
    // A fired timer holds no watcher and no descriptor; its delete still
    // returns its data.
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
    EXPECT_EQ(test_support::fd_count(), baseline_fds_);
    EXPECT_EQ(timer_del_lite(h), tag(0x1234));
    EXPECT_EQ(fsm_del_timer2func(plain), tag(0x5678));
    fsm_inst_free(inst);
}

// Each fired one-shot timer gives its watcher thread and its descriptors
// back as soon as its expiry runs, long before its owner deletes it.
TEST_F(StackTimerTest, FiftyExpiredTimersHoldNoThreadOrDescriptorUntilDeleted) {
    constexpr uintptr_t kTimers = 50;
    std::vector<osal_timer_t *> timers;
    for (uintptr_t i = 1; i <= kTimers; ++i) {
        timers.push_back(fsm_add_timer_lite(nullptr, uint32_t(1 + i % 5), 0, tag(i), "TEST", rec_callback));
        ASSERT_NE(timers.back(), nullptr);
    }
    ASSERT_TRUE(rec_->wait_count(kTimers));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
    EXPECT_EQ(test_support::fd_count(), baseline_fds_);
    for (uintptr_t i = 1; i <= kTimers; ++i) EXPECT_EQ(timer_del_lite(timers[i - 1]), tag(i));
    EXPECT_EQ(test_support::fd_count(), baseline_fds_);
    EXPECT_EQ(rec_->calls().size(), kTimers);
}

// An expired timer can still be armed again (its OS timer is made anew) and
// restarted; what it made is given back again after the next expiry.
TEST_F(StackTimerTest, AnExpiredTimerCanBeArmedAgainAndRestarted) {
    void *data = btos_new(8);  // the restart frees it
    osal_timer_t *h = fsm_add_timer_lite(nullptr, 5, 0, data, "TEST", rec_callback);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(rec_->wait_count(1));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));
    ASSERT_EQ(osal_timer_start(h), 0);
    EXPECT_EQ(thread_count(), baseline_ + 1);
    ASSERT_TRUE(rec_->wait_count(2));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));
    EXPECT_EQ(test_support::fd_count(), baseline_fds_);
    osal_timer_t *again = timer_restart_lite(h, nullptr, 5, 0, nullptr, tag(3), "TEST",
                                             reinterpret_cast<uintptr_t>(rec_callback));
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(rec_->wait_count(3));
    const auto calls = rec_->calls();
    EXPECT_EQ(calls[0].tag, reinterpret_cast<uintptr_t>(data));
    EXPECT_EQ(calls[1].tag, reinterpret_cast<uintptr_t>(data));
    EXPECT_EQ(calls[2].tag, 3u);
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));
    EXPECT_EQ(test_support::fd_count(), baseline_fds_);
    EXPECT_EQ(timer_del_lite(again), tag(3));
}

TEST_F(StackTimerTest, DeletedBeforeExpiryRunsNothingAndReturnsItsData) {
    std::vector<osal_timer_t *> timers;
    for (uintptr_t i = 1; i <= 5; ++i)
        timers.push_back(fsm_add_timer_lite(nullptr, 1000, 0, tag(i), "TEST", rec_callback));
    EXPECT_EQ(thread_count(), baseline_ + 5);
    for (uintptr_t i = 1; i <= 5; ++i) EXPECT_EQ(timer_del_lite(timers[i - 1]), tag(i));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
    // A later timer is the witness that the deleted ones had their chance.
    osal_timer_t *witness = fsm_add_timer_lite(nullptr, 1500, 0, tag(99), "TEST", rec_callback);
    ASSERT_TRUE(rec_->wait_count(1));
    ASSERT_EQ(rec_->calls().size(), 1u);
    EXPECT_EQ(rec_->calls()[0].tag, 99u);
    timer_del_lite(witness);
}

osal_timer_t *g_victim;
void delete_victim_then_wait(fsm_inst_t *, uint8_t, void *) {
    // The expiry of g_victim is queued behind this handler by now.
    EXPECT_EQ(timer_del_lite(g_victim), tag(1));
    g_latch->enter_and_wait();
}

TEST_F(StackTimerTest, ExpiryQueuedWhileBusyAndDeletedByTheBusyHandlerRunsNothing) {
    // The busy handler waits for the expiry to be queued, deletes the timer,
    // then a new timer is made (it may reuse the freed blocks) before the stale
    // expiry is dispatched: neither timer may run from it.
    fsm_event_func_internal(nullptr, nullptr, busy_handler, nullptr, 1);
    ASSERT_TRUE(latch_->wait_entered());
    g_victim = fsm_add_timer_lite(nullptr, 5, 0, tag(1), "TEST", rec_callback);
    ASSERT_NE(g_victim, nullptr);
    ASSERT_TRUE(eventually([] { return runtime::sched::queued_external() == 1; }));
    Latch *first = g_latch;
    static Latch second;
    g_latch = &second;
    fsm_event_func_internal(nullptr, nullptr, delete_victim_then_wait, nullptr, 1);
    first->open();
    ASSERT_TRUE(second.wait_entered());
    osal_timer_t *successor = fsm_add_timer_lite(nullptr, 60000, 0, tag(2), "TEST", rec_callback);
    ASSERT_NE(successor, nullptr);
    fsm_event_func_external(
        nullptr, nullptr,
        [](fsm_inst_t *, uint8_t, void *) {
            g_rec->add({3, 0, nullptr, false, true});
        },
        nullptr, 1);
    second.open();
    ASSERT_TRUE(rec_->wait_count(1));
    EXPECT_EQ(rec_->calls()[0].tag, 3u);
    EXPECT_EQ(rec_->calls().size(), 1u);
    EXPECT_EQ(timer_del_lite(successor), tag(2));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
}

void *g_victim_record;
std::atomic<osal_timer_t *> g_successor;
void restart_victim_then_wait(fsm_inst_t *, uint8_t, void *) {
    // The expiry of g_victim is queued behind this handler by now. Restarting
    // it here, on the scheduler thread, frees its blocks and takes them
    // straight back for the new timer, as a layer restarting its command
    // timer from a handler does: the stale expiry then names a live record.
    g_victim_record = g_victim->data;
    g_successor = timer_restart_lite(g_victim, nullptr, 60000, 0, nullptr, tag(2), "TEST",
                                     reinterpret_cast<uintptr_t>(rec_callback));
    g_latch->enter_and_wait();
}

TEST_F(StackTimerTest, ExpiryQueuedWhileBusyAndRestartedByTheBusyHandlerRunsNothing) {
    // The busy handler waits for the expiry to be queued and restarts the
    // timer before the stale expiry is dispatched: neither the old timer nor
    // the new one may run from it.
    fsm_event_func_internal(nullptr, nullptr, busy_handler, nullptr, 1);
    ASSERT_TRUE(latch_->wait_entered());
    g_victim = fsm_add_timer_lite(nullptr, 5, 0, btos_new(8), "TEST", rec_callback);  // restart frees it
    ASSERT_NE(g_victim, nullptr);
    ASSERT_TRUE(eventually([] { return runtime::sched::queued_external() == 1; }));
    Latch *first = g_latch;
    static Latch second;
    g_latch = &second;
    fsm_event_func_internal(nullptr, nullptr, restart_victim_then_wait, nullptr, 1);
    first->open();
    ASSERT_TRUE(second.wait_entered());
    osal_timer_t *successor = g_successor.load();
    ASSERT_NE(successor, nullptr);
    // Where the allocator keeps freed blocks aside (ASan) the record is new
    // and the check below is weaker; the plain build reuses it.
    if (successor->data != g_victim_record) std::printf("note: the new timer did not reuse the old record\n");
    fsm_event_func_external(
        nullptr, nullptr,
        [](fsm_inst_t *, uint8_t, void *) {
            g_rec->add({3, 0, nullptr, false, true});
        },
        nullptr, 1);
    second.open();
    ASSERT_TRUE(rec_->wait_count(1));
    EXPECT_EQ(rec_->calls()[0].tag, 3u) << "a stale expiry ran the restarted timer";
    EXPECT_EQ(rec_->calls().size(), 1u);
    EXPECT_EQ(timer_del_lite(successor), tag(2));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
}

std::atomic<osal_timer_t *> g_self;
void *g_self_data;
// The expiry may come before timer_add_lite has returned the handle.
osal_timer_t *self_handle() {
    eventually([] { return g_self.load() != nullptr; });
    return g_self.load();
}
void delete_self(void *data) {
    g_self_data = timer_del_lite(self_handle());
    g_rec->add({reinterpret_cast<uintptr_t>(data), 0, nullptr, true, on_scheduler_thread()});
}

TEST_F(StackTimerTest, ExpiryMayDeleteItsOwnTimer) {
    g_self = fsm_add_timer_lite(nullptr, 10, 0, tag(7), "TEST", delete_self);
    ASSERT_TRUE(rec_->wait_count(1));
    EXPECT_EQ(g_self_data, tag(7));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));
}

void restart_inside(void *data) {
    // Giving the old handle from inside its own expiry neither deadlocks nor
    // leaks: the old data is freed and a new timer runs.
    g_self = timer_restart_lite(self_handle(), nullptr, 10, 0, nullptr, tag(8), "TEST",
                                reinterpret_cast<uintptr_t>(rec_callback));
    (void)data;
}

TEST_F(StackTimerTest, RestartFreesTheOldDataEvenFromInsideItsExpiry) {
    g_self = fsm_add_timer_lite(nullptr, 10, 0, btos_new(16), "TEST", restart_inside);
    ASSERT_TRUE(rec_->wait_count(1));
    EXPECT_EQ(rec_->calls()[0].tag, 8u);
    EXPECT_EQ(timer_del_lite(g_self), tag(8));
    // With no old handle restart is a plain add.
    osal_timer_t *h = fsm_restart_timer(nullptr, nullptr, 10, 0, nullptr, btos_new(8), "TEST",
                                        reinterpret_cast<uintptr_t>(rec_callback));
    ASSERT_TRUE(rec_->wait_count(2));
    fsm_del_timer(&h);  // frees the data (ASan checks) and clears the variable
    EXPECT_EQ(h, nullptr);
}

std::atomic<bool> g_expiry_done;
void slow_expiry(void *) {
    g_latch->enter_and_wait();
    g_expiry_done = true;
}

TEST_F(StackTimerTest, DeleteFromAnotherThreadWaitsForTheRunningExpiry) {
    osal_timer_t *h = fsm_add_timer_lite(nullptr, 5, 0, tag(5), "TEST", slow_expiry);
    ASSERT_TRUE(latch_->wait_entered());
    std::atomic<bool> deleted{false};
    void *got = nullptr;
    std::thread deleter([&] {
        got = timer_del_lite(h);
        deleted = true;
    });
    // The deleter cannot finish while the expiry still uses the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(deleted.load());
    latch_->open();
    deleter.join();
    EXPECT_TRUE(g_expiry_done.load());
    EXPECT_EQ(got, tag(5));
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
}

TEST_F(StackTimerTest, MisuseIsRefusedWithoutTouchingMemory) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(timer_add_lite(nullptr, 0, 0, nullptr, nullptr, "TEST", reinterpret_cast<uintptr_t>(rec_callback)),
              nullptr);
    EXPECT_EQ(timer_del_lite(nullptr), nullptr);
    osal_timer_t *none = nullptr;
    timer_del_free_lite(&none);
    timer_del_free_lite(nullptr);
    // A handle that was deleted already is recognised as not live.
    osal_timer_t *h = fsm_add_timer_lite(nullptr, 60000, 0, nullptr, "TEST", rec_callback);
    EXPECT_EQ(timer_del_lite(h), nullptr);
    EXPECT_EQ(timer_del_lite(h), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[TIMRE_ADD][STACK_TIMER] timer_init failed"), std::string::npos);
    EXPECT_NE(out.find("[TIMER_DEL][STACK_TIMER] inFt is NULL!"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
}

TEST_F(StackTimerTest, TimeScaleMakesLongTimersFast) {
    stack_timer_set_time_scale(1000);
    osal_timer_t *h = fsm_add_timer_lite(nullptr, 30000, 0, tag(1), "TEST", rec_callback);
    ASSERT_TRUE(rec_->wait_count(1));  // 30 ms instead of 30 s
    timer_del_lite(h);
    stack_timer_set_time_scale(1);
}

// Manual timers: no watcher thread, nothing runs until the test lets time
// pass; then every running one expires once, in the order they started, on
// the scheduler thread. A deleted one never runs, and a timer started after
// the call waits for the next one.
TEST_F(StackTimerTest, ManualTimersExpireOnlyWhenTheTestSaysSo) {
    stack_timer_set_manual(1);
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    osal_timer_t *first = fsm_add_timer_lite(nullptr, 60000, 0, tag(1), "TEST", rec_callback);
    osal_timer_t *gone = fsm_add_timer_lite(nullptr, 5, 0, tag(2), "TEST", rec_callback);
    osal_timer_t *second = timer_add_lite(inst, 1, 9, rec_handler, tag(3), "TEST", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(thread_count(), baseline_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rec_->calls().empty());
    EXPECT_EQ(timer_del_lite(gone), tag(2));

    stack_timer_expire_all();
    osal_timer_t *later = fsm_add_timer_lite(nullptr, 1, 0, tag(4), "TEST", rec_callback);
    stack_timer_expire_all();  // the two that ran already do not run again
    ASSERT_TRUE(rec_->wait_count(3));
    ASSERT_TRUE(eventually([] { return runtime::sched::queued_external() == 0; }));
    const auto calls = rec_->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tag, 1u);
    EXPECT_EQ(calls[1].tag, 3u);
    EXPECT_EQ(calls[1].event, 9);
    EXPECT_EQ(calls[1].inst, inst);
    EXPECT_EQ(calls[2].tag, 4u);
    for (const auto &c : calls) EXPECT_TRUE(c.on_scheduler);
    EXPECT_EQ(timer_del_lite(first), tag(1));
    EXPECT_EQ(timer_del_lite(second), tag(3));
    EXPECT_EQ(timer_del_lite(later), tag(4));
    stack_timer_set_manual(0);
    fsm_inst_free(inst);
}

TEST_F(StackTimerTest, TeardownJoinsLiveWatchersAndLaterDeletesStillWork) {
    osal_timer_t *h = fsm_add_timer_lite(nullptr, 60000, 0, tag(3), "TEST", rec_callback);
    osal_timer_t *fired = fsm_add_timer_lite(nullptr, 5, 0, tag(4), "TEST", rec_callback);
    ASSERT_TRUE(rec_->wait_count(1));
    // The fired one's watcher went with its expiry.
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_ + 1; }));
    fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);
    // The scheduler thread and the live watcher are gone.
    ASSERT_TRUE(eventually([&] { return thread_count() == baseline_ - 1; }));
    EXPECT_EQ(timer_add_lite(nullptr, 10, 0, nullptr, nullptr, "TEST", reinterpret_cast<uintptr_t>(rec_callback)),
              nullptr);
    EXPECT_EQ(timer_del_lite(h), tag(3));
    EXPECT_EQ(timer_del_lite(fired), tag(4));
}

constexpr int kStressThreads = 4;
constexpr int kStressTimers = 25;
std::atomic<int> g_stress_state[kStressThreads * kStressTimers];  // 0 live, 1 fired, 2 deleted
std::atomic<int> g_stress_late;
void stress_expiry(void *data) {
    const auto id = reinterpret_cast<uintptr_t>(data);
    int expected = 0;
    // An expiry after its deletion returned would find state 2 here.
    if (!g_stress_state[id].compare_exchange_strong(expected, 1)) g_stress_late++;
}

TEST_F(StackTimerTest, DeletionsRacingExpiriesOnManyThreadsNeverRunLate) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kStressThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kStressTimers; ++i) {
                const uintptr_t id = uintptr_t(t * kStressTimers + i);
                osal_timer_t *h = fsm_add_timer_lite(nullptr, 1 + uint32_t(i % 3), 0, reinterpret_cast<void *>(id),
                                                     "TEST", stress_expiry);
                ASSERT_NE(h, nullptr);
                if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
                EXPECT_EQ(timer_del_lite(h), reinterpret_cast<void *>(id));
                int fired_or_live = g_stress_state[id].load();
                g_stress_state[id].store(2);
                EXPECT_NE(fired_or_live, 2);
            }
        });
    }
    for (auto &th : threads) th.join();
    // Flush whatever expiries are still queued, then look.
    fsm_event_func_external(
        nullptr, nullptr,
        [](fsm_inst_t *, uint8_t, void *) {
            g_rec->add({1, 0, nullptr, false, true});
        },
        nullptr, 1);
    ASSERT_TRUE(rec_->wait_count(1));
    EXPECT_EQ(g_stress_late.load(), 0);
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));
}

// --- OS timers and the calendar (no scheduler needed) ---

TEST(OsalTimer, StopWithoutStartAndArgumentChecks) {
    testing::internal::CaptureStdout();
    osal_timer_t t{};
    EXPECT_EQ(osal_timer_init(&t), -1);  // no function, no time-out
    t.function = [](void *) {};
    EXPECT_EQ(osal_timer_init(&t), -1);
    t.timeout = 10;
    ASSERT_EQ(osal_timer_init(&t), 0);
    EXPECT_EQ(osal_timer_init(&t), -1);  // private state already there
    EXPECT_EQ(osal_timer_stop(&t), 0);   // never started
    EXPECT_EQ(osal_timer_mod(&t, 0), -1);
    EXPECT_EQ(osal_timer_destroy(&t), 0);
    EXPECT_EQ(t.timer, nullptr);
    EXPECT_EQ(osal_timer_start(nullptr), -1);
    EXPECT_EQ(osal_timer_stop(nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[osal_timer_init:"), std::string::npos);
    EXPECT_NE(out.find("]:parameter invalid!\n"), std::string::npos);
}

TEST(OsalTimer, ModRearmsWithTheNewTimeout) {
    static std::atomic<int> fired;
    osal_timer_t t{};
    t.function = [](void *) { fired++; };
    t.timeout = 60000;
    ASSERT_EQ(osal_timer_init(&t), 0);
    ASSERT_EQ(osal_timer_start(&t), 0);
    ASSERT_EQ(osal_timer_mod(&t, 5), 0);
    EXPECT_EQ(t.timeout, 5u);
    EXPECT_TRUE(eventually([] { return fired.load() == 1; }));
    EXPECT_EQ(osal_timer_stop(&t), 0);
    EXPECT_EQ(osal_timer_start(&t), -1);  // stopped for good
    EXPECT_EQ(osal_timer_destroy(&t), 0);
}

TEST(OsalCalendar, ValidDates) {
    struct Case {
        int year, mon, mday, hour, min, sec;
        int expect;
    };
    const Case cases[] = {
        {100, 1, 29, 0, 0, 0, 0},     // 29 Feb 2000
        {124, 1, 29, 12, 30, 59, 0},  // 29 Feb 2024
        {0, 1, 29, 0, 0, 0, -22},     // 1900: year field below 70 as well
        {123, 1, 29, 0, 0, 0, -22},   // 29 Feb 2023
        {200, 1, 29, 0, 0, 0, -22},   // 29 Feb 2100, not a leap year
        {69, 0, 1, 0, 0, 0, -22},     {70, 0, 1, 0, 0, 0, 0},
        {124, 12, 1, 0, 0, 0, -22},   {124, 3, 31, 0, 0, 0, -22},  // 31 April
        {124, 3, 0, 0, 0, 0, -22},    {124, 0, 31, 24, 0, 0, -22},
        {124, 0, 31, 23, 60, 0, -22}, {124, 0, 31, 23, 59, 60, -22},
    };
    for (const Case &c : cases) {
        osal_rtc_time tm{c.sec, c.min, c.hour, c.mday, c.mon, c.year, 0, 0, 0};
        EXPECT_EQ(osal_rtc_valid_tm(&tm), c.expect) << c.year << "-" << c.mon << "-" << c.mday;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(osal_rtc_valid_tm(nullptr), -22);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("parameter invalid!"), std::string::npos);
}

TEST(OsalCalendar, RoundTripAndClocks) {
    const unsigned long when = 1709647629;  // early March 2024
    osal_rtc_time tm{};
    osal_rtc_time_to_tm(when, &tm);
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(osal_rtc_valid_tm(&tm), 0);
    unsigned long back = 0;
    osal_rtc_tm_to_time(&tm, &back);
    EXPECT_EQ(back, when);

    const uint64_t ns = osal_sched_clock();
    const uint64_t ms = osal_get_jiffies();
    osal_msleep(2);
    EXPECT_GT(osal_sched_clock(), ns);
    EXPECT_GE(osal_get_jiffies(), ms + 2);
    osal_timeval tv{};
    osal_gettimeofday(&tv);
    EXPECT_GT(tv.tv_sec, 1700000000L);
    EXPECT_LT(tv.tv_usec, 1000000L);
}

}  // namespace
