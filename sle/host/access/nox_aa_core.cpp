// Access adapter core: the confirmation table, the reading of a command
// result and the commands that belong to no single manager.
#include <array>
#include <atomic>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "hci/nox_hci_events.h"
#include "hci/nox_hci_data.h"
#include "os/osal_lock.h"

namespace {

// Written at layer init and read by dispatch, both on the scheduler thread;
// atomics keep tests that register from another thread well defined.
std::array<std::atomic<nox_aa_cfm_cbk_t>, NOX_CFM_TYPES> g_nox_aa_cfm_cbk{};
// Null until nox_aa_reg_cmd_entry runs, and null again if it is given null; nox_aa_queue_cmd then
// answers commands itself.
std::atomic<nox_aa_cmd_entry_t> g_cmd_entry{nullptr};

}  // namespace

extern "C" {

// A slot holds one handler: registering again replaces the earlier one, and registering null
// empties the slot. A type outside the table is logged and changes nothing.
void nox_aa_reg_cfm_cbk(uint8_t type, nox_aa_cfm_cbk_t cbk) {
    if (type >= NOX_CFM_TYPES) {
        BT_LOGE("nox aa reg cfm cbk cbk_cfm_type:%02x is invalid\n", type);
        return;
    }
    g_nox_aa_cfm_cbk[type].store(cbk, std::memory_order_release);
}

// A null return has two causes: a type outside the table, which is logged, or a slot with no
// handler, which is not.
nox_aa_cfm_cbk_t nox_aa_get_cfm_cbk(uint8_t type) {
    if (type >= NOX_CFM_TYPES) {
        BT_LOGE("nox aa get cfm cbk type:%02x, cfm_cbk not found\n", type);
        return nullptr;
    }
    return g_nox_aa_cfm_cbk[type].load(std::memory_order_acquire);
}

void nox_aa_get_cfm_cbk_proc(uint8_t type, const nox_aa_cfm_t *cfm) {
    if (type >= NOX_CFM_TYPES) {
        BT_LOGE("nox aa get cfm cbk type:%02x, cfm_cbk not found\n", type);
        return;
    }
    // The handler is loaded once into a local, so the pointer that was tested is the one called
    // even if the slot changes in between.
    nox_aa_cfm_cbk_t cbk = g_nox_aa_cfm_cbk[type].load(std::memory_order_acquire);
    if (cbk == nullptr) {
        BT_LOGE("nox aa get cfm cbk type:%02x, cfm_cbk null\n", type);
        return;
    }
    cbk(cfm);
}

uint8_t nox_aa_get_cmd_result(const nox_aa_cfm_t *cfm, const uint8_t **return_values) {
    if (cfm == nullptr) return 0;
    // A nonzero confirmation status wins over the parameters, which are then not read; status 18
    // comes back as 18. Only its low byte fits the return type.
    if (cfm->status != 0) return uint8_t(cfm->status & 0xFF);
    if (cfm->params == nullptr || cfm->param_len < 4) return 0;
    runtime::ByteReader r(std::span<const uint8_t>(cfm->params, cfm->param_len));
    sle::hci::CommandHead head;
    sle::hci::decode(r, head);
    BT_LOGI("opcode = 0x%04x, cmd_result = 0x%x\r\n", head.opcode, head.status);
    // *return_values is written only when bytes follow the head, so callers should set it to null
    // beforehand. With param_len 10 it points at byte 4, and nox_aa_cmd_return_len gives 6.
    if (return_values != nullptr && r.left() != 0) *return_values = r.rest().data();
    return head.status;
}

uint32_t nox_aa_cmd_return_len(const nox_aa_cfm_t *cfm) {
    // Lengths up to 4 must be turned away before the subtraction, which is unsigned and would wrap
    // to a huge count. The result byte inside the head is not looked at here.
    if (cfm == nullptr || cfm->status != 0 || cfm->params == nullptr || cfm->param_len <= 4) return 0;
    return cfm->param_len - 4;
}

void nox_aa_reg_cmd_entry(nox_aa_cmd_entry_t entry) { g_cmd_entry.store(entry, std::memory_order_release); }

void nox_aa_queue_cmd(uint32_t op_index, uint8_t cfm_type, const void *params, uint16_t len, uintptr_t arg) {
    nox_hci_cmd_t *node = pack_hci_nox_par(op_index, cfm_type);
    if (node == nullptr) return;
    nox_aa_cmd_entry_t entry = g_cmd_entry.load(std::memory_order_acquire);
    if (entry == nullptr) {
        // No entry will take the node on this path, so it is released here. The handler then runs
        // inside this very call, so callers must have their own state ready before queueing.
        list_node_free(node);
        const nox_aa_cfm_t cfm{op_index, NOX_CMD_STATUS_CLEARED, 0, 0, nullptr};
        // Types without a table slot are skipped quietly; the dispatcher would log them as errors.
        if (cfm_type < NOX_CFM_TYPES) nox_aa_get_cfm_cbk_proc(cfm_type, &cfm);
        return;
    }
    entry(node, params, len, arg);
}

void nox_aa_reg_hci_cbks(const nox_hci_evt_cbk_t *rows, uint32_t count) { nox_hci_event_reg_cbks(rows, count); }

void nox_aa_unreg_hci_cbks(const nox_hci_evt_cbk_t *rows) { nox_hci_event_unreg_cbks(rows); }

uint16_t nox_aa_get_tx_acb_data_len(void) { return nox_tx_acb_data_len_get(); }

void nox_aa_cmd_reset(void) { nox_aa_queue_cmd(NOX_OP_RESET, NOX_CFM_RESET, nullptr, 0, 0); }

void nox_aa_cmd_read_buffer_size(void) {
    nox_aa_queue_cmd(NOX_OP_READ_BUFFER_SIZE, NOX_CFM_READ_BUFFER_SIZE, nullptr, 0, 0);
}

void nox_aa_cmd_get_public_address(void) {
    nox_aa_queue_cmd(NOX_OP_GET_PUBLIC_ADDR, NOX_CFM_GET_PUBLIC_ADDR, nullptr, 0, 0);
}

void nox_aa_cmd_read_remote_features(uint16_t handle) {
    uint8_t p[2];
    // The handle goes out low byte first: 0x0102 becomes 02 01.
    runtime::ByteWriter(p).u16le(handle);
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT_OWN(NOX_OP_READ_REMOTE_FEATURES), NOX_CFM_NONE, p, sizeof p, 0);
}

void nox_aa_cmd_read_remote_version(uint16_t handle) {
    uint8_t p[2];
    runtime::ByteWriter(p).u16le(handle);
    nox_aa_queue_cmd(NOX_OPIDX_AWAIT_OWN(NOX_OP_READ_REMOTE_VERSION), NOX_CFM_NONE, p, sizeof p, 0);
}

void nox_aa_cmd_set_public_address(fsm_inst_t *inst, uint8_t event, void *address) {
    (void)event;
    // Takes over address before any check, so it is released on every return, including the early
    // one for a null inst. The caller must not use or free it afterwards.
    const runtime::BtosPtr<> owned(address);
    if (inst == nullptr || address == nullptr) return;
    uint8_t block[6] = {};
    if (memcpy_s(block, sizeof block, address, 6) != 0) {
        BT_LOGE("nox set public address memcpy fail.\n");
        return;
    }
    nox_aa_queue_cmd(NOX_OP_SET_PUBLIC_ADDR, NOX_CFM_SET_PUBLIC_ADDR, block, sizeof block, 0);
}

}  // extern "C"
