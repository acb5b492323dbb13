// Transmission manager, data path: frames out (any thread) and in (the
// scheduler thread), the busy and idle reports toward module 11, and the
// controller data of the security manager. The payload is never copied: the
// header goes into the buffer's head room on the way out and is skipped by
// moving the data offset on the way in.
#include "os/btos.h"
#include "os/hop_trace.h"
#include "data/bt_list.h"
#include "data/buff.h"
#include "data/byte_io.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "tm/nox_tm_lock.h"

using nox_tm::LogLater;

namespace {

constexpr uint32_t kErr = BT_LOG_LEVEL_ERROR;
constexpr uint32_t kWarn = BT_LOG_LEVEL_WARNING;

void free_record(nox_acb_data_t *record) {
    if (record == nullptr) return;
    btos_free(record->buf);
    btos_free(record);
}

// A frame that could not be delivered (no scheduler, or teardown): the record
// and its buffer go together.
void free_recv_record(fsm_inst_t *, uint8_t, void *record) { free_record(static_cast<nox_acb_data_t *>(record)); }

// What the send decided under the lock.
struct Route {
    uint32_t result = NOX_ERR_FAIL;
    bool send = false;  // frame it and hand it down
    uint16_t wire_tcid = 0;
    uint8_t generation = 0;  // of the connection the link belongs to
};

Route route_locked(nox_acb_data_t *record, LogLater &log) {
    Route r;
    const uint16_t lcid = record->conn_handle;
    const uint16_t tcid = record->channel;
    const nox_tm_lcid_t *link = nullptr;
    uint8_t mode = 0;
    if (tcid < NOX_TM_TCID_FIXED_END) {
        link = nox_dm_trans_find_lcid_node_by_lcid(lcid);
        r.wire_tcid = tcid;
    } else {
        nox_tm_tcid_t *ch = nox_dm_trans_find_tcid_node_by_tcid(tcid, 0);
        if (ch == nullptr) {
            log.add(kWarn,
                    "[NOX TM][data send] Invalid local TCID 0x%04x, transmission channel has not been established.\n",
                    tcid);
            return r;
        }
        if (ch->state != NOX_TM_TCID_READY) {
            auto *node = static_cast<nox_acb_data_t **>(_list_node_new(sizeof(nox_acb_data_t *)));
            if (node == nullptr) {
                log.add(kErr, "[NOX TM][data send] bth list node new failed, data is abandoned.\n");
                return r;
            }
            *node = record;
            list_add_tail(&ch->pending, node);
            log.add(BT_LOG_LEVEL_INFO, "[NOX TM][data send] TCID 0x%04x is not ready, data in queue.\n", tcid);
            r.result = NOX_TM_QUEUED;
            return r;
        }
        link = ch->lcid;
        r.wire_tcid = ch->peer_tcid;
        mode = ch->mode;
    }
    if (link == nullptr) {
        log.add(kWarn, "[NOX TM][data send] Can not find logic link by LCID 0x%04x.\n", lcid);
        return r;
    }
    if (mode == 0) {
        r.result = NOX_OK;
        r.send = true;
        // Read under the lock: while the link is found here its connection's
        // end has not been counted yet, so this is that connection's number.
        r.generation = nox_hci_conn_generation(link->lcid);
    } else {
        r.result = mode <= 3 ? NOX_OK : NOX_ERR_FAIL;  // framing of modes 1 to 3 is not carried
    }
    return r;
}

uint32_t nox_tm_data_send_core(nox_acb_data_t *record) {
    hop_trace_mark(HOP_TM_SEND);
    if (record == nullptr) {
        BT_LOGE("[NOX TM][data send] record is NULL.\n");
        return NOX_ERR_FAIL;
    }
    // The header goes into the 4 bytes in front of the data: they must be
    // head room of the buffer, not its own end and offset words.
    buff_t *b = record->buf;
    if (b == nullptr || b->offset < NOX_TM_FRAME_HEAD || b->offset > b->end) {
        BT_LOGE("[NOX TM][data send] bad buffer, offset: %d, end: %d.\n", b != nullptr ? int(b->offset) : -1,
                b != nullptr ? int(b->end) : -1);
        free_record(record);
        return NOX_ERR_FAIL;
    }
    Route r;
    {
        LogLater log;
        const std::lock_guard<std::mutex> guard(nox_tm::lock());
        r = route_locked(record, log);
    }
    if (r.result == NOX_TM_QUEUED) return r.result;  // the channel holds it now
    if (!r.send) {
        free_record(record);
        return r.result;
    }
    const uint16_t len = buff_len(b);
    buff_res(b, -int16_t(NOX_TM_FRAME_HEAD));
    runtime::ByteWriter w(std::span<uint8_t>(buff_data(b), NOX_TM_FRAME_HEAD));
    w.u16le(r.wire_tcid);
    w.u16le(len);
    // A frame whose connection ends before the data path takes it is dropped
    // there, not sent on the next connection of the handle.
    nox_access_trans_async_data_send_for(record, r.generation);
    return NOX_OK;
}

}  // namespace

extern "C" {

uint32_t nox_tm_data_send(nox_acb_data_t *record) { return nox_tm_data_send_core(record); }

void nox_tm_data_recv(nox_acb_data_t *record) {
    // The frame belongs to the connection it arrived on: until its dispatch
    // the channel field (set to the TCID only then) holds that connection's
    // generation.
    if (record != nullptr) record->channel = nox_hci_conn_generation(record->conn_handle);
    fsm_event_func_external(g_nox_fsminst, nox_tm_data_recv_core, free_recv_record, record, 1);
}

void nox_tm_data_recv_core(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    auto *record = static_cast<nox_acb_data_t *>(arg);
    if (record == nullptr) return;
    hop_trace_mark(HOP_TM_RECV);
    if (record->buf == nullptr) {
        free_record(record);
        return;
    }
    nox_tm_recv_handler_t handler = nullptr;
    uint16_t tcid = 0;
    bool deliver = false;
    {
        LogLater log;
        {
            const std::lock_guard<std::mutex> guard(nox_tm::lock());
            const uint16_t lcid = record->conn_handle;
            const std::span<const uint8_t> data(buff_data(record->buf), buff_len(record->buf));
            runtime::ByteReader rd(data);
            uint16_t plen = 0;
            if (uint8_t(record->channel) != nox_hci_conn_generation(lcid)) {
                log.add(kWarn, "[NOX TM][data recv] Data receive failed. Connection of LCID 0x%04x has ended.\n",
                        lcid);
            } else if (nox_dm_trans_find_lcid_node_by_lcid(lcid) == nullptr) {
                log.add(kWarn, "[NOX TM][data recv] Data receive failed. Can not find logic link by LCID: 0x%04x\n",
                        lcid);
            } else if (!rd.u16le(tcid) || !rd.u16le(plen) || size_t(plen) + NOX_TM_FRAME_HEAD != data.size()) {
                const int expect = data.size() < NOX_TM_FRAME_HEAD ? int(NOX_TM_FRAME_HEAD) : int(plen) + 4;
                log.add(kWarn,
                        "[NOX TM][data recv] Data receive failed. Wrong length, expect len: %d, actual len: %u.\n",
                        expect, unsigned(data.size()));
            } else {
                uint8_t mode = 0;
                bool known = true;
                if (tcid >= NOX_TM_TCID_FIXED_END) {
                    const nox_tm_tcid_t *ch = nox_dm_trans_find_tcid_node_by_tcid(tcid, 0);
                    if (ch == nullptr) {
                        log.add(kWarn, "[NOX TM][data recv] Data receive failed. Invalid TCID: 0x%04x.\n", tcid);
                        known = false;
                    } else {
                        handler = ch->recv;
                        mode = ch->mode;
                    }
                } else {
                    handler = nox_dm_trans_get_fixed_tcid_cbk_func(tcid);
                }
                if (!known) {
                } else if (handler == nullptr) {
                    log.add(kWarn, "[NOX TM][data recv] Data receive failed. Callback function is NULL.\n");
                } else if (mode != 0) {
                    log.add(kErr, "[NOX TM][data recv] tcid trans mode is invalid value\n");
                } else {
                    deliver = true;
                }
            }
        }
    }
    if (deliver) {
        buff_res(record->buf, int16_t(NOX_TM_FRAME_HEAD));
        record->channel = tcid;
        handler(NOX_TM_EVT_DATA_IND, record);
    }
    free_record(record);
}

void nox_tm_exter_cbk(uint8_t event, void *arg) {
    uint8_t why = NOX_CBKS_FOUND;
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_TM, event, &why);
    if (why != NOX_CBKS_FOUND) {
        BT_LOGE("[NOX TM][data send] find module_id %d cbk is null\n", int(NOX_MODULE_TM));
        return;
    }
    if (fn == nullptr) return;
    if (event == 0) {
        reinterpret_cast<void (*)(void *)>(fn)(arg);
    } else if (event == 1) {
        reinterpret_cast<void (*)(void)>(fn)();
    }
}

uint32_t nox_tm_data_send_busy(uint16_t lcid, uint8_t state) {
    nox_tm_busy_t busy{lcid, state};
    nox_tm_exter_cbk(0, &busy);
    return NOX_OK;
}

uint32_t nox_tm_data_buffer_idle(void) {
    nox_tm_exter_cbk(1, nullptr);
    return NOX_OK;
}

void nox_tm_reg_cbk_cfm(void) {
    nox_aa_reg_cfm_cbk(NOX_CFM_CONTROLLER_DATA_SENT, nox_tm_send_controller_data_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_CONTROLLER_DATA_IN, nox_tm_recv_controller_data_cfm);
}

uint32_t nox_tm_controller_data_send(nox_sm_packet_t *packet) {
    nox_aa_controller_data_send(packet);
    return NOX_OK;
}

void nox_tm_send_controller_data_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("nox send controller data cfm error, result: %d\r\n", int(result));
        return;
    }
    if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 4) {
        BT_LOGE("nox send controller data cfm error, return param is NULL\r\n");
        return;
    }
    runtime::ByteReader rd(std::span<const uint8_t>(rv, 4));
    uint16_t handle = 0, index = 0;
    rd.u16le(handle);
    rd.u16le(index);
    BT_LOGD("nox send controller data cfm, co_handle: 0x%04x, data_index: 0x%04x.", unsigned(handle), unsigned(index));
}

void nox_tm_recv_controller_data_cfm(const nox_aa_cfm_t *cfm) {
    // The access adapter checked the record's length against the event.
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < NOX_SM_PACKET_HEAD) {
        BT_LOGE("nox recv controller data cfm error, param is NULL\r\n");
        return;
    }
    nox_sm_data_recv(0, reinterpret_cast<const nox_sm_packet_t *>(cfm->params));
}

}  // extern "C"
