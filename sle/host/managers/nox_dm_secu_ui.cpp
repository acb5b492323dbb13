// Device manager: the store of security-link records.
#include <cstddef>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "managers/nox_cm.h"
#include "managers/nox_dm.h"
#include "managers/nox_layers.h"
#include "sched/stack_timer.h"
#include "sm/nox_sm.h"

// Keeps the security records in a heap-allocated list that exists between init and done. A record
// belongs to the store once added, and removing it also wipes and frees it. Its device_link
// pointer tells whether it is bound to a live link or merely remembered, and only unbound records
// may be evicted to make room. List order is age: new and refreshed records go to the tail, and
// eviction searches from the head.
list_t *nox_secu_mgt;

extern "C" {

void nox_dm_secu_mgt_init(void) {
    // A second init keeps the current store and the records in it.
    if (nox_secu_mgt != nullptr) return;
    nox_secu_mgt = static_cast<list_t *>(btos_new(sizeof(list_t)));
    if (nox_secu_mgt == nullptr) {
        BT_LOGE("nox dm secu mgt init new fail\n");
        return;
    }
    *nox_secu_mgt = list_t{};
    BT_LOGI("[NOX DM][DM init] security management module init\n");
}

void nox_dm_secu_mgt_done(void) {
    // Frees the list head alone, so nox_dm_secu_link_remove_all has to run first or the records
    // can no longer be reached.
    btos_free(nox_secu_mgt);
    nox_secu_mgt = nullptr;
    BT_LOGI("[NOX DM][DM done] security management module done\n");
}

uint32_t nox_dm_secu_link_count(void) { return nox_secu_mgt != nullptr ? list_count(nox_secu_mgt) : 0; }

nox_secu_link_t *nox_dm_secu_link_find_by_rmt_addr(const uint8_t address[6]) {
    if (nox_secu_mgt == nullptr || address == nullptr) return nullptr;
    // The address is kept in the record itself, so unbound records are found too.
    return static_cast<nox_secu_link_t *>(
        list_find_(nox_secu_mgt, offsetof(nox_secu_link_t, peer_addr.addr), 6, address));
}

nox_secu_link_t *nox_dm_secu_link_find_by_device_link(const nox_device_link_t *link) {
    // Refusing null matters here: it would otherwise match the first unbound record.
    if (nox_secu_mgt == nullptr || link == nullptr) return nullptr;
    for (void *n = nox_secu_mgt->first; n != nullptr; n = list_next(n)) {
        auto *r = static_cast<nox_secu_link_t *>(n);
        if (r->device_link == link) return r;
    }
    return nullptr;
}

nox_secu_link_t *nox_dm_secu_link_find_by_handle(uint16_t handle) {
    if (nox_secu_mgt == nullptr) return nullptr;
    for (void *n = nox_secu_mgt->first; n != nullptr; n = list_next(n)) {
        auto *r = static_cast<nox_secu_link_t *>(n);
        // Unbound records stay in the list with a null device_link, so that test must come before
        // the handle is read.
        if (r->device_link != nullptr && r->device_link->conn_handle == handle) return r;
    }
    return nullptr;
}

void nox_dm_secu_link_free(nox_secu_link_t *record) {
    if (record == nullptr) return;
    // The timer goes before the memory, so that it cannot expire on a freed record.
    if (record->timer != nullptr) timer_del_free_lite(&record->timer);
    nox_sm_link_temp_var_free(record);
    // The key fields are cleared before the block returns to the allocator, where its contents
    // could turn up in a later allocation.
    memset_s(record->dhkey, sizeof record->dhkey, 0, sizeof record->dhkey);
    memset_s(record->link_key, sizeof record->link_key, 0, sizeof record->link_key);
    memset_s(record->private_key, sizeof record->private_key, 0, sizeof record->private_key);
    list_node_free(record);
}

void nox_dm_secu_link_remove_node(nox_secu_link_t *record) {
    if (nox_secu_mgt == nullptr || record == nullptr) return;
    list_remove_at(nox_secu_mgt, record);
    nox_dm_secu_link_free(record);
}

void nox_dm_secu_link_add_tail(nox_secu_link_t *record) {
    if (nox_secu_mgt == nullptr || record == nullptr) return;
    // With 15 records stored, one is dropped and the new one brings the count back to 15. If all
    // of them are bound, nothing is dropped and the list grows past the limit.
    if (list_count(nox_secu_mgt) >= NOX_DM_SECU_LINK_MAX) {
        // The oldest detached record that holds no bond goes first: peers that
        // only passed by never push a bonded peer out. A bond goes only when
        // every detached record is one.
        nox_secu_link_t *oldest_bonded = nullptr;
        nox_secu_link_t *victim = nullptr;
        for (void *n = nox_secu_mgt->first; n != nullptr && victim == nullptr; n = list_next(n)) {
            auto *r = static_cast<nox_secu_link_t *>(n);
            // A bound record is in use by its link and is never chosen.
            if (r->device_link != nullptr) continue;
            // States 0 to 4 count as no bond, so a peer caught halfway through pairing can be
            // evicted once unbound.
            const bool bonded = r->status == NOX_SM_STATE_PAIRED || r->status == NOX_SM_STATE_ENCRYPTED;
            if (!bonded) victim = r;
            else if (oldest_bonded == nullptr) oldest_bonded = r;
        }
        // With unbound records A (state 5), B (state 1) and C (state 6) in that order, B goes;
        // without B it would be A.
        if (victim == nullptr) victim = oldest_bonded;
        if (victim != nullptr) nox_dm_secu_link_remove_node(victim);
    }
    list_add_tail(nox_secu_mgt, record);
}

void nox_dm_secu_link_remove_all(void) {
    if (nox_secu_mgt == nullptr) return;
    // The head is read afresh each time because the call frees the node.
    while (nox_secu_mgt->first != nullptr) {
        nox_dm_secu_link_remove_node(static_cast<nox_secu_link_t *>(nox_secu_mgt->first));
    }
}

void nox_dm_secu_callback_link_move_tail(nox_device_link_t *link, const nox_secu_link_t *record) {
    if (nox_secu_mgt == nullptr || record == nullptr) return;
    // The lookup goes by address, so the record passed in may be a copy that is not in the list
    // itself.
    nox_secu_link_t *found = nox_dm_secu_link_find_by_rmt_addr(record->peer_addr.addr);
    if (found == nullptr) {
        // No record to refresh: the peer's link starts one.
        nox_sm_link_init(link);
        return;
    }
    // Moving the record to the tail makes it the last of its kind to be evicted; nothing is freed
    // in between.
    list_remove_at(nox_secu_mgt, found);
    list_add_tail(nox_secu_mgt, found);
}

// Only the state changes; keys and bindings stay. Afterwards eviction no longer treats these
// records as bonded.
void nox_dm_secu_link_set_all_unpaired(void) {
    if (nox_secu_mgt == nullptr) return;
    for (void *n = nox_secu_mgt->first; n != nullptr; n = list_next(n))
        static_cast<nox_secu_link_t *>(n)->status = NOX_SM_STATE_IDLE;
}

uint32_t nox_dm_secu_link_request_release(const sle_addr_t *peer) {
    if (peer == nullptr) return NOX_ERR_NULL;
    // The smart pointer frees the request if the copy fails; release() gives up that ownership on
    // success.
    runtime::BtosPtr<nox_conn_req_t> req(static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t))));
    if (!req) return NOX_ERR_ALLOC;
    memset_s(req.get(), sizeof *req, 0, sizeof *req);
    if (memcpy_s(&req->peer, sizeof req->peer, peer, sizeof *peer) != 0) return NOX_ERR_COPY;
    nox_connection_release_request(req.release());  // the connection manager frees it
    return NOX_OK;
}

void nox_dm_secu_link_disconnect_remote(nox_secu_link_t *record) {
    if (record == nullptr) return;
    // The request is posted before anything is unbound, so on failure the record keeps its
    // binding, timer and work values.
    const uint32_t rc = nox_dm_secu_link_request_release(&record->peer_addr);
    if (rc == NOX_ERR_ALLOC) {
        BT_LOGE("[NOX DM] sm malloc fail.\n");
        return;
    }
    if (rc != NOX_OK) {
        BT_LOGE("[NOX DM] sm memcpy fail.\n");
        return;
    }
    // From here on, lookups by handle or device link miss this record, and it may be evicted.
    record->device_link = nullptr;
    record->auth_this_link = 0;
    record->encrypt_pending = 0;
    // An unbound record keeps no link timer.
    if (record->timer != nullptr) timer_del_free_lite(&record->timer);
    nox_sm_link_temp_var_free(record);
}

void nox_dm_secu_link_disconnect_all_remote(void) {
    if (nox_secu_mgt == nullptr) return;
    for (void *n = nox_secu_mgt->first; n != nullptr; n = list_next(n)) {
        auto *r = static_cast<nox_secu_link_t *>(n);
        // Links in other states are skipped and their records stay bound. Unbinding does not take
        // a record out of the list, so the walk can go on from it.
        if (r->device_link != nullptr && r->device_link->status == NOX_LINK_CONNECTED)
            nox_dm_secu_link_disconnect_remote(r);
    }
}

}  // extern "C"
