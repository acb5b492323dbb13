// The controller records as far as the command core needs them: the
// local-changed report, removal of a local controller, and the rows that
// store what the controller reports about its commands and features. Every
// row acts only on a successful answer and reads only the bytes the answer
// holds: a short answer leaves the record as it was and is logged.
#include "hci/hci_local.h"

#include <cstring>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_acl.h"
#include "hci/hci_addr.h"
#include "hci/hci_arbiter.h"
#include "hci/hci_cbk.h"
#include "hci/hci_conf.h"
#include "hci/hci_link.h"
#include "hci/hci_remote.h"
#include "stack/ble_conf.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/stack_timer.h"

namespace le {

namespace {

// The answer's bytes behind a status byte of 0; false (and a log line) when
// the answer failed or is shorter than need.
bool answer(const char *row, const void *data, uint32_t length, uint32_t need, std::span<const uint8_t> &body) {
    auto *p = static_cast<const uint8_t *>(data);
    // A missing or empty answer and a failed status are dropped without a log line. The length
    // test stands before p[0], so the status byte is read only when there is one.
    if (p == nullptr || length < 1 || p[0] != 0) return false;
    if (length < need) {
        BT_LOGW("[HCI] %s answer too short, len %u\n", row, unsigned(length));
        return false;
    }
    // need counts the status byte but body starts behind it: a row asking for 9 may read body[0]
    // to body[7].
    body = std::span<const uint8_t>(p + 1, length - 1);
    return true;
}

}  // namespace

// With a null local the record carries just tl_id and kind, and the rest stays zero. With a
// controller, its own tl_id replaces the one passed in.
void hci_local_changed_notify(hci_local_t *local, uint32_t tl_id, uint8_t kind) {
    auto *rec = static_cast<hci_local_changed_t *>(new0fun(sizeof(hci_local_changed_t)));
    if (rec == nullptr) return;
    rec->tl_id = tl_id;
    rec->kind = kind;
    if (local != nullptr) {
        rec->tl_id = local->tl_id;
        rec->public_addr = local->public_addr;
        // Widening first keeps the product out of signed int arithmetic. 251 bytes times 12
        // credits gives 3012, while 1021 times 65 is 66365 and is reported as 829.
        rec->buffer_capacity = uint16_t(uint32_t(local->acl_len) * local->credits_acl);  // low 16 bits
        rec->arbiter_state = kind == kLocalArbiterReported ? local->le_arbiter[kArbCurrent] : 1;
        rec->tl_caps = local->tl_caps;
    }
    hci_cbk(local, nullptr, rec, sizeof *rec, kKeyLocalChanged);
}

// Serves two cases. With keep the record survives a controller reset: links, timers and sent
// commands end, unsent commands stay queued. Without keep everything goes and the record itself is
// freed at the end, so the caller must not touch local afterwards.
void hci_local_remove_one(hci_local_t *local, bool keep) {
    if (local == nullptr) return;
    // A reset or removed controller does nothing: the arbiter starts over
    // before the links go, so the checks their removal runs send nothing
    // and start no timer.
    le_isa_reset(local);
    // timer_del_lite hands back the TimerData given to the timer, which is freed here. t is a
    // reference into the slot, so clearing it marks the slot free for hci_local_start_timer.
    for (osal_timer_t *&t : local->timers) {
        if (t != nullptr) btos_free(timer_del_lite(t));
        t = nullptr;
    }
    list_qos_remove_all(local);
    hci_link_remove_by_lr(local);
    // The head is read anew on each pass because hci_command_remove takes the node away. pending
    // is the first unsent command, so with keep the loop stops there: of A, B, C, D with pending
    // at C, A and B end and C and D remain. When pending is null, keep makes no difference and the
    // whole queue is ended.
    for (;;) {
        auto *node = static_cast<hci_command_node_t *>(local->commands.first);
        if (node == nullptr || (keep && node == local->pending)) break;
        hci_command_remove(local, node, nullptr, 0, kHciRemovedLocally, kKeyCommandError);
    }
    if (keep) {
        // Just these two bits outlive a reset. Whatever the other flags recorded has to be
        // established again by the rows that run afterwards.
        local->flags &= kLocalBondable | kLocalQosCongested;
        list_qos_check_cbk(local);
        return;
    }
    btos_free(local->init_error);
    local->init_error = nullptr;
    le_isa_free(local);
    // The controller's lists go with it, written at once.
    le_white_list_clear(1);
    le_resolving_list_clear(1);
    list_remove_all(&local->addr_nodes);
    if (local->ops != nullptr && local->ops->shutdown != nullptr) local->ops->shutdown(local->tl_id);
    // The report copies the addresses and capabilities out of local, so it must go out while the
    // record is still filled in, before it is unlinked and freed below.
    hci_local_changed_notify(local, local->tl_id, kLocalRemoved);
    hci_local_remove_unknown_acl_data(local);
    hci_qos_listeners_clear(local);
    hci_context_t *ctx = hci_context();
    // Unlinking comes before freeing: look-ups and the timer expiry walk ctx->locals and would
    // otherwise reach freed memory.
    if (ctx != nullptr) list_remove_at(&ctx->locals, local);
    list_node_free(local);
}

// A null local means every controller. The loop for that case takes the head each time and ends
// because hci_local_remove_one, called without keep, unlinks the record it is given.
void hci_local_remove(hci_local_t *local) {
    if (local != nullptr) {
        hci_local_remove_one(local, false);
        return;
    }
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    while (ctx->locals.first != nullptr) hci_local_remove_one(static_cast<hci_local_t *>(ctx->locals.first), false);
}

void hci_op_reset(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("reset", data, length, 1, body)) return;
    hci_local_remove_one(local, true);
}

void hci_op_read_local_supported_commands(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("read local supported commands", data, length, 1 + sizeof local->sup_cmds, body))
        return;
    // The bitmap is stored before the queue is walked, since the walk judges the waiting commands
    // against this record.
    std::memcpy(local->sup_cmds, body.data(), sizeof local->sup_cmds);
    // Unsent commands the controller does not list end now, before sending.
    // They leave the queue first, so that no completion's send loop can
    // write one of them.
    list_t unlisted{};
    // Starting at pending leaves commands that were already sent alone; their answers are still to
    // come.
    auto *node = local->pending;
    while (node != nullptr) {
        // The successor is fetched first because the node may move to the other list, after which
        // its link no longer leads through this queue.
        auto *next = static_cast<hci_command_node_t *>(list_next(node));
        if ((node->flags & kNodeSendAsGiven) == 0 && !hci_command_supported(local, node->opcode)) {
            // pending has to step past a node that leaves, or it would point at a command about to
            // be ended. With X, Y, Z waiting and just Y supported, pending moves to Y, and X and Z
            // are ended in that order. If none is supported, pending becomes null.
            if (node == local->pending) local->pending = next;
            list_remove_at(&local->commands, node);
            list_add_tail(&unlisted, node);
        }
        node = next;
    }
    while (auto *n = static_cast<hci_command_node_t *>(list_remove_head(&unlisted))) {
        hci_command_remove(local, n, nullptr, 0, kHciUnsupported, kKeyCommandError);
    }
}

void hci_op_read_local_supported_features(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("read local supported features", data, length, 9, body)) return;
    std::memcpy(local->lmp_features, body.data(), 8);
    const uint8_t byte4 = local->lmp_features[4];
    // Bit 6 of byte 4 is LE support and bit 5 is BR/EDR not supported, hence the inverted second
    // test. Byte 4 of 0x40 gives 0x03 (both), 0x60 gives 0x01 (LE alone), 0x00 gives 0x02 (BR/EDR
    // alone). The upper six bits of tl_caps are kept.
    local->tl_caps = uint8_t((local->tl_caps & ~0x03u) | ((byte4 & 0x40) ? 0x01 : 0) | ((byte4 & 0x20) ? 0 : 0x02));
    hci_local_changed_notify(local, local->tl_id, kLocalFeaturesKnown);
}

void hci_op_le_read_local_supported_features(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read local supported features", data, length, 9, body)) return;
    std::memcpy(local->le_features, body.data(), 8);
    // Set after the copy, so the flag never announces features that have not been stored. It is
    // one global, shared by all controllers.
    g_config_gap_le_features_init_ready = 1;
}

void hci_op_read_local_version_information(hci_local_t *local, void *data, uint32_t length) {
    // {status; HCI version; ...}
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("read local version", data, length, 2, body)) return;
    local->hci_version = body[0];
}

void hci_op_read_buffer_size(hci_local_t *local, void *data, uint32_t length) {
    // {status; gap; u16 ACL length at 2; u8 SCO length; gap; u16 ACL packets at 6; ...}
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("read buffer size", data, length, 8, body)) return;
    // The reader starts at the status byte, not at body, so its skips match the offsets above: 2
    // bytes to the ACL length, then 2 more over the SCO length and the gap to the packet count.
    // This is an aligned layout; the packed HCI form has no gaps.
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint16_t acl_len = 0;
    uint16_t acl_num = 0;
    if (!rd.skip(2) || !rd.u16le(acl_len) || !rd.skip(2) || !rd.u16le(acl_num)) return;
    local->acl_len = acl_len;
    local->credits_acl = acl_num;
    local->acl_num = acl_num;
    // Without LE buffers of its own, LE traffic draws on the ACL buffers. A later LE answer with a
    // non-zero length clears the flag again in hci_op_le_read_buffer_size.
    if (local->le_len == 0 || local->credits_le == 0) local->flags |= kLocalLeSharesAcl;
    hci_local_changed_notify(local, local->tl_id, kLocalBuffersKnown);
}

void hci_op_read_bd_addr(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("read bd addr", data, length, 7, body)) return;
    std::memcpy(local->bd_addr, body.data(), 6);
    // When a static address was made, it stays in public_addr and the controller's address goes to
    // bd_addr alone. The own address is set in both cases.
    if ((local->flags & kLocalStaticAddrMade) == 0) {
        std::memcpy(local->public_addr.addr, body.data(), 6);
        local->public_addr.type = 0;
    }
    le_local_set_own_addr(local, kOwnStatic, 0, 0);
}

void hci_op_le_read_buffer_size(hci_local_t *local, void *data, uint32_t length) {
    // {status; gap; u16 LE length at 2; u8 LE packets at 4}
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read buffer size", data, length, 5, body)) return;
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint16_t le_len = 0;
    uint8_t le_num = 0;
    // An LE length of 0 is HCI's way of saying that there are no separate LE buffers. The record,
    // and with it the sharing flag, then stays as it was.
    if (!rd.skip(2) || !rd.u16le(le_len) || !rd.u8(le_num) || le_len == 0) return;
    local->le_len = le_len;
    local->credits_le = le_num;
    local->le_num = le_num;
    local->flags &= ~kLocalLeSharesAcl;
    hci_local_changed_notify(local, local->tl_id, kLocalBuffersKnown);
}

void hci_op_le_read_white_list_size(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read accept list size", data, length, 2, body)) return;
    // Stored even when 0, unlike the advertising and periodic list limits below, where 0 leaves
    // the earlier value in place.
    local->accept_size = body[0];
}

void hci_op_le_read_supported_states(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read supported states", data, length, 9, body)) return;
    std::memcpy(local->le_states, body.data(), 8);
}

void hci_op_le_read_resolving_list_size(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read resolving list size", data, length, 2, body)) return;
    local->resolving_size = body[0];
}

void hci_op_le_rand(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le rand", data, length, 9, body)) return;
    uint32_t sum = 0;
    for (size_t i = 0; i < 8; ++i) sum += body[i];
    fsm_set_random(sum);
}

void hci_op_le_read_maximum_advertising_data_length(hci_local_t *local, void *data, uint32_t length) {
    // {status; gap; u16 length at 2}
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read maximum advertising data length", data, length, 4, body)) return;
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint16_t len = 0;
    if (rd.skip(2) && rd.u16le(len) && len != 0) local->max_adv_data_len = len;
}

void hci_op_le_read_number_of_supported_advertising_sets(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read number of advertising sets", data, length, 2, body)) return;
    if (body[0] != 0) local->adv_sets = body[0];
}

void hci_op_le_read_periodic_avertiser_list_size(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read periodic advertiser list size", data, length, 2, body)) return;
    if (body[0] != 0) local->periodic_list_size = body[0];
}

// ---- local timers ----

namespace {

// Allocated for each timer and held as its data until timer_del_lite returns it. The slot lets the
// expiry find its timer in the record; the kind arrives separately as the event.
struct TimerData {
    hci_local_t *local;
    uint8_t slot;
};

// Milliseconds, indexed by timer kind in the same order as kWhat below. Kind 1 runs 180 s, kinds 5
// and 6 run 15 minutes, and kind 0 has no period.
constexpr uint32_t kPeriods[8] = {0, 180000, 10239, 30000, 30720, 900000, 900000, 1000};
constexpr uint32_t kPtsAddrPeriodMs = 1000;

void timer_stand_in(hci_local_t *local, uint8_t kind) {
    static constexpr const char *kWhat[8] = {"",
                                             "limited advertising ended",
                                             "limited scan ended",
                                             "timed general advertising ended",
                                             "timed general scan ended",
                                             "new resolvable own address",
                                             "new non-resolvable own address",
                                             "orphan ACL data dropped"};
    // This check also guards the index into kWhat, so it must stay ahead of the log line.
    if (kind == 0 || kind > kTimerOrphanAcl) return;  // an empty hook
    BT_LOGI("[HCI] local timer kind %u: %s, controller %u\n", unsigned(kind), kWhat[kind], unsigned(local->tl_id));
    if (kind <= kTimerTimedScanEnd) le_isa_timer_expired(local, kind);
    if (kind == kTimerOrphanAcl) hci_local_remove_unknown_acl_data(local);
    if (kind == kTimerResolvableAddr || kind == kTimerNonResolvableAddr) le_local_own_addr_expired(local, kind);
}

}  // namespace

uint32_t hci_local_timer_period(uint8_t kind) {
    // In PTS mode the resolvable address changes every second instead of every 15 minutes. The
    // other kinds keep their table value, and a kind outside the table yields 0.
    if (kind == kTimerResolvableAddr && bth_is_pts_mode() != 0) return kPtsAddrPeriodMs;
    return kind < std::size(kPeriods) ? kPeriods[kind] : 0;
}

void hci_local_start_timer(hci_local_t *local, const char *name, uint32_t period, uint8_t restart, uint8_t kind,
                           uint8_t slot) {
    if (local == nullptr || slot >= std::size(local->timers)) return;
    osal_timer_t *&t = local->timers[slot];
    if (t != nullptr) {
        // A running timer is left with its remaining time unless restart is exactly 1.
        if (restart != 1) return;
        btos_free(timer_del_lite(t));
        t = nullptr;
    }
    auto *d = static_cast<TimerData *>(new0fun(sizeof(TimerData)));
    if (d == nullptr) return;
    d->local = local;
    d->slot = slot;
    t = timer_add_lite(hci_fsminst, period, kind, hcic_local_timer_expire, d, name, 0);
    // No timer was made, so nothing else will free d. The slot already holds null and can be tried
    // again.
    if (t == nullptr) btos_free(d);
}

void hcic_local_timer_expire(fsm_inst_t *inst, uint8_t kind, void *data) {
    auto *d = static_cast<TimerData *>(data);
    if (d == nullptr) return;
    hci_local_t *local = d->local;
    const uint8_t slot = d->slot;
    hci_context_t *ctx = inst != nullptr ? static_cast<hci_context_t *>(inst->owner) : nullptr;
    // The order of these tests matters: local may have been freed meanwhile, so it is first looked
    // up by pointer and its timers are read only once it is known to be listed.
    if (ctx == nullptr || list_node_exist(&ctx->locals, local) == nullptr || slot >= std::size(local->timers) ||
        local->timers[slot] == nullptr) {
        btos_free(d);
        return;
    }
    // The slot's timer is the one that expired (a deleted or replaced one
    // runs no expiry): it is deleted here, once, and hands back d.
    void *own = timer_del_lite(local->timers[slot]);
    // Cleared before the action for the kind runs, so that the action can start a new timer in the
    // same slot without finding it occupied.
    local->timers[slot] = nullptr;
    if (own != d) btos_free(own);
    btos_free(d);
    timer_stand_in(local, kind);
}

// Matches either the public or the current own address. The first controller in list order wins.
hci_local_t *hci_local_find_by_addr(const bt_addr_t *addr) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr || addr == nullptr) return nullptr;
    for (auto *l = static_cast<hci_local_t *>(ctx->locals.first); l != nullptr;
         l = static_cast<hci_local_t *>(list_next(l))) {
        if (hci_compare_addr(&l->public_addr, addr) || hci_compare_addr(&l->own_addr, addr)) return l;
    }
    return nullptr;
}

// The output is zeroed before the look-up, so an unknown controller id yields all zeros, not stale
// values.
void hci_info_read_le_size_number(hci_le_size_number_t *out, uint8_t controller) {
    if (out == nullptr) return;
    *out = hci_le_size_number_t{};
    hci_local_t *local = hci_local_find_by_id(controller);
    if (local == nullptr) return;
    out->accept_size = local->accept_size;
    out->resolving_size = local->resolving_size;
    out->max_adv_data_len = local->max_adv_data_len;
    out->adv_sets = local->adv_sets;
    out->periodic_list_size = local->periodic_list_size;
}

}  // namespace le
