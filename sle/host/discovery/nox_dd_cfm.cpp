// Discovery confirmations: the answers to the announce and seek commands and
// the controller's announce reports and terminations. Each moves an announce
// item or the seek state on, continues the procedure where one runs, and
// raises the discovery event. Scheduler thread only.
#include <memory>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "access/nox_aa.h"
#include "discovery/nox_dd.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "os/osal_lock.h"

namespace {

// Bytes of a report ahead of its data: 1 + 1 + 6 + 1 + 6 + 6 + 1 + 1 = 23. The last of them,
// p[22], states the data length, so the data begins at index 23.
constexpr size_t kReportFixedLen = 23;

// The record lives in this stack frame, so its address is good only until nox_dd_exter_cbk
// returns.
void raise_adv(uint8_t event, uint8_t handle, uint8_t status) {
    nox_adv_result_t r{handle, status};
    nox_dd_exter_cbk(event, &r);
}

// The announce handle travels in the low byte of arg: 0x0103 gives handle 3. Higher bits are
// dropped.
uint8_t handle_of(const nox_aa_cfm_t *cfm) { return uint8_t(cfm->arg & 0xFF); }

}  // namespace

extern "C" {

void nox_dd_reg_cfm_cbk(void) {
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_ADV_PARAMS, nox_dd_set_adv_params_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_ADV_DATA, nox_dd_set_adv_data_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_ADV_ENABLE, nox_dd_set_adv_enable_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_ADV_DATA_LEN, nox_dd_read_adv_data_len_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_ADV_SETS_NUM, nox_dd_read_adv_sets_num_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_REMOVE_ADV_SET, nox_dd_remove_adv_set_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_CLEAR_ADV_SETS, nox_dd_clear_adv_set_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_ADV_TERMINATED, nox_dd_adv_terminated_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_SCAN_PARAMS, nox_dd_set_scan_params_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_SET_SCAN_ENABLE, nox_dd_set_scan_enable_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_ADV_REPORT, nox_dd_adv_report_cfm);
}

void nox_dd_cfm_init(void) { nox_dd_reg_cfm_cbk(); }

// Settles the pending request. Success makes it the active one and leaves the status to the
// caller; failure drops it. A failed item with no active request is unlinked and freed, so callers
// must not touch the item after a nonzero result.
void nox_dd_updata_adv_params(uint16_t result, nox_dd_mgr_adv_item_t *item) {
    if (item == nullptr) return;
    if (result == 0) {
        if (item->pending != nullptr) {
            // Both fields may point to the same block. Freeing it then would leave active dangling
            // right after the assignment.
            if (item->active != item->pending) btos_free(item->active);
            item->active = item->pending;
            item->pending = nullptr;
        }
        BT_LOGI("update adv params success\r\n");
        return;
    }
    if (item->pending != item->active) btos_free(item->pending);
    item->pending = nullptr;
    BT_LOGW("discard temp adv params\r\n");
    // An item with an earlier accepted request falls back to it and goes idle. Without one,
    // nothing is left to keep the item for.
    if (item->active != nullptr) {
        item->status = NOX_DD_ITEM_IDLE;
    } else {
        nox_dd_mgr_free_adv_item(item, true);
    }
}

// First answer in the announce procedure: success leads on to the data commands, failure settles
// the request at once. The event goes out in both cases, but not for a handle without an item.
void nox_dd_set_adv_params_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    const uint8_t handle = handle_of(cfm);
    BT_LOGI("set adv params cfm adv_handle = 0x%x\r\n", handle);
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(handle);
    if (item == nullptr) {
        BT_LOGE("find mgr_adv_item null by adv_handle = 0x%x\r\n", handle);
        return;
    }
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    raise_adv(NOX_DD_ADV_PARAMS_SET, handle, result);
    // The callee may have asked for more, but only by posting: the item is
    // still the one found above.
    if (result != 0) {
        nox_dd_updata_adv_params(result, item);
        return;
    }
    // The first return byte is a signed power, so 0xF6 reads as -10. It is stored in the stack
    // context, not the item, so the latest answer from any set replaces the one before. An answer
    // without return bytes keeps the old value, and the procedure still goes on.
    if (rv != nullptr && nox_aa_cmd_return_len(cfm) >= 1) {
        const int8_t power = int8_t(rv[0]);
        BT_LOGI("tx_power_value = %d\r\n", power);
        if (nox_stack_ctx_t *c = nox_stack_ctx(); c != nullptr) c->adv_tx_power = power;
    }
    // Set before the data is sent: the data confirmation moves the item on only if its status
    // matches the command being answered.
    item->status = NOX_DD_ITEM_ADV_DATA;
    nox_dd_mgr_set_adv_data(item);
}

// Works out what follows a data answer. The opcode in op_index selects announce or response data,
// and that part's offset is compared with its length. With 300 bytes and an offset of 251 the
// status stays and no event is due; at 300 the part is done and its event is set. The item's
// status is not written here, but its offset may be.
uint8_t nox_dd_get_adv_data_status(uint32_t op_index, uint16_t result, nox_dd_mgr_adv_item_t *item,
                                   uint8_t *current_status, uint8_t *event) {
    *event = NOX_DD_NO_EVENT;
    // With no pending request the length counts as 0, so the part is finished at once and the next
    // status is idle.
    const nox_adv_param_t *req = item->pending;
    const bool adv = NOX_OPCODE_OF(op_index) == NOX_OP_SET_ADV_DATA;
    *current_status = adv ? NOX_DD_ITEM_ADV_DATA : NOX_DD_ITEM_RSP_DATA;
    uint16_t *offset = adv ? &item->adv_data_offset : &item->scan_rsp_data_offset;
    const uint16_t len = req == nullptr ? 0 : adv ? req->adv_data_len : req->scan_rsp_data_len;
    BT_LOGI("opcode = 0x%04x, result = 0x%x, data_offset = %u, data_len = %u\r\n", unsigned(op_index & 0x7FFF), result,
            *offset, len);
    // A failure ends this part: moving the offset to the end keeps the remaining fragments from
    // being sent.
    if (result != 0) *offset = len;
    if (*offset < len) return *current_status;
    if (adv) {
        *event = NOX_DD_ADV_DATA_SET;
        // Response data follows only for adv_mode 2 or higher with a nonzero length. Mode 2 with
        // 10 response bytes goes on to RSP_DATA; mode 1 with the same bytes goes idle.
        return req != nullptr && req->adv_mode >= 2 && req->scan_rsp_data_len != 0 ? NOX_DD_ITEM_RSP_DATA
                                                                                   : NOX_DD_ITEM_IDLE;
    }
    *event = NOX_DD_SCAN_RSP_DATA_SET;
    return NOX_DD_ITEM_IDLE;
}

// One step of the fragment loop: each answer either sends the next piece or ends the request.
// Settling comes last because it may free the item.
void nox_dd_set_adv_data_cfm_do(nox_dd_mgr_adv_item_t *item, uint16_t result, const nox_aa_cfm_t *cfm) {
    uint8_t current = 0;
    uint8_t event = NOX_DD_NO_EVENT;
    const uint8_t next = nox_dd_get_adv_data_status(cfm->op_index, result, item, &current, &event);
    BT_LOGI("ind_type = 0x%x, status = 0x%x, cur_status = 0x%x, next_status = 0x%x\r\n", event, item->status, current,
            next);
    const uint8_t handle = item->adv_handle;
    if (event != NOX_DD_NO_EVENT) raise_adv(event, handle, uint8_t(result));
    // An answer to a command the item is no longer waiting for must not move its status or send
    // another fragment.
    if (item->status == current) {
        item->status = next;
        nox_dd_mgr_set_adv_data(item);
    }
    // The outcome of the whole request is the result of its last data command.
    if (next == NOX_DD_ITEM_IDLE) nox_dd_updata_adv_params(result, item);
}

// Serves announce and response data alike; op_index, passed on inside cfm, tells them apart.
void nox_dd_set_adv_data_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    const uint8_t handle = handle_of(cfm);
    BT_LOGI("nox set adv data cfm adv_handle = 0x%x\r\n", handle);
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(handle);
    if (item == nullptr) {
        BT_LOGE("find mgr_adv_item null by adv_handle = 0x%x\r\n", handle);
        return;
    }
    nox_dd_set_adv_data_cfm_do(item, nox_aa_get_cmd_result(cfm, nullptr), cfm);
}

// Enabling and disabling share this confirmation, and the item's status tells which one was asked
// for. A failed command leaves adv_status as it was, yet the item returns to idle either way.
void nox_dd_set_adv_enable_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    const uint8_t handle = handle_of(cfm);
    BT_LOGI("nox set adv enable cfm adv_handle = 0x%x\r\n", handle);
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(handle);
    if (item == nullptr) {
        BT_LOGW("find mgr_adv_item null by adv_handle = 0x%x\r\n", handle);
        return;
    }
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    // Taken before the event is raised, so the event type and the adv_status update rest on the
    // same value.
    const uint8_t was = item->status;
    raise_adv(was == NOX_DD_ITEM_ENABLE ? NOX_DD_ADV_ENABLED : NOX_DD_ADV_DISABLED, handle, result);
    if (result == 0) {
        if (was == NOX_DD_ITEM_ENABLE) item->adv_status = 1;
        if (was == NOX_DD_ITEM_DISABLE) item->adv_status = 0;
    }
    item->status = NOX_DD_ITEM_IDLE;
}

void nox_dd_read_adv_data_len_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("read adv data len cfm cmd_result = 0x%x\r\n", result);
        return;
    }
    nox_stack_ctx_t *c = nox_stack_ctx();
    uint16_t len = 0;
    // The length is two bytes, low byte first: FB 00 gives 251. A shorter answer leaves the stored
    // value alone.
    if (rv != nullptr && c != nullptr &&
        runtime::ByteReader(std::span<const uint8_t>(rv, nox_aa_cmd_return_len(cfm))).u16le(len)) {
        // Stored as the controller said: the fragment rule bounds it at use.
        BT_LOGI("max_adv_data_len = 0x%04x\r\n", len);
        c->max_adv_data_len = len;
    }
    // The second enable read is chained here, so it starts only once the first has succeeded. A
    // failed length read ends the chain.
    nox_dd_mgr_read_adv_data_sets_num();
}

void nox_dd_read_adv_sets_num_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("read adv sets num cfm cmd_result = 0x%x\r\n", result);
        return;
    }
    nox_stack_ctx_t *c = nox_stack_ctx();
    // The count is the first return byte; without it the stored count stays.
    if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 1 || c == nullptr) return;
    BT_LOGI("supported_adv_sets_num = 0x%x\r\n", rv[0]);
    c->adv_sets_supported = rv[0];
}

void nox_dd_remove_adv_set_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    const uint8_t handle = handle_of(cfm);
    BT_LOGI("remove adv set cfm adv_handle = 0x%x\r\n", handle);
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    // Raised before the lookup, so the outcome is reported even when no item has this handle.
    raise_adv(NOX_DD_ADV_REMOVED, handle, result);
    if (result != 0) return;
    // The item outlives a failed removal; only success takes it off the list and frees it.
    if (nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(handle); item != nullptr) {
        nox_dd_mgr_free_adv_item(item, true);
    }
}

void nox_dd_clear_adv_set_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    BT_LOGI("nox clear adv set cfm\r\n");
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    // Clearing concerns no single set, so the handle is a plain 0 and says nothing about set 0.
    raise_adv(NOX_DD_ADV_CLEARED, 0, result);
    if (result != 0) {
        BT_LOGE("clear adv set cfm cmd_result = 0x%x\r\n", result);
        return;
    }
    nox_dd_mgr_item_cleanup();
}

// Unlike the command answers, this is an event: handle and status come from its parameters, not
// from arg. It needs four bytes, so 00 01 02 00 means status 0, handle 1, connection 2.
void nox_dd_adv_terminated_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    if (cfm->params == nullptr) {
        BT_LOGE("advertising terminated evt param null\r\n");
        return;
    }
    runtime::ByteReader r(std::span<const uint8_t>(cfm->params, cfm->param_len));
    uint8_t status = 0;
    uint8_t handle = 0;
    uint16_t conn = 0;
    if (!r.u8(status) || !r.u8(handle) || !r.u16le(conn)) {
        BT_LOGE("advertising terminated evt too short, len: %u\r\n", unsigned(cfm->param_len));
        return;
    }
    BT_LOGI("status = 0x%x, advertising_handle = 0x%x, connection_handle = 0x%x\r\n", status, handle, conn);
    raise_adv(NOX_DD_ADV_TERMINATED, handle, status);
    if (status != 0) {
        BT_LOGE("advertising terminated evt failed and ignore\r\n");
        return;
    }
    nox_dd_mgr_adv_item_t *item = nox_dd_mgr_find_adv_item(handle);
    if (item == nullptr) {
        BT_LOGE("find adv_item is null by adv_handle = 0x%x\r\n", handle);
        return;
    }
    // The set stopped without a disable command, so no enable confirmation will clear this flag.
    item->adv_status = 0;
    item->status = NOX_DD_ITEM_IDLE;
}

// Settles the pending seek parameters. On success they replace the current ones; on failure the
// current ones stay in force.
void nox_dd_set_scan_params_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    nox_dd_exter_cbk(NOX_DD_SCAN_PARAMS_SET, &result);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    if (result == 0) {
        // Pending and current may be the same block, so each free is guarded by a comparison.
        // Pending is then cleared on both paths, leaving current as the only owner.
        if (c->seek_params_current != c->seek_params_pending) btos_free(c->seek_params_current);
        c->seek_params_current = c->seek_params_pending;
    } else if (c->seek_params_pending != c->seek_params_current) {
        btos_free(c->seek_params_pending);
    }
    c->seek_params_pending = nullptr;
    // Back to idle on failure too; otherwise later seek requests would keep being dropped.
    c->seek_req_state = NOX_DD_SEEK_IDLE;
}

// The answer does not say whether seeking was switched on or off, so seek_req_state decides. It
// must therefore stay untouched until the answer arrives.
void nox_dd_set_scan_enable_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) return;
    uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    // Only a successful enable changes this type. A failed enable is thus raised as SCAN_STOPPED
    // with a nonzero result, and listeners need both values.
    uint8_t event = NOX_DD_SCAN_STOPPED;
    if (result == 0) {
        if (c->seek_req_state == NOX_DD_SEEK_ENABLE) {
            c->seek_enabled = 1;
            event = NOX_DD_SCAN_STARTED;
            BT_LOGI("nox dd set scan enable cfm scan enabled\r\n");
        } else if (c->seek_req_state == NOX_DD_SEEK_DISABLE) {
            c->seek_enabled = 0;
            BT_LOGI("nox dd set scan enable cfm scan disabled\r\n");
        } else {
            BT_LOGE("nox dd set scan enable cfm scan wrong status: 0x%x\r\n", c->seek_req_state);
        }
    }
    // Raised after seek_enabled is updated, so a listener that reads the context sees the new
    // state.
    nox_dd_exter_cbk(event, &result);
    c->seek_req_state = NOX_DD_SEEK_IDLE;
}

void nox_dd_adv_report_cfm(const nox_aa_cfm_t *cfm) {
    if (cfm == nullptr) {
        BT_LOGE("adv report cfm par null error\n");
        return;
    }
    if (cfm->params == nullptr) {
        BT_LOGE("adv report cfm event_parameter null error\n");
        return;
    }
    // The event's own length bounds every read: a report shorter than its
    // fixed part or than the data length it states is dropped.
    const std::span<const uint8_t> p(cfm->params, cfm->param_len);
    // The first test must come first, as it makes p[22] readable for the second. A report stating
    // 31 data bytes needs 23 + 31 = 54 in all.
    if (p.size() < kReportFixedLen || p.size() < kReportFixedLen + p[22]) {
        BT_LOGE("adv report cfm event too short, len: %u\n", unsigned(p.size()));
        return;
    }
    const uint8_t n = p[22];
    const uint32_t size = uint32_t(sizeof(nox_adv_report_info_t)) + n;
    // The block is released on every return, so the record passed to the event is valid only
    // during that call.
    const runtime::BtosPtr<uint8_t> block(static_cast<uint8_t *>(btos_new(size)));
    if (!block) {
        BT_LOGE("adv_report cbk report_info new fail\n");
        return;
    }
    runtime::ByteWriter w(std::span<uint8_t>(block.get(), size));
    // Fields are written in the record's order, not the event's, so p[21] moves ahead of p[0].
    // Byte 0 is split in two: 0x45 gives 5 from the low five bits and 2 from the two above. The
    // writer is bounded by the block size, and a write that does not fit drops the report.
    const bool ok = w.u8(p[1]) && w.bytes(p.subspan(2, 6)) && w.u8(p[21]) && w.u8(p[0] & 0x1F) &&
                    w.u8(uint8_t((p[0] >> 5) & 0x03)) && w.u8(p[8]) && w.bytes(p.subspan(9, 6)) &&
                    w.bytes(p.subspan(15, 6)) && w.u8(n) && w.bytes(p.subspan(kReportFixedLen, n));
    if (!ok) {
        BT_LOGE("adv_report cbk memcpy fail\n");
        return;
    }
    nox_dd_exter_cbk(NOX_DD_SCAN_REPORT, block.get());
}

}  // extern "C"
