// Access adapter, transmission part: controller data (the container of the
// security manager's PDUs) in both directions, and the relays between the
// ACB data path and the transmission manager.
#include <atomic>
#include <iterator>

#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "hci/nox_hci_events.h"
#include "os/osal_lock.h"

namespace {

// Unregistering passes only the address of this array, so both calls must name the same table and
// it has to stay in static storage.
const nox_hci_evt_cbk_t g_nox_tm_cbk[] = {
    {NOX_EVT_CONTROLLER_DATA, nox_tm_controller_data_cbk},
};

// Null until the transmission manager registers. Until then a busy report is answered with NOX_OK
// and an idle report is dropped.
std::atomic<const nox_aa_trans_upper_t *> g_trans_upper{nullptr};

}  // namespace

extern "C" {

uint32_t nox_access_trans_async_data_send(nox_acb_data_t *record) { return nox_hci_async_data_send(record); }

uint32_t nox_access_trans_async_data_send_for(nox_acb_data_t *record, uint8_t generation) {
    return nox_hci_async_data_send_for(record, generation);
}

void nox_access_trans_acb_data_handler_reg(nox_acb_data_handler_t handler) { nox_hci_reg_acb_data_handler(handler); }

void nox_access_trans_reg_upper(const nox_aa_trans_upper_t *upper) {
    static const nox_hci_data_state_t kRelays = {nox_aa_trans_data_send_busy, nox_aa_trans_data_buffer_idle};
    // Stored before the relays are connected, so the first report already finds the table. The
    // release store pairs with the acquire loads in the relays: whoever sees the pointer also sees
    // the table's contents.
    g_trans_upper.store(upper, std::memory_order_release);
    nox_hci_reg_data_state(&kRelays);
}

uint32_t nox_aa_trans_data_send_busy(uint16_t conn_handle, uint8_t state) {
    const nox_aa_trans_upper_t *up = g_trans_upper.load(std::memory_order_acquire);
    return up != nullptr ? up->send_busy(conn_handle, state) : NOX_OK;
}

void nox_aa_trans_data_buffer_idle(void) {
    const nox_aa_trans_upper_t *up = g_trans_upper.load(std::memory_order_acquire);
    if (up != nullptr) up->buffer_idle();
}

void nox_aa_controller_data_send(nox_sm_packet_t *record) {
    // Frees the record on each way out, including after the command is queued, so the caller must
    // not touch it after this call.
    const runtime::BtosPtr<nox_sm_packet_t> owned(record);
    if (!owned) return;
    // Needs 16 bits: a payload of 20 bytes gives 25, but the largest, 255, gives 260.
    const uint16_t len = uint16_t(owned->payload_len + NOX_SM_PACKET_HEAD);
    nox_aa_queue_cmd(NOX_OP_CONTROLLER_DATA, NOX_CFM_CONTROLLER_DATA_SENT, owned.get(), len, 0);
}

void nox_tm_controller_data_cbk(void *arg) {
    const auto *a = static_cast<const nox_hci_evt_arg_t *>(arg);
    if (a == nullptr || a->params == nullptr) {
        BT_LOGE("nox access controller data cbk par null error\n");
        return;
    }
    BT_LOGI("nox access controller data cbk in\n");
    // The record's own payload length decides how much the security manager
    // reads; it must lie inside what the controller actually sent.
    const std::span<const uint8_t> p(static_cast<const uint8_t *>(a->params), nox_hci_evt_arg_len(a));
    sle::hci::ControllerData ev;
    if (!sle::hci::decode_params(p, ev)) {
        BT_LOGE("nox access controller data len error, event len: %u\n", unsigned(p.size()));
        return;
    }
    nox_aa_cfm_t cfm{};
    // Taken from the record, not from the event: a 30-byte event whose payload_len is 20 goes up
    // as 25 bytes. The pointer leads straight into the event's parameters; no copy is made here.
    cfm.param_len = uint32_t(NOX_SM_PACKET_HEAD + ev.payload_len);
    cfm.params = p.data();
    nox_aa_get_cfm_cbk_proc(NOX_CFM_CONTROLLER_DATA_IN, &cfm);
}

void nox_tm_reg_hci_cbk(void) { nox_aa_reg_hci_cbks(g_nox_tm_cbk, uint32_t(std::size(g_nox_tm_cbk))); }

void nox_tm_unreg_hci_cbk(void) { nox_aa_unreg_hci_cbks(g_nox_tm_cbk); }

}  // extern "C"
