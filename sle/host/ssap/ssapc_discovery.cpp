// Discovery, client side: the one response to a discovery request decoded
// into service and property nodes, each raised through the task's callback.
// Scheduler thread.
//
// Every group of a response in group mode is bounded by the bytes that follow
// its info byte, whatever count it announces.
//
// The request's form (old or current) depends on the peer's device type,
// which is stored only once the remote-version event (and, for a peer of a
// known company, the capability answer on channel 2) has come. A discovery
// at the head of a link's tasks therefore waits, from the link's creation,
// until the type is stored or SSAPC_TYPE_WAIT_MS have passed; tasks behind it
// wait as behind any task in progress. Its response is decoded in the form
// its request went out in, whatever the type reads by then.
#include <algorithm>
#include <cstring>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "hci/nox_hci_link.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sched/stack_timer.h"
#include "ssap/cs_db.h"
#include "ssap/cs_pdu.h"
#include "ssap/cs_tl.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

using runtime::ByteReader;

namespace {

// Runs a client's discovery from request to report. A request becomes a queued task, whose send
// step builds the PDU and starts the transaction; the response is matched back to that task, split
// into runs of entries, and each entry is raised as a temporary node through the task's callback.
// The report handlers turn such nodes, and the final result, into records for the registered
// client slots. The task carries the state that links these steps: held marks a send put off by
// the device-type window, old_form fixes how the response is decoded, and range holds the handles
// asked for. The last service end handle found goes with that range to cs_task_more_handles once
// decoding ends.
constexpr uint32_t kPduHead = 2;
constexpr uint8_t kTypeTimerEvent = 2;
constexpr uintptr_t kTypeTimerTag = 2;
// Returned by the decoders when no entry supplied a last handle. Property runs give this value
// too, since only services set one.
constexpr uint16_t kNoHandle = 0xFFFF;

// The entry's UUID: the task's when it asked by UUID, else the entry's own.
void entry_uuid(const ssapc_discovery_view_t *task, ByteReader &r, uint8_t uuid_len, bt_uuid_t &out) {
    // The entry's own UUID bytes are still skipped, so that the reader stands on the next field.
    // uuid_len can be 0 here, when the old form answers a request by UUID.
    if (task->uuid.len != 0) {
        out = task->uuid;
        r.skip(uuid_len);
    } else {
        sle::ssap::read_wire_uuid(r, uuid_len, out);
    }
}

// Decodes one run of groups or entries of uuid_len UUID bytes starting at
// index; the index after the bytes taken.
uint32_t decode_group(const uint8_t *pdu, uint32_t index, uint32_t length, uint8_t uuid_len,
                      const ssapc_discovery_view_t *task, uint16_t &last, bool old_form) {
    // The caller guarantees index < length, so the info byte is there; left may then be 0.
    const uint8_t info = pdu[index++];
    const uint32_t count = info & SSAP_GROUP_COUNT_MASK;
    // The step is the fixed part of one entry. A property's descriptors follow it and vary in
    // number, so they are summed separately below.
    const uint32_t step = uuid_len + ssapc_get_item_step_len(task->type);
    const uint32_t left = length - index;
    const uint32_t descriptors =
        task->type == SSAP_DISC_KIND_PROPERTY ? ssapc_get_descriptor_len(pdu + index, count, step, left) : 0;
    // The announced size is cut to what the PDU holds: 3 entries of step 9 with 4 descriptors
    // announce 31 bytes, but with 20 left the group is 20.
    const uint32_t group = std::min(count * step + descriptors, left);
    if (!old_form)
        BT_LOGD("[discovery_services_rsp v11] cust type, count: %u, info_data_len = %u, step_len = %u\n",
                unsigned(count), unsigned(group), unsigned(step));
    else if ((info & SSAP_GROUP_CUSTOM) != 0)
        BT_LOGD("[discovery_services_rsp v10] cust type, count: %u, info_data_len = %u, step_len = %u, des_len = %u\n",
                unsigned(count), unsigned(group), unsigned(step), unsigned(descriptors));
    else
        BT_LOGD("[discovery_services_rsp v10] std type, count: %u, info_data_len = %u, step_len = %u\n",
                unsigned(count), unsigned(group), unsigned(step));
    // An empty group decodes nothing, yet the index returned is already past its info byte, so the
    // caller's loop still moves on.
    if (group != 0) {
        const uint16_t l =
            ssapc_discovery_services_decode(pdu, uint16_t(index), uint16_t(index + group), uuid_len, task);
        // A group that yields no handle leaves the one found by an earlier group in place.
        if (l != kNoHandle) last = l;
    }
    return index + group;
}

// True when the module-7 table is there (the slots may still be empty).
bool table_present() {
    uint8_t lookup = NOX_CBKS_FOUND;
    (void)nox_manager_get_cbk_slot(NOX_MODULE_SSAPC, 0, &lookup);
    if (lookup == NOX_CBKS_NO_NODE) BT_LOGE("find cbks table null error\n");
    if (lookup == NOX_CBKS_NO_TABLE) BT_LOGE("ssapc_cbks null error\n");
    return lookup == NOX_CBKS_FOUND;
}

// The peer address of a discovery request (at offset 2).
const uint8_t *req_addr(const void *req) {
    // One byte of the addr field precedes the address bytes, hence the plus 1.
    return static_cast<const uint8_t *>(req) + offsetof(ssap_discovery_req_t, addr) + 1;
}

// The connection handle of the peer's device link; false when it has none.
bool conn_of(const uint8_t *addr, uint16_t &handle) {
    const nox_device_link_t *dev = nox_device_link_get_by_rmt_addr(addr);
    if (dev == nullptr) return false;
    handle = dev->conn_handle;
    return true;
}

// Gathers what the decoders need from the task. The UUID is copied, while user stays a borrowed
// pointer. The cast relies on cs_task_t standing at the start of ssapc_discovery_task_t.
ssapc_discovery_view_t view_of(cs_task_t *task) {
    const auto *t = reinterpret_cast<const ssapc_discovery_task_t *>(task);
    ssapc_discovery_view_t v{};
    v.type = t->type;
    v.uuid = t->uuid;
    v.cbk = task->head.event_cbk;
    v.user = task->head.user;
    return v;
}

// Has to be checked before a task of unknown kind is cast to ssapc_discovery_task_t, because held,
// old_form and range belong to that type alone.
bool is_discovery_task(uint8_t task_id) {
    return task_id == SSAPC_TASK_DISC_SERVICES || task_id == SSAPC_TASK_DISC_SERVICES_BY_UUID ||
           task_id == SSAPC_TASK_DISC_PROPERTIES || task_id == SSAPC_TASK_DISC_PROPERTIES_BY_UUID;
}

// Closes the link's device-type window and sends a discovery that waited
// in it.
void type_wait_end(cs_tl_t *link) {
    timer_del_free_lite(&link->type_timer);
    auto *task = static_cast<cs_task_t *>(link->tasks.first);
    if (task == nullptr || !is_discovery_task(task->task_id)) return;
    auto *t = reinterpret_cast<ssapc_discovery_task_t *>(task);
    // A discovery can go out while the timer still runs, if the type was stored in the meantime.
    // Its held is 0, and sending it here would issue the request twice.
    if (t->held == 0) return;
    // Cleared before the send, which may complete the task on an error; the task is not touched
    // afterwards.
    t->held = 0;
    ssapc_dicovery_task_send(link, task);
}

void cfm(cs_tl_t *link, cs_task_t *task, const uint8_t *pdu, uint16_t length, bool old_form) {
    if (task == nullptr || pdu == nullptr || length < SSAPC_DISCOVERY_RSP_MIN) {
        BT_LOGE("[ssapc_discovery_services_cfm]params error\n");
        // A response too short to decode still ends the task, with an error, instead of leaving it
        // in progress at the head of the queue.
        if (task != nullptr) cs_task_complete(link, task, SSAP_ERR_MALFORMED);
        return;
    }
    const ssapc_discovery_view_t view = view_of(task);
    BT_LOGD("control_code.fragment:0x%02x, mode:0x%02x, task->type:0x%02x, task_id:0x%02x, task->uuid.len:%u\n",
            unsigned(pdu[1] & SSAP_CTRL_FRAGMENT), unsigned((pdu[1] & SSAP_BODY_MODE_MASK) >> SSAP_BODY_MODE_SHIFT),
            unsigned(view.type), unsigned(task->task_id), unsigned(view.uuid.len));
    // The callbacks for all decoded entries run inside this call, before the task is continued or
    // ended below. A response that yields no handle takes the same path, with last at 0xFFFF.
    const uint16_t last = ssapc_discovery_rsp_decode(pdu, length, old_form, &view);
    const uint32_t range = reinterpret_cast<const ssapc_discovery_task_t *>(task)->range;
    cs_task_more_handles(link, &range, last);
}

}  // namespace

extern "C" {

// ---- requests ----------------------------------------------------------------------

void ssapc_services_discovery(fsm_inst_t *inst, uint8_t event, void *req) {
    (void)inst;
    (void)event;
    if (req == nullptr) return;
    ssap_discovery_req_t r;
    std::memcpy(&r, req, sizeof r);
    cs_task_head_t head{};
    // The request block itself becomes the task's user pointer. The report handlers later read the
    // client id, address, type and UUID from it, so it has to last as long as the task.
    cs_tl_connect_init(&head, req_addr(req), req, ssapc_task_event_callback, CS_PROTOCOL_SSAP);
    ssapc_discovery_services_task(&head, r.type, r.start_handle, r.end_handle, &r.uuid);
}

void ssapc_discovery_services_task(const cs_task_head_t *head, uint8_t type, uint16_t start, uint16_t end,
                                   const bt_uuid_t *uuid) {
    // A UUID of length 0 counts as none. The id chosen from this and the kind later determines the
    // request opcode.
    const bool by_uuid = uuid != nullptr && uuid->len != 0;
    const bool services = type == SSAP_DISC_KIND_SERVICE;
    const uint8_t id = by_uuid ? (services ? SSAPC_TASK_DISC_SERVICES_BY_UUID : SSAPC_TASK_DISC_PROPERTIES_BY_UUID)
                               : (services ? SSAPC_TASK_DISC_SERVICES : SSAPC_TASK_DISC_PROPERTIES);
    auto *task = reinterpret_cast<ssapc_discovery_task_t *>(
        cs_task_target(sizeof(ssapc_discovery_task_t), head, id, ssapc_dicovery_task_send));
    if (task == nullptr) {
        BT_LOGE("discovery task_target new failed\n");
        // No task took over the request block, so it is released here.
        btos_free(head->user);
        return;
    }
    task->type = type;
    // Start goes in the high half and end in the low half, with 0 meaning an open bound: 0 and 0
    // give 0x0001FFFF, 0x10 and 0x20 give 0x00100020.
    task->range = uint32_t(start == 0 ? 1u : start) << 16 | (end == 0 ? 0xFFFFu : end);
    if (uuid != nullptr) task->uuid = *uuid;
    ssapc_task_create(&task->base);
}

void ssapc_dicovery_task_send(cs_tl_t *link, cs_task_t *task) {
    const auto *t = reinterpret_cast<const ssapc_discovery_task_t *>(task);
    const uint8_t opcode = ssapc_get_opcode_by_task(task->task_id);
    BT_LOGI("task_id = 0x%02x, task_type = 0x%x, op_code = 0x%02x\n", unsigned(task->task_id), unsigned(t->type),
            unsigned(opcode));
    auto *held = reinterpret_cast<ssapc_discovery_task_t *>(task);
    // Both conditions matter: with no window open, whether it ended or never started, the request
    // goes out even though the type is still unknown.
    if (link->type_timer != nullptr && !nox_device_link_dev_type_stored(link->lcid)) {
        BT_LOGI("discovery waits for the peer's device type\n");
        // No transaction starts, so the task keeps its place at the head until type_wait_end sends
        // it.
        held->held = 1;
        return;
    }
    uint8_t control = t->type & SSAP_DISC_KIND_MASK;
    held->old_form = nox_device_link_get_dev_type(link->lcid) == SSAPC_DEV_TYPE_OLD ? 1 : 0;
    if (held->old_form != 0) {
        BT_LOGI("remote server is old version, discovery service by std mode\n");
    } else {
        BT_LOGI("remote server is new version, discovery service by mix mode\n");
        // The mode sits above the kind bits: 2 << 3 is 0x10, so a service request carries 0x11 and
        // a property request 0x13. The old form sends 0x01 or 0x03.
        control |= SSAP_DISC_MODE_BOTH << SSAP_DISC_MODE_SHIFT;
    }
    // A UUID goes out as its length byte says: 2 or 16 bytes; no other
    // length can be sent.
    const uint8_t uuid_len = t->uuid.len;
    // uuid_put would accept a length of 1, so that case has to be stopped here.
    if (uuid_len != 0 && uuid_len != SSAP_UUID_WIRE_SHORT && uuid_len != SSAP_UUID_WIRE_FULL) {
        BT_LOGE("ssapc discovery uuid len %u invalid\n", unsigned(uuid_len));
        // Ending the task reports the failure and, unlike a plain return, does not leave it
        // waiting for an answer to a request that was not sent.
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    // Six bytes for opcode, control, start and end, then the UUID: 6, 8 or 22 bytes in all.
    const uint16_t length = uint16_t(6u + uuid_len);
    uint8_t *pdu = cs_pdu_new(length);
    if (pdu == nullptr) {
        BT_LOGE("ssapc get opcode by task malloc fail\n");
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    runtime::ByteWriter w({pdu, length});
    w.u8(opcode);
    w.u8(control);
    // The range is unpacked into two little-endian fields, so 0x0001FFFF goes out as 01 00 FF FF.
    w.u16le(uint16_t(t->range >> 16));
    w.u16le(uint16_t(t->range));
    if (uuid_len != 0 && uuid_put(&t->uuid, pdu + 6) != 0) {
        // The block to free is the one cs_pdu_buff finds from the PDU pointer, not the PDU pointer
        // itself.
        btos_free(cs_pdu_buff(pdu));
        cs_task_complete(link, task, CS_TASK_ERR_TIMER);
        return;
    }
    cs_tl_trans_init(link, pdu, CS_TRANS_CLIENT_REQ);
}

// ---- the device-type window ------------------------------------------------------------

void ssapc_type_wait_start(cs_tl_t *link) {
    // A link has at most one window: a second timer would overwrite the pointer to the first. None
    // is opened when the type is already known.
    if (link == nullptr || link->type_timer != nullptr || nox_device_link_dev_type_stored(link->lcid)) return;
    // The timer is given the link's id rather than its address, so that the expiry looks the link
    // up again and copes with one that is gone.
    runtime::BtosPtr<uint16_t> cell(static_cast<uint16_t *>(btos_new(sizeof(uint16_t))));
    if (!cell) return;  // without the window a discovery goes with the type read
    *cell = link->lcid;
    link->type_timer = timer_add_lite(g_nox_fsminst, SSAPC_TYPE_WAIT_MS, kTypeTimerEvent, ssapc_type_wait_timeout,
                                      cell.get(), "SSAPDT", kTypeTimerTag);
    // If no timer could be added, the cell is freed on return and type_timer stays null, so
    // discoveries do not wait.
    if (link->type_timer != nullptr) cell.release();  // the timer's now
}

void ssapc_type_wait_timeout(fsm_inst_t *inst, uint8_t event, void *arg) {
    (void)inst;
    (void)event;
    auto *cell = static_cast<uint16_t *>(arg);
    if (cell == nullptr) return;
    // A removed link deleted its timer, whose queued expiry runs nothing.
    cs_tl_t *link = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, *cell);
    if (link == nullptr || link->type_timer == nullptr) {
        btos_free(cell);
        return;
    }
    void *data = timer_del_lite(link->type_timer);
    // Must be null before type_wait_end runs: the type may still be unknown after a timeout, and a
    // send that saw an open window would hold the task again, with no timer left to release it.
    link->type_timer = nullptr;
    // Normally the timer hands back the cell itself, which is then freed just once, below.
    if (data != cell) btos_free(data);
    btos_free(cell);
    BT_LOGI("device type wait ended, type %u\n", unsigned(nox_device_link_get_dev_type(link->lcid)));
    type_wait_end(link);
}

void ssapc_dev_type_settled(uint16_t conn_handle) {
    cs_tl_t *link = cs_tl_find_by_lcid(CS_PROTOCOL_SSAP, conn_handle);
    // A call that comes before the type is stored leaves the window open, and one after the window
    // has closed does nothing. conn_handle serves as the link's lcid in both lookups.
    if (link == nullptr || link->type_timer == nullptr || !nox_device_link_dev_type_stored(conn_handle)) return;
    type_wait_end(link);
}

// ---- responses -----------------------------------------------------------------------

void ssapc_discovery_services_cfm(cs_tl_t *link, const uint8_t *pdu, uint16_t length) {
    // One byte is enough at this point, for the opcode that selects the task. The full minimum is
    // checked in cfm, which can end the task with an error.
    if (link == nullptr || pdu == nullptr || length == 0) return;
    cs_task_t *task = ssapc_rsp_task(link, pdu[0]);
    if (task == nullptr || !is_discovery_task(task->task_id)) {
        // Not the answer of a discovery in progress: nothing to decode into.
        BT_LOGE("[ssapc_discovery_services_cfm]params error\n");
        return;
    }
    // The form recorded when the request was sent decides, not the peer's type as it reads now.
    if (reinterpret_cast<const ssapc_discovery_task_t *>(task)->old_form != 0)
        ssapc_discovery_services_cfm_v10(link, task, pdu, length);
    else
        ssapc_discovery_services_cfm_v11(link, task, pdu, length);
}

void ssapc_discovery_services_cfm_v10(cs_tl_t *link, cs_task_t *task, const uint8_t *pdu, uint16_t length) {
    cfm(link, task, pdu, length, true);
}

void ssapc_discovery_services_cfm_v11(cs_tl_t *link, cs_task_t *task, const uint8_t *pdu, uint16_t length) {
    cfm(link, task, pdu, length, false);
}

// ---- reports -------------------------------------------------------------------------

void ssapc_discovery_service_event_handle(void *user, void *data) {
    BT_LOGI("ssapc discovery service event handle\n");
    if (!table_present()) return;
    if (user == nullptr) {
        BT_LOGE("disc_srv_param null error\n");
        return;
    }
    // The node is only on loan, as ssapc_create_service frees it after raising it; its fields are
    // therefore copied into the record.
    const auto *node = static_cast<const cs_service_node_t *>(data);
    const uint8_t *addr = req_addr(user);
    uint16_t conn = 0;
    if (node == nullptr || !conn_of(addr, conn)) {
        BT_LOGE("[ssapc discovery_service_event_handle]not found link on addr:0x%02x:**:**:**:%02x:%02x\n", addr[0],
                addr[4], addr[5]);
        return;
    }
    BT_LOGI("con_hdl:[0x%02x], hdl:[0x%02x], end_hdl:[0x%02x], svc->type_indication:[0x%02x]\n", unsigned(conn),
            unsigned(node->start_handle), unsigned(node->end_handle), unsigned(node->type_indication));
    ssap_service_found_t rec{};
    // The request block starts with the client id.
    rec.client_id = static_cast<const uint8_t *>(user)[0];
    rec.conn_handle = conn;
    rec.start_handle = node->start_handle;
    rec.end_handle = node->end_handle;
    rec.type_indication = node->type_indication;
    if (memcpy_s(&rec.uuid, sizeof rec.uuid, &node->uuid, sizeof node->uuid) != 0) {
        BT_LOGE("disc_srv_rsp.uuid memcpy fail\n");
        return;
    }
    // rec lives on this stack frame and is gone once the method returns.
    ssapc_call_slot(NOX_SSAPC_SLOT_SERVICE_FOUND, &rec);
}

void ssapc_discovery_character_event_handle(void *user, void *data) {
    BT_LOGI("ssapc discovery property event handle\n");
    if (!table_present()) return;
    if (user == nullptr) {
        BT_LOGE("disc_srv_param null error\n");
        return;
    }
    const auto *node = static_cast<const cs_property_node_t *>(data);
    const uint8_t *addr = req_addr(user);
    uint16_t conn = 0;
    if (node == nullptr || !conn_of(addr, conn)) {
        BT_LOGE("[ssapc discovery_character_event_handle]not found link on addr:0x%02x:**:**:**:%02x:%02x\n", addr[0],
                addr[4], addr[5]);
        return;
    }
    BT_LOGI("con_hdl:[0x%02x], hdl:[0x%02x], operate_indication:0x%x\n", unsigned(conn), unsigned(node->handle),
            unsigned(node->operate_ind));
    // The record's count is a single byte, so a longer list is cut to its first 255 descriptors.
    const uint32_t n = std::min<uint32_t>(list_count(&node->descriptors), 0xFFu);
    BT_LOGD("descriptors_count:%u\n", unsigned(n));
    const uint32_t size = SSAP_PROPERTY_FOUND_HEADER_LEN + n;
    runtime::BtosPtr<ssap_property_found_t> rec(static_cast<ssap_property_found_t *>(btos_new(size)));
    if (!rec) {
        BT_LOGE("character_rsp new fail\n");
        return;
    }
    std::memset(rec.get(), 0, size);
    rec->client_id = static_cast<const uint8_t *>(user)[0];
    rec->conn_handle = conn;
    rec->handle = node->handle;
    rec->operate_ind = node->operate_ind;
    if (memcpy_s(&rec->uuid, sizeof rec->uuid, &node->uuid, sizeof node->uuid) != 0) {
        BT_LOGE("character_rsp->uuid memcpy fail\n");
        return;
    }
    rec->descriptor_count = uint8_t(n);
    uint32_t i = 0;
    // Limiting the walk by n as well as by the list's end keeps the writes inside the n bytes
    // allocated after the header.
    for (auto *d = cs::first_of<cs_descriptor_node_t>(&node->descriptors); d != nullptr && i < n;
         d = cs::next_of(d), ++i) {
        rec->descriptors[i] = d->type;
        BT_LOGD("descriptors[%u] = 0x%x\n", unsigned(i), unsigned(rec->descriptors[i]));
    }
    // The slot gets a borrowed pointer; the record is freed when this method returns.
    ssapc_call_slot(NOX_SSAPC_SLOT_PROPERTY_FOUND, rec.get());
}

void ssapc_discovery_services_complete_handle(void *user, const cs_task_event_t *rec) {
    if (user == nullptr || rec == nullptr) return;
    uint16_t conn = 0;
    // The connection handle is looked up at completion time, so a peer whose device link is
    // already gone gets no completion report.
    if (!conn_of(rec->addr, conn)) {
        BT_LOGE("nox ssap service complete not found link on addr:0x%02x:**:**:**:%02x:%02x\n", rec->addr[0],
                rec->addr[4], rec->addr[5]);
        return;
    }
    ssap_discovery_req_t req;
    // Address, type and UUID are taken from the original request, so the client can match this
    // completion to what it asked for.
    std::memcpy(&req, user, sizeof req);
    ssap_discovery_complete_t done{};
    done.client_id = req.client_id;
    // This is the opcode of the request, derived from the task id, not that of the response.
    done.opcode = ssapc_get_opcode_by_task(rec->task_id);
    done.conn_handle = conn;
    if (memcpy_s(&done.addr, sizeof done.addr, &req.addr, sizeof req.addr) != 0) {
        BT_LOGE("disc_comp.addr memcpy fail\n");
        return;
    }
    done.type = req.type;
    if (memcpy_s(&done.uuid, sizeof done.uuid, &req.uuid, sizeof req.uuid) != 0) {
        BT_LOGE("isc_comp.uuid memcpy fail\n");
        return;
    }
    done.status = rec->error;
    BT_LOGI("op_code:0x%02x, type:0x%02x, uuid.len:%u, err_code:0x%02x\n", unsigned(done.opcode), unsigned(done.type),
            unsigned(req.uuid.len), unsigned(done.status));
    ssapc_call_slot(NOX_SSAPC_SLOT_DISCOVERY_COMPLETE, &done);
}

// Walks the entries to add up their descriptor bytes, as each count is known only from the last
// byte of the entry's fixed part. With step 9, 25 bytes left and two entries of 3 and 2
// descriptors, it reads bytes 8 and 20 and returns 5, which makes the group 2 * 9 + 5 = 23 bytes.
uint32_t ssapc_get_descriptor_len(const uint8_t *data, uint32_t count, uint32_t step, uint32_t left) {
    if (data == nullptr || step == 0) return 0;
    uint32_t total = 0;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count && left - offset >= step; ++i) {
        const uint32_t n = data[offset + step - 1];
        total += n;
        // Stopping when an entry reaches the end keeps offset below left, so the unsigned
        // subtraction cannot wrap. The total may still count descriptors that are not there;
        // decode_group cuts it to the bytes left.
        if (left - offset <= step + n) break;
        offset += step + n;
    }
    return total;
}

// Raises one service and returns its end handle. The caller must have checked that the whole entry
// is present, as no length comes in. If no node can be allocated the result is 0, and the caller
// goes on to the next entry.
uint16_t ssapc_create_service(const ssapc_discovery_view_t *task, const uint8_t *entry, uint8_t uuid_len) {
    auto *service = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (service == nullptr) {
        BT_LOGE("ssapc create service new fail\n");
        return 0;
    }
    std::memset(service, 0, sizeof *service);
    ByteReader r({entry, uint32_t(uuid_len) + SSAPC_SERVICE_STEP});
    r.u16le(service->start_handle);
    r.u16le(service->end_handle);
    entry_uuid(task, r, uuid_len, service->uuid);
    r.u8(service->type_indication);
    service->protocol = CS_PROTOCOL_SSAP;
    BT_LOGD("uuid_len: %u, service->uuid.len: %u\n", unsigned(uuid_len), unsigned(service->uuid.len));
    cs_event_cbk(task->cbk, task->user, SSAPC_EVENT_SERVICE_FOUND, service);
    // Read before the node is freed. The callback had the node on loan only for the length of its
    // call.
    const uint16_t end = service->end_handle;
    cs_free_service(service);
    return end;
}

// Raises one property and returns its descriptor count, which the caller needs to find the next
// entry. The count is returned even when no property could be raised.
uint8_t ssapc_create_property(const ssapc_discovery_view_t *task, const uint8_t *entry, uint8_t uuid_len,
                              uint32_t left) {
    // With the fixed part incomplete, the 0 returned still makes the caller advance past the bytes
    // left, which ends its loop.
    if (left < uint32_t(uuid_len) + SSAPC_PROPERTY_STEP) {
        BT_LOGE("[ERROR] ssapc create property uuid_len:%u, remain_len:%u\n", unsigned(uuid_len), unsigned(left));
        return 0;
    }
    ByteReader r({entry, left});
    uint16_t handle = 0;
    bt_uuid_t uuid{};
    uint32_t operate_ind = 0;
    uint8_t count = 0;
    r.u16le(handle);
    entry_uuid(task, r, uuid_len, uuid);
    r.u32le(operate_ind);
    r.u8(count);
    BT_LOGD("descriptors_count = %u\n", unsigned(count));
    // Descriptors are one byte each. With a 2-byte UUID and 12 bytes left, the fields above take 9
    // and leave 3, so a count of 5 is refused and the caller's advance then runs past the end.
    if (r.left() < count) {
        BT_LOGE("remain_len = %u, descriptors_count = %u error\n", unsigned(left), unsigned(count));
        return count;
    }
    auto *property = static_cast<cs_property_node_t *>(_list_node_new(sizeof(cs_property_node_t)));
    if (property == nullptr) {
        BT_LOGE("ssapc create property new fail\n");
        // Only this property is lost: the count still leads the caller to the next entry.
        return count;
    }
    property->handle = handle;
    property->uuid = uuid;
    property->operate_ind = operate_ind;
    property->item_type = CS_ITEM_PROPERTY;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t type = 0;
        r.u8(type);
        BT_LOGD("descriptors[%u]: type = 0x%02x\n", unsigned(i), unsigned(type));
        auto *d = static_cast<cs_descriptor_node_t *>(_list_node_new(sizeof(cs_descriptor_node_t)));
        if (d == nullptr) {
            BT_LOGE("descriptor new failed\n");
            // The type byte has already been read, so the remaining descriptors keep their
            // positions and the property is raised without this one.
            continue;
        }
        d->type = type;
        // Appending keeps the descriptors in wire order, the order in which the report lists them.
        list_add_tail(&property->descriptors, d);
    }
    cs_event_cbk(task->cbk, task->user, SSAPC_EVENT_PROPERTY_FOUND, property);
    cs_free_properties(property);
    return count;
}

uint16_t ssapc_discovery_services_decode(const uint8_t *data, uint16_t index, uint16_t length, uint8_t uuid_len,
                                         const ssapc_discovery_view_t *task) {
    uint16_t last = kNoHandle;
    if (data == nullptr || task == nullptr) return last;
    uint32_t idx = index;
    // length is the end index in data, not a byte count: a group of 10 bytes at index 3 is passed
    // as 3 and 13.
    while (idx < length) {
        BT_LOGD("curent_idx:%u, data_len:%u\n", unsigned(idx), unsigned(length));
        uint32_t advance = 0;
        if (task->type == SSAP_DISC_KIND_SERVICE) {
            advance = uint32_t(uuid_len) + SSAPC_SERVICE_STEP;
            // A partial service at the end is dropped, and the handle from the one before it
            // stands.
            if (length - idx < advance) {
                BT_LOGW("ssapc discovery services decode primary num flip\n");
                break;
            }
            // Each service overwrites the last, so the end handle of the final entry is what
            // remains.
            last = ssapc_create_service(task, data + idx, uuid_len);
        } else if (task->type == SSAP_DISC_KIND_PROPERTY) {
            const uint8_t n = ssapc_create_property(task, data + idx, uuid_len, length - idx);
            advance = uint32_t(uuid_len) + SSAPC_PROPERTY_STEP + n;
        } else {
            BT_LOGE("task->type = 0x%x not support\n", unsigned(task->type));
            break;
        }
        // Indexes are kept within 16 bits; an entry that would carry idx beyond that ends the run.
        if (idx + advance > 0xFFFFu) {
            BT_LOGW(task->type == SSAP_DISC_KIND_SERVICE ? "ssapc discovery services decode primary num flip\n"
                                                         : "ssapc discovery services decode type num flip\n");
            break;
        }
        idx += advance;
    }
    BT_LOGD("uuid_len = %u, last_hdl = 0x%04x, idx = %u\n", unsigned(uuid_len), unsigned(last), unsigned(idx));
    return last;
}

uint16_t ssapc_discovery_rsp_decode(const uint8_t *pdu, uint16_t length, bool old_form,
                                    const ssapc_discovery_view_t *task) {
    uint16_t last = kNoHandle;
    if (pdu == nullptr || task == nullptr || length < SSAPC_DISCOVERY_RSP_MIN) return last;
    const uint8_t control = pdu[1];
    // Bits 2 and 3 select the body: control 0x03 gives mode 0, 0x07 gives mode 1 and 0x0B gives
    // mode 2, the group form.
    const uint8_t mode = uint8_t((control & SSAP_BODY_MODE_MASK) >> SSAP_BODY_MODE_SHIFT);
    uint8_t std_uuid = SSAP_UUID_WIRE_SHORT;
    uint8_t cust_uuid = SSAP_UUID_WIRE_FULL;
    const char *form = "v11";
    if (old_form) {
        form = "v10";
        // The old form carries no UUID in a response by UUID.
        if (pdu[0] == SSAP_OP_DISCOVERY_BY_UUID_RSP) std_uuid = cust_uuid = 0;
    } else if ((control & SSAP_CTRL_FRAGMENT) != SSAP_CTRL_FRAGMENT) {
        // Only the new form demands both fragment bits; the old form is decoded whatever they
        // hold.
        BT_LOGE("ssapc discovery rsp packet invalid\n");
        return last;
    }
    switch (mode) {
        case SSAP_BODY_UUID_2: return ssapc_discovery_services_decode(pdu, kPduHead, length, std_uuid, task);
        case SSAP_BODY_UUID_16: return ssapc_discovery_services_decode(pdu, kPduHead, length, cust_uuid, task);
        case SSAP_BODY_GROUPS:
            for (uint32_t idx = kPduHead; idx < length;) {
                // Each group chooses its own UUID size: info byte 0x82 announces two entries with
                // the custom size, 0x03 three with the standard one. In an old-form response by
                // UUID both sizes are 0.
                const bool custom = (pdu[idx] & SSAP_GROUP_CUSTOM) != 0;
                idx = decode_group(pdu, idx, length, custom ? cust_uuid : std_uuid, task, last, old_form);
            }
            return last;
        default:
            // Mode 3 has no body layout here, so nothing is raised and no handle is returned.
            BT_LOGE("[discovery_services_rsp %s] discovery service cfm unknown rsp type:%x\n", form, unsigned(mode));
            return last;
    }
}

}  // extern "C"
