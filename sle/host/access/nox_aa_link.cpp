// Access adapter, link part: the commands of the connection manager and the
// connection-manager event table, whose handlers update the device links and
// raise the connection manager's confirmations.
#include "access/nox_aa_link.h"

#include <array>
#include <atomic>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "access/nox_aa.h"
#include "hci/nox_hci_data.h"
#include "hci/nox_hci_events.h"

namespace {

std::atomic<const nox_aa_link_upper_t *> g_link_upper{nullptr};

std::span<const uint8_t> params_of(const nox_hci_evt_arg_t *a) {
    if (a == nullptr || a->params == nullptr) return {};
    return {static_cast<const uint8_t *>(a->params), nox_hci_evt_arg_len(a)};
}

// The requests the connection manager hands in are byte blocks (copies the
// service API made); their fields are read through the reader too.
struct UpdateReq {  // 23 bytes
    uint8_t version = 0;
    uint16_t local_index = 0;
    uint8_t peer_type = 0;
    std::array<uint8_t, 6> peer{};
    std::span<const uint8_t> param_set;
};
bool read_update_req(const uint8_t *req, UpdateReq &u) {
    runtime::ByteReader r(std::span<const uint8_t>(req, 23));
    return r.u8(u.version) && r.u16le(u.local_index) && r.u8(u.peer_type) && r.bytes(u.peer) &&
           r.view(sle::hci::kConnParamSetLen, u.param_set);
}

struct LowLatencyReq {              // 12 bytes
    std::span<const uint8_t> head;  // enable, HCI data flag, 2 bytes: sent as they are
    uint8_t enable = 0;
    uint16_t data_flag = 0;
    std::array<uint8_t, 6> peer{};
};
bool read_low_latency_req(const uint8_t *req, LowLatencyReq &l) {
    runtime::ByteReader r(std::span<const uint8_t>(req, 12));
    runtime::ByteReader head(std::span<const uint8_t>(req, 5));
    uint8_t peer_type = 0;
    return r.view(5, l.head) && head.u8(l.enable) && head.u16le(l.data_flag) && r.u8(peer_type) && r.bytes(l.peer);
}

uint16_t u16_at(const uint8_t *p, size_t offset) {
    uint16_t v = 0;
    runtime::ByteReader r(std::span<const uint8_t>(p + offset, 2));
    r.u16le(v);
    return v;
}

// The create connection under way timed out (the HCI layer then cancels it):
// whatever ends the attempt afterwards, its failure is the time-out.
// Scheduler thread only.
bool g_connect_timed_out = false;

// The status a failed attempt reports: 13 after a time-out, else the
// controller's own (0 for a failed connection event, as before).
uint8_t attempt_status(uint16_t controller_status) {
    if (g_connect_timed_out) return NOX_CMD_STATUS_TIMEOUT;
    return controller_status <= 0xFF ? uint8_t(controller_status) : uint8_t(0xFF);
}

// Reports confirmation 10 for the link of the block's peer.
void establish_response(const uint8_t peer[6], uintptr_t tag, uint8_t status) {
    nox_device_link_t *link = nox_link_by_rmt_addr(peer);
    if (link == nullptr) {
        BT_LOGE("nox access link establish response link not found\n");
        return;
    }
    nox_access_link_status_report(tag, NOX_CFM_CONNECT_CREATE, link, sizeof *link, status);
}

// Fails the link that is connecting: confirmation 10 with the link in state 2
// and the status of the failure.
void fail_connecting_link(uintptr_t tag, uint8_t status) {
    nox_device_link_t *link = nox_link_by_status(NOX_LINK_CONNECTING);
    if (link == nullptr) return;
    link->status = NOX_LINK_DISCONNECTED;
    g_connect_timed_out = false;
    nox_access_link_status_report(tag, NOX_CFM_CONNECT_CREATE, link, sizeof *link, status);
}

// A link that is not connecting holds the handle (connected, or released
// and awaiting its disconnection).
bool handle_in_use(uint16_t handle) {
    auto live_on = [](const nox_device_link_t *l, const void *h) -> int {
        return l->status != NOX_LINK_CONNECTING && l->conn_handle == *static_cast<const uint16_t *>(h);
    };
    return nox_link_find(live_on, &handle) != nullptr;
}

// A dropped connection event may have completed our create connection for
// that peer: its attempt then ends here, or the connecting link would block
// every later connect.
void end_attempt_for(const uint8_t peer[6], uintptr_t tag) {
    nox_device_link_t *link = nox_link_by_rmt_addr(peer);
    if (link == nullptr || link->status != NOX_LINK_CONNECTING) return;
    link->status = NOX_LINK_DISCONNECTED;
    g_connect_timed_out = false;
    nox_access_link_status_report(tag, NOX_CFM_CONNECT_CREATE, link, sizeof *link, 0);
}

// Confirmation 18 {status, handle, rssi} for a link that still exists.
void report_rssi(uint16_t handle, uint8_t status, uint8_t rssi) {
    if (nox_link_by_handle(handle) == nullptr) {
        BT_LOGE("nox cm read remote rssi link not found failed\n");
        return;
    }
    uint8_t block[4];
    runtime::ByteWriter w(block);
    w.u8(status);
    w.u16le(handle);
    w.u8(rssi);
    nox_access_link_status_report(0, NOX_CFM_READ_REMOTE_RSSI, block, sizeof block, status);
}

const nox_hci_evt_cbk_t g_nox_cm_cbk[] = {
    {NOX_EVT_DATA_LEN_CHANGE, nox_cm_data_length_change_cbk},
    {NOX_EVT_CONNECTION, nox_cm_connection_cbk},
    {NOX_EVT_DISCONNECTION, nox_cm_disconnection_cbk},
    {NOX_EVT_REMOTE_FEATURES, nox_cm_read_remote_features_cbk},
    {NOX_EVT_REMOTE_VERSION, nox_cm_read_remote_version_cbk},
    {NOX_EVT_CONNECTION_UPDATE, nox_cm_connection_update_cbk},
    {NOX_EVT_UPDATE_REQUEST, nox_cm_connection_update_replay_cbk},
    {NOX_EVT_LOW_LATENCY, nox_cm_low_latency_replay_cbk},
    {NOX_OP_READ_REMOTE_RSSI, nox_cm_read_remote_rssi_cbk},
    {NOX_EVT_SET_PHY, nox_aa_set_phy_cbk},
    {NOX_EVT_ACB_EVT_PARAM, nox_cm_set_acb_evt_param_cbk},
    {NOX_HCI_OPCODE_ERROR, nox_cm_command_error_cbk},
    {NOX_OP_CREATE_CONNECTION_CANCEL, nox_cm_own_cancel_cbk},
};

}  // namespace

extern "C" {

void nox_aa_link_reg_upper(const nox_aa_link_upper_t *upper) { g_link_upper.store(upper, std::memory_order_release); }

uint32_t version_local_index_pack(uint8_t version, uint16_t local_index) {
    return uint32_t(version) | (uint32_t(local_index) << 16);
}
uint8_t version_unpack(uintptr_t word) { return uint8_t(word & 0xFF); }
uint16_t local_index_unpack(uintptr_t word) { return uint16_t((word >> 16) & 0xFFFF); }

uint32_t nox_access_link_establish_request(const nox_link_establish_req_t *req) {
    if (req == nullptr) return NOX_ERR_FAIL;
    // A caller's parameter block has no defined mapping onto the command:
    // create connection always goes out with the default block.
    uint8_t p[NOX_HCI_CONNECT_PARAM_LEN] = {};
    const nox_aa_link_upper_t *up = g_link_upper.load(std::memory_order_acquire);
    const uint8_t *defaults = up != nullptr ? up->connect_param() : nullptr;
    if (defaults == nullptr || memcpy_s(p, sizeof p, defaults, NOX_HCI_CONNECT_PARAM_LEN) != 0) {
        BT_LOGE("nox access link establish request memcpy hci connect param failed\n");
        return NOX_ERR_FAIL;
    }
    sle_addr_t peer{};
    memcpy_s(&peer, sizeof peer, &req->peer, sizeof req->peer);
    if (memcpy_s(p + 3, 6, peer.addr, 6) != 0) {
        BT_LOGE("nox access link establish request addr memcpy failed\n");
        return NOX_ERR_FAIL;
    }
    p[2] = peer.type;
    g_connect_timed_out = false;
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT_OWN(NOX_OP_CREATE_CONNECTION), NOX_CFM_NONE, p, sizeof p,
                     version_local_index_pack(req->version, req->local_index));
    return NOX_OK;
}

uint32_t nox_access_link_establish_cancel(void) {
    nox_aa_queue_cmd(NOX_OP_CREATE_CONNECTION_CANCEL, NOX_CFM_CONNECT_CANCEL, nullptr, 0, 0);
    return NOX_OK;
}

uint32_t nox_access_link_release_request(const nox_link_release_t *block) {
    if (block == nullptr) return NOX_ERR_FAIL;
    uint8_t p[3];
    runtime::ByteWriter w(p);
    w.u16le(block->conn_handle);
    w.u8(0x10);  // reason: the user ended the connection
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT(NOX_OP_DISCONNECT, NOX_EVT_DISCONNECTION), NOX_CFM_NONE, p, sizeof p,
                     version_local_index_pack(block->version, block->local_index));
    return NOX_OK;
}

void nox_access_link_connect_param_update(const uint8_t req[23]) {
    UpdateReq u;
    if (req == nullptr || !read_update_req(req, u)) return;
    nox_device_link_t *link = nox_link_by_rmt_addr(u.peer.data());
    if (link == nullptr) {
        BT_LOGE("[nox access link connect param update] not found link on addr:0x%02x:**:**:**:%02x:%02x\n", u.peer[0],
                u.peer[4], u.peer[5]);
        return;
    }
    uint8_t p[2 + sle::hci::kConnParamSetLen];
    runtime::ByteWriter w(p);
    w.u16le(link->conn_handle);
    w.bytes(u.param_set);
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT_OWN(NOX_OP_CONNECTION_UPDATE), NOX_CFM_NONE, p, sizeof p,
                     version_local_index_pack(u.version, u.local_index));
}

void nox_access_set_acb_low_latency(const uint8_t req[12]) {
    LowLatencyReq l;
    if (req == nullptr || !read_low_latency_req(req, l)) return;
    nox_device_link_t *link = nox_link_by_rmt_addr(l.peer.data());
    if (link == nullptr) {
        BT_LOGE("[nox access link set low latency] not found link on addr:0x%02x:**:**:**:%02x:%02x\n", l.peer[0],
                l.peer[4], l.peer[5]);
        return;
    }
    BT_LOGI("nox access link set low latency:conn_hdl:0x%02x, enable:%02x, hci_data_flag:%02x\n", link->conn_handle,
            l.enable, l.data_flag);
    uint8_t p[7];
    runtime::ByteWriter w(p);
    w.u16le(link->conn_handle);
    w.bytes(l.head);
    // The callback argument keeps the enable byte asked for: an error
    // completion carries no event, and its report still says what failed.
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT(NOX_OP_SET_LOW_LATENCY, NOX_EVT_LOW_LATENCY), NOX_CFM_NONE, p, sizeof p, l.enable);
}

void nox_access_read_low_latency_param(void) {
    nox_aa_queue_cmd(NOX_OP_READ_LOW_LATENCY_PARAM, NOX_CFM_READ_LOW_LATENCY_PARAM, nullptr, 0, 0);
}

void nox_access_read_remote_rssi(const uint8_t req[2]) {
    if (req == nullptr) return;
    const uint16_t handle = u16_at(req, 0);
    nox_device_link_t *link = nox_link_by_handle(handle);
    if (link == nullptr) {
        BT_LOGE("[nox access link read remote rssi] not found link on co handle:0x%02x\n", handle);
        return;
    }
    BT_LOGD("nox access link read remote rssi:conn_hdl:0x%02x\n", handle);
    uint8_t p[2];
    runtime::ByteWriter(p).u16le(link->conn_handle);
    nox_aa_queue_cmd(NOX_OP_READ_REMOTE_RSSI, NOX_CFM_NONE, p, sizeof p, link->conn_handle);
}

void nox_access_read_accept_filter_list_size(void) {
    BT_LOGI("read access filter list size\n");
    nox_aa_queue_cmd(NOX_OP_READ_AFL_SIZE, NOX_CFM_READ_AFL_SIZE, nullptr, 0, 0);
}

void nox_access_clear_accept_filter_list(void) {
    BT_LOGI("clear access filter list\n");
    nox_aa_queue_cmd(NOX_OP_CLEAR_AFL, NOX_CFM_CLEAR_AFL, nullptr, 0, 0);
}

void nox_access_add_device_to_accept_filter_list(const sle_addr_t *entry) {
    if (entry == nullptr) return;
    uint8_t a[6];
    memcpy_s(a, sizeof a, entry->addr, 6);
    BT_LOGI("add device to access filter list, addr: %02x:**:**:**:%02x:%02x\n", a[0], a[4], a[5]);
    nox_aa_queue_cmd(NOX_OP_ADD_AFL, NOX_CFM_ADD_AFL, a, sizeof a, 0);
}

void nox_access_remove_device_from_accept_filter_list(const sle_addr_t *entry) {
    if (entry == nullptr) return;
    uint8_t a[6];
    memcpy_s(a, sizeof a, entry->addr, 6);
    nox_aa_queue_cmd(NOX_OP_REMOVE_AFL, NOX_CFM_REMOVE_AFL, a, sizeof a, 0);
}

void nox_access_set_phy(const uint8_t req[10]) {
    if (req != nullptr) nox_aa_queue_cmd(NOX_OPIDX_AWAIT_OWN(NOX_OP_SET_PHY), NOX_CFM_NONE, req, 10, 0);
}

void nox_access_set_mcs(const uint8_t req[3]) {
    if (req != nullptr) nox_aa_queue_cmd(NOX_OP_SET_MCS, NOX_CFM_NONE, req, 3, 0);
}

void nox_aa_set_acb_evt_param(const uint8_t req[5]) {
    if (req != nullptr) nox_aa_queue_cmd(NOX_OPIDX_AWAIT_OWN(NOX_OP_SET_ACB_EVT_PARAM), NOX_CFM_NONE, req, 5, 0);
}

void nox_aa_cmd_set_data_len(const uint8_t req[4]) {
    if (req == nullptr) return;
    BT_LOGI("nox set data len, lcid: 0x%04x, tx octets: 0x%x\n", u16_at(req, 0), u16_at(req, 2));
    nox_aa_queue_cmd(NOX_OP_SET_DATA_LEN, NOX_CFM_SET_DATA_LEN, req, 4, 0);
}

uint32_t nox_access_link_status_report(uintptr_t arg, uint8_t cfm_type, const void *params, uint16_t length,
                                       uint8_t status) {
    BT_LOGD("nox access link status report in\n");
    const nox_aa_cfm_t cfm{0, status, arg, length, static_cast<const uint8_t *>(params)};
    nox_aa_get_cfm_cbk_proc(cfm_type, &cfm);
    return NOX_OK;
}

void nox_cm_reg_cbk(void) { nox_aa_reg_hci_cbks(g_nox_cm_cbk, uint32_t(std::size(g_nox_cm_cbk))); }

void nox_cm_unreg_cbk(void) { nox_aa_unreg_hci_cbks(g_nox_cm_cbk); }

// One treatment for a connection whose end the controller has not reported
// and never will to this link: the layers above end it as at its
// disconnection, through the confirmation they registered for that
// (logical link and channels, security record, SSAP link with its
// transaction and queued work, the application's state 2), which also
// removes the device link.
void nox_access_link_end_connection(nox_device_link_t *link) {
    if (link == nullptr) return;
    link->status = NOX_LINK_DISCONNECTED;
    nox_access_link_status_report(0, NOX_CFM_DISCONNECT, link, sizeof *link, NOX_DISC_REASON_HOST_ENDED);
}

void nox_cm_connection_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;  // create connection fails through the command-error row
    sle::hci::Connection ev;
    if (!sle::hci::decode_params(params_of(a), ev)) {
        BT_LOGE("nox cm connection cbk event too short\n");
        return;
    }
    const uint8_t status = ev.status, role = ev.role;
    const std::array<uint8_t, 6> &addr = ev.peer;
    nox_device_link_t *link = nullptr;
    if (status == 0) {
        if (handle_in_use(ev.handle)) {
            // A controller never hands out a live handle twice: a second link
            // on it would make every look-up by handle find the wrong one.
            BT_LOGE("nox cm connection cbk handle 0x%x in use, dropped\n", ev.handle);
            end_attempt_for(addr.data(), a->arg);
            return;
        }
        link = nox_link_by_rmt_addr(addr.data());
        if (link != nullptr && link->conn_handle != 0xFFFF) {
            // The peer is back on a new handle while its earlier connection
            // is still bound (up, or its disconnect not yet complete): that
            // connection is gone. It ends in every layer (what was queued
            // for it goes with its device link) before the new one is bound.
            BT_LOGW("nox cm connection cbk peer back on handle 0x%x, earlier handle 0x%x ended\n", ev.handle,
                    link->conn_handle);
            nox_access_link_end_connection(link);
            link = nox_link_by_rmt_addr(addr.data());
        }
        if (link == nullptr) link = nox_link_add(addr.data());
    } else {
        link = nox_link_by_status(NOX_LINK_CONNECTING);
        if (link == nullptr) {
            // A late failure after the attempt already ended: nothing to fail.
            BT_LOGE("nox cm connection cbk failed event 0x%x without connecting link\n", status);
            return;
        }
    }
    if (link == nullptr) {
        BT_LOGE("nox cm connection cbk link create failed\n");
        return;
    }
    link->peer_addr.type = ev.peer_type;
    if (role == 1) {
        const nox_aa_link_upper_t *up = g_link_upper.load(std::memory_order_acquire);
        const uint8_t *own = up != nullptr ? up->own_adv_addr() : nullptr;
        if (own != nullptr) memcpy_s(link->local_addr.addr, 6, own, 6);
    }
    if (status == 0) {
        link->status = NOX_LINK_CONNECTED;
        link->conn_handle = ev.handle;
        link->role = role;
        link->interval = ev.interval;
        link->supervision_timeout = ev.supervision_timeout;
        link->conn_byte29 = ev.tail;
        link->rx_boundary_flag = 0;
    } else {
        link->status = NOX_LINK_DISCONNECTED;
    }
    const uint8_t result = status == 0 ? 0 : attempt_status(0);
    if (status != 0) g_connect_timed_out = false;
    uint8_t peer[6];
    memcpy_s(peer, sizeof peer, link->peer_addr.addr, 6);
    establish_response(peer, a->arg, result);
}

void nox_cm_disconnection_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    const auto p = params_of(a);
    if (nox_hci_evt_is_error(a)) {
        // A refused or timed-out disconnect: the record is {u16 status; u16
        // opcode; u16 handle}. The link stays up, as the application knows it.
        sle::hci::ErrorRecord rec;
        if (!sle::hci::decode_params(p, rec)) return;
        nox_device_link_t *link = nox_link_by_handle(rec.handle);
        BT_LOGE("nox disconnect failed, handle: 0x%x, status: 0x%x\n", rec.handle, rec.status);
        if (link != nullptr && link->status == NOX_LINK_DISCONNECTED) link->status = NOX_LINK_CONNECTED;
        return;
    }
    sle::hci::Disconnection ev;
    if (!sle::hci::decode_params(p, ev)) return;
    nox_device_link_t *link = nox_link_by_handle(ev.handle);
    if (link == nullptr) {
        BT_LOGE("nox access link release response link release failed\n");
        return;
    }
    link->status = NOX_LINK_DISCONNECTED;
    nox_access_link_status_report(a->arg, NOX_CFM_DISCONNECT, link, sizeof *link, ev.reason);
}

void nox_cm_connection_update_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    sle::hci::ConnectionUpdate ev;
    if (!sle::hci::decode_params(params_of(a), ev)) return;
    const uint16_t handle = ev.handle, interval = ev.interval, timeout = ev.supervision_timeout;
    nox_device_link_t *link = nox_link_by_handle(handle);
    if (link == nullptr) {
        BT_LOGE("nox cm connection update failed\n");
        return;
    }
    link->interval = interval;
    link->supervision_timeout = timeout;
    uint8_t block[sizeof(nox_link_rsp_t)];
    runtime::ByteWriter w(block);
    w.u8(version_unpack(a->arg));
    w.u16le(local_index_unpack(a->arg));
    w.u8(link->peer_addr.type);
    w.bytes(std::span<const uint8_t>(link->peer_addr.addr, 6));
    w.u8(ev.status);
    w.u16le(handle);
    w.u16le(interval);
    w.u16le(ev.latency);
    w.u16le(timeout);
    nox_access_link_status_report(a->arg, NOX_CFM_CONNECT_UPDATE, block, sizeof block, 0);
}

void nox_cm_connection_update_replay_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    sle::hci::UpdateRequest ev;
    if (!sle::hci::decode_params(params_of(a), ev)) {
        BT_LOGE("nox cm connection update request too short\n");
        return;
    }
    if (nox_link_by_handle(ev.handle) == nullptr) {
        BT_LOGE("nox cm connection update failed\n");
        return;
    }
    uint8_t reply[3 + sle::hci::kConnParamSetLen];
    runtime::ByteWriter w(reply);
    w.u16le(ev.handle);
    w.u8(0);
    w.bytes(ev.param_set);
    nox_access_link_status_report(0, NOX_CFM_UPDATE_REQUEST, reply, sizeof reply, 0);
    // The host accepts what the peer proposed.
    nox_aa_queue_cmd(NOX_OP_UPDATE_REPLY, NOX_CFM_NONE, reply, sizeof reply, 0);
}

void nox_cm_data_length_change_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    sle::hci::DataLenChange ev;
    if (!sle::hci::decode_params(params_of(a), ev)) return;
    const uint16_t handle = ev.handle, tx = ev.tx_octets, rx = ev.rx_octets;
    nox_device_link_t *link = nox_link_by_handle(handle);
    if (link == nullptr) {
        BT_LOGE("nox cm data length change cbk link not found failed\n");
        return;
    }
    link->tx_octets = tx;
    link->rx_octets = rx;
    BT_LOGI("nox data length change, tx: 0x%x, rx: 0x%x.\n", tx, rx);
    uint8_t block[6];
    runtime::ByteWriter w(block);
    w.u16le(handle);
    w.u16le(tx);
    w.u16le(rx);
    nox_access_link_status_report(0, NOX_CFM_DATA_LEN_CHANGE, block, sizeof block, 0);
}

void nox_cm_low_latency_replay_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    uint16_t handle = 0;
    uint8_t status = 0, enable = 0, last = 0;
    if (nox_hci_evt_is_error(a)) {
        // Refused or timed out: the record is {u16 status; u16 opcode; u16
        // handle}, never event parameters. The caller still hears the
        // failure, with the enable byte it asked for.
        sle::hci::ErrorRecord rec;
        if (!sle::hci::decode_params(params_of(a), rec)) {
            BT_LOGE("nox cm low latency error record too short\n");
            return;
        }
        BT_LOGE("nox cm low latency set failed, status: 0x%x\n", rec.status);
        handle = rec.handle;
        status = rec.status != 0 && rec.status <= 0xFF ? uint8_t(rec.status) : uint8_t(0xFF);
        enable = uint8_t(a->arg);
    } else {
        sle::hci::LowLatency ev;
        if (!sle::hci::decode_params(params_of(a), ev)) {
            BT_LOGE("nox cm low latency event too short\n");
            return;
        }
        handle = ev.handle;
        status = ev.status;
        enable = ev.enable;
        last = ev.last;
        if (status != 0) BT_LOGE("nox cm low latency set failed\n");
    }
    nox_device_link_t *link = nox_link_by_handle(handle);
    if (link == nullptr) {
        BT_LOGE("nox cm low latency link not found failed\n");
        return;
    }
    uint8_t block[13];
    runtime::ByteWriter w(block);
    w.u8(status);
    w.u8(enable);
    w.u16le(handle);
    w.u8(link->role);
    w.u8(last);
    if (!w.u8(link->peer_addr.type) || !w.bytes(std::span<const uint8_t>(link->peer_addr.addr, 6))) {
        BT_LOGE("nox cm low latency memcpy failed\n");
        return;
    }
    BT_LOGI("nox access low latency report in\n");
    nox_access_link_status_report(0, NOX_CFM_LOW_LATENCY, block, sizeof block, status);
}

void nox_cm_read_remote_rssi_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    runtime::ByteReader r(params_of(a));
    sle::hci::CommandHead head;
    if (!sle::hci::decode(r, head)) {
        BT_LOGE("nox cm read remote rssi complete too short\n");
        return;
    }
    sle::hci::RssiReturn rv;
    if (!sle::hci::decode(r, rv)) {
        // A refusal without return values still names the link: the
        // command's callback argument is its handle. (A success always has
        // them: a shorter one never completes the command.)
        if (head.status == 0) {
            BT_LOGE("nox cm read remote rssi complete too short\n");
            return;
        }
        BT_LOGE("nox cm read remote rssi failed, status: 0x%x\n", head.status);
        report_rssi(uint16_t(a->arg), head.status, 0);
        return;
    }
    if (head.status != 0) BT_LOGE("nox cm read remote rssi failed\n");
    report_rssi(rv.handle, head.status, rv.rssi);
}

void nox_cm_read_remote_features_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    const auto p = params_of(a);
    sle::hci::RemoteFeatures ev;
    if (!sle::hci::decode_params(p, ev)) return;
    if (ev.status != 0) BT_LOGE("nox read remote features fail, status: 0x%x.\n", ev.status);
    BT_LOGI("nox read remote features complete.\n");
    nox_access_link_status_report(0, NOX_CFM_READ_REMOTE_FEATURES, p.data(),
                                  sle::hci::min_params<sle::hci::RemoteFeatures>(), 0);
}

void nox_cm_read_remote_version_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    const auto p = params_of(a);
    sle::hci::RemoteVersion ev;
    if (!sle::hci::decode_params(p, ev)) return;
    if (ev.status != 0) BT_LOGE("nox read remote version fail, status: 0x%x.\n", ev.status);
    BT_LOGI("nox read remote version complete.\n");
    nox_access_link_status_report(0, NOX_CFM_READ_REMOTE_VERSION, p.data(),
                                  sle::hci::min_params<sle::hci::RemoteVersion>(), 0);
}

void nox_aa_set_phy_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    BT_LOGI("[NOX AA] set phy cbk in, op_ev: 0x%04x.\n", a != nullptr ? unsigned(a->op_ev & 0xFFFF) : 0u);
    const auto p = params_of(a);
    sle::hci::SetPhy ev;
    if (nox_hci_evt_is_error(a) || !sle::hci::decode_params(p, ev)) {
        BT_LOGE("[NOX AA] set phy cbk par null error.\n");
        return;
    }
    nox_access_link_status_report(0, NOX_CFM_SET_PHY, p.data(), sle::hci::min_params<sle::hci::SetPhy>(), 0);
}

void nox_cm_set_acb_evt_param_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    const auto p = params_of(a);
    sle::hci::AcbEvtParam ev;
    if (nox_hci_evt_is_error(a) || !sle::hci::decode_params(p, ev)) {
        BT_LOGE("[nox cm_set_acb_evt_param_cbk]arg null err\n");
        return;
    }
    nox_access_link_status_report(0, NOX_CFM_SET_ACB_EVT_PARAM, p.data(), sle::hci::min_params<sle::hci::AcbEvtParam>(),
                                  0);
}

// A refused create connection ends the attempt at once: the connecting link
// fails, so the next connect is not refused as "existing device is
// connecting". A time-out instead goes through the cancel the HCI layer
// sends; when that cancel fails (it reaches this row only then), nothing
// else will end the attempt.
void nox_cm_command_error_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    sle::hci::ErrorRecord rec;
    if (!sle::hci::decode_params(params_of(a), rec)) return;
    const uint16_t status = rec.status, opcode = rec.opcode;
    if (opcode == NOX_OP_CREATE_CONNECTION_CANCEL) {
        BT_LOGE("nox create connection cancel failed, status: 0x%x\n", status);
        fail_connecting_link(a->arg, attempt_status(status));
        return;
    }
    if (opcode == NOX_OP_READ_REMOTE_RSSI) {
        BT_LOGE("nox cm read remote rssi failed, status: 0x%x\n", status);
        report_rssi(uint16_t(a->arg), status != 0 && status <= 0xFF ? uint8_t(status) : uint8_t(0xFF), 0);
        return;
    }
    if (opcode != NOX_OP_CREATE_CONNECTION) return;
    if (status == NOX_CMD_STATUS_TIMEOUT) {
        // The HCI layer's own row cancels the attempt; the cancel's outcome ends it.
        g_connect_timed_out = nox_link_by_status(NOX_LINK_CONNECTING) != nullptr;
        return;
    }
    BT_LOGE("nox create connection refused, status: 0x%x\n", status);
    fail_connecting_link(a->arg, attempt_status(status));
}

// The Command Complete of the host's own create connection cancel (queued
// by the HCI layer after a create connection timed out; it raises no
// confirmation). When the controller refuses it, it has no attempt left to
// cancel and no connection event will end the one that is connecting: the
// attempt ends here, so the link does not block every later connect. A
// cancel that fails outright reaches the command-error row instead.
void nox_cm_own_cancel_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (nox_hci_evt_is_error(a)) return;
    sle::hci::CommandHead head;
    if (!sle::hci::decode_params(params_of(a), head) || head.status == 0) return;
    BT_LOGE("nox create connection cancel failed, status: 0x%x\n", head.status);
    fail_connecting_link(a->arg, attempt_status(head.status));
}

}  // extern "C"
