// The SLE host comes up and goes down against the simulated controller:
// enable reads, enable failures, disable and cleanup cycles, and the
// transport adapter's handling of the node.
#include <gtest/gtest.h>

#include <set>

#include "os/btos.h"
#include "transport/nox_adapter.h"
#include "transport/nox_adapter_internal.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "nox_test_host.h"

using namespace nox_test;
using sle::sim::Controller;

namespace {

// The host initialised only, with the module-0 recorder: the cases enable,
// disable and clean up themselves.
class ManagerTest : public HostTest {
 protected:
    void start(std::function<void(Controller &)> rules = {}, sle::sim::Settings s = {}, uint32_t scale = 1) {
        HostTest::start(HostOptions().settings(s).rules(rules).time_scale(scale).init_only());
    }
};

TEST_F(ManagerTest, EnableReadsGoOutOneAtATimeAndFillTheContext) {
    sle::sim::Settings s;
    s.acb_data_len = 300;
    s.acb_buffers = 6;
    s.icb_data_len = 40;
    s.icb_buffers = 2;
    s.address = sle::sim::Address{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    s.announce_sets = 4;
    start(
        [](Controller &c) {
            for (uint16_t op : {0x0C06, 0x040A, 0x0406, 0x0402, 0x1C07, 0x0C07}) {
                c.on(op).delay(std::chrono::milliseconds(50));
            }
        },
        s);
    std::atomic<uint32_t> result{99};
    std::thread enabler([&] { result = nox_enable(); });
    // Sampled written before sent: a second command written before the
    // answer of the first would show as two outstanding.
    bool overlapped = false;
    Controller &c = ctrl();
    eventually([&] {
        size_t w = 0;
        for (const auto &p : c.written()) w += p.valid && p.packet.indicator == 0xA1;
        const size_t answered = c.sent().size();
        if (w > answered + 1) overlapped = true;
        return w == 6 && answered == 6;
    });
    enabler.join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(result.load(), 0u);
    const auto cmds = c.commands();
    ASSERT_EQ(cmds.size(), 6u);
    EXPECT_EQ(std::vector<uint16_t>(cmds.begin(), cmds.begin() + 4),
              (std::vector<uint16_t>{0x0C06, 0x040A, 0x0406, 0x0402}));
    EXPECT_EQ(std::set<uint16_t>(cmds.begin() + 4, cmds.end()), (std::set<uint16_t>{0x1C07, 0x0C07}));
    EXPECT_EQ(ManagerRecorder::get().enables(), std::vector<uint8_t>{0});
    nox_stack_ctx_t ctx{};
    // The reads behind read buffer size land in the context once answered.
    EXPECT_TRUE(eventually([&] {
        on_stack([&] { ctx = *nox_stack_ctx(); });
        return ctx.sm_params.algo_mask[3] != 0 && ctx.adv_sets_supported == 4;
    }));
    const sle::sim::Address a = c.address();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), ctx.local_public_addr));
    EXPECT_EQ(g_nox_tx_data_config.acb_data_len, 300);
    EXPECT_EQ(g_nox_tx_data_config.acb_total, 6);
    EXPECT_EQ(g_nox_tx_data_config.acb_free, 6);
    EXPECT_EQ(g_nox_tx_data_config.icb_data_len, 40);
    EXPECT_EQ(g_nox_tx_data_config.icb_num, 2);
    EXPECT_EQ(ctx.accept_filter_list_size, 8);
    EXPECT_EQ(ctx.sm_params.algo_mask[0], 0x03);
    EXPECT_EQ(ctx.sm_params.algo_mask[2], 0x07);
    EXPECT_EQ(ctx.sm_params.algo_mask[3], 0x03);
}

// Read buffer size refused either way: the enable fails with the
// controller's status (each case runs in its own process).
class RefusalTest : public ManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusalTest, RefusedReadBufferSizeFailsTheEnable) {
    const bool by_status = GetParam();
    start([by_status](Controller &c) {
        if (by_status) {
            c.on(0x0402).refuse_status(0x0C);
        } else {
            c.on(0x0402).refuse_complete(0x0C);
        }
    });
    EXPECT_EQ(nox_enable(), 5u);
    EXPECT_EQ(ManagerRecorder::get().enables(), std::vector<uint8_t>{0x0C});
}

INSTANTIATE_TEST_SUITE_P(StatusOrComplete, RefusalTest, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "CommandStatus" : "CommandComplete"; });

TEST_F(ManagerTest, SilentControllerFailsTheEnableWithTimeOut) {
    start([](Controller &c) { c.set_silent(true); }, {}, 20);
    EXPECT_EQ(nox_enable(), 5u);
    EXPECT_EQ(ManagerRecorder::get().enables(), std::vector<uint8_t>{13});
    // The four commands ahead of read buffer size each timed out in turn.
    EXPECT_GE(LogCapture::get().count("[TIMEOUT]nox hci cmd rtx"), 4u);
}

// The enable's own wait is shortened rather than every timer sped up: a
// fast command timer could fire before a slow machine delivers the answer
// that leaves no credits, and the test would see a time-out instead.
constexpr uint32_t kShortEnableWaitMs = 3000;

TEST_F(ManagerTest, EnableWaitEndsWhenTheQueueStalls) {
    nox_manager_set_enable_timeout(kShortEnableWaitMs);
    // Zero credits and nothing written: no command timer runs, so only the
    // enable's own wait can end it.
    start([](Controller &c) { c.on(0x0C06).credits(0); });
    EXPECT_EQ(nox_enable(), 5u);
    EXPECT_EQ(ManagerRecorder::get().enables(), std::vector<uint8_t>{13});
    EXPECT_EQ(ctrl().commands(), std::vector<uint16_t>{0x0C06});
}

TEST_F(ManagerTest, ZeroCreditsLeftByTheControllerDoNotOutliveTheStack) {
    nox_manager_set_enable_timeout(kShortEnableWaitMs);
    start([](Controller &c) { c.on(0x0C06).credits(0).once(); });
    ASSERT_EQ(nox_enable(), 5u);
    nox_manager_set_enable_timeout(60000);
    EXPECT_EQ(nox_cleanup(), 0u);
    ASSERT_EQ(nox_init(), 0u);
    ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
    EXPECT_EQ(nox_enable(), 0u);
    EXPECT_EQ(ManagerRecorder::get().enables(), (std::vector<uint8_t>{13, 0}));
}

TEST_F(ManagerTest, DisableResetsAndCleansUpOnTheSchedulerThenEnablesAgain) {
    start();
    ASSERT_EQ(nox_enable(), 0u);
    ASSERT_EQ(nox_disable(), 0u);
    EXPECT_EQ(nox_get_sle_stack_enable(), 0);
    ASSERT_TRUE(ManagerRecorder::get().wait_cleanups(1));
    EXPECT_EQ(ManagerRecorder::get().cleanup_threads[0], "schedule_loop");
    EXPECT_TRUE(ctrl().wait_command(0x0408, kWait).has_value());
    EXPECT_EQ(sle_adapter_get_file_handle(), -1);
    ASSERT_EQ(nox_init(), 0u);
    EXPECT_TRUE(LogCapture::get().wait("nox manager init g_nox_fsminst already init"));
    ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
    EXPECT_EQ(nox_enable(), 0u);
    EXPECT_EQ(ManagerRecorder::get().enables(), (std::vector<uint8_t>{0, 0}));
}

// How the controller answers the reset of a disable.
enum class ResetAnswer { kRefusedByStatus, kRefusedByComplete, kUnanswered };

const char *name_of(ResetAnswer a) {
    switch (a) {
        case ResetAnswer::kRefusedByStatus: return "CommandStatus";
        case ResetAnswer::kRefusedByComplete: return "CommandComplete";
        default: return "TimeOut";
    }
}
void PrintTo(ResetAnswer a, std::ostream *os) { *os << name_of(a); }

class ResetAnswerTest : public ManagerTest, public ::testing::WithParamInterface<ResetAnswer> {};

// Whatever the reset's fate, the disable ends in one cleanup on the
// scheduler, and the host comes up again in the same process.
TEST_P(ResetAnswerTest, DisableCleansUpOnceAndTheHostComesUpAgain) {
    const ResetAnswer how = GetParam();
    start([how](Controller &c) {
        switch (how) {
            case ResetAnswer::kRefusedByStatus: c.on(0x0408).refuse_status(0x0C).once(); break;
            case ResetAnswer::kRefusedByComplete: c.on(0x0408).refuse_complete(0x0C).once(); break;
            case ResetAnswer::kUnanswered: c.on(0x0408).drop().once(); break;
        }
    });
    ASSERT_EQ(nox_enable(), 0u);
    // The reset's command timer at a twentieth: unanswered, it ends in 100 ms.
    stack_timer_set_time_scale(20);
    ASSERT_EQ(nox_disable(), 0u);
    ASSERT_TRUE(ManagerRecorder::get().wait_cleanups(1));
    EXPECT_TRUE(eventually([] { return sle_adapter_get_file_handle() == -1; }));
    if (how == ResetAnswer::kUnanswered) {
        EXPECT_GE(LogCapture::get().count("[TIMEOUT]nox hci cmd rtx opcode=0x408"), 1u);
    }
    stack_timer_set_time_scale(1);
    ASSERT_EQ(nox_init(), 0u);
    ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
    EXPECT_EQ(nox_enable(), 0u);
    EXPECT_EQ(ManagerRecorder::get().enables(), (std::vector<uint8_t>{0, 0}));
    std::lock_guard<std::mutex> l(ManagerRecorder::get().mu);
    EXPECT_EQ(ManagerRecorder::get().cleanup_threads, std::vector<std::string>{"schedule_loop"});
}

INSTANTIATE_TEST_SUITE_P(RefusedOrUnanswered, ResetAnswerTest,
                         ::testing::Values(ResetAnswer::kRefusedByStatus, ResetAnswer::kRefusedByComplete,
                                           ResetAnswer::kUnanswered),
                         [](const auto &info) { return std::string(name_of(info.param)); });

// Module-4 records counted by slot.
std::array<std::atomic<int>, 12> g_cm_slots{};
template <int N>
void count_cm_slot(void *) {
    ++g_cm_slots[N];
}

// An init between the disable and the reset's answer keeps the stack: the
// answer cleans nothing, and the layers initialised again see each event
// once.
TEST_F(ManagerTest, InitBeforeTheResetAnswerDispatchesEachEventOnce) {
    start([](Controller &c) { c.on(0x0408).delay(std::chrono::milliseconds(300)).once(); });
    nox_cm_cbks_t t{};
    t.slot[0] = count_cm_slot<0>;
    t.slot[7] = count_cm_slot<7>;
    t.slot[9] = count_cm_slot<9>;
    ASSERT_EQ(nox_enable(), 0u);
    ASSERT_EQ(nox_disable(), 0u);
    ASSERT_EQ(nox_init(), 0u);
    ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
    ASSERT_EQ(nox_manager_reg_exter_cbks(NOX_MODULE_CM, &t, sizeof t), 0u);
    // The reset's answer has been taken: the host holds the command no more.
    ASSERT_TRUE(ctrl().wait_command(0x0408, kWait).has_value());
    ASSERT_TRUE(eventually([] {
        bool answered = false;
        on_stack([&] { answered = nox_hci_command_find_by_op_code(0x0408) == nullptr; });
        return answered;
    }));
    ASSERT_EQ(nox_enable(), 0u);
    EXPECT_EQ(ManagerRecorder::get().cleanups(), 0u);

    sle::sim::Link l;
    l.handle = 5;
    l.role = 1;
    l.peer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ctrl().add_link(l);
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, l)));
    ASSERT_TRUE(eventually([] { return g_cm_slots[9] >= 1; }));
    // The RSSI read queues behind every version read: once it is answered,
    // so are they.
    auto *handle = static_cast<uint16_t *>(btos_new(sizeof(uint16_t)));
    *handle = 5;
    ASSERT_EQ(nox_read_remote_rssi_request(handle), 0u);
    ASSERT_TRUE(eventually([] { return g_cm_slots[7] >= 1; }));
    EXPECT_EQ(g_cm_slots[0], 1);
    EXPECT_EQ(g_cm_slots[9], 1);
    EXPECT_EQ(g_cm_slots[7], 1);
    const auto cmds = ctrl().commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), 0x1802), 1);
}

TEST_F(ManagerTest, ThreeCyclesLeaveNoThreadAndNoDescriptor) {
    start();
    size_t threads = 0;
    size_t fds = 0;
    for (int cycle = 0; cycle < 3; ++cycle) {
        if (cycle > 0) {
            ASSERT_EQ(nox_init(), 0u);
            ASSERT_EQ(ManagerRecorder::get().register_table(), 0u);
        }
        ASSERT_EQ(nox_enable(), 0u) << cycle;
        ASSERT_EQ(nox_disable(), 0u);
        ASSERT_TRUE(ManagerRecorder::get().wait_cleanups(size_t(cycle) + 1));
        if (cycle == 0) {
            // The process-wide services of the first init stay; measure after them.
            ASSERT_TRUE(eventually([] { return threads_named("hci_") == 0; }));
            threads = thread_count();
            fds = fd_count();
        } else {
            EXPECT_TRUE(eventually([&] { return thread_count() <= threads && fd_count() <= fds; }))
                << "cycle " << cycle << ": threads " << thread_count() << " fds " << fd_count();
        }
    }
}

TEST_F(ManagerTest, CleanupFromAnotherThreadRunsOnTheScheduler) {
    start();
    ASSERT_EQ(nox_enable(), 0u);
    EXPECT_EQ(nox_cleanup(), 0u);
    ASSERT_TRUE(ManagerRecorder::get().wait_cleanups(1));
    EXPECT_EQ(ManagerRecorder::get().cleanup_threads[0], "schedule_loop");
    EXPECT_EQ(threads_named("hci_"), 0u);
}

TEST_F(ManagerTest, CleanupAfterTheSchedulerStoppedDoesNotHang) {
    start();
    ASSERT_EQ(nox_enable(), 0u);
    // The end record stops the scheduler for good.
    fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(nox_cleanup(), 0u);
    EXPECT_EQ(ManagerRecorder::get().cleanup_threads.size(), 1u);
}

class TransportTest : public ManagerTest {};

TEST_F(TransportTest, UnknownIndicatorIsLoggedAndDropped) {
    start();
    for (uint8_t ind : {0x01, 0xA1, 0x55}) {
        const std::vector<uint8_t> raw{ind, 0x02, 0x00, 0x01, 0x00, 0x00};
        ASSERT_TRUE(ctrl().inject_raw(raw));
        char line[64];
        snprintf(line, sizeof line, "[HCI_RECV]Recv data pkt type 0x%x error", ind);
        EXPECT_TRUE(LogCapture::get().wait(line)) << line;
    }
    // The host still works afterwards.
    EXPECT_EQ(nox_enable(), 0u);
}

TEST_F(TransportTest, TheQueueHoldsAThousandTwentyFourPackets) {
    start();
    sle::adapter::hold_processing(true);
    for (int i = 0; i < 1025; ++i) ASSERT_TRUE(ctrl().inject_event(0x0009, {0x07, 0x00, 0x01}));
    EXPECT_TRUE(LogCapture::get().wait("buff push queue fail."));
    EXPECT_EQ(sle::adapter::queued_packets(), 1024u);
    EXPECT_EQ(LogCapture::get().count("buff push queue fail."), 1u);
    // Cleanup frees what is still queued (the sanitizer build checks the leak).
    EXPECT_EQ(nox_cleanup(), 0u);
    sle::adapter::hold_processing(false);
}

TEST_F(TransportTest, MissingNodeFailsAfterTenTriesWithNoThreadLeft) {
    const size_t threads = thread_count();
    const size_t fds = fd_count();
    setenv("SLE_DEVICE_NODE", "/tmp/nox_test_no_such_node", 1);
    EXPECT_EQ(nox_adapter_init(), 0x80006004u);
    EXPECT_TRUE(LogCapture::get().wait("ERROR: sle adapter init open fail"));
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(fd_count(), fds);
    EXPECT_EQ(nox_init(), 5u);
    EXPECT_EQ(nox_get_sle_stack_enable(), 0);
}

// A hang-up ends the receive thread at once: a loop that went on would
// wake on the hung-up node for ever, at full load, logging on every pass.
TEST_F(TransportTest, HangUpStopsTheReceiveThreadAndIsReported) {
    start();
    ASSERT_EQ(nox_enable(), 0u);
    ASSERT_EQ(threads_named("hci_recv_task"), 1u);
    ctrl().unbind();
    EXPECT_TRUE(eventually([] { return sle::adapter::node_hung_up(); }));
    EXPECT_TRUE(eventually([] { return threads_named("hci_recv_task") == 0; })) << "the receive thread runs on";
    EXPECT_EQ(threads_named("hci_proc_task"), 1u);
    EXPECT_EQ(LogCapture::get().count("hung up"), 1u);
    // A stopped receive thread is still taken down by cleanup.
    EXPECT_EQ(nox_cleanup(), 0u);
    EXPECT_EQ(threads_named("hci_"), 0u);
}

}  // namespace
