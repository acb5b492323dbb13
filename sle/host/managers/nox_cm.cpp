// Connection manager: the requests of the service API, posted to the stack
// instance, their handlers on the scheduler thread, the confirmations that
// finish each procedure and the delivery of events to the module-4 table.
#include "managers/nox_cm.h"

#include <cstddef>
#include <memory>
#include <vector>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "access/nox_aa_link.h"
#include "data/byte_io.h"
#include "hci/nox_hci_events.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "os/osal_lock.h"

namespace {

// Handles of links released because their transmission channel could not be
// started: the application already heard state 2 for them, so their
// disconnection confirmation stays quiet. Scheduler thread only.
std::vector<uint16_t> g_quiet_release;

// Consumes the entry it finds, so one quiet release silences one disconnection. An entry left
// behind would also silence a later connection that got the same handle. Returning right after the
// erase matters, as the iterator is no longer valid.
bool take_quiet(uint16_t handle) {
    for (auto it = g_quiet_release.begin(); it != g_quiet_release.end(); ++it) {
        if (*it == handle) {
            g_quiet_release.erase(it);
            return true;
        }
    }
    return false;
}

// Copies the pointer out as bytes, so the field needs no particular alignment inside the record.
uint8_t *req_param(const nox_conn_req_t *req) {
    uint8_t *block = nullptr;
    memcpy_s(&block, sizeof block, reinterpret_cast<const uint8_t *>(req) + offsetof(nox_conn_req_t, param),
             sizeof block);
    return block;
}

// The parameter block goes first, because its address is stored in the record that is freed next.
void free_conn_req(nox_conn_req_t *req) {
    if (req == nullptr) return;
    btos_free(req_param(req));
    btos_free(req);
}

// A connection request and the parameter block it points to, owned together.
struct ConnReqDeleter {
    void operator()(nox_conn_req_t *req) const { free_conn_req(req); }
};
using ConnReqPtr = std::unique_ptr<nox_conn_req_t, ConnReqDeleter>;

// Fallback given to fsm_event_func_external for requests with a nested parameter block. It frees
// both allocations, where the fallback used by post is handed only the one pointer.
void free_conn_req_event(fsm_inst_t *, uint8_t, void *data) { free_conn_req(static_cast<nox_conn_req_t *>(data)); }

// Ownership of data passes on here: the handler or the fallback frees it. NOX_OK only says the
// request was handed over; its outcome arrives later as a module-4 event, if it has one. data may
// be null for requests without an argument.
uint32_t post(fsm_handler_t handler, void *data) {
    fsm_event_func_external(g_nox_fsminst, handler, nox_fsm_free_arg, data, 1);
    return NOX_OK;
}

// For callers that keep their own buffer, even one on the stack: the handler runs later and needs
// a heap copy. If the copy fails, the smart pointer frees the block; release() gives up ownership
// only at the moment of posting.
uint32_t post_copy(fsm_handler_t handler, const void *src, size_t len) {
    runtime::BtosPtr<> copy(btos_new(uint32_t(len)));
    if (!copy) return NOX_ERR_ALLOC;
    if (memcpy_s(copy.get(), len, src, len) != 0) return NOX_ERR_COPY;
    return post(handler, copy.release());  // the handler, or the fallback, frees it
}

// The u16 at the front of a request block the service API handed in.
uint16_t handle_of(const void *block) {
    // Reads exactly two bytes, low byte first: 34 12 gives 0x1234. The block must not be null and
    // must hold at least those two bytes.
    uint16_t v = 0;
    runtime::ByteReader(std::span<const uint8_t>(static_cast<const uint8_t *>(block), 2)).u16le(v);
    return v;
}

// Unlinks before freeing, so no lookup can return freed memory. The pointer is dead afterwards;
// callers copy what they still need first, usually with state_of.
void release_link(nox_device_link_t *link) {
    nox_device_link_remove(link);
    nox_device_link_free(link);
}

// Marks the link before asking for the release. From then on nox_connection_release ignores it, so
// a repeated request queues nothing more. The record itself stays alive until
// nox_disconnect_create_cfm frees it, or until a new connect to the same peer ends it early.
void queue_release(nox_device_link_t *link) {
    link->status = NOX_LINK_DISCONNECTED;
    nox_link_release_t block{};
    block.conn_handle = link->conn_handle;
    nox_access_link_release_request(&block);
}

// tag is the confirmation's arg, from which the version and local index of the request are
// unpacked again. The handle and the peer address are copied, so the result stays usable after the
// link is freed.
nox_conn_state_t state_of(uintptr_t tag, const nox_device_link_t *link, uint8_t state, uint8_t status) {
    nox_conn_state_t s{};
    s.version = version_unpack(tag);
    s.local_index = local_index_unpack(tag);
    s.state = state;
    s.status = status;
    s.conn_handle = link->conn_handle;
    memcpy_s(&s.peer, sizeof s.peer, &link->peer_addr, sizeof link->peer_addr);
    s.reserved = nullptr;
    return s;
}

// ---- stack-side handlers: they own and free their record ----

void nox_connection_create(fsm_inst_t *, uint8_t, void *data) {
    // Owns the record and its parameter block from here on, so each early return below frees both.
    const ConnReqPtr req(static_cast<nox_conn_req_t *>(data));
    if (!req) {
        BT_LOGE("nox connection create param invalid\n");
        return;
    }
    sle_addr_t peer{};
    memcpy_s(&peer, sizeof peer, &req->peer, sizeof req->peer);
    // One attempt at a time: a second request is dropped with a log line and no event, whichever
    // peer it names. A link stuck in this state would therefore block all later connects, which
    // nox_connect_cancel_cfm takes care to prevent.
    if (nox_device_link_get_by_status(NOX_LINK_CONNECTING) != nullptr) {
        BT_LOGE("nox existing device is connecting\n");
        return;
    }
    // With filter policy 0 the link record is prepared here, before the controller is asked. With
    // any other value no record is made at this point and the request goes straight on.
    if (nox_get_initiator_filter_policy() == 0) {
        nox_device_link_t *link = nox_device_link_get_by_rmt_addr(peer.addr);
        // The peer already has a live link, so the request ends here without an event.
        if (link != nullptr && link->status != NOX_LINK_DISCONNECTED) {
            return;
        }
        // 0xFFFF means that no connection handle is assigned. A disconnected record with 0xFFFF
        // has nothing pending and is reused below; one with a real handle, say 0x0003, still waits
        // for its disconnection to complete.
        if (link != nullptr && link->conn_handle != 0xFFFF) {
            // Its disconnect is still pending: that connection ends here in
            // every layer, as the completion will find no link for it, and
            // the attempt starts on a link of its own.
            nox_access_link_end_connection(link);
            // The old pointer may be stale after the call above, so the link is looked up again.
            // Normally nothing is found and a new record is added below.
            link = nox_device_link_get_by_rmt_addr(peer.addr);
        }
        if (link == nullptr) link = nox_device_link_add(peer.addr);
        if (link == nullptr) {
            BT_LOGE("nox connection create link create failed\n");
            return;
        }
        // Clears a handle left in a reused record, so that lookups by handle cannot match this
        // attempt before it has a connection.
        link->conn_handle = 0xFFFF;
        link->status = NOX_LINK_CONNECTING;
        // Lookup and creation take only the six address bytes, so the address type has to be
        // stored separately.
        link->peer_addr.type = peer.type;
        nox_stack_ctx_t *c = nox_stack_ctx();
        if (c != nullptr) memcpy_s(link->local_addr.addr, 6, c->local_public_addr, 6);
    }
    nox_link_establish_req_t est{};
    est.version = req->version;
    est.local_index = req->local_index;
    memcpy_s(&est.peer, sizeof est.peer, &peer, sizeof peer);
    // The caller's parameter block is freed with req when this handler returns, so no pointer to
    // it is passed on.
    est.param = nullptr;
    nox_access_link_establish_request(&est);
}

// Finds the link by address and acts only on a connected one. An attempt still in progress is
// ended through nox_connection_cancel instead, and a link already being released is left alone.
void nox_connection_release(fsm_inst_t *, uint8_t, void *data) {
    const ConnReqPtr req(static_cast<nox_conn_req_t *>(data));
    if (!req) {
        BT_LOGE("nox connection release param invalid\n");
        return;
    }
    sle_addr_t peer{};
    memcpy_s(&peer, sizeof peer, &req->peer, sizeof req->peer);
    nox_device_link_t *link = nox_device_link_get_by_rmt_addr(peer.addr);
    if (link == nullptr) {
        BT_LOGE("nox connection release relsese link failed\n");
        return;
    }
    if (link->status != NOX_LINK_CONNECTED) return;
    queue_release(link);
}

void nox_connection_cancel(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    // Takes no peer, as at most one attempt can be running. The result comes back in
    // nox_connect_cancel_cfm.
    nox_access_link_establish_cancel();
}

void nox_private_connection_param_set(fsm_inst_t *, uint8_t, void *data) {
    // Frees the block when the handler returns, on the null path too, so the function called below
    // may use the bytes only during the call. The other single-block handlers follow the same
    // pattern.
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) {
        BT_LOGE("nox private connection param set param invalid\n");
        return;
    }
    nox_set_hci_default_connect_param(static_cast<const uint8_t *>(data));
}

void nox_connection_param_update(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) {
        BT_LOGE("nox connection param update param invalid\n");
        return;
    }
    nox_access_link_connect_param_update(static_cast<const uint8_t *>(data));
}

void nox_link_set_acb_latency(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) {
        BT_LOGE("nox link set acb latency param invalid\n");
        return;
    }
    nox_access_set_acb_low_latency(static_cast<const uint8_t *>(data));
}

void nox_link_read_low_latency_param(fsm_inst_t *, uint8_t, void *data) {
    // The request posts a null argument, which the owning pointer accepts; no null check is needed
    // because data is never read.
    const runtime::BtosPtr<> owned(data);
    nox_access_read_low_latency_param();
}

void nox_link_read_remote_rssi(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) {
        BT_LOGE("[nox link read remote rssi] param invalid\n");
        return;
    }
    nox_access_read_remote_rssi(static_cast<const uint8_t *>(data));
}

void nox_link_clear_accept_filter_list(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    nox_access_clear_accept_filter_list();
}

void nox_link_add_device_to_accept_filter_list(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    // Sending the command does not change the free-entry counter. Only a successful confirmation
    // does, in nox_add_accept_filter_list_cfm, and the same holds for removing and clearing.
    nox_access_add_device_to_accept_filter_list(static_cast<const sle_addr_t *>(data));
}

void nox_link_remove_device_from_accept_filter_list(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    nox_access_remove_device_from_accept_filter_list(static_cast<const sle_addr_t *>(data));
}

void nox_link_set_phy(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    nox_access_set_phy(static_cast<const uint8_t *>(data));
}

void nox_link_set_mcs(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    nox_access_set_mcs(static_cast<const uint8_t *>(data));
}

void nox_link_read_remote_feature(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    // The block is the two-byte copy made by nox_read_remote_feature, so handle_of may read both
    // bytes.
    nox_aa_cmd_read_remote_features(handle_of(data));
}

void nox_link_read_remote_version(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    nox_aa_cmd_read_remote_version(handle_of(data));
}

void nox_link_set_data_len(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    nox_aa_cmd_set_data_len(static_cast<const uint8_t *>(data));
}

void nox_set_acb_evt_param(fsm_inst_t *, uint8_t, void *data) {
    const runtime::BtosPtr<> owned(data);
    if (data == nullptr) return;
    nox_aa_set_acb_evt_param(static_cast<const uint8_t *>(data));
}

// ---- confirmations ----

nox_device_link_t *link_of(const nox_aa_cfm_t *cfm) {
    // For connect and disconnect confirmations params is the live link record itself, not a copy.
    // That is why const is cast away: the handlers pass this pointer on and finally free it.
    if (cfm == nullptr || cfm->params == nullptr) return nullptr;
    return reinterpret_cast<nox_device_link_t *>(const_cast<uint8_t *>(cfm->params));
}

void nox_connect_create_cfm(const nox_aa_cfm_t *cfm) {
    // Success is judged by the link's status, not by cfm->status. This lets nox_connect_cancel_cfm
    // finish a dead attempt by marking the link disconnected and reporting it with status 0.
    nox_device_link_t *link = link_of(cfm);
    if (link == nullptr) return;
    BT_LOGD("[nox connect cfm] result:0x%x status = 0x%x\n", cfm->status, link->status);
    if (link->status != NOX_LINK_CONNECTED) {
        // The failure's status: the controller's refusal, 13 for a time-out.
        nox_conn_state_t s = state_of(cfm->arg, link, NOX_CONN_STATE_DISCONNECTED, uint8_t(cfm->status));
        // The record goes before the application is told, so a new connect made in answer to the
        // event does not meet the dead attempt. s holds its own copies.
        release_link(link);
        nox_cm_exter_cbk(NOX_CM_EVT_CONN_STATE, &s);
        return;
    }
    nox_conn_state_t s = state_of(cfm->arg, link, NOX_CONN_STATE_CONNECTED, 0);
    // Both queries are sent without waiting. The version answer is reported to the application by
    // nox_read_remote_version_cfm; the feature answer, asked for only in role 0, leads on to a
    // data length request.
    nox_aa_cmd_read_remote_version(link->conn_handle);
    if (link->role == 0) nox_aa_cmd_read_remote_features(link->conn_handle);
    if (nox_tm_default_tcid_activate(link->conn_handle, &s.peer, nullptr) != 0) {
        // The application must not hold a link it never heard of: release
        // it and report the failure now, once.
        BT_LOGE("default tcid activate failed\n");
        // Example with handle 5: 5 is noted, the release is queued and the application hears of
        // the disconnection now. When the confirmation for handle 5 arrives, take_quiet finds the
        // entry and no second event is sent.
        g_quiet_release.push_back(link->conn_handle);
        queue_release(link);
        s.state = NOX_CONN_STATE_DISCONNECTED;
        nox_cm_exter_cbk(NOX_CM_EVT_CONN_STATE, &s);
        return;
    }
    // Security and SSAP are set up only once the transmission channel runs, and the application is
    // told last, so its callback finds the layers of this link in place.
    nox_sm_link_init(link);
    nox_ssap_create_tl_link_by_addr(link->peer_addr.addr, 6, link->conn_handle);
    nox_cm_exter_cbk(NOX_CM_EVT_CONN_STATE, &s);
}

void nox_disconnect_create_cfm(const nox_aa_cfm_t *cfm) {
    nox_device_link_t *link = link_of(cfm);
    if (link == nullptr) {
        BT_LOGE("nox disconnect create cfm cfm_info invalid\n");
        return;
    }
    BT_LOGI("nox disconnect create cfm enter, result = 0x%x\n", cfm->status);
    BT_LOGD("[nox disconnect cfm] status = 0x%x\n", cfm->status);
    // Taken before the teardown below, while handle, address and status are still intact.
    nox_conn_state_t s = state_of(cfm->arg, link, link->status, uint8_t(cfm->status));
    // Asked on every confirmation, whatever the link's status, so that the entry is used up even
    // if the teardown is skipped.
    const bool quiet = take_quiet(link->conn_handle);
    if (link->status == NOX_LINK_DISCONNECTED) {
        nox_tm_default_tcid_release(link->conn_handle, 0);
        nox_sm_link_release(link);
        nox_ssap_delete_tl_link_by_addr(link->peer_addr.addr, 6, 2);
    }
    if (!quiet) nox_cm_exter_cbk(NOX_CM_EVT_CONN_STATE, &s);
    // Freed last, because the teardown calls above still read the handle and the address from the
    // link.
    release_link(link);
}

void nox_connect_cancel_cfm(const nox_aa_cfm_t *cfm) {
    uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    if (result != 0) {
        // The controller has no attempt to cancel (it already ended, or the
        // command was lost): a link still marked connecting would block
        // every later connect.
        nox_device_link_t *link = nox_device_link_get_by_status(NOX_LINK_CONNECTING);
        // A create command that is still found means the attempt may yet be answered, so the link
        // is left alone. Without one, nothing else would ever end the connecting state.
        if (link != nullptr && nox_hci_command_find_by_op_code(NOX_OP_CREATE_CONNECTION) == nullptr) {
            link->status = NOX_LINK_DISCONNECTED;
            // Raises the confirmation handled by nox_connect_create_cfm. As the link is now marked
            // disconnected, that handler takes its failure branch, frees the record and reports
            // the state. Do not use link after this call.
            nox_access_link_status_report(0, NOX_CFM_CONNECT_CREATE, link, sizeof *link, 0);
        }
    }
    // The application gets the cancel result in either case, in addition to any state event raised
    // above.
    nox_cm_exter_cbk(NOX_CM_EVT_CONNECT_CANCEL, &result);
}

void nox_connect_update_req_cfm(const nox_aa_cfm_t *cfm) {
    // Builds a 10-byte record from five two-byte fields at offsets 0, 3, 5, 10 and 12 of the
    // parameters. Bytes are moved unchanged, without any byte-order conversion. Shorter parameters
    // are dropped without an event.
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < 16) return;
    const uint8_t *r = cfm->params;
    uint8_t rec[10];
    memcpy_s(rec, 2, r, 2);
    memcpy_s(rec + 2, 2, r + 3, 2);
    memcpy_s(rec + 4, 2, r + 5, 2);
    memcpy_s(rec + 6, 2, r + 10, 2);
    memcpy_s(rec + 8, 2, r + 12, 2);
    nox_cm_exter_cbk(NOX_CM_EVT_UPDATE_REQ, rec);
}

void nox_connect_update_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < sizeof(nox_link_rsp_t)) return;
    const uint8_t *b = cfm->params;
    // Layout of the 19 bytes: version at 0, local index at 1 to 2, b[10] at 3, b[11..12] at 4, a
    // zero at 6, b[4..9] at 7 and b[13..18] at 13. The source offsets follow nox_link_rsp_t, so a
    // change to that type must be matched here.
    uint8_t rec[19] = {};
    runtime::ByteWriter w(rec);
    w.u8(version_unpack(cfm->arg));
    w.u16le(local_index_unpack(cfm->arg));
    rec[3] = b[10];
    memcpy_s(rec + 4, 2, b + 11, 2);
    rec[6] = 0;
    if (memcpy_s(rec + 7, 6, b + 4, 6) != 0 || memcpy_s(rec + 13, 6, b + 13, 6) != 0) {
        BT_LOGE("nox connect update cfm memcpy failed\n");
        return;
    }
    nox_cm_exter_cbk(NOX_CM_EVT_UPDATE, rec);
}

void nox_connect_low_latency_cfm(const nox_aa_cfm_t *cfm) {
    // The last byte read is b[12], hence the minimum of 13. The record is 11 bytes: the first two
    // source bytes change places, b[2] and b[3] are left out, and b[4] to b[12] follow in order.
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < 13) return;
    const uint8_t *b = cfm->params;
    BT_LOGI("[nox connect low latency cfm]enter, result:%x latency_param enable = 0x%x, status:0x%x\n", cfm->status,
            b[1], b[0]);
    uint8_t rec[11];
    rec[0] = b[1];
    rec[1] = b[0];
    rec[2] = b[4];
    rec[3] = b[5];
    if (memcpy_s(rec + 4, 7, b + 6, 7) != 0) {
        BT_LOGE("nox connect low latency cfm memcpy failed\n");
        return;
    }
    nox_cm_exter_cbk(NOX_CM_EVT_LOW_LATENCY, rec);
}

void nox_connect_read_low_latency_param_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    uint8_t rec[13] = {};
    // Both a failed command and a reply shorter than 12 bytes end as status 5 followed by twelve
    // zeros. The event is sent in every case, so the application is not left waiting.
    if (result == 0 && rv != nullptr && nox_aa_cmd_return_len(cfm) >= 12) {
        memcpy_s(rec + 1, 12, rv, 12);
    } else {
        rec[0] = NOX_ERR_FAIL;
    }
    BT_LOGI("[nox connect read low latency param] enter, status: = 0x%x\n", rec[0]);
    nox_cm_exter_cbk(NOX_CM_EVT_LOW_LATENCY_PARAM, rec);
}

void nox_read_remote_rssi_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < 4) return;
    BT_LOGD("[nox link read remote rssi] result = 0x%x, opindex: 0x%08x\n", cfm->status, cfm->op_index);
    const uint8_t *b = cfm->params;
    // Moves the two-byte field at offset 1 to the front: 00 34 12 C8 becomes 34 12 00 C8.
    uint8_t rec[4] = {b[1], b[2], b[0], b[3]};
    nox_cm_exter_cbk(NOX_CM_EVT_RSSI, rec);
}

void nox_read_remote_feature_cfm(const nox_aa_cfm_t *cfm) {
    sle::hci::RemoteFeatures ev;
    if (cfm == nullptr || cfm->params == nullptr || !sle::hci::decode_params({cfm->params, cfm->param_len}, ev)) return;
    // The link may have gone while the query was running, so it is looked up by handle and a late
    // answer is dropped.
    nox_device_link_t *link = nox_device_link_get_by_handle(ev.handle);
    if (link == nullptr) {
        BT_LOGE("read remote feature cfm link null %d.\n", ev.handle);
        return;
    }
    if (memcpy_s(link->remote_features, sizeof link->remote_features, ev.features.data(), ev.features.size()) != 0) {
        BT_LOGE("read remote feature cfm memcpy fail.\n");
        return;
    }
    // Chains the next step of link setup: ask for the local transmit length on this link. Handle 1
    // with length 251 gives 01 00 FB 00. The array may live on the stack because nox_set_data_len
    // copies it before posting.
    uint8_t req[4];
    runtime::ByteWriter w(req);
    w.u16le(ev.handle);
    w.u16le(nox_aa_get_tx_acb_data_len());
    nox_set_data_len(req);
}

void nox_read_remote_version_cfm(const nox_aa_cfm_t *cfm) {
    sle::hci::RemoteVersion ev;
    if (cfm == nullptr || cfm->params == nullptr || !sle::hci::decode_params({cfm->params, cfm->param_len}, ev)) return;
    nox_device_link_t *link = nox_device_link_get_by_handle(ev.handle);
    if (link == nullptr) {
        BT_LOGE("read remote version cfm link null %d.\n", ev.handle);
        return;
    }
    link->remote_version = ev.version;
    link->company_id = ev.company_id;
    link->subversion = ev.subversion;
    // 2 + 10 + 1 + 2 + 2 = 17 bytes. The features are whatever the link holds at this moment;
    // nothing here waits for the feature query, which is a separate command and is not sent for
    // every role.
    uint8_t rec[17];
    runtime::ByteWriter w(rec);
    w.u16le(ev.handle);
    w.bytes(std::span<const uint8_t>(link->remote_features, 10));
    w.u8(ev.version);
    w.u16le(ev.company_id);
    w.u16le(ev.subversion);
    BT_LOGI("[NOX] remote version = 0x%02x, company_id: 0x%02x, subversion:0x%02x\n", ev.version, link->company_id,
            link->subversion);
    nox_cm_exter_cbk(NOX_CM_EVT_REMOTE_VERSION, rec);
    // Called after the version fields are stored in the link and the application has been told.
    ssapc_dev_type_settled(ev.handle);
}

// The free-entry counter stays within 0 and the list size whatever the
// controller answers.
void nox_clear_accept_filter_list_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (result != 0) {
        BT_LOGE("clear access filter list cmd_result = 0x%x\n", result);
    } else if (c != nullptr) {
        // Written atomically because nox_read_accept_filter_list_size reads the counter in its
        // caller's thread, without posting. Relaxed order is enough, as no other data depends on
        // this value.
        __atomic_store_n(&c->accept_filter_list_free, c->accept_filter_list_size, __ATOMIC_RELAXED);
    }
}

void nox_add_accept_filter_list_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (result != 0) {
        BT_LOGE("add device to access filter list result 0x%x\n", result);
    } else if (c != nullptr) {
        const uint8_t f = c->accept_filter_list_free;
        // Stops at 0; a plain decrement of 0 would wrap to 255 and announce free entries that do
        // not exist.
        __atomic_store_n(&c->accept_filter_list_free, uint8_t(f > 0 ? f - 1 : 0), __ATOMIC_RELAXED);
    }
}

void nox_remove_accept_filter_list_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (result != 0) {
        BT_LOGE("remove device from access filter list cmd_result = 0x%x\n", result);
    } else if (c != nullptr) {
        const uint8_t f = c->accept_filter_list_free;
        const uint8_t size = c->accept_filter_list_size;
        // Stops at the list size: with size 8, 7 becomes 8 and 8 stays 8.
        __atomic_store_n(&c->accept_filter_list_free, uint8_t(f < size ? f + 1 : size), __ATOMIC_RELAXED);
    }
}

void nox_set_phy_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < 11) return;
    sle::hci::SetPhy ev;
    // Decoding serves as a validity check and for the log. The application receives the 11 raw
    // bytes, not the decoded fields.
    if (!sle::hci::decode_params({cfm->params, cfm->param_len}, ev)) return;
    BT_LOGD("set phy cfm status: %d, handle: 0x%04x\n", ev.status, ev.handle);
    uint8_t rec[11];
    memcpy_s(rec, sizeof rec, cfm->params, 11);
    nox_cm_exter_cbk(NOX_CM_EVT_SET_PHY, rec);
}

void nox_set_acb_evt_param_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < 6) {
        BT_LOGE("[nox set_acb_evt_param_cfm]param null\n");
        return;
    }
    BT_LOGI("result = 0x%x, status: 0x%x\n", cfm->status, cfm->params[0]);
    // Passes the confirmation's own bytes without a copy, after checking that at least 6 are
    // present.
    nox_cm_exter_cbk(NOX_CM_EVT_ACB_EVT_PARAM, const_cast<uint8_t *>(cfm->params));
}

void nox_set_data_len_cfm(const nox_aa_cfm_t *cfm) {
    // The result is only logged; no module-4 event tells the application about it.
    if (cfm == nullptr) {
        BT_LOGE("[NOX HCI] set data len cfm_info invalid\n");
        return;
    }
    BT_LOGD("[NOX HCI] set data len result = 0x%x, opindex: 0x%04x\n", cfm->status, cfm->op_index);
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    if (result != 0) BT_LOGE("[NOX HCI] set data len failed, status: 0x%02x\n", result);
}

// Gives the confirmation id a handler although nothing is done with it here.
void nox_data_len_change_cfm(const nox_aa_cfm_t *) {}

const uint8_t *own_adv_addr() {
    nox_stack_ctx_t *c = nox_stack_ctx();
    // Null while there is no stack context. The link layer gets this function through kLinkUpper,
    // so it reads the current address at each call and not one fixed at init.
    return c != nullptr ? c->own_adv_addr : nullptr;
}

}  // namespace

extern "C" {

void nox_cm_init(void) {
    // Static, so the address handed to the link layer stays valid after this function returns.
    static const nox_aa_link_upper_t kLinkUpper = {nox_get_hci_connect_param, own_adv_addr};
    BT_LOGI("nox cm init enter\n");
    nox_aa_link_reg_upper(&kLinkUpper);
    // Handles noted in an earlier run would otherwise silence the disconnection of a new link that
    // received the same number.
    g_quiet_release.clear();
    nox_cm_reg_cbk();
    nox_cm_reg_cbk_cfm();
}

void nox_cm_cleanup(void) {
    BT_LOGI("nox cm cleanup enter\n");
    nox_cm_unreg_cbk();
}

// Binds each confirmation id to the handler that finishes its procedure. A new procedure needs an
// entry here, or its result reaches neither the link records nor the application.
void nox_cm_reg_cbk_cfm(void) {
    nox_aa_reg_cfm_cbk(NOX_CFM_CONNECT_CREATE, nox_connect_create_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_CONNECT_CANCEL, nox_connect_cancel_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_DISCONNECT, nox_disconnect_create_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_UPDATE_REQUEST, nox_connect_update_req_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_CONNECT_UPDATE, nox_connect_update_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_LOW_LATENCY, nox_connect_low_latency_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_LOW_LATENCY_PARAM, nox_connect_read_low_latency_param_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_REMOTE_RSSI, nox_read_remote_rssi_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_REMOTE_FEATURES, nox_read_remote_feature_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_REMOTE_VERSION, nox_read_remote_version_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_AFL_SIZE, nox_read_access_filter_list_size_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_CLEAR_AFL, nox_clear_accept_filter_list_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_ADD_AFL, nox_add_accept_filter_list_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_REMOVE_AFL, nox_remove_accept_filter_list_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_PHY, nox_set_phy_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_ACB_EVT_PARAM, nox_set_acb_evt_param_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_DATA_LEN, nox_set_data_len_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_DATA_LEN_CHANGE, nox_data_len_change_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_RESET, nox_reset_cfm);
}

// Takes over req and its parameter block unless it returns NOX_ERR_NULL; the caller must not touch
// or free them afterwards. NOX_OK does not mean connected: the outcome comes as a connection state
// event, and some refusals are only logged.
uint32_t nox_connection_establish_request(nox_conn_req_t *req) {
    if (req == nullptr) return NOX_ERR_NULL;
    fsm_event_func_external(g_nox_fsminst, nox_connection_create, free_conn_req_event, req, 1);
    return NOX_OK;
}

uint32_t nox_connection_release_request(nox_conn_req_t *req) {
    if (req == nullptr) return NOX_ERR_NULL;
    // Uses the two-part fallback instead of post, since this record can carry a parameter block
    // too.
    fsm_event_func_external(g_nox_fsminst, nox_connection_release, free_conn_req_event, req, 1);
    return NOX_OK;
}

uint32_t nox_connection_cancel_request(void) { return post(nox_connection_cancel, nullptr); }
// The pointer requests from here to nox_set_mcs take over a btos heap block, which the handler
// frees. No length travels with it, so the block must be as long as the handler's callee expects.
uint32_t nox_private_connection_param_set_request(uint8_t *record13) {
    return post(nox_private_connection_param_set, record13);
}
uint32_t nox_connection_param_update_request(uint8_t *record23) { return post(nox_connection_param_update, record23); }
uint32_t nox_set_acb_low_latency_request(uint8_t *record12) { return post(nox_link_set_acb_latency, record12); }
uint32_t nox_read_low_latency_param(void) { return post(nox_link_read_low_latency_param, nullptr); }
// The handle is passed by address and the block is owned like the others: a pointer to a local
// variable would later be freed as heap memory.
uint32_t nox_read_remote_rssi_request(uint16_t *handle) { return post(nox_link_read_remote_rssi, handle); }
uint32_t nox_clear_accept_filter_list(void) { return post(nox_link_clear_accept_filter_list, nullptr); }
uint32_t nox_add_device_to_accept_filter_list(sle_addr_t *entry) {
    return post(nox_link_add_device_to_accept_filter_list, entry);
}
uint32_t nox_remove_device_from_accept_filter_list(sle_addr_t *entry) {
    return post(nox_link_remove_device_from_accept_filter_list, entry);
}
uint32_t nox_set_phy(uint8_t *record10) { return post(nox_link_set_phy, record10); }
uint32_t nox_set_mcs(uint8_t *record3) { return post(nox_link_set_mcs, record3); }

uint32_t nox_read_remote_feature(uint16_t handle) {
    uint8_t h[2];
    // Stored low byte first, the order handle_of reads back in the handler: 0x1234 travels as 34
    // 12.
    runtime::ByteWriter(h).u16le(handle);
    const uint32_t r = post_copy(nox_link_read_remote_feature, h, sizeof h);
    if (r != NOX_OK) BT_LOGE("read remote feature param new fail\n");
    // Reports any failure as NOX_ERR_ALLOC, a failed copy included. nox_cm_set_acb_evt_param, by
    // contrast, returns the two codes apart.
    return r == NOX_OK ? NOX_OK : NOX_ERR_ALLOC;
}

uint32_t nox_read_remote_version(uint16_t handle) {
    uint8_t h[2];
    runtime::ByteWriter(h).u16le(handle);
    const uint32_t r = post_copy(nox_link_read_remote_version, h, sizeof h);
    if (r != NOX_OK) BT_LOGE("read remote version param new fail\n");
    return r == NOX_OK ? NOX_OK : NOX_ERR_ALLOC;
}

// Copies the four bytes, so the caller keeps its record. nox_read_remote_feature_cfm relies on
// this when it passes a stack array.
uint32_t nox_set_data_len(const uint8_t record4[4]) {
    if (record4 == nullptr) return NOX_ERR_NULL;
    const uint32_t r = post_copy(nox_link_set_data_len, record4, 4);
    if (r != NOX_OK) BT_LOGE("set data len new fail\n");
    return r == NOX_OK ? NOX_OK : NOX_ERR_ALLOC;
}

uint32_t nox_cm_set_acb_evt_param(const uint8_t *record5) {
    if (record5 == nullptr) {
        BT_LOGE("[cm_set_acb_evt_param]null\n");
        return NOX_ERR_NULL;
    }
    runtime::ByteReader r5(std::span<const uint8_t>(record5, 5));
    uint16_t handle = 0, interval = 0;
    uint8_t count = 0;
    // The fields, 2 + 2 + 1 = 5 bytes, are decoded only for the log line; the handler receives the
    // raw bytes. The chain stops at the first failed read, leaving later fields 0.
    r5.u16le(handle) && r5.u16le(interval) && r5.u8(count);
    BT_LOGI("[cm_set_acb_evt_param]con_hdl:%u, evt_intv:%u, evt_num:%u\n", handle, interval, count);
    const uint32_t r = post_copy(nox_set_acb_evt_param, record5, 5);
    if (r == NOX_ERR_ALLOC) BT_LOGE("new acb_evt_param failed\n");
    if (r == NOX_ERR_COPY) BT_LOGE("memcpy acb_evt_param failed\n");
    return r;
}

// Calls the application directly, on the calling thread. Records built on a handler's stack are
// therefore fine here, but the application must copy whatever it wants to keep.
void nox_cm_exter_cbk(uint8_t event, void *record) {
    BT_LOGD("[cm]event = 0x%x\n", event);
    // Lets 0 to 5 and 7 to 11 through; other numbers are dropped before they are used as a slot
    // index.
    if (event == 6 || event >= 12) return;
    uint8_t lookup = NOX_CBKS_FOUND;
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_CM, event, &lookup);
    if (lookup == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\n");
        return;
    }
    if (lookup == NOX_CBKS_NO_TABLE) {
        BT_LOGE("conn_cbks null error\n");
        return;
    }
    // An empty slot is no error: the application simply did not ask for this event.
    if (fn != nullptr) reinterpret_cast<void (*)(void *)>(fn)(record);
}

uint32_t nox_read_accept_filter_list_size(uint8_t *out) {
    nox_stack_ctx_t *c = nox_stack_ctx();
    // Answers at once from the counter the confirmations maintain, with no controller command.
    // Without a stack context the answer is 0, still with NOX_OK.
    if (out != nullptr) *out = c != nullptr ? __atomic_load_n(&c->accept_filter_list_free, __ATOMIC_RELAXED) : 0;
    return NOX_OK;
}

void nox_read_access_filter_list_size_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("read access filter list size cmd_result = 0x%x\n", result);
        return;
    }
    // A successful reply without a size byte counts as size 0, which leaves no free entries to
    // offer.
    const uint8_t size = (rv != nullptr && nox_aa_cmd_return_len(cfm) >= 1) ? rv[0] : 0;
    BT_LOGI("read access filter list size = %u\n", size);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    // Size and free count start out equal, as the list is taken to be empty. The add and remove
    // confirmations then move the free count between 0 and this size.
    __atomic_store_n(&c->accept_filter_list_size, size, __ATOMIC_RELAXED);
    __atomic_store_n(&c->accept_filter_list_free, size, __ATOMIC_RELAXED);
}

void nox_reset_cfm(const nox_aa_cfm_t *cfm) {
    (void)cfm;
    BT_LOGI("[nox reset_cfm] enter\n");
    // A reset confirmed while the stack is enabled needs nothing more here. With the stack
    // disabled it is the last step of shutting down, and the cleanup runs now, after the
    // controller has answered.
    if (nox_get_sle_stack_enable() != 0) return;
    BT_LOGI("[nox reset_cfm] stack disable , clean stack\n");
    nox_cleanup();
}

}  // extern "C"
