// Transmission manager: layer init and cleanup, the busy and idle reports to
// the transmission table, and controller data for the security manager.
#include <atomic>

#include "data/byte_io.h"
#include "os/bt_log.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"

extern "C" {

void nox_tm_init(void) {
    static const nox_aa_trans_upper_t kTransUpper = {nox_tm_data_send_busy, nox_tm_data_buffer_idle};
    nox_dm_trans_mgt_init();
    nox_access_trans_reg_upper(&kTransUpper);
    nox_tm_reg_hci_cbk();
    nox_tm_reg_cbk_cfm();
}

void nox_tm_cleanup(void) {
    nox_tm_unreg_hci_cbk();
    nox_dm_trans_clear_fixed_tcid_cbk_tail_list();
    nox_dm_trans_mgt_done();
}

void nox_tm_reg_cbk_cfm(void) {
    nox_aa_reg_cfm_cbk(NOX_CFM_CONTROLLER_DATA_SENT, nox_tm_send_controller_data_cfm);
    nox_aa_reg_cfm_cbk(NOX_CFM_CONTROLLER_DATA_IN, nox_tm_recv_controller_data_cfm);
}

uint32_t nox_tm_data_buffer_idle(void) {
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_TM, 1, nullptr);
    if (fn != nullptr) reinterpret_cast<void (*)(void)>(fn)();
    return NOX_OK;
}

uint32_t nox_tm_controller_data_send(nox_sm_packet_t *packet) {
    nox_aa_controller_data_send(packet);
    return NOX_OK;
}

void nox_tm_send_controller_data_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t result = nox_aa_get_cmd_result(cfm, nullptr);
    if (result != 0) BT_LOGE("[NOX TM] send controller data fail, status: 0x%x\n", result);
}

void nox_tm_recv_controller_data_cfm(const nox_aa_cfm_t *cfm) {
    // The access adapter checked the record's length against the event.
    if (cfm == nullptr || cfm->params == nullptr || cfm->param_len < NOX_SM_PACKET_HEAD) return;
    nox_sm_data_recv(0, reinterpret_cast<const nox_sm_packet_t *>(cfm->params));
}

}  // extern "C"

namespace {
std::atomic<int> g_fail_activation{0};
}

extern "C" {

// The transmission manager proper creates the link's logical-link record and
// default channels; until then a new link has nothing more to start.
uint32_t nox_tm_default_tcid_activate(uint16_t conn_handle, const void *peer, void *unused) {
    (void)conn_handle;
    (void)peer;
    (void)unused;
    return g_fail_activation.load(std::memory_order_relaxed) != 0 ? NOX_ERR_FAIL : NOX_OK;
}

void nox_tm_default_tcid_release(uint16_t conn_handle, uint16_t reason) {
    (void)reason;
    if (nox_dm_trans_find_lcid_node_by_lcid(conn_handle) == nullptr)
        BT_LOGI("[NOX TM] find lcid 0x%04x failed, release default tcid failed.\n", conn_handle);
}

uint32_t nox_tm_data_send_busy(uint16_t conn_handle, uint8_t state) {
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_TM, 0, nullptr);
    if (fn != nullptr) {
        uint8_t rec[sizeof(nox_tm_busy_t)];
        runtime::ByteWriter w(rec);
        w.u16le(conn_handle);
        w.u8(state);
        reinterpret_cast<void (*)(void *)>(fn)(rec);
    }
    return NOX_OK;
}

void nox_tm_fail_activation_for_test(int fail) { g_fail_activation.store(fail, std::memory_order_relaxed); }

}  // extern "C"
