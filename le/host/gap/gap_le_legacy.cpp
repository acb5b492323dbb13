// Legacy requests of GAP: advertising and scan parameters, the accept list
// and the connection parameter update.
#include "gap/gap_le_legacy.h"

#include <cstring>

#include "data/global_ram.h"
#include "gap/gap_core.h"
#include "hci/hci_addr.h"
#include "hci/hci_arbiter.h"
#include "l2cap/l2cap_le.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

namespace {

// The context's parameters, or null when GAP cannot take it (the context
// then went to its fallback).
gap_context_t *take(fsm_inst_t *inst, void *data) {
    auto *ctx = static_cast<gap_context_t *>(data);
    if (ctx == nullptr) return nullptr;
    // Unlike gaph_take_context, this does not append the context to pending, so the handler alone
    // owns it until free_context. The fallback calls the asynchronous caller back with 256 and
    // frees the context, so a handler that gets null must return without touching data.
    if (inst == nullptr || gap_state() == nullptr) {
        gaph_fsm_free_context_arg(inst, 0, ctx);
        return nullptr;
    }
    return ctx;
}

// Ends a request without calling its completion callback. The row and the parameter copy hang off
// the context, so both must go before the node that points to them.
void free_context(gap_context_t *ctx) {
    gaph_drop_row(ctx);
    mem_frees(ctx->params);
    ctx->params = nullptr;
    list_node_free(ctx);
}

const bt_addr_t *addr_of(const gap_context_t *ctx) { return static_cast<const bt_addr_t *>(ctx->params); }

}  // namespace

gap_adv_data_filter_t *g_gap_adv_data_filter_key = nullptr;

void gaph_le_set_adv_data_filter(gap_adv_data_filter_t *filter) {
    // The global is switched before the old record is freed, so it does not point at freed memory.
    gap_adv_data_filter_t *before = g_gap_adv_data_filter_key;
    g_gap_adv_data_filter_key = filter;
    BT_LOGI("[GAP] advertising data filter of %u entries kept, not applied to reports yet\n",
            unsigned(filter != nullptr ? filter->count : 0));
    // Installing the filter that is already installed must not free it.
    if (before != filter) btos_free(before);
}

void gaph_le_clean_adv_data_filter(void) {
    gap_adv_data_filter_t *before = g_gap_adv_data_filter_key;
    g_gap_adv_data_filter_key = nullptr;
    BT_LOGI("[GAP] advertising data filter of %u entries removed\n", unsigned(before != nullptr ? before->count : 0));
    btos_free(before);
}

void gaph_le_set_adv_params(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take(inst, data);
    if (ctx == nullptr) return;
    const auto *p = static_cast<const uint8_t *>(ctx->params);
    // Byte 1 doubles as the switch: {3, 0, 7, 2} and missing parameters both take the all-zero
    // call.
    if (p != nullptr && p[1] != 0) {
        le_set_advertise(1, p[0], p[1], p[2], p[3]);
    } else {
        le_set_advertise(0, 0, 0, 0, 0);
    }
    free_context(ctx);
}

void gaph_le_set_scan_params(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take(inst, data);
    if (ctx == nullptr) return;
    gap_state_t *st = gap_state();
    const auto *req = static_cast<const gap_scan_params_req_t *>(ctx->params);
    const uint8_t *p = req != nullptr ? req->p : nullptr;
    // The first scan callback stays: while one is kept, a later request's callback is ignored. A
    // request with p[0] of 0 can fill the empty slot too.
    if (st->scan_cbk == nullptr && req != nullptr) st->scan_cbk = req->scan_cbk;
    {
        // The lock covers the flags alone and is released before le_set_scan. With p = {1, 0, 2}
        // both scan flags are set, with {1, 5, 2} just kGapFlagLegacyScan, and with p[0] of 0
        // neither.
        GapInfoLock lock;
        if (p != nullptr && p[0] != 0) {
            st->flags |= kGapFlagLegacyScan;
            if (p[1] == 0) {
                st->flags |= kGapFlagLegacyScanZero;
            } else {
                st->flags = uint16_t(st->flags & ~kGapFlagLegacyScanZero);
            }
        } else {
            st->flags = uint16_t(st->flags & ~(kGapFlagLegacyScan | kGapFlagLegacyScanZero));
        }
    }
    if (p != nullptr && p[0] != 0) {
        // The order differs from the request's: {1, 0, 2} becomes le_set_scan(1, 2, 1, 0).
        le_set_scan(1, p[2], p[0], p[1]);
    } else {
        le_set_scan(0, 0, 0, 0);
    }
    free_context(ctx);
}

void gaph_le_white_list_add_device(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take(inst, data);
    if (ctx == nullptr) return;
    if (addr_of(ctx) != nullptr) le_white_list_add(addr_of(ctx));
    free_context(ctx);
}

void gaph_le_white_list_remove_device(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take(inst, data);
    if (ctx == nullptr) return;
    if (addr_of(ctx) != nullptr) le_white_list_remove(addr_of(ctx));
    free_context(ctx);
}

void gaph_le_white_list_clear(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take(inst, data);
    if (ctx == nullptr) return;
    le_white_list_clear(0);
    free_context(ctx);
}

void gaph_le_connection_parameter_update(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take(inst, data);
    if (ctx == nullptr) return;
    // L2CAP gets a heap copy of its own because free_context releases ctx->params right after the
    // call. Once handed over, the copy is not touched here; it is freed here just when there were
    // no parameters to fill it.
    auto *req = static_cast<l2cap_param_update_t *>(btos_new(sizeof(l2cap_param_update_t)));
    if (req != nullptr && ctx->params != nullptr) {
        std::memcpy(req, ctx->params, sizeof *req);
        l2cap_connection_parameter_update_req(req);
    } else {
        btos_free(req);
    }
    free_context(ctx);
}

}  // namespace le
