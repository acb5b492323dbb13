// Channel-10 payloads from a peer through the SSAP receive callback and the
// posted dispatch, on one transport link (no socket, no controller: the
// scheduler and the stack instance only, protocol 1 registered with a sender
// that drops what it is given, "CSRTX" timers manual).
//
// Input: byte 0 sets the scene: bits 0-1 the number of client tasks queued
// (their PDUs open client transactions), bit 2 an indication opened before
// the frames (a server transaction), bit 3 the timers expired after each
// frame, bit 4 the link's removal before the last frame. Then frames, each a
// u16 length (little endian, taken modulo 1600) and that many bytes, the
// last one cut to what is left (a lone last byte is a frame). Every input ends with the link removed, so
// nothing stays from one input to the next.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <span>

#include "data/buff.h"
#include "data/byte_io.h"
#include "nox_on_stack.h"
#include "os/bt_log.h"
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

namespace {

constexpr uint16_t kLcid = 1;

int quiet(uint32_t, const char *, ...) { return 0; }

list_t g_ranges, g_items, g_links;

uint32_t drop_send(buff_t *b, cs_tl_t *) {
    // Every byte the host built is defined.
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < buff_len(b); ++i) sum = uint8_t(sum + buff_data(b)[i]);
    (void)sum;
    btos_free(b);
    return 0;
}

void task_event(void *, uint8_t, void *data) { btos_free(data); }

void task_send(cs_tl_t *link, cs_task_t *task) {
    uint8_t *pdu = cs_pdu_new(5);
    if (pdu == nullptr) return;
    pdu[0] = uint8_t(SSAP_OP_READ_REQ + 2 * (task->task_id % 3));
    pdu[1] = 3;
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

cs_tl_t *make_link() {
    auto *l = static_cast<cs_tl_t *>(_list_node_new(sizeof(cs_tl_t)));
    if (l == nullptr) abort();
    l->lcid = kLcid;
    l->tcid = SSAP_TCID;
    l->protocol = CS_PROTOCOL_SSAP;
    l->mtu = 251;
    l->status = CS_TL_STATUS_READY;
    list_add_tail(&g_links, l);
    return l;
}

void remove_links() {
    while (auto *l = static_cast<cs_tl_t *>(list_remove_head(&g_links))) {
        cs_tl_done(l, 2);
        list_node_free(l);
    }
}

void start() {
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    g_nox_fsminst = fsm_inst_new_(nullptr);
    if (g_nox_fsminst == nullptr) abort();
    stack_timer_set_manual(1);
    nox_test::run_on_stack([] {
        const cs_module_t m{CS_PROTOCOL_SSAP, &g_ranges, &g_items, &g_links, drop_send};
        if (cs_module_reg(&m) != 0) abort();
    });
}

void frame(std::span<const uint8_t> bytes) {
    buff_t *b = _buff_new_s(uint16_t(bytes.size() + 9), 9);
    if (b == nullptr) return;
    if (!bytes.empty()) std::memcpy(buff_data(b), bytes.data(), bytes.size());
    nox_acb_data_t r{kLcid, SSAP_TCID, 0, 0, b};
    nox_test::run_on_stack([&] { ssap_recv_tm_data_cbk(NOX_TM_EVT_DATA_IND, &r); });
    btos_free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start();
    }
    if (size == 0) return 0;
    const uint8_t scene = data[0];
    runtime::ByteReader in(std::span<const uint8_t>(data + 1, size - 1));
    nox_test::run_on_stack([&] {
        cs_tl_t *l = make_link();
        for (uint8_t id = 0; id < (scene & 3); ++id) {
            cs_task_head_t head{};
            cs_tl_connect_init(&head, l->addr, btos_new(4), task_event, CS_PROTOCOL_SSAP);
            cs_task_t *t = cs_task_target(sizeof(cs_task_t), &head, id, task_send);
            if (t == nullptr) continue;
            list_add_tail(&l->tasks, t);
            cs_task_create_tl_connection(l);
        }
        if ((scene & 4) != 0) {
            cs_value_t v{0};
            cs_general_write_req(l, 0x0010, &v, SSAP_OP_INDICATION, CS_TRANS_INDICATION);
        }
    });
    while (in.left() > 0) {
        uint16_t n = 0;
        if (in.u16le(n)) {
            n = uint16_t(n % 1600);
        } else {
            n = uint16_t(in.left());  // a lone last byte is a frame of its own
        }
        if (n > in.left()) n = uint16_t(in.left());
        std::span<const uint8_t> bytes;
        if (!in.view(n, bytes)) break;
        if ((scene & 16) != 0 && in.left() == 0) nox_test::run_on_stack(remove_links);
        frame(bytes);
        if ((scene & 8) != 0) stack_timer_expire_all();
        nox_test::run_on_stack([] {});  // the posted dispatch and expiries have run
    }
    nox_test::run_on_stack(remove_links);
    return 0;
}
