// Connection manager: layer init and cleanup and the confirmations that
// enable and disable need (accept-filter-list size, reset). Connections
// themselves arrive with the rest of the connection manager.
#include "nox_cm.h"

#include <cstddef>

#include "bounds_checked.h"
#include "bt_log.h"
#include "btos.h"
#include "nox_aa.h"
#include "nox_manager.h"

namespace {

// Frees a connection request and the block its param field points to. The block goes first because
// its address is stored inside the request. A null request is only logged.
void nox_connection_release(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    auto *req = static_cast<nox_conn_req_t *>(data);
    if (req == nullptr) {
        BT_LOGE("nox connection release param invalid\n");
        return;
    }
    uint8_t *block = nullptr;
    // Copies the pointer out byte by byte, so the field needs no particular alignment within the
    // request.
    memcpy_s(&block, sizeof block, reinterpret_cast<uint8_t *>(req) + offsetof(nox_conn_req_t, param), sizeof block);
    btos_free(block);
    btos_free(req);
}

// Fallback for the post below: a request that cannot be delivered is freed just as a delivered one
// is.
void free_conn_req(fsm_inst_t *inst, uint8_t event, void *data) { nox_connection_release(inst, event, data); }

}  // namespace

extern "C" {

void nox_cm_init(void) {
    BT_LOGI("nox cm init enter\n");
    nox_cm_reg_cbk_cfm();
}

void nox_cm_cleanup(void) { BT_LOGI("nox cm cleanup enter\n"); }

void nox_cm_reg_cbk_cfm(void) {
    nox_aa_reg_cfm_cbk(21, nox_read_access_filter_list_size_cfm);
    nox_aa_reg_cfm_cbk(43, nox_reset_cfm);
}

// Takes ownership of req, so the caller must not touch it afterwards. The return is NOX_OK whether
// the handler or the fallback ends up freeing it.
uint32_t nox_connection_release_request(nox_conn_req_t *req) {
    fsm_event_func_external(g_nox_fsminst, nox_connection_release, free_conn_req, req, 1);
    return NOX_OK;
}

// Reports the free entries, not the total size, and gives 0 when there is no stack context. The
// relaxed load pairs with the atomic store in the confirmation below.
uint32_t nox_read_accept_filter_list_size(uint8_t *out) {
    nox_stack_ctx_t *c = nox_stack_ctx();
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
    // A successful reply without a return byte counts as size 0; a failed one has already returned
    // and leaves both counters as they were.
    const uint8_t size = (rv != nullptr && nox_aa_cmd_return_len(cfm) >= 1) ? rv[0] : 0;
    BT_LOGI("read access filter list size = %u\n", size);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    c->accept_filter_list_size = size;
    __atomic_store_n(&c->accept_filter_list_free, size, __ATOMIC_RELAXED);
}

// Completes nox_disable, which clears the enable flag before it sends the reset. Finding the flag
// at 0 here therefore means a shutdown, and the whole stack is torn down; with the flag set,
// nothing is done.
void nox_reset_cfm(const nox_aa_cfm_t *cfm) {
    (void)cfm;
    BT_LOGI("[nox reset_cfm] enter\n");
    if (nox_get_sle_stack_enable() != 0) return;
    BT_LOGI("[nox reset_cfm] stack disable , clean stack\n");
    nox_cleanup();
}

}  // extern "C"
