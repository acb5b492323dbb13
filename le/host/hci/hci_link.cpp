// ACL link records: references, connection, idle release, disconnection and
// removal, all on the scheduler thread.
#include "hci/hci_link.h"

#include <cstring>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_acl.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_cbk.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/stack_timer.h"

namespace le {

namespace {

// Keeps the context's list of ACL links and drives each one through waiting, creating, connected,
// ready and disconnecting or cancelling. A user takes a reference, which may create a waiting link
// and prompt the arbiter; a completed connection enters through hci_acl_link_ready; dropping the
// last reference can start the idle timer, whose expiry sends Disconnect. Removals end in
// remove_link, which unlists, reports and frees the record. Callbacks and posted work can outlive
// a link, so pointers are looked up in the list again before use.
constexpr uint8_t kIdleTimerEvent = 1;
constexpr uint8_t kCancelTimerEvent = 2;

hci_acl_link_t *first_link() {
    hci_context_t *ctx = hci_context();
    return ctx != nullptr ? static_cast<hci_acl_link_t *>(ctx->links.first) : nullptr;
}

hci_acl_link_t *next_link(const hci_acl_link_t *l) { return static_cast<hci_acl_link_t *>(list_next(l)); }

// Takes the pointer by reference so the link's own field is cleared. A null field means no timer
// is pending, which the expiry handlers and the posted release functions test.
void stop_timer(osal_timer_t *&t) {
    if (t != nullptr) timer_del_lite(t);  // its data is the link itself
    t = nullptr;
}

// Expiry of the idle timer: the link, if it still exists, is disconnected.
void idle_expired(fsm_inst_t *, uint8_t, void *data) {
    hci_acl_link_t *link = hci_acl_link_find_by_ptr(data);
    // A null field means the timer was stopped after this expiry was already on its way, so the
    // expiry is ignored.
    if (link == nullptr || link->idle_timer == nullptr) return;
    stop_timer(link->idle_timer);
    // Forced mode skips the reference and flag tests and sends Disconnect now; soft mode would
    // only start the idle timer again.
    hci_acl_link_disconnect_deal(link, kReleaseForced);
}

// Expiry of "LECC": no LE Connection Complete came after the cancel.
void cancel_expired(fsm_inst_t *, uint8_t, void *data) {
    hci_acl_link_t *link = hci_acl_link_find_by_ptr(data);
    if (link == nullptr || link->cancel_timer == nullptr) return;
    stop_timer(link->cancel_timer);
    hci_link_remove(link, kLinkReasonCancelled);
}

void start_idle_timer(hci_acl_link_t *link) {
    // Not timer_restart_lite: it would free the timer's data, the link.
    stop_timer(link->idle_timer);
    link->idle_timer = timer_add_lite(hci_fsminst, kLinkIdleMs, kIdleTimerEvent, idle_expired, link, "HCIACL", 0);
    if (link->idle_timer == nullptr) BT_LOGE("[HCI] link 0x%x has no idle timer\n", unsigned(link->handle));
}

// Disconnect {handle; reason; gap}, completed by Disconnection Complete.
void send_disconnect(hci_acl_link_t *link, uint8_t mode) {
    auto *p = static_cast<uint8_t *>(new0fun(4));
    if (p == nullptr) return;
    runtime::ByteWriter w(std::span<uint8_t>(p, 4));
    // Handle and reason fill three of the four bytes; the last is the gap, still counted in the
    // length given in the command word.
    w.u16le(link->handle);
    w.u8(kDisconnectWireReason);
    const hci_command_word_t word =
        uint32_t(kOpDisconnect) | kWordOwnEvent | (4u << 16) | (uint32_t(kEvDisconnectionComplete) << 24);
    // Direct mode leaves state, references and timer alone: remove_link uses it on a record that
    // it frees right afterwards, so the command must not carry the link as context.
    if (mode == kReleaseDirect) {
        hci_command_send_emergency(link->local, p, word);
        return;
    }
    stop_timer(link->idle_timer);
    // The disconnecting state still counts as having a handle, so the Disconnection Complete can
    // find this link.
    link->state = kLinkDisconnecting;
    link->refs = 0;
    hci_cmd_send_internal_func(link->local, p, link, word);
}

}  // namespace

// Waiting, creating and cancelling links are left out, so whatever their handle field holds cannot
// match an event's handle.
bool hci_link_has_handle(const hci_acl_link_t *link) {
    return link != nullptr &&
           (link->state == kLinkConnected || link->state == kLinkReady || link->state == kLinkDisconnecting);
}

// ---- look-ups ----

hci_acl_link_t *hci_acl_link_find_by_ptr(const void *p) {
    if (p == nullptr) return nullptr;
    hci_context_t *ctx = hci_context();
    return ctx != nullptr ? static_cast<hci_acl_link_t *>(list_node_exist(&ctx->links, p)) : nullptr;
}

hci_acl_link_t *hci_link_find_by_hdl(hci_local_t *local, uint16_t handle) {
    if (local == nullptr) return nullptr;
    for (hci_acl_link_t *l = first_link(); l != nullptr; l = next_link(l)) {
        // Handles are unique within one controller only, hence the comparison of local as well.
        if (l->local == local && l->handle == handle && hci_link_has_handle(l)) return l;
    }
    return nullptr;
}

hci_acl_link_t *hci_acl_link_find_by_lr(hci_local_t *local, const hci_remote_t *remote, uint8_t type) {
    for (hci_acl_link_t *l = first_link(); l != nullptr; l = next_link(l)) {
        if (l->local == local && l->remote == remote && l->type == type) return l;
    }
    return nullptr;
}

hci_acl_link_t *hci_acl_link_find_by_bd_type(hci_local_t *local, const uint8_t addr[6], uint8_t which,
                                             uint8_t type) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || addr == nullptr) return nullptr;
    for (auto *r = static_cast<hci_remote_t *>(ctx->remotes.first); r != nullptr;
         r = static_cast<hci_remote_t *>(list_next(r))) {
        bt_addr_t want{};
        std::memcpy(want.addr, addr, 6);
        bool match = false;
        if (which == 0) {
            want.type = 0;  // identity, compared as public
            // The comparison is tried with the arguments both ways round, and either result counts
            // as a match.
            match = hci_compare_addr_non_0(&r->id_addr, &want) || hci_compare_addr_non_0(&want, &r->id_addr);
        } else {
            want.type = 1;  // current address, compared as random
            match = hci_compare_addr_non_0(&r->cur_addr, &want) || hci_compare_addr_non_0(&want, &r->cur_addr);
        }
        if (!match) continue;
        // A matching remote without a link of this type does not end the search, because a later
        // record may match the same address and have one.
        if (hci_acl_link_t *l = hci_acl_link_find_by_lr(local, r, type)) return l;
    }
    return nullptr;
}

hci_acl_link_t *le_link_find_curr(hci_local_t *local) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return nullptr;
    // New links are added at the head, so walking from the tail finds the oldest attempt. The
    // state is tested against a mask, not for equality.
    for (auto *l = static_cast<hci_acl_link_t *>(ctx->links.last); l != nullptr;
         l = static_cast<hci_acl_link_t *>(list_prev(l))) {
        if (l->local == local && l->type == kLinkLe && (l->state & kLinkStateConnecting) != 0) return l;
    }
    return nullptr;
}

hci_acl_link_t *le_link_find_on_local(hci_local_t *local) {
    for (hci_acl_link_t *l = first_link(); l != nullptr; l = next_link(l)) {
        if (l->local == local && l->type == kLinkLe) return l;
    }
    return nullptr;
}

// The result points into the link record on controller 0, so it is valid only until that link is
// removed.
const uint8_t *hci_le_get_remote_features_by_bd_type(const uint8_t addr[6], uint8_t which) {
    hci_acl_link_t *l = hci_acl_link_find_by_bd_type(hci_local_find_by_id(0), addr, which, kLinkLe);
    return l != nullptr ? l->le_features : nullptr;
}

hci_acl_link_t *hci_acl_link_find_by_bredr_addr(hci_local_t *local, const uint8_t addr[6]) {
    if (addr == nullptr) return nullptr;
    for (hci_acl_link_t *l = first_link(); l != nullptr; l = next_link(l)) {
        // Only the six identity address bytes are compared; the address type plays no part.
        if (l->local == local && l->type == kLinkBredr && l->remote != nullptr &&
            std::memcmp(l->remote->id_addr.addr, addr, 6) == 0) {
            return l;
        }
    }
    return nullptr;
}

bool hci_acl_link_refers_to(const void *remote) {
    for (hci_acl_link_t *l = first_link(); l != nullptr; l = next_link(l)) {
        if (l->remote == remote) return true;
    }
    return false;
}

// ---- reports ----

void hci_acl_link_cbk(hci_acl_link_t *link, uint16_t reason_event) {
    if (link == nullptr) return;
    auto *rep = static_cast<hci_acl_link_report_t *>(new0fun(sizeof(hci_acl_link_report_t)));
    if (rep == nullptr) return;
    rep->link = link;
    rep->handle = link->handle;
    // Either pointer may be null, because hci_link_remove_by_lr clears the one whose record is
    // going away before the removal is reported.
    if (link->local != nullptr) rep->local_addr = link->local->public_addr;
    if (link->remote != nullptr) hci_remote_get_addr(link->remote, &rep->peer);
    rep->flags = link->flags;
    // The argument packs the event in the low byte and the reason in the high byte: 0x1305 would
    // split into event 0x05 and reason 0x13.
    rep->event = uint8_t(reason_event);
    rep->reason = uint8_t(reason_event >> 8);
    hci_cbk(link->local, nullptr, rep, sizeof *rep, link->type == kLinkLe ? kKeyLeLink : kKeyBredrLink);
}

// ---- making and removing ----

hci_acl_link_t *hci_link_create(hci_local_t *local, hci_remote_t *remote, uint8_t type) {
    hci_context_t *ctx = hci_context();
    // LE is the one type created here. A request for BR/EDR or for type 0 gets null, which
    // hci_acl_link_ref treats as failure.
    if (ctx == nullptr || type != kLinkLe) return nullptr;
    auto *link = static_cast<hci_acl_link_t *>(list_node_new_func(sizeof(hci_acl_link_t)));
    if (link == nullptr) {
        BT_LOGE("[HCI]hci create link error\n");
        return nullptr;
    }
    link->local = local;
    link->remote = remote;
    link->type = type;
    bth_list_add_head(&ctx->links, link);
    // The report goes out before the caller has set flags and state, so it carries the flags as
    // they stand at creation.
    hci_acl_link_cbk(link, kLinkCreated);
    return link;
}

namespace {

// Removes a listed link. local is the controller whose bookkeeping goes with
// it (the link's own, or the one being removed after the link's pointer was
// cleared). The link leaves the list first, so nothing its removal sets off
// (its commands' completions) can find it.
void remove_link(hci_context_t *ctx, hci_acl_link_t *link, uint8_t reason, hci_local_t *local) {
    list_remove_at(&ctx->links, link);
    stop_timer(link->cancel_timer);
    if (local != nullptr) {
        // Commands that hold this link as context are ended first, while the record is still
        // allocated.
        hci_command_remove_by_context(local, link, kHciRemovedLocally);
        hci_acl_link_gone(local, link);
        // Only the end of an attempt moves the arbiter out of initiating or
        // advertising; any other LE link's removal lets it check again.
        if (link->type == kLinkLe) {
            // The state still tells whether this was an attempt, since nothing above has changed
            // it in this function.
            if ((link->state & kLinkStateConnecting) != 0) {
                le_isa_connect_complete(local);
            } else {
                le_isa_check(local);
            }
        }
    }
    hci_acl_flow_report(local, link);
    stop_timer(link->idle_timer);
    hci_acl_link_free_rx(local, link);
    // Reported after unlisting but before the free, so listeners can still read the record through
    // the report, while a look-up no longer finds it.
    hci_acl_link_cbk(link, uint16_t((uint16_t(reason) << 8) | kLinkRemoved));
    // When the host itself tears the link down, the controller may still hold the connection or
    // the attempt. Direct mode sends the matching command at once and leaves the record to be
    // freed below.
    if (reason == kLinkReasonTornDown && link->local != nullptr) hci_acl_link_disconnect_deal(link, kReleaseDirect);
    // Read out before the node is freed. The remote is checked for being unused last, when this
    // link is no longer listed as referring to it.
    hci_remote_t *remote = link->remote;
    list_node_free(link);
    if (remote != nullptr) hci_remote_remove_unuse(remote);
}

}  // namespace

void hci_link_remove(hci_acl_link_t *link, uint8_t reason) {
    hci_context_t *ctx = hci_context();
    // The list test comes before any access to the link, so null or an already removed link is a
    // no-op.
    if (ctx == nullptr || hci_acl_link_find_by_ptr(link) == nullptr) return;
    remove_link(ctx, link, reason, link->local);
}

void hci_link_remove_by_lr(const void *record) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || record == nullptr) return;
    // The search restarts from the head after each removal, because the callbacks a removal sets
    // off can change the list and make a saved next pointer stale.
    for (;;) {
        hci_acl_link_t *found = nullptr;
        for (hci_acl_link_t *l = first_link(); l != nullptr; l = next_link(l)) {
            // The record is compared by address with both fields, so one function serves a
            // departing controller and a departing remote.
            if (l->local == record || l->remote == record) {
                found = l;
                break;
            }
        }
        if (found == nullptr) return;
        // The pointer goes first: the removal must not reach the record
        // (its report then carries a zero address for it). The controller's
        // bookkeeping of the link still goes with it.
        hci_local_t *local = found->local;
        if (found->remote == record) found->remote = nullptr;
        if (found->local == record) found->local = nullptr;
        remove_link(ctx, found, kLinkReasonGone, local);
    }
}

void hci_link_remove_of_local(hci_local_t *local, uint8_t reason) {
    if (local == nullptr) return;
    for (;;) {
        // Also starts over from the head each time, for the same reason as in
        // hci_link_remove_by_lr.
        hci_acl_link_t *l = first_link();
        while (l != nullptr && l->local != local) l = next_link(l);
        if (l == nullptr) return;
        hci_link_remove(l, reason);
    }
}

// The torn-down reason makes remove_link send an emergency Disconnect or cancel for links that are
// connected or being created.
void hci_link_remove_all(void) {
    while (hci_acl_link_t *l = first_link()) hci_link_remove(l, kLinkReasonTornDown);
}

// ---- references and release ----

hci_acl_link_t *hci_acl_link_ref(const void *peer, uint16_t mode) {
    if (peer == nullptr) return nullptr;
    hci_acl_link_t *link = nullptr;
    // The mode decides what peer points to: an existing link with kRefExistingLink, otherwise a
    // bt_addr_t.
    if ((mode & kRefExistingLink) != 0) {
        link = hci_acl_link_find_by_ptr(peer);
        if (link == nullptr) {
            BT_LOGW("[HCI] reference to a link that is gone refused\n");
            return nullptr;
        }
    } else {
        hci_local_t *local = hci_local_find_by_id(0);
        if (local == nullptr) return nullptr;
        const auto *addr = static_cast<const bt_addr_t *>(peer);
        const bool le_wanted = (mode & kRefLe) != 0;
        hci_remote_t *remote = hci_remote_find_create(addr->addr, addr->type, le_wanted ? 0x01 : 0x42);
        if (remote == nullptr) return nullptr;
        uint8_t type = 0;
        // Bit 0 of both capability fields stands for LE, bit 1 for BR/EDR. With 3 on both sides,
        // kRefLe picks LE and its absence BR/EDR; with 1 on both sides and no kRefLe, the type
        // stays 0 and the call fails.
        if ((local->tl_caps & 1) != 0 && (remote->caps & 1) != 0 && le_wanted) {
            type = kLinkLe;
        } else if ((local->tl_caps & 2) != 0 && (remote->caps & 2) != 0) {
            type = kLinkBredr;
        }
        link = type != 0 ? hci_acl_link_find_by_lr(local, remote, type) : nullptr;
        if (link == nullptr) {
            link = hci_link_create(local, remote, type);
            if (link == nullptr) {
                // The remote may have been made just for this call, so it is offered for removal
                // when no link came of it.
                hci_remote_remove_unuse(remote);
                return nullptr;
            }
            link->flags |= kLinkLocal;
            // The link has to be waiting before the arbiter looks, as this is the state of an
            // attempt not yet started.
            link->state = kLinkWaiting;
            le_isa_check(local);
            if (hci_acl_link_find_by_ptr(link) == nullptr) return nullptr;  // the check removed it
        }
    }
    // The count must not pass 255: one more would wrap it to 0 and make a link in use look
    // unreferenced. The test precedes the timer stop, so a refused call changes nothing on an
    // existing link.
    if (link->refs == 0xFF) {
        BT_LOGW("[HCI] link 0x%x: a 256th reference refused\n", unsigned(link->handle));
        return nullptr;
    }
    stop_timer(link->idle_timer);
    ++link->refs;
    // A link that is already ready has had its ready report, so it is repeated for the new user.
    if (link->state == kLinkReady) hci_acl_link_cbk(link, kLinkReadyEvent);
    return link;
}

void hci_acl_link_disconnect_deal(hci_acl_link_t *link, uint8_t mode) {
    if (link == nullptr) return;
    // A soft release acts only when no reference is left and flag 0x01 is set; otherwise the link
    // stays up.
    if (mode == kReleaseSoft && (link->refs > 0 || (link->flags & 0x01) == 0)) return;
    switch (link->state) {
        case kLinkWaiting:
            // No command has gone out for a waiting link, so removing the record is enough. Direct
            // mode does nothing here, because its caller is already removing the link.
            if (mode != kReleaseDirect) hci_link_remove(link, kLinkReasonCancelled);
            break;
        case kLinkCreating: hci_acl_link_create_connection_cancel(link, mode); break;
        case kLinkConnected:
        case kLinkReady:
            if (mode == kReleaseSoft) {
                // The last release does not disconnect at once: a new reference within the idle
                // period stops the timer and reuses the connection.
                start_idle_timer(link);
            } else {
                send_disconnect(link, mode);
            }
            break;
        // Links already disconnecting or cancelling get no second command.
        default: break;
    }
}

void hci_acl_link_create_connection_cancel(hci_acl_link_t *link, uint8_t mode) {
    if (link == nullptr) return;
    // The bare opcode serves as the word: this command has no parameters, so length and data are
    // both empty.
    const hci_command_word_t word = kOpLeCreateConnectionCancel;
    if (mode == kReleaseDirect) {
        hci_command_send_emergency(link->local, nullptr, word);
        return;
    }
    // The new state keeps a further release from cancelling again, since
    // hci_acl_link_disconnect_deal acts on creating links only.
    link->state = kLinkCancelling;
    link->refs = 0;
    hci_cmd_send_internal_func(link->local, nullptr, link, word);
}

void hci_acl_link_connection_cancel_delay_start(hci_acl_link_t *link, uint16_t status) {
    if (hci_acl_link_find_by_ptr(link) == nullptr) return;
    // A failed cancel, or a second call while the timer is pending, removes the link instead of
    // waiting any longer.
    if (status != 0 || link->cancel_timer != nullptr) {
        hci_link_remove(link, kLinkReasonTornDown);
        return;
    }
    // A successful cancel is normally followed by an LE Connection Complete, so the link is kept
    // until that arrives or the timer ends the wait.
    link->cancel_timer =
        timer_add_lite(hci_fsminst, kLinkCancelMs, kCancelTimerEvent, cancel_expired, link, "LECC", 0);
    // Without a timer nothing would bound the wait, so the link goes now.
    if (link->cancel_timer == nullptr) hci_link_remove(link, kLinkReasonCancelled);
}

void hcic_acl_link_un_ref(fsm_inst_t *inst, uint8_t, void *data) {
    // The link is looked up when the posted work runs, since it may have been removed after the
    // post.
    hci_acl_link_t *link = inst != nullptr ? hci_acl_link_find_by_ptr(data) : nullptr;
    // A pending idle timer means the release has already been dealt with, and its expiry will
    // disconnect the link.
    if (link == nullptr || link->idle_timer != nullptr) return;
    // From 2 references to 1 the soft release returns early; from 1 to 0 it can start the idle
    // timer on a connected link. A call with none left forces the disconnection.
    if (link->refs > 0) {
        --link->refs;
        hci_acl_link_disconnect_deal(link, kReleaseSoft);
    } else {
        hci_acl_link_disconnect_deal(link, kReleaseForced);
    }
}

void hcic_acl_link_kill(fsm_inst_t *inst, uint8_t, void *data) {
    hci_acl_link_t *link = inst != nullptr ? hci_acl_link_find_by_ptr(data) : nullptr;
    // References are not consulted, but a link whose idle timer is running is left to that timer.
    if (link == nullptr || link->idle_timer != nullptr) return;
    hci_acl_link_disconnect_deal(link, kReleaseForced);
}

// Hands the release to the scheduler, so the count may still be unchanged when this returns; the
// caller should give up the link at this point.
void hci_acl_link_un_ref(hci_acl_link_t *link) { hci_post(hcic_acl_link_un_ref, nullptr, link); }

void hci_acl_link_kill(hci_acl_link_t *link) { hci_post(hcic_acl_link_kill, nullptr, link); }

void hci_disconnect(uint16_t handle, uint8_t reason) {
    // The reason is logged only; the command sent carries kDisconnectWireReason whatever the
    // caller passes.
    BT_LOGD("[HCI] disconnect handle 0x%x, reason %u\n", unsigned(handle), unsigned(reason));
    hci_post(
        [](fsm_inst_t *inst, uint8_t, void *data) {
            if (inst == nullptr) return;
            // The data pointer is the handle itself turned into a pointer, not an address, and
            // must not be dereferenced.
            const auto h = uint16_t(reinterpret_cast<uintptr_t>(data));
            hci_acl_link_t *link = hci_link_find_by_hdl(hci_local_find_by_id(0), h);
            if (link == nullptr) return;
            link->refs = 0;
            hci_acl_link_disconnect_deal(link, kReleaseForced);
        },
        nullptr, reinterpret_cast<void *>(uintptr_t(handle)));
}

// ---- connection and disconnection ----

void hci_acl_link_touch(hci_acl_link_t *link) {
    // Only a running timer is restarted, so traffic prolongs the idle period but does not start
    // one on a referenced link.
    if (link != nullptr && link->idle_timer != nullptr) start_idle_timer(link);
}

void hci_acl_link_ready(hci_acl_link_t *link) {
    if (hci_acl_link_find_by_ptr(link) == nullptr) return;
    // The connection was completed, possibly despite a cancel, so the wait for that event is over.
    stop_timer(link->cancel_timer);
    link->state = kLinkConnected;
    hci_acl_link_cbk(link, kLinkConnectedEvent);
    // Listeners may remove the link during the report, so it is looked up again before further
    // use; the same holds after the ready report below.
    if (hci_acl_link_find_by_ptr(link) == nullptr) return;
    // Nobody holds this link any more, as after a cancel that came too late, so it goes to the
    // idle timer. It stays connected, with no ready report and no delivery of held data.
    if (link->refs == 0 && (link->flags & 0x01) != 0) {
        hci_acl_link_disconnect_deal(link, kReleaseSoft);
        return;
    }
    link->state = kLinkReady;
    hci_acl_link_cbk(link, kLinkReadyEvent);
    if (hci_acl_link_find_by_ptr(link) == nullptr) return;
    // Held data goes up after the ready report, so listeners learn of the link before its first
    // packets.
    hci_acl_link_deliver_held(link->local, link);
}

void hci_ev_disconnection_complete(hci_local_t *local, void *data, uint32_t length) {
    // {u8 status; gap; u16 handle at 2; u8 reason at 4}
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint8_t status = 0;
    uint16_t handle = 0;
    uint8_t reason = 0;
    // All fields are read before any is used, so a short record changes nothing.
    if (!rd.u8(status) || !rd.skip(1) || !rd.u16le(handle) || !rd.u8(reason)) {
        BT_LOGW("[HCI] disconnection complete too short, len %u\n", unsigned(length));
        return;
    }
    hci_acl_link_t *link = hci_link_find_by_hdl(local, handle);
    if (link == nullptr) return;
    BT_LOGI("[HCI][DISC_COMPLETE] STATUS=0x%x, REASON=0x%x, CONN_HANDLE=0x%x, LINK_TYPE=0x%x\n", unsigned(status),
            unsigned(reason), unsigned(handle), unsigned(link->type));
    // A failed disconnection leaves the link with the controller: the host
    // keeps it too.
    if (status != 0) return;
    // The type is copied out first, because the removal frees the link.
    const bool le_link = link->type == kLinkLe;
    hci_link_remove(link, reason);
    if (le_link) le_isa_check(local);
}

}  // namespace le
