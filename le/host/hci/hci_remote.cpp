// Remote-device records: found by address, merged with every newly seen
// address, evicted beyond the limit and collected after a scan. A record
// that a link refers to, that holds keys, that is held or marked to keep is
// never freed by eviction or collection.
#include "hci/hci_remote.h"

#include <cstring>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "data/global_ram.h"
#include "hci/hci_addr.h"
#include "hci/hci_cbk.h"
#include "hci/hci_link.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

// Keeps the peer records in the list of the shared context. A lookup by address finds a record or
// adds one at the head, then merges the address and capability flags into it, and a merge that
// changes the record is normally reported under key 0x59. Records leave by eviction when a
// creation passes the limit, by a mark and a later sweep, or by outright removal. No lock is taken
// here, so calls that touch the list must not overlap.
uint16_t g_hci_tgap_initial_conn_interval_min = 24;
uint16_t g_hci_tgap_initial_conn_interval_max = 40;

namespace {


hci_remote_t *next_of(const hci_remote_t *r) { return static_cast<hci_remote_t *>(list_next(r)); }
hci_remote_t *prev_of(const hci_remote_t *r) { return static_cast<hci_remote_t *>(list_prev(r)); }

bool is_random(const bt_addr_t &a) { return (a.type & 1) != 0; }
bool resolvable_addr(const bt_addr_t &a) { return le_addr_type_get(a.addr, a.type) == kClassResolvable; }

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Eviction and collection spare what a peer or a layer still needs.
bool collectable(const hci_remote_t *r) {
    // Links are not looked at here; both callers ask hci_acl_link_refers_to themselves before they
    // free a record.
    return r->le_keys == nullptr && r->bredr_key == nullptr && r->hold == 0 && (r->state_bits & kRemoteStateKeep) == 0;
}

// The record owns its key blocks and out-of-band data, so they go with it. The node leaves the
// list before it is freed, since the list would otherwise keep a dangling pointer.
void free_remote(hci_context_t *ctx, hci_remote_t *r) {
    hci_le_keys_free(r->le_keys);
    btos_free(r->bredr_key);
    btos_free(r->oob_data);
    if (ctx != nullptr) list_remove_at(&ctx->remotes, r);
    list_node_free(r);
}

// Another record than self whose identity address is addr.
hci_remote_t *identity_holder(hci_context_t *ctx, const hci_remote_t *self, const bt_addr_t &addr) {
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr; r = next_of(r)) {
        if (r != self && (r->caps & kCapIdentity) != 0 && hci_compare_addr(&addr, &r->id_addr)) return r;
    }
    return nullptr;
}

// Beyond the limit, the oldest record that nothing needs goes; the newest
// never does.
void evict_beyond_limit(hci_context_t *ctx, const hci_remote_t *fresh) {
    // The fresh record is already counted: with a limit of 8, the ninth record brings the count to
    // 9 and one goes. When no record qualifies, the list simply stays longer.
    if (list_count(&ctx->remotes) <= kHciRemoteMax) return;
    // New records enter at the head, so walking back from the tail meets the oldest first.
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.last); r != nullptr; r = prev_of(r)) {
        if (r == fresh || !collectable(r) || hci_acl_link_refers_to(r)) continue;
        bt_addr_t a{};
        hci_remote_get_addr(r, &a);
        BT_LOGW("[HCI] remove remote exceed upper limit %d addr:%02x:%02x:xx:xx:xx:%02x!\n", int(kHciRemoteMax),
                a.addr[0], a.addr[1], a.addr[5]);
        free_remote(ctx, r);
        return;
    }
}

}  // namespace

void hci_le_keys_free(smp_key_base_t *keys) {
    if (keys == nullptr) return;
    memset_s(keys, sizeof *keys, 0, sizeof *keys);
    btos_free(keys);
}

// Types 0 and 2 match, as do 1 and 3, because the identity forms differ from the plain ones by 2;
// 0 against 1 or 3 does not match. Two all-zero addresses with matching types count as equal here.
bool hci_compare_addr_non_0(const bt_addr_t *a, const bt_addr_t *b) {
    if (a == nullptr || b == nullptr || std::memcmp(a->addr, b->addr, 6) != 0) return false;
    const int d = int(a->type) - int(b->type);
    return d == 0 || d == 2 || d == -2;
}

// Testing b alone is enough, as equal bytes make a zero too. This keeps a record's empty address
// field from matching an empty address.
bool hci_compare_addr(const bt_addr_t *a, const bt_addr_t *b) {
    return b != nullptr && !all_zero(b->addr, 6) && hci_compare_addr_non_0(a, b);
}

bool hci_compare_bd(const bt_addr_t *a, const uint8_t addr[6]) {
    return a != nullptr && addr != nullptr && std::memcmp(a->addr, addr, 6) == 0 && a->type == 0;
}

// A length of 0 gives 1, while a null buffer gives 0.
uint8_t hci_compare_all_num(const void *buffer, uint8_t value, uint32_t length) {
    auto *p = static_cast<const uint8_t *>(buffer);
    if (p == nullptr) return 0;
    for (uint32_t i = 0; i < length; ++i)
        if (p[i] != value) return 0;
    return 1;
}

// Bits count from the least significant bit of byte 0: bit 10 is byte 1, shifted by 2. The array
// must reach byte bit / 8, which is 31 at most.
uint8_t hci_check_bit(const uint8_t *bytes, uint8_t bit) {
    if (bytes == nullptr) return 0;
    return uint8_t((bytes[bit / 8] >> (bit % 8)) & 1u);
}

// An address that is not resolvable is compared with identity addresses only. A resolvable one is
// compared with the current address first, and resolution with the record is tried only when that
// fails. The first match in list order wins.
hci_remote_t *hci_remote_find_by_addr(const bt_addr_t *addr) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || addr == nullptr) return nullptr;
    const bool resolvable = resolvable_addr(*addr);
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr; r = next_of(r)) {
        if (!resolvable) {
            if (hci_compare_addr(addr, &r->id_addr)) return r;
        } else if (hci_compare_addr(addr, &r->cur_addr) || le_remote_resolve_rpa(addr, r) != nullptr) {
            return r;
        }
    }
    return nullptr;
}

hci_remote_t *hci_remote_find_create(const uint8_t addr[6], uint8_t type, uint8_t caps) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || addr == nullptr) return nullptr;
    bt_addr_t a{};
    std::memcpy(a.addr, addr, 6);
    a.type = type;
    // Only the two transport bits travel with the address: caps 0x41 gives flags 0x01.
    a.flags = uint8_t(caps & 3);
    hci_remote_t *r = hci_remote_find_by_addr(&a);
    const bool made = r == nullptr;
    if (made) {
        r = static_cast<hci_remote_t *>(list_node_new_func(sizeof(hci_remote_t)));
        if (r == nullptr) return nullptr;
        r->conn_interval_min = g_hci_tgap_initial_conn_interval_min;
        r->conn_interval_max = g_hci_tgap_initial_conn_interval_max;
        r->state_bits = kRemoteStateNew;
        r->dev_class = 2;
        bth_list_add_head(&ctx->remotes, r);
    }
    // Found records are merged too, so a repeated sighting can still add capabilities or a new
    // current address.
    hci_remote_new_cap_addr(r, &a, caps);
    if (made) evict_beyond_limit(ctx, r);
    return r;
}

// The caller's identity bit is ignored and worked out again from the address: clear for a
// resolvable address, set for any other.
void hci_remote_new_cap_addr(hci_remote_t *remote, const bt_addr_t *addr, uint8_t flags) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || remote == nullptr || addr == nullptr) return;
    if (resolvable_addr(*addr)) {
        flags &= uint8_t(~kCapIdentity);
    } else {
        flags |= kCapIdentity;
    }
    bool changed = false;
    if ((flags & kCapIdentity) != 0) {
        // The bit is dropped when another record already holds this identity, so that two records
        // do not both claim it.
        if (identity_holder(ctx, remote, *addr) != nullptr) flags &= uint8_t(~kCapIdentity);
        // Once the identity bit is set, later addresses no longer replace id_addr.
        if ((remote->caps & kCapIdentity) == 0) {
            remote->id_addr = *addr;
            changed = true;
        }
    }
    // The current address changes when the caller forces it with 0x80, when an LE record moves
    // from a public to a random address, or when a record first becomes LE. An LE record with a
    // random address therefore keeps it when a public one is seen without 0x80. This must run
    // before the merge below, because it tests the old caps.
    if ((flags & kCapCurrent) != 0 ||
        ((remote->caps & kCapLe) != 0 && !is_random(remote->cur_addr) && is_random(*addr)) ||
        ((remote->caps & kCapLe) == 0 && (flags & kCapLe) != 0)) {
        remote->cur_addr = *addr;
    }
    const uint8_t before = remote->caps;
    // The mask keeps the two request bits 0x40 and 0x80 out of caps: flags 0x45 add only 0x05.
    remote->caps = uint8_t(remote->caps | (flags & 0x3F));
    // BR/EDR devices use public addresses, so a random identity rules that transport out: caps
    // 0x07 become 0x05.
    if ((remote->caps & kCapBredr) != 0 && (remote->caps & kCapIdentity) != 0 && is_random(remote->id_addr)) {
        remote->caps &= uint8_t(~kCapBredr);
    }
    changed = changed || remote->caps != before;
    // A keep request only clears the collection mark; no report is raised, even when the record
    // changed.
    if ((flags & kCapKeep) != 0) {
        remote->die &= uint16_t(~kRemoteDie);
    } else if (changed) {
        hci_remote_change_notify(kRemoteChanged, remote, nullptr, 0, nullptr, 0);
    }
}

void hci_remote_get_addr(const hci_remote_t *remote, bt_addr_t *out) {
    if (remote == nullptr || out == nullptr) return;
    *out = (remote->caps & kCapIdentity) != 0 ? remote->id_addr : remote->cur_addr;
    // The whole capability byte goes out here; hci_remote_change_notify cuts it down to the two
    // transport bits.
    out->flags = remote->caps;
}

void hci_remote_change_notify(uint8_t kind, hci_remote_t *remote, const uint8_t *cls, int8_t rssi, const uint8_t *data,
                              uint8_t length) {
    if (remote == nullptr) return;
    // The length counts only when there is data: 31 bytes give a 46-byte record, null data gives
    // the bare 15.
    const uint8_t n = data != nullptr ? length : 0;
    const uint32_t size = uint32_t(sizeof(hci_remote_changed_t)) + n;
    auto *rec = static_cast<hci_remote_changed_t *>(new0fun(size));
    if (rec == nullptr) return;
    hci_remote_get_addr(remote, &rec->addr);
    rec->addr.flags = uint8_t(remote->caps & 3);
    rec->kind = kind;
    if (cls != nullptr) std::memcpy(rec->cls, cls, sizeof rec->cls);
    rec->dev_class = remote->dev_class;
    rec->rssi = rssi;
    rec->n = n;
    if (n != 0) std::memcpy(rec->data, data, n);
    hci_cbk(nullptr, nullptr, rec, size, kKeyRemoteChanged);
}

// Only marks records that have at least one bit of the mask; hci_remote_remove_unuse does the
// freeing later.
void hci_remote_set_to_die(uint8_t caps_mask) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr; r = next_of(r)) {
        if ((r->caps & caps_mask) != 0) r->die |= kRemoteDie;
    }
}

void hci_remote_remove_unuse(hci_remote_t *remote) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr;) {
        // Taken before the free below, which would make r unreadable.
        hci_remote_t *next = next_of(r);
        if ((remote == nullptr || r == remote) && (r->die & kRemoteDie) != 0 && collectable(r)) {
            // The mark goes even when a link then saves the record, so it must be marked again
            // before a later sweep can take it. Records spared by keys, hold or the keep bit
            // retain their mark.
            r->die &= uint16_t(~kRemoteDie);
            if (!hci_acl_link_refers_to(r)) free_remote(ctx, r);
        }
        r = next;
    }
}

// Null removes every record. Keys, hold and the keep bit do not protect a record here.
void hci_remote_remove(hci_remote_t *remote) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr;) {
        hci_remote_t *next = next_of(r);
        if (remote == nullptr || r == remote) {
            // Links point at their remote record, so they are dealt with while it still exists.
            hci_link_remove_by_lr(r);
            free_remote(ctx, r);
        }
        r = next;
    }
}

// Each pass unlinks the head, which ends the loop. Unlike hci_remote_remove, it leaves the links
// alone.
void hci_remote_remove_all(hci_context_t *ctx) {
    if (ctx == nullptr) return;
    while (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first)) free_remote(ctx, r);
}

uint8_t hci_page0feature_find_by_remote_addr(const uint8_t *addr) {
    hci_context_t *ctx = hci_context();
    hci_local_t *local = hci_local_find_by_id(0);
    if (ctx == nullptr || local == nullptr || addr == nullptr) return 0;
    for (auto *l = static_cast<hci_acl_link_t *>(ctx->links.first); l != nullptr;
         l = static_cast<hci_acl_link_t *>(list_next(l))) {
        // Only the six address bytes are compared, not the type.
        if (l->local == local && l->remote != nullptr && std::memcmp(l->remote->id_addr.addr, addr, 6) == 0) {
            return l->remote->page0_feature;
        }
    }
    return 0;
}

// A missing side counts as LE only: remote caps 0x07 with local caps 0x03 give 0x03, and a null
// remote gives at most 0x01.
uint8_t hci_available_addr_cap2(const hci_remote_t *remote) {
    const hci_local_t *local = hci_local_find_by_id(0);
    const uint8_t rc = remote != nullptr ? remote->caps : 1;
    const uint8_t lc = local != nullptr ? local->tl_caps : 1;
    return uint8_t(rc & lc);
}

uint8_t hci_available_addr_cap(const bt_addr_t *addr) { return hci_available_addr_cap2(hci_remote_find_by_addr(addr)); }

// Returns 1 and fills out only when the link has a remote; otherwise out is left untouched.
uint8_t hci_get_remote_addr_by_acl_hdl(uint16_t handle, bt_addr_t *out) {
    const hci_acl_link_t *l = hci_link_find_by_hdl(hci_local_find_by_id(0), handle);
    if (l == nullptr || l->remote == nullptr || out == nullptr) return 0;
    *out = l->remote->id_addr;
    return 1;
}

uint16_t hci_get_mobile_connection_handle(const uint8_t *addr) {
    // Only LE links are made: no BR/EDR link has a handle to give.
    const hci_acl_link_t *l = hci_acl_link_find_by_bredr_addr(hci_local_find_by_id(0), addr);
    return l != nullptr ? l->handle : 0;
}

}  // namespace le
