// HCI command queue: one queue on hci_fsminst, written under the command
// credit, each written command guarded by "HCICRTX" (then "HCIERTX" after a
// Command Status), completed exactly once.
#include <atomic>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/bth_conf.h"
#include "os/bth_hw.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "transport/nox_adapter.h"
#include "hci/nox_hci.h"
#include "hci/nox_hci_data.h"
#include "hci/nox_hci_events.h"
#include "os/osal_lock.h"
#include "sched/stack_timer.h"

namespace {

// Each command may pass through two guards. HCICRTX allows 2000 ms from the write. Once
// nox_hci_ev_command_status_restart_ertx is called it is replaced by HCIERTX, with 10000 ms for
// create connection and 10500 ms for other commands.
constexpr uint32_t kCrtxMs = 2000;
constexpr uint32_t kErtxCreateConnMs = 10000;
constexpr uint32_t kErtxMs = 10500;

// Timer data. The node pointer lets a time-out find exactly the command its
// timer guarded, even with several written commands of one opcode.
struct RtxData {
    nox_hci_cmd_t *node;
    uint16_t opcode;
};

// Holds written and waiting commands in send order. Those before g_nox_hci_pend_cmd have been
// written and await completion; that node and those behind it still wait for a credit.
list_t g_nox_cmd_list;
// First command not yet written, or null when the whole list has been written. It must point into
// g_nox_cmd_list or be null, because the searches use it as the end of the written part.
nox_hci_cmd_t *g_nox_hci_pend_cmd;
// Commands the controller will still accept. It starts at 1 so that the first command can go out
// before any event has reported credits.
std::atomic<uint8_t> g_nox_hci_cmd_number{1};
osal_mutex *g_hci_cmd_list_lock;
// Users load this once into a local and then test and call that copy, so an unregistration in
// between cannot turn the call into one through null.
std::atomic<nox_hci_cmd_rmv_cbk_t> g_nox_cmd_rmv_cbk{nullptr};

// Compares addresses only and never reads through the given pointer, so a time-out may ask about a
// command that has already been removed. A command still waiting for a credit counts as not
// written.
bool is_written(const nox_hci_cmd_t *node) {
    for (void *n = g_nox_cmd_list.first; n != nullptr && n != g_nox_hci_pend_cmd; n = list_next(n)) {
        if (n == node) return true;
    }
    return false;
}

// The result belongs to the timer or the posted time-out it is handed to; null means the
// allocation failed.
RtxData *new_rtx(nox_hci_cmd_t *node) {
    auto *d = static_cast<RtxData *>(btos_new(sizeof(RtxData)));
    if (d != nullptr) *d = RtxData{node, node->opcode};
    return d;
}

// Has the handler signature so that it can serve as the clean-up of a posted time-out; the owning
// pointer frees the data as it goes out of scope.
void free_rtx(fsm_inst_t *, uint8_t, void *d) { const runtime::BtosPtr<> owned(d); }

// A guard that could not be started times the command out at once.
void post_rtx_now(RtxData *d) { fsm_event_func_external(hci_fsminst, nox_hci_command_rtx, free_rtx, d, 1); }

// Parameter bytes never shown in the traffic dump: the keys of encrypt block
// (0x1C01) and of enable encryption and the parameter-request reply.
bool masked(uint16_t opcode, size_t param_index) {
    switch (opcode) {
        case NOX_OP_ENCRYPT_BLOCK: return param_index < 16;
        case NOX_OP_ENABLE_ENCRYPTION:
        case NOX_OP_ENCRYPT_PARAM_REPLY: return param_index >= 2 && param_index < 18;
        default: return false;
    }
}

// Commands whose parameters carry a key: their copies are zeroed before
// they go back to the heap.
bool carries_key(uint32_t op_index) {
    // Derived from op_index, not from the opcode field: a time-out overwrites that field with
    // NOX_HCI_OPCODE_ERROR before the parameters are freed, and the key must still be recognised
    // then.
    const uint16_t opcode = NOX_OPCODE_OF(op_index);
    return opcode == NOX_OP_ENCRYPT_BLOCK || opcode == NOX_OP_ENABLE_ENCRYPTION || opcode == NOX_OP_ENCRYPT_PARAM_REPLY;
}

void free_params(nox_hci_cmd_t *node) {
    if (node->params != nullptr && carries_key(node->op_index))
        memset_s(node->params, node->param_len, 0, node->param_len);
    btos_free(node->params);
    node->params = nullptr;
}

void dump_packet(const uint8_t *pkt, size_t len, uint16_t opcode) {
    BT_LOGI("[nox_command_encode_send_tl][len] %02x\n", unsigned(len));
    for (size_t i = 0; i < len; ++i) {
        // The five header bytes come first, so packet byte i is parameter i - 5. For enable
        // encryption, parameters 2 to 17 are hidden, which are packet bytes 7 to 22; for encrypt
        // block it is packet bytes 5 to 20.
        if (i >= 5 && masked(opcode, i - 5)) {
            BT_LOGI("[HCI][H-->C] **\n");
        } else {
            BT_LOGI("[HCI][H-->C] %02x\n", pkt[i]);
        }
    }
}

}  // namespace

extern "C" {

// The node is a list payload and has to be released with list_node_free. The caller fills in
// params, param_len and arg; params must come from the btos heap, since free_params returns it
// there. Fields left alone stay zero, which means no parameters and no timer.
nox_hci_cmd_t *pack_hci_nox_par(uint32_t op_index, uint8_t cfm_type) {
    auto *node = static_cast<nox_hci_cmd_t *>(_list_node_new(sizeof(nox_hci_cmd_t)));
    if (node == nullptr) {
        BT_LOGE("pack hci nox par new fail\n");
        return nullptr;
    }
    memset_s(node, sizeof *node, 0, sizeof *node);
    node->op_index = op_index;
    node->cfm_type = cfm_type;
    return node;
}

void nox_hci_command_send(nox_hci_cmd_t *node) {
    // The same function is given as handler and as clean-up. The clean-up call is told apart by
    // its null inst, so the node is either queued or released, and the caller must not touch it
    // after this call.
    fsm_event_func_internal(hci_fsminst, nox_hci_internal_command_send, nox_hci_internal_command_send, node, 1);
}

void nox_hci_internal_command_send(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)event;
    auto *node = static_cast<nox_hci_cmd_t *>(data);
    if (node == nullptr) return;
    if (inst == nullptr) {
        // Not delivered: no scheduler will ever send it.
        nox_hci_cmd_rmv_cbk_t cbk = g_nox_cmd_rmv_cbk.load(std::memory_order_acquire);
        if (cbk != nullptr) cbk(node, nullptr, 0, NOX_CMD_STATUS_CLEARED);
        free_params(node);
        list_node_free(node);
        return;
    }
    node->opcode = NOX_OPCODE_OF(node->op_index);
    node->expected_event = nox_hci_get_event_code_by_opscode(node->op_index);
    BT_LOGI("[HCI]send cmd event:0x%X, opcode:0x%x\n", node->expected_event, node->opcode);
    list_add_tail(&g_nox_cmd_list, node);
    // If older commands are still waiting, the pointer stays on the oldest of them, which keeps
    // the sending order.
    if (g_nox_hci_pend_cmd == nullptr) g_nox_hci_pend_cmd = node;
    nox_hci_command_check_send();
}

void nox_hci_command_check_send(void) {
    if (g_hci_cmd_list_lock == nullptr) {
        BT_LOGW("[warning]hci cmd pend list lock not init\n");
        return;
    }
    {
        runtime::CriticalSection guard(g_hci_cmd_list_lock);
        // One credit is spent per command. With one credit and three waiting commands, the first
        // is written, the credit drops to 0 and the other two wait for a later call.
        while (g_nox_hci_pend_cmd != nullptr && g_nox_hci_cmd_number.load(std::memory_order_relaxed) != 0) {
            nox_hci_cmd_t *node = g_nox_hci_pend_cmd;
            RtxData *d = new_rtx(node);
            if (d == nullptr) {
                BT_LOGE("nox hci command check send malloc fail\n");
                // The command stays first in the waiting part with its credit unspent, so the next
                // call tries it again.
                break;
            }
            // From here the node counts as written. A time-out looks only at that part of the
            // list, so one for a node still marked as waiting would be ignored.
            g_nox_hci_pend_cmd = static_cast<nox_hci_cmd_t *>(list_next(node));
            node->timer = timer_add_lite(hci_fsminst, kCrtxMs, 0, nox_hci_command_rtx, d, "HCICRTX", 0);
            if (node->timer == nullptr) {
                BT_LOGE("[NOX HCI] hci command timer start fail\n");
                post_rtx_now(d);
            }
            // Nothing is written if encoding fails, but the command still counts as sent and takes
            // a credit; its time-out then completes it and sets the credits back to 1.
            nox_hci_command_encode_send_tl(node);
            nox_hci_decrease_command_number();
        }
    }
    BT_LOGD("nox hci command check send check and send, cmd_num:0x%x\n", nox_hci_get_command_number());
}

// The packet is the indicator, the opcode and the parameter length, both low byte first, then the
// parameters. Opcode 0x1C01 with 32 parameter bytes gives 01 1C 20 00 after the indicator, 37
// bytes in all. A return of 0 also fits a command without parameters, so success is judged by
// *out.
uint16_t nox_hci_struct_to_stream(const nox_hci_cmd_t *node, uint8_t **out) {
    if (node == nullptr || out == nullptr) return 0;
    const uint32_t total = SLE_PKT_HEADER_LEN + node->param_len;
    runtime::BtosPtr<uint8_t> pkt(static_cast<uint8_t *>(btos_new(total)));
    if (!pkt) {
        BT_LOGE("hci struct to stream new fail\n");
        return 0;
    }
    runtime::ByteWriter w(std::span<uint8_t>(pkt.get(), total));
    w.u8(SLE_PKT_COMMAND);
    w.u16le(node->opcode);
    w.u16le(node->param_len);
    if (node->param_len != 0 &&
        (node->params == nullptr || !w.bytes(std::span<const uint8_t>(node->params, node->param_len)))) {
        BT_LOGE("hci struct to stream memcpy fail\n");
        return 0;
    }
    *out = pkt.release();
    return node->param_len;
}

void nox_hci_command_encode_send_tl(const nox_hci_cmd_t *node) {
    uint8_t *raw = nullptr;
    nox_hci_struct_to_stream(node, &raw);
    const runtime::BtosPtr<uint8_t> pkt(raw);
    if (!pkt) return;
    const uint32_t total = SLE_PKT_HEADER_LEN + node->param_len;
    if (g_config_hci_log_enable != 0) dump_packet(pkt.get(), total, node->opcode);
    hci_data_send(pkt.get(), total);
    BT_LOGD("hci cmd send opcode:0x%02x paramlen=0x%x\n", node->opcode, node->param_len);
    // The encoded packet is a second copy of the key, separate from the node's parameters, and is
    // wiped on its own.
    if (carries_key(node->op_index)) memset_s(pkt.get(), total, 0, total);
}

void nox_hci_command_rtx(fsm_inst_t *inst, uint8_t event, void *timer_data) {
    (void)event;
    nox_hci_cmd_t *node = nullptr;
    {
        const runtime::BtosPtr<RtxData> d(static_cast<RtxData *>(timer_data));
        if (!d) {
            BT_LOGE("nox hci command rtx rts is NULL\n");
            return;
        }
        if (inst == nullptr) return;
        // The command may have completed after this time-out was raised; it is then no longer in
        // the written part and the time-out has no effect.
        if (is_written(d->node)) node = d->node;
    }
    if (node == nullptr) return;
    BT_LOGW("[TIMEOUT]nox hci cmd rtx opcode=0x%x\n", node->opcode);
    void *err = nox_hci_command_error_new(node, NOX_CMD_STATUS_TIMEOUT);
    if (err == nullptr) {
        BT_LOGE("nox hci command rtx malloc fail.\n");
        return;
    }
    // No answer came that could return the credit, so one is restored here; otherwise the removal
    // below could not send the next waiting command.
    nox_hci_set_command_number(1);
    // Marks the command as failed for nox_hci_command_remove. The error record is built before
    // this and takes the real opcode from op_index.
    node->opcode = NOX_HCI_OPCODE_ERROR;
    nox_hci_command_remove(node, err, 6, NOX_HCI_REASON_TIMEOUT);
}

uint32_t nox_hci_ev_cmd_status_restart_event_rtx(const nox_hci_cmd_t *node) {
    return node != nullptr && node->opcode == NOX_OP_CREATE_CONNECTION ? kErtxCreateConnMs : kErtxMs;
}

void nox_hci_ev_command_status_restart_ertx(nox_hci_cmd_t *node) {
    if (node == nullptr) return;
    const uint32_t ms = nox_hci_ev_cmd_status_restart_event_rtx(node);
    BT_LOGD("nox hci ev command status restart ertx opcode=0x%x, timeout:0x%x\n", node->opcode, ms);
    RtxData *d = new_rtx(node);
    // On this path the running HCICRTX timer is left as it is and goes on guarding the command.
    if (d == nullptr) {
        BT_LOGE("nox hci ev command status restart ertx malloc fail\n");
        return;
    }
    node->timer = timer_restart_lite(node->timer, hci_fsminst, ms, 0, nox_hci_command_rtx, d, "HCIERTX", 0);
    if (node->timer == nullptr) {
        BT_LOGE("nox hci command timer restart fail\n");
        post_rtx_now(d);
    }
}

// The caller owns the six-byte record. The last two bytes are zero when the command has fewer than
// two parameter bytes.
void *nox_hci_command_error_new(const nox_hci_cmd_t *node, uint16_t status) {
    if (node == nullptr) return nullptr;
    constexpr size_t kLen = sle::hci::min_params<sle::hci::ErrorRecord>();
    auto *rec = static_cast<uint8_t *>(btos_new(kLen));
    if (rec == nullptr) return nullptr;
    // Bytes 4-5 carry the command's first two parameter bytes (the
    // connection handle of link commands), so the failure of a command that
    // awaits an event can be tied to its link.
    runtime::ByteWriter w(std::span<uint8_t>(rec, kLen));
    w.u16le(status);
    w.u16le(NOX_OPCODE_OF(node->op_index));
    if (node->params == nullptr || node->param_len < 2 || !w.bytes(std::span<const uint8_t>(node->params, 2))) {
        w.zeros(w.room());
    }
    return rec;
}

// Takes ownership of params and returns the record to use instead. Only for the encryption change
// event is it rebuilt, as four bytes with the low status byte at offset 2; a status of 0x0008
// becomes 00 00 08 00.
void *nox_hci_error_command_argument_modify(void *params, uint16_t op_ev) {
    if (op_ev != NOX_EVT_ENCRYPTION_CHANGE) return params;
    uint8_t status = params != nullptr ? static_cast<uint8_t *>(params)[0] : 0;
    btos_free(params);
    auto *rec = static_cast<uint8_t *>(btos_new(4));
    if (rec == nullptr) {
        BT_LOGE("[error command argument modify] arg_err_new is NULL\n");
        return nullptr;
    }
    const uint8_t bytes[4] = {0, 0, status, 0};
    memcpy_s(rec, 4, bytes, 4);
    return rec;
}

// Completes a command once and takes over both node and params. A plain Command Complete command
// with a cfm_type reports to the removal callback; the others go through nox_hci_cbk under their
// opcode or expected event.
void nox_hci_command_remove(nox_hci_cmd_t *node, void *params, uint16_t length, uint16_t reason) {
    if (node == nullptr) {
        btos_free(params);
        return;
    }
    // Must come before the node is unlinked, because list_next reads the node's own link.
    if (g_nox_hci_pend_cmd == node) g_nox_hci_pend_cmd = static_cast<nox_hci_cmd_t *>(list_next(node));
    list_remove_at(&g_nox_cmd_list, node);
    if (node->timer != nullptr) {
        void *d = timer_del_lite(node->timer);
        // After a time-out the data was already freed by nox_hci_command_rtx, and freeing it here
        // would be a second release.
        if (reason != NOX_HCI_REASON_TIMEOUT) btos_free(d);
        node->timer = nullptr;
    }
    uint16_t op_ev = node->expected_event;
    // These commands are reported by opcode. After a time-out that is NOX_HCI_OPCODE_ERROR, while
    // a command awaiting a specific event keeps its event code and gets the error flag instead.
    if (op_ev == NOX_HCI_EVT_ANY_OPCODE || op_ev == NOX_EVT_COMMAND_COMPLETE) op_ev = node->opcode;
    const bool failed = node->opcode == NOX_HCI_OPCODE_ERROR;
    if (failed && op_ev != NOX_HCI_OPCODE_ERROR) {
        params = nox_hci_error_command_argument_modify(params, op_ev);
        if (op_ev == NOX_EVT_ENCRYPTION_CHANGE) length = params != nullptr ? 4 : 0;
    }
    if (node->expected_event == NOX_EVT_COMMAND_COMPLETE && node->cfm_type != NOX_CFM_NONE) {
        uint16_t status = 0;
        if (op_ev == NOX_HCI_OPCODE_ERROR && params != nullptr) {
            runtime::ByteReader(std::span<const uint8_t>(static_cast<const uint8_t *>(params), length)).u16le(status);
        }
        nox_hci_cmd_rmv_cbk_t cbk = g_nox_cmd_rmv_cbk.load(std::memory_order_acquire);
        if (cbk != nullptr) cbk(node, params, length, status);
        btos_free(params);
    } else {
        nox_hci_cbk(node->arg, params, length, op_ev | (failed ? NOX_HCI_EVT_ERROR_FLAG : 0u));
    }
    // The node is already off the list, so this can only write commands queued behind it.
    nox_hci_command_check_send();
    free_params(node);
    list_node_free(node);
}

// Ends written and waiting commands alike. Unlike nox_hci_command_remove it calls the removal
// callback whatever the cfm_type, with no parameters and the cleared status, and sends nothing
// further.
void nox_hci_command_clear(void) {
    while (void *n = list_remove_head(&g_nox_cmd_list)) {
        auto *node = static_cast<nox_hci_cmd_t *>(n);
        if (node->timer != nullptr) {
            btos_free(timer_del_lite(node->timer));
            node->timer = nullptr;
        }
        nox_hci_cmd_rmv_cbk_t cbk = g_nox_cmd_rmv_cbk.load(std::memory_order_acquire);
        if (cbk != nullptr) cbk(node, nullptr, 0, NOX_CMD_STATUS_CLEARED);
        free_params(node);
        list_node_free(node);
    }
    g_nox_hci_pend_cmd = nullptr;
}

// Returns the oldest written command with this opcode, so equal commands are matched in the order
// they were sent. Waiting commands are not considered.
nox_hci_cmd_t *nox_hci_command_find_by_op_code(uint16_t opcode) {
    for (void *n = g_nox_cmd_list.first; n != nullptr && n != g_nox_hci_pend_cmd; n = list_next(n)) {
        auto *node = static_cast<nox_hci_cmd_t *>(n);
        if (node->opcode == opcode) return node;
    }
    return nullptr;
}

uint8_t nox_hci_get_event_code_by_opscode(uint32_t op_index) {
    if ((op_index & NOX_HCI_OP_EXPECT_EVENT) == 0) return NOX_EVT_COMMAND_COMPLETE;
    // The upper half of op_index names the awaited event: 0x0011 there gives event 0x11. Zero
    // there, with the expect flag set, means the answer is matched by opcode.
    const uint32_t high = op_index >> 16;
    return high != 0 ? uint8_t(high) : uint8_t(NOX_HCI_EVT_ANY_OPCODE);
}

void nox_hci_reg_cmd_rmv_cbk(nox_hci_cmd_rmv_cbk_t cbk) { g_nox_cmd_rmv_cbk.store(cbk, std::memory_order_release); }
void nox_hci_unreg_cmd_rmv_cbk(void) { g_nox_cmd_rmv_cbk.store(nullptr, std::memory_order_release); }
nox_hci_cmd_rmv_cbk_t nox_hci_get_cmd_rmv_cbk(void) { return g_nox_cmd_rmv_cbk.load(std::memory_order_acquire); }
nox_hci_cmd_t *nox_hci_get_pend_command(void) { return g_nox_hci_pend_cmd; }
nox_hci_cmd_t **nox_hci_get_p_pend_command(void) { return &g_nox_hci_pend_cmd; }
list_t *nox_hci_get_command_list(void) { return &g_nox_cmd_list; }
nox_hci_cmd_t *nox_hci_get_command_list_head(void) { return static_cast<nox_hci_cmd_t *>(g_nox_cmd_list.first); }
uint8_t nox_hci_get_command_number(void) { return g_nox_hci_cmd_number.load(std::memory_order_relaxed); }
void nox_hci_set_command_number(uint8_t n) { g_nox_hci_cmd_number.store(n, std::memory_order_relaxed); }
void nox_hci_decrease_command_number(void) {
    const uint8_t n = g_nox_hci_cmd_number.load(std::memory_order_relaxed);
    // Stops at 0; without the test the 8-bit count would wrap to 255 and let the whole queue out.
    if (n != 0) g_nox_hci_cmd_number.store(uint8_t(n - 1), std::memory_order_relaxed);
}
// Returns 1 when a check would write nothing, either because no command is waiting or because no
// credit is left.
uint8_t nox_hci_command_check_block(void) {
    return g_nox_hci_pend_cmd == nullptr || g_nox_hci_cmd_number.load(std::memory_order_relaxed) == 0;
}
osal_mutex *nox_hci_get_cmd_list_lock(void) { return g_hci_cmd_list_lock; }

void nox_hci_init(void) {
    // A controller that last reported 0 credits must not leave this init unable to send.
    nox_hci_set_command_number(1);
    nox_hci_reg_cbk();
    // A repeated init keeps the existing lock.
    if (g_hci_cmd_list_lock == nullptr) g_hci_cmd_list_lock = create_critical("g_hci_cmd_list_lock");
}

void nox_hci_cleanup(void) {
    nox_hci_command_clear();
    nox_hci_unreg_cbk();
    free_critical(g_hci_cmd_list_lock);
    // With the pointer null, a later nox_hci_command_check_send only logs a warning, and the next
    // init creates a new lock.
    g_hci_cmd_list_lock = nullptr;
}

}  // extern "C"
