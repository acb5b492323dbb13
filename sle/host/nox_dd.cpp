// Discovery: layer init and cleanup and the two reads of enable (maximum
// announce data length, number of announce sets).
#include "bt_log.h"
#include "btos.h"
#include "nox_aa.h"
#include "nox_layers.h"
#include "nox_manager.h"

namespace {

constexpr uint16_t kDefaultMaxAdvLen = 251;
// Announce data fragments carry their length in one byte.
constexpr uint16_t kLargestFragment = 255;

void reset_limits(nox_stack_ctx_t *c) {
    c->max_adv_data_len = kDefaultMaxAdvLen;
    c->adv_sets_supported = 1;
}

// Types 3 and 4 must match those the two read commands are packed with, or their confirmations
// would not arrive here.
void nox_dd_reg_cfm_cbk() {
    nox_aa_reg_cfm_cbk(3, nox_dd_read_adv_data_len_cfm);
    nox_aa_reg_cfm_cbk(4, nox_dd_read_adv_sets_num_cfm);
}

}  // namespace

extern "C" {

// Registers the confirmations before looking for the context, so they are in place even when this
// returns NOX_ERR_FAIL. nox_stack_init ignores that result.
uint32_t nox_dd_init(void) {
    BT_LOGI("nox dd init\r\n");
    nox_dd_reg_cfm_cbk();
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return NOX_ERR_FAIL;
    reset_limits(c);
    c->seek_req_state = 2;
    c->seek_params_current = nullptr;
    c->seek_params_pending = nullptr;
    c->seek_enabled = 0;
    c->seek_filter_duplicates = 0;
    return NOX_OK;
}

// Puts the limits back to their defaults and empties the announce set list. The context itself
// stays allocated, and the seek parameters are freed in nox_manager_cleanup.
void nox_dd_cleanup(void) {
    BT_LOGI("nox dd cleanup\r\n");
    BT_LOGI("nox dd mgr cleanup\r\n");
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    reset_limits(c);
    BT_LOGI("nox dd mgr item cleanup\r\n");
    while (void *n = list_remove_head(&c->adv_sets)) list_node_free(n);
}

// Starts a chain of two reads: enable asks only for the length, and the confirmation of that read
// asks for the number of sets.
void nox_dd_mgr_read_maximum_adv_data_len(void) {
    BT_LOGI("nox read maximum adv data len\r\n");
    nox_aa_cmd_read_maximum_adv_data_len();
}

void nox_dd_mgr_read_adv_data_sets_num(void) { nox_aa_cmd_read_adv_data_sets_num(); }

// A failed read ends the chain here, so the number of sets is not requested. A successful reply
// that is too short keeps the stored length but still moves on to the second read.
void nox_dd_read_adv_data_len_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("read adv data len cfm cmd_result = 0x%x\r\n", result);
        return;
    }
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (rv != nullptr && nox_aa_cmd_return_len(cfm) >= 2 && c != nullptr) {
        // Little-endian: bytes 0x72 0x06 give 0x0672 = 1650, which is then cut to 255, while 0xFB
        // 0x00 gives 251 and is stored unchanged.
        uint16_t len = uint16_t(rv[0] | (rv[1] << 8));
        BT_LOGI("max_adv_data_len = 0x%04x\r\n", len);
        // 0 would make every fragment empty and the data phase endless; a
        // fragment length must fit its one-byte field.
        if (len == 0) len = kDefaultMaxAdvLen;
        if (len > kLargestFragment) len = kLargestFragment;
        c->max_adv_data_len = len;
    }
    nox_dd_mgr_read_adv_data_sets_num();
}

// Stores the reported count unchanged, even 0. On failure or an empty reply the earlier value
// stays, which is 1 after init.
void nox_dd_read_adv_sets_num_cfm(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("read adv sets num cfm cmd_result = 0x%x\r\n", result);
        return;
    }
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 1 || c == nullptr) return;
    BT_LOGI("supported_adv_sets_num = 0x%x\r\n", rv[0]);
    c->adv_sets_supported = rv[0];
}

}  // extern "C"
