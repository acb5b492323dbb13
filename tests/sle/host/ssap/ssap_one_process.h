// The one-process fixture of the cs link and SSAP dispatch tests: a scheduler
// and the stack instance without a controller, protocol 1 registered with the
// test's own lists and a send function that captures every PDU, links made
// by the test, and test tasks whose PDUs open client transactions. "CSRTX"
// timers are manual unless a case asks for real (scaled) ones.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "nox_test_host.h"
#include "nox_types.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"
#include "tm/nox_tm.h"

namespace ssap_test {

using Bytes = std::vector<uint8_t>;
using nox_test::LogCapture;
using nox_test::on_stack;

struct Sent {
    uint16_t lcid;
    Bytes pdu;
};

struct Done {
    uint8_t task_id;
    uint8_t status;
    uint8_t error;
};

// A test task: its PDU is {op, 3} sent with flags 0x81.
struct TestTask {
    cs_task_t task;
    uint8_t op;
    uint16_t length;
};

// What the scheduler thread saw; read by the test after a step on it.
struct Seen {
    std::mutex mu;
    std::vector<Sent> sent;
    std::vector<Done> done;
    std::vector<uint8_t> started;  // task ids whose send function ran
    std::vector<Bytes> observed;   // PDUs handed to a handler
    std::vector<bool> trans_open_at_handler;
    std::atomic<uint32_t> refuse{0};  // not 0: the sender refuses every PDU with it

    static Seen &get() {
        static Seen *s = new Seen;
        return *s;
    }
    std::vector<Sent> sent_copy() {
        std::lock_guard<std::mutex> l(mu);
        return sent;
    }
    std::vector<Done> done_copy() {
        std::lock_guard<std::mutex> l(mu);
        return done;
    }
    std::vector<uint8_t> started_copy() {
        std::lock_guard<std::mutex> l(mu);
        return started;
    }
};

inline uint32_t capture_send(buff_t *b, cs_tl_t *link) {
    if (const uint32_t refused = Seen::get().refuse.load()) {
        btos_free(b);
        return refused;
    }
    {
        std::lock_guard<std::mutex> l(Seen::get().mu);
        Seen::get().sent.push_back({link->lcid, Bytes(buff_data(b), buff_data(b) + buff_len(b))});
    }
    btos_free(b);
    return 0;
}

inline void on_task_event(void *user, uint8_t event, void *data) {
    (void)user;
    auto *rec = static_cast<cs_task_event_t *>(data);
    if (event == CS_TASK_EVENT_COMPLETE) {
        std::lock_guard<std::mutex> l(Seen::get().mu);
        Seen::get().done.push_back({rec->task_id, rec->status, rec->error});
    }
    btos_free(rec);
}

inline void test_task_send(cs_tl_t *link, cs_task_t *task) {
    auto *t = reinterpret_cast<TestTask *>(task);
    {
        std::lock_guard<std::mutex> l(Seen::get().mu);
        Seen::get().started.push_back(task->task_id);
    }
    const uint16_t n = t->length < 2 ? 2 : t->length;
    uint8_t *pdu = cs_pdu_new(n);
    if (pdu == nullptr) return;
    pdu[0] = t->op;
    pdu[1] = 3;
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

inline void observer(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    std::lock_guard<std::mutex> l(Seen::get().mu);
    Seen::get().observed.emplace_back(pdu, pdu + length);
    Seen::get().trans_open_at_handler.push_back(link->trans != nullptr);
}

class SsapOneProcess : public ::testing::Test {
 public:
    void SetUp() override {
        LogCapture::get().install();
        init_handle();
        init_schedule();
        if (g_nox_fsminst == nullptr) g_nox_fsminst = fsm_inst_new_(nullptr);
        stack_timer_set_manual(1);
        ssap_set_recv_observer_for_test(observer);
        on_stack([this] {
            const cs_module_t m{CS_PROTOCOL_SSAP, &ranges_, &items_, &links_, capture_send};
            cs_module_reg(&m);
        });
    }
    void TearDown() override {
        if (!scheduler_alive_) return;
        on_stack([this] {
            while (auto *l = static_cast<cs_tl_t *>(list_remove_head(&links_))) {
                cs_tl_done(l, 0);
                list_node_free(l);
            }
            cs_module_list_clear();
        });
    }

    cs_tl_t *link(uint16_t lcid, uint16_t mtu = 251, uint8_t status = CS_TL_STATUS_READY) {
        cs_tl_t *l = nullptr;
        on_stack([&] {
            l = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
            const uint8_t addr[6] = {uint8_t(lcid), 2, 3, 4, 5, 6};
            std::memcpy(l->addr, addr, 6);
            l->lcid = lcid;
            l->tcid = SSAP_TCID;
            l->protocol = CS_PROTOCOL_SSAP;
            l->mtu = mtu;
            l->status = status;
            list_add_tail(&links_, l);
        });
        return l;
    }
    // Removes the link as a disconnection does.
    void remove(cs_tl_t *l, uint8_t reason) {
        on_stack([&] {
            list_remove_at(&links_, l);
            cs_tl_done(l, reason);
            list_node_free(l);
        });
    }
    // Queues a test task on the link (on the scheduler thread) and starts it
    // when nothing runs.
    static void queue_now(cs_tl_t *l, uint8_t id, uint8_t op, uint16_t length = 2) {
        cs_task_head_t head{};
        cs_tl_connect_init(&head, l->addr, btos_new(8), on_task_event, CS_PROTOCOL_SSAP);
        auto *t = reinterpret_cast<TestTask *>(cs_task_target(sizeof(TestTask), &head, id, test_task_send));
        ASSERT_NE(t, nullptr);
        t->op = op;
        t->length = length;
        list_add_tail(&l->tasks, t);
        cs_task_create_tl_connection(l);
    }
    void queue(cs_tl_t *l, uint8_t id, uint8_t op) {
        on_stack([&] { queue_now(l, id, op); });
    }
    // A frame arrives on channel 10 for lcid, through the receive callback.
    void receive(uint16_t lcid, const Bytes &pdu, uint8_t event = NOX_TM_EVT_DATA_IND) {
        buff_t *b = _buff_new_s(uint16_t(pdu.size() + 9), 9);
        ASSERT_NE(b, nullptr);
        if (!pdu.empty()) std::memcpy(buff_data(b), pdu.data(), pdu.size());
        nox_acb_data_t r{lcid, SSAP_TCID, 0, 0, b};
        on_stack([&] { ssap_recv_tm_data_cbk(event, &r); });
        btos_free(b);
        on_stack([] {});  // the posted dispatch has run
    }
    // Every manual "CSRTX" running now expires, and what follows has run.
    static void expire() {
        stack_timer_expire_all();
        on_stack([] {});
    }
    static bool trans_open(cs_tl_t *l, uint8_t op = 0) {
        bool open = false;
        on_stack([&] { open = l->trans != nullptr && (op == 0 || l->trans->op == op); });
        return open;
    }
    static std::vector<Sent> sent() { return Seen::get().sent_copy(); }
    static std::vector<Done> done() { return Seen::get().done_copy(); }
    static std::vector<uint8_t> started() { return Seen::get().started_copy(); }

    list_t *links() { return &links_; }

    list_t ranges_{}, items_{}, links_{};
    bool scheduler_alive_ = true;
};

}  // namespace ssap_test
