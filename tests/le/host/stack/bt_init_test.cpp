// Start-up and shut-down of the LE layers: the order of the steps, the
// threads they run on, and bt_done returning only after the scheduler ended.
#include "stack/bt_init.h"

#include <atomic>
#include <thread>

#include "gap/gap_core.h"
#include "le_test_host.h"
#include "stack/ble_conf.h"
#include "stack/bt_layers.h"

namespace le_test {
namespace {

// What the hook saw when one layer step ran: its name, whether it was on the scheduler thread, and
// whether the HCI instance still existed. The defaulted comparison lets a test check a whole
// sequence with one EXPECT_EQ.
struct Step {
    std::string name;
    bool on_scheduler;
    bool hci_alive;
    bool operator==(const Step &) const = default;
};

// Guards g_steps, which the test thread reads while the tear-down steps are added from the
// scheduler thread.
std::mutex g_mu;
std::vector<Step> g_steps;

void hook(const char *name) {
    std::lock_guard<std::mutex> l(g_mu);
    g_steps.push_back({name, runtime::sched::on_scheduler_thread(), le::hci_fsminst != nullptr});
}

// Returns a copy made under the lock, so callers can walk it without holding g_mu.
std::vector<Step> steps() {
    std::lock_guard<std::mutex> l(g_mu);
    return g_steps;
}

std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Step &s : steps()) out.push_back(s.name);
    return out;
}

class StartStopTest : public LeHostTest {
 protected:
    void SetUp() override {
        LeHostTest::SetUp();
        // Installed after the base set-up, so that steps run there are not recorded; TearDown
        // removes it before the base tear-down for the same reason.
        le::bt_layer_step_hook = hook;
    }
    void TearDown() override {
        le::bt_layer_step_hook = nullptr;
        LeHostTest::TearDown();
    }
};

TEST_F(StartStopTest, InitRunsTheLayersInOrderAndClearsSecureConnections) {
    for (int round = 0; round < 2; ++round) {
        le::g_config_smp_lesc = 1;  // the service layer sets it after each start
        le::bth_init();
        EXPECT_EQ(le::g_config_smp_lesc, 0u);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(names(), (V{"l2cap_init", "smp_init", "gatt_init", "gap_init", "l2cap_init", "smp_init", "gatt_init",
                          "gap_init"}));
}

TEST_F(StartStopTest, DoneReturnsOnlyAfterTheSchedulerEnded) {
    le::bth_init();
    {
        // Drops the four init steps, leaving only what bt_done runs for the comparison below.
        std::lock_guard<std::mutex> l(g_mu);
        g_steps.clear();
    }
    // Work posted before the stop still runs before bt_done returns.
    std::atomic<bool> slow_done{false};
    fsm_inst_t *own = fsm_inst_new_(nullptr);
    fsm_event_func_external(
        own,
        [](fsm_inst_t *, uint8_t, void *d) {
            // The delay keeps the scheduler busy while bt_done is called. If bt_done did not wait,
            // slow_done would still be false at the check, and the handler would later write to a
            // local that is gone.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            static_cast<std::atomic<bool> *>(d)->store(true);
        },
        nullptr, &slow_done, 1);
    le::bt_done();
    EXPECT_TRUE(slow_done.load());
    EXPECT_EQ(le::hci_fsminst, nullptr);
    EXPECT_EQ(le::gap_fsminst, nullptr);  // GAP's own tear-down ran
    EXPECT_EQ(le::g_quit_ev, nullptr);
    const std::vector<Step> expected = {
        {"gap_done", true, true},
        {"gatt_done", true, true},
        {"smp_done", true, true},
        {"l2cap_done", true, true},  // HCI goes after it
    };
    EXPECT_EQ(steps(), expected);
    // The scheduler ended for good: a later post goes to its fallback.
    static std::atomic<int> reason{-1};
    fsm_event_func_external(
        own, [](fsm_inst_t *, uint8_t, void *) {}, [](fsm_inst_t *, uint8_t ev, void *) { reason = ev; }, nullptr, 0);
    EXPECT_EQ(reason.load(), FSM_EVENT_NO_SCHEDULER);
    fsm_inst_free(own);
}

TEST_F(StartStopTest, DoneOnTheSchedulerThreadStopsNothing) {
    std::string out = stdout_of([&] { ASSERT_TRUE(on_stack([] { le::bt_done(); })); });
    EXPECT_EQ(count_of(out, "bt done called on the scheduler thread"), 1u) << out;
    EXPECT_TRUE(steps().empty());
    EXPECT_NE(le::hci_fsminst, nullptr);
    EXPECT_TRUE(on_stack([] {}));  // still running
}

TEST_F(StartStopTest, CleanupRunsOnTheCallerAndLeavesNothing) {
    le::bth_init();
    le::bt_cleanup();
    using V = std::vector<std::string>;
    EXPECT_EQ(names(), (V{"l2cap_init", "smp_init", "gatt_init", "gap_init", "gap_cleanup", "gatt_cleanup",
                          "smp_cleanup", "l2cap_cleanup"}));
    // Unlike the steps of bt_done, init and cleanup steps both run on the calling thread.
    for (const Step &s : steps()) EXPECT_FALSE(s.on_scheduler) << s.name;
    // The names were compared before this call, so steps that it runs do not count there.
    le::bt_done();
    EXPECT_EQ(le::hci_fsminst, nullptr);
}

}  // namespace
}  // namespace le_test
