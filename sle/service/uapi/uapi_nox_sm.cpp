// User API of the security manager: argument checks, and the stored keys
// read for a recovery without a list.
#include "uapi_nox_sm.h"

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "sapi/sapi_nox_sm.h"

namespace {

// Passes security manager calls on to the service API, some after an argument check. Security
// parameters must pass this range test before they go down. Key recovery uses the caller's list if
// there is one; otherwise it reads the stored keys into a local array, which is wiped before
// return.
bool secu_params_ok(const nox_sm_security_params_t &p) {
    constexpr uint8_t kBondingMask = 0x03;
    // Only the low two bits of flags are tested, and they must be 0 or 1: 0x05 masks to 1 and
    // passes, 0x02 masks to 2 and fails.
    return p.io_ability <= 4 && p.oob_flag <= 1 && p.key_size >= 7 && p.option0 <= 1 && p.option1 <= 1 &&
           p.psk_flag <= 1 && (p.flags & kBondingMask) <= 1;
}

}  // namespace

extern "C" {

uint32_t uapi_nox_set_secu_params(const nox_sm_security_params_t *params) {
    if (params == nullptr) {
        BT_LOGE("nox set secu params pointer null");
        return NOX_ERR_NULL;
    }
    if (!secu_params_ok(*params)) {
        BT_LOGE("nox set secu params wrong");
        return NOX_ERR_FAIL;
    }
    return sapi_nox_set_security_params(params);
}

uint32_t uapi_nox_start_pairing(const sle_addr_t *peer) { return sapi_nox_start_pairing(peer); }
uint32_t uapi_nox_remove_pairing(const sle_addr_t *peer) { return sapi_nox_remove_pairing(peer); }
uint32_t uapi_nox_remove_all_pairing(void) { return sapi_nox_remove_all_pairing(); }

uint32_t uapi_nox_recover_key(const nox_sm_key_t *keys, uint8_t count) {
    if (keys != nullptr && count != 0) return sapi_nox_recover_key(keys, count);
    nox_sm_key_t stored[NOX_KEY_SLOTS] = {};
    uint8_t stored_count = 0;
    nox_get_sm_keys(stored, &stored_count);
    uint32_t ret = NOX_ERR_FAIL;
    if (stored_count != 0) {
        ret = sapi_nox_recover_key(stored, stored_count);
    } else {
        BT_LOGW("recover key fail, there is no key");
    }
    // Success and failure both reach this wipe, so the local key copies are cleared either way; an
    // early return above would skip it.
    memset_s(stored, sizeof stored, 0, sizeof stored);
    return ret;
}

uint32_t uapi_nox_sm_register_cbks(const nox_sm_cbks_t *table) {
    if (table == nullptr) {
        BT_LOGE("nox secu manager register cbks pointer null");
        return NOX_ERR_NULL;
    }
    return sapi_nox_sm_register_cbks(table);
}

}  // extern "C"
