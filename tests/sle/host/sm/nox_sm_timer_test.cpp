// The security manager's timers in one host against the simulated
// controller: the link timer that releases a stalled pairing, the retry
// timer, and that every link timer's cell is freed exactly once (ASan and
// LSan tell a second free or a lost cell). With no security PDU on this host
// yet, the tests start the link timer themselves, on the scheduler thread,
// as the pairing procedure does.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sm/nox_sm_fixture.h"

using namespace nox_test;
using namespace nox_test::sm;

namespace {

constexpr const char *kLinkExpiry = "[NOX SM] timer rtx, event: 0x1";
constexpr const char *kRetryExpiry = "[NOX SM] timer rtx, event: 0x2";

class SmTimerTest : public SmHostTest {
 protected:
    // Sets the record's state and a wait value no role gives, then starts
    // its link timer; manual timers expire only when the test says so.
    void pairing(const Addr &a, uint8_t state, bool manual) {
        on_stack([&] {
            nox_secu_link_t *r = live(a);
            ASSERT_NE(r, nullptr);
            r->status = state;
            r->wait = 9;
            stack_timer_set_manual(manual ? 1 : 0);
            nox_sm_timer_link_restart(r);
            stack_timer_set_manual(0);
            EXPECT_NE(r->timer, nullptr);
        });
    }
    // Every manual timer due now, run on the scheduler, and a step behind.
    void expire_all() {
        stack_timer_expire_all();
        on_stack([] {});
    }
    osal_timer_t *retry_timer() {
        osal_timer_t *t = nullptr;
        on_stack([&] { t = nox_stack_ctx()->sm_retry_timer; });
        return t;
    }
};

// ---- the link timer ----

// A T node whose peer stopped in mid-pairing: the release is asked 30 s
// (a tenth of that here) after the last restart, not after the first, and
// the record waits for a new pairing's first PDU.
TEST_F(SmTimerTest, StalledPairingIsReleasedThirtySecondsAfterTheLastRestart) {
    start_sm(10);  // 30 s -> 3 s
    connect(addr_of(1), 0x0021, 1);
    pairing(addr_of(1), NOX_SM_STATE_PAIRING, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto restarted = std::chrono::steady_clock::now();
    on_stack([] { nox_sm_timer_link_restart(live(addr_of(1))); });
    auto release = ctrl().wait_command(0x1403, kWait);
    ASSERT_TRUE(release.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(3000));
    ASSERT_GE(release->params.size(), 2u);
    EXPECT_EQ(release->params[0], 0x21);
    EXPECT_EQ(release->params[1], 0x00);
    EXPECT_EQ(LogCapture::get().count(kLinkExpiry), 1u);
    const nox_secu_link_t r = record(addr_of(1));
    EXPECT_EQ(r.wait, 1);
    EXPECT_EQ(r.timer, nullptr);
    EXPECT_EQ(sent(0x1403), 1u);
}

// A paired record keeps its link; its wait is reset all the same (G node: 0).
TEST_F(SmTimerTest, ExpiryForAPairedRecordReleasesNothing) {
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0022, 0);
    pairing(addr_of(1), NOX_SM_STATE_PAIRED, true);
    expire_all();
    ASSERT_TRUE(LogCapture::get().wait(kLinkExpiry));
    on_stack([] {});
    const nox_secu_link_t r = record(addr_of(1));
    EXPECT_EQ(r.wait, 0);
    EXPECT_EQ(r.timer, nullptr);
    EXPECT_EQ(r.status, NOX_SM_STATE_PAIRED);
    EXPECT_EQ(r.device_link, link);
    EXPECT_EQ(sent(0x1403), 0u);
}

enum class Stop { kRestart, kLinkInit, kLinkRelease, kEncryptionChange, kRemoval, kRemoveAll };

struct StopCase {
    const char *name;
    Stop stop;
};

class SmLinkTimerStopTest : public SmTimerTest, public ::testing::WithParamInterface<StopCase> {};

// A restart replaces the running timer; link init, link release, an
// encryption change and the record's removal delete it. Each cell is freed
// once, with its timer or by the one expiry.
TEST_P(SmLinkTimerStopTest, TheTimerEndsOnceWithItsCell) {
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0023, 1);
    pairing(addr_of(1), NOX_SM_STATE_PAIRING, true);
    const sle_addr_t peer = sle_addr(addr_of(1));
    switch (GetParam().stop) {
        case Stop::kRestart:
            on_stack([] {
                stack_timer_set_manual(1);
                nox_sm_timer_link_restart(live(addr_of(1)));
                stack_timer_set_manual(0);
            });
            break;
        case Stop::kLinkInit: on_stack([&] { nox_sm_link_init(link); }); break;
        case Stop::kLinkRelease: on_stack([&] { nox_sm_link_release(link); }); break;
        case Stop::kEncryptionChange:
            ctrl().inject_event(0x0011, {0x23, 0x00, 0x00, 0x01});
            ASSERT_TRUE(eventually([] { return SmEvents::get().statuses(3).size() == 1; }));
            break;
        case Stop::kRemoval:
            nox_sm_pairing_remove(&peer);
            ASSERT_TRUE(eventually([] { return SmEvents::get().statuses(1).size() == 1; }));
            break;
        case Stop::kRemoveAll:
            nox_sm_pairing_remove_all();
            on_stack([] {});
            EXPECT_EQ(record_count(), 0u);
            break;
    }
    const bool replaced = GetParam().stop == Stop::kRestart;
    EXPECT_EQ(record(addr_of(1)).timer != nullptr, replaced);
    expire_all();
    if (replaced) {
        ASSERT_TRUE(LogCapture::get().wait(kLinkExpiry));
    }
    on_stack([] {});
    EXPECT_EQ(LogCapture::get().count(kLinkExpiry), replaced ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SmLinkTimerStopTest,
                         ::testing::Values(StopCase{"Restart", Stop::kRestart}, StopCase{"LinkInit", Stop::kLinkInit},
                                           StopCase{"LinkRelease", Stop::kLinkRelease},
                                           StopCase{"EncryptionChange", Stop::kEncryptionChange},
                                           StopCase{"Removal", Stop::kRemoval},
                                           StopCase{"RemoveAll", Stop::kRemoveAll}),
                         [](const auto &info) { return std::string(info.param.name); });

// A start that fails posts the expiry at once with a cell of its own. A
// restart that comes before that expiry runs starts a real timer with
// another cell: the expiry deletes that timer and frees its cell, and frees
// its own cell once.
TEST_F(SmTimerTest, AFailedStartRunsTheExpiryAtOnceAndEndsATimerStartedMeanwhile) {
    start_sm();
    connect(addr_of(1), 0x0024, 1);
    on_stack([] {
        nox_secu_link_t *r = live(addr_of(1));
        r->status = NOX_SM_STATE_PAIRING;
        nox_sm_timer_fail_start_for_test(1);
        nox_sm_timer_link_restart(r);
        nox_sm_timer_fail_start_for_test(0);
        EXPECT_EQ(r->timer, nullptr);
        stack_timer_set_manual(1);
        nox_sm_timer_link_restart(r);
        stack_timer_set_manual(0);
        EXPECT_NE(r->timer, nullptr);
    });
    EXPECT_EQ(LogCapture::get().count("[NOX SM] sm timer restart fail"), 1u);
    ASSERT_TRUE(ctrl().wait_command(0x1403, kWait).has_value());
    EXPECT_EQ(LogCapture::get().count(kLinkExpiry), 1u);
    EXPECT_EQ(record(addr_of(1)).timer, nullptr);
    expire_all();  // the real timer is gone: nothing more expires
    EXPECT_EQ(LogCapture::get().count(kLinkExpiry), 1u);
}

// ---- the retry timer ----

// Job 0 starts 1000 ms while the stored interval is at most that, else twice
// the interval, at most 29000 ms. Nothing stores an interval, so two starts
// in a row give 1000 ms each; the expiry only stops the timer.
TEST_F(SmTimerTest, RetryTimerStartsAtOneSecondAndDoublesAStoredInterval) {
    start_sm();
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1000},      {0, 1000},      {1000, 1000},  {1001, 2002},
                                                   {14500, 29000}, {14501, 29000}, {40000, 29000}};
    for (const auto &[interval, ms] : cases) {
        on_stack([&, interval = interval, ms = ms] {
            nox_stack_ctx_t *c = nox_stack_ctx();
            c->sm_retry_interval = interval;
            stack_timer_set_manual(1);
            nox_sm_timer_repeated_attempts(0);
            stack_timer_set_manual(0);
            ASSERT_NE(c->sm_retry_timer, nullptr);
            EXPECT_EQ(c->sm_retry_timer->timeout, ms) << interval;
            EXPECT_EQ(c->sm_retry_interval, interval);
        });
    }
    expire_all();
    ASSERT_TRUE(LogCapture::get().wait(kRetryExpiry));
    on_stack([] {});
    EXPECT_EQ(LogCapture::get().count(kRetryExpiry), 1u);  // one timer was left
    EXPECT_EQ(retry_timer(), nullptr);
    EXPECT_EQ(LogCapture::get().count("[NOX SM] timer repeated attempts, job: 2"), 1u);
}

enum class RetryStop { kJob1, kEncryptionChange, kReleaseWithRecord, kReleaseWithoutRecord, kDone };

struct RetryStopCase {
    const char *name;
    RetryStop stop;
    bool clears_interval;
};

class SmRetryStopTest : public SmTimerTest, public ::testing::WithParamInterface<RetryStopCase> {};

TEST_P(SmRetryStopTest, TheRetryTimerStops) {
    const RetryStopCase c = GetParam();
    start_sm();
    nox_device_link_t *link = connect(addr_of(1), 0x0025, 0);
    on_stack([] {
        nox_stack_ctx()->sm_retry_interval = 3000;
        stack_timer_set_manual(1);
        nox_sm_timer_repeated_attempts(0);
        stack_timer_set_manual(0);
    });
    ASSERT_NE(retry_timer(), nullptr);
    switch (c.stop) {
        case RetryStop::kJob1: on_stack([] { nox_sm_timer_repeated_attempts(1); }); break;
        case RetryStop::kEncryptionChange:
            ctrl().inject_event(0x0011, {0x25, 0x00, 0x00, 0x01});
            ASSERT_TRUE(eventually([] { return SmEvents::get().statuses(3).size() == 1; }));
            break;
        case RetryStop::kReleaseWithRecord: on_stack([&] { nox_sm_link_release(link); }); break;
        case RetryStop::kReleaseWithoutRecord:
            on_stack([] {
                nox_device_link_t *other = nox_device_link_add(addr_of(2).data());
                ASSERT_NE(other, nullptr);
                other->conn_handle = 0x0026;
                nox_sm_link_release(other);
                nox_device_link_remove(other);
                nox_device_link_free(other);
            });
            break;
        case RetryStop::kDone: on_stack([] { nox_sm_done(); }); break;
    }
    EXPECT_EQ(retry_timer(), nullptr);
    uint32_t interval = 0;
    on_stack([&] { interval = nox_stack_ctx()->sm_retry_interval; });
    EXPECT_EQ(interval, c.clears_interval ? 0u : 3000u);
    expire_all();
    EXPECT_EQ(LogCapture::get().count(kRetryExpiry), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SmRetryStopTest,
                         ::testing::Values(RetryStopCase{"Job1", RetryStop::kJob1, true},
                                           RetryStopCase{"EncryptionChange", RetryStop::kEncryptionChange, true},
                                           RetryStopCase{"ReleaseWithRecord", RetryStop::kReleaseWithRecord, false},
                                           RetryStopCase{"ReleaseWithoutRecord", RetryStop::kReleaseWithoutRecord,
                                                         false},
                                           RetryStopCase{"Done", RetryStop::kDone, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Real timers, each with its watcher thread: after the host's cleanup none
// of the security manager's is left.
TEST_F(SmTimerTest, NoSecurityTimerOutlivesCleanup) {
    const size_t before = threads_named("osal_timer");
    start_sm();
    connect(addr_of(1), 0x0027, 0);
    connect(addr_of(2), 0x0028, 1);
    on_stack([] {
        for (uint8_t n : {1, 2}) {
            nox_secu_link_t *r = live(addr_of(n));
            r->status = NOX_SM_STATE_PAIRING;
            nox_sm_timer_link_restart(r);
        }
        nox_stack_ctx()->sm_retry_interval = 14000;  // 28 s: nothing expires during the test
        nox_sm_timer_repeated_attempts(0);
    });
    EXPECT_TRUE(eventually([&] { return threads_named("osal_timer") >= before + 3; }));
    stop();
    EXPECT_TRUE(eventually([&] { return threads_named("osal_timer") == before; }))
        << threads_named("osal_timer") << " timer threads, " << before << " before";
}

// Fifty expiries of a link timer (real timers, 30 s -> 30 ms) leave the
// process with the threads and descriptors it had before.
TEST_F(SmTimerTest, FiftyLinkTimerExpiriesKeepThreadsAndDescriptors) {
    start_sm();
    stack_timer_set_time_scale(1000);  // from here on: the enable has its full wait
    connect(addr_of(1), 0x0029, 0);
    on_stack([] {});
    const size_t threads = thread_count();
    const size_t fds = fd_count();
    for (int i = 0; i < 50; ++i) {
        // A paired record: the expiry only ends the timer.
        pairing(addr_of(1), NOX_SM_STATE_PAIRED, false);
        ASSERT_TRUE(eventually([&] { return record(addr_of(1)).timer == nullptr; })) << i;
    }
    EXPECT_EQ(LogCapture::get().count(kLinkExpiry), 50u);
    EXPECT_TRUE(eventually([&] { return thread_count() == threads && fd_count() == fds; }))
        << "threads " << threads << " -> " << thread_count() << ", descriptors " << fds << " -> " << fd_count();
}

}  // namespace
