// The scheduler against a real scheduler thread, held busy by a latch where
// the order of queued work matters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/fsm_internal.h"
#include "sched/fsm_ram.h"
#include "sched_test_util.h"

using namespace sched_test;

namespace {

// Handlers get no fixture pointer, so they reach the current test's recorder and latch through
// these two globals.
Recorder *g_rec;
Latch *g_latch;

// Packs a small number into the data pointer to identify an event. It is never dereferenced, so
// such an event must not be given fsm_free as its fallback.
void *tag(uintptr_t t) { return reinterpret_cast<void *>(t); }

// Differs from rec_fallback only in the flag it stores, which is how a test sees which of the two
// functions the scheduler chose.
void rec_handler(fsm_inst_t *inst, uint8_t event, void *data) {
    g_rec->add({reinterpret_cast<uintptr_t>(data), event, inst, false, on_scheduler_thread()});
}

void rec_fallback(fsm_inst_t *inst, uint8_t event, void *data) {
    g_rec->add({reinterpret_cast<uintptr_t>(data), event, inst, true, on_scheduler_thread()});
}

// Blocks first and records afterwards, so its tag lands behind everything recorded while the
// scheduler was held.
void busy_handler(fsm_inst_t *inst, uint8_t event, void *data) {
    g_latch->enter_and_wait();
    rec_handler(inst, event, data);
}

std::vector<uintptr_t> tags(const std::vector<Call> &calls) {
    std::vector<uintptr_t> out;
    for (const Call &c : calls) out.push_back(c.tag);
    return out;
}

class SchedulerTest : public ::testing::Test {
 protected:
    // The globals are set before the scheduler starts, so no event can run against pointers left
    // from an earlier test.
    void SetUp() override {
        g_rec = &rec_;
        g_latch = &latch_;
        init_schedule();
        ASSERT_TRUE(runtime::sched::is_running());
    }
    // Also runs after a failed ASSERT has ended a test early, so that the scheduler thread is not
    // left blocked in busy_handler.
    void TearDown() override { latch_.open(); }

    // Holds the scheduler thread inside a handler until latch_ opens.
    void hold_busy(uintptr_t t = 1000) {
        // There is no instance, so busy_handler is passed as the fallback. It still records
        // through rec_handler, which is why this event shows fallback as false.
        fsm_event_func_internal(nullptr, nullptr, busy_handler, tag(t), 0);
        // Once the handler has been entered, later posts stay queued until the latch opens. A
        // failing ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(latch_.wait_entered());
    }

    Recorder rec_;
    Latch latch_;
};

// Needs a process in which no scheduler runs. The fallbacks run inside the posting calls, so the
// records can be read without waiting, and the event id 3 is replaced by the "no scheduler" id.
TEST(SchedulerNotStarted, PostsGoToTheirFallbackWith221OnTheCaller) {
    Recorder rec;
    g_rec = &rec;
    fsm_event_func_external(nullptr, rec_handler, rec_fallback, tag(7), 3);
    fsm_event_func_internal(nullptr, rec_handler, rec_fallback, tag(8), 3);
    auto calls = rec.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call &c : calls) {
        EXPECT_TRUE(c.fallback);
        EXPECT_EQ(c.event, FSM_EVENT_NO_SCHEDULER);
        EXPECT_EQ(c.inst, nullptr);
        EXPECT_FALSE(c.on_scheduler);
    }
    EXPECT_EQ(tags(calls), (std::vector<uintptr_t>{7, 8}));
}

TEST_F(SchedulerTest, InternalFirstThenStrictFifoAcrossTheBlockBoundary) {
    hold_busy();
    for (uintptr_t i = 0; i < 25; ++i) fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(i), 1);
    // Posted last and from another thread, yet it must run before the 25 external events. The join
    // makes sure it is queued before the latch opens.
    std::thread other([] { fsm_event_func_internal(nullptr, nullptr, rec_fallback, tag(500), 1); });
    other.join();
    EXPECT_EQ(runtime::sched::queued_external(), 25u);  // a full block of 20 and a second one
    latch_.open();
    // 27 is the busy event, the one internal event and the 25 external ones.
    ASSERT_TRUE(rec_.wait_count(27));
    std::vector<uintptr_t> expect{1000, 500};
    for (uintptr_t i = 0; i < 25; ++i) expect.push_back(i);
    auto calls = rec_.calls();
    EXPECT_EQ(tags(calls), expect);
    for (const Call &c : calls) EXPECT_TRUE(c.on_scheduler);
    EXPECT_EQ(runtime::sched::queued_external(), 0u);
}

TEST_F(SchedulerTest, HandlerOrFallbackIsChosenByInstanceAndHandler) {
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    ASSERT_NE(inst, nullptr);
    struct Case {
        fsm_inst_t *inst;
        fsm_handler_t handler;
        bool expect_fallback;
    };
    const Case cases[] = {
        {inst, rec_handler, false},    // the handler, with the instance
        {inst, nullptr, true},         // nothing to look up: fallback, instance null
        {nullptr, rec_handler, true},  // no instance: fallback even with a handler
    };
    uintptr_t t = 1;
    for (const Case &c : cases) {
        // Each case gets its own event id: t runs from 1 to 3, giving 42, 43 and 44. The check
        // below counts from 0 and so adds 2 to reach the same numbers.
        fsm_event_func_external(c.inst, c.handler, rec_fallback, tag(t), uint8_t(40 + t + 1));
        ++t;
    }
    ASSERT_TRUE(rec_.wait_count(3));
    auto calls = rec_.calls();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].tag, i + 1);
        EXPECT_EQ(calls[i].fallback, cases[i].expect_fallback);
        EXPECT_EQ(calls[i].inst, cases[i].expect_fallback ? nullptr : inst);
        EXPECT_EQ(calls[i].event, uint8_t(40 + i + 2));  // own event id, also for fallbacks
    }
    fsm_inst_free(inst);
}

std::vector<uint16_t> *g_seen_counts;
// Records the data event count as it stands during dispatch, which shows when an event stops being
// counted.
void count_handler(fsm_inst_t *, uint8_t, void *) { g_seen_counts->push_back(fsm_event_func_external_data_num()); }

TEST_F(SchedulerTest, QueuedDataEventsAreCountedUntilDispatched) {
    std::vector<uint16_t> seen;  // written on the scheduler thread only
    g_seen_counts = &seen;
    hold_busy();
    for (int i = 0; i < 3; ++i) fsm_event_func_external(nullptr, nullptr, count_handler, nullptr, FSM_EVENT_DATA);
    fsm_event_func_external(nullptr, nullptr, count_handler, nullptr, 1);
    fsm_event_func_internal(nullptr, nullptr, count_handler, nullptr, FSM_EVENT_DATA);
    EXPECT_EQ(fsm_event_func_external_data_num(), 3u);  // internal posts are not counted
    // count_handler does not write to the recorder, so this last event is the marker: once tag 9
    // is recorded, the five counts before it are complete.
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(9), 1);
    latch_.open();
    ASSERT_TRUE(rec_.wait_count(2));
    // The internal event runs first and sees 3. The first external data event also sees 3, so an
    // event is still counted while its handler runs; the next two see 2 and 1, and the plain event
    // sees 0.
    EXPECT_EQ(seen, (std::vector<uint16_t>{3, 3, 2, 1, 0}));
    EXPECT_EQ(fsm_event_func_external_data_num(), 0u);
}

// Freeing an instance treats the two queues differently. Its internal events go to their fallbacks
// at once on the freeing thread; its external events keep their place and go to their fallbacks,
// with a null instance, when their turn comes. Events of other instances are unaffected.
TEST_F(SchedulerTest, InstanceFreeRoutesOnlyItsQueuedEventsToFallbacks) {
    fsm_inst_t *a = fsm_inst_new_(tag(0xA));
    fsm_inst_t *b = fsm_inst_new_(tag(0xB));
    hold_busy();
    fsm_event_func_external(a, rec_handler, rec_fallback, tag(1), 1);
    fsm_event_func_external(b, rec_handler, rec_fallback, tag(2), 1);
    fsm_event_func_external(a, rec_handler, rec_fallback, tag(3), 1);
    fsm_event_func_external(b, rec_handler, rec_fallback, tag(4), 1);
    fsm_event_func_internal(a, rec_handler, rec_fallback, tag(5), 7);
    fsm_event_func_internal(b, rec_handler, rec_fallback, tag(6), 1);

    // The scheduler is still held, so all six events are queued at this point.
    fsm_inst_free(a);
    // a's internal event reached its fallback at once, on this thread, with its own id.
    auto early = rec_.calls();
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].tag, 5u);
    EXPECT_TRUE(early[0].fallback);
    EXPECT_EQ(early[0].event, 7);
    EXPECT_FALSE(early[0].on_scheduler);

    latch_.open();
    ASSERT_TRUE(rec_.wait_count(7));
    auto calls = rec_.calls();
    // Tag 5 was delivered by the free, 1000 is the busy event finishing, 6 is the remaining
    // internal event, and 1 to 4 follow in posting order.
    EXPECT_EQ(tags(calls), (std::vector<uintptr_t>{5, 1000, 6, 1, 2, 3, 4}));
    struct Expect {
        size_t at;
        bool fallback;
        fsm_inst_t *inst;
    };
    for (const Expect &e : {Expect{2, false, b}, Expect{3, true, nullptr}, Expect{4, false, b},
                            Expect{5, true, nullptr}, Expect{6, false, b}}) {
        SCOPED_TRACE(e.at);
        EXPECT_EQ(calls[e.at].fallback, e.fallback);
        EXPECT_EQ(calls[e.at].inst, e.inst);
    }
    fsm_inst_free(b);
}

// An external event with nothing set and id 0 ends the scheduler. What was queued before it runs
// normally; what stands behind it goes to its fallback with the teardown id, still on the
// scheduler thread. After that, posts are answered on the caller's thread.
TEST_F(SchedulerTest, EndRecordDrainsWith204AndLaterPostsSee221) {
    hold_busy();
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(1), 1);
    fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);  // the end record
    fsm_event_func_external(nullptr, rec_handler, rec_fallback, tag(2), 1);
    fsm_event_func_internal(nullptr, rec_handler, rec_fallback, tag(3), 1);  // served first, before the end
    // Data owned by queued events is released by their fallbacks (ASan checks).
    fsm_event_func_external(nullptr, nullptr, fsm_free, btos_new(32), 1);
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(4), 1);
    latch_.open();
    // Five recorded calls, because the event that frees its 32 bytes leaves no record.
    ASSERT_TRUE(rec_.wait_count(5));
    auto calls = rec_.calls();
    EXPECT_EQ(tags(calls), (std::vector<uintptr_t>{1000, 3, 1, 2, 4}));
    for (size_t i : {3u, 4u}) {
        EXPECT_TRUE(calls[i].fallback);
        EXPECT_EQ(calls[i].event, FSM_EVENT_TEARDOWN);
        EXPECT_TRUE(calls[i].on_scheduler);
    }
    // The scheduler stops some time after the last fallback has run, so the state is polled. The
    // posts below must not start before this, or they could still be queued or drained.
    EXPECT_TRUE(eventually([] { return !runtime::sched::is_running(); }));

    fsm_event_func_external(nullptr, rec_handler, rec_fallback, tag(5), 1);
    fsm_event_func_internal(nullptr, rec_handler, rec_fallback, tag(6), 1);
    // With no scheduler the fallback frees the block during the call. It is not recorded, so the
    // total is 5 + 2 = 7.
    fsm_evt_func_ex(nullptr, fsm_free, btos_new(16));
    calls = rec_.calls();
    ASSERT_EQ(calls.size(), 7u);
    for (size_t i : {5u, 6u}) {
        EXPECT_EQ(calls[i].event, FSM_EVENT_NO_SCHEDULER);
        EXPECT_TRUE(calls[i].fallback);
        EXPECT_FALSE(calls[i].on_scheduler);
    }
}

std::atomic<int> g_delivered;
std::atomic<int> g_handled;
// Serves as the fallback of every racing post. Whether the event ran normally with id 1, was
// drained by the end or was refused after it, g_delivered goes up by exactly one.
void count_delivery(fsm_inst_t *inst, uint8_t event, void *) {
    if (inst != nullptr || event == 1) g_handled++;
    g_delivered++;
}

// Four threads with 400 posts each must give exactly 1600 deliveries wherever the end record falls
// among them. Fewer would mean an event was lost at shutdown, more that one was delivered twice.
TEST_F(SchedulerTest, PostersRacingTheEndEachSeeTheirEventDeliveredOnce) {
    constexpr int kThreads = 4;
    constexpr int kPosts = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kPosts; ++i) {
                // Mixes both queues, with about every third post internal. Adding t shifts the
                // pattern so that the threads do not switch queues in step.
                if ((i + t) % 3 == 0) {
                    fsm_event_func_internal(nullptr, nullptr, count_delivery, nullptr, 1);
                } else {
                    fsm_event_func_external(nullptr, nullptr, count_delivery, nullptr, 1);
                }
            }
        });
    }
    go = true;
    // Posted while the threads are already running, so the end can land before, between or after
    // their events.
    fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);
    for (auto &p : posters) p.join();
    EXPECT_TRUE(eventually([] { return g_delivered.load() == kThreads * kPosts; }));
    EXPECT_EQ(g_delivered.load(), kThreads * kPosts);
}

// Only an event with every part empty is the end record. Each case here has one part set but no
// function to call, so it must be skipped and not be taken for the end.
TEST_F(SchedulerTest, MalformedEventsAreDroppedAndTheLoopGoesOn) {
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    struct Malformed {
        fsm_inst_t *inst;
        void *data;
        uint8_t event;
    };
    const Malformed cases[] = {
        {inst, nullptr, 0},     // an instance, nothing to call
        {nullptr, tag(5), 0},   // data but no function
        {nullptr, nullptr, 9},  // an event id but no function
    };
    for (const Malformed &m : cases) fsm_event_func_external(m.inst, nullptr, nullptr, m.data, m.event);
    fsm_event_func_internal(inst, nullptr, nullptr, nullptr, 3);
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(77), 1);
    ASSERT_TRUE(rec_.wait_count(1));
    EXPECT_EQ(rec_.calls()[0].tag, 77u);
    // Tag 77 arriving is not proof enough, as an event drained at shutdown would reach its
    // fallback as well.
    EXPECT_TRUE(runtime::sched::is_running());
    fsm_inst_free(inst);
}

// Posts from within the scheduler thread. Both posts have to return without waiting for dispatch,
// since the thread that dispatches is the one posting.
void reposting_handler(fsm_inst_t *, uint8_t, void *data) {
    const auto t = reinterpret_cast<uintptr_t>(data);
    g_rec->add({t, 1, nullptr, false, on_scheduler_thread()});
    if (t == 1) {
        fsm_event_func_external(nullptr, nullptr, reposting_handler, tag(2), 1);
        fsm_event_func_internal(nullptr, nullptr, reposting_handler, tag(3), 1);
    }
}

TEST_F(SchedulerTest, PostsMadeByAHandlerAreServed) {
    fsm_event_func_external(nullptr, nullptr, reposting_handler, tag(1), 1);
    ASSERT_TRUE(rec_.wait_count(3));
    // Tag 3 was posted after tag 2 but is internal, so it is served first.
    EXPECT_EQ(tags(rec_.calls()), (std::vector<uintptr_t>{1, 3, 2}));
}

TEST_F(SchedulerTest, ProducersOnManyThreadsKeepTheirOwnOrder) {
    constexpr uintptr_t kThreads = 4;
    constexpr uintptr_t kPosts = 300;
    std::vector<std::thread> producers;
    for (uintptr_t t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (uintptr_t i = 0; i < kPosts; ++i) {
                // The producer number sits above bit 16 and the post number below it: producer 3,
                // post 5 gives 0x30005. The 300 posts fit easily in the low half.
                fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(t << 16 | i), 1);
            }
        });
    }
    for (auto &p : producers) p.join();
    ASSERT_TRUE(rec_.wait_count(kThreads * kPosts));
    // Holds the number expected next from each producer. Events of different producers may
    // interleave freely; only the order within one producer is fixed.
    std::vector<uintptr_t> next(kThreads, 0);
    for (const Call &c : rec_.calls()) {
        const uintptr_t t = c.tag >> 16;
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(c.tag & 0xFFFF, next[t]) << "producer " << t;
        // Continues from the number actually seen, so one gap is reported once instead of failing
        // every later check.
        next[t] = (c.tag & 0xFFFF) + 1;
    }
    EXPECT_EQ(rec_.calls().size(), kThreads * kPosts);
}

// The cleanup hands queued events to their fallbacks with the teardown id, internal ones first.
// The records are read straight after it returns, so the fallbacks must have run by then.
TEST_F(SchedulerTest, CleanupDrainsQueuedEventsButNotTheOneRunning) {
    hold_busy(1000);
    for (uintptr_t i = 1; i <= 3; ++i) fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(i), FSM_EVENT_DATA);
    fsm_event_func_internal(nullptr, nullptr, rec_fallback, tag(4), 1);
    EXPECT_EQ(fsm_event_func_external_data_num(), 3u);
    schedule_loop_cleanup();
    // Drained data events are no longer counted, so flow control does not stall.
    EXPECT_EQ(fsm_event_func_external_data_num(), 0u);
    auto drained = rec_.calls();
    // Tag 1000 is absent here: its handler is still waiting on the latch, and the cleanup must not
    // deliver it a second time.
    EXPECT_EQ(tags(drained), (std::vector<uintptr_t>{4, 1, 2, 3}));
    for (const Call &c : drained) EXPECT_EQ(c.event, FSM_EVENT_TEARDOWN);
    latch_.open();
    // The running event finishes normally, and the scheduler stays.
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(5), 1);
    ASSERT_TRUE(rec_.wait_count(6));
    EXPECT_EQ(tags(rec_.calls()), (std::vector<uintptr_t>{4, 1, 2, 3, 1000, 5}));
    EXPECT_FALSE(rec_.calls()[4].fallback);
}

// The second call only prints its message. The event posted afterwards shows that the running
// scheduler still serves its queue.
TEST_F(SchedulerTest, SecondStartChangesNothing) {
    testing::internal::CaptureStdout();
    init_schedule();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("schedule loop already init"), std::string::npos);
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(1), 1);
    ASSERT_TRUE(rec_.wait_count(1));
    EXPECT_TRUE(rec_.calls()[0].on_scheduler);
}

// --- tables and direct events (no scheduler thread needed) ---

std::vector<int> *g_table_calls;
void fn_a(fsm_inst_t *, uint8_t, void *) { g_table_calls->push_back(1); }
void fn_b(fsm_inst_t *, uint8_t, void *) { g_table_calls->push_back(2); }
void fn_default(fsm_inst_t *, uint8_t, void *) { g_table_calls->push_back(9); }

// Rows need not be sorted by event, as the 1, 5, 4 of state 0 show. The last argument is the
// number of states, so only 0 and 1 are valid. Lookups for a pair without a row, or for a state
// out of range, give the default handler.
TEST(FsmTable, LooksUpByStateAndEventWithDefault) {
    const fsm_row_t rows[] = {
        {0, 1, fn_a}, {0, 5, fn_b}, {0, 4, fn_a}, {1, 1, fn_b}, {1, 200, fn_a}, {3, 1, fn_a},  // state 3 out of range
    };
    fsm_table_t *t = fsm_new_func(rows, fn_default, 6, 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ref, 1);
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    // The instance takes over the reference the table was created with, and fsm_inst_free gives it
    // back.
    inst->table = t;
    struct Case {
        uint8_t state;
        uint8_t event;
        fsm_handler_t expect;
    };
    const Case cases[] = {
        {0, 1, fn_a}, {0, 5, fn_b},   {0, 4, fn_a},       {0, 2, fn_default}, {0, 9, fn_default},
        {1, 1, fn_b}, {1, 200, fn_a}, {1, 5, fn_default}, {3, 1, fn_default},
    };
    for (const Case &c : cases) {
        inst->state = c.state;
        EXPECT_EQ(fsm_get_func(inst, c.event), c.expect) << int(c.state) << "/" << int(c.event);
    }
    // A dup returns the same table and only raises the reference count, here to 2. It keeps the
    // table alive when the instance holding the first reference is freed.
    EXPECT_EQ(fsm_dup(t), t);
    EXPECT_EQ(t->ref, 2);
    fsm_inst_free(inst);  // drops one reference
    EXPECT_EQ(t->ref, 1);

    std::vector<int> calls;
    g_table_calls = &calls;
    fsm_inst_t *other = fsm_inst_new_(nullptr);
    // Stored without another dup, so this instance owns the last reference and freeing it frees
    // the table.
    other->table = t;
    // Event 5 has a row only in state 0, the one with fn_b, so the call list becomes {2}. The
    // handler runs inside the call, without a scheduler.
    fsm_direct_event(other, 5, nullptr);
    EXPECT_EQ(calls, std::vector<int>{2});
    fsm_inst_free(other);  // frees the table (ASan checks)
}

// Tries both sides of the limit: 128 rows are refused with null, and 127 are accepted.
TEST(FsmTable, RefusesMoreThan127Pairs) {
    std::vector<fsm_row_t> rows;
    for (int i = 0; i < 128; ++i) rows.push_back({0, uint8_t(i), fn_a});
    EXPECT_EQ(fsm_new_func(rows.data(), nullptr, 128, 1), nullptr);
    rows.pop_back();
    fsm_table_t *t = fsm_new_func(rows.data(), nullptr, 127, 1);
    ASSERT_NE(t, nullptr);
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    // Giving the table to an instance is how it gets released: freeing the instance drops the only
    // reference.
    inst->table = t;
    fsm_inst_free(inst);
}

// The data belongs to fsm_direct_event once it is passed in. With no table, or no instance at all,
// no handler can take it over, so the call has to free it.
TEST(FsmDirect, WithoutATableTheDataIsReleased) {
    fsm_inst_t *inst = fsm_inst_new_(nullptr);
    fsm_direct_event(inst, 1, btos_new(24));  // ASan reports a leak otherwise
    fsm_direct_event(nullptr, 1, btos_new(24));
    fsm_inst_free(inst);
    fsm_inst_free(nullptr);
}

TEST(FsmRand, FillsOnlyTheRequestedBitsAndStirsTheEntropyWord) {
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    const uint32_t before = fsm_get_random(0);
    fsm_rand(buf, 0);
    // Asking for zero bits writes nothing to the buffer but still adds the low 32 bits of its
    // address to the entropy word, wrapping on overflow.
    EXPECT_EQ(fsm_get_random(0), before + uint32_t(reinterpret_cast<uintptr_t>(buf)));
    for (uint8_t b : buf) EXPECT_EQ(b, 0xAA);

    // Twelve bits: byte 0 and the low nibble of byte 1; the rest stays.
    for (int round = 0; round < 8; ++round) {
        // A different seed in each round, so a stray write that happens to leave 0xAA behind is
        // unlikely to go unnoticed in all eight.
        fsm_set_random(0x9E3779B9u * uint32_t(round + 1));
        fsm_rand(buf, 12);
        EXPECT_EQ(buf[1] & 0xF0, 0xA0);
        EXPECT_EQ(buf[2], 0xAA);
        EXPECT_EQ(buf[3], 0xAA);
    }
    // The argument is only XORed into the result, so XORing it out again gives the bare word. This
    // is also why the calls with 0 above read the word unchanged.
    EXPECT_EQ(fsm_get_random(0x5) ^ 0x5, fsm_get_random(0));
    EXPECT_LT(fsm_random_fun(10), 10u);
    // No number is below zero, so a limit of 0 is a special case that gives 0.
    EXPECT_EQ(fsm_random_fun(0), 0u);
}

}  // namespace

namespace {

// Starts at -1 so that a handler that never ran cannot be mistaken for one that ran on another
// thread and stored 0.
std::atomic<int> g_on_thread{-1};
void note_thread(fsm_inst_t *, uint8_t, void *) { g_on_thread.store(runtime::sched::on_scheduler_thread() ? 1 : 0); }

TEST_F(SchedulerTest, ItTellsWhetherTheCallerRunsOnItsThread) {
    EXPECT_FALSE(runtime::sched::on_scheduler_thread());
    fsm_event_func_external(nullptr, nullptr, note_thread, nullptr, 1);
    // External events run in order, so once this one is recorded the handler before it has stored
    // its answer.
    fsm_event_func_external(nullptr, nullptr, rec_fallback, tag(1), 1);
    ASSERT_TRUE(rec_.wait_count(1));
    EXPECT_EQ(g_on_thread.load(), 1);
}

}  // namespace
