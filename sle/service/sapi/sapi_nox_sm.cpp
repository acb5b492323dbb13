// Service API of the security manager.
#include "sapi/sapi_nox_sm.h"

#include "bounds_checked.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sm/nox_sm.h"

extern "C" {

// Hands security settings, pairing requests and stored keys to the security manager. The settings
// go through a temporary heap copy, while the other requests pass the caller's pointers on.
// Starting and removing pairings give no result of their own, so their wrappers return NOX_OK once
// the call is made.
uint32_t sapi_nox_set_security_params(const nox_sm_security_params_t *params) {
    auto *copy = static_cast<nox_sm_security_params_t *>(btos_new(sizeof *params));
    if (copy == nullptr) {
        BT_LOGE("stack set security params new fail.");
        return NOX_ERR_ALLOC;
    }
    if (memcpy_s(copy, sizeof *copy, params, sizeof *params) != 0) {
        BT_LOGE("stack set security params memcpy fail.");
        btos_free(copy);
        return NOX_ERR_COPY;
    }
    const uint32_t ret = nox_sm_set_security_params(copy);
    // The copy stays ours and is freed whatever the result, so the security manager must not keep
    // its address after returning.
    btos_free(copy);
    return ret;
}

uint32_t sapi_nox_start_pairing(const sle_addr_t *peer) {
    if (peer == nullptr) {
        BT_LOGE("[NOX SM] sapi start pairing failed, in param is NULL.");
        return NOX_ERR_FAIL;
    }
    nox_sm_pairing_start(peer);
    // Says only that the request was handed over; the outcome of the pairing is not in this
    // result.
    return NOX_OK;
}

uint32_t sapi_nox_remove_pairing(const sle_addr_t *peer) {
    if (peer == nullptr) {
        BT_LOGE("[NOX SM] sapi remove pairing failed, in param is NULL.");
        return NOX_ERR_FAIL;
    }
    nox_sm_pairing_remove(peer);
    return NOX_OK;
}

uint32_t sapi_nox_remove_all_pairing(void) {
    nox_sm_pairing_remove_all();
    return NOX_OK;
}

uint32_t sapi_nox_set_all_unpaired(void) {
    nox_sm_set_all_unpaired();
    return NOX_OK;
}

uint32_t sapi_nox_recover_key(const nox_sm_key_t *keys, uint8_t count) { return nox_sm_recover_key(keys, count); }

uint32_t sapi_nox_sm_register_cbks(const nox_sm_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_SM, table, sizeof *table);
}

}  // extern "C"
