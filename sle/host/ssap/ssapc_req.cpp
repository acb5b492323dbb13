// The SSAP client's transactions: the posted requests become tasks on the
// peer's transport link (or PDUs sent at once), the task send functions
// build the requests, the response handlers read the answers, and values and
// completions reach the module-7 table. Scheduler thread.
//
// A response acts on the link's head task only when it is the answer that
// task waits for; any other response is handled as one that arrives with no
// task: its value still goes up (client id 255), and nothing completes.
#include <algorithm>
#include <cstring>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/hop_trace.h"
#include "os/osal_lock.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

using runtime::ByteReader;
using runtime::ByteWriter;

namespace {

// A posted request record is wrapped in a task by start_task and queued on the peer's link by
// ssapc_task_create; when the cs layer runs the task, its send function builds the PDU from the
// record and hands it to cs_tl_trans_init. The answer comes back through a response handler, which
// asks ssapc_rsp_task whether the head task waits for it, raises values through deliver_value and
// ends the task with cs_task_complete. Completion returns through ssapc_task_event_callback to a
// handler that copies the request with a status byte behind it and calls a slot. Write commands
// and indication acknowledgements skip the task queue and are sent at once. The request record is
// shared state: it stays with the task from queueing to completion, and handlers read and even
// update it.
constexpr uint8_t kNoClient = 0xFF;
constexpr uint16_t kMinMtu = 5;  // a read or write request's head
// Opcode, control, two handle bytes and the data type. A read request is exactly this long; a
// write puts its value behind it, so a link's MTU less 5 is the room for the value.
constexpr uint32_t kWriteHead = 5;
// Opcode and control, skipped in a received PDU before the rest is passed up as the body.
constexpr uint32_t kValueHead = 2;

// Fields of the posted records, read by offset: the records are packed.
uint16_t u16_at(const void *rec, size_t offset) {
    uint16_t v = 0;
    ByteReader(std::span<const uint8_t>(static_cast<const uint8_t *>(rec) + offset, 2)).u16le(v);
    return v;
}
uint8_t u8_at(const void *rec, size_t offset) { return static_cast<const uint8_t *>(rec)[offset]; }
const uint8_t *addr_at(const void *rec, size_t offset) { return static_cast<const uint8_t *>(rec) + offset; }

// Offsets into the property value record, which serves reads, write requests and write commands
// alike. The value bytes of a write start behind the fixed header, at
// SSAP_PROPERTY_VALUE_HEADER_LEN.
constexpr size_t kPvAddr = offsetof(ssap_property_value_t, addr);
constexpr size_t kPvHandle = offsetof(ssap_property_value_t, handle);
constexpr size_t kPvType = offsetof(ssap_property_value_t, data_type);
constexpr size_t kPvValueLen = offsetof(ssap_property_value_t, value_len);

// The opcode a task waits for.
uint8_t expected_rsp(uint8_t task_id) {
    switch (task_id) {
        case SSAPC_TASK_EXCHANGE_INFO: return SSAP_OP_EXCHANGE_INFO_RSP;
        case SSAPC_TASK_READ: return SSAP_OP_READ_RSP;
        case SSAPC_TASK_READ_BY_UUID: return SSAP_OP_READ_BY_UUID_RSP;
        case SSAPC_TASK_WRITE_REQ: return SSAP_OP_WRITE_RSP;
        case SSAPC_TASK_DISC_SERVICES:
        case SSAPC_TASK_DISC_PROPERTIES: return SSAP_OP_DISCOVERY_RSP;
        case SSAPC_TASK_DISC_SERVICES_BY_UUID:
        case SSAPC_TASK_DISC_PROPERTIES_BY_UUID: return SSAP_OP_DISCOVERY_BY_UUID_RSP;
        default: return 0;
    }
}

// Builds a value record around body and raises event 6 with it; false when
// the record could not be made (nothing was raised).
bool deliver_value(uint8_t client_id, const cs_tl_t *link, uint8_t opcode, uint8_t status, uint8_t control,
                   uint16_t handle, uint8_t data_type, std::span<const uint8_t> body) {
    // The header and body go into one block, so an empty body is valid and gives a record of just
    // the header.
    const uint32_t size = SSAP_VALUE_PDU_HEADER_LEN + uint32_t(body.size());
    runtime::BtosPtr<uint8_t> rec(static_cast<uint8_t *>(btos_new(size)));
    if (!rec) {
        BT_LOGE("value_pdu mem new failed\n");
        return false;
    }
    sle::ssap::ValuePdu h;
    h.client_id = client_id;
    std::memcpy(h.addr.data(), link->addr, h.addr.size());
    h.opcode = opcode;
    h.status = status;
    h.control = control;
    h.handle = handle;
    h.data_type = data_type;
    if (!sle::ssap::write_value_pdu({rec.get(), size}, h, body)) {
        BT_LOGE("value_pdu memcpy failed\n");
        return false;
    }
    // The callback runs the application's slot before it returns, and the record is released when
    // this function ends. A receiver that wants to keep the value must copy it.
    ssapc_task_event_callback(nullptr, SSAPC_EVENT_VALUE, rec.get());
    return true;
}

// A task's request record with the status behind it, for a completion slot.
void complete_with_record(uint32_t slot, const void *request, size_t length, uint8_t status, bool clear_value_len,
                          const char *memcpy_log) {
    runtime::BtosPtr<uint8_t> rec(static_cast<uint8_t *>(btos_new(uint32_t(length + 1))));
    if (!rec || memcpy_s(rec.get(), length + 1, request, length) != 0) {
        BT_LOGE("%s\n", memcpy_log);
        return;
    }
    // Just the header of a property value record is copied, not the value behind it. A write of 20
    // bytes would otherwise report value_len 20 with no such bytes present, and a reader trusting
    // it would run past the record.
    if (clear_value_len) ByteWriter(std::span<uint8_t>(rec.get() + kPvValueLen, 2)).u16le(0);
    rec.get()[length] = status;
    ssapc_call_slot(slot, rec.get());
}

// Null for a null link and for an empty queue, so callers need one test for both.
cs_task_t *head_of(const cs_tl_t *link) {
    return link == nullptr ? nullptr : static_cast<cs_task_t *>(link->tasks.first);
}

// Creates a plain task of the request's peer and queues it.
void start_task(void *request, const uint8_t *peer, uint8_t task_id, cs_task_send_t send, const char *fail_log) {
    cs_task_head_t head{};
    cs_tl_connect_init(&head, peer, request, ssapc_task_event_callback, CS_PROTOCOL_SSAP);
    cs_task_t *task = cs_task_target(sizeof(cs_task_t), &head, task_id, send);
    if (task == nullptr) {
        BT_LOGE("%s\n", fail_log);
        btos_free(request);
        return;
    }
    ssapc_task_create(task);
}

// A new PDU buffer; completes the task with 5 when there is none.
uint8_t *task_pdu(cs_tl_t *link, cs_task_t *task, uint32_t length, const char *fail_log) {
    uint8_t *pdu = length <= 0xFFFFu ? cs_pdu_new(uint16_t(length)) : nullptr;
    if (pdu == nullptr) {
        BT_LOGE("%s\n", fail_log);
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
    }
    return pdu;
}

}  // namespace

extern "C" {

// ---- small functions -------------------------------------------------------------

// Calls a module-7 slot with the record; the table's absence is logged.
void ssapc_call_slot(uint32_t slot, void *record) {
    hop_trace_mark(HOP_SSAP_SLOT);
    // Starts as found, so a lookup that leaves it alone goes on to the pointer test below. A table
    // whose slot is empty is not an error: the record is dropped without a log.
    uint8_t lookup = NOX_CBKS_FOUND;
    // Slots are held untyped, so a function registered for one of them must take a single pointer
    // and return nothing; the cast would hide any other signature.
    auto fn = reinterpret_cast<void (*)(void *)>(nox_manager_get_cbk_slot(NOX_MODULE_SSAPC, slot, &lookup));
    if (lookup == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\n");
        return;
    }
    if (lookup == NOX_CBKS_NO_TABLE) {
        BT_LOGE("ssapc_cbks null error\n");
        return;
    }
    if (fn != nullptr) fn(record);
}

// Decides whether a response may touch the head task. It needs a queued task, a transaction
// running on the link, this client's own callback, a request record and the right opcode. With a
// read at the head, a late write response gets null here, so the read goes on waiting instead of
// being completed by a foreign answer.
cs_task_t *ssapc_rsp_task(const cs_tl_t *link, uint8_t opcode) {
    cs_task_t *task = head_of(link);
    if (task == nullptr || (link->mask & CS_TL_MASK_TASK_RUNNING) == 0) return nullptr;
    // Only the client's own tasks carry the request record the handlers read.
    if (task->head.event_cbk != ssapc_task_event_callback || task->head.user == nullptr) return nullptr;
    if (expected_rsp(task->task_id) != opcode) {
        BT_LOGW("rsp op[0x%02x] does not answer task[0x%02x]\n", unsigned(opcode), unsigned(task->task_id));
        return nullptr;
    }
    return task;
}

// The four request records listed here carry the client id in their first byte, so one read serves
// them all. Discovery tasks, unknown ids and a task without a record give 255. A new record type
// may be added to the list only if its first byte is the client id too.
uint8_t ssapc_get_client_id_by_task(const cs_task_t *task, uint8_t task_id) {
    if (task == nullptr || task->head.user == nullptr) return kNoClient;
    switch (task_id) {
        case SSAPC_TASK_EXCHANGE_INFO:
        case SSAPC_TASK_READ:
        case SSAPC_TASK_READ_BY_UUID:
        case SSAPC_TASK_WRITE_REQ: return u8_at(task->head.user, 0);
        default: return kNoClient;
    }
}

// The reverse direction of expected_rsp, for discovery only. Other tasks get the error response
// opcode, which is not a request and so marks that there is no answer.
uint8_t ssapc_get_opcode_by_task(uint8_t task_id) {
    if (task_id == SSAPC_TASK_DISC_SERVICES || task_id == SSAPC_TASK_DISC_PROPERTIES) return SSAP_OP_DISCOVERY_REQ;
    if (task_id == SSAPC_TASK_DISC_SERVICES_BY_UUID || task_id == SSAPC_TASK_DISC_PROPERTIES_BY_UUID)
        return SSAP_OP_DISCOVERY_BY_UUID_REQ;
    return SSAP_OP_ERROR_RSP;
}

void ssapc_task_create(cs_task_t *task) {
    if (task == nullptr) return;
    cs_tl_t *link = cs_find_tl_by_addr(CS_PROTOCOL_SSAP, task->head.addr);
    if (link == nullptr) {
        // The peer's link is gone: the request ends here, and its owner hears
        // so through the completion it waits for.
        BT_LOGE("find tl by addr failed\n");
        // The callback must come before the free: it is given the task that the next line
        // releases.
        cs_task_cbk(task, CS_TASK_ERR_TIMER, CS_TASK_EVENT_COMPLETE);
        cs_task_free(task);
        return;
    }
    // The connection call below receives just the link, so the task has to be in the link's queue
    // first to be found there.
    list_add_tail(&link->tasks, task);
    cs_task_create_tl_connection(link);
}

// ---- posted requests ---------------------------------------------------------------

void ssapc_read_value_req(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    if (data == nullptr) return;
    BT_LOGI("[ssapc read_req]data_type = %u\n", unsigned(u8_at(data, kPvType)));
    // The record passes to start_task whole; on success it is read again when the task is sent,
    // when the answer arrives and at completion.
    start_task(data, addr_at(data, kPvAddr), SSAPC_TASK_READ, ssapc_read_req_task_send,
               "[ssapc read_req]task new failed");
}

void ssapc_read_by_uuid_req(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    if (data == nullptr) return;
    BT_LOGI("[ssapc read_by_uuid_req]data_type = %u\n",
            unsigned(u8_at(data, offsetof(ssap_read_by_uuid_req_t, data_type))));
    // The peer address is taken one byte into this record's addr field, as in the exchange info
    // and acknowledgement records, while a property value record uses the field's start. With the
    // wrong offset the lookup would compare shifted bytes and miss the link.
    start_task(data, addr_at(data, offsetof(ssap_read_by_uuid_req_t, addr) + 1), SSAPC_TASK_READ_BY_UUID,
               ssapc_read_by_uuid_task_send, "[ssapc read_by_uuid_req]task new failed");
}

void ssapc_write_value_req(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    if (data == nullptr) {
        BT_LOGE("[ssapc write req]arg is NULL\n");
        return;
    }
    BT_LOGI("[ssapc write_value_req]data_type = %u\n", unsigned(u8_at(data, kPvType)));
    start_task(data, addr_at(data, kPvAddr), SSAPC_TASK_WRITE_REQ, ssapc_write_req_task_send,
               "[ssapc write_value_req]task new failed");
}

void ssapc_exchange_info_req_handle(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    if (data == nullptr) return;
    // The record's version is only logged; the request that goes out carries SSAP_PROTOCOL_VERSION
    // instead.
    BT_LOGI("[ssapc exchange_info_req_handle]mtu = %u, version = 0x%x\n",
            unsigned(u16_at(data, offsetof(ssap_exchange_info_t, mtu))),
            unsigned(u16_at(data, offsetof(ssap_exchange_info_t, version))));
    start_task(data, addr_at(data, offsetof(ssap_exchange_info_t, addr) + 1), SSAPC_TASK_EXCHANGE_INFO,
               ssapc_exchange_info_task_send, "mtu task_target new failed");
}

void ssapc_write_value_cmd(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    // Unlike the requests that become tasks, the command is finished when this function returns,
    // so the record is owned here and freed on each path out.
    const runtime::BtosPtr<uint8_t> rec(static_cast<uint8_t *>(data));
    if (!rec) {
        BT_LOGE("ssapc write cmd property_value is NULL\n");
        return;
    }
    cs_tl_t *link = cs_find_tl_by_addr(CS_PROTOCOL_SSAP, addr_at(rec.get(), kPvAddr));
    if (link == nullptr) {
        BT_LOGE("ssapc write cmd tl not found\n");
        return;
    }
    // Guards the subtraction below: with an MTU of 4, mtu - 5 would wrap to a huge unsigned number
    // and the cut would no longer limit the value.
    if (link->mtu < kMinMtu) {
        BT_LOGE("ssapc write cmd failed, tl->mtu = [%u]\n", unsigned(link->mtu));
        return;
    }
    const uint16_t handle = u16_at(rec.get(), kPvHandle);
    const uint8_t type = u8_at(rec.get(), kPvType);
    // The posted copy holds its whole value; it goes out cut to the link.
    const uint32_t n = std::min<uint32_t>(u16_at(rec.get(), kPvValueLen), uint32_t(link->mtu) - kWriteHead);
    uint8_t *pdu = cs_pdu_new(uint16_t(kWriteHead + n));
    if (pdu == nullptr) {
        BT_LOGE("ssapc write cmd mem new failed\n");
        return;
    }
    ByteWriter w({pdu, kWriteHead + n});
    w.u8(SSAP_OP_WRITE_CMD);
    w.u8(SSAP_CTRL_FRAGMENT);
    w.u16le(handle);
    w.u8(type);
    if (!w.bytes({rec.get() + SSAP_PROPERTY_VALUE_HEADER_LEN, n})) {
        BT_LOGE("ssapc write cmd memcpy failed\n");
        // The PDU pointer lies inside its buffer, so the buffer is what has to be freed.
        btos_free(cs_pdu_buff(pdu));
        return;
    }
    cs_pdu_tl_send(cs_pdu_buff(pdu), link);
    // A command has no response to wait for, so the client is told here, after the send, with an
    // empty body, status 0 and client id 0. This says that the command was handed down, not that
    // the peer received it.
    deliver_value(0, link, SSAP_OP_WRITE_CMD, 0, 0, handle, type, {});
}

void ssapc_indication_ack(fsm_inst_t *inst, uint8_t event, void *data) {
    (void)inst;
    (void)event;
    const runtime::BtosPtr<uint8_t> rec(static_cast<uint8_t *>(data));
    if (!rec) return;
    cs_tl_t *link = cs_find_tl_by_addr(CS_PROTOCOL_SSAP, addr_at(rec.get(), offsetof(ssap_indication_ack_t, addr) + 1));
    if (link == nullptr) {
        BT_LOGE("ssapc indication ack tl not found\n");
        return;
    }
    // An MTU of exactly 2 leaves no room for the acknowledgement byte.
    const uint16_t length = link->mtu == 2 ? 2 : 3;
    uint8_t *pdu = cs_pdu_new(length);
    if (pdu == nullptr) {
        BT_LOGE("value_ack mem new failed\n");
        return;
    }
    pdu[0] = SSAP_OP_INDICATION_CFM;
    pdu[1] = SSAP_CTRL_FRAGMENT;
    if (length == 3) pdu[2] = u8_at(rec.get(), offsetof(ssap_indication_ack_t, value));
    cs_pdu_tl_send(cs_pdu_buff(pdu), link);
}

// ---- task send functions -------------------------------------------------------------

void ssapc_read_req_task_send(cs_tl_t *link, cs_task_t *task) {
    if (link->mtu < kMinMtu) {
        BT_LOGE("ssapc read req failed, tl->mtu = [%u]\n", unsigned(link->mtu));
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    uint8_t *pdu = task_pdu(link, task, kWriteHead, "ssapc read req mem new failed");
    if (pdu == nullptr) return;
    ByteWriter w({pdu, kWriteHead});
    w.u8(SSAP_OP_READ_REQ);
    w.u8(SSAP_CTRL_FRAGMENT);
    w.u16le(u16_at(task->head.user, kPvHandle));
    w.u8(u8_at(task->head.user, kPvType));
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

void ssapc_read_by_uuid_task_send(cs_tl_t *link, cs_task_t *task) {
    const auto *req = static_cast<const uint8_t *>(task->head.user);
    bt_uuid_t uuid{};
    // Copied out because the packed record may hold the UUID at an unaligned address.
    std::memcpy(&uuid, req + offsetof(ssap_read_by_uuid_req_t, uuid), sizeof uuid);
    const bool standard = uuid_check_std_base(&uuid);
    // Seven fixed bytes are opcode, control, start handle, end handle and data type. A UUID on the
    // standard base makes the PDU 7 + 2 = 9 bytes, another one 7 + 16 = 23. The control byte below
    // announces the same choice, so the two must change together.
    const uint32_t length = 7u + (standard ? SSAP_UUID_WIRE_SHORT : SSAP_UUID_WIRE_FULL);
    uint8_t *pdu = task_pdu(link, task, length, "[ssapc read_by_uuid_req]mem new failed");
    if (pdu == nullptr) return;
    ByteWriter w({pdu, length});
    w.u8(SSAP_OP_READ_BY_UUID_REQ);
    w.u8(standard ? SSAP_CTRL_UUID_2 : SSAP_CTRL_UUID_16);
    w.u16le(u16_at(req, offsetof(ssap_read_by_uuid_req_t, start_handle)));
    w.u16le(u16_at(req, offsetof(ssap_read_by_uuid_req_t, end_handle)));
    w.u8(req[offsetof(ssap_read_by_uuid_req_t, data_type)]);
    // On failure the buffer is freed before the task is completed, since cs_tl_trans_init never
    // gets to take it over.
    if (!sle::ssap::write_wire_uuid(w, uuid)) {
        BT_LOGE("[ssapc read_by_uuid_req]uuid memcpy fail\n");
        btos_free(cs_pdu_buff(pdu));
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

void ssapc_write_req_task_send(cs_tl_t *link, cs_task_t *task) {
    const auto *req = static_cast<const uint8_t *>(task->head.user);
    // The link is looked up again by the address in the request, and this link's MTU sets the cut.
    // The null test comes first because the MTU is read from the result.
    cs_tl_t *peer = cs_find_tl_by_addr(CS_PROTOCOL_SSAP, req + kPvAddr);
    if (peer == nullptr || peer->mtu < kMinMtu) {
        BT_LOGE("ssapc write req tl not found or error\n");
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    // With an MTU of 100 and a 120-byte value, n is min(120, 95) = 95 and the PDU fills the MTU
    // exactly. The MTU counts as it stands now, at sending, not as it was when the request was
    // posted.
    const uint32_t n = std::min<uint32_t>(u16_at(req, kPvValueLen), uint32_t(peer->mtu) - kWriteHead);
    uint8_t *pdu = task_pdu(peer, task, kWriteHead + n, "ssapc write req mem new failed");
    if (pdu == nullptr) return;
    ByteWriter w({pdu, kWriteHead + n});
    w.u8(SSAP_OP_WRITE_REQ);
    w.u8(SSAP_CTRL_WRITE_REQ);
    w.u16le(u16_at(req, kPvHandle));
    w.u8(req[kPvType]);
    if (!w.bytes({req + SSAP_PROPERTY_VALUE_HEADER_LEN, n})) {
        BT_LOGE("ssapc write req memcpy failed\n");
        btos_free(cs_pdu_buff(pdu));
        cs_task_complete(peer, task, CS_TASK_ERR_TIMER);
        return;
    }
    cs_tl_trans_init(peer, pdu, CS_TRANS_CLIENT_REQ);
}

void ssapc_exchange_info_task_send(cs_tl_t *link, cs_task_t *task) {
    const uint16_t mtu = u16_at(task->head.user, offsetof(ssap_exchange_info_t, mtu));
    uint8_t *pdu = task_pdu(link, task, 6, "[ssapc exchange_info_task]mem new failed");
    if (pdu == nullptr) return;
    ByteWriter w({pdu, 6});
    w.u8(SSAP_OP_EXCHANGE_INFO_REQ);
    w.u8(SSAP_CTRL_INFO_MTU | SSAP_CTRL_INFO_VERSION);
    w.u16le(mtu);
    w.u16le(SSAP_PROTOCOL_VERSION);
    BT_LOGI("mtu = %u, local version = %x\n", unsigned(mtu), unsigned(SSAP_PROTOCOL_VERSION));
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

// ---- responses -----------------------------------------------------------------------

void ssapc_exchange_info_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr) return;
    // The task is looked up before the length is checked, so that a malformed answer still ends
    // the task that waited for it.
    cs_task_t *task = ssapc_rsp_task(link, SSAP_OP_EXCHANGE_INFO_RSP);
    if (pdu == nullptr || length < 6) {
        BT_LOGE("[ssapc exchange_mtu_rsp_handle]len = %u error\n", unsigned(length));
        if (task != nullptr) cs_task_complete(link, task, SSAP_ERR_MALFORMED);
        return;
    }
    ByteReader r({pdu, length});
    uint8_t op = 0;
    uint8_t control = 0;
    uint16_t mtu = 0;
    uint16_t version = 0;
    r.u8(op);
    r.u8(control);
    r.u16le(mtu);
    r.u16le(version);
    // A field whose flag is missing is ignored even though its bytes are there. An MTU set to 0
    // here falls outside the range tested below, so the link keeps the MTU it had.
    if ((control & SSAP_CTRL_INFO_MTU) == 0) mtu = 0;
    if ((control & SSAP_CTRL_INFO_VERSION) == 0) version = 0;
    BT_LOGI("op_code[0x%02x], control_code[0x%02x], mtu[%u], version[0x%04x]\n", unsigned(op), unsigned(control),
            unsigned(mtu), unsigned(version));
    if (task == nullptr) return;
    // The head task's request (ssapc_rsp_task found it there).
    auto *req = static_cast<uint8_t *>(task->head.user);
    const uint16_t asked = u16_at(req, offsetof(ssap_exchange_info_t, mtu));
    // The smaller of the two offers wins: 600 asked and 512 answered gives 512, as long as 512
    // lies in the range. An answer outside the range changes nothing, yet the task still completes
    // with 0.
    if (mtu >= SSAP_MTU_DEFAULT && mtu <= SSAP_MTU_MAX) {
        link->mtu = std::min(asked, mtu);
        BT_LOGI("tl->mtu[%u]\n", unsigned(link->mtu));
    }
    // The completion reports the MTU the link has now.
    ByteWriter(std::span<uint8_t>(req + offsetof(ssap_exchange_info_t, mtu), 2)).u16le(link->mtu);
    cs_task_complete(link, task, 0);
}

void ssapc_read_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr) return;
    cs_task_t *task = ssapc_rsp_task(link, SSAP_OP_READ_RSP);
    // Three bytes mean at least one byte of value behind the opcode and control.
    if (pdu == nullptr || length < 3) {
        BT_LOGE("ssapc read rsp handle data len = %u error\n", unsigned(length));
        if (task != nullptr) cs_task_complete(link, task, SSAP_ERR_MALFORMED);
        return;
    }
    const uint8_t client = task != nullptr ? ssapc_get_client_id_by_task(task, task->task_id) : kNoClient;
    // The response is not searched for a handle; it comes from the request. Without a task there
    // is no request to look in, so 0 is reported.
    const uint16_t handle = task != nullptr ? u16_at(task->head.user, kPvHandle) : 0;
    // A value the application never hears of is a failed read.
    const bool delivered =
        deliver_value(client, link, pdu[0], 0, pdu[1], handle, 0, {pdu + kValueHead, size_t(length) - kValueHead});
    // Completing comes last: the client id and handle were read from the task, and the application
    // gets the value before it hears that the read is over.
    if (task != nullptr) cs_task_complete(link, task, delivered ? 0 : CS_TASK_ERR_TIMER);
}

void ssapc_read_by_uuid_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr) return;
    cs_task_t *task = ssapc_rsp_task(link, SSAP_OP_READ_BY_UUID_RSP);
    if (pdu == nullptr || length < 3) {
        BT_LOGE("[ssapc read_by_uuid_rsp_handle]len = %u error\n", unsigned(length));
        if (task != nullptr) cs_task_complete(link, task, SSAP_ERR_MALFORMED);
        return;
    }
    const uint8_t client = task != nullptr ? ssapc_get_client_id_by_task(task, task->task_id) : kNoClient;
    const uint8_t control = pdu[1];
    const bool multi = (control & SSAP_CTRL_MULTI_ENTRY) != 0;
    ByteReader r({pdu + kValueHead, size_t(length) - kValueHead});
    // An answer takes one of two forms. Without the multi flag it is one handle and a value that
    // fills the rest, so the loop runs once. With the flag each entry is a handle, a 16-bit
    // indication and perhaps a value. A pass that goes on consumes at least the two handle bytes,
    // so the loop ends.
    while (r.left() != 0) {
        uint16_t handle = 0;
        if (!r.u16le(handle)) {
            BT_LOGE("data len error HDL LEN data_len = %u\n", unsigned(length - kValueHead));
            break;
        }
        uint8_t status = 0;
        size_t value_len = r.left();
        if (multi) {
            uint16_t indication = 0;
            if (!r.u16le(indication)) {
                BT_LOGE("data len INDICATION error data_len = %u\n", unsigned(length - kValueHead));
                break;
            }
            // The top bit tells a length from a status. 0x8003 means that three value bytes
            // follow; 0x0005 means status 5 and no value, so the next entry starts right behind
            // it. A status entry is still raised, with an empty body.
            if ((indication & 0x8000u) != 0) {
                value_len = indication & 0x7FFFu;
            } else {
                status = uint8_t(indication);
                value_len = 0;
                BT_LOGI("data_indication:0x%04x, status:0x%x, err_code:%u\n", unsigned(indication), unsigned(status),
                        unsigned(status));
            }
        }
        std::span<const uint8_t> value;
        // A length that claims more than the bytes left stops the loop, since the start of the
        // next entry can no longer be known. Entries before it have already been raised.
        if (!r.view(value_len, value)) {
            BT_LOGE("value_len:%u, data_len:%u, idx:%u err\n", unsigned(value_len), unsigned(length - kValueHead),
                    unsigned(length - kValueHead - r.left()));
            break;
        }
        deliver_value(client, link, pdu[0], status, control, handle, 0, value);
    }
    if (task != nullptr) cs_task_complete(link, task, 0);
}

void ssapc_write_rsp_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr) return;
    cs_task_t *task = ssapc_rsp_task(link, SSAP_OP_WRITE_RSP);
    if (pdu == nullptr || length < 5) {
        BT_LOGE("[write rsp handle]data len = %u error\n", unsigned(length));
        if (task != nullptr) cs_task_complete(link, task, SSAP_ERR_MALFORMED);
        return;
    }
    uint16_t handle = 0;
    uint8_t type = 0;
    // With the error flag set, the bytes behind the control are not taken as handle and type, and
    // both stay 0. The control byte and the raw body go up in either case, so the receiver can
    // tell the two apart.
    if ((pdu[1] & SSAP_CTRL_ERROR) == 0) {
        handle = u16_at(pdu, 2);
        type = pdu[4];
        BT_LOGI("[write rsp]hdl[0x%04x], type[0x%02x]\n", unsigned(handle), unsigned(type));
    }
    const uint8_t client = task != nullptr ? ssapc_get_client_id_by_task(task, task->task_id) : kNoClient;
    const bool delivered =
        deliver_value(client, link, pdu[0], 0, pdu[1], handle, type, {pdu + kValueHead, size_t(length) - kValueHead});
    if (task != nullptr) cs_task_complete(link, task, delivered ? 0 : CS_TASK_ERR_TIMER);
}

// No task is looked up or completed here, so a request in progress on the link is not disturbed.
// The handle and type fields are left at 0 and the bytes behind the control go up unparsed, under
// client id 0.
void ssapc_value_handle(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    if (link == nullptr) return;
    if (pdu == nullptr || length < 3) {
        BT_LOGE("ssapc value handle data len error\n");
        return;
    }
    deliver_value(0, link, pdu[0], 0, pdu[1], 0, 0, {pdu + kValueHead, size_t(length) - kValueHead});
}

// ---- events and completions ----------------------------------------------------------

void ssapc_value_cbk_handle(void *record) { ssapc_call_slot(NOX_SSAPC_SLOT_VALUE, record); }

// Ownership of data depends on the event: a value record still belongs to deliver_value and must
// not be freed here, while completion and status records are freed on this side. The address of
// this function also marks a task as the client's own in ssapc_rsp_task, so tasks must be created
// with it.
void ssapc_task_event_callback(void *user, uint8_t event, void *data) {
    switch (event) {
        case SSAPC_EVENT_SERVICE_FOUND: ssapc_discovery_service_event_handle(user, data); break;
        case SSAPC_EVENT_PROPERTY_FOUND: ssapc_discovery_character_event_handle(user, data); break;
        case SSAPC_EVENT_VALUE: ssapc_value_cbk_handle(data); break;
        case CS_TASK_EVENT_COMPLETE: ssapc_task_complete_handle(user, static_cast<cs_task_event_t *>(data)); break;
        case CS_TASK_EVENT_STATUS: btos_free(data); break;  // the cs layer's record, nothing to report
        default: break;
    }
}

void ssapc_task_complete_handle(void *user, cs_task_event_t *rec) {
    if (rec == nullptr) return;
    BT_LOGI("task[0x%02x] complete, err_code = 0x%02x\n", unsigned(rec->task_id), unsigned(rec->error));
    switch (rec->task_id) {
        case SSAPC_TASK_EXCHANGE_INFO: ssapc_exchange_info_complete_handle(user, rec); break;
        case SSAPC_TASK_READ: ssapc_read_req_complete_handle(user, rec); break;
        case SSAPC_TASK_READ_BY_UUID: ssapc_read_by_uuid_complete_handle(user, rec); break;
        case SSAPC_TASK_WRITE_REQ: ssapc_write_req_complete_handle(user, rec); break;
        case SSAPC_TASK_DISC_SERVICES:
        case SSAPC_TASK_DISC_SERVICES_BY_UUID:
        case SSAPC_TASK_DISC_PROPERTIES:
        case SSAPC_TASK_DISC_PROPERTIES_BY_UUID: ssapc_discovery_services_complete_handle(user, rec); break;
        default: break;
    }
    // Freed for unknown task ids as well. The handlers above merely borrow the record and must not
    // keep or free it.
    btos_free(rec);
}

void ssapc_exchange_info_complete_handle(void *user, const cs_task_event_t *rec) {
    if (user == nullptr) {
        BT_LOGE("[exchange_info_complete_handle]context is NULL\n");
        return;
    }
    // After a good answer the record holds the link's present MTU, written there by the response
    // handler; after a failure before that step it still holds the MTU that was asked for.
    complete_with_record(NOX_SSAPC_SLOT_EXCHANGE_INFO_COMPLETE, user, SSAP_EXCHANGE_INFO_LEN, rec->error, false,
                         "[exchange_info_complete_handle]memcpy error");
}

void ssapc_read_req_complete_handle(void *user, const cs_task_event_t *rec) {
    if (user == nullptr) {
        BT_LOGE("[read_req_complete_handle]context is NULL\n");
        return;
    }
    BT_LOGI("[read_req_complete]err_code:0x%02x\n", unsigned(rec->error));
    // The value itself went up earlier as its own event, so the completion carries just the header
    // with its length set to 0 and the status right behind it.
    complete_with_record(NOX_SSAPC_SLOT_READ_COMPLETE, user, SSAP_PROPERTY_VALUE_HEADER_LEN, rec->error, true,
                         "[read_req_complete_handle]memcpy error");
}

void ssapc_read_by_uuid_complete_handle(void *user, const cs_task_event_t *rec) {
    if (user == nullptr) {
        BT_LOGE("[read_by_uuid_complete_handle]context is NULL\n");
        return;
    }
    // This record has a fixed size and no value behind it, so it is copied whole and no length
    // needs clearing. The status is at index SSAP_READ_BY_UUID_REQ_LEN.
    complete_with_record(NOX_SSAPC_SLOT_READ_BY_UUID_COMPLETE, user, SSAP_READ_BY_UUID_REQ_LEN, rec->error, false,
                         "[read_by_uuid_complete_handle]memcpy error");
}

void ssapc_write_req_complete_handle(void *user, const cs_task_event_t *rec) {
    if (user == nullptr) {
        BT_LOGE("[write_req_complete_handle]context is NULL\n");
        return;
    }
    BT_LOGI("[write_req_complete]err_code:0x%02x\n", unsigned(rec->error));
    // The request still holds the written value and its length; just the header is returned, and
    // clearing the length keeps the copy consistent with that.
    complete_with_record(NOX_SSAPC_SLOT_WRITE_COMPLETE, user, SSAP_PROPERTY_VALUE_HEADER_LEN, rec->error, true,
                         "[write_req_complete_handle]memcpy error");
}

}  // extern "C"
