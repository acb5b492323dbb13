// The local timer slots of a controller record (manual stack timers).
#include "hci/hci_local.h"

#include "le_test_host.h"
#include "stack/ble_conf.h"

namespace le_test {
namespace {

// Starts the timers of a controller record and checks which one runs in a slot, for how long, and
// what its expiry prints on stdout. Four kinds share slot 0 and two share slot 1, so a start may
// meet a timer that is already running, and the restart argument decides which one stays. start()
// and running() both work on the stack's thread, while expiry is triggered by hand.
struct TimerRow {
    uint8_t slot;
    const char *name;
    uint8_t kind;
    uint32_t period;
    const char *expiry;
};

// Periods are in milliseconds, so 900000 is 15 minutes. Tests below pick rows by index, so new
// rows belong at the end.
const TimerRow kRows[] = {
    {0, "LESCAD", 1, 180000, "limited advertising ended"},
    {0, "LESCAD", 2, 10239, "limited scan ended"},
    {0, "LESCAD", 3, 30000, "timed general advertising ended"},
    {0, "LESCAD", 4, 30720, "timed general scan ended"},
    {1, "RADDRC", 5, 900000, "new resolvable own address"},
    {1, "NADDRC", 6, 900000, "new non-resolvable own address"},
    {2, "?ACLData", 7, 1000, "orphan ACL data dropped"},
};

class LocalTimerTest : public LeHostTest {
 protected:
    void SetUp() override {
        LeHostTest::SetUp();
        // 0x2005 sets the random address. It is answered with success because the expiry of kinds
        // 5 and 6 sends a renewed address.
        ctrl.on(0x2005).complete({0});  // the renewed own addresses
    }
    void TearDown() override {
        // Turned off before the base class tears down; left on, it would shorten the period of
        // kind 5 in later tests.
        le::bth_set_pts_mode(0);
        LeHostTest::TearDown();
    }
    // Period and kind of the slot's running timer; {0, 0} when none runs.
    std::pair<uint32_t, uint8_t> running(uint8_t slot) {
        std::pair<uint32_t, uint8_t> out{0, 0};
        EXPECT_TRUE(on_stack([&] {
            osal_timer_t *t = local()->timers[slot];
            if (t == nullptr) return;
            out.first = t->timeout;
            // The kind is kept in the stack timer that the OS timer's data points to.
            out.second = static_cast<stack_timer_t *>(t->data)->event;
        }));
        return out;
    }
    // A period of 0 means the kind's own period. With restart 0 a timer already running in the
    // slot is left alone.
    void start(const TimerRow &r, uint8_t restart = 0, uint32_t period = 0) {
        ASSERT_TRUE(on_stack([&] {
            le::hci_local_start_timer(local(), r.name, period != 0 ? period : le::hci_local_timer_period(r.kind),
                                      restart, r.kind, r.slot);
        }));
    }
};

TEST_F(LocalTimerTest, EachKindStartsInItsSlotAndExpiresIntoItsStandIn) {
    for (const TimerRow &r : kRows) {
        SCOPED_TRACE(r.name);
        start(r);
        EXPECT_EQ(running(r.slot), std::make_pair(r.period, r.kind));
        std::string out = stdout_of([&] { expire_timers(); });
        // An own address renewed on expiry starts its timer again.
        const bool renews = r.kind == le::kTimerResolvableAddr || r.kind == le::kTimerNonResolvableAddr;
        EXPECT_EQ(running(r.slot), renews ? std::make_pair(r.period, r.kind) : std::make_pair(0u, uint8_t(0)))
            << "the slot clears on expiry";
        EXPECT_EQ(count_of(out, r.expiry), 1u) << out;
        // Kinds 5 and 6 share slot 1 and start() does not restart, so a renewed timer left running
        // would block the next row.
        if (renews) {
            ASSERT_TRUE(on_stack([&] {
                // Deleting the timer hands back its data, which is freed here; the slot is then
                // cleared so that it does not point at a deleted timer.
                btos_free(timer_del_lite(local()->timers[r.slot]));
                local()->timers[r.slot] = nullptr;
            }));
        }
    }
}

TEST_F(LocalTimerTest, ARunningTimerStaysUnlessRestarted) {
    start(kRows[0]);
    // Same slot, no restart: the request is dropped and kind 1 keeps its 180000 ms.
    start(kRows[1], 0);
    EXPECT_EQ(running(0), std::make_pair(180000u, uint8_t(1)));
    start(kRows[1], 1);
    EXPECT_EQ(running(0), std::make_pair(10239u, uint8_t(2)));
    std::string out = stdout_of([&] { expire_timers(); });
    EXPECT_EQ(count_of(out, "limited advertising ended"), 0u) << "the replaced timer never fires";
    EXPECT_EQ(count_of(out, "limited scan ended"), 1u);
}

TEST_F(LocalTimerTest, ResolvableAddressRenewsEverySecondInTestMode) {
    EXPECT_EQ(le::hci_local_timer_period(5), 900000u);
    le::bth_set_pts_mode(1);
    EXPECT_EQ(le::hci_local_timer_period(5), 1000u);
    // Test mode shortens kind 5 alone; kind 6 keeps its 15 minutes.
    EXPECT_EQ(le::hci_local_timer_period(6), 900000u);
    start(kRows[4]);
    EXPECT_EQ(running(1).first, 1000u);
}

TEST_F(LocalTimerTest, ExpiryForAnEmptiedSlotDoesNothing) {
    start(kRows[6]);
    // The timer itself goes on running and still expires; just the slot no longer refers to it.
    ASSERT_TRUE(on_stack([&] { local()->timers[2] = nullptr; }));  // emptied behind the timer's back
    std::string out = stdout_of([&] { expire_timers(); });
    EXPECT_EQ(count_of(out, "local timer kind"), 0u) << out;
}

TEST_F(LocalTimerTest, SoftResetDeletesEveryTimer) {
    start(kRows[0]);
    start(kRows[5]);
    start(kRows[6]);
    ASSERT_TRUE(on_stack([&] { le::hci_local_remove_one(local(), true); }));
    // Covers all of slots 0 to 3, including slot 3, which was not started here.
    for (uint8_t slot = 0; slot < 4; ++slot) EXPECT_EQ(running(slot).first, 0u);
    std::string out = stdout_of([&] { expire_timers(); });
    EXPECT_EQ(count_of(out, "local timer kind"), 0u) << out;
}

}  // namespace
}  // namespace le_test
