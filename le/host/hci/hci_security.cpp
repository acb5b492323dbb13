// Local IO capability, the bondable flag and the key blocks of bonded
// peers. Keys enter at start-up from the configuration store and leave when
// a pairing is removed; no key is ever logged.
#include "hci/hci_security.h"

#include <cstring>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "data/global_ram.h"
#include "hci/hci_remote.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

namespace {

// Posts setters and key operations to handlers on the scheduler, while the getters run a short
// function there and wait for its result, so the settings and peer records are reached from that
// thread. A posted key list or address changes owner with the call. Recovery copies each key block
// into the peer's record and then wipes and frees the list; removal frees the block but leaves the
// record in place.
constexpr uint8_t kRecoverCaps = kCapLe | kCapKeep;

void post(fsm_handler_t handler, uint8_t event, void *data) { hci_post(handler, handler, data, event); }

// Each key block is wiped before its node is freed, so no key bytes stay behind in the heap. The
// list head is a heap block too and goes last.
void free_key_list(list_t *list) {
    if (list == nullptr) return;
    while (auto *k = static_cast<hci_le_keys_t *>(list_remove_head(list))) {
        memset_s(&k->keys, sizeof k->keys, 0, sizeof k->keys);
        list_node_free(k);
    }
    btos_free(list);
}

}  // namespace

void hci_security_set_local_io(uint8_t io) { post(hcic_security_set_local_io, io, nullptr); }

uint8_t hci_security_get_local_io(void) {
    // Read on the scheduler thread: the tear-down frees the context there.
    uint8_t io = 0;
    // The function captures nothing and writes through arg; io may live on this stack because the
    // call waits.
    hci_run_and_wait(
        [](void *arg) {
            const hci_context_t *ctx = hci_context();
            if (ctx != nullptr) *static_cast<uint8_t *>(arg) = ctx->local_io;
        },
        &io);
    return io;
}

void hci_security_set_bondable(uint8_t bondable) { post(hcic_security_set_bondable, bondable, nullptr); }

uint8_t hci_security_get_bondable(void) {
    // Read on the scheduler thread: the record may be freed there meanwhile.
    uint8_t bondable = 0;
    hci_run_and_wait(
        [](void *arg) {
            const hci_local_t *local = hci_local_find_by_id(0);
            *static_cast<uint8_t *>(arg) = local != nullptr && (local->flags & kLocalBondable) != 0 ? 1 : 0;
        },
        &bondable);
    return bondable;
}

void hci_security_le_keys_recover(list_t *list) { post(hcic_security_le_keys_recover, 0, list); }

void hci_security_le_keys_remove(bt_addr_t *addr) { post(hcic_security_le_keys_remove, 0, addr); }

void hcic_security_set_local_io(fsm_inst_t *inst, uint8_t io, void *) {
    hci_context_t *ctx = inst != nullptr ? static_cast<hci_context_t *>(inst->owner) : nullptr;
    if (ctx != nullptr) ctx->local_io = io;
}

void hcic_security_set_bondable(fsm_inst_t *inst, uint8_t bondable, void *) {
    if (inst == nullptr) return;
    // The flag lives in the controller's record, so without a controller the setting is dropped,
    // not remembered.
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return;
    if (bondable != 0) {
        local->flags |= kLocalBondable;
    } else {
        local->flags &= ~kLocalBondable;
    }
}

// The list must not be null; it is only read here, and the caller frees it.
void hcic_secu_le_keys_recover_rom(list_t *list) {
    for (auto *k = static_cast<hci_le_keys_t *>(list->first); k != nullptr;
         k = static_cast<hci_le_keys_t *>(list_next(k))) {
        // The keep bit clears a pending collection mark and suppresses the change report for this
        // merge.
        hci_remote_t *r = hci_remote_find_create(k->peer.addr, k->peer.type, kRecoverCaps);
        if (r == nullptr) continue;
        // The record needs its own copy, since the list's nodes are wiped and freed afterwards.
        auto *keys = static_cast<smp_key_base_t *>(btos_new(sizeof(smp_key_base_t)));
        if (keys == nullptr) {
            BT_LOGE("[HCI] le keys recover: no memory for peer %02x\n", k->peer.addr[5]);
            // The peer's earlier key block, if it has one, stays in use.
            continue;
        }
        std::memcpy(keys, &k->keys, sizeof *keys);
        // Frees the block being replaced; when a peer appears twice in the list, the later entry
        // wins.
        hci_le_keys_free(r->le_keys);
        r->le_keys = keys;
    }
}

void hcic_security_le_keys_recover(fsm_inst_t *inst, uint8_t, void *data) {
    auto *list = static_cast<list_t *>(data);
    if (inst != nullptr && list != nullptr) hcic_secu_le_keys_recover_rom(list);
    // Runs on every path, as the list belongs to this handler even when nothing was recovered.
    free_key_list(list);
}

void hcic_security_le_keys_remove(fsm_inst_t *inst, uint8_t, void *data) {
    auto *addr = static_cast<bt_addr_t *>(data);
    hci_remote_t *r = inst != nullptr && addr != nullptr ? hci_remote_find_by_addr(addr) : nullptr;
    if (r != nullptr) {
        BT_LOGI("[HCI][REMOVE_LINK_KEY] addr = **:**:**:**:%02x:%02x\n", addr->addr[4], addr->addr[5]);
        hci_le_keys_free(r->le_keys);
        // Without this the record would keep a dangling pointer, which free_remote would free
        // again, and it would still count as bonded and escape collection.
        r->le_keys = nullptr;
    }
    btos_free(addr);
}

}  // namespace le
