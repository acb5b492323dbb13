// The service task: handlers run on "btsrv_task" in send order, sends never
// wait, and unknown ids are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "sched/btsrv_task.h"
#include "sched/fsm.h"
#include "sched_test_util.h"
#include "test_util.h"

namespace {

struct Handled {
    btsrv_msg_t msg;
    std::string thread;
};

// Message handlers are plain functions without a context argument, so record finds the running
// test through the static self pointer. The service task writes handled and done while the test
// thread reads them, so both are guarded by m.
class BtsrvTaskTest : public testing::Test {
 protected:
    void SetUp() override {
        testing::internal::CaptureStdout();
        btsrv_task_init();
        const std::string out = testing::internal::GetCapturedStdout();
        // The success line belongs to the first init in a process; a second one prints "already
        // init" instead. Nothing here undoes the init, so each test needs a process of its own.
        ASSERT_EQ(out, "[bts][info] btsrv_task_init btsrv_init: task create success\n");
        self = this;
    }
    void TearDown() override { self = nullptr; }

    // Runs on the service task. It notes the message on entry and raises done only on exit, so
    // done counts finished handlers. The lock is released before the latch wait; otherwise a held
    // handler would also block the test thread in wait_done.
    static void record(btsrv_msg_t *msg) {
        {
            std::lock_guard<std::mutex> g(self->m);
            self->handled.push_back({*msg, runtime_test::thread_name()});
        }
        // Only a message with param0 equal to 0 is held, so a test sends that one first and lets
        // the rest pile up behind it.
        if (self->hold != nullptr && msg->param0 == 0) self->hold->enter_and_wait();
        std::lock_guard<std::mutex> g(self->m);
        ++self->done;
    }
    // Polls until n handlers have finished. It takes m on each try, so the caller must not hold
    // that lock.
    bool wait_done(size_t n) {
        return sched_test::eventually([&] {
            std::lock_guard<std::mutex> g(m);
            return done >= n;
        });
    }

    static BtsrvTaskTest *self;
    std::mutex m;
    std::vector<Handled> handled;
    size_t done = 0;
    // Null means no message is held. It is read without the lock, so a test sets it before its
    // first send.
    sched_test::Latch *hold = nullptr;
};
BtsrvTaskTest *BtsrvTaskTest::self = nullptr;

// Stays below both queue depths used in this test, 256 and 512, so no send can be refused even if
// the service task has not started to drain.
constexpr uint32_t kMsgs = 60;
std::atomic<int> g_send_failures{0};
std::atomic<bool> g_sent_on_scheduler{false};

// Runs on the scheduler thread: reports to the service task the way the
// lower layers do.
void send_from_scheduler(fsm_inst_t *, uint8_t, void *) {
    g_sent_on_scheduler = sched_test::on_scheduler_thread();
    for (uint32_t i = 0; i < kMsgs; ++i)
        if (btsrv_send_simple_msg(BTSRV_MSG_SLE_CONNECTION, i, i * 10, i * 100, ~uintptr_t(i)) != 0) ++g_send_failures;
}

TEST_F(BtsrvTaskTest, SchedulerPostsRunOnTheServiceTaskInSendOrder) {
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_CONNECTION, record);
    init_schedule();
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    // An instance is needed for send_from_scheduler to be called as the handler; without one the
    // scheduler would call the fallback.
    fsm_event_func_external(inst, send_from_scheduler, fsm_free, nullptr, 1);
    ASSERT_TRUE(wait_done(kMsgs));
    // Freed only after the messages have arrived. Freed while the event was still queued, the
    // instance would turn it over to its fallback and nothing would be sent.
    fsm_inst_free(inst);
    EXPECT_TRUE(g_sent_on_scheduler);
    EXPECT_EQ(g_send_failures, 0);
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(handled.size(), kMsgs);
    for (uint32_t i = 0; i < kMsgs; ++i) {
        const btsrv_msg_t &msg = handled[i].msg;
        EXPECT_EQ(handled[i].thread, "btsrv_task");
        EXPECT_EQ(msg.msg_id, uint32_t(BTSRV_MSG_SLE_CONNECTION));
        EXPECT_EQ(msg.param0, i) << "send order";
        EXPECT_EQ(msg.param1, i * 10);
        EXPECT_EQ(msg.param2, i * 100);
        EXPECT_EQ(msg.param3, ~uintptr_t(i)) << "all five words travel";
    }
}

// "BT_SERVICE_MSG" holds 512 messages in the SLE builds and 256 in the LE
// builds (this test is built against each).
#if defined(BT_LE_BUILD)
constexpr uint32_t kServiceQueueDepth = 256;
#else
constexpr uint32_t kServiceQueueDepth = 512;
#endif

// The held message has already left the queue, so a whole queue's worth still fits behind it and
// the send after that is refused. With depth 512 that is 1 + 512 accepted messages, and the 514th
// send fails.
TEST_F(BtsrvTaskTest, FullQueueRefusesTheNextSendAtOnce) {
    sched_test::Latch latch;
    hold = &latch;
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_SSAP_SERVER, record);
    ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, 0, 0, 0, 0), 0u);
    // Until the handler has been entered, message 0 may still take up a slot, and the last send of
    // the loop below could then be refused.
    ASSERT_TRUE(latch.wait_entered()) << "the handler holds the first message";

    for (uint32_t i = 1; i <= kServiceQueueDepth; ++i)
        ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, i, 0, 0, 0), 0u) << i;
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t full = btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, 0x77, 0, 0, 0);
    const auto spent = std::chrono::steady_clock::now() - t0;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(full, uint32_t(-1));
    EXPECT_LT(spent, std::chrono::seconds(5)) << "a full queue never blocks the sender";
    // The message id is printed in decimal, param0 and the result in hex, so 0x77 shows as 77 and
    // -1 as ffffffff.
    EXPECT_EQ(out, "queue:BT_SERVICE_MSG push error,queue is full, len:" + std::to_string(kServiceQueueDepth) +
                       " \n[bts][error] btsrv_send_simple_msg btsrv_send_simple_msg: send fail msg_id: 13 param0: 77 "
                       "ret: ffffffff\n");

    latch.open();
    // The latch is local to this test, so waiting for the held handler to finish also keeps the
    // latch alive while it is in use.
    ASSERT_TRUE(wait_done(kServiceQueueDepth + 1));
    std::lock_guard<std::mutex> g(m);
    for (uint32_t i = 0; i <= kServiceQueueDepth; ++i) EXPECT_EQ(handled[i].msg.param0, i);
}

TEST_F(BtsrvTaskTest, UnregisteredIdsAreRefused) {
    struct Case {
        uint32_t id;
        const char *line;
    };
    const Case cases[] = {
        {5, "[bts][warning] btsrv_send_simple_msg msg id 5 not register\n"},
        {23, "[bts][warning] btsrv_send_simple_msg msg id 23 not register\n"},
        {0xFFFFFFFF, "[bts][warning] btsrv_send_simple_msg msg id -1 not register\n"},
    };
    btsrv_register_msg_handle_func(23, record);  // beyond the table: ignored
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        // The id is unsigned but printed as signed, so 0xFFFFFFFF appears as -1 in the expected
        // line.
        EXPECT_EQ(btsrv_send_simple_msg(c.id, 1, 2, 3, 4), BTSRV_MSG_NOT_REGISTERED);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
}

TEST_F(BtsrvTaskTest, AClearedRowDropsItsMessageAndTheTaskGoesOn) {
    sched_test::Latch latch;
    hold = &latch;
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_GLP, record);
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_RF_TEST, record);
    ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_GLP, 0, 0, 0, 0), 0u);
    ASSERT_TRUE(latch.wait_entered());
    ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_RF_TEST, 1, 0, 0, 0), 0u);
    ASSERT_EQ(btsrv_send_simple_msg(BTSRV_MSG_SLE_GLP, 2, 0, 0, 0), 0u);
    // The send was accepted while the row was set, and the row is cleared before the message is
    // dispatched. The row is therefore looked up again at dispatch, and an empty one must only
    // cost that message.
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_RF_TEST, nullptr);
    // Capture starts before the latch opens, as the warning is printed on the service task as soon
    // as it moves on.
    testing::internal::CaptureStdout();
    latch.open();
    // Only messages 0 and 2 reach record. Message 2 is queued behind the dropped one, so the
    // warning is already out when this returns.
    ASSERT_TRUE(wait_done(2));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[bts][warning] btsrv_handle_task_msg handle funcs is null\n");
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[1].msg.param0, 2u);
}

TEST_F(BtsrvTaskTest, DispatchAndInitMessages) {
    btsrv_msg_t bad{};
    bad.msg_id = 30;
    testing::internal::CaptureStdout();
    // Called directly on the test thread, which gets an unknown id past the check that
    // btsrv_send_simple_msg makes.
    btsrv_handle_task_msg(&bad);
    btsrv_task_init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[bts][warning] btsrv_handle_task_msg invalid msg id 30\nbtsrv_task_init already init \r");
}

}  // namespace
