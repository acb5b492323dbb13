// Sequences of controller packets (and of the application's requests that
// make the host send commands) through a whole SLE host, each input from a
// freshly brought-up stack, so that every finding replays from its file.
//
// Per input: the layers are initialised as nox_init does after it has opened
// the controller node, nox_enable runs (its reads answered here with a fixed
// controller), the records are fed one at a time and the scheduler is let
// run until nothing is left to do after each, and nox_cleanup takes the stack
// down again. The stack context, which a real process keeps across a disable,
// is zeroed after the cleanup, so no input sees what an earlier one left.
// There is no device node: the packets enter where the processing thread
// hands them over (hci_tl_recv_data_buff), and what the host writes reaches
// the capture below through the runtime's adapter registration.
//
// Input: byte 0 holds flags (bit 0: answer every command the host writes
// after the enable with a success, Command Complete or Command Status as the
// command awaits). Then records, each a u16 length (little-endian) and that
// many bytes, the last one cut to what is left. A record's first byte says
// what it is:
//   0xA2, 0xA3, 0xA4  a controller packet, indicator included (at most 2100
//                     bytes, as one read from the node);
//   0x01 type addr[6]             connect request
//   0x02 addr[6]                  disconnect request
//   0x03                          cancel the connect
//   0x04 handle(2) priority data  connection data to send (ACB)
//   0x05 which bytes              one of the per-link requests (kLinkRequests)
//   0x06 announce-set request     see announce_set()
//   0x07 enable(5)                announce enable; 0x08 handle: remove; 0x09: clear
//   0x0A filter policy, phys      seek parameters (3 + 6n bytes)
//   0x0B enable(2)                seek enable
//   0x0C module(2) type(2) data   general command
//   0x0D addr[6]                  set the public address
//   0x0E                          time passes: every running stack timer
//                                 expires (command time-outs and the like)
//   0x0F handle(2) state auth     the security record bound to the handle
//                                 takes the state (mod 7) and the flag of a
//                                 pairing completed on this link (bit 0)
//   0x10 keys                     key recovery: count = bytes / 26 keys
//   0x11 type addr[6]             pairing start
//   0x12 params(12)               local security parameters
//   0x13 handle(2) opcode(2) data controller data (a security PDU, 0x1812)
//   0x14 handle(2) tcid(2) data   a transmission-manager frame to send
// Other kinds are skipped. Missing bytes of a request read as zero.
// Stack timers run on a manual clock (stack_timer_set_manual): they expire
// only at a 0x0E record, never because an input took long.
//
// Oracles besides the sanitizers: every packet the host writes is well
// framed and within the controller's limits; every record handed to a module
// table or to the data receiver is read to its stated length; the cleanup
// leaves no link, security record, command, queued record or announce set.
//
// NOX_FUZZ_LOG=1 prints the host's log lines and every packet in and out on
// standard error, for reading a replay.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "fuzz_scheduler.h"
#include "fuzz_touch.h"
#include "os/bt_log.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "discovery/nox_dd.h"
#include "hci/nox_hci.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_cm_api.h"
#include "sched/fsm.h"
#include "sched/fsm_internal.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "transport/nox_adapter.h"

namespace {

bool g_verbose = false;

int log_hook(uint32_t, const char *format, ...) {
    if (!g_verbose) return 0;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 0;
}

void dump(const char *dir, const uint8_t *p, size_t n) {
    if (!g_verbose) return;
    fprintf(stderr, "%s", dir);
    for (size_t i = 0; i < n; ++i) fprintf(stderr, " %02x", p[i]);
    fprintf(stderr, "\n");
}

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "fuzz_packet_sequence: %s\n", what);
    abort();
}

using fuzz_support::touch;

// ---- the scheduler ----

// Returns once the scheduler has nothing left to run.
void settle() { fuzz_support::settle(hci_fsminst); }

template <typename Fn>
void on_scheduler(Fn fn) {
    fuzz_support::on_scheduler(hci_fsminst, fn);
}

// ---- the controller side ----

// What the controller says about itself at enable (small ACB buffers, so that
// records are cut into fragments and credits run out).
constexpr uint16_t kAcbLen = 64;
constexpr uint8_t kAcbBuffers = 4;

struct EnableAnswer {
    uint16_t opcode;
    std::vector<uint8_t> values;  // return values behind the status byte
};
const EnableAnswer kEnableAnswers[] = {
    {0x0C06, {251, 0}},                                     // maximum announce data length
    {0x0C07, {4}},                                          // announce sets
    {0x040A, {8}},                                          // accept-filter-list size
    {0x0406, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},         // public address
    {0x1C07, {0x03, 0x03, 0x07, 0x01}},                     // crypto algorithms
    {0x0402, {uint8_t(kAcbLen), 0, kAcbBuffers, 0, 0, 0}},  // buffer sizes
};

enum class Phase { kDown, kEnabling, kUp };
Phase g_phase = Phase::kDown;
bool g_answer_all = false;

// Hands one packet to the host as the processing thread does.
void deliver(const uint8_t *p, size_t n) {
    dump("C->H", p, n);
    auto *buf = static_cast<nox_hci_rx_buf_t *>(btos_new(uint32_t(sizeof(nox_hci_rx_buf_t) + (n == 0 ? 1 : n))));
    if (buf == nullptr) fail("no memory for a packet");
    if (n != 0) memcpy_s(buf->data, n, p, n);
    buf->end = uint16_t(n);
    buf->offset = 0;
    hci_tl_recv_data_buff(0, buf);
}

void deliver_event(uint16_t code, std::span<const uint8_t> params) {
    std::vector<uint8_t> pkt(5 + params.size());
    runtime::ByteWriter w(pkt);
    w.u8(SLE_PKT_EVENT);
    w.u16le(code);
    w.u16le(uint16_t(params.size()));
    w.bytes(params);
    deliver(pkt.data(), pkt.size());
}

void complete(uint16_t opcode, std::span<const uint8_t> values) {
    std::vector<uint8_t> p{uint8_t(opcode), uint8_t(opcode >> 8), 1, 0};
    p.insert(p.end(), values.begin(), values.end());
    deliver_event(0x0002, p);
}

// A success for any command: a Command Status when the command awaits an
// event of its own, else a Command Complete whose return values repeat the
// command's first parameter bytes (a connection handle, mostly).
void answer_any(uint16_t opcode, std::span<const uint8_t> params) {
    const nox_hci_cmd_t *node = nox_hci_command_find_by_op_code(opcode);
    if (node != nullptr && node->expected_event != 2) {
        const uint8_t status[4] = {uint8_t(opcode), uint8_t(opcode >> 8), 1, 0};
        deliver_event(0x0001, status);
        return;
    }
    std::vector<uint8_t> values(16, 0);
    for (size_t i = 0; i < params.size() && i < values.size(); ++i) values[i] = params[i];
    complete(opcode, values);
}

void answer(uint16_t opcode, std::span<const uint8_t> params) {
    if (g_phase == Phase::kEnabling) {
        for (const auto &a : kEnableAnswers) {
            if (a.opcode == opcode) {
                complete(opcode, a.values);
                return;
            }
        }
        fail("unexpected command during the enable");
    }
    if (g_phase == Phase::kUp && g_answer_all) answer_any(opcode, params);
}

// Every packet the host writes: framed as the node expects, within the
// controller's limits. Commands may be answered.
uint32_t capture(const uint8_t *p, uint16_t n) {
    dump("H->C", p, n);
    runtime::ByteReader r(std::span<const uint8_t>(p, n));
    uint8_t indicator = 0;
    uint16_t word = 0, len = 0;
    if (!r.u8(indicator) || !r.u16le(word) || !r.u16le(len)) fail("host wrote a packet without a header");
    if (len != r.left()) fail("host wrote a packet whose length field disagrees with its size");
    if (n > SLE_MAX_PACKET) fail("host wrote a packet longer than the node takes");
    switch (indicator) {
        case SLE_PKT_COMMAND: answer(word, std::span<const uint8_t>(p + 5, len)); break;
        case SLE_PKT_ACB:
        case SLE_PKT_ICB:
            if (len > kAcbLen) fail("host wrote a data fragment longer than the controller's buffers");
            break;
        default: fail("host wrote a packet with an unknown indicator");
    }
    return 0;
}

int no_node() { return -1; }
uint32_t no_ioctl(uint32_t, void *) { return 1; }
const bth_sle_adapter_ops_t kCapture = {no_node, no_ioctl, capture};

// ---- what the layers above hand upward: read whole ----

void read_u8(void *p) { touch(p, 1); }
void read_general(void *p) {
    if (p == nullptr) return;
    nox_general_evt_t head;
    memcpy_s(&head, sizeof head, p, sizeof head);
    touch(p, head.total_length < sizeof head ? sizeof head : head.total_length);
}
void read_adv(uint8_t, void *result) { touch(result, sizeof(nox_adv_result_t)); }
void read_scan(uint8_t, uint8_t) {}
void read_report(void *r) {
    if (r == nullptr) return;
    const auto *rep = static_cast<const nox_adv_report_info_t *>(r);
    touch(r, sizeof(nox_adv_report_info_t) + rep->data_len);
}
template <size_t N>
void read_n(void *p) {
    touch(p, N);
}
template <size_t N>
void read_const(const void *p) {
    touch(p, N);
}
void read_busy(void *p) { touch(p, sizeof(nox_tm_busy_t)); }
void idle() {}

void on_record(nox_acb_data_t *r) {
    if (r == nullptr) return;
    if (r->buf == nullptr || buff_len(r->buf) > NOX_ACB_RECORD_MAX) fail("a received record exceeds the join limit");
    touch(buff_data(r->buf), buff_len(r->buf));
    btos_free(r->buf);
    btos_free(r);
}

void register_tables() {
    const nox_manager_cbks_t mgr{read_u8, read_u8, read_general, read_u8};
    const nox_adv_cbks_t adv{read_adv};
    const nox_scan_cbks_t scan{read_scan, read_report};
    nox_cm_cbks_t cm{};
    cm.slot[NOX_CM_EVT_CONN_STATE] = read_n<sizeof(nox_conn_state_t)>;
    cm.slot[NOX_CM_EVT_CONNECT_CANCEL] = read_n<1>;
    cm.slot[NOX_CM_EVT_UPDATE_REQ] = read_n<10>;
    cm.slot[NOX_CM_EVT_UPDATE] = read_n<19>;
    cm.slot[NOX_CM_EVT_LOW_LATENCY] = read_n<11>;
    cm.slot[NOX_CM_EVT_LOW_LATENCY_PARAM] = read_n<13>;
    cm.slot[NOX_CM_EVT_RSSI] = read_n<4>;
    cm.slot[NOX_CM_EVT_REMOTE_VERSION] = read_n<17>;
    cm.slot[NOX_CM_EVT_SET_PHY] = read_n<11>;
    cm.slot[NOX_CM_EVT_ACB_EVT_PARAM] = read_n<6>;
    void (*sm[5])(const void *) = {read_const<sizeof(nox_sm_pair_status_t)>, read_const<sizeof(nox_sm_pair_status_t)>,
                                   read_const<sizeof(nox_sm_auth_result_t)>, read_const<sizeof(nox_sm_pair_status_t)>,
                                   read_const<1>};
    const void *tm[2] = {reinterpret_cast<const void *>(read_busy), reinterpret_cast<const void *>(idle)};
    if (nox_manager_reg_exter_cbks(NOX_MODULE_MANAGER, &mgr, sizeof mgr) != 0 ||
        nox_manager_reg_exter_cbks(NOX_MODULE_ADV, &adv, sizeof adv) != 0 ||
        nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, &scan, sizeof scan) != 0 ||
        nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm) != 0 ||
        nox_manager_reg_exter_cbks(NOX_MODULE_SM, sm, sizeof sm) != 0 ||
        nox_manager_reg_exter_cbks(NOX_MODULE_TM, tm, sizeof tm) != 0) {
        fail("module tables not registered");
    }
}

// ---- bringing the stack up and down ----

void start_process() {
    g_verbose = getenv("NOX_FUZZ_LOG") != nullptr;
    h_logger_register(log_hook);
    stack_timer_set_manual(1);
    init_handle();
    init_schedule();
    nox_hci_fsm_inst();
    bth_register_sle_adapter(&kCapture);
    nox_hci_reg_acb_data_handler(on_record);
}

void stack_up() {
    // nox_init without its controller node.
    nox_manager_init();
    nox_post_stack_event(nox_stack_init, nullptr);
    nox_set_sle_stack_enable(1);
    register_tables();
    g_phase = Phase::kEnabling;
    if (nox_enable() != 0) fail("enable failed");
    settle();  // the reads that follow the buffer sizes
    g_phase = Phase::kUp;
}

void stack_down() {
    settle();
    g_phase = Phase::kDown;
    nox_set_sle_stack_enable(0);
    if (nox_cleanup() != 0) fail("cleanup failed");
    settle();
    on_scheduler([] {
        nox_stack_ctx_t *c = nox_stack_ctx();
        if (c == nullptr) fail("no stack context");
        if (c->cbks.first != nullptr || c->general_procs.first != nullptr || c->adv_sets.first != nullptr)
            fail("cleanup left module tables, general commands or announce sets");
        if (c->sm_retry_timer != nullptr) fail("cleanup left the security retry timer");
        if (nox_hci_get_command_list_head() != nullptr) fail("cleanup left commands queued");
        if (nox_device_link_get_count() != 0) fail("cleanup left device links");
        if (nox_secu_mgt != nullptr || nox_trans_mgt != nullptr) fail("cleanup left a security or channel store");
        if (nox_qos_records_queued() != 0 || nox_qos_bytes_queued() != 0) fail("cleanup left records queued");
        // A fresh process starts from a zero-filled context.
        memset_s(c, sizeof *c, 0, sizeof *c);
    });
}

// ---- the application's requests ----

// Reads a request's fixed-size block; missing bytes are zero.
std::vector<uint8_t> block(runtime::ByteReader &r, size_t n) {
    std::vector<uint8_t> b(n, 0);
    const size_t take = r.left() < n ? r.left() : n;
    r.bytes(std::span<uint8_t>(b.data(), take));
    return b;
}

// A heap copy the request functions take over.
template <typename T = uint8_t>
T *heap_copy(const std::vector<uint8_t> &b) {
    void *p = btos_new(uint32_t(b.size()));
    if (p == nullptr) fail("no memory for a request");
    memcpy_s(p, b.size(), b.data(), b.size());
    return static_cast<T *>(p);
}

nox_conn_req_t *conn_req(const uint8_t type, const uint8_t addr[6]) {
    auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    if (req == nullptr) fail("no memory for a request");
    memset_s(req, sizeof *req, 0, sizeof *req);
    sle_addr_t peer{type, {}};
    memcpy_s(peer.addr, 6, addr, 6);
    memcpy_s(&req->peer, sizeof req->peer, &peer, sizeof peer);
    return req;
}

uint16_t u16_of(const std::vector<uint8_t> &b) { return uint16_t(b[0] | (b[1] << 8)); }

// The per-link requests of the connection manager, by the byte after 0x05.
void link_request(runtime::ByteReader &r) {
    uint8_t which = 0;
    r.u8(which);
    switch (which % 14) {
        case 0: nox_read_remote_rssi_request(heap_copy<uint16_t>(block(r, 2))); break;
        case 1: nox_set_phy(heap_copy(block(r, 10))); break;
        case 2: nox_set_mcs(heap_copy(block(r, 3))); break;
        case 3: nox_connection_param_update_request(heap_copy(block(r, 23))); break;
        case 4: nox_set_acb_low_latency_request(heap_copy(block(r, 12))); break;
        case 5: nox_read_remote_feature(u16_of(block(r, 2))); break;
        case 6: nox_read_remote_version(u16_of(block(r, 2))); break;
        case 7: nox_set_data_len(block(r, 4).data()); break;
        case 8: nox_cm_set_acb_evt_param(block(r, 5).data()); break;
        case 9: nox_read_low_latency_param(); break;
        case 10: nox_clear_accept_filter_list(); break;
        case 11: nox_add_device_to_accept_filter_list(heap_copy<sle_addr_t>(block(r, sizeof(sle_addr_t)))); break;
        case 12: nox_remove_device_from_accept_filter_list(heap_copy<sle_addr_t>(block(r, sizeof(sle_addr_t)))); break;
        default: nox_private_connection_param_set_request(heap_copy(block(r, 13))); break;
    }
}

// handle, mode, role, interval min(3), interval max(3), channel map, tx
// power, own address(7), peer address(7), ext(12), conn(12), u16 data
// length, u16 seek-response length, then the data and the response.
void announce_set(runtime::ByteReader &r) {
    const auto head = block(r, 3 + 3 + 3 + 1 + 1 + 7 + 7);
    const auto ext = block(r, NOX_ADV_EXT_PARAM_LEN);
    const auto conn = block(r, NOX_ADV_CONN_PARAM_LEN);
    uint16_t data_len = 0, rsp_len = 0;
    r.u16le(data_len);
    r.u16le(rsp_len);
    std::vector<uint8_t> data = block(r, data_len < r.left() ? data_len : r.left());
    std::vector<uint8_t> rsp = block(r, rsp_len < r.left() ? rsp_len : r.left());
    nox_adv_param_t p{};
    runtime::ByteReader h(head);
    h.u8(p.adv_handle);
    h.u8(p.adv_mode);
    h.u8(p.adv_gt_role);
    uint32_t interval = 0;
    h.u24le(interval);
    p.interval_min = interval;
    h.u24le(interval);
    p.interval_max = interval;
    h.u8(p.channel_map);
    uint8_t power = 0;
    h.u8(power);
    p.tx_power = int8_t(power);
    sle_addr_t own{}, peer{};
    h.u8(own.type);
    h.bytes(own.addr);
    h.u8(peer.type);
    h.bytes(peer.addr);
    p.own_addr = own;
    p.peer_addr = peer;
    p.ext_param = const_cast<uint8_t *>(ext.data());
    p.conn_param = const_cast<uint8_t *>(conn.data());
    p.adv_data_len = uint16_t(data.size());
    p.scan_rsp_data_len = uint16_t(rsp.size());
    p.adv_data = data.empty() ? nullptr : data.data();
    p.scan_rsp_data = rsp.empty() ? nullptr : rsp.data();
    nox_dd_set_advertising(&p);
}

void seek_params(runtime::ByteReader &r) {
    const auto head = block(r, 3);
    const uint8_t n = uint8_t(head[2] % 4);
    std::vector<uint8_t> b = head;
    b[2] = n;
    const auto phys = block(r, n * sizeof(nox_scan_phy_param_t));
    b.insert(b.end(), phys.begin(), phys.end());
    nox_dd_set_scanning(reinterpret_cast<const nox_scan_param_t *>(b.data()));
}

void general_command(runtime::ByteReader &r) {
    const auto head = block(r, 4);
    const size_t len = r.left();
    std::vector<uint8_t> rec(sizeof(nox_general_cmd_t) + len);
    runtime::ByteWriter w(rec);
    w.bytes(head);
    w.u16le(uint16_t(len));
    r.bytes(std::span<uint8_t>(rec.data() + sizeof(nox_general_cmd_t), len));
    nox_general_command_deliver(heap_copy<nox_general_cmd_t>(rec));
}

void send_data(runtime::ByteReader &r) {
    uint16_t handle = 0;
    uint8_t priority = 0;
    r.u16le(handle);
    r.u8(priority);
    const size_t len = r.left();
    constexpr uint16_t kHeadroom = 5;
    buff_t *b = _buff_new_s(uint16_t(len + kHeadroom), kHeadroom);
    auto *rec = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || rec == nullptr) fail("no memory for data");
    r.bytes(std::span<uint8_t>(buff_data(b), len));
    *rec = nox_acb_data_t{handle, 0, 0, priority, b};
    nox_hci_async_data_send(rec);
}

// A security PDU as controller data (0x1812), sent from the scheduler
// thread as the security manager sends it; its completion reaches
// confirmation 33.
void controller_data_core(fsm_inst_t *, uint8_t, void *record) {
    nox_tm_controller_data_send(static_cast<nox_sm_packet_t *>(record));
}

void controller_data(runtime::ByteReader &r) {
    const auto head = block(r, 4);
    const size_t len = std::min<size_t>(r.left(), 255);
    auto *rec = static_cast<nox_sm_packet_t *>(btos_new(uint32_t(sizeof(nox_sm_packet_t) + len)));
    if (rec == nullptr) fail("no memory for controller data");
    rec->conn_handle = uint16_t(head[0] | (head[1] << 8));
    rec->opcode = uint16_t(head[2] | (head[3] << 8));
    rec->payload_len = uint8_t(len);
    r.bytes(std::span<uint8_t>(rec->payload, len));
    nox_post_stack_event(controller_data_core, rec);
}

// A transmission-manager frame from this (an application) thread.
void send_frame(runtime::ByteReader &r) {
    uint16_t handle = 0, tcid = 0;
    r.u16le(handle);
    r.u16le(tcid);
    const size_t len = r.left();
    constexpr uint16_t kHeadroom = 9;
    buff_t *b = _buff_new_s(uint16_t(len + kHeadroom), kHeadroom);
    auto *rec = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || rec == nullptr) fail("no memory for a frame");
    r.bytes(std::span<uint8_t>(buff_data(b), len));
    *rec = nox_acb_data_t{handle, tcid, 0, 0, b};
    const uint32_t rc = nox_tm_data_send(rec);
    if (rc != 0 && rc != 2 && rc != 5) fail("a send returned an unknown result");
}

void request(uint8_t kind, std::span<const uint8_t> body) {
    runtime::ByteReader r(body);
    switch (kind) {
        case 0x01: {
            const auto b = block(r, 7);
            nox_connection_establish_request(conn_req(b[0], b.data() + 1));
            break;
        }
        case 0x02: nox_connection_release_request(conn_req(0, block(r, 6).data())); break;
        case 0x03: nox_connection_cancel_request(); break;
        case 0x04: send_data(r); break;
        case 0x05: link_request(r); break;
        case 0x06: announce_set(r); break;
        case 0x07: {
            const auto b = block(r, sizeof(nox_adv_enable_t));
            nox_dd_enable_advertising(reinterpret_cast<const nox_adv_enable_t *>(b.data()));
            break;
        }
        case 0x08: nox_dd_remove_advertising(block(r, 1)[0]); break;
        case 0x09: nox_dd_clear_advertising(); break;
        case 0x0A: seek_params(r); break;
        case 0x0B: {
            const auto b = block(r, sizeof(nox_scan_enable_t));
            nox_dd_enable_scanning(reinterpret_cast<const nox_scan_enable_t *>(b.data()));
            break;
        }
        case 0x0C: general_command(r); break;
        case 0x0D: nox_dd_set_public_address(block(r, 6).data()); break;
        case 0x0E: stack_timer_expire_all(); break;
        case 0x0F: {
            const auto b = block(r, 4);
            const uint16_t handle = uint16_t(b[0] | (b[1] << 8));
            on_scheduler([&] {
                if (nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(handle)) {
                    rec->status = uint8_t(b[2] % 7);
                    rec->auth_this_link = uint8_t(b[3] & 1);
                }
            });
            break;
        }
        case 0x10: {
            const size_t n = r.left() / sizeof(nox_sm_key_t);
            const auto keys = block(r, n * sizeof(nox_sm_key_t));
            nox_sm_recover_key(reinterpret_cast<const nox_sm_key_t *>(keys.data()), uint8_t(n > 255 ? 255 : n));
            break;
        }
        case 0x11: {
            const auto b = block(r, sizeof(sle_addr_t));
            nox_sm_pairing_start(reinterpret_cast<const sle_addr_t *>(b.data()));
            break;
        }
        case 0x12: {
            const auto b = block(r, sizeof(nox_sm_security_params_t));
            nox_sm_security_params_t p;
            memcpy_s(&p, sizeof p, b.data(), sizeof p);
            nox_sm_set_security_params(&p);
            break;
        }
        case 0x13: controller_data(r); break;
        case 0x14: send_frame(r); break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        started = true;
        start_process();
    }
    if (size == 0) return 0;
    g_answer_all = (data[0] & 1) != 0;
    stack_up();
    runtime::ByteReader in(std::span<const uint8_t>(data + 1, size - 1));
    uint16_t len = 0;
    while (in.u16le(len)) {
        const size_t n = len < in.left() ? len : in.left();
        std::vector<uint8_t> rec(n);
        in.bytes(rec);
        if (n == 0) continue;
        const uint8_t kind = rec[0];
        if (kind == SLE_PKT_EVENT || kind == SLE_PKT_ACB || kind == SLE_PKT_ICB) {
            deliver(rec.data(), n < SLE_MAX_PACKET ? n : SLE_MAX_PACKET);
        } else {
            request(kind, std::span<const uint8_t>(rec).subspan(1));
        }
        settle();
    }
    stack_down();
    return 0;
}
