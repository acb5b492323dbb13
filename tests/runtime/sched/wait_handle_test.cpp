// Wait handles between API threads and a real scheduler thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "sched/fsm.h"
#include "sched/fsm_internal.h"
#include "os/osal.h"
#include "sched_test_util.h"
#include "sched/wait_handle.h"

using namespace sched_test;

// Exercises a wait handle from creation under an id and key, through activation by a test thread,
// the scheduler or a time-out, to the wait that reports the outcome and removes the handle. Tests
// that need a blocked waiter start it on its own thread and poll state_of until the handle reads
// WAIT_HANDLE_WAITING, since an activation that comes sooner takes the other path and returns
// other codes. The fixture brings up the scheduler before the handles and notes the thread count,
// against which the time-out tests look for leftover timer threads.
extern osal_mutex handle_list_mutex;

namespace {

// Looks the handle up before reading its state, both under the list mutex, because a finished wait
// deletes the handle while a test may still be polling. 99 stands for a handle that is no longer
// listed.
int8_t state_of(wait_handle_t *h) {
    osal_mutex_lock(&handle_list_mutex);
    int8_t s = find_hdl(h) != 0 ? h->state : int8_t(99);
    osal_mutex_unlock(&handle_list_mutex);
    return s;
}

class WaitHandleTest : public ::testing::Test {
 protected:
    void SetUp() override {
        init_schedule();
        init_handle();
        // An empty event is pushed through the external queue first, so the thread count below is
        // taken with the scheduler already taking events.
        fsm_event_func_external(
            nullptr, nullptr, [](fsm_inst_t *, uint8_t, void *) {}, nullptr, 1);
        ASSERT_TRUE(eventually([] { return runtime::sched::queued_external() == 0; }));
        baseline_ = thread_count();
    }
    int baseline_ = 0;
};

const uint8_t kKey[] = {1, 2, 3};
// Differs from kKey in the last byte alone, so a match on the first two bytes must not count as
// equal.
const uint8_t kOtherKey[] = {1, 2, 4};

TEST_F(WaitHandleTest, ActivationBeforeTheWaitReturnsAtOnce) {
    uint32_t result = 0;
    wait_handle_t *h = create_handle(27, 3, kKey, &result);
    ASSERT_NE(h, nullptr);
    const uint32_t value = 0xCAFEF00D;
    // The return value tells the cases apart: -1 when the handle was found but nobody waits yet, 1
    // when a waiter was blocked on it, 0 when no handle matches.
    EXPECT_EQ(activate_handle(27, 3, kKey, sizeof(value), &value), -1);
    EXPECT_EQ(bth_wait_handle(h), 1);
    EXPECT_EQ(result, value);
    EXPECT_EQ(find_handle(27, 3, kKey), nullptr);  // deleted by the waiter
    EXPECT_EQ(activate_handle(27, 3, kKey, 0, nullptr), 0);

    // wait_handle_ex leaves the handle to its creator.
    wait_handle_t *kept = create_handle(28, 0, nullptr, nullptr);
    EXPECT_EQ(activate_handle(28, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(wait_handle_ex(kept), 1);
    EXPECT_EQ(find_handle(28, 0, nullptr), kept);
    EXPECT_EQ(delete_handle(kept), 1);
    EXPECT_EQ(find_handle(28, 0, nullptr), nullptr);
}

void activate_27(fsm_inst_t *, uint8_t, void *) {
    const uint16_t value = 0x0402;
    activate_handle(27, 0, nullptr, sizeof(value), &value);
}

TEST_F(WaitHandleTest, ActivationFromTheSchedulerAfterTheWaitBegan) {
    uint16_t result = 0;
    wait_handle_t *h = create_handle(27, 0, nullptr, &result);
    ASSERT_NE(h, nullptr);
    std::atomic<uint8_t> r{0};
    std::thread waiter([&] { r = bth_wait_handle(h); });
    // Posting the event before the waiter blocks would test the early activation instead.
    ASSERT_TRUE(eventually([&] { return state_of(h) == WAIT_HANDLE_WAITING; }));
    fsm_event_func_external(nullptr, nullptr, activate_27, nullptr, 1);
    waiter.join();
    EXPECT_EQ(r.load(), 1);
    // Read only after the join, which orders the scheduler's write to this plain variable before
    // the check.
    EXPECT_EQ(result, 0x0402);
}

TEST_F(WaitHandleTest, TimeOutReturnsTwoAndLeavesNoTimerThread) {
    wait_handle_t *h = create_handle(5, 3, kKey, nullptr);
    ASSERT_NE(h, nullptr);
    // Nobody activates this handle, so the wait ends by time-out with 2, and it deletes the handle
    // just as a normal wait does.
    EXPECT_EQ(wait_handle2(h, 20), 2);
    EXPECT_EQ(find_handle(5, 3, kKey), nullptr);
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
}

TEST_F(WaitHandleTest, ActivationBeforeTheTimeOutWins) {
    wait_handle_t *h = create_handle(6, 0, nullptr, nullptr);
    std::atomic<uint8_t> r{0};
    std::thread waiter([&] { r = wait_handle2(h, 60000); });
    ASSERT_TRUE(eventually([&] { return state_of(h) == WAIT_HANDLE_WAITING; }));
    // Has to be counted while the waiter is still blocked, so it stands before the activation.
    EXPECT_EQ(thread_count(), baseline_ + 2);  // the waiter and its timer's watcher
    EXPECT_EQ(activate_handle(6, 0, nullptr, 0, nullptr), 1);
    waiter.join();
    EXPECT_EQ(r.load(), 1);
    EXPECT_TRUE(eventually([&] { return thread_count() == baseline_; }));  // qemu may lag a joined thread
    // Already activated: no timer at all.
    wait_handle_t *early = create_handle(6, 0, nullptr, nullptr);
    EXPECT_EQ(activate_handle(6, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(wait_handle2(early, 60000), 1);
}

TEST_F(WaitHandleTest, DuplicateKeysAreRefused) {
    struct Case {
        uint16_t id;
        uint8_t len;
        const uint8_t *key;
        bool accepted;
    };
    // Row order matters: accepted handles stay registered until the loop is over, so the second
    // row is refused because of the first. Five of the seven rows are accepted.
    const Case cases[] = {
        {1, 3, kKey, true},      {1, 3, kKey, false},     // same id and key
        {1, 3, kOtherKey, true},                          // same id, other key
        {2, 3, kKey, true},                               // other id
        {1, 0, nullptr, true},   {1, 0, nullptr, false},  // two keyless handles of one id
        {1, 2, kKey, true},                               // a shorter key is another key
    };
    std::vector<wait_handle_t *> made;
    for (const Case &c : cases) {
        wait_handle_t *h = create_handle(c.id, c.len, c.key, nullptr);
        EXPECT_EQ(h != nullptr, c.accepted) << c.id << "/" << int(c.len);
        if (h != nullptr) made.push_back(h);
    }
    for (wait_handle_t *h : made) EXPECT_EQ(delete_handle(h), 1);
    EXPECT_EQ(delete_handle(nullptr), 0);
    // A key that cannot be copied fails the creation.
    EXPECT_EQ(create_handle(3, 4, nullptr, nullptr), nullptr);
}

TEST_F(WaitHandleTest, RacingCreatorsRegisterOneHandle) {
    constexpr int kThreads = 8;
    std::atomic<int> won{0};
    // Sized up front so that each thread writes its own element and the vector never reallocates
    // under them.
    std::vector<wait_handle_t *> handles(kThreads, nullptr);
    std::vector<std::thread> creators;
    for (int i = 0; i < kThreads; ++i) {
        creators.emplace_back([&, i] {
            handles[i] = create_handle(9, 3, kKey, nullptr);
            if (handles[i] != nullptr) won++;
        });
    }
    for (auto &t : creators) t.join();
    EXPECT_EQ(won.load(), 1);
    for (wait_handle_t *h : handles) {
        if (h != nullptr) delete_handle(h);
    }
}

TEST_F(WaitHandleTest, UnknownHandleActivatesNothing) {
    uint32_t result = 7;
    wait_handle_t *h = create_handle(4, 3, kKey, &result);
    const uint32_t value = 1;
    EXPECT_EQ(activate_handle(4, 3, kOtherKey, sizeof(value), &value), 0);
    EXPECT_EQ(result, 7u);
    // The second argument picks the outcome the waiter sees: 1 here makes the later wait return 2,
    // and the call itself returns -2 because nobody is waiting yet. The result is written at once,
    // before any wait.
    EXPECT_EQ(fast_act_handle(h, 1, sizeof(value), &value), -2);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(bth_wait_handle(h), 2);
    // The handle is gone now: nothing touches it.
    EXPECT_EQ(act_handle3(h, 0), 0);
    EXPECT_EQ(fast_act_handle(h, 0, sizeof(value), &value), 0);
    // 0 is the answer for a handle that is not listed, distinct from the outcomes 1 and 2.
    EXPECT_EQ(bth_wait_handle(h), 0);
}

TEST_F(WaitHandleTest, CleanupWakesABlockedWaiterAndDoesNotWaitForIdleHandles) {
    cleanup_handle();  // nothing registered: returns at once
    wait_handle_t *idle = create_handle(11, 0, nullptr, nullptr);
    wait_handle_t *h = create_handle(12, 0, nullptr, nullptr);
    std::atomic<uint8_t> r{0};
    std::thread waiter([&] { r = bth_wait_handle(h); });
    // Makes sure cleanup meets one blocked waiter and one idle handle, the two cases it has to
    // release.
    ASSERT_TRUE(eventually([&] { return state_of(h) == WAIT_HANDLE_WAITING; }));
    cleanup_handle();
    waiter.join();
    EXPECT_EQ(r.load(), 1);
    // The handle nobody waited on is released too: its creator does not block.
    EXPECT_EQ(bth_wait_handle(idle), 1);
    done_handle();
}

}  // namespace
