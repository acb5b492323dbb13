// The GAP core on the scheduler thread: contexts and their completion,
// command execution, vendor commands, indications, the HCI tables,
// transport registration, the controller start and GAP's lifetime.
#include "gap/gap_core.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "data/global_ram.h"
#include "gap/gap_le_mgr.h"
#include "gap/gap_link.h"
#include "gap/gap_reserve.h"
#include "hci/hci_controller.h"
#include "hci/hci_local.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sched/stack_timer.h"
#include "smp/smp_ui.h"
#include "stack/ble_conf.h"

namespace le {

// Null while GAP is down. gaph_init points it at an instance whose owner is the gap_state_t, and
// gaph_done clears it. gap_state() and gap_post() branch on it, so its value decides whether a
// request is queued or goes to its fallback.
fsm_inst_t *gap_fsminst = nullptr;

// The table is registered and withdrawn as one block through its first row's address. Its handlers
// own the record they are given: each must free it or pass it to a function that does.
const hci_cbk_row_t g_gap_hcicbk_comm[4] = {
    {kKeyLocalChanged, gaph_internal_cbk},
    {kEvEncryptionChange, gaph_internal_cbk},
    {kEvVendor, gaph_internal_cbk},
    {kKeyCommandError, gaph_hci_command_error_cbk},
};

// Several keys share a handler: four scan keys go to gaph_le_mgr_set_scan_commnd_cfm and two
// advertising keys to gaph_le_mgr_legacy_adv_commnd_cfm. The declared size feeds
// get_gap_hci_cbk_le_size, so a new row needs the bound raised as well, here and in a matching
// declaration.
const hci_cbk_row_t g_gap_hcicbk_le[14] = {
    {0x56, gaph_internal_cbk},
    {0x67, gaph_internal_cbk},
    {0x6A, gaph_le_mgr_set_op_report_ind},
    {kKeyAdvertisingReport, gaph_le_mgr_adv_report_ind},
    {kKeyExtendedAdvertisingReport, gaph_le_mgr_ext_adv_report_ind},
    {0x51, gaph_le_mgr_scan_timeout_ind},
    {0x52, gaph_le_mgr_adv_set_terminated_ind},
    {0x53, gaph_le_mgr_scan_req_received_ind},
    {kOpLeSetAdvertisingEnable, gaph_le_mgr_legacy_adv_commnd_cfm},
    {kOpLeSetScanEnable, gaph_le_mgr_set_scan_commnd_cfm},
    {0x2006, gaph_le_mgr_legacy_adv_commnd_cfm},
    {0x200B, gaph_le_mgr_set_scan_commnd_cfm},
    {0x2042, gaph_le_mgr_set_scan_commnd_cfm},
    {0x2041, gaph_le_mgr_set_scan_commnd_cfm},
};

// Both report keys also stand in g_gap_hcicbk_le with the same handlers. A change of handler has
// to be made in both tables, which are registered and withdrawn together.
const hci_cbk_row_t g_gap_hcicbk_le_prime[2] = {
    {kKeyAdvertisingReport, gaph_le_mgr_adv_report_ind},
    {kKeyExtendedAdvertisingReport, gaph_le_mgr_ext_adv_report_ind},
};

namespace {

// Other threads meet gap_fsminst only under this lock (posts) or under
// g_localinfo_lock (the getters): it is set and cleared holding both. On
// the scheduler thread, which clears it, reads need neither. Recursive: a
// post's fallback may run at once on the poster's thread and post again.
std::recursive_mutex g_gap_inst_mu;

// Must equal the 0x56 row of g_gap_hcicbk_le: the row brings the record to gaph_internal_cbk, and
// the switch there picks the branch by this constant. If they drift apart the record falls to the
// reserve handler.
constexpr uint8_t kLinkKey = 0x56;
// Tied to the 0x67 row of g_gap_hcicbk_le in the same way as kLinkKey to its row.
constexpr uint8_t kQosBufferKey = 0x67;
constexpr uint16_t kQosBufferTag = 4;
constexpr uint8_t kTransportLe = 1;
constexpr uint8_t kCommandCompleteCode = 0x0E;  // the raw event code, rebuilt for vendor callers

// The array is taken by reference, so the count comes from its declared size; passing a plain
// pointer does not compile.
template <size_t N>
constexpr uint32_t rows_of(const hci_cbk_row_t (&)[N]) {
    return N;
}

// Keys are compared by their low 16 bits, so 0x0001200B counts as 0x200B and whatever the upper
// half holds is ignored.
uint16_t low_key(uint32_t key) { return uint16_t(key & 0xFFFF); }

// The u16 at the start of an error record, or the given value when short.
uint16_t error_status(const void *data, uint32_t length, uint16_t none) {
    // Little-endian: bytes 0C 02 give 0x020C. Null data is read as an empty record whatever length
    // says, so it yields the given value too.
    uint16_t v = none;
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), data ? length : 0));
    rd.u16le(v);
    return v;
}

using LocalInfoLock = GapInfoLock;

// The row of a context leaves its table first, then its memory: on the
// scheduler thread both go as internal posts, in that order, so a dispatch
// under way never walks a freed row. A row that was never registered, or
// whose table entry is already gone, is freed at once.
void release_row(gap_context_t *ctx, bool unregistered) {
    hci_cbk_row_t *row = ctx->cbk_row;
    // Cleared before anything else, so a second release of the same context does nothing. The
    // command callbacks rely on this: they release the row themselves and gaph_complete_task then
    // does it again.
    ctx->cbk_row = nullptr;
    if (row == nullptr) return;
    // The unregistered flag is the caller's word that no table holds the row any more. Passing
    // true for a row still in a table would leave that table with a freed entry.
    if (ctx->row_registered == 0 || unregistered) {
        ctx->row_registered = 0;
        btos_free(row);
        return;
    }
    ctx->row_registered = 0;
    hci_cbk_un_reg(row);
    if (runtime::sched::on_scheduler_thread() && gap_fsminst != nullptr) {
        // The free routine is both handler and fallback, so the row is released even when the
        // instance goes away before the event is run.
        fsm_event_func_internal(gap_fsminst, gaph_free_hci_cbk_node, gaph_free_hci_cbk_node, row, 0);
    } else {
        gap_post(gaph_free_hci_cbk_node, gaph_free_hci_cbk_node, row);
    }
}

// Key and handler are written before the row is handed to the HCI table, since a dispatch may
// match it from then on. The context keeps ownership of the memory; release_row must take it back.
void register_row(gap_context_t *ctx, uint32_t key, hci_cbk_func_t fn) {
    if (ctx->cbk_row == nullptr) return;
    *ctx->cbk_row = hci_cbk_row_t{key, fn};
    ctx->row_registered = 1;
    hci_cbk_reg(ctx->cbk_row, 1);
}

// Ends a pending context at clean-up or shut-down: its row leaves its table
// at once (an HCI completion dispatched later must find no row of ours),
// then the caller gets 256.
void cancel_pending(gap_state_t *state) {
    // Each context is taken off the list before it is answered, so a callback that asks
    // gaph_context_pending about it gets false, and gaph_complete_task is told not to unlink it
    // again.
    while (auto *ctx = static_cast<gap_context_t *>(list_remove_head(&state->pending))) {
        if (ctx->cbk_row != nullptr && ctx->row_registered != 0) hci_cbk_un_reg_sync(ctx->cbk_row);
        release_row(ctx, true);
        const uint8_t code = gap_op_code(ctx->op);
        gap_execute_result_t none{ctx->word, 0, nullptr};
        void *result = nullptr;
        if (code == kGapOpRegisterTl || code == kGapOpUnregisterTl) {
            const auto *p = static_cast<const gap_tl_params_t *>(ctx->params);
            // An asynchronous transport callback gets the transport id as its first argument, here
            // as in gaph_tl_changed_ev_cbk, so it can read that argument the same way whether the
            // operation ended normally or was cancelled.
            if (gap_op_async(ctx->op) && p != nullptr) ctx->waiter = reinterpret_cast<void *>(uintptr_t(p->tl_id));
        } else if (code == kGapOpExecute) {
            // Execute callers get a result that still names their command word, with length 0 and
            // null data, so an asynchronous callback can read it on failure as well.
            result = &none;
        }
        gaph_complete_task(ctx, false, result, kGapNotUp);
    }
}

void free_indications(gap_state_t *state) {
    list_remove_all(&state->indications);
}

// Indications: walk the registrations present when the walk began; a
// registration removed meanwhile is skipped and freed after the outermost
// walk.
void sweep_removed(gap_state_t *state) {
    for (auto *reg = static_cast<gap_ind_cbk_t *>(state->indications.first); reg != nullptr;) {
        // The successor is fetched first because the node may be freed below.
        auto *next = static_cast<gap_ind_cbk_t *>(list_next(reg));
        if (reg->removed != 0) {
            list_remove_at(&state->indications, reg);
            list_node_free(reg);
        }
        reg = next;
    }
}

bool is_dfr_event(std::span<const uint8_t> p) {
    // The adapter hands the controller's one-byte event upward as {1, C7};
    // a plain {C7} is the same event.
    return (p.size() == 1 && p[0] == kGapDfrByte) || (p.size() == 2 && p[0] == 1 && p[1] == kGapDfrByte);
}

void vendor_event_ind(void *owner, void *data, uint32_t length) {
    // The owner is first looked up by address in the pending list, so it need not be a live
    // context. A pending one means the event answers a vendor command, and it is then not fanned
    // out as an indication.
    if (gaph_context_pending(static_cast<gap_context_t *>(owner))) return;  // completes a vendor command
    const std::span<const uint8_t> p(static_cast<const uint8_t *>(data), data != nullptr ? length : 0);
    if (is_dfr_event(p)) {
        uint8_t byte = kGapDfrByte;
        // Listeners get one byte from a local copy, so the two accepted forms of the event look
        // alike to them. The copy is gone once the walk returns.
        gaph_cbk(kGapIndDfr, &byte, 1, 0);
        return;
    }
    gaph_cbk(kGapIndVendorEvent, data, uint32_t(p.size()), 0);
}

void set_local_addr(const uint8_t addr[6]) {
    gap_state_t *state = gap_state();
    if (state == nullptr) return;
    // Bytes and flag change under one lock, so a reader holding it cannot find the flag set beside
    // a half-written address.
    LocalInfoLock lock;
    std::memcpy(state->local_addr, addr, 6);
    state->flags |= kGapFlagAddrKnown;
}

}  // namespace

// Entry step of the posted handlers. Null means the context has already been answered, or was
// null, and must not be touched again. Otherwise it is now on the pending list, where completions
// look it up and cancel_pending can end it.
gap_context_t *gaph_take_context(fsm_inst_t *inst, void *data) {
    auto *ctx = static_cast<gap_context_t *>(data);
    if (ctx == nullptr) return nullptr;
    // A null instance is how gap_post calls a fallback, so a handler can be its own fallback: the
    // context is answered with 256 here.
    if (inst == nullptr) {
        gaph_fsm_free_context_arg(nullptr, 0, ctx);
        return nullptr;
    }
    // Without the HCI core no completion would come and a synchronous caller would keep waiting,
    // so the operation ends now. The context has not joined the pending list, hence unlink is
    // false.
    if (hci_fsminst == nullptr) {
        BT_LOGW("[GAP] no HCI core, operation 0x%x ends with 256\n", unsigned(ctx->op));
        gap_execute_result_t none{ctx->word, 0, nullptr};
        gaph_complete_task(ctx, false, gap_op_code(ctx->op) == kGapOpExecute ? &none : nullptr, kGapNotUp);
        return nullptr;
    }
    list_add_tail(&gap_state()->pending, ctx);
    return ctx;
}

// Frees the row at once without withdrawing it, so it must not stand in an HCI table when this is
// called.
void gaph_drop_row(gap_context_t *ctx) { release_row(ctx, true); }

namespace {
gap_context_t *take_context(fsm_inst_t *inst, void *data) { return gaph_take_context(inst, data); }
}  // namespace

const GapOperation *gap_operation(uint8_t code) {
    const auto *it = std::find_if(kGapOperations.begin(), kGapOperations.end(),
                                  [code](const GapOperation &o) { return o.code == code; });
    // An unknown code gives null, which callers have to test for.
    return it != kGapOperations.end() ? it : nullptr;
}

const hci_cbk_row_t *get_gap_hci_cbk_comm(void) { return g_gap_hcicbk_comm; }
const hci_cbk_row_t *get_gap_hci_cbk_le(void) { return g_gap_hcicbk_le; }
const hci_cbk_row_t *get_gap_hci_cbk_le_prime(void) { return g_gap_hcicbk_le_prime; }
uint32_t get_gap_hci_cbk_comm_size(void) { return rows_of(g_gap_hcicbk_comm); }
uint32_t get_gap_hci_cbk_le_size(void) { return rows_of(g_gap_hcicbk_le); }
uint32_t get_gap_hci_cbk_le_prime_size(void) { return rows_of(g_gap_hcicbk_le_prime); }

// Takes no lock. Off the scheduler thread the pointer can be cleared and the state freed behind
// the caller unless it holds one of the two locks that guard gap_fsminst.
gap_state_t *gap_state() { return gap_fsminst != nullptr ? static_cast<gap_state_t *>(gap_fsminst->owner) : nullptr; }

void gap_post(fsm_handler_t handler, fsm_handler_t fallback, void *data, uint8_t event) {
    // The scheduler thread is the one that clears the instance, so here the test and the post
    // cannot be split by a shut-down and need no lock.
    if (runtime::sched::on_scheduler_thread()) {
        if (gap_fsminst != nullptr) {
            fsm_event_func_internal(gap_fsminst, handler, fallback, data, event);
            return;
        }
    } else {
        // Held across both the test and the post: otherwise gaph_done could clear and free the
        // instance between them.
        std::unique_lock<std::recursive_mutex> lock(g_gap_inst_mu);
        if (gap_fsminst != nullptr) {
            fsm_event_func_external(gap_fsminst, handler, fallback, data, event);
            return;
        }
    }
    // Reached when GAP is down. The lock ended with the else block, so it is not held by this
    // call. The fallback runs on the caller's thread with a null instance and takes over data;
    // with no fallback, data stays with the caller.
    if (fallback != nullptr) fallback(nullptr, FSM_EVENT_NO_SCHEDULER, data);
}

bool gap_is_up() {
    if (runtime::sched::on_scheduler_thread()) return gap_fsminst != nullptr;
    // The answer may be out of date once the lock is dropped, so it is a hint for other threads;
    // gap_post tests again under its own lock.
    std::lock_guard<std::recursive_mutex> lock(g_gap_inst_mu);
    return gap_fsminst != nullptr;
}

// ---- contexts ----

gap_context_t *gaph_create_context(void *result_or_caller, uint32_t op, const void *params, uint32_t length,
                                   void *data, uint32_t data_size) {
    // Builds the context in steps: node, row, parameter copy, wait handle. Each failure frees what
    // was made before it and returns null, so the caller never gets a half-built context and has
    // nothing to clean up.
    auto *ctx = static_cast<gap_context_t *>(list_node_new_func(sizeof(gap_context_t)));
    if (ctx == nullptr) return nullptr;
    ctx->op = op;
    // Has two meanings, chosen by the async bit of op: the callback to run for an asynchronous
    // operation, or the caller's result buffer of data_size bytes for a synchronous one.
    ctx->data = data;
    ctx->data_size = data_size;
    ctx->cbk_row = static_cast<hci_cbk_row_t *>(btos_new(sizeof(hci_cbk_row_t)));
    if (ctx->cbk_row == nullptr) {
        list_node_free(ctx);
        return nullptr;
    }
    *ctx->cbk_row = hci_cbk_row_t{0, nullptr};
    if (params != nullptr && length != 0) {
        // The parameters are copied because the handler runs later on the scheduler thread, when
        // the caller's block may be gone.
        ctx->params = mem_news(length);
        // A failed allocation is turned into -1 so that it shares the clean-up path of a failed
        // copy.
        const int ret = ctx->params != nullptr ? memcpy_s(ctx->params, length, params, length) : -1;
        if (ret != 0) {
            BT_LOGE("[GAP][MEMCPY_FAILED]CreateContext memcpy fail,ret=%d\n", ret);
            btos_free(ctx->cbk_row);
            mem_frees(ctx->params);
            list_node_free(ctx);
            return nullptr;
        }
    }
    if (gap_op_async(op)) {
        // Passed back unread as the first argument of the callback. Transport operations are the
        // exception: the transport id replaces it before they complete.
        ctx->waiter = result_or_caller;
    } else {
        // Keyed on the whole context pointer.
        ctx->waiter = create_handle(kGapWaitId, uint8_t(sizeof ctx), reinterpret_cast<const uint8_t *>(&ctx),
                                    result_or_caller);
        if (ctx->waiter == nullptr) {
            btos_free(ctx->cbk_row);
            mem_frees(ctx->params);
            list_node_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

// Completions call this before reading a field of their owner, because the context may have been
// cancelled and freed since the command was sent. The pointer is not dereferenced in this
// function.
bool gaph_context_pending(const gap_context_t *ctx) {
    gap_state_t *state = gap_state();
    return ctx != nullptr && state != nullptr && list_node_exist(&state->pending, ctx) != nullptr;
}

// Common end of a context. Pass unlink as true while it is still on the pending list, false when
// it has been removed or never joined. Row, parameters and timer are released before the answer,
// because after it the context may no longer exist. Callers must not use ctx once this returns.
void gaph_complete_task(gap_context_t *ctx, bool unlink, void *result, uint16_t status) {
    if (ctx == nullptr) return;
    if (unlink) {
        gap_state_t *state = gap_state();
        if (state != nullptr) list_remove_at(&state->pending, ctx);
    }
    release_row(ctx, false);
    mem_frees(ctx->params);
    ctx->params = nullptr;
    if (ctx->timer != nullptr) btos_free(timer_del_lite(ctx->timer));
    ctx->timer = nullptr;
    if (gap_op_async(ctx->op)) {
        auto cbk = reinterpret_cast<gap_async_cbk_t>(ctx->data);
        // The callback runs before the node is freed. In this code result points at stack memory
        // or at a block released after the call, so a callback has to copy what it wants to keep.
        if (cbk != nullptr) cbk(ctx->waiter, status, result);
        list_node_free(ctx);
        return;
    }
    // The caller wakes with the status and frees the context itself.
    gap_context_t *key = ctx;
    // The key holds the pointer's own bytes, rebuilt from a local copy, and matches the handle
    // made in gaph_create_context. From this call on the woken thread may free ctx, so nothing may
    // touch it afterwards.
    activate_handle(kGapWaitId, uint8_t(sizeof key), reinterpret_cast<const uint8_t *>(&key), sizeof status, &status);
}

// Ends a context whose handler did not take it. It neither unlinks it from the pending list nor
// withdraws its row from a table, so it suits contexts that were not yet pending or registered.
void gaph_fsm_free_context_arg(fsm_inst_t *, uint8_t, void *data) {
    auto *ctx = static_cast<gap_context_t *>(data);
    if (ctx == nullptr) return;
    btos_free(ctx->cbk_row);
    ctx->cbk_row = nullptr;
    ctx->row_registered = 0;
    mem_frees(ctx->params);
    ctx->params = nullptr;
    if (gap_op_async(ctx->op)) {
        gap_execute_result_t none{ctx->word, 0, nullptr};
        auto cbk = reinterpret_cast<gap_async_cbk_t>(ctx->data);
        if (cbk != nullptr) cbk(ctx->waiter, kGapNotUp, gap_op_code(ctx->op) == kGapOpExecute ? &none : nullptr);
        list_node_free(ctx);
        return;
    }
    // Nothing will answer: the caller wakes with the 256 it preset.
    gap_context_t *key = ctx;
    activate_handle(kGapWaitId, uint8_t(sizeof key), reinterpret_cast<const uint8_t *>(&key), 0, nullptr);
}

void gaph_free_hci_cbk_node(fsm_inst_t *, uint8_t, void *data) { btos_free(data); }

// ---- indications ----

gap_ind_cbk_t *gaph_register_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn) {
    // Registering the same context, event and function twice returns the first entry, so a
    // listener is not called twice. Null comes back when GAP is down, fn is null or memory runs
    // out.
    gap_state_t *state = gap_state();
    if (state == nullptr || fn == nullptr) return nullptr;
    for (auto *reg = static_cast<gap_ind_cbk_t *>(state->indications.first); reg != nullptr;
         reg = static_cast<gap_ind_cbk_t *>(list_next(reg))) {
        // Entries marked as removed do not count as a match: a listener that unregisters and
        // registers again during a walk gets a new entry at the tail.
        if (reg->removed == 0 && reg->context == context && reg->event == event && reg->fn == fn) return reg;
    }
    auto *reg = static_cast<gap_ind_cbk_t *>(list_node_new_func(sizeof(gap_ind_cbk_t)));
    if (reg == nullptr) return nullptr;
    *reg = gap_ind_cbk_t{context, event, fn, 0};
    list_add_tail(&state->indications, reg);
    return reg;
}

void gaph_unregister_ind_cbk(void *context, int32_t event, gap_ind_fn_t fn) {
    gap_state_t *state = gap_state();
    if (state == nullptr) return;
    for (auto *reg = static_cast<gap_ind_cbk_t *>(state->indications.first); reg != nullptr;
         reg = static_cast<gap_ind_cbk_t *>(list_next(reg))) {
        if (reg->removed != 0 || reg->context != context || reg->event != event || reg->fn != fn) continue;
        // Inside a walk the node is only marked, because gaph_cbk still needs its link to go on.
        // sweep_removed frees it later.
        if (state->fanout_depth > 0) {
            reg->removed = 1;  // a walk may hold it; freed after the walk
        } else {
            list_remove_at(&state->indications, reg);
            list_node_free(reg);
        }
        // Stopping at the first match is enough, since registration keeps out a second live entry
        // with the same three values.
        return;
    }
}

// Calls the listeners for this event and those for kGapIndAll in order of registration. With stop
// set, the first non-zero result ends the walk; without it the last result wins. For results 0, 7,
// 3 the return is 7 with stop and 3 without.
uint32_t gaph_cbk(int32_t event, void *data, uint32_t length, uint8_t stop) {
    gap_state_t *state = gap_state();
    if (state == nullptr) return 0;
    // Registrations added by a callback come after this one: not called now.
    auto *last = static_cast<gap_ind_cbk_t *>(state->indications.last);
    uint32_t result = 0;
    ++state->fanout_depth;
    for (auto *reg = static_cast<gap_ind_cbk_t *>(state->indications.first); reg != nullptr;) {
        const bool at_last = reg == last;
        if (reg->removed == 0 && (reg->event == event || reg->event == kGapIndAll)) {
            // The callback may unregister itself or others: with the depth above zero their nodes
            // stay linked, so last is still reached and list_next still works afterwards.
            result = reg->fn(reg->context, event, data, length);
            if (stop != 0 && result != 0) break;
        }
        if (at_last) break;
        reg = static_cast<gap_ind_cbk_t *>(list_next(reg));
    }
    // Callbacks may raise indications themselves. A nested walk that drops the depth from 2 to 1
    // leaves marked nodes alone, because the outer walk may stand on one; the drop to 0 frees
    // them.
    if (--state->fanout_depth == 0) sweep_removed(state);
    return result;
}

// ---- commands ----

void gaph_execute_command(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take_context(inst, data);
    if (ctx == nullptr) return;
    // Registered before the command is sent, so the answer cannot arrive without a row to match.
    // The key is the word's low 15 bits: 0x00068C01 gives 0x0C01.
    register_row(ctx, ctx->word & 0x7FFF, gaph_execute_command_cbk);
    void *params = ctx->params;
    // Clearing the field keeps gaph_complete_task from freeing the block a second time.
    ctx->params = nullptr;  // the core's from here on
    hci_command_send_amp(ctx, params, ctx->word, uint8_t(ctx->op));
}

void gaph_execute_command_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key) {
    auto *ctx = static_cast<gap_context_t *>(owner);
    // An answer that comes after its context was ended, or for another kind of operation, is
    // dropped. The record still has to be freed, as this handler owns it.
    if (!gaph_context_pending(ctx) || gap_op_code(ctx->op) != kGapOpExecute) {
        mem_frees(data);
        return;
    }
    // The upper half of the argument is the byte count: 0x00070000 means 7. Null data counts as 0.
    const uint32_t length = data != nullptr ? length_shifted >> 16 : 0;
    // Only the command error key carries a failure here; its record starts with the status, and
    // one shorter than two bytes ends as 256.
    const uint16_t status = low_key(key) == kKeyCommandError ? error_status(data, length, kGapNotUp) : 0;
    release_row(ctx, false);
    // Unlinked here, which is why gaph_execute_command_cfm_cbk completes the context with unlink
    // false.
    list_remove_at(&gap_state()->pending, ctx);
    if (status == 0 && ctx->word == kGapReadBdAddrWord) {
        // {u8 status; 6 address bytes}, as long as the controller made it.
        runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
        uint8_t addr[6];
        if (rd.skip(1) && rd.bytes(addr)) {
            // Stored before the caller is answered, so it finds the new address when it asks right
            // away. The answer needs at least 7 bytes, one status byte and six of address; a
            // shorter one leaves the old address in place.
            set_local_addr(addr);
        } else {
            BT_LOGW("[GAP] read bd addr answer of %u bytes, address kept\n", unsigned(length));
        }
    }
    gaph_execute_command_cfm_cbk(ctx, data, length, status);
    // Freed last, because the result given to an asynchronous callback points into this record.
    mem_frees(data);
}

void gaph_execute_command_cfm_cbk(gap_context_t *ctx, void *data, uint32_t length, uint16_t status) {
    if (status != 0 || data == nullptr) length = 0;
    if (gap_op_async(ctx->op)) {
        gap_execute_result_t result{ctx->word, length, length != 0 ? data : nullptr};
        gaph_complete_task(ctx, false, &result, status);
        return;
    }
    if (status == 0 && ctx->data != nullptr && length != 0) {
        // An answer longer than the caller's buffer is cut and the status stays 0: 10 bytes into a
        // buffer of 6 copies 6 and logs a warning.
        const uint32_t n = std::min(length, ctx->data_size);
        if (n < length) {
            BT_LOGW("[GAP] command 0x%x answer of %u bytes cut to %u\n", unsigned(ctx->word & 0xFFFF),
                    unsigned(length), unsigned(n));
        }
        if (n != 0) std::memcpy(ctx->data, data, n);
    }
    gaph_complete_task(ctx, false, nullptr, status);
}

void gaph_vendor_command(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take_context(inst, data);
    if (ctx == nullptr) return;
    // Keyed on the opcode: a row matches a completion's opcode, never a
    // word that carries a length or an event index.
    register_row(ctx, ctx->word & 0xFFFF, gaph_vendor_command_cbk);
    void *params = ctx->params;
    ctx->params = nullptr;
    // The word packs three values: 0x12345678 is sent as opcode 0x5678 with the bytes 0x12 and
    // 0x34, and its row is keyed 0x5678.
    hci_command_send_vendor(ctx, params, uint16_t(ctx->word), uint8_t(ctx->word >> 24), uint8_t(ctx->word >> 16),
                            uint8_t(ctx->op));
}

uint16_t gaph_vendor_command_cbk_by_evo(gap_context_t *ctx, uint8_t *out, uint32_t out_size, const uint8_t *data,
                                        uint32_t length, uint32_t key) {
    const std::span<const uint8_t> in(data, data != nullptr ? length : 0);
    runtime::ByteWriter wr(std::span<uint8_t>(out, out != nullptr ? out_size : 0));
    // What does not fit the caller's buffer is cut, with one line.
    auto put = [&](std::span<const uint8_t> bytes) {
        // room() bounds the copy, so a short buffer gets the leading bytes and put returns false;
        // the && chains below then skip the next part.
        const size_t n = std::min(bytes.size(), wr.room());
        wr.bytes(bytes.first(n));
        return n == bytes.size();
    };
    bool whole = true;
    switch (low_key(key)) {
        case kKeyCommandError: {
            const uint16_t v = error_status(data, length, kGapNotUp);
            // One error value stands for success and becomes 0; other values go to the caller
            // unchanged.
            return v == kGapVendorErrorOk ? 0 : v;
        }
        case kKeyCommandComplete: {
            if (out == nullptr) return 0;
            const uint16_t opcode = uint16_t(ctx->word);
            // Rebuilds the event header in front of the answer. The added 3 covers the byte 1 and
            // the two opcode bytes: a 4-byte answer to opcode 0xFC01 becomes 0E 07 01 01 FC and
            // then the 4 bytes, 9 in all.
            const uint8_t head[5] = {kCommandCompleteCode, uint8_t(in.size() + 3), 1, uint8_t(opcode),
                                     uint8_t(opcode >> 8)};
            whole = put(head) && put(in);
            break;
        }
        case kEvVendor: {
            if (out == nullptr) return 0;
            // The record {n, n bytes}: 0xFF, then n + 1 bytes, as far as the
            // record holds them.
            const uint8_t ff = 0xFF;
            // Bounded by what the record really holds. {3, a, b, c} gives FF 03 a b c; {5, a, b}
            // claims 6 bytes but holds 3, so it gives FF 05 a b and a warning.
            const size_t n = in.empty() ? 0 : std::min(size_t(in[0]) + 1, in.size());
            if (!in.empty() && size_t(in[0]) + 1 > in.size()) {
                BT_LOGW("[GAP] vendor event inner length %u beyond its %u bytes\n", unsigned(in[0]),
                        unsigned(in.size()));
            }
            whole = put(std::span<const uint8_t>(&ff, 1)) && put(in.first(n));
            break;
        }
        default: gap_vendor_command_cbk_reserv(ctx, data, length, key); return 0;
    }
    // Being cut is logged but not reported: the caller still gets status 0.
    if (!whole) BT_LOGW("[GAP] vendor answer 0x%x cut to %u bytes\n", unsigned(key), unsigned(wr.size()));
    return 0;
}

void gaph_vendor_command_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key) {
    auto *ctx = static_cast<gap_context_t *>(owner);
    if (!gaph_context_pending(ctx) || gap_op_code(ctx->op) != kGapOpVendor) {
        mem_frees(data);
        return;
    }
    const uint32_t length = data != nullptr ? length_shifted >> 16 : 0;
    release_row(ctx, false);
    list_remove_at(&gap_state()->pending, ctx);
    uint8_t *out = nullptr;
    uint32_t out_size = 0;
    runtime::BtosPtr<uint8_t> own;
    if (!gap_op_async(ctx->op)) {
        // A synchronous caller is still blocked on its handle, so its buffer can be written
        // directly until gaph_complete_task wakes it.
        out = static_cast<uint8_t *>(ctx->data);
        out_size = out != nullptr ? ctx->data_size : 0;
    } else if ((length_shifted >> 16) != 0 && low_key(key) != kKeyCommandError) {
        // Enough for both layouts: a completion puts 5 header bytes before the answer, a vendor
        // event a single 0xFF. If the allocation fails, out is null, nothing is written and the
        // callback gets a null result.
        out_size = length + 5;
        own.reset(static_cast<uint8_t *>(btos_new(out_size)));
        out = own.get();
        if (out == nullptr) out_size = 0;
        else std::memset(out, 0, out_size);
    }
    const uint16_t status =
        gaph_vendor_command_cbk_by_evo(ctx, out, out_size, static_cast<const uint8_t *>(data), length, key);
    // The asynchronous callback gets the buffer without a byte count, and own releases it when
    // this function returns.
    gaph_complete_task(ctx, false, gap_op_async(ctx->op) ? out : nullptr, status);
    mem_frees(data);
}

void gaph_reset_hardware(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take_context(inst, data);
    if (ctx == nullptr) return;
    // The context travels as the owner and stays on the pending list until gaph_reset_hardware_cbk
    // completes it, which is why that call passes unlink as true.
    hci_controller_init(gaph_reset_hardware_cbk, ctx, uint8_t(ctx->op));
    gaph_le_mgr_read_controller_features();
}

void gaph_reset_hardware_cbk(void *, void *owner, void *record, uint32_t length) {
    auto *ctx = static_cast<gap_context_t *>(owner);
    if (!gaph_context_pending(ctx) || gap_op_code(ctx->op) != kGapOpResetHardware) return;
    // The record is the core's (freed after this call).
    const uint16_t status = error_status(record, length, kGapNotUp);
    if (status == 0) {
        // Only a started controller makes the address known.
        hci_local_info_t *info = hci_info_read_local(0);
        // The address is stored before the caller is answered. A missing local record does not
        // fail the start: it is logged and the status stays 0.
        if (info != nullptr) {
            set_local_addr(info->public_addr.addr);
        } else {
            BT_LOGW("[GAP] started without a controller record, status %u\n", unsigned(status));
        }
        btos_free(info);
    }
    gaph_complete_task(ctx, true, nullptr, status);
}

void gaph_register_tl(fsm_inst_t *inst, uint8_t, void *data) {
    gap_context_t *ctx = take_context(inst, data);
    if (ctx == nullptr) return;
    // Transport operations send no HCI command, so no completion has to be matched and the unused
    // row can go at once.
    release_row(ctx, true);
    // Contexts posted here must carry a gap_tl_params_t, for removal as well as for registration.
    // Neither branch completes the context: it waits on the pending list for the change record
    // with the same tl_id.
    const auto *p = static_cast<const gap_tl_params_t *>(ctx->params);
    if (gap_op_code(ctx->op) == kGapOpRegisterTl) {
        hci_tl_reg(p->tl_id, p->ops);
    } else {
        hci_tl_un_reg(p->tl_id);
    }
}

void gaph_tl_changed_ev_cbk(const void *record, uint32_t length) {
    gap_state_t *state = gap_state();
    // The record must reach at least through kind. Later fields may be absent; they read as zero,
    // because the local copy starts zeroed and only the bytes present are copied.
    if (state == nullptr || record == nullptr || length < offsetof(hci_local_changed_t, kind) + 1) {
        BT_LOGW("[GAP] local change record of %u bytes dropped\n", unsigned(record != nullptr ? length : 0));
        return;
    }
    hci_local_changed_t rec{};
    std::memcpy(&rec, record, std::min<size_t>(length, sizeof rec));
    if (rec.kind != kLocalAdded && rec.kind != kLocalRemoved) return;
    if (rec.kind == kLocalRemoved) {
        // Before the caller wakes: it may read the local information at once.
        char *name = nullptr;
        {
            LocalInfoLock lock;
            // The pointer is detached under the lock and freed after it, so a reader holding the
            // lock sees either the whole name or none.
            name = state->local_name;
            state->local_name = nullptr;
            state->flags &= kGapFlagsKeptOnRemoval;
        }
        btos_free(name);
    }
    for (auto *ctx = static_cast<gap_context_t *>(state->pending.first); ctx != nullptr;
         ctx = static_cast<gap_context_t *>(list_next(ctx))) {
        const uint8_t code = gap_op_code(ctx->op);
        const auto *p = static_cast<const gap_tl_params_t *>(ctx->params);
        // A change record has no owner, so the waiting operation is found by its transport id; the
        // oldest match on the pending list is taken.
        if ((code != kGapOpRegisterTl && code != kGapOpUnregisterTl) || p == nullptr || p->tl_id != rec.tl_id) {
            continue;
        }
        uint8_t result[2] = {rec.kind, 0};
        if (gap_op_async(ctx->op)) {
            ctx->waiter = reinterpret_cast<void *>(uintptr_t(rec.tl_id));
        } else if (ctx->data != nullptr) {
            std::memcpy(ctx->data, result, std::min<uint32_t>(sizeof result, ctx->data_size));
        }
        // A registration that meets a removal has failed and ends with kGapTransportStopped. The
        // other pairings end with 0.
        const uint16_t status = code == kGapOpRegisterTl && rec.kind == kLocalRemoved ? kGapTransportStopped : 0;
        gaph_complete_task(ctx, true, result, status);
        // One record ends one operation. Leaving the loop is also required, because ctx may be
        // freed by now and list_next would read it.
        break;
    }
}

// ---- rows ----

void gaph_hci_command_error_cbk(uint32_t length_shifted, void *, void *data, uint32_t) {
    const uint32_t length = data != nullptr ? length_shifted >> 16 : 0;
    uint16_t status = 0;
    uint16_t opcode = 0;
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint32_t operation = 0;
    uint32_t code = 0;
    // The order of the tests matters: the opcode is compared only after both reads succeed. So
    // connect being true also proves at least 4 bytes, which keeps the +4 and length - 4 below in
    // range; a 6-byte record passes 2 bytes on.
    const bool connect = rd.u16le(status) && rd.u16le(opcode) &&
                         (opcode == kOpLeCreateConnection || opcode == kOpLeExtendedCreateConnection);
    if (connect) {
        operation = uint32_t(kGapOpConnect) << 8;
        code = status;
    }
    // Failures of other commands are logged as zeros here; their own contexts learn the status
    // through the rows they registered.
    BT_LOGI("gaph hci command callback, operation=%x, code:%x\n", unsigned(operation), unsigned(code));
    if (connect && gap_state() != nullptr) {
        gaph_connect_failed(opcode, status, static_cast<const uint8_t *>(data) + 4, length - 4);
    }
    mem_frees(data);
}

void gaph_internal_cbk(uint32_t length_shifted, void *owner, void *data, uint32_t key) {
    const uint32_t length = data != nullptr ? length_shifted >> 16 : 0;
    // Records can arrive while the tables are registered but no state exists. They are dropped,
    // but still freed.
    if (gap_state() == nullptr) {
        mem_frees(data);
        return;
    }
    // Ownership differs by branch. The two that return hand the record to a function that frees
    // it; the others break to the free at the end. A new case has to pick one, or the record leaks
    // or is freed twice.
    switch (low_key(key)) {
        case kEvEncryptionChange: gaph_encryption_change_ev_cbk(data, length); return;  // takes the record
        case kLinkKey: gaph_acl_link_ev_cbk(data, length, kTransportLe); return;
        case kEvVendor: vendor_event_ind(owner, data, length); break;
        case kKeyLocalChanged: gaph_tl_changed_ev_cbk(data, length); break;
        case kQosBufferKey: {
            // The record is a u16 tag.
            uint16_t tag = 0;
            runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
            // Other tags are ignored without a log line, and so is a record too short to hold one.
            if (rd.u16le(tag) && tag == kQosBufferTag) gaph_cbk(kGapIndQosBuffer, nullptr, 0, 0);
            break;
        }
        default: gaph_internal_cbk_reserve(owner, data, length, key); break;
    }
    mem_frees(data);
}

// This stub and the next two do nothing but free the record, which a handler must do even when it
// has no use for the contents.
void gaph_internal_cbk_link(uint32_t, void *, void *data, uint32_t) { mem_frees(data); }
void gaph_internal_cbk_security(uint32_t, void *, void *data, uint32_t) { mem_frees(data); }
void gaph_internal_cbk_cmd_error(uint32_t, void *, void *data, uint32_t) { mem_frees(data); }

void gaph_internal_cbk_reg_comm(void) { hci_cbk_reg(g_gap_hcicbk_comm, rows_of(g_gap_hcicbk_comm)); }

void gaph_internal_cbk_reg_le(void) {
    hci_cbk_prime_reg(g_gap_hcicbk_le_prime, rows_of(g_gap_hcicbk_le_prime));
    hci_cbk_reg(g_gap_hcicbk_le, rows_of(g_gap_hcicbk_le));
}

void gaph_internal_cbk_un_reg_le(void) {
    // A table is withdrawn by the address it was registered with, so the arrays must stay the same
    // objects for as long as they are registered.
    hci_cbk_un_reg(g_gap_hcicbk_le_prime);
    hci_cbk_un_reg(g_gap_hcicbk_le);
}

// ---- lifetime ----

void gaph_init(void) {
    // A second start keeps the running instance with its pending contexts and registrations.
    if (gap_fsminst != nullptr) {
        BT_LOGW("[GAP] already up, %p\n", static_cast<void *>(gap_fsminst));
        return;
    }
    auto *state = static_cast<gap_state_t *>(new0fun(sizeof(gap_state_t)));
    if (state == nullptr) {
        BT_LOGE("[GAP] init failed, no memory for %u bytes\n", unsigned(sizeof(gap_state_t)));
        return;
    }
    fsm_inst_t *inst = fsm_inst_new_(state);
    if (inst == nullptr) {
        btos_free(state);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_gap_inst_mu);
        LocalInfoLock info;
        gap_fsminst = inst;
    }
    // The tables go in after the instance is published, because the handlers reach their state
    // through it and drop records while it is null.
    gaph_internal_cbk_reg_comm();
    gaph_internal_cbk_reg_le();
    auto *cap = static_cast<gap_local_cap_t *>(new0fun(sizeof(gap_local_cap_t)));
    // Without memory for this block GAP still comes up, but its key size limits and gaph_smp_cbk
    // are not registered with SMP.
    if (cap != nullptr) {
        cap->max_key_size = g_gap_max_encry_keysize;
        cap->min_key_size = g_gap_min_encry_keysize;
        cap->report = gaph_smp_cbk;
        smp_reg_local_cap(cap);
    }
    gaph_init_reserve();
}

// Empties GAP but leaves it up: the instance, the HCI tables and the indication registrations
// stay, unlike in gaph_done. Operations still pending end with 256.
void gaph_cleanup(fsm_inst_t *inst) {
    gap_state_t *state = inst != nullptr ? static_cast<gap_state_t *>(inst->owner) : nullptr;
    if (state == nullptr) return;
    cancel_pending(state);
    gaph_links_free_all();
    char *name = nullptr;
    {
        LocalInfoLock lock;
        name = state->local_name;
        state->local_name = nullptr;
        // Only the name flag is cleared; a known local address stays known.
        state->flags &= uint16_t(~kGapFlagNameKnown);
    }
    gaph_le_mgr_cleanup();
    gaph_lemgr_cleanup_reserve();
    btos_free(name);
}

void gaph_done(fsm_inst_t *inst, uint8_t, void *) {
    // The tables are withdrawn first, and synchronously, so no HCI dispatch enters GAP's handlers
    // while the state below is taken apart. This happens even when there is no instance.
    hci_cbk_un_reg_sync(g_gap_hcicbk_comm);
    hci_cbk_un_reg_sync(g_gap_hcicbk_le_prime);
    hci_cbk_un_reg_sync(g_gap_hcicbk_le);
    if (inst == nullptr) return;
    auto *state = static_cast<gap_state_t *>(inst->owner);
    if (state != nullptr) {
        // Every pending row leaves its table before it is freed: HCI goes
        // down after GAP and may still dispatch.
        cancel_pending(state);
        free_indications(state);
        gaph_links_free_all();
        gaph_le_mgr_done();
        gaph_lemgr_done_reserve();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_gap_inst_mu);
        LocalInfoLock info;
        // Cleared under both locks before the state is freed. A poster or getter on another thread
        // either finishes with the old instance first or finds null.
        gap_fsminst = nullptr;
    }
    if (state != nullptr) {
        // No lock is needed for the name any more: with gap_fsminst null, other threads have no
        // way left to reach the state through it.
        btos_free(state->local_name);
        btos_free(state);
    }
    // The state is already freed, so the owner is cleared before fsm_inst_free deals with the
    // queued events; none of them can follow it to freed memory.
    inst->owner = nullptr;
    // Events still queued for GAP go to their fallbacks: their callers get 256.
    fsm_inst_free(inst);
}

}  // namespace le
