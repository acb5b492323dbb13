// The SSAP manager in one process: channel-10 frames through the receive
// callback and the posted dispatch (classes, lengths, error responses, the
// transaction a response closes, frames without a link or a scheduler), and
// the flow control of application threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "frame_burst.h"
#include "managers/nox_dm.h"
#include "os/hop_trace.h"
#include "ssap/nox_ssapc.h"
#include "sle_sim_controller.h"
#include "ssap_one_process.h"

using namespace ssap_test;
using namespace std::chrono_literals;

namespace {

Bytes error_rsp(uint8_t op, uint8_t code = 0x02) { return {0x01, 0x00, op, 0x00, 0x00, code}; }

class SsapDispatch : public SsapOneProcess {
 protected:
    std::vector<Bytes> observed() {
        std::lock_guard<std::mutex> l(Seen::get().mu);
        return Seen::get().observed;
    }
    std::vector<bool> open_at_handler() {
        std::lock_guard<std::mutex> l(Seen::get().mu);
        return Seen::get().trans_open_at_handler;
    }
    bool observed_op(uint8_t op) {
        for (const Bytes &p : observed())
            if (p[0] == op) return true;
        return false;
    }
};

// Every opcode, as a peer's 2-byte PDU: a request nothing serves is
// answered "not supported"; of the server's requests, a read, a read by UUID
// and a discovery request that short are malformed (code 1), an exchange
// info and the writes are dropped; the indication goes to its handler
// unanswered; responses are never answered.
TEST_F(SsapDispatch, EveryOpcodeTakesItsClassPath) {
    // The requests of the class rules, as the opcode list states them: 13
    // and 19, and the even opcodes but 14. Of them, those without an answer
    // here (exchange info, write command, write request, indication) and
    // those malformed at 2 bytes.
    static constexpr uint8_t kFirstRequests[] = {0, 2, 4, 6, 8, 10, 12, 13, 16, 18, 19, 20, 22, 24};
    static constexpr uint8_t kUnanswered[] = {2, 12, 13, 16};
    static constexpr uint8_t kMalformed[] = {4, 6, 8, 10};
    auto in = [](auto &table, unsigned op) { return std::find(std::begin(table), std::end(table), op) != std::end(table); };
    link(1);
    for (unsigned op = 0; op < 256; ++op) receive(1, {uint8_t(op), 0});
    std::vector<Bytes> want;
    for (unsigned op = 0; op < 256; ++op) {
        // Past the listed ones every even opcode is a request; the odd ones
        // are responses.
        const bool request = op <= kFirstRequests[std::size(kFirstRequests) - 1] ? in(kFirstRequests, op) : op % 2 == 0;
        if (!request || in(kUnanswered, op)) continue;
        want.push_back(error_rsp(uint8_t(op), in(kMalformed, op) ? 0x01 : 0x02));
    }
    std::vector<Bytes> got;
    for (const Sent &s : sent()) got.push_back(s.pdu);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(observed_op(14)) << "the write response reaches its handler";
    EXPECT_TRUE(observed_op(16)) << "the indication reaches the request table";
    EXPECT_TRUE(observed_op(12));
    EXPECT_FALSE(observed_op(21));
    EXPECT_EQ(LogCapture::get().count("op[0x15] can not support"), 1u);
    EXPECT_EQ(LogCapture::get().count("op[0x13] can not support"), 1u);
}

TEST_F(SsapDispatch, LengthsAtTheLimitAndNothing) {
    link(1);
    Bytes big(1500, 0x5A);
    big[0] = 19;
    receive(1, big);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].pdu, error_rsp(19));
    big.push_back(0);
    receive(1, big);
    receive(1, {});
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(LogCapture::get().count("data_size:0x5dd."), 1u);
    EXPECT_EQ(LogCapture::get().count("ssap recv data ind pdu len is 0"), 1u);
    EXPECT_TRUE(observed().empty());
}

TEST_F(SsapDispatch, ErrorResponsesCompleteTheHeadTaskAndCloseNothing) {
    cs_tl_t *l = link(1);
    queue(l, 1, 8);
    queue(l, 2, 8);
    receive(1, {0x01, 0x00, 0x08, 0x00, 0x00});
    EXPECT_TRUE(done().empty());
    receive(1, {0x01, 0x00, 0x08, 0x00, 0x00, 0x0A, 0xFF});
    ASSERT_EQ(done().size(), 1u);
    EXPECT_EQ(done()[0].task_id, 1);
    EXPECT_EQ(done()[0].error, 0x0A);
    EXPECT_TRUE(trans_open(l, 9));  // the second task's, now in progress
    // An error response without an error code still ends the task as failed:
    // a refused request must never read as done.
    receive(1, {0x01, 0x00, 0x08, 0x00, 0x00, 0x00});
    ASSERT_EQ(done().size(), 2u);
    EXPECT_EQ(done()[1].task_id, 2);
    EXPECT_EQ(done()[1].error, SSAP_ERR_MALFORMED);
    // Without a task, an open transaction stays open.
    cs_tl_t *quiet = link(2);
    on_stack([&] {
        uint8_t *pdu = cs_pdu_new(2);
        pdu[0] = SSAP_OP_INDICATION;
        cs_tl_trans_init(quiet, pdu, CS_TRANS_INDICATION);
    });
    receive(2, {0x01, 0x00, 0x10, 0x00, 0x00, 0x06});
    EXPECT_EQ(LogCapture::get().count("[task_error_cfm]task null error"), 1u);
    EXPECT_TRUE(trans_open(quiet, 17));
}

TEST_F(SsapDispatch, ExpectedResponseClosesTheTransactionBeforeItsHandler) {
    cs_tl_t *l = link(1);
    queue(l, 1, 8);
    receive(1, {SSAP_OP_READ_BY_UUID_RSP, 3});
    EXPECT_TRUE(trans_open(l, 9));
    receive(1, {SSAP_OP_READ_RSP, 3, 0x11});
    EXPECT_FALSE(trans_open(l));
    EXPECT_EQ(open_at_handler(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(done().empty());  // the task waits for its handler
}

TEST_F(SsapDispatch, FramesThatReachNoLinkAreDropped) {
    link(1);
    receive(7, {19, 0});
    EXPECT_EQ(LogCapture::get().count("ssap recv data ind cbk tl not found by lcid[7]"), 1u);
    receive(1, {19, 0}, 8);
    EXPECT_EQ(LogCapture::get().count("ev_code = 0x8 not support"), 1u);
    EXPECT_TRUE(sent().empty());
}

// After the scheduler has ended the post falls back at once: the copy and its
// duplicate buffer are freed (LSan judges the sanitizer builds). The loop has
// really ended first: a post it could still take would race the process's
// exit, and LSan would find the frame still queued.
TEST_F(SsapDispatch, FramePostedAfterTheSchedulerEndedLeavesNothing) {
    link(1);
    on_stack([this] { cs_module_list_clear(); });
    ASSERT_TRUE(test_support::end_scheduler());
    scheduler_alive_ = false;
    buff_t *b = _buff_new_s(20, 9);
    ASSERT_NE(b, nullptr);
    buff_data(b)[0] = 19;
    nox_acb_data_t r{1, SSAP_TCID, 0, 0, b};
    ssap_recv_tm_data_cbk(NOX_TM_EVT_DATA_IND, &r);
    btos_free(b);
    EXPECT_TRUE(sent().empty());
    while (auto *l = static_cast<cs_tl_t *>(list_remove_head(&links_))) list_node_free(l);
}

// ---- flow control ----------------------------------------------------------------

class SsapFlow : public SsapOneProcess {
 protected:
    static constexpr uint16_t kHandle = 0x0010;
    void SetUp() override {
        SsapOneProcess::SetUp();
        on_stack([this] {
            nox_ssap_init();  // the wait lock
            nox_dm_link_store_reg();
            nox_device_link_t *d = nox_device_link_add(addr_);
            ASSERT_NE(d, nullptr);
            d->conn_handle = kHandle;
        });
    }
    void TearDown() override {
        on_stack([] { nox_device_link_remove_all(); });
        SsapOneProcess::TearDown();
    }
    static void set_queued(uint8_t n) {
        on_stack([n] { nox_device_link_get_by_handle(kHandle)->tx_queued = n; });
    }
    const uint8_t addr_[6] = {9, 8, 7, 6, 5, 4};
};

TEST_F(SsapFlow, DefaultsAndThresholds) {
    set_queued(200);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ssap_waitfor_single_time(kHandle), SSAP_WAIT_OFF);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(sle_get_ssap_busy_num(), 70);
    EXPECT_EQ(sle_get_ssap_recover_num(), 50);
    sle_set_ssap_max_buff_size(10);
    EXPECT_EQ(sle_get_ssap_busy_num(), 7);
    EXPECT_EQ(sle_get_ssap_recover_num(), 5);
    EXPECT_EQ(LogCapture::get().count("g_ssap_buff_busy_num = 7, g_ssap_buff_recover_num = 5"), 1u);
    sle_set_ssap_max_buff_size(1);
    EXPECT_EQ(sle_get_ssap_busy_num(), 0);
    EXPECT_EQ(sle_get_ssap_recover_num(), 0);
    set_queued(0);
    EXPECT_EQ(nox_ssap_qos_is_busy(kHandle), 1) << "every connection counts as busy";
    EXPECT_EQ(nox_ssap_qos_is_busy(0x0777), 0) << "no device link";
    EXPECT_EQ(LogCapture::get().count("nox access link not exist, hdl:0x777"), 1u);
}

TEST_F(SsapFlow, NeverWaitsOnTheSchedulerThreadOrWithAHandleTaken) {
    sle_set_ssap_max_buff_size(10);
    sle_set_ssap_waitfor_time(60000);
    set_queued(8);
    uint32_t rc = 0;
    on_stack([&] { rc = ssap_waitfor_single_time(kHandle); });
    EXPECT_EQ(rc, SSAP_WAIT_BUSY);
    set_queued(3);
    on_stack([&] { rc = ssap_waitfor_single_time(kHandle); });
    EXPECT_EQ(rc, SSAP_WAIT_FREE);

    set_queued(8);
    uint8_t buf[5] = {};
    wait_handle_t *taken = create_handle(SSAP_WAIT_HANDLE_ID, 0, nullptr, buf);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(ssap_waitfor_single_time(kHandle), SSAP_WAIT_BUSY);
    EXPECT_EQ(nox_ssap_has_waiter(), 0);
    delete_handle(taken);
}

// The link's last completion can be handled while a waiter is between its
// busy check and its wait: this program wraps the making of wait handles and,
// when asked, has the completion handled right after the waiter's handle is
// made. The waiter must still end at once, not at the end of its wait.
std::atomic<bool> g_complete_at_handle{false};

}  // namespace

extern "C" wait_handle_t *__real_create_handle(uint16_t id, uint8_t key_len, const uint8_t *key, void *result);
extern "C" wait_handle_t *__wrap_create_handle(uint16_t id, uint8_t key_len, const uint8_t *key, void *result) {
    wait_handle_t *h = __real_create_handle(id, key_len, key, result);
    if (id == SSAP_WAIT_HANDLE_ID && g_complete_at_handle.exchange(false)) {
        on_stack([] {
            nox_device_link_get_by_handle(0x0010)->tx_queued = 4;
            nox_ssap_data_send_busy(4, 0);
        });
    }
    return h;
}

namespace {

// Real timers, scaled: a lost wake-up ends with the wait's time-out (30 ms
// here) and its log line instead of hanging the test.
TEST_F(SsapFlow, CompletionBeforeTheWaitBeginsIsNotLost) {
    sle_set_ssap_max_buff_size(10);
    sle_set_ssap_waitfor_time(3000);
    stack_timer_set_manual(0);
    stack_timer_set_time_scale(100);
    set_queued(8);
    g_complete_at_handle = true;
    EXPECT_EQ(ssap_waitfor_single_time(kHandle), SSAP_WAIT_FREE);
    EXPECT_FALSE(g_complete_at_handle.load()) << "the completion was not placed";
    EXPECT_EQ(LogCapture::get().count("ssap waitfor sigle timeout failed"), 0u) << "the wake-up was lost";
    EXPECT_EQ(nox_ssap_has_waiter(), 0);
    stack_timer_set_time_scale(1);
}

TEST_F(SsapFlow, CompletedPacketsWakeTheWaiter) {
    sle_set_ssap_max_buff_size(10);
    sle_set_ssap_waitfor_time(60000);
    set_queued(8);
    auto waiter = std::async(std::launch::async, [] { return ssap_waitfor_single_time(kHandle); });
    ASSERT_TRUE(nox_test::eventually([] { return nox_ssap_has_waiter() != 0; }));
    // Not yet below the recover threshold: the waiter stays.
    on_stack([] {
        nox_device_link_get_by_handle(kHandle)->tx_queued = 5;
        nox_ssap_data_send_busy(5, 0);
    });
    EXPECT_EQ(nox_ssap_has_waiter(), 1);
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    on_stack([] {
        nox_device_link_get_by_handle(kHandle)->tx_queued = 4;
        nox_ssap_data_send_busy(4, 0);
    });
    ASSERT_EQ(waiter.wait_for(nox_test::kWait), std::future_status::ready);
    EXPECT_EQ(waiter.get(), SSAP_WAIT_FREE);
    EXPECT_EQ(nox_ssap_has_waiter(), 0);
}

// A post made off the scheduler thread since the hook went in.
std::atomic<bool> g_posted_off_scheduler{false};

void note_post(uint8_t hop) {
    if ((hop == HOP_POST_INTERNAL || hop == HOP_POST_EXTERNAL) && !runtime::sched::on_scheduler_thread())
        g_posted_off_scheduler = true;
}

// The busy check reads the queue on the scheduler thread ahead of what
// waits in the ring: a sender that checks before each send does not wait
// for its own earlier sends, or anything else queued, to be served first.
TEST_F(SsapFlow, BusyCheckGoesAheadOfTheRing) {
    set_queued(3);
    std::future<uint8_t> check;  // ends after the stops, which release on the way out
    nox_test::SchedulerStop running, queued;
    running.post();
    ASSERT_TRUE(running.wait_running());
    queued.post();  // waits in the ring until released
    g_posted_off_scheduler = false;
    hop_trace_set_hook(note_post);
    check = std::async(std::launch::async, [] { return nox_ssap_qos_is_busy(kHandle); });
    ASSERT_TRUE(nox_test::eventually([] { return g_posted_off_scheduler.load(); }));
    hop_trace_set_hook(nullptr);
    running.release();
    ASSERT_EQ(check.wait_for(nox_test::kWait), std::future_status::ready) << "the check waited behind the ring";
    EXPECT_EQ(check.get(), 0);
    queued.release();
}

// ---- a response from a peer whose connection has ended ------------------------------

// Peer X on handle 1 answers the host's read, and ends; peer Y connects on
// the same handle and the host reads from Y. X's answer, handed to SSAP
// before X's end was served and dispatched after Y's read went out, is
// dropped with a log line: it never closes Y's read.
class SsapConnectionEndTest : public nox_test::HostTest {
 protected:
    static constexpr uint8_t kX = 0xA1, kY = 0xB2;
    static sle::sim::Link peer_link(uint8_t tag) {
        sle::sim::Link l;
        l.handle = 1;
        l.role = 1;
        l.peer = {tag, 0x22, 0x33, 0x44, 0x55, 0x66};
        return l;
    }
    static bool ssap_link_of(uint8_t tag) {
        bool up = false;
        on_stack([&] {
            const cs_tl_t *l = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 1);
            up = l != nullptr && l->addr[0] == tag;
        });
        return up;
    }
    static ssap_property_value_t read_of(uint8_t tag) {
        ssap_property_value_t v{};
        const sle::sim::Link l = peer_link(tag);
        std::memcpy(v.addr, l.peer.data(), sizeof v.addr);
        v.handle = 0x0010;
        return v;
    }
    size_t reads_sent() {
        size_t n = 0;
        for (const Bytes &r : ctrl().written_records(1)) n += r == Bytes{0x0A, 0x00, 0x05, 0x00, 0x08, 0x03, 0x10, 0x00, 0x00};
        return n;
    }
};

TEST_F(SsapConnectionEndTest, LateAnswerOfAnEndedPeerClosesNothingOfTheNext) {
    start();
    const sle::sim::Link x = peer_link(kX);
    ctrl().add_link(x);
    ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, x)));
    ASSERT_TRUE(nox_test::eventually([] { return ssap_link_of(kX); }));
    const ssap_property_value_t read_x = read_of(kX);
    ASSERT_EQ(nox_ssapc_read_req(&read_x), 0u);
    ASSERT_TRUE(nox_test::eventually([&] { return reads_sent() == 1; }));
    {
        nox_test::HeldTransport transport;
        const Bytes answer{0x0A, 0x00, 0x03, 0x00, 0x09, 0x03, 0xAB};
        ASSERT_TRUE(ctrl().inject_record(1, answer));
        ASSERT_TRUE(transport.wait_queued(1));
        nox_test::SchedulerStop hci, tm, ssap;
        hci.post();
        ASSERT_TRUE(hci.wait_running());
        ASSERT_TRUE(transport.pass_queued());
        tm.post();
        hci.release();  // the HCI step, then the TM's is posted
        ASSERT_TRUE(tm.wait_running());
        ssap.post();
        tm.release();  // the TM's step, then SSAP's dispatch is posted
        ASSERT_TRUE(ssap.wait_running());
        ASSERT_TRUE(ctrl().inject_event(0x0005, {0x00, 0x01, 0x00, 0x13}));
        const sle::sim::Link y = peer_link(kY);
        ctrl().add_link(y);
        ASSERT_TRUE(ctrl().inject(sle::sim::connection_event(0, y)));
        ASSERT_TRUE(transport.wait_queued(2));
        ASSERT_TRUE(transport.pass_queued());
        // Y's read is served after Y's connection and before X's answer.
        ssap.release([] {
            const ssap_property_value_t read_y = read_of(kY);
            void *copy = btos_new(sizeof read_y);
            std::memcpy(copy, &read_y, sizeof read_y);
            fsm_event_func_internal(g_nox_fsminst, ssapc_read_value_req, nox_fsm_free_arg, copy, 1);
        });
    }
    ASSERT_TRUE(nox_test::eventually([&] { return reads_sent() == 2; }));
    on_stack([] {});
    EXPECT_EQ(LogCapture::get().count("ssap recv data ind cbk connection of lcid[1] has ended, dropped"), 1u);
    bool open = false;
    on_stack([&] {
        const cs_tl_t *l = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, 1);
        open = l != nullptr && l->addr[0] == kY && l->trans != nullptr && l->trans->op == SSAP_OP_READ_RSP;
    });
    EXPECT_TRUE(open) << "X's answer closed Y's read";
}

}  // namespace
