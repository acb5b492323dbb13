// Security PDUs from a peer through the security manager's receiver, each
// input on a freshly brought-up stack (as in fuzz_packet_sequence.cpp: no
// device node, the host's packets captured and every command answered).
//
// Input: byte 0 picks the link: bit 0 the role (0 G node, 1 T node), bits
// 1-3 the record's state (mod 7), bits 4-7 its wait row (mod 27). Bits 1-3
// all set instead start the authentication: state 2 with both public keys
// set (the peer's is the curve's base point), the method from bits 4-7
// (mod 6), and the role's entry run (a T node sends its commitment). Then
// records, each a u8 length and that many bytes, the last one cut to what is
// left: {u16 opcode; u8 length byte; payload}, handed to nox_sm_data_recv on
// the scheduler thread as confirmation 34 does, in a block of exactly its
// size. Every input ends with the disconnection of the link, which releases
// the record's work values and timers; the cleanup then leaves nothing.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "access/nox_aa.h"
#include "bounds_checked.h"
#include "data/byte_io.h"
#include "fuzz_scheduler.h"
#include "hci/nox_hci.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/fsm_internal.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "sm/nox_sm.h"
#include "sm/nox_sm_auth.h"
#include "sm/nox_sm_key.h"
#include "transport/nox_adapter.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_sm_data_recv: %s\n", what);
    abort();
}

// Returns once the scheduler has nothing left to run.
void settle() { fuzz_support::settle(hci_fsminst); }

template <typename Fn>
void on_scheduler(Fn fn) {
    fuzz_support::on_scheduler(hci_fsminst, fn);
}

struct EnableAnswer {
    uint16_t opcode;
    std::vector<uint8_t> values;
};
const EnableAnswer kEnableAnswers[] = {
    {0x0C06, {251, 0}},
    {0x0C07, {4}},
    {0x040A, {8}},
    {0x0406, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
    {0x1C07, {0x03, 0x03, 0x07, 0x01}},
    {0x0402, {251, 0, 8, 0, 0, 0}},
};

bool g_enabling = false;

void deliver_event(uint16_t code, std::span<const uint8_t> params) {
    const size_t n = 5 + params.size();
    auto *buf = static_cast<nox_hci_rx_buf_t *>(btos_new(uint32_t(sizeof(nox_hci_rx_buf_t) + n)));
    if (buf == nullptr) fail("no memory for a packet");
    runtime::ByteWriter w(std::span<uint8_t>(buf->data, n));
    w.u8(SLE_PKT_EVENT);
    w.u16le(code);
    w.u16le(uint16_t(params.size()));
    w.bytes(params);
    buf->end = uint16_t(n);
    buf->offset = 0;
    hci_tl_recv_data_buff(0, buf);
}

void complete(uint16_t opcode, std::span<const uint8_t> values) {
    std::vector<uint8_t> p{uint8_t(opcode), uint8_t(opcode >> 8), 1, 0};
    p.insert(p.end(), values.begin(), values.end());
    deliver_event(0x0002, p);
}

// Every command the host writes is answered with a success.
uint32_t capture(const uint8_t *p, uint16_t n) {
    runtime::ByteReader r(std::span<const uint8_t>(p, n));
    uint8_t indicator = 0;
    uint16_t word = 0, len = 0;
    if (!r.u8(indicator) || !r.u16le(word) || !r.u16le(len) || len != r.left()) fail("host wrote a bad packet");
    if (indicator != SLE_PKT_COMMAND) return 0;
    if (g_enabling) {
        for (const auto &a : kEnableAnswers)
            if (a.opcode == word) return complete(word, a.values), 0;
        fail("unexpected command during the enable");
    }
    const nox_hci_cmd_t *node = nox_hci_command_find_by_op_code(word);
    if (node != nullptr && node->expected_event != 2) {
        const uint8_t status[4] = {uint8_t(word), uint8_t(word >> 8), 1, 0};
        deliver_event(0x0001, status);
        return 0;
    }
    std::vector<uint8_t> values(16, 0);
    for (size_t i = 0; i < len && i < values.size(); ++i) values[i] = p[5 + i];
    complete(word, values);
    return 0;
}

int no_node() { return -1; }
uint32_t no_ioctl(uint32_t, void *) { return 1; }
const bth_sle_adapter_ops_t kCapture = {no_node, no_ioctl, capture};

volatile uint8_t g_sink;
template <size_t N>
void read_const(const void *p) {
    uint8_t x = 0;
    for (size_t i = 0; i < N; ++i) x ^= static_cast<const uint8_t *>(p)[i];
    g_sink = x;
}

void stack_up() {
    nox_manager_init();
    nox_post_stack_event(nox_stack_init, nullptr);
    nox_set_sle_stack_enable(1);
    void (*sm[5])(const void *) = {read_const<sizeof(nox_sm_pair_status_t)>, read_const<sizeof(nox_sm_pair_status_t)>,
                                   read_const<sizeof(nox_sm_auth_result_t)>, read_const<sizeof(nox_sm_pair_status_t)>,
                                   read_const<1>};
    if (nox_manager_reg_exter_cbks(NOX_MODULE_SM, sm, sizeof sm) != 0) fail("no module-5 table");
    g_enabling = true;
    if (nox_enable() != 0) fail("enable failed");
    settle();
    g_enabling = false;
}

void stack_down() {
    settle();
    nox_set_sle_stack_enable(0);
    if (nox_cleanup() != 0) fail("cleanup failed");
    settle();
    on_scheduler([] {
        nox_stack_ctx_t *c = nox_stack_ctx();
        if (c == nullptr) fail("no stack context");
        if (c->sm_retry_timer != nullptr) fail("cleanup left the security retry timer");
        if (nox_device_link_get_count() != 0) fail("cleanup left device links");
        if (nox_secu_mgt != nullptr) fail("cleanup left the security store");
        memset_s(c, sizeof *c, 0, sizeof *c);
    });
}

constexpr uint16_t kHandle = 0x0005;
constexpr uint8_t kAuthSetUp = 7;  // bits 1-3 of byte 0
// The curve's base point, x then y, least significant byte first: a valid
// peer key.
constexpr uint8_t kBasePoint[64] = {
    0x96, 0xC2, 0x98, 0xD8, 0x45, 0x39, 0xA1, 0xF4, 0xA0, 0x33, 0xEB, 0x2D, 0x81, 0x7D, 0x03, 0x77,
    0xF2, 0x40, 0xA4, 0x63, 0xE5, 0xE6, 0xBC, 0xF8, 0x47, 0x42, 0x2C, 0xE1, 0xF2, 0xD1, 0x17, 0x6B,
    0xF5, 0x51, 0xBF, 0x37, 0x68, 0x40, 0xB6, 0xCB, 0xCE, 0x5E, 0x31, 0x6B, 0x57, 0x33, 0xCE, 0x2B,
    0x16, 0x9E, 0x0F, 0x7C, 0x4A, 0xEB, 0xE7, 0x8E, 0x9B, 0x7F, 0x1A, 0xFE, 0xE2, 0x42, 0xE3, 0x4F};
const uint8_t kPeer[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_handle();
        init_schedule();
        nox_hci_fsm_inst();
        bth_register_sle_adapter(&kCapture);
    }
    if (size == 0) return 0;
    stack_up();
    const uint8_t first = data[0];
    on_scheduler([&] {
        nox_device_link_t *link = nox_device_link_add(kPeer);
        if (link == nullptr) fail("no device link");
        link->conn_handle = kHandle;
        link->role = first & 1;
        link->status = NOX_LINK_CONNECTED;
        memcpy_s(link->peer_addr.addr, 6, kPeer, 6);
        nox_sm_link_init(link);
        nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(kHandle);
        if (rec == nullptr) fail("no security record");
        if (((first >> 1) & 7) == kAuthSetUp) {
            // As the pairing phase leaves a record: both keys, state 2.
            nox_sm_generate_pub_pri_keys(rec);
            nox_sm_node_t &peer = link->role != 0 ? rec->gnode : rec->tnode;
            memcpy_s(peer.public_key, sizeof peer.public_key, kBasePoint, sizeof kBasePoint);
            rec->method = uint8_t((first >> 4) % 6);
            rec->status = NOX_SM_STATE_AUTH;
            if (link->role != 0)
                nox_sm_authentication_start_t_node(rec);
            else
                nox_sm_authentication_start_g_node(rec);
            return;
        }
        rec->status = uint8_t(((first >> 1) & 7) % 7);
        rec->wait = uint8_t((first >> 4) % 27);
    });
    runtime::ByteReader in(std::span<const uint8_t>(data + 1, size - 1));
    uint8_t len = 0;
    while (in.u8(len)) {
        const size_t n = len < in.left() ? len : in.left();
        // The packet as confirmation 34 hands it on: the handle, then the
        // record, in a block of exactly its size. The adapter lets through
        // only a length byte that the event covers; so does this harness.
        std::vector<uint8_t> pkt(2 + n);
        pkt[0] = uint8_t(kHandle);
        pkt[1] = uint8_t(kHandle >> 8);
        in.bytes(std::span<uint8_t>(pkt).subspan(2));
        if (pkt.size() < NOX_SM_PACKET_HEAD || size_t(pkt[4]) + NOX_SM_PACKET_HEAD > pkt.size()) continue;
        pkt.resize(size_t(pkt[4]) + NOX_SM_PACKET_HEAD);
        on_scheduler([&] { nox_sm_data_recv(0, reinterpret_cast<const nox_sm_packet_t *>(pkt.data())); });
        settle();
    }
    // The peer goes: link release, then the link itself.
    const uint8_t gone[4] = {0, uint8_t(kHandle), uint8_t(kHandle >> 8), 0x13};
    deliver_event(0x0005, gone);
    settle();
    on_scheduler([] {
        if (const nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(kPeer)) {
            if (rec->device_link != nullptr) fail("the record is still bound after the disconnection");
            if (rec->timer != nullptr) fail("the link timer outlived the link");
            if (rec->gnode.work || rec->gnode.confirm || rec->tnode.work || rec->tnode.confirm)
                fail("work values outlived the link");
        }
    });
    stack_down();
    return 0;
}
