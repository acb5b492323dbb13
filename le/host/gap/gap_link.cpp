// GAP's links, security requests and local information, on the scheduler
// thread.
#include "gap/gap_link.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "gap/gap_core.h"
#include "gap/gap_le_mgr.h"
#include "gap/gap_reserve.h"
#include "gatt/gatt_server.h"
#include "bounds_checked.h"
#include "hci/hci_addr.h"
#include "hci/hci_le_connect.h"
#include "hci/hci_remote.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "smp/smp_ui.h"
#include "stack/ble_conf.h"

namespace le {

namespace {

// Must differ from 1, the kind that gaph_acl_link_ref and gaph_create_connection take for BR/EDR;
// the 0x0002 bit ensures that.
constexpr uint16_t kConnectKind = kRefLe | 0x0002;
constexpr uint8_t kFlagLe = 0x01;
constexpr uint8_t kFlagBredr = 0x02;
// Reported for both disconnect and kill.
constexpr uint8_t kKillReason = 22;
constexpr uint16_t kUuidAppearance = 0x2A01;
constexpr uint8_t kGattValueRead = 6;
constexpr uint8_t kGattTaskEnd = 8;
constexpr size_t kAppearanceAt = 14;  // the value's offset in a value record
constexpr size_t kTaskStatusAt = 10;  // the status's offset in a task-end record
constexpr uint8_t kServiceRegistered = 1;
constexpr uint8_t kServicePendingRequest = 9;
constexpr uint16_t kMaxNameLength = 248;

gap_state_t *state() { return gap_state(); }

// Inverse of gap_link_transport_bits: the transport is kept in the link's flags from bit 8 up.
uint8_t transport_of(const gap_link_t *l) { return uint8_t((l->flags & kGapLinkTransportMask) >> 8); }

// Whether two addresses name the same device: equal bytes and kinds, or one
// of them resolving to the other through the core's remote record.
bool same_device(const bt_addr_t *a, const bt_addr_t *b) {
    if (a == nullptr || b == nullptr) return false;
    // The plain comparison comes first, as it needs no remote record and can run on any thread.
    if (hci_compare_addr(a, b)) return true;
    // Resolving reads the core's remote records: only on the scheduler.
    if (!runtime::sched::on_scheduler_thread()) return false;
    return smp_compare_addr(a, b) != 0;
}

// Builds the report on the stack and fans it out before returning. The peer is passed as a copy
// held by the caller, so a report can still be raised after the link record is freed.
void raise_report(const bt_addr_t &peer, uint16_t handle, uint8_t connected, uint8_t reason, uint8_t transport) {
    gap_link_report_t rep{};
    rep.peer = peer;
    rep.handle = handle;
    rep.connected = connected;
    rep.reason = reason;
    rep.transport = transport;
    gaph_cbk(kGapIndLink, &rep, sizeof rep, 0);
}

void remove_link(gap_link_t *link) {
    gap_state_t *st = state();
    if (st == nullptr || link == nullptr) return;
    {
        // Other threads read the list under this lock, so the link is taken out inside it. Once
        // out, no reader can reach it and it is freed without the lock.
        GapInfoLock lock;
        list_remove_at(&st->links, link);
    }
    list_node_free(link);
}

// Returns null without GAP or memory. The new record has no handle until a ready event brings one,
// and gaph_find_link_by_handle cannot find it before then.
gap_link_t *new_link(const bt_addr_t *addr, uint8_t transport) {
    gap_state_t *st = state();
    auto *link = static_cast<gap_link_t *>(list_node_new_func(sizeof(gap_link_t)));
    if (st == nullptr || link == nullptr) {
        if (link != nullptr) list_node_free(link);
        return nullptr;
    }
    std::memcpy(&link->peer, addr, sizeof link->peer);
    link->handle = kGapNoHandle;
    link->flags = gap_link_transport_bits(transport);
    // The fields are filled before the lock is taken, so a reader on another thread never sees a
    // half-made link.
    GapInfoLock lock;
    list_add_tail(&st->links, link);
    return link;
}

// Null when the caller gave no parameters, so callers check it before use.
const gap_conn_req_t *request_of(const gap_context_t *ctx) {
    return static_cast<const gap_conn_req_t *>(ctx->params);
}

template <typename Pred>
gap_context_t *find_pending(uint8_t code, Pred &&pred) {
    // Returns the first match in list order, comparing the operation code and ignoring the
    // asynchronous bit. The predicate must not complete or unlink a context, since the walk steps
    // on from it.
    gap_state_t *st = state();
    if (st == nullptr) return nullptr;
    for (auto *ctx = static_cast<gap_context_t *>(st->pending.first); ctx != nullptr;
         ctx = static_cast<gap_context_t *>(list_next(ctx))) {
        if (gap_op_code(ctx->op) == code && pred(ctx)) return ctx;
    }
    return nullptr;
}

// A heap pairing request for the Security Manager.
void start_security(gap_context_t *ctx, const bt_addr_t &peer) {
    auto *req = static_cast<gap_pairing_req_t *>(new0fun(sizeof(gap_pairing_req_t)));
    // Without memory no confirmation will ever arrive, so the context is completed here.
    if (req == nullptr) {
        gaph_complete_task(ctx, true, nullptr, kGapSecurityFailed);
        return;
    }
    req->peer = peer;
    req->fn = gaph_smp_cfm_cbk;
    // The context travels as the user pointer and stays in pending until gaph_smp_cfm_cbk
    // completes it. It is not touched here after the request is handed over.
    req->user = ctx;
    req->level = uint8_t(g_config_smp_mode);
    smp_pairing_start(req);
}

// Prints just three of the six address bytes, so fmt must hold exactly three conversions, in the
// order 5, 4, 0.
void log_peer(const char *fmt, const bt_addr_t &a) { BT_LOGW(fmt, a.addr[5], a.addr[4], a.addr[0]); }

void end_link(fsm_inst_t *inst, void *data, bool kill) {
    // The context is never appended to pending, so it is freed by hand at the end and not through
    // gaph_complete_task.
    auto *ctx = static_cast<gap_context_t *>(data);
    if (ctx == nullptr) return;
    if (inst == nullptr || state() == nullptr) {
        gaph_fsm_free_context_arg(inst, 0, ctx);
        return;
    }
    const auto *req = static_cast<const gap_link_t *>(ctx->params);
    gap_link_t *link = nullptr;
    if (req != nullptr) {
        // A handle in the request decides alone; the address and the transport bits count just
        // when it is kGapNoHandle.
        link = req->handle == kGapNoHandle
                   ? gaph_find_link_by_address(&req->peer, uint8_t((req->flags & kGapLinkTransportMask) >> 8))
                   : gaph_find_link_by_handle(req->handle);
    }
    if (link == nullptr) {
        const bt_addr_t none{};
        log_peer("[BT_APP] [GAP][LOCAL_DISC_REQ] REMOTE_ADDR=%02x:%02x:**:**:**:%02x, can't find acl link\n",
                 req != nullptr ? req->peer : none);
    } else {
        // A record can exist without an HCI link, for example before the core has supplied one;
        // then there is nothing to release and just the report is made. Un-ref gives back the
        // reference taken in gaph_acl_link_ref.
        if (link->hci_link != nullptr) {
            if (kill) {
                hci_acl_link_kill(link->hci_link);
            } else {
                hci_acl_link_un_ref(link->hci_link);
            }
        }
        gaph_acl_link_disconnect_chr_report(&link->peer, kKillReason);
    }
    // No callback: the context ends here.
    gaph_drop_row(ctx);
    mem_frees(ctx->params);
    ctx->params = nullptr;
    list_node_free(ctx);
}

void modify_attribute(uint16_t handle, const uint8_t *value, uint16_t length) {
    if (handle == 0) return;  // no attribute known yet
    gatt_server_modify_value(handle, length, value);
}

}  // namespace

bool gap_addr_resolvable(const bt_addr_t *addr) {
    return addr != nullptr && le_addr_type_get(addr->addr, addr->type) == kClassResolvable;
}

// The transport must match as well as the address, since one peer may have an LE and a BR/EDR link
// at once. Resolvable addresses are matched through same_device.
gap_link_t *gaph_find_link_by_address(const bt_addr_t *addr, uint8_t transport) {
    gap_state_t *st = state();
    if (st == nullptr || addr == nullptr) return nullptr;
    for (auto *l = static_cast<gap_link_t *>(st->links.first); l != nullptr;
         l = static_cast<gap_link_t *>(list_next(l))) {
        if (transport_of(l) == transport && same_device(addr, &l->peer)) return l;
    }
    return nullptr;
}

gap_link_t *gaph_find_link_by_handle(uint16_t handle) {
    gap_state_t *st = state();
    // Links still connecting all hold kGapNoHandle, so searching for it would return an arbitrary
    // one of them.
    if (st == nullptr || handle == kGapNoHandle) return nullptr;
    for (auto *l = static_cast<gap_link_t *>(st->links.first); l != nullptr;
         l = static_cast<gap_link_t *>(list_next(l))) {
        if (l->handle == handle) return l;
    }
    return nullptr;
}

// Finds or makes GAP's record, then takes an HCI reference, also when the record existed. Null
// means that the HCI link could not be had, that no record could be made, or that the record went
// away during the call. After a failed reference a new record may still be listed;
// gaph_create_connection removes it.
gap_link_t *gaph_acl_link_ref(const bt_addr_t *addr, uint16_t kind) {
    const uint8_t transport = kind == 1 ? kGapTransportBredr : kGapTransportLe;
    gap_link_t *link = gaph_find_link_by_address(addr, transport);
    if (link != nullptr) {
        log_peer("[BT_APP] [GAP][LINK_ALREADY_EXISTS] REMOTE_ADDR=%02x:%02x:**:**:**:%02x\n", *addr);
    } else {
        link = new_link(addr, transport);
        if (link == nullptr) return nullptr;
    }
    hci_acl_link_t *hci = hci_acl_link_ref(&link->peer, kind);
    // The reference may have reported the link already (a ready link), and
    // its report may have removed our record: look it up again.
    gap_link_t *again = gaph_find_link_by_address(addr, transport);
    if (again != nullptr && hci != nullptr) again->hci_link = hci;
    if (hci == nullptr) return nullptr;
    return again;
}

// Returns 1 for BR/EDR and the LE connect kind otherwise, including for a null request. The 12
// bytes of out are cleared for BR/EDR and left untouched for LE, so an LE caller must not read
// them.
uint16_t gap_get_link_params(const gap_conn_req_t *req, void *out) {
    if (req != nullptr && req->transport == kGapTransportBredr) {
        if (out != nullptr) std::memset(out, 0, 12);
        return 1;
    }
    return kConnectKind;
}

void gap_update_page0features(uint8_t transport, gap_link_t *link) {
    if (transport != kGapTransportBredr || link == nullptr) return;
    // Looked up before the lock is taken, which then covers just the store.
    const uint8_t f = hci_page0feature_find_by_remote_addr(link->peer.addr);
    GapInfoLock lock;
    link->features = f;
}

// ---- connect ----

void gaph_create_connection(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    // A connect is ended by link events or a failed command, not by an HCI row of its own, so the
    // row made with the context is dropped unregistered.
    gaph_drop_row(ctx);
    const gap_conn_req_t *req = request_of(ctx);
    if (req == nullptr) {
        gaph_complete_task(ctx, true, nullptr, kGapInvalidParameter);
        return;
    }
    uint8_t unused[12];
    const uint16_t kind = gap_get_link_params(req, unused);
    if (kind == 1) {
        gaph_complete_task(ctx, true, nullptr, kGapUnsupported);
        return;
    }
    // Copied because taking the reference may report the link at once, which completes the context
    // and frees the parameters req points into.
    const bt_addr_t peer = req->peer;
    // Remembered so that a failure removes just a record made by this request and not one that
    // another user of the link relies on.
    const bool existed = gaph_find_link_by_address(&peer, kGapTransportLe) != nullptr;
    gap_link_t *link = gaph_acl_link_ref(&peer, kind);
    // With a link, the request stays pending until gaph_linkcbk_process or gaph_connect_failed
    // ends it. If the context is no longer pending, a report has already completed it and it must
    // not be used again.
    if (link != nullptr || !gaph_context_pending(ctx)) return;
    // No HCI link will come: nothing else would end this request.
    BT_LOGW("[GAP] connect: no link could be made, %u\n", unsigned(kGapNotPossible));
    if (!existed) {
        gap_link_t *made = gaph_find_link_by_address(&peer, kGapTransportLe);
        // A record that has received an HCI link in the meantime belongs to a live link and is
        // kept.
        if (made != nullptr && made->hci_link == nullptr) remove_link(made);
    }
    gaph_complete_task(ctx, true, nullptr, kGapNotPossible);
}

void gaph_create_connection_white_list(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    // The context stays in pending under its own operation code, so the searches for kGapOpConnect
    // pass over it when a link comes up or fails.
    gaph_drop_row(ctx);
    // Only clean-up or shut-down ends this context.
    le_connect_white_list();
}

void gaph_acl_link_cfm4create_connection(const bt_addr_t *peer, uint16_t handle, uint8_t transport,
                                         uint16_t status) {
    (void)handle;
    (void)transport;
    // Completing a context unlinks it, so the search starts again from the head and does not step
    // on from a finished node. Each pass takes one match out, which ends the loop; several callers
    // waiting for the same peer all get the same status.
    while (gap_context_t *ctx = find_pending(kGapOpConnect, [&](gap_context_t *c) {
               return request_of(c) != nullptr && same_device(&request_of(c)->peer, peer);
           })) {
        gaph_complete_task(ctx, true, nullptr, status);
    }
}

void gaph_connect_failed(uint16_t opcode, uint16_t status, const uint8_t *params, uint32_t length) {
    // The peer of the failed command: bytes 5-11 of LE Create Connection
    // (filter policy at 4), bytes 2-8 of the extended one (policy at 0).
    const bool extended = opcode == kOpLeExtendedCreateConnection;
    const size_t policy_at = extended ? 0 : 4, type_at = extended ? 2 : 5;
    // The peer takes 7 bytes, one of type and six of address: the plain command needs at least 5 +
    // 7 = 12 bytes, the extended one 2 + 7 = 9. Shorter or missing parameters leave the peer
    // unknown.
    bool have_peer = params != nullptr && length >= type_at + 7;
    if (have_peer && params[policy_at] != 0) return;  // from the accept list: no connect context of a peer
    bt_addr_t failed{};
    if (have_peer) {
        failed.type = params[type_at];
        std::memcpy(failed.addr, params + type_at + 1, 6);
    }
    // With an unknown peer the first pending connect takes the failure. Otherwise the six address
    // bytes must be equal; the address type is not compared and nothing is resolved.
    gap_context_t *ctx = find_pending(kGapOpConnect, [&](gap_context_t *c) {
        if (!have_peer) return true;
        const gap_conn_req_t *r = request_of(c);
        return r != nullptr && std::memcmp(r->peer.addr, failed.addr, 6) == 0;
    });
    if (ctx == nullptr) return;
    // The link is looked up and removed before the context is completed, because completion ends
    // the use of the parameters that hold the peer.
    if (const gap_conn_req_t *r = request_of(ctx)) {
        gap_link_t *link = gaph_find_link_by_address(&r->peer, kGapTransportLe);
        if (link != nullptr) remove_link(link);
    }
    gaph_complete_task(ctx, true, nullptr, status);
}

// ---- link events ----

void gaph_acl_link_ev_cbk(void *record, uint32_t length, uint8_t transport) {
    // The record belongs to this function and is freed on every path, so the functions called
    // below may read it but must not free or keep it.
    if (record == nullptr || length < sizeof(hci_acl_link_report_t)) {
        BT_LOGW("[GAP] link event of %u bytes dropped\n", unsigned(record != nullptr ? length : 0));
        mem_frees(record);
        return;
    }
    const auto *rep = static_cast<const hci_acl_link_report_t *>(record);
    gap_link_t *link = gaph_find_link_by_address(&rep->peer, transport);
    switch (rep->event) {
        case kLinkCreated:
            // The core can create a link that GAP did not ask for, such as an incoming one; it
            // gets its record here.
            if (link == nullptr) link = new_link(&rep->peer, transport);
            if (link != nullptr) {
                GapInfoLock lock;
                link->hci_link = rep->link;
                // Created is not yet connected: the handle arrives with the ready event, and until
                // then encryption requests are turned down.
                link->handle = kGapNoHandle;
            }
            break;
        case kLinkRemoved:
        case kLinkReadyEvent:
            if (link != nullptr) {
                gaph_linkcbk_process(rep, transport, link);
            } else {
                // A ready or removed event without a record still raises an indication, with an
                // empty address, no handle, connected 0 and reason 2.
                raise_report(bt_addr_t{}, kGapNoHandle, 0, 2, kGapTransportLe);
            }
            break;
        default: gap_acllink_cbk_reserv(rep, transport); break;
    }
    mem_frees(record);
}

void gaph_linkcbk_process(const hci_acl_link_report_t *rep, uint8_t transport, gap_link_t *link) {
    // Read before it is overwritten: it tells a new connection from a repeated ready event, and a
    // lost link from one that never came up.
    const uint16_t previous = link->handle;
    {
        GapInfoLock lock;
        link->handle = rep->handle;
    }
    // Copied because the record is freed before the removal is reported.
    const bt_addr_t peer = link->peer;
    const bool removed = rep->event == kLinkRemoved;
    // Callers waiting in connect are completed before the indication goes out. A removal hands
    // them its reason as the status, a ready link hands them 0.
    gaph_acl_link_cfm4create_connection(&rep->peer, rep->handle, transport, removed ? rep->reason : 0);
    if (!removed) {
        // A ready event that repeats the known handle is not reported again: going from
        // kGapNoHandle to 0x40 raises one report, a second ready with 0x40 none.
        if (rep->handle == previous) return;
        gap_update_page0features(transport, link);
        raise_report(peer, rep->handle, 1, 0, transport);
        return;
    }
    // Skipped for a link that was never connected, such as a failed attempt.
    if (previous != kGapNoHandle) gaph_le_mgr_enable_adv_set(rep->handle);
    // Taken out before the report, so a callback that looks the peer up no longer finds the dead
    // link.
    remove_link(link);
    raise_report(peer, rep->handle, 0, rep->reason, transport);
}

void gaph_encryption_change_ev_cbk(void *record, uint32_t length) {
    // {u8 status, u16 handle, u8 enabled}, the handle at its aligned place.
    const std::span<const uint8_t> r(static_cast<const uint8_t *>(record), record != nullptr ? length : 0);
    // A null record gives an empty span, so this one check covers both null and short input. Byte
    // 1 is padding: 00 xx 40 00 01 reads as status 0, handle 0x0040, enabled 1.
    if (r.size() < 5) {
        BT_LOGW("[GAP] encryption change of %u bytes dropped\n", unsigned(r.size()));
        mem_frees(record);
        return;
    }
    const uint8_t status = r[0], enabled = r[4];
    const uint16_t handle = uint16_t(r[2] | (r[3] << 8));
    gap_link_t *link = gaph_find_link_by_handle(handle);
    if (link == nullptr) {
        BT_LOGW("[GAP] encryption change for unknown handle 0x%x\n", unsigned(handle));
    } else if (enabled == 0) {
        // Enabled 0 clears the flag whatever the status says. A failure with enabled 1 goes to the
        // last branch and leaves the flag as it was.
        GapInfoLock lock;
        link->flags = uint16_t(link->flags & ~kGapLinkEncrypted);
    } else if (status == 0) {
        GapInfoLock lock;
        link->flags |= kGapLinkEncrypted;
    } else {
        BT_LOGW("[GAP] encryption change 0x%x failed with status 0x%x, kept\n", unsigned(handle), unsigned(status));
    }
    mem_frees(record);
}

// ---- security ----

void gaph_pair_device(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    gaph_drop_row(ctx);
    // gaph_take_context has already put this context in pending, so it must be excluded from the
    // search. One pairing runs at a time; encryption requests have another code and do not count.
    if (find_pending(kGapOpPair, [&](gap_context_t *c) { return c != ctx; }) != nullptr) {
        gaph_complete_task(ctx, true, nullptr, kGapPairingBusy);
        return;
    }
    const gap_conn_req_t *req = request_of(ctx);
    const uint8_t flags = req != nullptr ? req->peer.flags : 0;
    // A missing request gives flags 0 and ends here, so req is not null in the last branch. The
    // BR/EDR bit wins over the LE bit: flags 0x03 complete with kGapBredrPairing.
    if ((flags & (kFlagLe | kFlagBredr)) == 0) {
        gaph_complete_task(ctx, true, nullptr, kGapNotPossible);
    } else if ((flags & kFlagBredr) != 0) {
        gaph_complete_task(ctx, true, nullptr, kGapBredrPairing);
    } else {
        start_security(ctx, req->peer);
    }
}

void gaph_encrypt_link(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    gaph_drop_row(ctx);
    const gap_conn_req_t *req = request_of(ctx);
    gap_link_t *link = req != nullptr ? gaph_find_link_by_address(&req->peer, req->transport) : nullptr;
    // A record without a handle is still connecting, or failed to, and counts as no connection.
    if (link == nullptr || link->handle == kGapNoHandle) {
        gaph_complete_task(ctx, true, nullptr, kGapNoConnection);
    } else if (transport_of(link) == kGapTransportBredr) {
        gaph_complete_task(ctx, true, nullptr, kGapNotPossible);
    } else {
        // Encryption takes the same road as pairing, with the configured level, and ends in
        // gaph_smp_cfm_cbk.
        start_security(ctx, req->peer);
    }
}

void gaph_smp_cfm_cbk(uint8_t result, void *user) {
    auto *ctx = static_cast<gap_context_t *>(user);
    // Clean-up may have ended the request while the Security Manager was working, so the pointer
    // is looked for in pending before it is used.
    if (!gaph_context_pending(ctx)) return;
    // Every non-zero result becomes the one status kGapSecurityFailed.
    gaph_complete_task(ctx, true, nullptr, result == 0 ? 0 : kGapSecurityFailed);
}

// Turns the Security Manager's events into GAP indications. The record is owned here: the cases
// copy what they need, and it is freed once at the end, or at once while GAP is down.
void gaph_smp_cbk(uint8_t type, void *record) {
    if (state() == nullptr) {
        mem_frees(record);
        return;
    }
    // The records read through this pointer begin with the peer's address; without a record an
    // all-zero address stands in.
    const auto *peer = static_cast<const bt_addr_t *>(record);
    const bt_addr_t none{};
    if (peer == nullptr) peer = &none;
    switch (type) {
        case kSmpPasskeyDisplay:
        case kSmpPairingOver: {
            gap_passkey_t p{};
            p.peer = *peer;
            // Just the display event carries digits; for the end of pairing they stay zero.
            if (type == kSmpPasskeyDisplay && record != nullptr) {
                std::memcpy(p.digits, static_cast<const gap_passkey_t *>(record)->digits, sizeof p.digits);
            }
            gaph_cbk(type == kSmpPasskeyDisplay ? kGapIndPasskeyDisplay : kGapIndPairingOver, &p, sizeof p, 0);
            break;
        }
        case kSmpPasskeyEntry:
        case kSmpNumericComparison: {
            gap_passkey_t p{};
            if (record != nullptr) std::memcpy(&p, record, sizeof p);
            else p.peer = none;
            if (type == kSmpPasskeyEntry) gaph_tk_passkey_entry_ev_cbk(&p);
            else gaph_tk_va_confirm_ev_cbk(&p);
            break;
        }
        case kSmpKeys: {
            hci_le_keys_t keys{};
            if (record != nullptr) std::memcpy(&keys, record, sizeof keys);
            gaph_cbk(kGapIndKeys, &keys, sizeof keys, 0);
            // The stack copy of the keys is wiped once the callbacks have returned. memset_s is
            // used because a plain memset of a variable that is not read again may be optimised
            // away.
            memset_s(&keys, sizeof keys, 0, sizeof keys);
            break;
        }
        case kSmpKeyMissing: {
            gap_key_missing_t k{};
            k.peer = *peer;
            k.cause = 6;
            k.one = 1;
            gaph_cbk(kGapIndKeyMissing, &k, sizeof k, 0);
            break;
        }
        // The record is lent: the reserve handler must not free or keep it, as it is freed right
        // below.
        default: gaph_smp_cbk_reserve(type, record); break;
    }
    mem_frees(record);
}

void gaph_tk_passkey_entry_ev_cbk(const gap_passkey_t *record) {
    // The callbacks get a writable copy, so the reply below takes its peer from the untouched
    // record.
    gap_passkey_t p = *record;
    const uint32_t answer = gaph_cbk(kGapIndPasskeyEntry, &p, sizeof p, 1);
    // Both 0 and 3 lead to the refusal below, unlike in the numeric comparison, where they differ.
    if (answer != 0 && answer != 3) return;  // a layer above answers later
    auto *tk = static_cast<gap_tk_answer_t *>(new0fun(sizeof(gap_tk_answer_t)));
    if (tk == nullptr) return;
    tk->peer = record->peer;  // length 0: refused
    smp_set_tk(tk);
}

void gaph_tk_va_confirm_ev_cbk(const gap_passkey_t *record) {
    gap_passkey_t p = *record;
    const uint32_t answer = gaph_cbk(kGapIndNumericComparison, &p, sizeof p, 1);
    if (answer != 0 && answer != 3) return;
    auto *va = static_cast<gap_va_answer_t *>(new0fun(sizeof(gap_va_answer_t)));
    if (va == nullptr) return;
    va->peer = record->peer;
    // Of the two answers that get this far, 0 accepts and 3 refuses.
    va->accept = answer == 0 ? 1 : 0;
    smp_ecdh_va_confirm(va);
}

// ---- local information ----

void gaph_save_local_name(const char *name, uint32_t length) {
    gap_state_t *st = state();
    if (st == nullptr) return;
    // The length includes the terminating zero: "abc" comes in as 4 bytes. If the allocation
    // fails, the old name and flags stay as they were.
    auto *copy = static_cast<char *>(btos_new(length));
    if (copy == nullptr) return;
    std::memcpy(copy, name, length);
    char *old = nullptr;
    {
        // Just the pointer swap happens under the lock. Readers copy the name under the same lock,
        // so the old string can be freed after it is released.
        GapInfoLock lock;
        old = st->local_name;
        st->local_name = copy;
        st->flags |= kGapFlagNameKnown;
    }
    btos_free(old);
}

void gaph_set_local_name(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    gaph_drop_row(ctx);
    const auto *name = static_cast<const char *>(ctx->params);
    gap_state_t *st = state();
    if (name == nullptr) {
        gaph_complete_task(ctx, true, nullptr, kGapInvalidParameter);
        return;
    }
    // The entry point checked a zero within 248 bytes.
    const uint32_t length = uint32_t(strnlen(name, kMaxNameLength)) + 1;
    const bool same = st->local_name != nullptr && std::strcmp(st->local_name, name) == 0;
    // An unchanged name skips both the copy and the attribute write and still completes with 0.
    if (!same) {
        gaph_save_local_name(name, length);
        // The stored name changes in any case; the GATT attribute follows just outside PTS mode
        // and with name updates enabled.
        if (bth_is_pts_mode() == 0 && bth_is_gap_name_update() != 0) {
            modify_attribute(st->name_handle, reinterpret_cast<const uint8_t *>(name), uint16_t(length));
        }
    }
    gaph_complete_task(ctx, true, nullptr, 0);
}

void gaph_le_set_local_appearance(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    gaph_drop_row(ctx);
    gap_state_t *st = state();
    uint16_t value = 0;
    // Missing parameters set the appearance to 0.
    if (ctx->params != nullptr) std::memcpy(&value, ctx->params, sizeof value);
    {
        GapInfoLock lock;
        st->appearance = value;
    }
    // The attribute value is little-endian whatever the host's order: 0x0341 becomes 41 03.
    const uint8_t le[2] = {uint8_t(value), uint8_t(value >> 8)};
    modify_attribute(st->appearance_handle, le, sizeof le);
    gaph_complete_task(ctx, true, nullptr, 0);
}

void gaph_get_le_device_appearance(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = gaph_take_context(inst, data);
    if (ctx == nullptr) return;
    gaph_drop_row(ctx);
    const auto *peer = static_cast<const bt_addr_t *>(ctx->params);
    auto *req = static_cast<gatt_read_by_uuid_t *>(new0fun(sizeof(gatt_read_by_uuid_t)));
    // Allocated before this check so that a missing peer and a failed allocation share one way
    // out.
    if (peer == nullptr || req == nullptr) {
        btos_free(req);
        gaph_complete_task(ctx, true, nullptr, kGapInvalidParameter);
        return;
    }
    std::memcpy(req->peer, peer, sizeof req->peer);
    req->bearer = (peer->flags & kFlagLe) != 0 ? kGapTransportLe : kGapTransportBredr;
    req->uuid = kUuidAppearance;
    // The whole attribute handle range is searched, because the peer's layout is not known.
    req->first = 0x0001;
    req->last = 0xFFFF;
    req->fn = gaph_le_device_appearance;
    // The context stays pending, and its synchronous caller waiting, until the task-end record
    // reaches gaph_le_device_appearance.
    req->user = ctx;
    gatt_read_using_characteristic_uuid(req);
}

void gaph_le_device_appearance(uint8_t kind, const void *record, uint32_t length, void *user) {
    auto *ctx = static_cast<gap_context_t *>(user);
    // The operation code is checked as well as the pointer, since after a clean-up the same
    // address may belong to a new context of another kind.
    if (!gaph_context_pending(ctx) || gap_op_code(ctx->op) != kGapOpReadAppearance) return;
    const std::span<const uint8_t> r(static_cast<const uint8_t *>(record), record != nullptr ? length : 0);
    if (kind == kGattValueRead) {
        // The two value bytes need a record of at least 16 bytes. Bytes 41 03 at offset 14 give
        // 0x0341.
        if (r.size() < kAppearanceAt + 2) {
            BT_LOGW("[GAP] appearance value of %u bytes ignored\n", unsigned(r.size()));
            return;
        }
        const uint16_t value = uint16_t(r[kAppearanceAt] | (r[kAppearanceAt + 1] << 8));
        // Storing the value does not complete the request; the task-end record that follows does.
        // A missing or too small buffer is left unwritten.
        if (ctx->data != nullptr && ctx->data_size >= sizeof value) std::memcpy(ctx->data, &value, sizeof value);
        return;
    }
    if (kind != kGattTaskEnd) return;
    uint16_t status = 0;
    // A record too short to hold a status leaves it at 0, and the request completes as a success.
    if (r.size() > kTaskStatusAt) {
        switch (r[kTaskStatusAt]) {
            case 0: break;
            case 0xED: status = kGapNoSuchAttribute; break;
            case 0xEE: status = kGapTimeout; break;
            case 0xEB: status = kGapGattBusy; break;
            default: status = kGapUnspecified; break;
        }
    }
    gaph_complete_task(ctx, true, nullptr, status);
}

void gaph_le_gap_service_cbk(void *context, uint8_t event, void *data) {
    (void)context;
    // The pending request goes on to the GATT server together with its data, so this path returns
    // before the mem_frees that ends the others.
    if (event == kServicePendingRequest) {
        gatt_server_pend_ind_response(data);
        return;
    }
    if (event == kServiceRegistered) {
        // The service tree is read once the local service records exist.
        BT_LOGI("[GAP] service registered, tree of %p not read yet\n", data);
    } else {
        gap_service_cbk_reserve(event, data);
    }
    mem_frees(data);
}

// ---- disconnect and kill ----

void gaph_disconnect(fsm_inst_t *inst, uint8_t, void *data) { end_link(inst, data, false); }
void gaph_kill(fsm_inst_t *inst, uint8_t, void *data) { end_link(inst, data, true); }

void gaph_links_free_all(void) {
    gap_state_t *st = state();
    if (st == nullptr) return;
    // Empties GAP's own list under the lock that other threads read it with. The HCI links are not
    // un-referenced here, and no removal is reported.
    GapInfoLock lock;
    list_remove_all(&st->links);
}

}  // namespace le
