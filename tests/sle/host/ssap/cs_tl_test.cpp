// cs transport links in one process: the task queue and its one transaction
// under "CSRTX" (manual timers, so each case says when time passes), the
// value PDUs and the error response, and the timers' threads and cells over
// many transactions (real timers, scaled).
#include <functional>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "os/hop_trace.h"
#include "ssap_one_process.h"

using namespace ssap_test;
using nox_test::eventually;

namespace {

// One row of the transaction table. The run function gets the fixture of its own test by
// reference, so the scenarios share the code of a single TEST_P body while their links, queues and
// recorded traffic come from that fixture.
struct Scenario {
    // googletest finds this by argument-dependent lookup when it prints a parameter. Without it
    // the report would show the raw bytes of the struct, since std::function has no printable
    // form.
    friend void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }
    const char *name;
    std::function<void(SsapOneProcess &)> run;
};

class CsTlTransactions : public SsapOneProcess, public ::testing::WithParamInterface<Scenario> {};

// The PDU expected for a task queued with operation 8: the operation byte, then 3. A task queued
// with operation 10 gives {10, 3} in the same way.
const Bytes kRead{8, 3};

// Completes the link's head task as a client handler does on its answer.
void answer_head(cs_tl_t *l, uint8_t error = 0) {
    // The head is looked up inside the step, not before it, so it is the task at the front when
    // the step runs. Completing it does not close a transaction by way of a response PDU;
    // scenarios that want that feed the response in through receive.
    on_stack([&] { cs_task_complete(l, static_cast<cs_task_t *>(l->tasks.first), error); });
}

// Sends an indication of a 1-byte value on the link (flags 0x83).
void indicate(cs_tl_t *l) {
    // The allocation is one byte longer than the struct because the value bytes follow it. The
    // block stays the property of this function: it is freed right after the request call, so the
    // sending path may not hold on to it.
    on_stack([&] {
        cs_value_t *v = static_cast<cs_value_t *>(btos_new(sizeof(cs_value_t) + 1));
        v->length = 1;
        v->value[0] = 0x42;
        cs_general_write_req(l, 0x0020, v, SSAP_OP_INDICATION, CS_TRANS_INDICATION);
        btos_free(v);
    });
}

// The whole test is in the parameter, so an ASSERT that fails inside a scenario leaves that
// scenario's lambda and nothing is left to run here.
TEST_P(CsTlTransactions, Run) { GetParam().run(*this); }

// The scenario name becomes the last part of the test name, as in
// Table/CsTlTransactions.Run/RemovedWithARunningTimerRunsNoExpiry. googletest therefore needs the
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CsTlTransactions,
    ::testing::Values(Scenario{"SecondTaskLeavesOnlyAfterTheFirstCompletes",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   t.queue(l, 2, 10);
                                   // Both tasks are queued but one PDU has left: the second waits
                                   // for the first to complete. ASSERT is used for the size
                                   // because the next line indexes the vector.
                                   ASSERT_EQ(SsapOneProcess::sent().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::sent()[0].pdu, kRead);
                                   // The number passed to trans_open is the operation the open
                                   // transaction waits for, one above the request: 8 waits for 9,
                                   // 10 for 11, and the indication for 17.
                                   EXPECT_TRUE(t.trans_open(l, 9));
                                   // No response PDU arrives in this scenario. Completing the head
                                   // with error 0 is enough to send task 2, after which the link
                                   // waits for 11 instead of 9.
                                   answer_head(l);
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].task_id, 1);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, 0);
                                   ASSERT_EQ(SsapOneProcess::sent().size(), 2u);
                                   EXPECT_EQ(SsapOneProcess::sent()[1].pdu, (Bytes{10, 3}));
                                   EXPECT_TRUE(t.trans_open(l, 11));
                               }},
                      Scenario{"TimeOutFailsTheFirstAndSendsTheSecondFromTheExpiry",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   t.queue(l, 2, 8);
                                   // Manual timers fire here, not by the clock. The expiry has two
                                   // effects to check: task 1 completes with the time-out error,
                                   // and task 2 is started from that same expiry without another
                                   // call from the test.
                                   t.expire();
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, CS_TASK_ERR_TIMEOUT);
                                   EXPECT_EQ(SsapOneProcess::started(), (std::vector<uint8_t>{1, 2}));
                                   EXPECT_EQ(SsapOneProcess::sent().size(), 2u);
                                   EXPECT_TRUE(t.trans_open(l, 9));  // the second's, under a timer of its own
                                   // The second expiry must hit task 2 alone, which shows that the
                                   // first timer was not reused or left running. With the queue
                                   // then empty, no transaction stays open.
                                   t.expire();
                                   ASSERT_EQ(SsapOneProcess::done().size(), 2u);
                                   EXPECT_EQ(SsapOneProcess::done()[1].task_id, 2);
                                   EXPECT_EQ(SsapOneProcess::done()[1].error, CS_TASK_ERR_TIMEOUT);
                                   EXPECT_FALSE(t.trans_open(l));
                               }},
                      Scenario{"ResponseAndNotificationOpenNothingAndLeaveAnOpenOneAlone",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   // Two links cover both starting states: quiet has no
                                   // transaction, while the other already waits for the answer to
                                   // its read. The same response and notification then go out on
                                   // both.
                                   cs_tl_t *quiet = t.link(2);
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   osal_timer_t *timer = nullptr;
                                   // The timer's address is kept so that the end of the scenario
                                   // can tell an untouched timer from one that was stopped and
                                   // started again.
                                   on_stack([&] { timer = l->timer; });
                                   for (cs_tl_t *x : {quiet, l}) {
                                       on_stack([&] {
                                           // cs_pdu_new returns a zero-filled buffer, so setting
                                           // the first byte is enough for a valid test PDU. It is
                                           // passed on to cs_tl_trans_init and not freed here.
                                           uint8_t *rsp = cs_pdu_new(3);
                                           rsp[0] = SSAP_OP_READ_RSP;
                                           cs_tl_trans_init(x, rsp, CS_TRANS_RESPONSE);
                                           cs_value_t v{0};
                                           cs_general_write_req(x, 0x20, &v, SSAP_OP_NOTIFICATION,
                                                                CS_TRANS_NOTIFICATION);
                                       });
                                   }
                                   // One read on the first link, plus a response and a
                                   // notification on each of the two links: 1 + 2 * 2 = 5.
                                   EXPECT_EQ(SsapOneProcess::sent().size(), 5u);
                                   EXPECT_FALSE(t.trans_open(quiet));
                                   EXPECT_TRUE(t.trans_open(l, 9));
                                   on_stack([&] { EXPECT_EQ(l->timer, timer); });
                               }},
                      Scenario{"UnconfirmedIndicationReplacesTheRequestAndFailsItsTask",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   // The read is still unanswered when the indication goes out, so
                                   // the two compete for the link's one transaction slot. The log
                                   // line names both: 0x11 is the newcomer and 0x09 the one it
                                   // displaces.
                                   indicate(l);
                                   EXPECT_EQ(LogCapture::get().count("trans->op[0x11], tl->trans->op[0x09] collision"),
                                             1u);
                                   EXPECT_TRUE(t.trans_open(l, 17));
                                   // Being displaced does not complete the read's task. It stays
                                   // at the head of the queue, and the expiry of the indication's
                                   // transaction is what fails it with the time-out error.
                                   EXPECT_TRUE(SsapOneProcess::done().empty());
                                   t.expire();
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, CS_TASK_ERR_TIMEOUT);
                                   EXPECT_FALSE(t.trans_open(l));
                               }},
                      Scenario{"ConfirmGivesTheSlotBackAndTheAnswerClosesIt",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   indicate(l);
                                   // The confirmation ends the indication's transaction and puts
                                   // the displaced one back, so the link waits for 9 again. The
                                   // read itself is not repeated: the two PDUs sent are the
                                   // original read and the indication.
                                   t.receive(1, {SSAP_OP_INDICATION_CFM, 3, 1});
                                   EXPECT_TRUE(t.trans_open(l, 9));
                                   EXPECT_EQ(SsapOneProcess::sent().size(), 2u);  // nothing sent again
                                   // The response closes the transaction but leaves the task in
                                   // the queue, as completing it is the client handler's part.
                                   // answer_head plays that part on the next line.
                                   t.receive(1, {SSAP_OP_READ_RSP, 3, 0xAA});
                                   EXPECT_FALSE(t.trans_open(l));
                                   answer_head(l);
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, 0);
                                   // A timer left over from the read or the indication would fire
                                   // now and show up as a second completion or a wrong error.
                                   t.expire();  // no timer left to fire
                                   EXPECT_EQ(SsapOneProcess::done().size(), 1u);
                               }},
                      Scenario{"ConfirmedButUnansweredTheTaskTimesOutAndTheNextLeaves",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   t.queue(l, 2, 10);
                                   indicate(l);
                                   t.receive(1, {SSAP_OP_INDICATION_CFM, 3, 1});
                                   EXPECT_TRUE(t.trans_open(l, 9));
                                   EXPECT_TRUE(SsapOneProcess::done().empty());
                                   // After the confirmation the restored read must still be
                                   // guarded by a timer. If it were not, this expiry would do
                                   // nothing and task 2 would stay stuck behind task 1.
                                   t.expire();
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, CS_TASK_ERR_TIMEOUT);
                                   // The order is read, indication, second task, so the PDU of
                                   // task 2 is at index 2.
                                   ASSERT_EQ(SsapOneProcess::sent().size(), 3u);
                                   EXPECT_EQ(SsapOneProcess::sent()[2].pdu, (Bytes{10, 3}));
                                   EXPECT_TRUE(t.trans_open(l, 11));
                               }},
                      Scenario{"ExpiryWithoutATaskOnlyClosesTheTransaction",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   // An indication needs no task, so the queue is empty when its
                                   // timer fires. The expiry path must cope with a null head: it
                                   // logs that and still clears both the transaction and the
                                   // timer.
                                   indicate(l);
                                   EXPECT_TRUE(t.trans_open(l, 17));
                                   t.expire();
                                   EXPECT_EQ(LogCapture::get().count("[task_error_cfm]task null error"), 1u);
                                   EXPECT_FALSE(t.trans_open(l));
                                   on_stack([&] { EXPECT_EQ(l->timer, nullptr); });
                               }},
                      Scenario{"RemovedWithARunningTimerRunsNoExpiry",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   // The 2 is the reason for the removal, and it comes back as the
                                   // error of the task that was still waiting. The link must not
                                   // be used after this call.
                                   t.remove(l, 2);
                                   t.expire();
                                   EXPECT_EQ(LogCapture::get().count("tl_timeout"), 0u);
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, 2);
                               }},
                      Scenario{"RemovedWithAFiredTimerStillQueuedRunsNoExpiry",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   on_stack([&] {
                                       // Firing the timer inside the step puts its expiry in the
                                       // queue while the link still exists, and the link is freed
                                       // before that expiry gets its turn. This is the case where
                                       // stopping the timer comes too late, so the queued expiry
                                       // itself must not run on the link.
                                       stack_timer_expire_all();  // the expiry waits behind this step
                                       // The order matters: the link leaves the list first so it
                                       // can't be found there, cs_tl_done then completes its tasks
                                       // with reason 2, and the memory goes last.
                                       list_remove_at(t.links(), l);
                                       cs_tl_done(l, 2);
                                       list_node_free(l);
                                   });
                                   // An empty step queued behind the expiry. Once it has run, the
                                   // expiry has had its turn, so the checks below can't pass
                                   // merely by looking too early.
                                   on_stack([] {});
                                   EXPECT_EQ(LogCapture::get().count("tl_timeout"), 0u);
                                   ASSERT_EQ(SsapOneProcess::done().size(), 1u);
                                   EXPECT_EQ(SsapOneProcess::done()[0].error, 2);
                               }},
                      Scenario{"RemovalCompletesEveryTaskWithTheReasonAndStartsNone",
                               [](SsapOneProcess &f) {
                                   SsapOneProcess &t = f;
                                   cs_tl_t *l = t.link(1);
                                   t.queue(l, 1, 8);
                                   t.queue(l, 2, 8);
                                   // Both tasks complete with reason 2, in queue order. Task 2
                                   // must not be started when task 1 completes, so the started
                                   // list stays {1} and one PDU has been sent in all.
                                   t.remove(l, 2);
                                   const auto d = SsapOneProcess::done();
                                   ASSERT_EQ(d.size(), 2u);
                                   EXPECT_EQ(d[0].task_id, 1);
                                   EXPECT_EQ(d[0].error, 2);
                                   EXPECT_EQ(d[1].task_id, 2);
                                   EXPECT_EQ(d[1].error, 2);
                                   EXPECT_EQ(SsapOneProcess::started(), (std::vector<uint8_t>{1}));
                                   EXPECT_EQ(SsapOneProcess::sent().size(), 1u);
                               }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- value PDUs and the error response ----------------------------------------

struct ValueCase {
    friend void PrintTo(const ValueCase &c, std::ostream *os) { *os << c.name; }
    const char *name;
    // In the rows that send, the bytes carried are the least of value_len, mtu - 3 and 1494. For
    // example, 300 bytes at mtu 251 are cut to 248, and at mtu 1498 the limit is 1494 and not
    // 1495, because six header bytes bring the PDU to 1500.
    uint16_t mtu;
    // The link state given to the fixture: 2 in the rows that are expected to send, 1 in the row
    // whose link is skipped.
    uint8_t status;
    uint16_t value_len;  // 0xFFFF: the item has no value block
    int carried;         // value bytes in the PDU; -1 nothing sent
};

class CsValuePdu : public SsapOneProcess, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(CsValuePdu, CarriesTheCutValue) {
    const ValueCase &c = GetParam();
    cs_tl_t *l = link(1, c.mtu, c.status);
    on_stack([&] {
        // A length of 0 is how the row marked 0xFFFF gets an item without a value block. The
        // handle 0x0021 appears again in the expected PDU.
        cs_item_t *item = cs_item_new(c.value_len == 0xFFFF ? 0 : c.value_len, 0x0021, CS_ITEM_PROPERTY);
        // ASSERT leaves this lambda but not the test, so the checks after the step still run.
        ASSERT_NE(item, nullptr);
        // Bytes run 1, 4, 7 and wrap at 256, so the byte at index 85 is 0. Neighbours differ,
        // which makes a shifted or wrongly cut value visible in the comparison.
        if (item->value != nullptr)
            for (uint16_t i = 0; i < item->value->length; ++i) item->value->value[i] = uint8_t(i * 3 + 1);
        // The same item is sent twice, first straight to the link and then through the list that
        // holds it. Equal PDUs show that both ways cut alike and that the first send leaves the
        // item unchanged. The item remains the test's to free.
        cs_item_value_send_by_tl(l, item, SSAP_OP_NOTIFICATION, CS_TRANS_NOTIFICATION);
        cs_item_value_send(&links_, item, SSAP_OP_NOTIFICATION, CS_TRANS_NOTIFICATION);
        cs_item_free(item);
    });
    const auto s = sent();
    if (c.carried < 0) {
        EXPECT_TRUE(s.empty());
        // The missing value is reported once per send, hence two log lines. The row with a link
        // that is not ready checks just that nothing was sent.
        if (c.value_len == 0xFFFF) {
            EXPECT_EQ(LogCapture::get().count("item_val is null error"), 2u);
        }
        return;
    }
    ASSERT_EQ(s.size(), 2u);  // one per send: the link alone, the list of one
    const size_t n = size_t(c.carried);
    // The header is the operation, 3, then the handle and the length with their low bytes first.
    // The length is that of the cut value: 1494 is 0x05D6 and appears as 0xD6, 0x05.
    Bytes want{SSAP_OP_NOTIFICATION, 3, 0x21, 0x00, uint8_t(n), uint8_t(n >> 8)};
    for (size_t i = 0; i < n; ++i) want.push_back(uint8_t(i * 3 + 1));
    EXPECT_EQ(s[0].pdu, want);
    EXPECT_EQ(s[1].pdu, want);
    EXPECT_LE(s[0].pdu.size(), size_t(SSAP_RECV_MAX));
}

INSTANTIATE_TEST_SUITE_P(Table, CsValuePdu,
                         ::testing::Values(ValueCase{"Mtu251Carries248", 251, 2, 300, 248},
                                           ValueCase{"ShortValueWhole", 251, 2, 5, 5},
                                           ValueCase{"Mtu1497Carries1494", 1497, 2, 1500, 1494},
                                           ValueCase{"Mtu1498StaysWithin1500", 1498, 2, 1500, 1494},
                                           ValueCase{"Mtu1500StaysWithin1500", 1500, 2, 1500, 1494},
                                           ValueCase{"LinkNotReadyIsSkipped", 251, 1, 5, -1},
                                           ValueCase{"ItemWithoutValueSendsNothing", 251, 2, 0xFFFF, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The six bytes are the error response's 0x01 and 0x00, the operation that failed (0x0D), the
// handle 0x0020 with its low byte first, and the error code 7. Nothing answers an error response,
// so it must not take the link's transaction slot.
TEST_F(SsapOneProcess, ErrorResponseGoesOutAtOnceWithoutATransaction) {
    cs_tl_t *l = link(1);
    on_stack([&] { cs_pdu_error_rsp(l, SSAP_OP_WRITE_REQ, 0x0020, 7); });
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].pdu, (Bytes{0x01, 0x00, 0x0D, 0x20, 0x00, 0x07}));
    EXPECT_FALSE(trans_open(l));
}

TEST_F(SsapOneProcess, PduBufferIsZeroFilledWithItsHeadRoom) {
    on_stack([] {
        uint8_t *pdu = cs_pdu_new(300);
        ASSERT_NE(pdu, nullptr);
        // cs_pdu_buff leads from the data pointer back to the buffer that owns it. The buffer is
        // what has to be freed, since the data starts at an offset inside it.
        buff_t *b = cs_pdu_buff(pdu);
        EXPECT_EQ(buff_data(b), pdu);
        EXPECT_EQ(buff_len(b), 300);
        EXPECT_EQ(b->offset, 4 + CS_PDU_HEADROOM);
        EXPECT_EQ(*buff_kind(b), CS_PDU_KIND);
        for (int i = 0; i < 300; ++i) ASSERT_EQ(pdu[i], 0) << i;
        btos_free(b);
        // The largest 16-bit length is refused with a null pointer and one log line, so callers
        // have to check the result.
        EXPECT_EQ(cs_pdu_new(0xFFFF), nullptr);
    });
    EXPECT_EQ(LogCapture::get().count("cs pdu new packet is null"), 1u);
}

// ---- a transaction that cannot be opened ---------------------------------------

// A client task whose transaction record or whose "CSRTX" cannot be had
// sends nothing and completes at once with 5; the task queued behind it
// goes out next, and no transaction or timer is left behind.
TEST_F(SsapOneProcess, TaskWhoseTransactionCannotOpenCompletesAndTheNextLeaves) {
    // Each row makes one allocation fail, picked by its size. The log text tells the two failures
    // apart, since the visible outcome for the task is the same.
    const struct {
        const char *what;
        uint32_t size;
        const char *log;
    } rows[] = {
        {"transaction record", sizeof(cs_trans_t), "nox cs tl trans new fail"},
        {"timer cell", sizeof(cs_tl_t *), "nox cs tl trans init timer start fail"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The fixture lives through both rows and its records keep growing, so they are emptied
        // for the counts below to start from zero.
        Seen::get().sent.clear();
        Seen::get().done.clear();
        cs_tl_t *l = link(1);
        on_stack([&] {
            // The task is built by hand instead of through queue, so that the failure can be armed
            // between creating the task and starting it. Armed earlier, it could hit an allocation
            // made for the task itself.
            cs_task_head_t head{};
            cs_tl_connect_init(&head, l->addr, btos_new(8), on_task_event, CS_PROTOCOL_SSAP);
            auto *t = reinterpret_cast<TestTask *>(cs_task_target(sizeof(TestTask), &head, 1, test_task_send));
            ASSERT_NE(t, nullptr);
            t->op = 8;
            t->length = 2;
            list_add_tail(&l->tasks, t);
            g_failing_size = r.size;
            cs_task_create_tl_connection(l);
            // A zero here means the armed failure was used up. The exchange also disarms it, so an
            // unused one can't strike a later allocation.
            EXPECT_EQ(g_failing_size.exchange(0), 0u) << "the allocation was not asked for";
        });
        ASSERT_EQ(done().size(), 1u);
        EXPECT_EQ(done()[0].task_id, 1);
        EXPECT_EQ(done()[0].error, CS_TASK_ERR_TIMER);
        EXPECT_TRUE(sent().empty());
        EXPECT_FALSE(trans_open(l));
        on_stack([&] { EXPECT_EQ(l->timer, nullptr); });
        // The log is not emptied between rows, so this asks for at least one match.
        EXPECT_GE(LogCapture::get().count(r.log), 1u);
        // Task 2 can leave at once only if the failed task is gone from the head of the queue and
        // the slot is free.
        queue(l, 2, 10);
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_TRUE(trans_open(l, 11));
        // Removing the link lets the next row create link 1 afresh. Task 2 is still unanswered at
        // this point; whatever its removal records is cleared at the top of the loop.
        remove(l, 0);
    }
}

// ---- the answer and its timer --------------------------------------------------

// What happened on the scheduler thread, in order: 'h' the answer reached
// its handler (through the receive observer), 'd' a stack timer was deleted.
std::vector<char> g_order;

// Deletions on other threads are ignored. The vector therefore gets its entries from the scheduler
// thread and needs no lock.
void note_deletion(uint8_t hop) {
    if (hop == HOP_TIMER_DEL && runtime::sched::on_scheduler_thread()) g_order.push_back('d');
}

void note_handler(cs_tl_t *, const uint8_t *, uint16_t) { g_order.push_back('h'); }

// The answer closes its transaction before its handler runs, but the timer
// that guarded it (whose deletion joins a watcher thread) goes only after
// the handler, before the dispatch returns.
TEST_F(SsapOneProcess, AnswerReachesItsHandlerBeforeItsTimerIsDeleted) {
    cs_tl_t *l = link(1);
    queue(l, 1, 8);
    ASSERT_TRUE(trans_open(l, 9));
    // Cleared after the read has been sent, so that events from setting up are not counted.
    g_order.clear();
    hop_trace_set_hook(note_deletion);
    ssap_set_recv_observer_for_test(note_handler);
    on_stack([&] {
        const uint8_t rsp[] = {SSAP_OP_READ_RSP, 3, 0xAA};
        // Called directly in the step, not through receive, so that the timer and transaction can
        // be checked the moment the dispatch returns and before another step can run.
        ssap_recv_data_ind_rsp(l, rsp, sizeof rsp, SSAP_OP_READ_RSP);
        EXPECT_EQ(l->timer, nullptr);
        EXPECT_EQ(l->trans, nullptr);
    });
    hop_trace_set_hook(nullptr);
    // Both hooks are global, so they are put back before the result is checked: the trace hook to
    // none, the receive observer to the fixture's own.
    ssap_set_recv_observer_for_test(observer);
    EXPECT_EQ(g_order, (std::vector<char>{'h', 'd'}));
}

// ---- timers over many transactions ------------------------------------------

TEST_F(SsapOneProcess, TimeOutsAndAnswersLeaveNoThreadDescriptorOrCell) {
    // Leaves the manual mode of the other tests, so that real timers and their threads are created
    // and torn down.
    stack_timer_set_manual(0);
    stack_timer_set_time_scale(1000);  // "CSRTX" in 12 ms
    cs_tl_t *l = link(1);
    // Lets work already queued for the new link finish before the thread and descriptor counts are
    // taken as the baseline.
    on_stack([] {});
    const size_t threads = nox_test::thread_count();
    const size_t fds = nox_test::fd_count();
    for (uint8_t i = 0; i < 20; ++i) {
        queue(l, i, 8);
        // Waiting for the count to reach i + 1 keeps one task in flight at a time, so back() is
        // the completion of this round.
        ASSERT_TRUE(eventually([&] { return done().size() == size_t(i) + 1; })) << int(i);
        EXPECT_EQ(done().back().error, CS_TASK_ERR_TIMEOUT);
    }
    stack_timer_set_time_scale(1);  // the answers come long before
    for (int i = 0; i < 1000; ++i) {
        // Request, answer and completion share one step, which is why queue_now is used: the code
        // is already on the stack. The timer must be gone by the time the answer has been handled,
        // or 1000 rounds would pile up timers.
        on_stack([&] {
            queue_now(l, 1, 8);
            const uint8_t rsp[] = {SSAP_OP_READ_RSP, 3};
            ssap_recv_data_ind_rsp(l, rsp, sizeof rsp, SSAP_OP_READ_RSP);
            EXPECT_EQ(l->timer, nullptr);
            cs_task_complete(l, static_cast<cs_task_t *>(l->tasks.first), 0);
        });
    }
    // 20 time-outs and 1000 answers make 1020 completions. Matching thread and descriptor counts
    // then show that neither way of ending a transaction leaves anything behind.
    EXPECT_EQ(done().size(), 1020u);
    EXPECT_EQ(nox_test::thread_count(), threads);
    EXPECT_EQ(nox_test::fd_count(), fds);
}

}  // namespace
