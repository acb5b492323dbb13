// Bounded copying queues: names, limits, waiting on both sides, head
// insertion, and copies of whole message-size blocks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sched/os_queue.h"

namespace {

using Clock = std::chrono::steady_clock;

// b holds the complement of a, so a block copied only in part, or mixed with another, shows when a
// reader compares the two. The two 32-bit fields make 8 bytes, the entry size MessageChecks
// expects in the printed text.
struct Msg {
    uint32_t a;
    uint32_t b;
};

class OsQueueTest : public testing::Test {
 protected:
    // Call it while q is still null, because os_queue_init refuses a variable that already holds a
    // queue. A failed ASSERT leaves only this helper, not the test that called it.
    void make(uint32_t max, uint32_t size = sizeof(Msg), const char *name = "test_q") {
        ASSERT_EQ(os_queue_init(name, &q, max, size), 0);
    }
    void TearDown() override {
        if (q != nullptr) {
            testing::internal::CaptureStdout();
            // Cleaning an empty queue is an error (-22), so it is called only when a test left
            // items behind, and before the queue itself goes.
            if (q->count > 0) os_queue_clean(&q);
            os_queue_deinit(&q);
            testing::internal::GetCapturedStdout();
        }
    }
    int push(uint32_t a) {
        Msg m{a, ~a};
        return os_queue_push(&q, &m, sizeof(m));
    }
    // A failed pop is reported twice: m stays zero, and b = 0 is not the complement of a = 0.
    uint32_t pop() {
        Msg m{};
        EXPECT_EQ(os_queue_pop(&q, &m, sizeof(m)), 0);
        EXPECT_EQ(m.b, ~m.a);
        return m.a;
    }
    os_queue_t *q = nullptr;
};

TEST_F(OsQueueTest, NamesUpToFourteenCharacters) {
    make(4, 4, "BT_SERVICE_MSG");
    EXPECT_STREQ(q->name, "BT_SERVICE_MSG");
    // With 15 characters the name is dropped, not cut: init prints an error yet returns 0, and the
    // name is empty. TearDown knows only q, so this second queue is released here.
    os_queue_t *q15 = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(os_queue_init("BT_SERVICE_MSG5", &q15, 4, 4), 0) << "still created";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "os_queue_init :set queue name error!\n\n");
    EXPECT_STREQ(q15->name, "");
    testing::internal::CaptureStdout();
    os_queue_deinit(&q15);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(q15, nullptr);
}

TEST_F(OsQueueTest, InitRefusesBadArguments) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(os_queue_init("x", nullptr, 1, 1), -22);
    EXPECT_EQ(os_queue_init("x", &q, 0, 4), -22);
    // A refused init must leave the variable null, or make(1) below would be refused too.
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(os_queue_init("x", &q, 4, 0), -22);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("queue:x init error, len:0, entry_mem_size:4 \n"), std::string::npos) << out;
    make(1);
    // The refusal must also leave the pointer alone, since TearDown frees the first queue through
    // it.
    os_queue_t *kept = q;
    testing::internal::CaptureStdout();
    EXPECT_EQ(os_queue_init("y", &q, 1, 1), -22) << "the variable already holds a queue";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(q, kept);
}

TEST_F(OsQueueTest, FifoHeadInsertionAndFullAtOnce) {
    make(3);
    EXPECT_EQ(push(1), 0);
    EXPECT_EQ(push(2), 0);
    // The 0 goes in front of 1 and 2 and takes the last of the three places, so the pops below
    // give 0, 1, 2. Its b is ~0u to pass the check in pop().
    Msg head{0, ~0u};
    EXPECT_EQ(os_queue_push_head(&q, &head, sizeof(head)), 0);
    EXPECT_EQ(queue_isfull(q), 1);
    testing::internal::CaptureStdout();
    const auto t0 = Clock::now();
    EXPECT_EQ(push(3), -1);
    EXPECT_EQ(os_queue_push_head(&q, &head, sizeof(head)), -1);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "time 0 never waits";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "queue:test_q push error,queue is full, len:3 \nqueue:test_q push error,queue is full, len:3 \n");
    EXPECT_EQ(pop(), 0u);
    EXPECT_EQ(pop(), 1u);
    EXPECT_EQ(pop(), 2u);
    EXPECT_EQ(queue_isempty(q), 1);
    // Emptied and refilled: the tail link was reset with the last item.
    EXPECT_EQ(push(4), 0);
    EXPECT_EQ(push(5), 0);
    EXPECT_EQ(pop(), 4u);
    EXPECT_EQ(pop(), 5u);
}

TEST_F(OsQueueTest, EmptyPopReturnsAtOnceWithZeroedBuffer) {
    make(2);
    // Non-zero start values prove that the pop cleared the buffer although it returned -1.
    Msg m{0xDEAD, 0xBEEF};
    EXPECT_EQ(os_queue_pop(&q, &m, sizeof(m)), -1);
    EXPECT_EQ(m.a, 0u);
    EXPECT_EQ(m.b, 0u);
}

TEST_F(OsQueueTest, MessageChecks) {
    make(2, sizeof(Msg));
    // One byte more than an entry: 9 against 8.
    uint8_t big[sizeof(Msg) + 1] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(os_queue_push(&q, big, sizeof(big)), -1);
    // A null message and a zero size are refused with the same text, told apart by the size
    // printed: 4 here, 0 for the next call.
    EXPECT_EQ(os_queue_push(&q, nullptr, 4), -1);
    EXPECT_EQ(os_queue_push(&q, big, 0), -1);
    EXPECT_EQ(os_queue_pop(&q, big, sizeof(big)), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("queue:test_q error, buffer size:9 > entry size:8 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("queue:test_q error, buffer size:4 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("queue:test_q error, buffer size:0 \n"), std::string::npos) << out;

    os_queue_t *none = nullptr;
    testing::internal::CaptureStdout();
    // A missing queue gives -22, whether the variable is null or its address is, while a bad
    // message on a real queue gave -1 above.
    EXPECT_EQ(os_queue_push(&none, big, 4), -22);
    EXPECT_EQ(os_queue_push_head_wait(nullptr, big, 4, 10), -22);
    EXPECT_EQ(os_queue_pop_wait(&none, big, 4, 10), -22);
    EXPECT_EQ(os_queue_clean(&none), -22);
    EXPECT_EQ(os_queue_deinit(&none), -22);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("os_queue_push :parameter invalid!\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("os_queue_pop_wait :parameter invalid!\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("os_queue_deinit :os queue deinit parameter invalid!\n\n"), std::string::npos) << out;
}

TEST_F(OsQueueTest, ShortPushPopsAsAZeroPaddedMessage) {
    // Users pop whole messages; a shorter push must not leave the rest of the
    // pop reading past the stored copy.
    make(2, 64);
    const char text[] = "hi";
    ASSERT_EQ(os_queue_push(&q, text, sizeof(text)), 0);
    std::array<uint8_t, 64> out;
    // The 0xFF fill shows that the zeros come from the pop. The push stored 3 bytes, "hi" and its
    // terminator, so bytes 3 to 63 must read 0.
    out.fill(0xFF);
    ASSERT_EQ(os_queue_pop(&q, out.data(), out.size()), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(out.data()), "hi");
    for (size_t i = sizeof(text); i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST_F(OsQueueTest, PushWaitTimesOutOrIsReleasedByAPop) {
    make(1);
    ASSERT_EQ(push(1), 0);
    Msg m{2, ~2u};
    testing::internal::CaptureStdout();
    const auto t0 = Clock::now();
    EXPECT_EQ(os_queue_push_wait(&q, &m, sizeof(m), 100), -1);
    // The bound is 5 ms below the 100 ms asked for, so small timing differences do not fail the
    // test.
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(95));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "queue:test_q push error,queue is full, len:1 ,wait:100 \n");

    std::atomic<bool> pushing{false};
    std::thread popper([&] {
        while (!pushing) std::this_thread::yield();
        // The flag is set just before the push, and this pause gives the push time to start
        // waiting on the full queue. The test also holds if the pop comes first, as the place is
        // then already free.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pop();
    });
    pushing = true;
    EXPECT_EQ(os_queue_push_wait(&q, &m, sizeof(m), 60000), 0);
    popper.join();
    EXPECT_EQ(pop(), 2u);
}

TEST_F(OsQueueTest, PopWaitTimesOutOrIsReleasedByAPush) {
    make(2);
    Msg m{};
    const auto t0 = Clock::now();
    EXPECT_EQ(os_queue_pop_wait(&q, &m, sizeof(m), 50), -1);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(45));
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        push(9);
    });
    // The pop normally waits here until the push 20 ms later; a push that came sooner would simply
    // be found in the queue.
    EXPECT_EQ(os_queue_pop_wait(&q, &m, sizeof(m), OS_QUEUE_WAIT_FOREVER), 0);
    EXPECT_EQ(m.a, 9u);
    pusher.join();
}

TEST_F(OsQueueTest, ManyProducersOneConsumerLoseNothing) {
    // Eight places for 2000 messages make producers and consumer wait for each other often.
    make(8);
    constexpr uint32_t kPerProducer = 500;
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                // The producer goes in the high 16 bits and its running number in the low 16: p =
                // 2, i = 5 gives 0x20005. Numbers stay below 500, so they never reach the high
                // half.
                Msg m{p << 16 | i, ~(p << 16 | i)};
                ASSERT_EQ(os_queue_push_wait(&q, &m, sizeof(m), 60000), 0);
            }
        });
    std::array<uint32_t, 4> next{};
    for (uint32_t n = 0; n < 4 * kPerProducer; ++n) {
        Msg m{};
        ASSERT_EQ(os_queue_pop_wait(&q, &m, sizeof(m), 60000), 0);
        ASSERT_EQ(m.b, ~m.a);
        const uint32_t p = m.a >> 16;
        ASSERT_LT(p, 4u);
        // next[p] is the number expected from that producer, so a lost, repeated or reordered
        // message breaks the match. The check on p above keeps the index inside the array.
        EXPECT_EQ(m.a & 0xFFFF, next[p]++) << "each producer's messages stay in order";
    }
    for (auto &t : producers) t.join();
    EXPECT_EQ(queue_isempty(q), 1);
}

TEST_F(OsQueueTest, CleanFreesWhatIsLeft) {
    make(4);
    testing::internal::CaptureStdout();
    // The empty queue is refused with a text ending in \r alone, which is why both messages run
    // together in the comparison below.
    EXPECT_EQ(os_queue_clean(&q), -22);
    push(1);
    push(2);
    EXPECT_EQ(os_queue_clean(&q), 0);
    EXPECT_EQ(q->count, 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "os queue clean queue is empty\ros queue clean queue len is 2 \r\n");
    // Cleaning removes the items but keeps the queue usable.
    EXPECT_EQ(push(3), 0);
    EXPECT_EQ(pop(), 3u);
}

}  // namespace
