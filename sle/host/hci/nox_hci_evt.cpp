// HCI event decoding: a received event completes a written command or is
// offered to every registered event table; the HCI layer's own table handles
// Command Status, command errors, completed packets and the DFR report.
#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <span>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "data/byte_io.h"
#include "hci/nox_hci.h"
#include "hci/nox_hci_data.h"
#include "hci/nox_hci_events.h"
#include "os/osal_lock.h"

namespace {

struct TableNode {
    const nox_hci_evt_cbk_t *rows;  // null: removed while a walk was under way, freed when it ends
    uint32_t count;
    uint8_t mode;  // 1: handler(params); 2: handler(nox_hci_evt_arg_t *)
};

// Only the scheduler thread touches it; other threads post their changes.
list_t g_nox_hci_internal_evcbk;
std::atomic<const nox_hci_upper_t *> g_upper{nullptr};

const nox_adapter_recv_t kRecv = {hci_tl_nox_recv_event_proc, hci_tl_nox_recv_acb_data_proc,
                                  hci_tl_nox_recv_icb_data_proc, nox_hci_rx_mark};

// Counts a disconnection as handled when the event proc ends, whatever way
// it ends: after every table has seen it, so a sender that still finds the
// connection's upper links also still sees the connection's generation.
class ConnEndCount {
 public:
    explicit ConnEndCount(const nox_hci_evt_block_t *block) {
        if (block != nullptr && block->data != nullptr && block->end >= block->data)
            ended_ = nox_hci_disconnection_of(block->data, size_t(block->end - block->data), &handle_) != 0;
    }
    ~ConnEndCount() {
        if (ended_) nox_hci_conn_ended(handle_);
    }
    ConnEndCount(const ConnEndCount &) = delete;
    ConnEndCount &operator=(const ConnEndCount &) = delete;

 private:
    bool ended_ = false;
    uint16_t handle_ = 0;
};

// Walks of the table list under way (a handler may complete a command, whose
// result walks the list again). A handler may also remove a table, the HCI
// layer's own one included when it runs the stack's cleanup: while a walk is
// under way a removed node is only emptied, and the outermost walk frees it.
uint32_t g_walk_depth;

void sweep_removed_tables() {
    void *n = g_nox_hci_internal_evcbk.first;
    while (n != nullptr) {
        void *next = list_next(n);
        if (static_cast<TableNode *>(n)->rows == nullptr) {
            list_remove_at(&g_nox_hci_internal_evcbk, n);
            list_node_free(n);
        }
        n = next;
    }
}

const nox_hci_evt_cbk_t g_nox_hci_evcbk[] = {
    {NOX_HCI_OPCODE_ERROR, nox_hci_ev_command_error},
    {NOX_EVT_COMMAND_STATUS, nox_hci_ev_command_status},
    {NOX_EVT_COMPLETED_PACKETS, nox_hci_ev_number_of_completed_packets},
    {NOX_EVT_DFR_REPORT, nox_hci_ev_dfr_handle},
};

using sle::hci::min_params;

// The shortest parameter block of every event code the host decodes: what
// its decoder reads (nox_hci_events.h). A shorter event is dropped before it
// can complete a command, so the command ends by its own time-out instead
// of by an answer no handler can read.
struct MinLen {
    uint16_t code;
    uint16_t len;
};
constexpr MinLen kMinLen[] = {
    {NOX_EVT_COMMAND_STATUS, min_params<sle::hci::CommandHead>()},
    {NOX_EVT_COMMAND_COMPLETE, min_params<sle::hci::CommandHead>()},
    {NOX_EVT_DATA_LEN_CHANGE, min_params<sle::hci::DataLenChange>()},
    {NOX_EVT_ADV_TERMINATED, min_params<sle::hci::AdvTerminated>()},
    {NOX_EVT_DISCONNECTION, min_params<sle::hci::Disconnection>()},
    {NOX_EVT_UPDATE_REQUEST, min_params<sle::hci::UpdateRequest>()},
    {NOX_EVT_COMPLETED_PACKETS, min_params<sle::hci::CompletedPackets>()},
    {NOX_EVT_ENCRYPT_PARAM_REQ, min_params<sle::hci::EncryptParamReq>()},
    {NOX_EVT_ENCRYPTION_CHANGE, min_params<sle::hci::EncryptionChange>()},
    {NOX_EVT_LOW_LATENCY, min_params<sle::hci::LowLatency>()},
    {NOX_EVT_CONTROLLER_DATA, min_params<sle::hci::ControllerData>()},
    {NOX_EVT_IQ_REPORT, min_params<sle::hci::IqReport>()},
    {NOX_EVT_GLP_REPORT, min_params<sle::hci::GlpReport>()},
    {NOX_EVT_CONNECTION, min_params<sle::hci::Connection>()},
    {NOX_EVT_REMOTE_FEATURES, min_params<sle::hci::RemoteFeatures>()},
    {NOX_EVT_REMOTE_VERSION, min_params<sle::hci::RemoteVersion>()},
    {NOX_EVT_SET_PHY, min_params<sle::hci::SetPhy>()},
    {NOX_EVT_CONNECTION_UPDATE, min_params<sle::hci::ConnectionUpdate>()},
    {NOX_EVT_ADV_REPORT, min_params<sle::hci::AdvReport>()},
    {NOX_EVT_ACB_EVT_PARAM, min_params<sle::hci::AcbEvtParam>()},
    {NOX_EVT_DFR_REPORT, min_params<sle::hci::DfrReport>()},
};

// Return values a successful Command Complete must carry for the commands
// whose answer an event-table row decodes (they want no confirmation, so a
// short answer would otherwise end them unheard).
constexpr MinLen kMinReturn[] = {
    {NOX_OP_READ_REMOTE_RSSI, min_params<sle::hci::RssiReturn>()},
};

// The rows of the own table are called with the parameters only (mode 1):
// events reach them at or above their minimum length (checked on receipt),
// the error record is always whole, so each decodes its minimum.
template <class Ev>
bool decode_own(const void *params, Ev &ev) {
    if (params == nullptr) return false;
    return sle::hci::decode_params({static_cast<const uint8_t *>(params), min_params<Ev>()}, ev);
}

uint16_t min_return(uint16_t opcode) {
    for (const MinLen &m : kMinReturn) {
        if (m.code == opcode) return m.len;
    }
    return 0;
}

// A received event block and the bytes it points to, owned together.
struct BlockDeleter {
    void operator()(nox_hci_evt_block_t *b) const {
        btos_free(b->data);
        btos_free(b);
    }
};
using BlockPtr = std::unique_ptr<nox_hci_evt_block_t, BlockDeleter>;

void traverse(uintptr_t arg, void *params, uint16_t length, uint32_t op_ev) {
    if (params == nullptr) {
        BT_LOGI("[HCI]nox hci cbk traverse op_ev:0x%x arg null\n", unsigned(op_ev & 0xFFFF));
        return;
    }
    ++g_walk_depth;
    for (void *n = g_nox_hci_internal_evcbk.first; n != nullptr; n = list_next(n)) {
        const auto *t = static_cast<const TableNode *>(n);
        for (uint32_t i = 0; t->rows != nullptr && i < t->count; ++i) {
            if (uint16_t(t->rows[i].op_ev) != uint16_t(op_ev)) continue;
            if (t->rows[i].handler != nullptr) {
                if (t->mode == 1) {
                    t->rows[i].handler(params);
                } else {
                    nox_hci_evt_arg_t rec{op_ev, uintptr_t(length) << 16, params, arg};
                    t->rows[i].handler(&rec);
                }
            }
            break;
        }
    }
    if (--g_walk_depth == 0) sweep_removed_tables();
}

bool table_registered(const nox_hci_evt_cbk_t *rows) {
    for (void *n = g_nox_hci_internal_evcbk.first; n != nullptr; n = list_next(n)) {
        if (static_cast<const TableNode *>(n)->rows == rows) return true;
    }
    return false;
}

// A table is registered at most once: a layer init that runs again without
// its cleanup (an init before the reset of a disable was answered) must not
// have each event dispatched to it twice.
void internal_reg(fsm_inst_t *inst, uint8_t, void *data) {
    if (inst == nullptr || table_registered(static_cast<const TableNode *>(data)->rows)) {
        list_node_free(data);
        return;
    }
    list_add_tail(&g_nox_hci_internal_evcbk, data);
}

void remove_table(const nox_hci_evt_cbk_t *rows) {
    for (void *n = g_nox_hci_internal_evcbk.first; n != nullptr; n = list_next(n)) {
        auto *t = static_cast<TableNode *>(n);
        if (t->rows != rows) continue;
        BT_LOGI("[HCI]nox hci internal evt cbk unreg table->id = 0x%x\n", unsigned(rows[0].op_ev));
        if (g_walk_depth != 0) {
            t->rows = nullptr;  // a walk stands on this node: freed when it ends
            return;
        }
        list_remove_at(&g_nox_hci_internal_evcbk, t);
        list_node_free(t);
        return;
    }
}

void internal_unreg(fsm_inst_t *inst, uint8_t, void *data) {
    if (inst == nullptr) return;  // data is the caller's table, never freed here
    remove_table(static_cast<const nox_hci_evt_cbk_t *>(data));
}

// The first written command (list head up to the first unsent one) that match accepts.
template <typename Match>
nox_hci_cmd_t *find_written(Match match) {
    nox_hci_cmd_t *pend = nox_hci_get_pend_command();
    for (void *n = nox_hci_get_command_list()->first; n != nullptr && n != pend; n = list_next(n)) {
        auto *node = static_cast<nox_hci_cmd_t *>(n);
        if (match(node)) return node;
    }
    return nullptr;
}

// The command awaits this event: its expected event (its opcode when any
// event code may end it), and an event opcode of 0 or its own.
bool awaits(const nox_hci_cmd_t *node, uint16_t code, uint16_t opcode) {
    const uint16_t expect = node->expected_event < NOX_HCI_EVT_ANY_OPCODE ? node->expected_event : node->opcode;
    return expect == code && (opcode == 0 || opcode == node->opcode);
}

// Completes a command the controller refused with status: its owner gets the
// error record {status, opcode, handle}. False when the record cannot be
// made (the command then ends by its time-out).
bool end_refused(nox_hci_cmd_t *node, uint8_t status) {
    void *err = nox_hci_command_error_new(node, status);
    if (err == nullptr) return false;
    node->opcode = NOX_HCI_OPCODE_ERROR;
    nox_hci_command_remove(node, err, sle::hci::min_params<sle::hci::ErrorRecord>(), status);
    return true;
}

// A Command Complete with a failure status for a written command that awaits
// an event of its own and has not been acknowledged: the controller refused
// it, and its event will never come.
nox_hci_cmd_t *refused_by_complete(const nox_hci_evt_t &ev) {
    sle::hci::CommandHead head;
    if (ev.code != NOX_EVT_COMMAND_COMPLETE || !sle::hci::decode_params({ev.params, ev.length}, head) ||
        head.opcode == 0 || head.status == 0) {
        return nullptr;
    }
    return find_written([&](const nox_hci_cmd_t *node) {
        return node->opcode == head.opcode && node->expected_event != NOX_EVT_COMMAND_COMPLETE &&
               node->status_received == 0;
    });
}

}  // namespace

namespace sle::hci {

// A connection or disconnection event the peer started arrives while our own
// create connection or disconnect waits: it completes that command only when
// it is for the command's peer or handle. A failed connection event ends the
// pending create connection whatever address it carries.
bool event_is_for(const nox_hci_cmd_t *node, const nox_hci_evt_t &ev) {
    if (node->params == nullptr) return true;
    const std::span<const uint8_t> evp(ev.params, ev.length);
    runtime::ByteReader cmd(std::span<const uint8_t>(node->params, node->param_len));
    if (ev.code == NOX_EVT_CONNECTION && node->opcode == NOX_OP_CREATE_CONNECTION) {
        Connection c;
        std::array<uint8_t, 6> peer{};  // create connection: bytes 3-8
        if (!decode_params(evp, c) || !cmd.skip(3) || !cmd.bytes(peer)) return true;
        return c.status != 0 || c.peer == peer;
    }
    if (ev.code == NOX_EVT_DISCONNECTION && node->opcode == NOX_OP_DISCONNECT) {
        Disconnection d;
        uint16_t handle = 0;  // disconnect: the handle first
        if (!decode_params(evp, d) || !cmd.u16le(handle)) return true;
        return d.handle == handle;
    }
    return true;
}

nox_hci_cmd_t *find_command_for_event(const nox_hci_evt_t &ev) {
    return find_written(
        [&](const nox_hci_cmd_t *node) { return awaits(node, ev.code, ev.opcode) && event_is_for(node, ev); });
}

}  // namespace sle::hci

extern "C" {

uint16_t nox_hci_evt_min_len(uint16_t code) {
    for (const MinLen &m : kMinLen) {
        if (m.code == code) return m.len;
    }
    return 1;
}

uint8_t nox_hci_evt_decode(const nox_hci_evt_block_t *block, nox_hci_evt_t *out) {
    if (block == nullptr || out == nullptr || block->data == nullptr || block->end < block->data) return 0;
    const size_t real = size_t(block->end - block->data);
    if (real < 4) {
        BT_LOGE("[NOX HCI] nox hci event recv data len error, real len: %d\n", int(real));
        return 0;
    }
    runtime::ByteReader r(std::span<const uint8_t>(block->data, real));
    uint16_t code = 0;
    uint16_t len = 0;
    r.u16le(code);
    r.u16le(len);
    if (len == 0 || len != r.left()) {
        BT_LOGE("[NOX HCI]recv event error, decode len: %d, real len: %ld\n", int(len), long(real - 4));
        return 0;
    }
    runtime::BtosPtr<uint8_t> params(static_cast<uint8_t *>(btos_new(len)));
    if (!params) {
        BT_LOGE("[NOX HCI] malloc fail\n");
        return 0;
    }
    if (!r.bytes(std::span<uint8_t>(params.get(), len))) {
        BT_LOGE("[NOX HCI] memcpy error len:%u\n", unsigned(len));
        return 0;
    }
    out->code = code;
    out->length = len;
    out->opcode = 0;
    out->params = params.release();  // the caller's from here on
    if (code == NOX_EVT_COMMAND_STATUS || code == NOX_EVT_COMMAND_COMPLETE) {
        runtime::ByteReader op(std::span<const uint8_t>(out->params, len));
        if (!op.u16le(out->opcode)) BT_LOGE("[NOX HCI]recv event proc opcode data error \n");
    }
    return 1;
}

void hci_tl_nox_recv_event_proc(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)event;
    if (data == nullptr || static_cast<nox_hci_evt_block_t *>(data)->data == nullptr) {
        BT_LOGE("[HCI]recv event proc in is NULL\n");
        btos_free(data);
        return;
    }
    const ConnEndCount end_count(static_cast<const nox_hci_evt_block_t *>(data));
    nox_hci_evt_t ev{};
    {
        const BlockPtr block(static_cast<nox_hci_evt_block_t *>(data));
        if (inst == nullptr || nox_hci_evt_decode(block.get(), &ev) == 0) return;
    }
    runtime::BtosPtr<uint8_t> params(ev.params);
    if (ev.code == NOX_HCI_OPCODE_ERROR) {
        // The command-error pseudo-event is raised inside the host only; a
        // controller sending it would fake the end of a command.
        BT_LOGE("[NOX HCI] recv event 0x%04x reserved, dropped\n", ev.code);
        return;
    }
    if (ev.length < nox_hci_evt_min_len(ev.code)) {
        BT_LOGE("[NOX HCI] recv event 0x%04x too short, len: %u\n", ev.code, unsigned(ev.length));
        return;
    }
    nox_hci_cmd_t *node = sle::hci::find_command_for_event(ev);
    if (node != nullptr) {
        sle::hci::CommandHead head;
        if (ev.code == NOX_EVT_COMMAND_COMPLETE && sle::hci::decode_params({ev.params, ev.length}, head)) {
            if (head.status == 0 && ev.length < min_params<sle::hci::CommandHead>() + min_return(node->opcode)) {
                BT_LOGE("[NOX HCI] recv event 0x%04x too short, len: %u\n", ev.code, unsigned(ev.length));
                return;
            }
            nox_hci_set_command_number(head.credits);
        }
        nox_hci_command_remove(node, params.release(), ev.length, 0);  // frees them
        return;
    }
    if (nox_hci_cmd_t *refused = refused_by_complete(ev)) {
        sle::hci::CommandHead head;  // at its minimum length: checked above
        sle::hci::decode_params({ev.params, ev.length}, head);
        nox_hci_set_command_number(head.credits);
        params.reset();
        if (!end_refused(refused, head.status)) nox_hci_command_check_send();
        return;
    }
    nox_hci_cbk(0, params.release(), ev.length, ev.code);  // frees them
}

nox_hci_cmd_t *nox_hci_command_find_by_ev(uint16_t code, uint16_t opcode) {
    return find_written([&](const nox_hci_cmd_t *node) { return awaits(node, code, opcode); });
}

void nox_hci_cbk(uintptr_t arg, void *params, uint16_t length, uint32_t op_ev) {
    traverse(arg, params, length, op_ev);
    btos_free(params);
}

void nox_hci_event_reg_cbks(const nox_hci_evt_cbk_t *rows, uint32_t count) {
    if (rows == nullptr || count == 0) return;
    auto *t = static_cast<TableNode *>(_list_node_new(sizeof(TableNode)));
    if (t == nullptr) return;
    *t = TableNode{rows, count, 2};
    fsm_event_func_internal(hci_fsminst, internal_reg, internal_reg, t, 1);
}

void nox_hci_event_unreg_cbks(const nox_hci_evt_cbk_t *rows) {
    if (rows == nullptr) return;
    fsm_event_func_internal(hci_fsminst, internal_unreg, internal_unreg, const_cast<nox_hci_evt_cbk_t *>(rows), 1);
}

void nox_hci_reg_cbk(void) {
    if (table_registered(g_nox_hci_evcbk)) return;  // an init without cleanup before it
    auto *t = static_cast<TableNode *>(_list_node_new(sizeof(TableNode)));
    if (t == nullptr) return;
    *t = TableNode{g_nox_hci_evcbk, uint32_t(std::size(g_nox_hci_evcbk)), 1};
    list_add_tail(&g_nox_hci_internal_evcbk, t);
}

void nox_hci_unreg_cbk(void) { remove_table(g_nox_hci_evcbk); }

nox_hci_cmd_t *nox_hci_cmd_find_by_cmd_status_evt(uint16_t opcode) {
    return find_written(
        [&](const nox_hci_cmd_t *node) { return node->opcode == opcode && node->status_received == 0; });
}

void nox_hci_ev_command_status(void *params) {
    sle::hci::CommandHead ev;
    if (!decode_own(params, ev)) return;
    const uint16_t opcode = ev.opcode;
    const uint8_t credits = ev.credits;
    const uint8_t status = ev.status;
    BT_LOGI("[HCI]nox hci ev command status num_hci_command_packets(0x%x) command_opcode:0x%x status:0x%x\n", credits,
            opcode, status);
    nox_hci_set_command_number(credits);
    nox_hci_cmd_t *node = nox_hci_cmd_find_by_cmd_status_evt(opcode);
    if (node != nullptr && status != 0) {
        if (end_refused(node, status)) return;
    } else if (node != nullptr) {
        node->status_received = 1;
        nox_hci_ev_command_status_restart_ertx(node);
    }
    nox_hci_command_check_send();
}

void nox_hci_ev_command_error(void *params) {
    if (params == nullptr) {
        BT_LOGE("[HCI]nox hci ev command error ev is NULL\n");
        return;
    }
    // The HCI layer's own error record, always whole.
    sle::hci::ErrorRecord rec;
    if (!decode_own(params, rec)) return;
    const uint16_t status = rec.status;
    const uint16_t opcode = rec.opcode;
    BT_LOGE("[HCI]nox hci ev command error nox hci command check send opcode:%02x, status:%02x\n", opcode, status);
    if (opcode != NOX_OP_CREATE_CONNECTION) return;
    nox_device_link_t *link = nox_link_by_status(NOX_LINK_CONNECTING);
    if (link == nullptr) {
        BT_LOGE("[HCI]nox hci ev command error link is NULL\n");
        return;
    }
    BT_LOGE("[HCI]nox hci ev command error nox device link get by status link:%02x\n", link->status);
    if (status == NOX_CMD_STATUS_TIMEOUT) {
        // The host's own cancel wants no confirmation: its result reaches the
        // event tables, where the connection-manager table ends the attempt
        // when the cancel does not succeed.
        nox_hci_cmd_t *cancel = pack_hci_nox_par(NOX_OP_CREATE_CONNECTION_CANCEL, NOX_CFM_NONE);
        if (cancel != nullptr) nox_hci_command_send(cancel);
    }
}

void nox_hci_ev_number_of_completed_packets(void *params) {
    sle::hci::CompletedPackets ev;
    if (!decode_own(params, ev)) return;
    const uint16_t handle = ev.handle;
    const uint8_t count = ev.count;
    nox_device_link_t *link = nox_link_by_handle(handle);
    if (link == nullptr) {
        // The buffers of a link that has gone came back when it went.
        BT_LOGI("[HCI] completed packets for handle 0x%x without a link\n", unsigned(handle));
        return;
    }
    nox_tx_acb_num_add(count);
    if (nox_tx_acb_data_num_compare()) nox_hci_acb_data_buffer_idle();
    nox_qos_link_hci_buffer_data_num_sub(count, link);
    nox_hci_acb_data_send_pending();
    const nox_hci_upper_t *up = g_upper.load(std::memory_order_acquire);
    if (up != nullptr && up->send_window != nullptr) up->send_window(link->tx_queued, 0);
}

void nox_hci_ev_dfr_handle(void *params) {
    sle::hci::DfrReport ev;
    if (!decode_own(params, ev)) return;
    const nox_hci_upper_t *up = g_upper.load(std::memory_order_acquire);
    if (up != nullptr && up->dfr != nullptr) up->dfr(ev.code);
}

void nox_hci_reg_upper(const nox_hci_upper_t *upper) { g_upper.store(upper, std::memory_order_release); }

void nox_hci_reg_transport(void) { nox_adapter_reg_recv(&kRecv); }

}  // extern "C"
