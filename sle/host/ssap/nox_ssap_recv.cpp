// SSAP PDUs in from channel 10: copied off the transmission manager's record,
// posted to the stack, classed by opcode and handed to the request or
// response handler of the peer's transport link. Scheduler thread.
#include <atomic>
#include <utility>

#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/hop_trace.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_manager.h"
#include "sched/stack_timer.h"
#include "ssap/cs_pdu.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"
#include "tm/nox_tm.h"

namespace {

std::atomic<ssap_recv_observer_t> g_observer{nullptr};

void observe(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (ssap_recv_observer_t o = g_observer.load(std::memory_order_acquire)) o(link, pdu, length);
}

void copy_free(nox_acb_data_t *copy) {
    if (copy == nullptr) return;
    btos_free(copy->buf);
    btos_free(copy);
}

// A copy that could not be posted: the record and its duplicate go together.
void copy_free_event(fsm_inst_t *, uint8_t, void *copy) { copy_free(static_cast<nox_acb_data_t *>(copy)); }

}  // namespace

extern "C" {

void ssap_set_recv_observer_for_test(ssap_recv_observer_t observer) {
    g_observer.store(observer, std::memory_order_release);
}

void ssap_recv_tm_data_cbk(uint8_t event, nox_acb_data_t *data) {
    if (data == nullptr || data->buf == nullptr) return;
    const buff_t *b = data->buf;
    if (b->offset > b->end) {
        BT_LOGE("ssap recv data buf len error buf_len:0x%x data_size:0x%x.\n", unsigned(b->end), 0u);
        return;
    }
    const uint16_t length = buff_len(b);
    if (length > SSAP_RECV_MAX) {
        BT_LOGE("ssap recv data buf len error buf_len:0x%x data_size:0x%x.\n", unsigned(b->end), unsigned(length));
        return;
    }
    auto *copy = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (copy == nullptr) {
        BT_LOGE("ssap recv data cbk bg_pkt_buff new fail\n");
        return;
    }
    // The copy's channel field holds the generation of the connection the
    // frame arrived on, until its dispatch (which needs no channel).
    *copy = nox_acb_data_t{data->conn_handle, nox_hci_conn_generation(data->conn_handle), 0, 0, nullptr};
    // The whole block: end and offset words, head room and data.
    copy->buf = buff_copy(b);
    if (copy->buf == nullptr) {
        BT_LOGE("ssap recv data cbk buff_stru new fail.\n");
        copy_free(copy);
        return;
    }
    if (event != NOX_TM_EVT_DATA_IND) {
        BT_LOGW("ev_code = 0x%x not support\n", unsigned(event));
        copy_free(copy);
        return;
    }
    fsm_event_func_external(g_nox_fsminst, ssap_recv_data_ind_cbk, copy_free_event, copy, 1);
}

void ssap_recv_data_ind_cbk(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)event;
    auto *copy = static_cast<nox_acb_data_t *>(arg);
    if (copy == nullptr) return;
    if (uint8_t(copy->channel) != nox_hci_conn_generation(copy->conn_handle)) {
        // The connection it came on has ended: the handle may be another
        // peer's by now.
        BT_LOGW("ssap recv data ind cbk connection of lcid[%u] has ended, dropped\n", unsigned(copy->conn_handle));
        copy_free(copy);
        return;
    }
    cs_tl_t *link = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, copy->conn_handle);
    if (inst != nullptr && link != nullptr && copy->buf != nullptr) {
        ssap_recv_data_ind_dispatch(link, copy->buf);
    } else {
        BT_LOGW("ssap recv data ind cbk tl not found by lcid[%u]\n", unsigned(copy->conn_handle));
    }
    copy_free(copy);
}

void ssap_recv_data_ind_dispatch(cs_tl_t *link, buff_t *buffer) {
    if (link == nullptr || buffer == nullptr) return;
    hop_trace_mark(HOP_SSAP_RECV);
    const uint8_t *pdu = buff_data(buffer);
    const uint16_t length = buff_len(buffer);
    if (length == 0) {
        BT_LOGW("ssap recv data ind pdu len is 0, dropped\n");
        return;
    }
    const uint8_t opcode = pdu[0];
    if (ssap_check_type_by_opcode(opcode, link->trans) == 0) {
        ssap_recv_data_ind_req(link, opcode, pdu, length);
    } else {
        ssap_recv_data_ind_rsp(link, pdu, length, opcode);
    }
}

uint8_t ssap_check_type_by_opcode(uint8_t opcode, const cs_trans_t *trans) {
    if (opcode == SSAP_OP_WRITE_REQ || opcode == 19) return 0;
    if (opcode == SSAP_OP_ERROR_RSP || opcode == SSAP_OP_NOTIFICATION || opcode == SSAP_OP_INDICATION_CFM) return 1;
    if (opcode % 2 == 0 && opcode != SSAP_OP_WRITE_RSP) return 0;
    if (trans != nullptr) BT_LOGD("ssap check type by opcode trans->op:0x%02x\n", unsigned(trans->op));
    return 1;
}

void ssap_recv_data_ind_req(cs_tl_t *link, uint8_t opcode, const uint8_t *pdu, uint16_t length) {
    void (*handler)(cs_tl_t *, const uint8_t *, uint16_t) = nullptr;
    switch (opcode) {
        case SSAP_OP_EXCHANGE_INFO_REQ: handler = ssaps_exchange_info_req_handle; break;
        case SSAP_OP_DISCOVERY_REQ:
        case SSAP_OP_DISCOVERY_BY_UUID_REQ:
            observe(link, pdu, length);
            ssapc_discovery_services_req(link, opcode, pdu, length);
            return;
        case SSAP_OP_READ_REQ: handler = ssaps_read_req_handle; break;
        case SSAP_OP_READ_BY_UUID_REQ: handler = ssaps_read_by_uuid_req_handle; break;
        case SSAP_OP_WRITE_CMD: handler = ssaps_write_handle; break;
        case SSAP_OP_WRITE_REQ: handler = ssaps_write_req_handle; break;
        case SSAP_OP_INDICATION: handler = ssapc_value_handle; break;
        default:
            cs_pdu_error_rsp(link, opcode, 0, SSAP_ERR_NOT_SUPPORTED);
            BT_LOGW("op[0x%02x] can not support\n", unsigned(opcode));
            return;
    }
    observe(link, pdu, length);
    handler(link, pdu, length);
}

void ssap_recv_data_ind_rsp(cs_tl_t *link, const uint8_t *pdu, uint16_t length, uint8_t opcode) {
    // The answer ends the transaction before its handler runs, but the timer
    // that guarded it is deleted only once the answer has been handed on:
    // the deletion joins the timer's watcher thread, which the client's
    // result need not wait for. Nothing reaches the timer meanwhile (its
    // handle has left the link) and its expiry cannot run before this
    // returns, on this same thread.
    osal_timer_t *guard = nullptr;
    const struct DeleteLater {
        osal_timer_t **timer;
        ~DeleteLater() { timer_del_free_lite(timer); }
    } delete_later{&guard};
    if (link->trans != nullptr && link->trans->op == opcode) {
        guard = std::exchange(link->timer, nullptr);
        cs_tl_trans_done(link);
        // The indication's confirm gives the slot back to the client request
        // it replaced, when that task still waits for its answer.
        if (opcode == SSAP_OP_INDICATION_CFM) cs_tl_trans_resume(link);
    }
    void (*handler)(cs_tl_t *, const uint8_t *, uint16_t) = nullptr;
    switch (opcode) {
        case SSAP_OP_ERROR_RSP:
            observe(link, pdu, length);
            if (length >= CS_ERROR_RSP_LEN) {
                // Code 0 would complete the task as a success: a peer that
                // refuses without saying why has sent a malformed answer.
                cs_task_error_cfm(link, pdu[5] != 0 ? pdu[5] : SSAP_ERR_MALFORMED);
            } else {
                BT_LOGW("ssap error rsp len %u too short, ignored\n", unsigned(length));
            }
            return;
        case SSAP_OP_EXCHANGE_INFO_RSP: handler = ssapc_exchange_info_rsp_handle; break;
        case SSAP_OP_DISCOVERY_RSP:
        case SSAP_OP_DISCOVERY_BY_UUID_RSP: handler = ssapc_discovery_services_cfm; break;
        case SSAP_OP_READ_RSP: handler = ssapc_read_rsp_handle; break;
        case SSAP_OP_READ_BY_UUID_RSP: handler = ssapc_read_by_uuid_rsp_handle; break;
        case SSAP_OP_WRITE_RSP: handler = ssapc_write_rsp_handle; break;
        case SSAP_OP_NOTIFICATION: handler = ssapc_value_handle; break;
        case SSAP_OP_INDICATION_CFM: handler = ssaps_indicate_cfm_handle; break;
        default: BT_LOGW("op[0x%02x] can not support\n", unsigned(opcode)); return;
    }
    observe(link, pdu, length);
    handler(link, pdu, length);
}

}  // extern "C"
