// LE addresses, privacy and the host copy of the controller's device lists.
//
// Random bits of own addresses come from bth_random; a random part that is
// all zeros or all ones is drawn again, and so is a non-resolvable address
// equal to the public one. A static address, once made, stays for the
// record's life. Identity types 2 and 3 go out as 0 and 1 in every list
// command, and an add the controller refused leaves the host copy.
#include "hci/hci_addr.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_link.h"
#include "hci/hci_local.h"
#include "os/bt_log.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "smp/smp_crypto.h"
#include "stack/ble_conf.h"

namespace le {

namespace {

constexpr uint16_t kOpSetRandomAddress = 0x2005;
constexpr uint16_t kOpClearWhiteList = 0x2010;
constexpr uint16_t kOpAddWhiteList = 0x2011;
constexpr uint16_t kOpRemoveWhiteList = 0x2012;
constexpr uint16_t kOpRemoveResolvingList = 0x2028;
constexpr uint16_t kOpClearResolvingList = 0x2029;
constexpr uint16_t kOpSetResolutionEnable = 0x202D;
constexpr uint16_t kOpSetRpaTimeout = 0x202E;
constexpr uint16_t kOpSetAdvSetRandomAddress = 0x2035;
constexpr uint16_t kOpSetExtAdvEnable = 0x2039;
constexpr uint16_t kOpSetPrivacyMode = 0x204E;
// 900000 ms is 15 minutes. Resolvable addresses drop to 1000 ms in qualification-test mode through
// le_get_private_addr_timeout, while non-resolvable ones use this value in both modes.
constexpr uint32_t kPrivateAddrTimeoutMs = 900000;
constexpr uint32_t kPtsPrivateAddrTimeoutMs = 1000;
// Byte 0, mask 0x40 is feature bit 6, LL Privacy. It is tested on the peer's feature bytes before
// the peer goes into the resolving list.
constexpr uint8_t kLlPrivacyByte = 0, kLlPrivacyBit = 0x40;
// One type byte, six address bytes and two 16-byte IRKs: 1 + 6 + 16 + 16 = 39. It must match what
// le_resolving_list_add writes.
constexpr uint8_t kAddResolvingLen = 39;

bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

hci_addr_node_t *next_node(const hci_addr_node_t *n) { return static_cast<hci_addr_node_t *>(list_next(n)); }
hci_addr_node_t *first_node(const hci_local_t *l) { return static_cast<hci_addr_node_t *>(l->addr_nodes.first); }

// Identity types go out as the Core's public (0) and random (1).
uint8_t wire_type(uint8_t type) { return uint8_t(type & 1); }

// Queues a command with an n-byte structure, completed by Command Complete.
void queue(hci_local_t *local, uint16_t opcode, std::span<const uint8_t> bytes, bool at_once = false) {
    // A command without parameters goes out with a null pointer and length 0, as the two clear
    // commands do.
    void *p = nullptr;
    if (!bytes.empty()) {
        p = new0fun(uint32_t(bytes.size()));
        if (p == nullptr) return;
        std::memcpy(p, bytes.data(), bytes.size());
    }
    // The opcode sits in the low 16 bits and the parameter length in the high 16. Set Random
    // Address with 6 bytes gives 0x00062005.
    const hci_command_word_t word = uint32_t(opcode) | (uint32_t(bytes.size()) << 16);
    if (at_once) {
        hci_command_send_emergency(local, p, word);
    } else {
        hci_cmd_send_internal_func(local, p, nullptr, word);
    }
}

void queue_addr(hci_local_t *local, uint16_t opcode, const bt_addr_t &a) {
    const uint8_t b[7] = {wire_type(a.type), a.addr[0], a.addr[1], a.addr[2], a.addr[3], a.addr[4], a.addr[5]};
    queue(local, opcode, b);
}

void queue_u8(hci_local_t *local, uint16_t opcode, uint8_t v) { queue(local, opcode, std::span<const uint8_t>(&v, 1)); }

// An all-zero address counts as no address, because smp_compare_addr matches it with nothing and a
// node stored under it could not be found again.
bool usable_addr(const bt_addr_t *a, const char *who) {
    if (a == nullptr || all_zero(a->addr, 6)) {
        BT_LOGW("[HCI] %s: no address, nothing changed\n", who);
        return false;
    }
    return true;
}

// Random bits for an address: bytes 0-5 random, the top bits of byte 5 as
// top; the 46 random bits are neither all zeros nor all ones.
void random_addr(uint8_t out[6], uint8_t top) {
    for (;;) {
        uint8_t raw[8] = {};
        // Draws 64 bits, the full width of raw, of which the first six bytes are kept.
        bth_random(raw, 64);
        std::memcpy(out, raw, 6);
        // The top two bits of the last byte carry the kind of random address. A drawn 0x9A becomes
        // 0xDA with top 0xC0 (static) and 0x1A with top 0x00 (non-resolvable).
        out[5] = uint8_t((out[5] & 0x3F) | top);
        // Only the low six bits of byte 5 are tested, because the two above them are fixed by top.
        // A static address of five zero bytes and 0xC0 therefore counts as all zeros and is drawn
        // again.
        const bool zeros = all_zero(out, 5) && (out[5] & 0x3F) == 0;
        const bool ones = std::all_of(out, out + 5, [](uint8_t b) { return b == 0xFF; }) && (out[5] & 0x3F) == 0x3F;
        if (!zeros && !ones) return;
    }
}

// A new own address goes to the controller: in qualification-test mode the
// running extended advertising set is refreshed first.
void send_new_addr(hci_local_t *local, const uint8_t addr[6], uint8_t renew) {
    const uint8_t pts = bth_is_pts_mode();
    const uint8_t ext = local->le_arbiter[kArbExtAdv];
    // The set is touched only in test mode, while extended advertising runs and when the caller
    // asked for a renewal. A first-time address with renew 0 goes straight to the Set Random
    // Address command.
    const bool update = pts != 0 && ext != 0 && renew != 0;
    if (pts != 0) {
        BT_LOGI("[HCI] le local set own addr update adv pts_mode=%d, is_le_ext_adving = %d, updated = %d\n", int(pts),
                int(ext), int(update));
    }
    if (update) {
        // {enable, one set; handle 1, gap, u16 duration 0, max events 0, gap}
        const uint8_t off[8] = {0, 1, 1, 0, 0, 0, 0, 0};
        const uint8_t on[8] = {1, 1, 1, 0, 0, 0, 0, 0};
        const uint8_t set_addr[7] = {1, addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]};
        // The set is stopped, given its address and started again in this order, because a
        // controller refuses a new random address for a set that is doing connectable advertising.
        queue(local, kOpSetExtAdvEnable, off);
        queue(local, kOpSetAdvSetRandomAddress, set_addr);
        queue(local, kOpSetExtAdvEnable, on);
    }
    // A controller refuses LE Set Random Address while it scans, initiates or runs legacy
    // advertising, so the idle call has to come before the command is queued.
    le_isa_go_idle(local);
    queue(local, kOpSetRandomAddress, std::span<const uint8_t>(addr, 6));
}

// Makes the static address once and puts it into public_addr as the identity. The source is the
// address already there, else the saved static one, else a random draw. Later calls see the flag
// and return 1, the random own-address type, without sending anything.
uint8_t own_static(hci_local_t *local, uint8_t renew) {
    if ((local->flags & kLocalStaticAddrMade) != 0) return 1;
    uint8_t *a = local->public_addr.addr;
    if (!all_zero(a, 6)) {
        // Setting the top two bits turns the existing address into a valid static one: a last byte
        // of 0x12 becomes 0xD2, and the other five bytes stay.
        a[5] |= 0xC0;
    } else if (!all_zero(local->static_addr, 6)) {
        std::memcpy(a, local->static_addr, 6);  // kept for the record's life
    } else {
        random_addr(a, 0xC0);
    }
    local->public_addr.type = 1;
    // This copy lets le_local_set_own_addr_by_type(1) restore the identity later, and
    // le_local_get_device_addr falls back to it when bd_addr is all zeros.
    std::memcpy(local->static_addr, a, 6);
    local->flags |= kLocalStaticAddrMade;
    send_new_addr(local, a, renew);
    return 1;
}

// Without renew, an address already in use is kept. A renewal, such as the one on timer expiry,
// draws another, restarts the timer and sends the address out.
uint8_t own_non_resolvable(hci_local_t *local, uint8_t renew) {
    if ((local->flags & kLocalNonResolvableOwn) != 0 && renew == 0) return 1;
    uint8_t a[6];
    do {
        random_addr(a, 0x00);
    } while (std::memcmp(a, local->public_addr.addr, 6) == 0);
    std::memcpy(local->own_addr.addr, a, 6);
    local->own_addr.type = 1;
    // Both private kinds share own_addr, so setting one flag clears the other. Otherwise a later
    // request for the other kind would find its flag still set and keep an address of the wrong
    // kind.
    local->flags = (local->flags & ~kLocalResolvableOwn) | kLocalNonResolvableOwn;
    hci_local_start_timer(local, "NADDRC", kPrivateAddrTimeoutMs, 1, kTimerNonResolvableAddr, 1);
    send_new_addr(local, a, renew);
    return 1;
}

// Returns the own-address type for HCI. Type 3 leaves it to the controller to generate resolvable
// addresses from its resolving list, while type 1 uses the random address the host has set. Modes
// other than kPrivacyController, kPrivacyOff included, take the host path.
uint8_t own_private(hci_local_t *local, uint8_t mode, uint8_t renew) {
    BT_LOGI("[HCI]le local set own addr privacy=%d\n", int(mode));
    const bool in_use = (local->flags & kLocalResolvableOwn) != 0;
    if (mode == kPrivacyController) {
        // In controller mode the host generates one address for its own record, starts no timer
        // and sends no command. The stored type tells whether the identity is public (2) or random
        // (3), but the returned type is 3 in both cases.
        if (!in_use) {
            le_addr_resolvable_gen(local->own_addr.addr, 6);
            local->own_addr.type = local->public_addr.type == 1 ? 3 : 2;
            local->flags = (local->flags & ~kLocalNonResolvableOwn) | kLocalResolvableOwn;
        }
        return 3;
    }
    // The first use always generates an address. A renewal does so only while privacy is
    // configured for the slave or master role; with both off, the current address stays and the
    // timer is not started again.
    if (!in_use || (renew != 0 && (g_config_le_slave_use_privacy != 0 || g_config_le_master_use_privacy != 0))) {
        uint8_t a[6];
        le_addr_resolvable_gen(a, 6);
        std::memcpy(local->own_addr.addr, a, 6);
        local->own_addr.type = 1;
        local->flags = (local->flags & ~kLocalNonResolvableOwn) | kLocalResolvableOwn;
        hci_local_start_timer(local, "RADDRC", le_get_private_addr_timeout(), 1, kTimerResolvableAddr, 1);
        send_new_addr(local, a, renew);
    }
    return 1;
}

// Both an exact match (1) and a match through a bonded peer's keys (2) count, so a resolvable
// address finds the node stored under its identity.
bool node_matches(const hci_addr_node_t *n, const bt_addr_t *addr) { return smp_compare_addr(&n->addr, addr) != 0; }

// Nodes are appended at the tail, so the first hit is the oldest. Age belongs to the node and not
// to its list membership: a node that gains a second list bit later keeps its early place.
hci_addr_node_t *oldest_with(const hci_local_t *local, uint8_t lists) {
    for (auto *n = first_node(local); n != nullptr; n = next_node(n))
        if ((n->lists & lists) != 0) return n;
    return nullptr;
}

// A node lives as long as it is in at least one list. When its last bit goes it is unlinked and
// freed, so callers must read n->addr and the next pointer before this call.
void clear_bits(hci_local_t *local, hci_addr_node_t *n, uint8_t lists) {
    n->lists &= uint8_t(~lists);
    if (n->lists == 0) {
        list_remove_at(&local->addr_nodes, n);
        list_node_free(n);
    }
}

}  // namespace

// ---- classes and comparison ----

uint8_t le_addr_type_get(const uint8_t *addr, uint8_t type) {
    // An odd type means random. Top bits 01 mark a resolvable address, so a last byte of 0x5A
    // (0x5A >> 6 = 1) is resolvable, while 0xDA (static) and 0x1A (non-resolvable) both give
    // kClassRandom. A null address counts as public.
    if (addr == nullptr || (type & 1) == 0) return kClassPublic;
    return (addr[5] >> 6) == 1 ? kClassResolvable : kClassRandom;
}

// Returns the given record if its peer IRK generated the address. Without keys, without a known
// peer IRK or with an address that is not resolvable, the answer is null and no cryptography runs.
hci_remote_t *le_remote_resolve_rpa(const bt_addr_t *addr, hci_remote_t *remote) {
    if (addr == nullptr || remote == nullptr || remote->le_keys == nullptr ||
        (remote->le_keys->key_flags & kPeerIrkKnown) == 0 || le_addr_type_get(addr->addr, addr->type) != kClassResolvable)
        return nullptr;
    return smp_rpa_matches(remote->le_keys->irk, addr->addr) ? remote : nullptr;
}

// Searches the remotes in one of two ways. With second_rpa, both addresses must resolve under the
// same record's IRK, and identity is ignored. Otherwise the record must carry the given identity,
// and rpa must belong to it. With neither, nothing is found.
hci_remote_t *smp_compare_addr_find_remote(const bt_addr_t *rpa, const bt_addr_t *second_rpa,
                                           const bt_addr_t *identity) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || rpa == nullptr) return nullptr;
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr;
         r = static_cast<hci_remote_t *>(list_next(r))) {
        if (second_rpa != nullptr) {
            if (le_remote_resolve_rpa(rpa, r) != nullptr && le_remote_resolve_rpa(second_rpa, r) != nullptr) return r;
        } else if (identity != nullptr && hci_compare_addr_non_0(identity, &r->id_addr)) {
            // Comparing with the current address first avoids the IRK computation and also matches
            // a record that holds no keys.
            if (hci_compare_addr(rpa, &r->cur_addr) || le_remote_resolve_rpa(rpa, r) != nullptr) return r;
        }
    }
    return nullptr;
}

// Returns 0 for no match, 1 for the same address and 2 for different addresses of one known peer.
// A null or all-zero address matches nothing, not even another all-zero one.
uint8_t smp_compare_addr(const bt_addr_t *a, const bt_addr_t *b) {
    if (a == nullptr || b == nullptr || all_zero(a->addr, 6) || all_zero(b->addr, 6)) return 0;
    const uint8_t ca = le_addr_type_get(a->addr, a->type);
    const uint8_t cb = le_addr_type_get(b->addr, b->type);
    // Classes are compared instead of raw types, so identity type 2 equals public type 0, and type
    // 3 equals random type 1, when the six bytes are the same.
    if (ca == cb && std::memcmp(a->addr, b->addr, 6) == 0) return 1;
    const bool ra = ca == kClassResolvable;
    const bool rb = cb == kClassResolvable;
    // Two different addresses can belong to one device only if at least one is resolvable, so the
    // search through the remotes is skipped here.
    if (!ra && !rb) return 0;
    hci_remote_t *r = nullptr;
    if (ra && rb) {
        r = smp_compare_addr_find_remote(a, b, nullptr);
    } else {
        // The resolvable address has to be the first argument and the other one the identity, so
        // the operands are swapped when b is the resolvable one.
        r = ra ? smp_compare_addr_find_remote(a, nullptr, b) : smp_compare_addr_find_remote(b, nullptr, a);
    }
    return r != nullptr ? 2 : 0;
}

uint32_t le_bond_count(void) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return 0;
    uint32_t n = 0;
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr;
         r = static_cast<hci_remote_t *>(list_next(r)))
        n += r->le_keys != nullptr;
    return n;
}

// ---- own address ----

uint8_t le_privacy(const hci_local_t *local) {
    // The order decides: configuration off wins, then test mode or an empty resolving list selects
    // the host. The controller is chosen only when the host copy has a resolving entry, since it
    // generates private addresses from those entries.
    if (g_config_le_privacy == 0) return kPrivacyOff;
    if (bth_is_pts_mode() != 0 || local == nullptr || le_controller_addr_node_list_count(local, kListResolving) == 0)
        return kPrivacyHost;
    return kPrivacyController;
}

// Selects or creates the own address and returns its HCI own-address type. Only the private kind,
// which is the default branch, uses mode. A missing record yields 1.
uint8_t le_local_set_own_addr(hci_local_t *local, uint8_t kind, uint8_t mode, uint8_t renew) {
    if (local == nullptr) return 1;
    switch (kind) {
        case kOwnConfigured: return local->public_addr.type == 1 ? 1 : 0;
        case kOwnStatic: return own_static(local, renew);
        case kOwnNonResolvable: return own_non_resolvable(local, renew);
        default: return own_private(local, mode, renew);
    }
}

// This is more than a read: with slave privacy configured, the first call may generate an address,
// start its timer and queue commands. As renew is 0, later calls return the same address until it
// is renewed. Without a record out is left untouched.
uint8_t le_local_get_own_addr(uint8_t *out) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return 1;
    const uint8_t kind = g_config_le_slave_use_privacy != 0 ? kOwnPrivate : kOwnConfigured;
    const uint8_t type = le_local_set_own_addr(local, kind, le_privacy(local), 0);
    if (out != nullptr) std::memcpy(out, kind == kOwnPrivate ? local->own_addr.addr : local->public_addr.addr, 6);
    return type;
}

// Only reports what is stored and generates nothing, so own_addr is meaningful only after a
// private address has been set.
uint8_t le_local_get_own_addr_by_type(uint8_t *out, uint8_t use_private) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return 1;
    const bt_addr_t &slot = use_private != 0 ? local->own_addr : local->public_addr;
    const uint8_t type = use_private != 0 ? (le_privacy(local) == kPrivacyController ? 3 : 1) : slot.type;
    BT_LOGI("[HCI]le local get own addr by type slot = %02x, type = %02x\n", unsigned(use_private), unsigned(type));
    if (out != nullptr) std::memcpy(out, slot.addr, 6);
    return type;
}

// Type 0 selects the device address and type 1 the saved static one. Only the host record changes
// here; no command goes to the controller.
void le_local_set_own_addr_by_type(uint32_t addr_type) {
    BT_LOGI("[HCI]le local set own addr by type addr_type = %02x\n", unsigned(addr_type));
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || addr_type > 1) return;
    const uint8_t *src = addr_type == 1 ? local->static_addr : local->bd_addr;
    if (all_zero(src, 6)) {
        BT_LOGW("[HCI] own addr by type %u: no such address, the identity stays\n", unsigned(addr_type));
        return;
    }
    std::memcpy(local->public_addr.addr, src, 6);
    local->public_addr.type = uint8_t(addr_type);
}

void le_local_get_public_static_addr(bt_addr_t *out) {
    if (out == nullptr) return;
    *out = bt_addr_t{};
    const hci_local_t *local = hci_local_find_by_id(0);
    if (local != nullptr) *out = local->public_addr;
}

// At most six bytes are copied. A shorter length gives the leading bytes, and a longer one leaves
// the rest of out as it was.
void le_local_get_device_addr(uint8_t *out, uint32_t length) {
    if (out == nullptr) return;
    const hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr) return;
    const uint8_t *src = all_zero(local->bd_addr, 6) ? local->static_addr : local->bd_addr;
    std::memcpy(out, src, std::min<uint32_t>(length, 6));
}

void le_local_update_private_addr(hci_local_t *local, const uint8_t *addr) {
    if (local == nullptr || addr == nullptr) return;
    std::memcpy(local->own_addr.addr, addr, 6);
    local->own_addr.type = 1;
}

uint32_t le_get_private_addr_timeout(void) {
    return bth_is_pts_mode() != 0 ? kPtsPrivateAddrTimeoutMs : kPrivateAddrTimeoutMs;
}

// Tells whether an address is one of this device's own resolvable addresses by checking it against
// the local IRK.
bool le_local_resolve_rpa(const hci_local_t *local, const bt_addr_t *addr) {
    if (local == nullptr || addr == nullptr || le_addr_type_get(addr->addr, addr->type) != kClassResolvable) return false;
    uint8_t irk[kSmpKeyLen];
    smp_calc_irk(irk, sizeof irk);
    const bool ok = smp_rpa_matches(irk, addr->addr);
    // The IRK is wiped from the stack with memset_s, because a plain memset of a variable that is
    // not read again may be optimized away.
    memset_s(irk, sizeof irk, 0, sizeof irk);
    return ok;
}

// Passes renew = 1, without which the in-use flags would make the setters keep the expired
// address. Other timer kinds are ignored.
void le_local_own_addr_expired(hci_local_t *local, uint8_t timer_kind) {
    if (local == nullptr) return;
    if (timer_kind == kTimerResolvableAddr) {
        le_local_set_own_addr(local, kOwnPrivate, le_privacy(local), 1);
    } else if (timer_kind == kTimerNonResolvableAddr) {
        le_local_set_own_addr(local, kOwnNonResolvable, 0, 1);
    }
}

// ---- host copy of the lists ----

hci_addr_node_t *le_controller_addr_node_list_find(hci_local_t *local, const bt_addr_t *addr) {
    if (local == nullptr || addr == nullptr) return nullptr;
    for (auto *n = first_node(local); n != nullptr; n = next_node(n))
        if (node_matches(n, addr)) return n;
    return nullptr;
}

// Returns 1 only if the host copy changed; already listed, null input and no memory all give 0. A
// known device gains the missing bits on its existing node, which keeps its stored address, so one
// device in two lists still has one node.
uint8_t le_controller_addr_node_list_add(hci_local_t *local, const bt_addr_t *addr, uint8_t lists) {
    if (local == nullptr || addr == nullptr) return 0;
    hci_addr_node_t *n = le_controller_addr_node_list_find(local, addr);
    if (n != nullptr) {
        if ((n->lists & lists) == lists) return 0;
        n->lists |= lists;
        return 1;
    }
    n = static_cast<hci_addr_node_t *>(list_node_new_func(sizeof(hci_addr_node_t)));
    if (n == nullptr) return 0;
    n->addr = *addr;
    n->lists = lists;
    list_add_tail(&local->addr_nodes, n);
    return 1;
}

void le_controller_addr_node_list_remove(hci_local_t *local, const bt_addr_t *addr, uint8_t lists) {
    hci_addr_node_t *n = le_controller_addr_node_list_find(local, addr);
    if (n != nullptr) clear_bits(local, n, lists);
}

void le_controller_addr_node_list_clear_type(hci_local_t *local, uint8_t lists) {
    if (local == nullptr) return;
    for (auto *n = first_node(local); n != nullptr;) {
        // The successor is read first because clear_bits may free n.
        hci_addr_node_t *next = next_node(n);
        clear_bits(local, n, lists);
        n = next;
    }
}

uint32_t le_controller_addr_node_list_count(const hci_local_t *local, uint8_t lists) {
    if (local == nullptr) return 0;
    uint32_t k = 0;
    for (auto *n = first_node(local); n != nullptr; n = next_node(n)) k += (n->lists & lists) != 0;
    return k;
}

// Copies whole nodes by value, at most kAddrListCopyMax, so out needs room for the smaller of that
// limit and the list count.
uint8_t le_get_controller_addr_node_list(const hci_local_t *local, uint8_t lists, hci_addr_node_t *out) {
    if (local == nullptr || out == nullptr) return 0;
    uint8_t k = 0;
    for (auto *n = first_node(local); n != nullptr && k < kAddrListCopyMax; n = next_node(n)) {
        if ((n->lists & lists) != 0) out[k++] = *n;
    }
    return k;
}

void le_white_list_add(const bt_addr_t *addr) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || local->accept_size == 0 || !usable_addr(addr, "accept list add")) return;
    hci_addr_node_t *n = le_controller_addr_node_list_find(local, addr);
    if (n != nullptr && (n->lists & kListAccept) != 0) return;
    // When the list is full, the oldest entry makes way and its removal is queued ahead of the
    // add, so the controller has a free slot. With 8 slots in use, a ninth address leaves the
    // count at 8. The size is not 0 here, so old is found.
    if (le_controller_addr_node_list_count(local, kListAccept) >= local->accept_size) {
        hci_addr_node_t *old = oldest_with(local, kListAccept);
        queue_addr(local, kOpRemoveWhiteList, old->addr);
        clear_bits(local, old, kListAccept);
    }
    // The host copy changes before the controller answers. If the add is refused,
    // le_addr_list_add_failed takes the entry out again.
    le_controller_addr_node_list_add(local, addr, kListAccept);
    queue_addr(local, kOpAddWhiteList, *addr);
    BT_LOGI("[HCI][WHITE_LIST]TYPE=%d, ADDR=%02x:%02x:**:**:**:%02x\n", int(addr->type), addr->addr[0], addr->addr[1],
            addr->addr[5]);
}

void le_white_list_remove(const bt_addr_t *addr) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || !usable_addr(addr, "accept list remove")) return;
    hci_addr_node_t *n = le_controller_addr_node_list_find(local, addr);
    if (n == nullptr || (n->lists & kListAccept) == 0) {
        BT_LOGI("[HCI] accept list remove: address not listed\n");
        return;
    }
    // The command carries the stored address, since the caller may have passed a resolvable one
    // that only matched through the peer's keys. It is queued first because clear_bits may free n.
    queue_addr(local, kOpRemoveWhiteList, n->addr);
    clear_bits(local, n, kListAccept);
}

// An empty host copy sends nothing. A nonzero at_once puts the clear command on the emergency path
// instead of the normal queue.
void le_white_list_clear(uint8_t at_once) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || le_controller_addr_node_list_count(local, kListAccept) == 0) return;
    queue(local, kOpClearWhiteList, {}, at_once != 0);
    le_controller_addr_node_list_clear_type(local, kListAccept);
}

void le_get_white_list(le_white_list_t *out) {
    if (out == nullptr) return;
    *out = le_white_list_t{};
    const hci_local_t *local = hci_local_find_by_id(0);
    const uint32_t n = std::min<uint32_t>(le_controller_addr_node_list_count(local, kListAccept), kAddrListCopyMax);
    if (n == 0) return;
    // The array passes to the caller, who has to free it. With an empty list or no memory, out
    // stays at count 0 without nodes.
    auto *copy = static_cast<hci_addr_node_t *>(new0fun(uint32_t(n * sizeof(hci_addr_node_t))));
    if (copy == nullptr) return;
    out->count = le_get_controller_addr_node_list(local, kListAccept, copy);
    out->nodes = copy;
}

// Adds a peer with both IRKs, but only while an LE link to it exists, because the link holds the
// feature bits that show whether the peer supports LL privacy. The commands go out in order:
// resolution off, evict if full, add, set privacy mode, resolution on.
void le_resolving_list_add(const bt_addr_t *peer, const uint8_t *peer_irk, uint32_t peer_irk_len,
                           const uint8_t *local_irk, uint32_t local_irk_len) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || !usable_addr(peer, "resolving list add")) return;
    if (peer_irk == nullptr || local_irk == nullptr || peer_irk_len != kSmpKeyLen || local_irk_len != kSmpKeyLen) {
        BT_LOGW("[HCI] resolving list add: IRK lengths %u and %u, nothing changed\n", unsigned(peer_irk_len),
                unsigned(local_irk_len));
        return;
    }
    const hci_acl_link_t *link = hci_acl_link_find_by_lr(local, hci_remote_find_by_addr(peer), kLinkLe);
    if (link == nullptr) {
        BT_LOGI("[HCI] resolving list add: no LE link to the peer\n");
        return;
    }
    const uint8_t *f = link->le_features;
    BT_LOGI("[HCI] remote feature 0-3: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", f[0], f[1], f[2], f[3]);
    BT_LOGI("[HCI] remote feature 4-7: 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", f[4], f[5], f[6], f[7]);
    if ((f[kLlPrivacyByte] & kLlPrivacyBit) == 0 || local->resolving_size == 0) return;
    if (bth_is_pts_mode() != 0) {
        // The timeout is a little-endian u16 in seconds, so {1, 0} is one second, the same as the
        // host's own period in test mode.
        const uint8_t one_second[2] = {1, 0};
        queue(local, kOpSetRpaTimeout, one_second);
    }
    // A controller may refuse changes to the resolving list while address resolution is enabled,
    // so it is off during the change. Line order matters, and the final enable runs even if the
    // peer was already listed.
    queue_u8(local, kOpSetResolutionEnable, 0);
    hci_addr_node_t *n = le_controller_addr_node_list_find(local, peer);
    if (n == nullptr || (n->lists & kListResolving) == 0) {
        if (le_controller_addr_node_list_count(local, kListResolving) >= local->resolving_size) {
            hci_addr_node_t *old = oldest_with(local, kListResolving);
            queue_addr(local, kOpRemoveResolvingList, old->addr);
            clear_bits(local, old, kListResolving);
        }
        le_controller_addr_node_list_add(local, peer, kListResolving);
        uint8_t b[kAddResolvingLen];
        runtime::ByteWriter w{std::span<uint8_t>(b)};
        w.u8(wire_type(peer->type));
        w.bytes(std::span<const uint8_t>(peer->addr, 6));
        w.bytes(std::span<const uint8_t>(peer_irk, kSmpKeyLen));
        w.bytes(std::span<const uint8_t>(local_irk, kSmpKeyLen));
        queue(local, kOpLeAddDeviceToResolvingList, b);
        // queue has already copied the bytes into its own memory, so the IRKs on the stack can be
        // wiped at once.
        memset_s(b, sizeof b, 0, sizeof b);
        // The last byte, 1, is device privacy mode, in which the controller also accepts the peer
        // under its plain identity address. The command must follow the add, as the controller
        // knows only devices already in its list.
        const uint8_t mode[8] = {wire_type(peer->type), peer->addr[0], peer->addr[1], peer->addr[2],
                                 peer->addr[3],         peer->addr[4], peer->addr[5], 1};
        queue(local, kOpSetPrivacyMode, mode);
    }
    queue_u8(local, kOpSetResolutionEnable, 1);
}

void le_resolving_list_remove(const bt_addr_t *addr) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || !usable_addr(addr, "resolving list remove")) return;
    hci_addr_node_t *n = le_controller_addr_node_list_find(local, addr);
    if (n == nullptr || (n->lists & kListResolving) == 0) {
        BT_LOGI("[HCI] resolving list remove: address not listed\n");
        return;
    }
    queue_u8(local, kOpSetResolutionEnable, 0);
    queue_addr(local, kOpRemoveResolvingList, n->addr);
    clear_bits(local, n, kListResolving);
    queue_u8(local, kOpSetResolutionEnable, 1);
}

void le_resolving_list_clear(uint8_t at_once) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local == nullptr || le_controller_addr_node_list_count(local, kListResolving) == 0) return;
    // The immediate form sends the clear alone, without switching resolution off and on around it.
    // The queued form needs all three commands in this order.
    if (at_once != 0) {
        queue(local, kOpClearResolvingList, {}, true);
    } else {
        queue_u8(local, kOpSetResolutionEnable, 0);
        queue(local, kOpClearResolvingList, {});
        queue_u8(local, kOpSetResolutionEnable, 1);
    }
    le_controller_addr_node_list_clear_type(local, kListResolving);
}

// Undoes a host entry whose add the controller refused. The accept-list opcode selects that list's
// bit, and any other opcode is treated as a resolving-list add.
void le_addr_list_add_failed(hci_local_t *local, const hci_command_error_t *err, uint32_t length) {
    if (local == nullptr || err == nullptr) return;
    const uint8_t bit = err->opcode == kOpAddWhiteList ? kListAccept : kListResolving;
    // The refused command's parameters follow the error header, and type plus address take 7
    // bytes. With fewer, the entry cannot be identified and the host copy stays as it is.
    if (length < sizeof(hci_command_error_t) + 7) {
        BT_LOGW("[HCI] list add 0x%x failed (%u) without its address\n", unsigned(err->opcode), unsigned(err->status));
        return;
    }
    bt_addr_t a{};
    a.type = err->params[0];
    std::memcpy(a.addr, err->params + 1, 6);
    BT_LOGW("[HCI] list add 0x%x failed, status %u: %02x:%02x:**:**:**:%02x not listed\n", unsigned(err->opcode),
            unsigned(err->status), a.addr[0], a.addr[1], a.addr[5]);
    for (auto *n = first_node(local); n != nullptr; n = next_node(n)) {
        // The compare is exact and not through smp_compare_addr, so another address of the same
        // peer is not dropped. The stored type is reduced first: a node of type 3 went out as 1
        // and matches an echoed 1.
        if ((n->lists & bit) != 0 && wire_type(n->addr.type) == a.type && std::memcmp(n->addr.addr, a.addr, 6) == 0) {
            clear_bits(local, n, bit);
            return;
        }
    }
}

uint8_t le_feature_check(uint8_t bit) {
    const hci_local_t *local = hci_local_find_by_id(0);
    // The feature mask is 64 bits wide, so higher bit numbers, like a missing record, read as not
    // supported.
    return local != nullptr && bit < 64 ? hci_check_bit(local->le_features, bit) : 0;
}

uint8_t le_state_check(uint8_t bit) {
    const hci_local_t *local = hci_local_find_by_id(0);
    return local != nullptr && bit < 64 ? hci_check_bit(local->le_states, bit) : 0;
}

}  // namespace le
