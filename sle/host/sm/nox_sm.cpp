// Security manager: layer init and cleanup, the local security parameters,
// the read of the controller's cryptography algorithms at enable, the
// encryption commands and events, the records of linked peers, pairing start
// and the recovery of stored bonding keys. No key outlives its memory: every
// block that held one is wiped before it is freed.
#include <atomic>
#include <memory>
#include <mutex>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "hci/nox_hci_events.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "access/nox_aa.h"
#include "access/nox_aa_secu.h"
#include "sm/nox_sm.h"
#include "sm/nox_sm_pairing.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "os/osal_lock.h"
#include "sched/stack_timer.h"

namespace {

// The local security parameters are written by application threads and by
// the scheduler thread (init, the controller's algorithms): one lock, alive
// for the whole process, makes every write and every read one snapshot. It
// is never held while anything else is called.
std::mutex g_params_mu;

}  // namespace

extern "C" {

// Registers both sets of callbacks, then sets up the record store and the default parameters. The
// parameters are set field by field instead of from an empty struct, so algorithm masks already
// read from the controller are kept.
void nox_sm_init(void) {
    BT_LOGI("[NOX SM] start init\n");
    nox_sm_reg_cbk();
    nox_sm_reg_cfm_cbk();
    nox_dm_secu_mgt_init();
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c != nullptr) {
        std::lock_guard<std::mutex> lock(g_params_mu);
        nox_sm_security_params_t &p = c->sm_params;
        p.io_ability = 3;
        p.reserved = 2;
        p.oob_flag = 0;
        p.key_size = 16;
        p.option0 = 0;
        p.option1 = 0;
        p.psk_flag = 0;
        // Only the low four bits are replaced: 0xA2 becomes 0xA0 | 0x05 = 0xA5.
        p.flags = uint8_t((p.flags & ~0x0Fu) | 0x01u | 0x04u);  // bonding, MITM; the algorithm masks stay
    }
}

// The records go first, while the store that holds them still exists; nox_dm_secu_mgt_done ends
// the store only after that.
void nox_sm_cleanup(void) {
    nox_dm_secu_link_remove_all();
    nox_sm_unreg_cbk();
    nox_dm_secu_mgt_done();
    nox_sm_timer_repeated_attempts(2);
}

// Does the callback and timer part of nox_sm_cleanup and leaves the records and their store alone.
void nox_sm_done(void) {
    nox_sm_unreg_cbk();
    nox_sm_timer_repeated_attempts(2);
}

// Replaces the parameters as a whole under the lock. The caller decides only the low four bits of
// flags; the upper four keep their current value. Null params or a missing stack context change
// nothing and return an error.
uint32_t nox_sm_set_security_params(const nox_sm_security_params_t *params) {
    if (params == nullptr) return NOX_ERR_NULL;
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) {
        BT_LOGE("[NOX SM] set security params: no stack\n");
        return NOX_ERR_FAIL;
    }
    {
        std::lock_guard<std::mutex> lock(g_params_mu);
        // With current flags 0xC5 and a caller's 0x3A, kept is 0xC0 and the result is 0xCA. It
        // must be read before the assignment below overwrites it, and under the same lock.
        const uint8_t kept = uint8_t(c->sm_params.flags & ~0x0Fu);
        c->sm_params = *params;
        c->sm_params.flags = uint8_t(kept | (params->flags & 0x0Fu));
    }
    BT_LOGI("[NOX SM] set security params succeed.\n");
    return NOX_OK;
}

// Copies the whole struct under the lock, so the caller never sees half of an update by
// nox_sm_set_security_params or by the algorithm callback. On an error, out is left untouched.
uint32_t nox_sm_get_security_params(nox_sm_security_params_t *out) {
    if (out == nullptr) return NOX_ERR_NULL;
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return NOX_ERR_FAIL;
    std::lock_guard<std::mutex> lock(g_params_mu);
    *out = c->sm_params;
    return NOX_OK;
}

// Binds each confirmation type to its handler. The reply and the negative reply share one handler,
// since both answers are only checked and logged.
void nox_sm_reg_cfm_cbk(void) {
    nox_aa_reg_cfm_cbk(NOX_CFM_ENCRYPT_BLOCK, nox_sm_encrypt_block_cbk);
    nox_aa_reg_cfm_cbk(NOX_CFM_ENCRYPT_PARAM_REQ, nox_sm_encrypt_param_req_cbk);
    nox_aa_reg_cfm_cbk(NOX_CFM_ENCRYPT_PARAM_REPLY, nox_sm_encrypt_param_req_reply_cbk);
    nox_aa_reg_cfm_cbk(NOX_CFM_ENCRYPT_PARAM_NEG_REPLY, nox_sm_encrypt_param_req_reply_cbk);
    nox_aa_reg_cfm_cbk(NOX_CFM_READ_CRYPTO_ALGO, nox_sm_read_support_crypto_algo_cbk);
    nox_aa_reg_cfm_cbk(NOX_CFM_ENCRYPTION_CHANGE, nox_sm_encrypt_change_cbk);
}

// Posts the command instead of sending it from the calling thread. NOX_OK means only that it was
// posted; the result arrives later in nox_sm_read_support_crypto_algo_cbk.
uint32_t nox_sm_read_support_crypto_algo(void) {
    BT_LOGI("[NOX SM] read support cryptography algorithm\n");
    nox_post_stack_event(nox_sm_cmd_read_support_crypto_algo, nullptr);
    return NOX_OK;
}

void nox_sm_cmd_read_support_crypto_algo(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)event;
    // Taking ownership before the instance check frees the argument on the early return too.
    const runtime::BtosPtr<> owned(arg);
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
    // Bytes 0 to 3 are read below, so a shorter answer must stop here; the masks then keep their
    // earlier values.
    if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 4) {
        BT_LOGE("[NOX SM] read support cryptography algorithm command return param is NULL\n");
        return;
    }
    BT_LOGI("[NOX SM] algo: 0x%02x 0x%02x 0x%02x 0x%02x\n", rv[0], rv[1], rv[2], rv[3]);
    nox_stack_ctx_t *c = nox_stack_ctx();
    if (c == nullptr) return;
    // Taken after the logging and the context lookup, so that nothing else is called while the
    // lock is held. The four entries then change together for any reader.
    std::lock_guard<std::mutex> lock(g_params_mu);
    // Entries 0 and 1 both get the bits set in the first two bytes: 0x07 and 0x05 give 0x05.
    c->sm_params.algo_mask[0] = uint8_t(rv[0] & rv[1]);
    c->sm_params.algo_mask[1] = uint8_t(rv[0] & rv[1]);
    c->sm_params.algo_mask[2] = rv[2];
    // Bit 0x02 is set whatever the controller reports: 0x01 becomes 0x03, and 0x00 becomes 0x02.
    c->sm_params.algo_mask[3] = uint8_t(rv[3] | 0x02);
}

}  // extern "C"

// Encryption: the commands the security manager posts and the confirmations
// of the encryption events. Pairing and authentication build on these.
namespace {

// Owner of a request that carries a key: the key never outlives the
// request, delivered or not.
template <typename T>
struct WipeDeleter {
    // The wipe must come before the free, while the memory is still owned. It covers sizeof(T)
    // bytes, so T has to be the type the block was allocated for. unique_ptr does not call a
    // deleter for a null pointer, so req is not null here.
    void operator()(T *req) const {
        memset_s(req, sizeof *req, 0, sizeof *req);
        btos_free(req);
    }
};
template <typename T>
using KeyRequestPtr = std::unique_ptr<T, WipeDeleter<T>>;

// The fallback given along with a key command: it takes ownership and lets go at once, which wipes
// and frees the request. T must match the handler's request type, or the wrong number of bytes is
// wiped.
template <typename T>
void free_key_request(fsm_inst_t *, uint8_t, void *arg) {
    const KeyRequestPtr<T> owned(static_cast<T *>(arg));
}

// Owns the request from its first line, so the key is wiped on return whether or not the command
// was sent. The request is valid only during the nox_aa_enable_encryption call.
void cmd_enable_encryption(fsm_inst_t *inst, uint8_t, void *arg) {
    const KeyRequestPtr<nox_aa_enable_encryption_req_t> req(static_cast<nox_aa_enable_encryption_req_t *>(arg));
    if (inst != nullptr) nox_aa_enable_encryption(req.get());
}

void cmd_encrypt_param_req_reply(fsm_inst_t *inst, uint8_t, void *arg) {
    const KeyRequestPtr<nox_aa_encrypt_param_reply_req_t> req(static_cast<nox_aa_encrypt_param_reply_req_t *>(arg));
    if (inst != nullptr) nox_aa_encrypt_param_req_reply(req.get());
}

void cmd_encrypt_block(fsm_inst_t *inst, uint8_t, void *arg) {
    const KeyRequestPtr<nox_aa_encrypt_block_req_t> req(static_cast<nox_aa_encrypt_block_req_t *>(arg));
    if (inst != nullptr) nox_aa_encrypt_block(req.get());
}

// This request holds a connection handle and no key, so a plain owner that frees without wiping is
// enough.
void cmd_encrypt_param_req_negative_reply(fsm_inst_t *inst, uint8_t, void *arg) {
    const runtime::BtosPtr<nox_aa_encrypt_param_neg_reply_req_t> req(
        static_cast<nox_aa_encrypt_param_neg_reply_req_t *>(arg));
    if (inst != nullptr) nox_aa_encrypt_param_req_negative_reply(req.get());
}

}  // namespace

extern "C" {

// The exported handler for an encrypt block request. It consumes the request, wiping and freeing
// it even when inst is null, so a caller must not touch the request after handing it over.
void nox_sm_cmd_encrypt_block(fsm_inst_t *inst, uint8_t event, void *request) {
    cmd_encrypt_block(inst, event, request);
}

// The fallback that belongs to nox_sm_cmd_encrypt_block: it disposes of the request, key included,
// without sending it.
void nox_sm_cmd_encrypt_block_free(fsm_inst_t *inst, uint8_t event, void *request) {
    free_key_request<nox_aa_encrypt_block_req_t>(inst, event, request);
}

// Raises one event to the callback registered for the security manager. In this code 1 reports a
// pairing removal, 2 a failed authentication and 3 an encryption change. The senders here pass a
// record on their own stack, so a callback that needs it later must copy it.
void nox_sm_exter_cbk(uint8_t event, void *record) {
    BT_LOGI("[NOX SM] event = 0x%x\n", event);
    uint8_t why = NOX_CBKS_FOUND;
    void *fn = nox_manager_get_cbk_slot(NOX_MODULE_SM, event, &why);
    // The lookup also tells why it found nothing, so a missing module node and a missing callback
    // table are logged apart. An empty slot is no error and is passed over silently below.
    if (why == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\n");
        return;
    }
    if (why == NOX_CBKS_NO_TABLE) {
        BT_LOGE("sm_cbks null error\n");
        return;
    }
    // Slots 0 to 3 are the ones called with this signature; a higher number is dropped even if the
    // lookup returned a pointer.
    if (event > 3 || fn == nullptr) return;
    reinterpret_cast<void (*)(const void *)>(fn)(record);
}

// Builds the request from the record and hands it to the scheduler. NOX_OK means the request was
// handed over; the outcome arrives in nox_sm_encrypt_change_cbk, which also clears
// encrypt_pending. The record must be bound to a link, as the handle is taken from there.
uint32_t nox_sm_enable_encryption(nox_secu_link_t *record) {
    BT_LOGI("[NOX SM] enable encryption\n");
    if (record == nullptr || record->device_link == nullptr) return NOX_ERR_NULL;
    KeyRequestPtr<nox_aa_enable_encryption_req_t> req(
        static_cast<nox_aa_enable_encryption_req_t *>(btos_new(sizeof(nox_aa_enable_encryption_req_t))));
    if (!req) return NOX_ERR_NO_MEMORY;
    req->conn_handle = record->device_link->conn_handle;
    // On a copy error the request is still owned here, so returning wipes and frees it.
    if (memcpy_s(req->key, sizeof req->key, record->link_key, sizeof record->link_key) != 0) return NOX_ERR_COPY;
    // The record's algorithm numbers are one higher than those in the command. Two equal entries
    // of 2 are sent as 1; entries that differ, such as 2 and 3, are sent as 0xFF.
    req->algo[0] = record->algo[0] == record->algo[1] ? uint8_t(record->algo[0] - 1) : 0xFF;
    req->algo[1] = uint8_t(record->algo[2] - 1);
    req->algo[2] = record->integr_chk;
    // The handler, or the fallback, wipes and frees it now.
    fsm_event_func_external(g_nox_fsminst, cmd_enable_encryption, free_key_request<nox_aa_enable_encryption_req_t>,
                            req.release(), 1);
    record->encrypt_pending = 1;  // until the link's encryption change
    return NOX_OK;
}

// Answers the controller's request for encryption parameters with the stored key. It copies what
// it needs from the record, so the posted command does not depend on the record still existing.
uint32_t nox_sm_encryption_param_req_reply(const nox_secu_link_t *record) {
    BT_LOGI("[NOX SM] encryption parameter request reply\n");
    if (record == nullptr || record->device_link == nullptr) return NOX_ERR_NULL;
    KeyRequestPtr<nox_aa_encrypt_param_reply_req_t> req(
        static_cast<nox_aa_encrypt_param_reply_req_t *>(btos_new(sizeof(nox_aa_encrypt_param_reply_req_t))));
    if (!req) return NOX_ERR_ALLOC;
    req->conn_handle = record->device_link->conn_handle;
    if (memcpy_s(req->key, sizeof req->key, record->link_key, sizeof record->link_key) != 0) return NOX_ERR_COPY;
    // The same shift by one as in nox_sm_enable_encryption: a stored 2 goes out as 1.
    req->algo[0] = uint8_t(record->algo[0] - 1);
    req->algo[1] = uint8_t(record->algo[2] - 1);
    fsm_event_func_external(g_nox_fsminst, cmd_encrypt_param_req_reply,
                            free_key_request<nox_aa_encrypt_param_reply_req_t>, req.release(), 1);
    return NOX_OK;
}

// Takes a bare handle and no record, because a refusal has no key or algorithm to send.
uint32_t nox_sm_encryption_param_req_negative_reply(uint16_t conn_handle) {
    BT_LOGI("[NOX SM] encryption parameter request negative reply\n");
    runtime::BtosPtr<nox_aa_encrypt_param_neg_reply_req_t> req(
        static_cast<nox_aa_encrypt_param_neg_reply_req_t *>(btos_new(sizeof(nox_aa_encrypt_param_neg_reply_req_t))));
    if (!req) return NOX_ERR_ALLOC;
    req->conn_handle = conn_handle;
    // release() passes ownership to the posted handler, which frees the request after use.
    nox_post_stack_event(cmd_encrypt_param_req_negative_reply, req.release());
    return NOX_OK;
}

// Only checks and logs the outcome; the answer counts as complete from 16 bytes on, and its
// content is not kept.
void nox_sm_encrypt_block_cbk(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("[NOX SM] encrypt text command fail, status: 0x%x\n", result);
    } else if (rv == nullptr || nox_aa_cmd_return_len(cfm) < 16) {
        BT_LOGE("[NOX SM] encrypt text command return param is NULL\n");
    } else {
        BT_LOGI("[NOX SM] encrypt text command succeed\n");
    }
}

// Serves both the reply and the negative reply, so the success line says that the controller
// accepted the answer, not that encryption was granted.
void nox_sm_encrypt_param_req_reply_cbk(const nox_aa_cfm_t *cfm) {
    const uint8_t *rv = nullptr;
    const uint8_t result = nox_aa_get_cmd_result(cfm, &rv);
    if (result != 0) {
        BT_LOGE("[NOX SM] encrypt parameter request reply fail, status: 0x%x\n", result);
        return;
    }
    uint16_t handle = 0;
    // The reader is bounded by the returned length, so an answer of less than two bytes fails
    // here. The bytes 0x34 0x12 give handle 0x1234.
    if (rv == nullptr || !runtime::ByteReader(std::span<const uint8_t>(rv, nox_aa_cmd_return_len(cfm))).u16le(handle)) {
        BT_LOGE("[NOX SM] encrypt parameter request reply return param is NULL\n");
    } else {
        BT_LOGI("[NOX SM] encrypt parameter request reply succeed, co-handle: 0x%04x\n", handle);
    }
}

// The controller asks for the key of a link. The answer is the stored key or a refusal, decided by
// the link's role and the record's state.
void nox_sm_encrypt_param_req_cbk(const nox_aa_cfm_t *cfm) {
    sle::hci::EncryptParamReq ev;
    if (cfm == nullptr || cfm->params == nullptr || !sle::hci::decode_params({cfm->params, cfm->param_len}, ev)) {
        BT_LOGE("nox sm encrypt param req cbk event_parameter is null\n");
        return;
    }
    const uint16_t handle = ev.handle;
    BT_LOGI("[NOX SM] encrypt_param_req, co_handle: 0x%04x\n", handle);
    const nox_secu_link_t *record = nox_dm_secu_link_find_by_handle(handle);
    if (record == nullptr) return;  // the controller's own time-out ends the request
    // Only role 1, the T node, with a record in the paired state hands out the key. Any other
    // state, idle or already encrypted included, gets the negative reply.
    if (record->device_link->role == 1 && record->status == NOX_SM_STATE_PAIRED) {
        nox_sm_encryption_param_req_reply(record);
    } else {
        nox_sm_encryption_param_req_negative_reply(handle);
    }
}

// Ends an encryption attempt, good or bad: updates the record, reports event 3, and on failure
// also asks for the disconnect. The status byte alone decides; the change byte is only logged.
void nox_sm_encrypt_change_cbk(const nox_aa_cfm_t *cfm) {
    // A received change, or the access adapter's stand-in for a failed enable
    // encryption: {u16 handle; u8 status; u8 0}.
    sle::hci::EncryptionChange change_ev;
    if (cfm == nullptr || cfm->params == nullptr ||
        !sle::hci::decode_params({cfm->params, cfm->param_len}, change_ev)) {
        BT_LOGE("nox sm encrypt change cbk event_parameter is null\n");
        return;
    }
    const uint16_t handle = change_ev.handle;
    const uint8_t status = change_ev.status;
    const uint8_t change = change_ev.change;
    BT_LOGI("[NOX SM] encrypt change, lcid: 0x%04x, status: 0x%x, encryption change: 0x%x\n", handle, status, change);
    nox_secu_link_t *record = nox_dm_secu_link_find_by_handle(handle);
    if (record == nullptr) {
        BT_LOGE("[NOX SM] encrypt change cbk invalid co_handle\n");
        return;
    }
    // The timer and the pending flag belong to the attempt that has just ended, so both are
    // cleared before the outcome is looked at.
    if (record->timer != nullptr) timer_del_free_lite(&record->timer);
    record->encrypt_pending = 0;
    nox_sm_pair_status_t ev{};
    ev.conn_handle = record->device_link->conn_handle;
    if (memcpy_s(ev.peer.addr, sizeof ev.peer.addr, record->device_link->peer_addr.addr, 6) != 0) {
        BT_LOGE("[NOX SM] encrypt change memcpy fail\n");
    }
    nox_sm_timer_repeated_attempts(1);
    if (status != 0) {
        // A failed encryption keeps a paired peer paired for a later attempt;
        // it never makes a record paired that was not.
        const bool paired = record->status == NOX_SM_STATE_PAIRED || record->status == NOX_SM_STATE_ENCRYPTED;
        // After a failure, paired and encrypted both end as paired, and a record in the middle of
        // pairing ends as idle.
        record->status = paired ? NOX_SM_STATE_PAIRED : NOX_SM_STATE_IDLE;
        ev.status = 1;
        // The record is updated before the callback runs, so a query made from inside it already
        // sees the new state. The disconnect is requested only after the report.
        nox_sm_exter_cbk(3, &ev);
        nox_dm_secu_link_disconnect_remote(record);
        return;
    }
    record->status = NOX_SM_STATE_ENCRYPTED;
    ev.status = 0;
    nox_sm_exter_cbk(3, &ev);
}

}  // extern "C"

extern "C" {

namespace {
// Atomic because the hook may be set on one thread while packets arrive on another; null means no
// hook.
std::atomic<void (*)(const nox_sm_packet_t *)> g_data_recv_hook{nullptr};
}

void nox_sm_set_data_recv_hook_for_test(void (*hook)(const nox_sm_packet_t *packet)) {
    // The release store pairs with the acquire load in nox_sm_data_recv, so whatever the setter
    // prepared before this call is visible to the hook. Passing null removes the hook.
    g_data_recv_hook.store(hook, std::memory_order_release);
}

void nox_sm_data_recv(uint8_t event, const nox_sm_packet_t *packet) {
    (void)event;
    if (packet == nullptr) return;
    // The pointer is loaded once and then tested and called, so a concurrent removal cannot turn
    // it null in between. The hook sees the packet before the core handles it, and does not
    // replace that handling.
    if (auto *hook = g_data_recv_hook.load(std::memory_order_acquire)) hook(packet);
    // The access adapter has checked that payload_len bytes follow the head.
    nox_sm_data_recv_core(packet);
}

}  // extern "C"

// Device links, the queries on them, pairing start and key recovery.
namespace {

// The recovery block: a count, then that many keys; wiped when freed.
struct RecoveryBlockDeleter {
    // The first byte tells how much to wipe, so it must be set before an owner can let go of the
    // block. A count of 2 wipes 1 + 2 * sizeof(nox_sm_key_t) bytes. The size is worked out first
    // because the wipe clears the count as well.
    void operator()(uint8_t *block) const {
        const size_t size = 1 + size_t(block[0]) * sizeof(nox_sm_key_t);
        memset_s(block, size, 0, size);
        btos_free(block);
    }
};
using RecoveryBlockPtr = std::unique_ptr<uint8_t, RecoveryBlockDeleter>;

// The fallback for a recovery block that its handler does not get: the keys are wiped and the
// block is freed.
void free_recovery_block(fsm_inst_t *, uint8_t, void *arg) {
    if (arg != nullptr) const RecoveryBlockPtr owned(static_cast<uint8_t *>(arg));
}

// Returns a record only while it has a link; a stored record of an absent peer counts as not found
// for the link queries.
nox_secu_link_t *bound_record(uint16_t conn_handle) {
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_handle(conn_handle);
    return rec != nullptr && rec->device_link != nullptr ? rec : nullptr;
}

// What the end of a connection leaves of its record: unbound, a key kept
// (state 5) or nothing (state 0), no link timer, no work values (wiped) and
// no proof given on a link.
void leave_connection(nox_secu_link_t *rec) {
    rec->device_link = nullptr;
    rec->auth_this_link = 0;
    rec->encrypt_pending = 0;
    const bool paired = rec->status == NOX_SM_STATE_PAIRED || rec->status == NOX_SM_STATE_ENCRYPTED;
    // Encryption belongs to one connection, so an encrypted record drops to paired: the key stays,
    // and the next connection must encrypt again. A pairing cut short drops to idle.
    rec->status = paired ? NOX_SM_STATE_PAIRED : NOX_SM_STATE_IDLE;
    if (rec->timer != nullptr) timer_del_free_lite(&rec->timer);
    nox_sm_link_temp_var_free(rec);
}

// Reports a pairing that could not be started as event 2 with status 8. It runs the callback
// directly on the calling thread, which for nox_sm_pairing_start is the caller's own.
void raise_auth_failed(const sle_addr_t &peer) {
    nox_sm_auth_result_t result{};
    result.peer = peer;
    result.status = 8;
    nox_sm_exter_cbk(2, &result);
}

}  // namespace

extern "C" {

// Takes the address of the pointer so that it can be cleared after the free; a second call on the
// same field then does nothing. The buffer must hold NOX_SM_NODE_VALUE_LEN bytes, as that many are
// wiped.
void nox_sm_node_value_free(uint8_t **value) {
    if (value == nullptr || *value == nullptr) return;
    memset_s(*value, NOX_SM_NODE_VALUE_LEN, 0, NOX_SM_NODE_VALUE_LEN);
    btos_free(*value);
    *value = nullptr;
}

// Drops the pairing work values of both nodes and leaves the link key and the state alone, so a
// paired record stays usable.
void nox_sm_link_temp_var_free(nox_secu_link_t *record) {
    if (record == nullptr) return;
    nox_sm_node_value_free(&record->gnode.confirm);
    nox_sm_node_value_free(&record->gnode.work);
    nox_sm_node_value_free(&record->tnode.confirm);
    nox_sm_node_value_free(&record->tnode.work);
}

// Binds a new connection to the security record of its peer, found by address, or to a fresh one.
// Without a store, or if the allocation fails, the link simply has no record, and the queries
// below then answer 0.
void nox_sm_link_init(void *device_link) {
    auto *link = static_cast<nox_device_link_t *>(device_link);
    if (link == nullptr || nox_secu_mgt == nullptr) return;
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(link->peer_addr.addr);
    if (rec != nullptr) {
        // Moving the record instead of making a new one keeps its link key, and leaves the latest
        // connected peer at the tail.
        list_remove_at(nox_secu_mgt, rec);
        list_add_tail(nox_secu_mgt, rec);
        BT_LOGI("[NOX SM] init old remote device.\n");
        // A new connection starts where the end of the last one leaves the
        // record, also when that end was never seen (the record still bound
        // to it): it inherits no encryption and no half-run pairing, and
        // must encrypt with the stored key or pair.
        leave_connection(rec);
    } else {
        BT_LOGI("[NOX SM] init new remote device.\n");
        rec = static_cast<nox_secu_link_t *>(_list_node_new(sizeof(nox_secu_link_t)));
        if (rec == nullptr) {
            BT_LOGE("[NOX SM] nox sm link init malloc fail\n");
            return;
        }
        // Zeroing gives the idle state, no key, and null timer and work pointers, which the free
        // routines rely on. The address must be filled in before the record joins the list that is
        // searched by it.
        memset_s(rec, sizeof *rec, 0, sizeof *rec);
        rec->peer_addr = link->peer_addr;
        nox_dm_secu_link_add_tail(rec);
    }
    // Must follow leave_connection, which clears the binding of a reused record.
    rec->device_link = link;
    rec->wait = link->role != 0 ? 1 : 0;
}

void nox_sm_link_release(void *device_link) {
    auto *link = static_cast<nox_device_link_t *>(device_link);
    if (link == nullptr) return;
    BT_LOGI("[NOX SM] sm link release, handle: 0x%04x\n", unsigned(link->conn_handle));
    // The record bound to this very link: the link is about to be freed, and
    // no record may keep pointing at it.
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_device_link(link);
    if (rec != nullptr) leave_connection(rec);
    // Runs for a link without a record too.
    nox_sm_timer_repeated_attempts(2);
}

// Answers 1 if the peer has proved on this connection that it holds the key, either by encrypting
// or by pairing. An unknown handle or an unbound record gives 0.
uint8_t nox_sm_link_is_authenticated(uint16_t conn_handle) {
    const nox_secu_link_t *rec = bound_record(conn_handle);
    if (rec == nullptr) return 0;
    // State 5 alone is a key recovered or kept from an earlier connection: the
    // peer has not shown it holds the key until it encrypts or pairs here.
    if (rec->status == NOX_SM_STATE_ENCRYPTED) return 1;
    // A key just recovered from storage has the paired state with auth_this_link at 0, so the
    // answer is 0 until the link is encrypted.
    return rec->status == NOX_SM_STATE_PAIRED && rec->auth_this_link != 0 ? 1 : 0;
}

uint8_t nox_sm_link_is_encrypted(uint16_t conn_handle) {
    const nox_secu_link_t *rec = bound_record(conn_handle);
    return rec != nullptr && rec->status == NOX_SM_STATE_ENCRYPTED ? 1 : 0;
}

// Copies the address, because the posted handler runs later, when the caller's own may be gone.
// The call returns nothing: a failure to start is reported through event 2.
void nox_sm_pairing_start(const sle_addr_t *peer) {
    if (peer == nullptr) return;
    runtime::BtosPtr<sle_addr_t> copy(static_cast<sle_addr_t *>(btos_new(sizeof(sle_addr_t))));
    if (!copy) {
        BT_LOGE("[NOX SM] sm pairing start addr malloc fail\n");
        raise_auth_failed(*peer);
        return;
    }
    if (memcpy_s(copy.get(), sizeof(sle_addr_t), peer, sizeof(sle_addr_t)) != 0) {
        BT_LOGE("[NOX SM] sm pairing start addr memcpy fail\n");
        raise_auth_failed(*peer);
        return;
    }
    // After release() the copy belongs to nox_sm_pairing_start_core, which frees it.
    nox_post_stack_event(nox_sm_pairing_start_core, copy.release());
}

// Picks the way to secure the link from the record's state: pair from the start when idle, reuse
// the key when paired, do nothing when already encrypted. The peer must have a record that is
// bound to a link, otherwise authentication is reported as failed.
void nox_sm_pairing_start_core(fsm_inst_t *inst, uint8_t event, void *peer) {
    (void)event;
    const runtime::BtosPtr<sle_addr_t> copy(static_cast<sle_addr_t *>(peer));
    if (inst == nullptr || !copy) return;
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(copy->addr);
    if (rec == nullptr) {
        BT_LOGE("[NOX SM] sapi start pairing failed, cannot find link, addr: %02x:%02x:**:**:**:%02x.\n", copy->addr[0],
                copy->addr[1], copy->addr[5]);
        raise_auth_failed(*copy);
        return;
    }
    if (rec->device_link == nullptr) {
        BT_LOGW("[NOX SM] logic link has not been established.\n");
        raise_auth_failed(*copy);
        return;
    }
    switch (rec->status) {
        // No key is stored, so the full pairing has to run.
        case NOX_SM_STATE_IDLE: nox_sm_pairing_start_unpaired(rec); break;
        case NOX_SM_STATE_PAIRED:
            // The G node starts encryption; a T node asks its G node to.
            if (rec->device_link->role == 0)
                nox_sm_enable_encryption(rec);
            else
                nox_sm_pairing_start_paired_t_node(rec);
            break;
        case NOX_SM_STATE_ENCRYPTED:
            BT_LOGW("[NOX SM] sm link has been encrypted, handle: 0x%04x.\n", unsigned(rec->device_link->conn_handle));
            break;
        // The states between idle and paired land here: a pairing already running is logged and
        // left to go on undisturbed.
        default: BT_LOGE("[NOX SM] sm link invalid status.\n"); break;
    }
}

// Packs the keys into one block, a count byte followed by the keys, and hands it to the scheduler.
// The caller's array is not needed after the return. NOX_OK means the block was handed over, not
// that each key was stored.
uint32_t nox_sm_recover_key(const nox_sm_key_t *keys, uint8_t count) {
    const size_t size = 1 + size_t(count) * sizeof(nox_sm_key_t);
    RecoveryBlockPtr block(static_cast<uint8_t *>(btos_new(uint32_t(size))));
    if (!block) {
        BT_LOGE("[NOX SM] sm recover key malloc fail\n");
        return NOX_ERR_ALLOC;
    }
    block.get()[0] = 0;  // what the deleter wipes until the keys are in
    // A count of 0 is valid and needs no array: the block is then just its count byte. A null
    // array with a count above 0 is an error.
    if (count > 0 && (keys == nullptr || memcpy_s(block.get() + 1, size - 1, keys, size - 1) != 0)) {
        BT_LOGE("[NOX SM] sm recover key memcpy fail\n");
        return NOX_ERR_FAIL;
    }
    // Set only now that the keys are in place; from here on any owner wipes all of them.
    block.get()[0] = count;
    fsm_event_func_external(g_nox_fsminst, nox_sm_recover_key_core, free_recovery_block, block.release(), 1);
    return NOX_OK;
}

// Turns each stored key into a paired record, creating the record if the peer has none. A failure
// stops the loop, and the records restored before it stay.
void nox_sm_recover_key_core(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)event;
    if (arg == nullptr) return;
    const RecoveryBlockPtr block(static_cast<uint8_t *>(arg));
    if (inst == nullptr) return;
    const uint8_t count = block.get()[0];
    BT_LOGI("[NOX SM] start recovery keys, key_num: 0x%x\n", unsigned(count));
    if (nox_secu_mgt == nullptr) {
        // The stack is down: there is no store to keep the records.
        BT_LOGE("[NOX SM] recover key: security manager not started\n");
        return;
    }
    for (uint8_t i = 0; i < count; ++i) {
        nox_sm_key_t k;
        // Key i starts at byte 1 + i * sizeof k, an offset that need not suit the alignment of the
        // struct, so it is copied out instead of being read in place. The copy holds a key, so
        // each way out below wipes it.
        memcpy_s(&k, sizeof k, block.get() + 1 + size_t(i) * sizeof k, sizeof k);
        BT_LOGI("[NOX SM] recovery key, idx: %u, addr: %02x:**:**:**:%02x:%02x.\n", unsigned(i), k.peer_addr[0],
                k.peer_addr[4], k.peer_addr[5]);
        nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(k.peer_addr);
        if (rec == nullptr) {
            rec = static_cast<nox_secu_link_t *>(_list_node_new(sizeof(nox_secu_link_t)));
            if (rec == nullptr) {
                BT_LOGE("[NOX SM] recover key malloc fail.\n");
                memset_s(&k, sizeof k, 0, sizeof k);
                return;
            }
            memset_s(rec, sizeof *rec, 0, sizeof *rec);
            rec->peer_addr.type = k.peer_type;
            if (memcpy_s(rec->peer_addr.addr, sizeof rec->peer_addr.addr, k.peer_addr, sizeof k.peer_addr) != 0) {
                BT_LOGE("[NOX SM] recover key addr memcpy fail.\n");
                // The record has not joined the list yet, so it is freed directly instead of being
                // removed as a node.
                nox_dm_secu_link_free(rec);
                memset_s(&k, sizeof k, 0, sizeof k);
                return;
            }
            nox_dm_secu_link_add_tail(rec);
        }
        if (memcpy_s(rec->link_key, sizeof rec->link_key, k.link_key, sizeof k.link_key) != 0) {
            BT_LOGE("[NOX SM] recover key link_key memcpy fail.\n");
            memset_s(&k, sizeof k, 0, sizeof k);
            return;
        }
        // Entries 0 and 1 must be equal, or nox_sm_enable_encryption would send 0xFF: a crypt of 2
        // in both goes out as 1.
        rec->algo[0] = k.crypt;
        rec->algo[1] = k.crypt;
        rec->algo[2] = k.key_deriv;
        rec->integr_chk = k.integr_chk;
        BT_LOGI("[NOX SM] recover key, crypt %d, key_deriv %d, integr_chk %d.\n", k.crypt, k.key_deriv, k.integr_chk);
        // Set last, once key and algorithms are complete. Paired means that a key is at hand;
        // auth_this_link is left alone, so a restored record does not count as authenticated.
        rec->status = NOX_SM_STATE_PAIRED;
        memset_s(&k, sizeof k, 0, sizeof k);
    }
}

// Pairing removal: the records go through the record-free routine (keys
// wiped, work values and link timer freed); the key store is the service
// layer's to clear.
void nox_sm_pairing_remove(const sle_addr_t *peer) {
    if (peer == nullptr) return;
    runtime::BtosPtr<sle_addr_t> copy(static_cast<sle_addr_t *>(btos_new(sizeof(sle_addr_t))));
    if (!copy) {
        BT_LOGE("[NOX SM] sm pairing remove addr melloc fail\n");
    } else if (memcpy_s(copy.get(), sizeof(sle_addr_t), peer, sizeof(sle_addr_t)) != 0) {
        BT_LOGE("[NOX SM] sm pairing remove addr memcpy fail\n");
        // Drops the copy so that a failed copy and a failed allocation share the report below.
        copy.reset();
    }
    if (!copy) {
        nox_sm_pair_status_t ev{};
        ev.peer = *peer;
        ev.status = 8;
        // The failure is reported at once on the calling thread, with status 8; nothing was
        // posted, so no second event follows.
        nox_sm_exter_cbk(1, &ev);
        return;
    }
    nox_post_stack_event(nox_sm_pairing_remove_core, copy.release());
}

// Passes no argument, so there is nothing to allocate and no failure to report here.
void nox_sm_pairing_remove_all(void) { nox_post_stack_event(nox_sm_pairing_remove_all_core, nullptr); }

void nox_sm_set_all_unpaired(void) { nox_post_stack_event(nox_sm_set_all_unpaired_core, nullptr); }

// Does the removal and reports it as event 1. The instance is not looked at, so the record is
// removed even when it is null.
void nox_sm_pairing_remove_core(fsm_inst_t *inst, uint8_t event, void *peer) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<sle_addr_t> copy(static_cast<sle_addr_t *>(peer));
    if (!copy) return;
    nox_sm_pair_status_t ev{};
    // The report is filled from the copy and not from the record, which is gone by the time the
    // event is raised.
    ev.peer = *copy;
    nox_secu_link_t *rec = nox_dm_secu_link_find_by_rmt_addr(copy->addr);
    if (rec == nullptr) {
        ev.status = 1;
    } else if (rec->device_link != nullptr) {
        ev.conn_handle = rec->device_link->conn_handle;
        // Asked for while the record is still bound and its address valid. If the request fails,
        // the status becomes 1, but the record is removed all the same.
        const uint32_t rc = nox_dm_secu_link_request_release(&rec->peer_addr);
        if (rc != NOX_OK) {
            BT_LOGE("[NOX SM] sm pairing remove disconnect request fail: %u\n", unsigned(rc));
            ev.status = 1;
        }
        // The link outlives the record. When it ends later, nox_sm_link_release finds no record
        // for it and has nothing to unbind.
        rec->device_link = nullptr;
        nox_dm_secu_link_remove_node(rec);
    } else {
        // 0xFFFF tells the listener that the peer was not connected; status stays 0, as removing a
        // stored record alone is a success.
        ev.conn_handle = 0xFFFF;
        nox_dm_secu_link_remove_node(rec);
    }
    BT_LOGI("[NOX SM] sm pairing remove, handle: 0x%04x, status: %u\n", unsigned(ev.conn_handle), unsigned(ev.status));
    nox_sm_exter_cbk(1, &ev);
}

void nox_sm_pairing_remove_all_core(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<> owned(arg);
    BT_LOGI("[NOX SM] sm pairing remove all, records: %u\n", unsigned(nox_dm_secu_link_count()));
    // The disconnects come before the removal, while the records still tell which peers are
    // linked. No event 1 is raised from here for the single peers.
    nox_dm_secu_link_disconnect_all_remote();
    nox_dm_secu_link_remove_all();
}

// Like the removal of all records, it runs without looking at the instance; the owner frees the
// argument, which is null when posted by nox_sm_set_all_unpaired.
void nox_sm_set_all_unpaired_core(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<> owned(arg);
    BT_LOGI("[NOX SM] sm set all unpaired, records: %u\n", unsigned(nox_dm_secu_link_count()));
    nox_dm_secu_link_set_all_unpaired();
}

}  // extern "C"
