// The HCI command core. One list of commands per local controller: the sent
// ones first, then the unsent ones from `pending` on. Commands leave in queue
// order, one per credit, never two that wait for the same completion, and
// nothing passes an outstanding Reset; each sent command holds a stack timer
// until its completion, its Command Status or its time-out.
#include "hci/hci_core.h"

#include <cstring>
#include <mutex>
#include <semaphore>
#include <span>

#include "data/byte_io.h"
#include "data/global_ram.h"
#include "hci/hci_acl.h"
#include "hci/hci_cbk.h"
#include "hci/hci_conf.h"
#include "hci/hci_link.h"
#include "hci/hci_controller.h"
#include "hci/hci_local.h"
#include "hci/hci_remote.h"
#include "hci/hci_stream_to_struct.h"
#include "hci/hci_struct_to_stream.h"
#include "os/bt_log.h"
#include "os/bth_conf.h"
#include "os/btos.h"
#include "sched/stack_timer.h"

namespace le {

// Written under g_inst_mu by hcih_init and hcic_done. Its owner field is the HCI context, which is
// how hci_context and the handlers reach the controller, link and remote lists.
fsm_inst_t *hci_fsminst = nullptr;

// Second way to match an event to a sent command: when no sent node waits for the event's index
// itself, hci_command_find_by_ev_index looks for a sent command with the opcode in the first
// column. The second column is the host's own event index, as hci_dt_get_ev_index returns it, not
// the HCI event code.
const hci_evop_row_t g_hci_table_evop[7] = {
    {0x2019, 0x07}, {0x200D, 0x4A}, {0x2043, 0x41}, {0x2025, 0x48}, {0x2026, 0x49}, {0xFDB2, 0xB1}, {0xFDB1, 0xB0},
};

// Runs of the Supported_Commands mask (octet * 8 + bit), in bit order. A row
// with opcode 0xFFFF only ends the run before it where the run's reserved
// bits would otherwise take the opcode of a later command.
const hci_support_run_t hci_table_supportcmdgap[] = {
    {0, 0x0401},   {15, 0x0411},  {16, 0x0413},  {17, 0x0415},  {18, 0x0417},  {19, 0x0419},  {24, 0x041F},
    {33, 0x0801},  {34, 0x0803},  {39, 0x0809},  {40, 0x080B},  {46, 0x0C01},  {47, 0x0C03},  {48, 0x0C05},
    {49, 0x0C08},  {53, 0x0C0D},  {54, 0x0C11},  {85, 0x0C31},  {86, 0x0C33},  {87, 0x0C35},  {100, 0x0C42},
    {115, 0x1001}, {117, 0x1003}, {120, 0x1007}, {121, 0x1009}, {122, 0x1401}, {125, 0x1405}, {128, 0x1801},
    {131, 0x0428}, {134, 0xFFFF}, {136, 0x0C51}, {140, 0x0811}, {141, 0x0C55}, {151, 0x042B}, {157, 0x1804},
    {158, 0x0C5F}, {159, 0x0433}, {160, 0xFFFF}, {162, 0x0C60}, {163, 0x0434}, {164, 0x1408}, {165, 0xFFFF},
    {168, 0x0435}, {176, 0x0C61}, {181, 0x1409}, {184, 0x0C66}, {186, 0x100A}, {187, 0xFFFF}, {189, 0x1807},
    {192, 0x0C68}, {193, 0xFFFF}, {194, 0x0C69}, {199, 0xFFFF}, {200, 0x2001}, {204, 0x2005}, {231, 0xFFFF},
    {235, 0x043D}, {237, 0x100B}, {238, 0x0C6E}, {243, 0x140C}, {244, 0x0C73}, {245, 0x140D}, {246, 0x043F},
    {252, 0x0C74}, {257, 0x0445}, {258, 0x0C79}, {263, 0x180A}, {264, 0x0C7E}, {268, 0x2020}, {331, 0x100C},
    {332, 0x205F}, {361, 0x0C82}, {362, 0x100D}, {365, 0x0C83}, {366, 0x207C}, {367, 0x0C84}, {368, 0x207D},
};
const uint32_t hci_table_supportcmdgap_size = sizeof hci_table_supportcmdgap / sizeof hci_table_supportcmdgap[0];
static_assert(sizeof hci_table_supportcmdgap / sizeof hci_table_supportcmdgap[0] == 77, "77 runs");

namespace {

// Other threads meet hci_fsminst only under this lock: hcih_init sets it and
// the tear-down clears it (before the instance is freed) under it, and a post
// from another thread reads it and queues its event under it. So an event is
// either queued before the instance goes (its free hands the event to the
// fallback) or finds no instance. Recursive: a post's fallback may run at
// once on the poster's thread and post again.
std::recursive_mutex g_inst_mu;

// The last bit of the 512-bit mask. An opcode that has no run is looked up here, so it passes
// while the mask still holds its start value of ones, and afterwards depends on that bit of the
// controller's answer.
constexpr uint16_t kNoSupportBit = 511;
constexpr uint16_t kSupportBits = 512;
// An opcode is a 6-bit group above a 10-bit command number, so 0xFDB1 >> 10 gives 0x3F.
constexpr uint8_t kVendorOgf = 0x3F;
constexpr uint16_t kLinkAnyHandle = 0xFFFF;

// The time-out record of a sent command: it names the node whose timer
// carries it, so a time-out ends that command and no other of its opcode.
struct RtxRecord {
    uint8_t controller;
    uint16_t opcode;
    hci_command_node_t *node;
};

// A received event on its way to the scheduler.
struct RecvEventBlock {
    uint32_t tl_id;
    uint8_t *bytes;  // code, length, parameters
    uint32_t length;
};

bool is_vendor(uint16_t opcode) { return (opcode >> 10) == kVendorOgf; }

hci_context_t *context_of(fsm_inst_t *inst) {
    return inst != nullptr ? static_cast<hci_context_t *>(inst->owner) : nullptr;
}

// Releases the parameters with the node. A running timer must be deleted first, since its record
// points at this node.
void free_node(hci_command_node_t *node) {
    if (node == nullptr) return;
    mem_frees(node->params);
    list_node_free(node);
}

// A node that never reached a local record: 260 is dispatched with no local
// record, then node and parameters go.
void drop_removed_locally(hci_command_node_t *node) {
    hci_command_remove(nullptr, node, nullptr, 0, kHciRemovedLocally, kKeyCommandError);
}

// Builds the record a failed command reports: status, opcode and a copy of the parameters behind
// them, so the receiver can tell which request failed once the node is gone. length is the whole
// size, or 0 with a null result when memory runs out.
hci_command_error_t *new_error(const hci_command_node_t *node, uint16_t status, uint32_t &length) {
    const uint32_t plen = node->params != nullptr ? node->plen : 0;
    length = plen + sizeof(hci_command_error_t);
    auto *err = static_cast<hci_command_error_t *>(new0fun(length));
    if (err == nullptr) {
        length = 0;
        return nullptr;
    }
    err->status = status;
    err->opcode = node->opcode;
    if (plen > 0) std::memcpy(err->params, node->params, plen);
    return err;
}

// The parameter structure's bytes, as long as it is.
std::span<uint8_t> params_of(hci_command_node_t *node) {
    if (node->params == nullptr) return {};
    return std::span<uint8_t>(static_cast<uint8_t *>(node->params), node->plen);
}

// Bytes beyond the span read as clear bits, so a feature past the stored range counts as absent.
bool bit_set(std::span<const uint8_t> bytes, unsigned byte, unsigned bit) {
    return byte < bytes.size() && ((bytes[byte] >> bit) & 1u) != 0;
}

// A read past the end gives 0, the same as a stored 0, so a caller that must tell them apart
// checks the size first.
uint16_t u16_at(std::span<const uint8_t> p, size_t at) {
    runtime::ByteReader rd(p);
    uint16_t v = 0;
    if (!rd.skip(at) || !rd.u16le(v)) return 0;
    return v;
}

// A value that does not fit is left out whole, so a short structure is not half written.
void put_u16(std::span<uint8_t> p, size_t at, uint16_t v) {
    if (at + 2 > p.size()) return;
    runtime::ByteWriter w(p.subspan(at, 2));
    w.u16le(v);
}

uint16_t clamp16(uint16_t v, uint16_t lo, uint16_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Parameter bytes that carry keys: not dumped.
bool key_byte(uint16_t opcode, uint32_t param_index) {
    // Indexes count from the first parameter byte as sent. LE Enable Encryption has a 2-byte
    // handle, an 8-byte random number and a 2-byte diversifier first, so its 16-byte key lies at
    // 12 to 27. The resolving list command has 1 byte of address type and 6 of address before two
    // 16-byte keys, hence 7 to 38.
    switch (opcode) {
        case kOpLeEnableEncryption: return param_index >= 12 && param_index <= 27;
        case kOpLeLtkRequestReply: return param_index >= 2 && param_index <= 17;
        case kOpLeAddDeviceToResolvingList: return param_index >= 7 && param_index <= 38;
        case kOpLeEncrypt: return param_index <= 15;
        default: return false;
    }
}

void dump_packet(const uint8_t *packet, uint16_t plen, uint16_t opcode) {
    BT_LOGI("hci command encode send tl [len] %02x\n", unsigned(plen));
    // Four bytes stand before the parameters, the packet type, the opcode and the length, so
    // parameter n is byte n + 4 and the packet is plen + 4 long.
    for (uint32_t i = 0; i < uint32_t(plen) + 4; ++i) {
        if (i >= 4 && key_byte(opcode, i - 4)) {
            BT_LOGI("[HCI][H-->C] %s\n", "**");
        } else {
            BT_LOGI("[HCI][H-->C] %02x\n", unsigned(packet[i]));
        }
    }
}

// Single commands and queues entering the scheduler.
void hcic_commandl1_input(fsm_inst_t *inst, uint8_t, void *data) {
    auto *node = static_cast<hci_command_node_t *>(data);
    if (node == nullptr) return;
    // This handler is also its own fallback. A null inst means that no HCI instance took the
    // event; the node is then dropped as removed locally, so its owner still gets an answer.
    hci_local_t *local = inst != nullptr ? hci_local_find_by_id(node->controller) : nullptr;
    node->controller = 0;
    if (local == nullptr) {
        drop_removed_locally(node);
        return;
    }
    hci_command_send_core(local, node);
}

// Turns a posted queue into single commands and frees the queue block on the way out. The
// completion moves to the last node, so it stands for the end of the whole unit.
void hcic_commandl2_input(fsm_inst_t *inst, uint8_t, void *data) {
    auto *queue = static_cast<hci_command_queue_t *>(data);
    if (queue == nullptr) return;
    hci_local_t *local = inst != nullptr ? hci_local_find_by_id(queue->controller) : nullptr;
    if (local == nullptr) {
        auto *last = static_cast<hci_command_node_t *>(queue->nodes.last);
        if (last != nullptr && queue->done != nullptr) {
            // The last node is told through the queue's completion.
            last->done = queue->done;
        }
        while (auto *node = static_cast<hci_command_node_t *>(list_remove_head(&queue->nodes))) {
            if (node->done != nullptr) {
                // The completion is called here with 259 from a record on the stack, so it must
                // copy what it keeps. Clearing done stops hci_command_remove from calling it a
                // second time with 260.
                hci_command_error_t err{kHciQueueRefused, node->opcode};
                node->done(nullptr, queue->owner, &err, sizeof err);
                node->done = nullptr;
            }
            node->owner = queue->owner;
            drop_removed_locally(node);
        }
        btos_free(queue);
        return;
    }
    // An empty queue acts as a cancel request: the commands this owner still has in the list, sent
    // or unsent, end with the queue-refused status.
    if (queue->nodes.first == nullptr) {
        hci_command_remove_by_context(local, queue->owner, kHciQueueRefused);
        btos_free(queue);
        return;
    }
    while (auto *node = static_cast<hci_command_node_t *>(list_remove_head(&queue->nodes))) {
        node->owner = queue->owner;
        node->controller = 0;
        // An empty list after the removal marks the last node. This has to be settled before the
        // send, as hci_command_send_core may end and free the node at once.
        if (queue->nodes.first == nullptr) node->done = queue->done;
        hci_command_send_core(local, node);
    }
    btos_free(queue);
}

void hcic_commandl2_fallback(fsm_inst_t *, uint8_t event, void *data) { hcic_commandl2_input(nullptr, event, data); }

void hcic_tl_reg(fsm_inst_t *inst, uint8_t, void *data) {
    auto *local = static_cast<hci_local_t *>(data);
    if (local == nullptr) return;
    hci_context_t *ctx = context_of(inst);
    if (ctx == nullptr) {
        list_node_free(local);
        return;
    }
    // The transport is started before the record joins the controller list, so a refusal leaves
    // nothing to unlink. A transport without a startup function counts as accepted.
    const uint32_t refused =
        local->ops->startup != nullptr ? local->ops->startup(local->tl_id, ctx->receive, local, nullptr) : 0;
    if (refused != 0) {
        const uint32_t tl_id = local->tl_id;
        list_node_free(local);
        BT_LOGW("[HCI] transport %u refused its start-up, 0x%x\n", unsigned(tl_id), unsigned(refused));
        hci_local_changed_notify(nullptr, tl_id, kLocalRemoved);
        return;
    }
    // One credit lets the first command out before the controller has reported a count of its own;
    // Command Complete and Command Status replace both fields.
    local->credits = 1;
    local->credits_granted = 1;
    // Ones until the controller has answered, so the support check does not refuse the commands
    // that fetch the real mask and features.
    std::memset(local->sup_cmds, 0xFF, sizeof local->sup_cmds);
    std::memset(local->lmp_features, 0xFF, 16);
    if (local->tl_caps == 0) local->tl_caps = 6;
    local->max_adv_data_len = uint16_t(g_hci_max_adv_data_len);
    local->le_arbiter[9] = 1;
    local->le_arbiter[10] = 2;
    local->le_arbiter[11] = 1;
    list_add_tail(&ctx->locals, local);
    hci_local_changed_notify(local, local->tl_id, kLocalAdded);
}

// The transport id travels in the pointer itself, so data is not an address here and there is
// nothing to free.
void hcic_tl_un_reg(fsm_inst_t *inst, uint8_t, void *data) {
    const auto tl_id = uint32_t(reinterpret_cast<uintptr_t>(data));
    hci_context_t *ctx = context_of(inst);
    if (ctx == nullptr) return;
    bool found = false;
    // The search starts again from the head after a removal, so no link of a removed record is
    // followed.
    while (hci_local_t *local = hci_local_find_by_tlhdl(tl_id)) {
        found = true;
        local->ops = nullptr;  // unregistration does not shut the transport down
        hci_local_remove_one(local, false);
    }
    if (!found) hci_local_changed_notify(nullptr, tl_id, kLocalRemoved);
}

// Links, controllers, remote devices and callbacks go while hci_context can still find the
// context, and the context goes after them. Run with no instance it finds nothing to do, so a
// repeated hci_done changes nothing.
void hcic_done(fsm_inst_t *inst, uint8_t, void *) {
    fsm_inst_t *self = inst != nullptr ? inst : hci_fsminst;
    hci_context_t *ctx = context_of(self);
    if (ctx != nullptr) {
        hci_link_remove_all();
        list_remove_all(&ctx->links);
        hci_local_remove(nullptr);
        hci_remote_remove_all(ctx);
        hci_cbk_remove_all();
        btos_free(ctx->receive);
        btos_free(ctx);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(g_inst_mu);
        hci_fsminst = nullptr;
    }
    if (self != nullptr) {
        // The owner still points at the context freed above. Clearing it makes context_of return
        // null for code that runs while the instance is being freed.
        self->owner = nullptr;
        fsm_inst_free(self);
    }
}

// Applies the success hook of a completed command.
void success_hook(hci_local_t *local, const hci_command_node_t *node) {
    // Local flow control state changes here, after the controller has accepted the command, and
    // not when the command is queued. The values are read back from the node's parameter
    // structure.
    if (local == nullptr || g_config_hc2host_fc_enable == 0 || node->params == nullptr) return;
    auto p = std::span<const uint8_t>(static_cast<const uint8_t *>(node->params), node->plen);
    if (node->opcode == kOpSetControllerToHostFlowControl && !p.empty()) {
        if (p[0] & 1) {
            local->flags |= kLocalHostFlowControl;
        } else {
            local->flags &= ~kLocalHostFlowControl;
        }
    } else if (node->opcode == kOpHostBufferSize) {
        // {u16 ACL length; u8 SCO length; gap; u16 ACL packets; u16 SCO packets}
        runtime::ByteReader rd(p);
        uint16_t acl_len = 0;
        uint16_t acl_num = 0;
        if (rd.u16le(acl_len) && rd.skip(2) && rd.u16le(acl_num)) {
            local->host_acl_len = acl_len;
            local->host_acl_num = acl_num;
            local->host_acl_announced = acl_num;
        }
    }
}

// How long a command may still run after a good Command Status. Encryption gets its configured
// time-out plus the margin when its handle names a known link; with an unknown link the margin is
// left alone.
uint32_t status_period(hci_local_t *local, const hci_command_node_t *node) {
    switch (node->opcode) {
        case kOpLeEnableEncryption: {
            auto p = std::span<const uint8_t>(static_cast<const uint8_t *>(node->params),
                                              node->params != nullptr ? node->plen : 0);
            const bool linked = p.size() >= 2 && hci_link_find_by_hdl(local, u16_at(p, 0)) != nullptr;
            return linked ? g_hci_start_encryption_timeout + kHciAfterStatusExtraMs : kHciAfterStatusExtraMs;
        }
        case kOpLePeriodicAdvertisingCreateSync:
            return g_hci_periodic_advertising_create_sync_timeout + kHciAfterStatusExtraMs;
        case kOpLeCreateConnection: return kHciCreateConnectionMs;
        default: return kHciStatusTimeoutMs;
    }
}

// Starts the node's time-out, replacing the one that runs; its record goes
// with the timer, or is freed when no timer could be made.
void start_rtx(hci_command_node_t *node, uint32_t ms, const char *label) {
    auto *rec = static_cast<RtxRecord *>(new0fun(sizeof(RtxRecord)));
    if (rec != nullptr) {
        rec->opcode = node->opcode;
        rec->node = node;
    }
    // Serves both waits of a command: for the first answer, labelled HCICRTX, and for the
    // completing event after Command Status, labelled HCIERTX. The result must be stored, because
    // the call may return another timer than the one passed in.
    node->timer = timer_restart_lite(node->timer, hci_fsminst, ms, kHciTimerEvent, hcic_command_rtx, rec, label, 0);
    if (node->timer == nullptr) {
        BT_LOGE("[HCI] command 0x%x has no timer\n", unsigned(node->opcode));
        btos_free(rec);
    }
}

// The first sent command that pred accepts.
template <typename Pred>
hci_command_node_t *find_sent(hci_local_t *local, Pred pred) {
    if (local == nullptr) return nullptr;
    // The walk stops at pending, the border between sent and unsent commands. With pending null
    // the whole list has been sent.
    for (auto *n = static_cast<hci_command_node_t *>(local->commands.first); n != nullptr && n != local->pending;
         n = static_cast<hci_command_node_t *>(list_next(n))) {
        if (pred(n)) return n;
    }
    return nullptr;
}

// A time-out gives the lost command's credit back, never above the
// controller's last count. When no other sent command still waits for its
// first answer, no answer is left that could grant credits: one command may
// go, whatever the last grant was.
void give_back_timed_out(hci_local_t *local, const hci_command_node_t *timed_out) {
    hci_credit_give_back(local);
    // The timed-out node is still listed at this point, so it is left out by hand. Example: the
    // last grant was 0 and nothing else waits. Giving back adds nothing, as 0 is not below 0, and
    // credits is set to 1; otherwise nothing would start the queue again.
    const auto waits = [&](const hci_command_node_t *n) { return n != timed_out && n->status_seen == 0; };
    if (find_sent(local, waits) == nullptr && local->credits == 0) local->credits = 1;
}

void free_event_block(RecvEventBlock *b) {
    if (b == nullptr) return;
    btos_free(b->bytes);
    btos_free(b);
}

void hcic_recv_event_fallback(fsm_inst_t *, uint8_t, void *data) {
    free_event_block(static_cast<RecvEventBlock *>(data));
}

void free_rx_buf(fsm_inst_t *, uint8_t, void *data) { bth_hci_free(data); }

}  // namespace

hci_context_t *hci_context() { return context_of(hci_fsminst); }

// Hands data to handler on the scheduler, or straight to fallback with a null instance when there
// is none. The poster gives data up, and whichever function receives it must release it. A null
// fallback therefore suits data that needs no release, such as the id in hci_tl_un_reg.
void hci_post(fsm_handler_t handler, fsm_handler_t fallback, void *data, uint8_t event) {
    if (runtime::sched::on_scheduler_thread()) {
        // The thread that clears it: no lock needed to read it here.
        if (hci_fsminst != nullptr) {
            fsm_event_func_internal(hci_fsminst, handler, fallback, data, event);
            return;
        }
    } else {
        std::unique_lock<std::recursive_mutex> lock(g_inst_mu);
        if (hci_fsminst != nullptr) {
            fsm_event_func_external(hci_fsminst, handler, fallback, data, event);
            return;
        }
    }
    if (fallback != nullptr) fallback(nullptr, FSM_EVENT_NO_SCHEDULER, data);
}

// Runs step on the scheduler thread and returns when it has finished. On that thread itself step
// runs directly, because waiting there would block the thread that has to do the work. False means
// that step did not run.
bool hci_run_and_wait(void (*step)(void *arg), void *arg) {
    if (step == nullptr) return false;
    if (runtime::sched::on_scheduler_thread()) {
        if (hci_fsminst == nullptr) return false;
        step(arg);
        return true;
    }
    struct Job {
        void (*step)(void *);
        void *arg;
        std::binary_semaphore done{0};
        bool ran = false;
    } job{step, arg};
    // Handler and fallback alike: the step runs only as a handler, and the
    // caller is released either way.
    auto run = [](fsm_inst_t *inst, uint8_t, void *data) {
        auto *j = static_cast<Job *>(data);
        if (inst != nullptr) {
            j->step(j->arg);
            j->ran = true;
        }
        // Last use of the job: once released, the waiting caller may return, and the stack frame
        // that holds the job is gone. ran is written before this, so the caller reads its final
        // value.
        j->done.release();
    };
    hci_post(run, run, &job);
    job.done.acquire();
    return job.ran;
}

// ---- public entry points ----

void hcih_init(void) {
    // Both blocks are allocated before the lock is taken and before the instance exists, so a
    // shortage of memory leaves nothing half set up.
    auto *ctx = static_cast<hci_context_t *>(new0fun(sizeof(hci_context_t)));
    auto *recv = static_cast<hci_receive_block_t *>(new0fun(sizeof(hci_receive_block_t)));
    if (ctx == nullptr || recv == nullptr) {
        btos_free(ctx);
        btos_free(recv);
        BT_LOGE("[HCI] init failed, no memory for %u bytes\n", unsigned(sizeof(hci_context_t)));
        return;
    }
    recv->reserved = 0;
    recv->recv = hci_tl_recv_data_buff;
    ctx->receive = recv;
    std::memset(ctx->chan_class, 0xFF, sizeof ctx->chan_class);
    {
        std::lock_guard<std::recursive_mutex> lock(g_inst_mu);
        // An instance that already has another context keeps it: this call frees its own two
        // blocks and returns, so a repeated init leaves the running core as it was.
        if (hci_fsminst == nullptr) hci_fsminst = fsm_inst_new_(ctx);
        if (hci_fsminst == nullptr || (hci_fsminst->owner != nullptr && hci_fsminst->owner != ctx)) {
            btos_free(recv);
            btos_free(ctx);
            return;
        }
        hci_fsminst->owner = ctx;
    }
    hci_internal_cbk_reg();
}

void hci_tl_reg(uint32_t tl_id, const hci_tl_ops_t *ops) {
    if (ops == nullptr) return;
    // The record is made on the caller's thread and joins the controller list later, in
    // hcic_tl_reg. With no instance to take the event, the fallback frees it.
    auto *local = static_cast<hci_local_t *>(list_node_new_func(sizeof(hci_local_t)));
    if (local == nullptr) return;
    local->tl_id = tl_id;
    local->ops = ops;
    local->tl_caps = ops->get_type != nullptr ? ops->get_type(tl_id) : 0;
    local->max_adv_data_len = 31;
    hci_post(
        hcic_tl_reg, [](fsm_inst_t *, uint8_t, void *d) { list_node_free(d); }, local);
}

void hci_tl_un_reg(uint32_t tl_id) { hci_post(hcic_tl_un_reg, nullptr, reinterpret_cast<void *>(uintptr_t(tl_id))); }

// Takes over params even on failure. The word holds the opcode in its low 15 bits, the parameter
// length in bits 16 to 23 and an event index in the top byte: 0x00082001 is opcode 0x2001 with 8
// bytes. The index counts when kWordOwnEvent is set; a word without that flag waits for Command
// Complete.
hci_command_node_t *hci_command_create_node(void *params, void *owner, hci_command_word_t word) {
    auto *node = static_cast<hci_command_node_t *>(list_node_new_func(sizeof(hci_command_node_t)));
    if (node == nullptr) {
        mem_frees(params);
        return nullptr;
    }
    node->params = params;
    node->owner = owner;
    node->opcode = uint16_t(word & 0x7FFF);
    node->plen = uint8_t(word >> 16);
    node->ev_index = (word & kWordOwnEvent) ? uint8_t(word >> 24) : uint8_t(kEvCommandComplete);
    return node;
}

void hci_command_send_amp(void *owner, void *params, hci_command_word_t word, uint8_t controller) {
    hci_command_node_t *node = hci_command_create_node(params, owner, word);
    if (node == nullptr) return;
    node->controller = controller;
    hci_post(hcic_commandl1_input, hcic_commandl1_input, node);
}

void hci_cmd_send_func(void *owner, void *params, hci_command_word_t word) {
    hci_command_send_amp(owner, params, word, 0);
}

void hci_command_send_vendor(void *owner, void *params, uint16_t opcode, uint8_t ev_index, uint8_t plen,
                             uint8_t controller) {
    hci_command_node_t *node = hci_command_create_node(params, owner, uint32_t(opcode) | (uint32_t(plen) << 16));
    if (node == nullptr) return;
    node->opcode = opcode;  // all 16 bits: a vendor OGF does not fit the command word
    node->ev_index = ev_index;
    // With this flag the command skips the support check and hci_command_modify_before_send, so
    // its parameters are not adapted to the controller.
    node->flags |= kNodeSendAsGiven;
    node->controller = controller;
    hci_post(hcic_commandl1_input, hcic_commandl1_input, node);
}

hci_command_queue_t *hci_commandl2_new_queue(hci_command_done_t done, void *owner, uint8_t controller) {
    auto *queue = static_cast<hci_command_queue_t *>(new0fun(sizeof(hci_command_queue_t)));
    if (queue == nullptr) return nullptr;
    queue->done = done;
    queue->owner = owner;
    queue->controller = controller;
    return queue;
}

// The node starts without parameters. The caller attaches them afterwards, and must do so before
// hci_commandl2_send_queue gives the queue away.
hci_command_node_t *hci_commandl2_new_node(hci_command_queue_t *queue, hci_command_word_t word) {
    if (queue == nullptr) return nullptr;
    hci_command_node_t *node = hci_command_create_node(nullptr, queue->owner, word);
    if (node != nullptr) list_add_tail(&queue->nodes, node);
    return node;
}

void hci_commandl2_send_queue(hci_command_queue_t *queue) {
    if (queue == nullptr) return;
    hci_post(hcic_commandl2_input, hcic_commandl2_fallback, queue);
}

uint8_t hci_command_get_len(void *, hci_command_word_t word) { return uint8_t(word >> 16); }

// Returns a copy that belongs to the caller, or null when there is no instance, no controller or
// no memory. The call blocks until the scheduler thread has made the copy.
hci_local_info_t *hci_info_read_local(uint8_t controller) {
    // The record is read where it lives: unregistration frees it on the
    // scheduler thread.
    struct Read {
        uint8_t controller;
        hci_local_info_t *info;
    } read{controller, nullptr};
    hci_run_and_wait(
        [](void *arg) {
            auto *r = static_cast<Read *>(arg);
            const hci_local_t *local = hci_local_find_by_id(r->controller);
            if (local == nullptr) return;
            auto *info = static_cast<hci_local_info_t *>(new0fun(sizeof(hci_local_info_t)));
            if (info == nullptr) return;
            info->public_addr = local->public_addr;
            info->own_addr = local->own_addr;
            info->byte_counters[0] = local->byte_counters[0];
            info->byte_counters[1] = local->byte_counters[1];
            info->hci_version = local->hci_version;
            r->info = info;
        },
        &read);
    return read.info;
}

// Entry point for received packets, given to the transport in the receive block at start-up. It
// takes over buf whatever the packet turns out to be, and its result is 1 for dropped and accepted
// packets alike.
uint32_t hci_tl_recv_data_buff(uint32_t tl_id, ble_hci_rx_buf_t *buf) {
    if (buf == nullptr) return 1;
    if (buf->offset >= buf->length) {
        BT_LOGW("[HCI] received block dropped, offset %u of %u\n", unsigned(buf->offset), unsigned(buf->length));
        bth_hci_free(buf);
        return 1;
    }
    const uint8_t type = buf->data[buf->offset];
    if (g_global_hci_recv_data_print_enable == 1) {
        hci_tl_recv_data_buff_print(type, buf->data + buf->offset, uint32_t(buf->length - buf->offset));
    }
    ++buf->offset;
    // The type byte is behind offset now, so rest begins with the event code or the data header.
    // The event 0E 04 01 03 0C 00 has length byte 4 and needs 4 + 2 = 6 bytes; with only 5
    // received it is dropped.
    const std::span<const uint8_t> rest(buf->data + buf->offset, size_t(buf->length - buf->offset));
    switch (type) {
        case 0x04: {
            // Only whole events go on: the event's own length must fit.
            if (rest.size() < 2 || size_t(rest[1]) + 2 > rest.size()) {
                BT_LOGW("[HCI] received event dropped, %u bytes after the type byte\n", unsigned(rest.size()));
                break;
            }
            auto *block = static_cast<RecvEventBlock *>(btos_new(sizeof(RecvEventBlock)));
            auto *bytes = static_cast<uint8_t *>(btos_new(uint32_t(rest.size())));
            if (block == nullptr || bytes == nullptr) {
                btos_free(block);
                btos_free(bytes);
                break;
            }
            // Copied, because the receive buffer is freed at the end of this function while the
            // event still waits for the scheduler.
            std::memcpy(bytes, rest.data(), rest.size());
            *block = RecvEventBlock{tl_id, bytes, uint32_t(rest.size())};
            hci_post(hcic_tl_recv_event, hcic_recv_event_fallback, block);
            break;
        }
        case 0x02:
        case 0x03: {
            fsm_handler_t path = type == 0x02 ? bth_hci_recv_acl_data : hcic_tl_recv_sco_data;
            ble_hci_rx_buf_t *post = buf;
            // With the heap statistic on, the packet moves into a block from new0fun and the
            // receive buffer is freed below. Otherwise the buffer itself goes on, and buf is
            // cleared so that the final free does not release what the scheduler will read.
            if (g_bth_global_heap_statistic_enable == 1) {
                const uint32_t size = uint32_t(buf->length) + sizeof(ble_hci_rx_buf_t);
                post = static_cast<ble_hci_rx_buf_t *>(new0fun(size));
                if (post != nullptr) std::memcpy(post, buf, size);
            } else {
                buf = nullptr;  // handed on
            }
            if (post != nullptr) hci_post(path, free_rx_buf, post);
            break;
        }
        default: BT_LOGW("[HCI] received packet of type 0x%x dropped\n", unsigned(type)); break;
    }
    bth_hci_free(buf);
    return 1;
}

// Empties the core without ending it: the context, its receive block and the instance stay,
// whereas hci_done releases those too.
void hci_cleanup(void) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return;
    hci_link_remove_all();
    for (auto *local = static_cast<hci_local_t *>(ctx->locals.first); local != nullptr;
         local = static_cast<hci_local_t *>(list_next(local))) {
        hci_local_remove_one(local, true);
    }
    hci_remote_remove_all(ctx);
    list_remove_all(&ctx->links);
    list_remove_all(&ctx->remotes);
}

void hci_done(void) { hci_post(hcic_done, hcic_done, nullptr); }

// ---- on the scheduler thread ----

uint16_t hci_support_bit(uint16_t opcode) {
    // A run maps consecutive opcodes to consecutive bits and ends where the next run begins.
    // Reset, 0x0C03, fails the run at 46 because 46 + 2 is not below 47, then matches the run at
    // 47. 0x100B fails the run at 186, since the row at 187 ends it, and is found at bit 237.
    for (uint32_t i = 0; i < hci_table_supportcmdgap_size; ++i) {
        const hci_support_run_t &r = hci_table_supportcmdgap[i];
        const uint16_t next =
            i + 1 < hci_table_supportcmdgap_size ? hci_table_supportcmdgap[i + 1].first_bit : kSupportBits;
        if (opcode >= r.first_opcode && uint32_t(r.first_bit) + (opcode - r.first_opcode) < next) {
            return uint16_t(r.first_bit + (opcode - r.first_opcode));
        }
    }
    return kNoSupportBit;
}

// Read Local Supported Commands has to pass, as the mask is not known without it, and vendor
// opcodes have no run in the table. The bit number splits into byte and position: Reset at 47 is
// byte 5, bit 7.
bool hci_command_supported(const hci_local_t *local, uint16_t opcode) {
    if (opcode == kOpReadLocalSupportedCommands || is_vendor(opcode)) return true;
    const uint16_t bit = hci_support_bit(opcode);
    return ((local->sup_cmds[bit / 8] >> (bit % 8)) & 1u) != 0;
}

// Takes over the node and appends it to the list. The node may be gone on return: an unsupported
// command ends here with an error, and one that has no completing event is written and ended here.
void hci_command_send_core(hci_local_t *local, hci_command_node_t *node) {
    if (local == nullptr || node == nullptr) return;
    list_add_tail(&local->commands, node);
    if ((node->flags & kNodeSendAsGiven) == 0 && !hci_command_supported(local, node->opcode)) {
        BT_LOGW("[HCI] command 0x%x not supported by the controller\n", unsigned(node->opcode));
        hci_command_remove(local, node, nullptr, 0, kHciUnsupported, kKeyCommandError);
        return;
    }
    if (node->opcode == kOpHostNumberOfCompletedPackets ||
        (is_vendor(node->opcode) && node->ev_index == kNoEventIndex)) {
        // No answer is awaited for these commands, so they use no credit, start no timer and may
        // overtake commands that are still unsent.
        hci_command_encode_send_tl(local, node);
        hci_command_remove(local, node, nullptr, 0, 0, kKeyFlowControlWritten);
        return;
    }
    // A null pending meant that the rest of the list had been sent, so this node becomes the first
    // unsent one. Otherwise it waits behind the others and pending stays where it is.
    if (local->pending == nullptr) local->pending = node;
    hci_command_check_send(local);
}

void hci_cmd_send_internal_func(hci_local_t *local, void *params, void *owner, hci_command_word_t word) {
    hci_command_node_t *node = hci_command_create_node(params, owner, word);
    if (node == nullptr) return;
    if (local == nullptr) {
        drop_removed_locally(node);
        return;
    }
    hci_command_send_core(local, node);
}

// Writes a command past the list: no credit, no timer, no support check and no report of its
// outcome. Its Command Complete finds no node, unless the same opcode is also outstanding from the
// list, and then just updates the credits.
void hci_command_send_emergency(hci_local_t *local, void *params, hci_command_word_t word) {
    if (local == nullptr || local->ops == nullptr) {
        mem_frees(params);
        return;
    }
    hci_command_node_t *node = hci_command_create_node(params, nullptr, word);
    if (node == nullptr) return;
    hci_command_encode_send_tl(local, node);
    free_node(node);
}

// Tells why the first unsent command must wait: 1 for nothing to send or no credit, 2 for a sent
// command that would claim the same event, 3 for an outstanding Reset; 0 lets it go. For Command
// Complete the opcode must match as well, so two different reads may be outstanding together when
// there are credits for both.
uint8_t hci_command_check_block(hci_local_t *local) {
    hci_command_node_t *p = local->pending;
    if (p == nullptr || local->credits == 0) return 1;
    if (hci_command_find_by_ev_index(local, p->owner, p->ev_index, p->opcode) != nullptr) return 2;
    if (hci_command_find_by_op_code(local, kOpReset) != nullptr) return 3;
    return 0;
}

void hci_command_check_send(hci_local_t *local) {
    if (local == nullptr) return;
    while (hci_command_check_block(local) == 0) {
        hci_command_node_t *node = local->pending;
        // Moved on before the write, so the node already counts as sent when its answer or
        // time-out is looked up, and the next pass of the loop sees it as outstanding.
        local->pending = static_cast<hci_command_node_t *>(list_next(node));
        start_rtx(node, kHciCommandTimeoutMs, "HCICRTX");
        hci_command_encode_send_tl(local, node);
        // Spent even when the packet could not be encoded; the node's time-out then gives the
        // credit back.
        --local->credits;
    }
}

// Adapts the parameters to the controller's features. This happens at the moment of sending and
// not of queueing, so it can use feature answers that arrived while the command waited. Structures
// shorter than a case needs are left as they are.
void hci_command_modify_before_send(hci_local_t *local, hci_command_node_t *node) {
    if ((node->flags & kNodeSendAsGiven) != 0) return;
    std::span<uint8_t> p = params_of(node);
    const std::span<const uint8_t> lmp(local->lmp_features);
    const std::span<const uint8_t> lef(local->le_features);
    const bool le_2m = bit_set(lef, 1, 0);
    const bool le_coded = bit_set(lef, 1, 3);
    switch (node->opcode) {
        case kOpSetEventMask:
            if (p.size() >= 8) {
                // The caller's mask is discarded. A controller with LE support gets bits 4, 7, 11,
                // 15, 25, 47 and 61, the last being the LE Meta event; one without LE support gets
                // an empty mask.
                std::memset(p.data(), 0, 8);
                if (bit_set(lmp, 4, 6)) {
                    p[0] |= 0x90;
                    p[1] |= 0x88;
                    p[3] |= 0x02;
                    p[5] |= 0x80;
                    p[7] |= 0x20;
                }
            }
            break;
        case kOpSetEventMaskPage2:
            // Bit 23 stays when either of the two feature bits is present and is cleared when both
            // are missing.
            if (p.size() >= 3 && !bit_set(lmp, 17, 1) && !bit_set(lef, 0, 4)) p[2] &= uint8_t(~0x80);
            break;
        case kOpDisconnect:
            if (p.size() >= 2 && u16_at(p, 0) == kLinkAnyHandle) {
                // The first link that has a handle; without one the
                // command goes as it is.
                hci_context_t *ctx = hci_context();
                for (auto *l = ctx != nullptr ? static_cast<hci_acl_link_t *>(ctx->links.first) : nullptr;
                     l != nullptr; l = static_cast<hci_acl_link_t *>(list_next(l))) {
                    if (!hci_link_has_handle(l)) continue;
                    put_u16(p, 0, l->handle);
                    break;
                }
            }
            break;
        case kOpLeSetEventMask:
            // 0x08 in the second byte is bit 11, PHY update complete, which matters once the
            // controller has a PHY besides 1M. The default queued mask BF 11 02 then leaves as BF
            // 19 02.
            if (p.size() >= 2 && (le_2m || le_coded)) p[1] |= 0x08;
            break;
        case kOpLeSetAdvertisingData:
            // {u8 length; 31 bytes of AD structures}
            if (p.size() >= 4 && p[0] >= 3 && p[1] >= 2 && p[2] == 0x01) {
                uint8_t flags = p[3];
                // Reached when the data begins with a Flags structure, type 1. Flag 0x04 says that
                // BR/EDR is not supported and follows the controller's own feature bit: 0x06 goes
                // out as 0x02 from a controller that has BR/EDR and lacks simultaneous operation.
                flags = bit_set(lmp, 4, 5) ? uint8_t(flags | 0x04) : uint8_t(flags & ~0x04);
                flags = bit_set(lmp, 6, 1) ? uint8_t(flags | 0x18) : uint8_t(flags & ~0x18);
                p[3] = flags;
            }
            break;
        case kOpLeSetDataLength:
        case kOpLeWriteSuggestedDefaultDataLength: {
            // LE Set Data Length: {u16 handle; u16 octets; u16 time}
            const size_t at = node->opcode == kOpLeSetDataLength ? 2 : 0;
            if (p.size() < at + 4) break;
            uint16_t octets = u16_at(p, at);
            uint16_t time = u16_at(p, at + 2);
            // Without data length extension the queued 251 octets and 2120 microseconds leave as
            // 27 and 328, where 328 is (27 + 14) * 8 at 1 Mbit/s. The coded PHY is slower, so its
            // time limits are larger. Octets have a lower bound as well; the time is limited from
            // above only.
            if (bit_set(lef, 0, 5)) {
                octets = clamp16(octets, 27, 251);
                if (time > (le_coded ? 17040 : 2120)) time = le_coded ? 17040 : 2120;
            } else {
                octets = 27;
                if (time > (le_coded ? 2704 : 328)) time = le_coded ? 2704 : 328;
            }
            put_u16(p, at, octets);
            put_u16(p, at + 2, time);
            break;
        }
        case kOpLeSetDefaultPhy:
        case kOpLeSetPhy: {
            // Default PHY: {all; tx; rx}; Set PHY: {u16 handle; all; tx; rx; u16 options}
            const size_t at = node->opcode == kOpLeSetPhy ? 3 : 1;
            if (p.size() < at + 2) break;
            // 0x02 and 0x04 ask for the 2M and the coded PHY. The queued preference 3, 7, 7
            // becomes 3, 1, 1 on a controller with neither, as the first byte is left alone.
            for (size_t i = at; i < at + 2; ++i) {
                if (!le_2m) p[i] &= uint8_t(~0x02);
                if (!le_coded) p[i] &= uint8_t(~0x04);
            }
            if (node->opcode == kOpLeSetPhy && !le_coded) put_u16(p, 6, 0);  // options behind a gap
            break;
        }
        default: break;
    }
}

void hci_command_encode_send_tl(hci_local_t *local, hci_command_node_t *node) {
    hci_command_modify_before_send(local, node);
    uint8_t *packet = nullptr;
    const uint16_t plen = hci_struct_to_stream(node, &packet);
    if (packet == nullptr) {
        // Not written: the command stays outstanding and its timer ends it.
        BT_LOGE("[HCI] command 0x%x not encoded, not sent\n", unsigned(node->opcode));
        return;
    }
    if (g_config_hci_log_enable != 0) dump_packet(packet, plen, node->opcode);
    // The packet is freed right after this call, so the transport has to be done with it, or hold
    // a copy, when send returns.
    hci_tl_send_data(local, packet, uint32_t(plen) + 4, nullptr);
    mem_frees(packet);
}

// Ends a command whatever the cause: unlink it, stop its timer, report to its owner, let the next
// commands go, settle the completion, free the node. It takes over data; on failure data is freed
// and an error record is reported in its place. The caller must not use the node afterwards.
void hci_command_remove(hci_local_t *local, hci_command_node_t *node, void *data, uint32_t length, uint16_t status,
                        uint8_t key) {
    if (node == nullptr) {
        mem_frees(data);
        return;
    }
    if (local != nullptr) {
        // pending has to step past the node before the unlinking, while the node's next link is
        // still valid.
        if (node == local->pending) local->pending = static_cast<hci_command_node_t *>(list_next(node));
        list_remove_at(&local->commands, node);
    }
    if (node->timer != nullptr) {
        // The time-out handler frees its own record after this function returns, so on that path
        // the record is left alone. On the other paths nobody else will free it.
        void *rtx = timer_del_lite(node->timer);
        if (status != kHciTimeout) btos_free(rtx);
        node->timer = nullptr;
    }
    // A connection-exists status that comes with a record is turned into a success, so the owner
    // receives that record and not an error.
    if (status == 0 || (status == kHciConnectionExists && data != nullptr)) {
        status = 0;
        // Noted before the completion is settled below, so a failure of the start's last command
        // is already in init_error when done is called.
        hci_controller_note_end(local, node, status, length);
        success_hook(local, node);
    } else {
        hci_controller_note_end(local, node, status, 0);
        mem_frees(data);
        data = new_error(node, status, length);
        if (data == nullptr) BT_LOGE("[GAP]hci command error new memcpy failed, len=%d\n", int(node->plen));
        key = kKeyCommandError;
    }
    hci_cbk(local, node->owner, data, length, (uint32_t(node->opcode) << 16) | key);
    // The ended command no longer blocks the queue, so the next ones may go. A local removal sends
    // nothing more, as its controller is on the way out.
    if (local != nullptr && status != kHciRemovedLocally) hci_command_check_send(local);
    if (node->done != nullptr) {
        // The completion stands for the owner's whole run of commands. While another of them is
        // listed, that one inherits it together with the initialisation mark, so done waits until
        // the owner has no command left in the list.
        hci_command_node_t *heir = local != nullptr ? hci_command_find_by_context(local, node->owner) : nullptr;
        if (heir != nullptr) {
            heir->done = node->done;
            heir->flags |= uint8_t(node->flags & kNodeInitQueue);
        } else {
            uint32_t n = 0;
            hci_command_error_t *err = nullptr;
            if ((node->flags & kNodeInitQueue) != 0 && local != nullptr && local->init_error != nullptr) {
                // The start fails with its first required failure.
                err = local->init_error;
                n = local->init_error_len;
                // Taken out of the controller's record before done runs. Left in place, it would
                // keep hci_controller_note_end from noting the first failure of a later start.
                local->init_error = nullptr;
                local->init_error_len = 0;
            } else {
                // Nothing noted: the start succeeded.
                err = new_error(node, (node->flags & kNodeInitQueue) != 0 ? 0 : status, n);
            }
            // The record is freed right after the call, so done must copy what it keeps. When no
            // record could be allocated it receives null with length 0.
            node->done(nullptr, node->owner, err, n);
            btos_free(err);
        }
    }
    free_node(node);
}

hci_command_error_t *hci_command_error_new(const hci_command_node_t *node, uint16_t status, uint32_t &length) {
    return new_error(node, status, length);
}

void hci_cmd_rmv_err_func(hci_local_t *local, hci_command_node_t *node, uint16_t status) {
    hci_command_remove(local, node, nullptr, 0, status, kKeyCommandError);
}

// Ends what one owner has outstanding or unsent, in queue order and with the same status. A null
// owner matches the commands that were sent without an owner.
void hci_command_remove_by_context(hci_local_t *local, void *owner, uint16_t status) {
    if (local == nullptr) return;
    // The owner's commands leave the queue first, so no completion's send
    // loop writes one of them.
    list_t owned{};
    for (auto *node = static_cast<hci_command_node_t *>(local->commands.first); node != nullptr;) {
        auto *next = static_cast<hci_command_node_t *>(list_next(node));
        if (node->owner == owner) {
            // The following node may belong to the same owner; pending then moves on again when
            // the loop gets there, so it ends at a node that stays or at null.
            if (node == local->pending) local->pending = next;
            list_remove_at(&local->commands, node);
            list_add_tail(&owned, node);
        }
        node = next;
    }
    while (auto *node = static_cast<hci_command_node_t *>(list_remove_head(&owned))) {
        hci_command_remove(local, node, nullptr, 0, status, kKeyCommandError);
    }
}

// Covers the sent commands. An unsent one of the same opcode is passed by, since no answer can
// belong to it yet.
hci_command_node_t *hci_command_find_by_op_code(hci_local_t *local, uint16_t opcode) {
    if (local == nullptr) return nullptr;
    for (auto *node = static_cast<hci_command_node_t *>(local->commands.first);
         node != nullptr && node != local->pending; node = static_cast<hci_command_node_t *>(list_next(node))) {
        if (node->opcode == opcode) return node;
    }
    return nullptr;
}

// Unlike the search by opcode this one covers unsent commands too, so a completion can pass to a
// command that has yet to go out.
hci_command_node_t *hci_command_find_by_context(hci_local_t *local, void *owner) {
    if (local == nullptr) return nullptr;
    for (auto *node = static_cast<hci_command_node_t *>(local->commands.first); node != nullptr;
         node = static_cast<hci_command_node_t *>(list_next(node))) {
        if (node->owner == owner) return node;
    }
    return nullptr;
}

// Finds the sent command an event belongs to; the oldest match wins. A null key fits any owner.
// Otherwise the key must be the owner or, for Disconnect, the link its handle names. Command
// Complete needs a matching opcode as well, so with opcode 0 the first walk finds none for that
// index.
hci_command_node_t *hci_command_find_by_ev_index(hci_local_t *local, void *key, uint8_t index, uint16_t opcode) {
    if (local == nullptr) return nullptr;
    for (auto *node = static_cast<hci_command_node_t *>(local->commands.first);
         node != nullptr && node != local->pending; node = static_cast<hci_command_node_t *>(list_next(node))) {
        if (node->ev_index != index) continue;
        bool keyed = key == nullptr || key == node->owner;
        if (!keyed && node->opcode == kOpDisconnect) {
            // A Disconnect may have been sent by an owner other than the link, while its event is
            // looked up with the link as key.
            keyed = key == hci_link_find_by_hdl(local, u16_at(params_of(node), 0));
        }
        if (!keyed) continue;
        if (index == kEvCommandComplete) {
            if (opcode != 0 && opcode == node->opcode) return node;
            continue;
        }
        return node;
    }
    // Commands in the table are matched by opcode alone, whatever their owner and the index they
    // were created with. A sent 0x200D therefore answers to index 0x4A, and also holds back a
    // pending command that waits for that index.
    for (const hci_evop_row_t &row : g_hci_table_evop) {
        if (row.ev_index != index) continue;
        hci_command_node_t *node = hci_command_find_by_op_code(local, row.opcode);
        if (node != nullptr) return node;
    }
    return nullptr;
}

// The result is 1 when there is no transport to write to, as after unregistration has cleared ops;
// otherwise it is the transport's own result.
uint32_t hci_tl_send_data(hci_local_t *local, uint8_t *packet, uint32_t length, void *extra) {
    if (local == nullptr || local->ops == nullptr || local->ops->send == nullptr) return 1;
    return local->ops->send(local->tl_id, packet, length, extra);
}

// The id is ignored and the first controller in the list is returned, so a stored id and a plain 0
// lead to the same record.
hci_local_t *hci_local_find_by_id(uint8_t) {
    hci_context_t *ctx = hci_context();
    return ctx != nullptr ? static_cast<hci_local_t *>(ctx->locals.first) : nullptr;
}

hci_local_t *hci_local_find_by_tlhdl(uint32_t tl_id) {
    hci_context_t *ctx = hci_context();
    if (ctx == nullptr) return nullptr;
    for (auto *local = static_cast<hci_local_t *>(ctx->locals.first); local != nullptr;
         local = static_cast<hci_local_t *>(list_next(local))) {
        if (local->tl_id == tl_id) return local;
    }
    return nullptr;
}

void hci_credit_give_back(hci_local_t *local) {
    // Capped at the last grant: with a grant of 1, a count of 0 becomes 1 and a count of 1 stays.
    if (local != nullptr && local->credits < local->credits_granted) ++local->credits;
}

void hcic_command_rtx(fsm_inst_t *inst, uint8_t, void *data) {
    auto *rec = static_cast<RtxRecord *>(data);
    if (inst != nullptr && rec != nullptr) {
        hci_local_t *local = hci_local_find_by_id(rec->controller);
        // A command's timer goes with its completion, so a time-out that
        // runs finds its node still sent, and the node's timer is this one.
        hci_command_node_t *node = find_sent(local, [&](const hci_command_node_t *n) { return n == rec->node; });
        if (node != nullptr) {
            BT_LOGE("[TIMEOUT] OPCODE=0x%x\n", unsigned(rec->opcode));
            // Comes before the removal, because the removal runs the send loop, which needs this
            // credit to let the next command out.
            give_back_timed_out(local, node);
            // Deletes the node's timer, once; its record is this one, freed here.
            hci_command_remove(local, node, nullptr, 0, kHciTimeout, kKeyCommandError);
        }
    }
    btos_free(rec);
}

void hci_ev_command_status(hci_local_t *local, void *data, uint32_t length) {
    // {u8 status; u8 credits; u16 opcode}
    runtime::ByteReader rd(std::span<const uint8_t>(static_cast<const uint8_t *>(data), length));
    uint8_t status = 0;
    uint8_t credits = 0;
    uint16_t opcode = 0;
    if (local == nullptr || !rd.u8(status) || !rd.u8(credits) || !rd.u16le(opcode)) {
        BT_LOGW("[HCI] command status too short, len %u\n", unsigned(length));
        return;
    }
    // The controller's count replaces the local one and is not added to it: with 0 left and a
    // report of 2, two commands may go. The second field keeps the count as the ceiling for
    // credits given back.
    local->credits = credits;
    local->credits_granted = credits;
    hci_command_node_t *node = nullptr;
    // Commands that have had their status are passed by, so with two sent commands of one opcode
    // the second status reaches the second command. A status for an opcode that is not outstanding
    // changes the credits and goes on to the send loop.
    for (auto *n = static_cast<hci_command_node_t *>(local->commands.first); n != nullptr && n != local->pending;
         n = static_cast<hci_command_node_t *>(list_next(n))) {
        if (n->opcode == opcode && n->status_seen == 0) {
            node = n;
            break;
        }
    }
    if (node != nullptr) {
        if (status != 0) {
            hci_command_remove(local, node, nullptr, 0, status, kKeyCommandError);
            return;  // the removal ran the send loop
        }
        // Accepted but not finished: the command stays listed for its completing event, under a
        // new period. From here on give_back_timed_out no longer counts it as waiting for a first
        // answer.
        node->status_seen = 1;
        start_rtx(node, status_period(local, node), "HCIERTX");
    }
    hci_command_check_send(local);
}

// Gives a running encryption start on this link its full period again. It applies once the command
// has had its status; before that the timer for the first answer is left alone.
void hci_command_restart_enc_timer(hci_local_t *local, uint16_t handle) {
    if (local == nullptr) return;
    for (auto *n = static_cast<hci_command_node_t *>(local->commands.first); n != nullptr && n != local->pending;
         n = static_cast<hci_command_node_t *>(list_next(n))) {
        if (n->opcode != kOpLeEnableEncryption || n->status_seen == 0 || n->params == nullptr || n->plen < 2) continue;
        if (u16_at(std::span<const uint8_t>(static_cast<const uint8_t *>(n->params), n->plen), 0) != handle) continue;
        start_rtx(n, status_period(local, n), "HCIERTX");
        return;
    }
}

void hci_ev_command_complete(hci_local_t *local, void *data, uint32_t length) {
    // {u8 credits; gap; u16 opcode at 2; u8 M at 4; M return parameters}
    const std::span<const uint8_t> rec(static_cast<const uint8_t *>(data), length);
    runtime::ByteReader rd(rec);
    uint8_t credits = 0;
    uint16_t opcode = 0;
    uint8_t m = 0;
    if (local == nullptr || !rd.u8(credits) || !rd.skip(1) || !rd.u16le(opcode) || !rd.u8(m)) {
        BT_LOGW("[HCI] command complete too short, len %u\n", unsigned(length));
        return;
    }
    local->credits = credits;
    local->credits_granted = credits;
    hci_command_node_t *node = hci_command_find_by_op_code(local, opcode);
    if (node == nullptr) {
        // The credits are stored already, so an answer to a command that is no longer listed can
        // still let the next one go.
        hci_command_check_send(local);
        return;
    }
    uint8_t first = 0;
    // An answer without parameters leaves a standard command with status 30. For a vendor command
    // the first byte is not taken as a status: it ends as a success, with whatever record the
    // conversion made.
    const bool has_params = m > 0 && rd.u8(first);
    uint16_t status = has_params ? first : uint16_t(kHciNoReturnParameters);
    if (is_vendor(opcode)) status = 0;
    void *result = nullptr;
    uint16_t n = 0;
    if (has_params) n = runtime::hci::cmd_complete_to_struct(rec, &result);
    // A success that lacks the values its layout needs gives no record: it
    // ends as an answer without return parameters, not as a success without
    // data.
    if (status == 0 && has_params && result == nullptr) status = kHciNoReturnParameters;
    hci_command_remove(local, node, result, result != nullptr ? n : 0, status, kKeyCommandComplete);
}

// Sorts a received event: private indexes go to the hook as raw bytes, the others are converted to
// a record. That record either ends the sent command that waited for the event or goes to hci_cbk.
// The block and its bytes are freed here on each path.
void hcic_tl_recv_event(fsm_inst_t *inst, uint8_t, void *data) {
    auto *block = static_cast<RecvEventBlock *>(data);
    if (block == nullptr) return;
    if (inst == nullptr || block->length < 2) {
        free_event_block(block);
        return;
    }
    const std::span<const uint8_t> ev(block->bytes, block->length);
    const uint8_t index = hci_dt_get_ev_index(ev[0]);
    if (index >= kEvFirstPrivate) {
        if (!hci_private_event_hook(block->bytes, block->length)) {
            BT_LOGI("[HCI] event 0x%x dropped\n", unsigned(ev[0]));
        }
        free_event_block(block);
        return;
    }
    void *record = nullptr;
    const uint16_t n = runtime::hci::stream_to_struct(index, ev, &record);
    // The record is a block of its own, so the received bytes can go now. ev points into them and
    // must not be used below this line.
    free_event_block(block);
    if (record == nullptr || n == 0) {
        mem_frees(record);
        return;
    }
    hci_local_t *local = hci_local_find_by_id(0);
    const std::span<const uint8_t> r(static_cast<const uint8_t *>(record), n);
    void *key = nullptr;
    if (index == kEvDisconnectionComplete || index == kEvEncryptionChange) {
        // In this record the handle is at offset 2, behind the status and a gap byte. The link it
        // names becomes the key, so that of several commands waiting for this index the one of
        // that link is ended. Role change has an address right behind the status instead.
        key = r.size() >= 4 ? hci_link_find_by_hdl(local, u16_at(r, 2)) : nullptr;
    } else if (index == kEvRoleChange) {
        key = r.size() >= 7 ? hci_acl_link_find_by_bredr_addr(local, r.data() + 1) : nullptr;
    }
    hci_command_node_t *node = hci_command_find_by_ev_index(local, key, index, 0);
    if (node != nullptr) {
        // A vendor event ends its command without a Command Complete and its credit count, so the
        // credit the command spent is returned here.
        if (index == kEvVendor) hci_credit_give_back(local);
        // The record holds at least one byte here, and its first byte is the status. The two
        // indexes named are the exception: they end their command as a success whatever that byte
        // is.
        const uint16_t status = (index == kEvIndex47 || index == kEvVendor) ? 0 : r[0];
        hci_command_remove(local, node, record, n, status, index);
        return;
    }
    // No sent command waited for this event, so it is passed on without an owner.
    hci_cbk(local, nullptr, record, n, index);
}

// ---- accessors kept for extensions ----

hci_command_node_t *hci_get_pend_command_core(void) {
    hci_local_t *local = hci_local_find_by_id(0);
    return local != nullptr ? local->pending : nullptr;
}
// Gives the address of the field inside the controller's record. A write through it moves the
// border between sent and unsent commands, and the pointer is good for as long as the controller
// stays registered.
hci_command_node_t **hci_get_p_pend_command_core(void) {
    hci_local_t *local = hci_local_find_by_id(0);
    return local != nullptr ? &local->pending : nullptr;
}
list_t *hci_get_command_list_core(void) {
    hci_local_t *local = hci_local_find_by_id(0);
    return local != nullptr ? &local->commands : nullptr;
}
hci_command_node_t *hci_get_command_list_head_core(void) {
    hci_local_t *local = hci_local_find_by_id(0);
    return local != nullptr ? static_cast<hci_command_node_t *>(local->commands.first) : nullptr;
}
// Points at the live credit count, so a write changes how many commands the send loop may let out.
uint8_t *hci_get_command_number_core(void) {
    hci_local_t *local = hci_local_find_by_id(0);
    return local != nullptr ? &local->credits : nullptr;
}
uint32_t hci_data_send_core(uint8_t *packet, uint32_t length, void *extra) {
    return hci_tl_send_data(hci_local_find_by_id(0), packet, length, extra);
}
void hci_data_mp_add_core(uint32_t n) {
    hci_local_t *local = hci_local_find_by_id(0);
    if (local != nullptr) local->byte_counters[0] += n;
}
void hci_link_send_num_increase_core(uint16_t handle) { hci_link_send_num_increase(hci_local_find_by_id(0), handle); }
// The result is a heap block of two words that passes to the caller, or null when there is no
// memory.
void *pack_hci_par(uint32_t a, uint32_t b) {
    auto *p = static_cast<uint32_t *>(btos_new(2 * sizeof(uint32_t)));
    if (p != nullptr) {
        p[0] = a;
        p[1] = b;
    }
    return p;
}

}  // namespace le
