// Security manager: layer init and cleanup, the local security parameters and
// the read of the controller's cryptography algorithms at enable.
#include "bt_log.h"
#include "btos.h"
#include "nox_aa.h"
#include "nox_dm.h"
#include "nox_layers.h"
#include "nox_manager.h"
#include "stack_timer.h"

extern "C" {

// Sets up the record store first, then the local parameters, then the confirmation slot. Without a
// stack context the parameters are skipped, but the store and the slot are still set up.
void nox_sm_init(void) {
    nox_dm_secu_mgt_init();
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c != nullptr) {
        // Starting from an empty struct also clears the algorithm masks;
        // nox_sm_read_support_crypto_algo_cbk fills them once the controller answers.
        c->sm_params = nox_sm_security_params_t{};
        c->sm_params.io_ability = 3;
        c->sm_params.reserved = 2;
        c->sm_params.key_size = 16;
        c->sm_params.flags = 0x01 | 0x04;  // bonding, MITM
    }
    nox_sm_reg_cfm_cbk();
}

void nox_sm_cleanup(void) {
    nox_dm_secu_link_remove_all();
    nox_dm_secu_mgt_done();
}

// Slot 40 is NOX_CFM_READ_CRYPTO_ALGO, under which the controller's answer arrives.
void nox_sm_reg_cfm_cbk(void) { nox_aa_reg_cfm_cbk(40, nox_sm_read_support_crypto_algo_cbk); }

uint32_t nox_sm_read_support_crypto_algo(void) {
    BT_LOGI("[NOX SM] read support cryptography algorithm\n");
    nox_post_stack_event(nox_sm_cmd_read_support_crypto_algo, nullptr);
    return NOX_OK;
}

// The argument is freed before the instance check, so it is released on both paths.
void nox_sm_cmd_read_support_crypto_algo(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)event;
    btos_free(arg);
    if (inst == nullptr) return;
    nox_aa_read_support_crypto_algo();
}

void nox_sm_read_support_crypto_algo_cbk(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("[NOX SM] read support cryptography algorithm command fail, status: 0x%x\n", result);
        return;
    }
    // Four bytes are read below, so a shorter answer is refused and the masks keep their old
    // values.
    if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 4) {
        BT_LOGE("[NOX SM] read support cryptography algorithm command return param is NULL\n");
        return;
    }
    BT_LOGI("[NOX SM] algo: 0x%02x 0x%02x 0x%02x 0x%02x\n", rv[0], rv[1], rv[2], rv[3]);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    // Entries 0 and 1 both take the bits common to the first two bytes: 0x07 and 0x03 give 0x03.
    // Entry 3 gets bit 0x02 whatever the controller says, so 0x01 becomes 0x03.
    c->sm_params.algo_mask[0] = uint8_t(rv[0] & rv[1]);
    c->sm_params.algo_mask[1] = uint8_t(rv[0] & rv[1]);
    c->sm_params.algo_mask[2] = rv[2];
    c->sm_params.algo_mask[3] = uint8_t(rv[3] | 0x02);
}

}  // extern "C"

extern "C" {

void nox_sm_link_init(void *device_link) {
    auto *link = static_cast<nox_device_link_t *>(device_link);
    if (link == nullptr || nox_secu_mgt == nullptr) return;
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(link->peer_addr.addr);
    if (rec != nullptr) {
        // A known peer keeps its record, which moves to the tail of the list.
        list_remove_at(nox_secu_mgt, rec);
        list_add_tail(nox_secu_mgt, rec);
    } else {
        rec = static_cast<nox_secu_link_t *>(_list_node_new(sizeof(nox_secu_link_t)));
        if (rec == nullptr) {
            BT_LOGE("[NOX SM] sm link init malloc fail\n");
            return;
        }
        *rec = nox_secu_link_t{};
        rec->peer_addr = link->peer_addr;
        nox_dm_secu_link_add_tail(rec);
    }
    rec->device_link = link;
    rec->wait = link->role != 0 ? 1 : 0;
    rec->timer = nullptr;
}

void nox_sm_link_release(void *device_link) {
    auto *link = static_cast<nox_device_link_t *>(device_link);
    if (link == nullptr) return;
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(link->conn_handle);
    if (rec == nullptr) return;
    rec->device_link = nullptr;
    // Status 5 and 6 both end as 5 and anything else as 0: 6 becomes 5, 3 becomes 0.
    rec->status = (rec->status == 5 || rec->status == 6) ? 5 : 0;
    if (rec->timer != nullptr) timer_del_free_lite(&rec->timer);
}

}  // extern "C"
