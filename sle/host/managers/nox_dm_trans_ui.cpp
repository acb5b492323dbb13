// Device manager: the transmission-channel store. Every function does
// nothing (or gives null or 0) while the store does not exist.
#include "os/bt_log.h"
#include "os/btos.h"
#include "managers/nox_dm.h"

// Holds the transmission state in one heap block: four lists (channels, logical links,
// fixed-channel handlers and released nodes) and the last number used for each of three channel
// kinds. A null pointer means there is no store. Adding and removing only link and unlink nodes,
// whose memory stays the caller's concern; the exception is clearing the fixed handlers, which
// frees them. Init and done are built from the separate steps of creating, exchanging and freeing
// a store.
nox_trans_mgt_t *nox_trans_mgt;

namespace {

// The released-TCID nodes belong to the transmission manager; the store
// only keeps them in order.
list_t *released() { return nox_trans_mgt != nullptr ? &nox_trans_mgt->released_tcids : nullptr; }

}  // namespace

extern "C" {

// Builds a store without installing it; it takes effect only when passed to
// nox_dm_trans_mgt_exchange.
nox_trans_mgt_t *nox_dm_trans_mgt_new(void) {
    auto *store = static_cast<nox_trans_mgt_t *>(btos_new(sizeof(nox_trans_mgt_t)));
    if (store == nullptr) {
        BT_LOGE("nox dm trans mgt init new fail\n");
        return nullptr;
    }
    *store = nox_trans_mgt_t{};
    // After init the unicast getter therefore returns 0x0300, whereas it returns 0 without a
    // store.
    store->unicast_last = 0x0300;
    store->multicast_last = 0x0200;
    store->broadcast_last = 0x0100;
    BT_LOGI("[NOX DM][DM init] transmission management module init\n");
    return store;
}

// Swaps the pointer and nothing else. The caller becomes the owner of the returned store, which is
// null if there was none.
nox_trans_mgt_t *nox_dm_trans_mgt_exchange(nox_trans_mgt_t *store) {
    nox_trans_mgt_t *old = nox_trans_mgt;
    nox_trans_mgt = store;
    return old;
}

void nox_dm_trans_mgt_free(nox_trans_mgt_t *store) {
    if (store == nullptr) return;
    // Releases the block with its list heads but not the nodes hanging from them, so the lists
    // must be emptied beforehand.
    btos_free(store);
    BT_LOGI("[NOX DM][DM done] transmission management module done\n");
}

void nox_dm_trans_mgt_init(void) {
    // The test keeps an existing store from being overwritten and lost. If allocation fails the
    // pointer stays null, and a later call can try again.
    if (nox_trans_mgt == nullptr) nox_dm_trans_mgt_exchange(nox_dm_trans_mgt_new());
}

// The exchange runs first, so the global pointer is already null when the block is freed. Without
// a store, null is passed on and nothing happens.
void nox_dm_trans_mgt_done(void) { nox_dm_trans_mgt_free(nox_dm_trans_mgt_exchange(nullptr)); }

uint16_t nox_dm_trans_get_unicast_tcid_local_last(void) { return nox_trans_mgt ? nox_trans_mgt->unicast_last : 0; }
void nox_dm_trans_set_unicast_tcid_local_last(uint16_t v) {
    if (nox_trans_mgt) nox_trans_mgt->unicast_last = v;
}
uint16_t nox_dm_trans_get_multicast_tcid_local_last(void) { return nox_trans_mgt ? nox_trans_mgt->multicast_last : 0; }
void nox_dm_trans_set_multicast_tcid_local_last(uint16_t v) {
    if (nox_trans_mgt) nox_trans_mgt->multicast_last = v;
}
uint16_t nox_dm_trans_get_broadcast_tcid_local_last(void) { return nox_trans_mgt ? nox_trans_mgt->broadcast_last : 0; }
void nox_dm_trans_set_broadcast_tcid_local_last(uint16_t v) {
    if (nox_trans_mgt) nox_trans_mgt->broadcast_last = v;
}

nox_tm_tcid_t *nox_dm_trans_find_tcid_node_by_tcid(uint16_t key, uint8_t field) {
    if (nox_trans_mgt == nullptr) return nullptr;
    for (void *n = nox_trans_mgt->tcids.first; n != nullptr; n = list_next(n)) {
        auto *t = static_cast<nox_tm_tcid_t *>(n);
        // Field 0 compares the local number, any other value the peer's. A channel with local
        // 0x0301 and peer 0x0412 is found by key 0x0301 with field 0, or by 0x0412 with field 1.
        // The first match in list order is returned.
        if ((field == 0 ? t->local_tcid : t->peer_tcid) == key) return t;
    }
    return nullptr;
}

void nox_dm_trans_add_tcid_tail_node(nox_tm_tcid_t *record) {
    if (nox_trans_mgt != nullptr && record != nullptr) list_add_tail(&nox_trans_mgt->tcids, record);
}

void nox_dm_trans_remove_tcid_node(nox_tm_tcid_t *record) {
    // Only unlinks: the channel, its pending list and its other allocations are left for the
    // caller to release.
    if (nox_trans_mgt != nullptr && record != nullptr) list_remove_at(&nox_trans_mgt->tcids, record);
}

nox_tm_lcid_t *nox_dm_trans_find_lcid_node_by_lcid(uint16_t lcid) {
    if (nox_trans_mgt == nullptr) return nullptr;
    for (void *n = nox_trans_mgt->lcids.first; n != nullptr; n = list_next(n)) {
        auto *l = static_cast<nox_tm_lcid_t *>(n);
        if (l->lcid == lcid) return l;
    }
    return nullptr;
}

void nox_dm_trans_add_lcid_tail_node(nox_tm_lcid_t *record) {
    if (nox_trans_mgt != nullptr && record != nullptr) list_add_tail(&nox_trans_mgt->lcids, record);
}

void nox_dm_trans_remove_lcid_node(nox_tm_lcid_t *record) {
    if (nox_trans_mgt != nullptr && record != nullptr) list_remove_at(&nox_trans_mgt->lcids, record);
}

nox_tm_lcid_t *nox_dm_trans_remove_lcid_head_node(void) {
    // The node passes to the caller. Null means an empty list or no store, so a loop can drain the
    // list until it gets null.
    return nox_trans_mgt != nullptr ? static_cast<nox_tm_lcid_t *>(list_remove_head(&nox_trans_mgt->lcids)) : nullptr;
}

// Only peeks; the node stays in the list until one of the removal functions takes it out.
void *nox_dm_trans_get_first_released_tcid(void) { return released() ? released()->first : nullptr; }

void nox_dm_trans_add_released_tcid_tail_node(void *node) {
    if (released() != nullptr && node != nullptr) list_add_tail(released(), node);
}

void nox_dm_trans_remove_released_tcid_node(void *node) {
    if (released() != nullptr && node != nullptr) list_remove_at(released(), node);
}

void *nox_dm_trans_remove_released_tcid_head_node(void) {
    return released() != nullptr ? list_remove_head(released()) : nullptr;
}

// Calls fn for each channel bound to the given link, in list order. Since the following node is
// fetched beforehand, fn may release the channel it is given but must leave the next one in place.
void nox_dm_trans_lcid_dispatch_tcids(uint16_t lcid, void (*fn)(nox_tm_tcid_t *tcid, uint16_t arg), uint16_t arg) {
    if (nox_trans_mgt == nullptr || fn == nullptr) return;
    void *n = nox_trans_mgt->tcids.first;
    while (n != nullptr) {
        void *next = list_next(n);  // fn may release the record
        auto *t = static_cast<nox_tm_tcid_t *>(n);
        // Channels not yet bound have a null link and are passed over.
        if (t->lcid != nullptr && t->lcid->lcid == lcid) fn(t, arg);
        n = next;
    }
}

nox_fixed_tcid_handler_t nox_dm_trans_get_fixed_tcid_cbk_func(uint16_t tcid) {
    if (nox_trans_mgt == nullptr) return nullptr;
    for (void *n = nox_trans_mgt->fixed_cbks.first; n != nullptr; n = list_next(n)) {
        auto *c = static_cast<nox_fixed_tcid_cbk_t *>(n);
        // The first entry wins, so a second handler added for the same number has no effect while
        // the earlier one is listed.
        if (c->tcid == tcid) return c->handler;
    }
    return nullptr;
}

// The store takes over the node and later frees it with list_node_free, so it must come from the
// list node allocator.
void nox_dm_trans_add_fixed_tcid_cbk_tail_node(nox_fixed_tcid_cbk_t *node) {
    if (nox_trans_mgt != nullptr && node != nullptr) list_add_tail(&nox_trans_mgt->fixed_cbks, node);
}

void nox_dm_trans_clear_fixed_tcid_cbk_tail_list(void) {
    if (nox_trans_mgt == nullptr) return;
    while (void *n = list_remove_head(&nox_trans_mgt->fixed_cbks)) list_node_free(n);
}

}  // extern "C"
