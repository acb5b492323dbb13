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
#include "hci/hci_cbk.h"
#include "hci/hci_conf.h"
#include "hci/hci_link.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/stack_timer.h"

namespace le {

namespace {

constexpr uint8_t kRemovedLinkReason = 58;

// The answer's bytes behind a status byte of 0; false (and a log line) when
// the answer failed or is shorter than need.
bool answer(const char *row, const void *data, uint32_t length, uint32_t need, std::span<const uint8_t> &body) {
    auto *p = static_cast<const uint8_t *>(data);
    if (p == nullptr || length < 1 || p[0] != 0) return false;
    if (length < need) {
        BT_LOGW("[HCI] %s answer too short, len %u\n", row, unsigned(length));
        return false;
    }
    body = std::span<const uint8_t>(p + 1, length - 1);
    return true;
}

void stand_in(const char *row, uint32_t length) { BT_LOGI("[HCI] %s answered, len %u\n", row, unsigned(length)); }

}  // namespace

void hci_local_changed_notify(hci_local_t *local, uint32_t tl_id, uint8_t kind) {
    auto *rec = static_cast<hci_local_changed_t *>(new0fun(sizeof(hci_local_changed_t)));
    if (rec == nullptr) return;
    rec->tl_id = tl_id;
    rec->kind = kind;
    if (local != nullptr) {
        rec->tl_id = local->tl_id;
        rec->public_addr = local->public_addr;
        rec->buffer_capacity = uint16_t(local->acl_len * local->credits_acl);
        rec->arbiter_state = kind == kLocalArbiterReported ? local->le_arbiter[0] : 1;
        rec->tl_caps = local->tl_caps;
    }
    hci_cbk(local, nullptr, rec, sizeof *rec, kKeyLocalChanged);
}

void hci_local_remove_one(hci_local_t *local, bool keep) {
    if (local == nullptr) return;
    for (osal_timer_t *&t : local->timers) {
        if (t != nullptr) btos_free(timer_del_lite(t));
        t = nullptr;
    }
    hci_qos_clear(local);
    hci_acl_link_remove_all(local, kRemovedLinkReason);
    for (;;) {
        auto *node = static_cast<hci_command_node_t *>(local->commands.first);
        if (node == nullptr || (keep && node == local->pending)) break;
        hci_command_remove(local, node, nullptr, 0, kHciRemovedLocally, kKeyCommandError);
    }
    if (keep) {
        local->flags &= kLocalBondable | kLocalQosCongested;
        hci_qos_evaluate(local);
        return;
    }
    hci_addr_list_clear(local);
    if (local->ops != nullptr && local->ops->shutdown != nullptr) local->ops->shutdown(local->tl_id);
    hci_local_changed_notify(local, local->tl_id, kLocalRemoved);
    hci_acl_drop_orphans(local);
    hci_qos_listeners_clear(local);
    hci_context_t *ctx = hci_context();
    if (ctx != nullptr) list_remove_at(&ctx->locals, local);
    list_node_free(local);
}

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
    std::memcpy(local->sup_cmds, body.data(), sizeof local->sup_cmds);
    // Unsent commands the controller does not list end now, before sending.
    // They leave the queue first, so that no completion's send loop can
    // write one of them.
    list_t unlisted{};
    auto *node = local->pending;
    while (node != nullptr) {
        auto *next = static_cast<hci_command_node_t *>(list_next(node));
        if ((node->flags & kNodeSendAsGiven) == 0 && !hci_command_supported(local, node->opcode)) {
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
    local->tl_caps = uint8_t((local->tl_caps & ~0x03u) | ((byte4 & 0x40) ? 0x01 : 0) | ((byte4 & 0x20) ? 0 : 0x02));
    hci_local_changed_notify(local, local->tl_id, kLocalFeaturesKnown);
}

void hci_op_le_read_local_supported_features(hci_local_t *local, void *data, uint32_t length) {
    std::span<const uint8_t> body;
    if (local == nullptr || !answer("le read local supported features", data, length, 9, body)) return;
    std::memcpy(local->le_features, body.data(), 8);
    g_config_gap_le_features_init_ready = 1;
}

// Rows stored by the controller bring-up; until then they log the answer.
void hci_op_read_local_version_information(hci_local_t *, void *, uint32_t length) {
    stand_in("read local version", length);
}
void hci_op_read_buffer_size(hci_local_t *, void *, uint32_t length) { stand_in("read buffer size", length); }
void hci_op_read_bd_addr(hci_local_t *, void *, uint32_t length) { stand_in("read bd addr", length); }
void hci_op_le_read_buffer_size(hci_local_t *, void *, uint32_t length) { stand_in("le read buffer size", length); }
void hci_op_le_read_white_list_size(hci_local_t *, void *, uint32_t length) {
    stand_in("le read accept list size", length);
}
void hci_op_le_read_supported_states(hci_local_t *, void *, uint32_t length) {
    stand_in("le read supported states", length);
}
void hci_op_le_read_resolving_list_size(hci_local_t *, void *, uint32_t length) {
    stand_in("le read resolving list size", length);
}
void hci_op_le_rand(hci_local_t *, void *, uint32_t length) { stand_in("le rand", length); }
void hci_op_le_read_maximum_advertising_data_length(hci_local_t *, void *, uint32_t length) {
    stand_in("le read maximum advertising data length", length);
}
void hci_op_le_read_number_of_supported_advertising_sets(hci_local_t *, void *, uint32_t length) {
    stand_in("le read number of advertising sets", length);
}
void hci_op_le_read_periodic_avertiser_list_size(hci_local_t *, void *, uint32_t length) {
    stand_in("le read periodic advertiser list size", length);
}

void hci_remote_remove_all(hci_context_t *ctx) {
    if (ctx == nullptr) return;
    list_remove_all(&ctx->remotes);
}

void hci_addr_list_clear(hci_local_t *local) {
    if (local == nullptr) return;
    list_remove_all(&local->addr_nodes);
}

}  // namespace le
