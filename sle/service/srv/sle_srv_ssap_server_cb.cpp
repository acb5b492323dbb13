// SSAP server service, the start sequence and the way up: the layer's
// module-6 table, the start queue's pushes (service item, each property
// followed by its descriptors, then the start request), the stack's start
// report, the module-13 handler and the application's callback table.
//
// Threads: the start queue, the current-start record and every push belong
// to the scheduler thread. ssaps_start_service hands a started service over
// through nox_stack_post_and_wait, so a push never meets another one and no
// lock is needed. The service API reports each add synchronously, from
// inside the user-API call that made it; the report only records the next
// step, and the push loop below takes it once the call has returned, so a
// push is a loop driven by the reports, not a nest of calls. The
// application's table is read on the service task while an application
// thread may register a new one: each slot is an atomic pointer.
#include <array>
#include <atomic>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sle_connection_list.h"
#include "sle_errcode.h"
#include "sle_ssap_server.h"
#include "srv/sle_srv_ota.h"
#include "srv/sle_srv_ssap_server.h"
#include "uapi_nox_ssap_server.h"

namespace {

// Tells btsrv_sle_add_cbk_loop which report arrived, which decides the record layout it reads and
// the cursor it moves.
constexpr uint8_t kKindService = 0;
constexpr uint8_t kKindProperty = 1;
constexpr uint8_t kKindDescriptor = 2;
constexpr size_t kStartedRecordLen = sizeof(ssap_service_started_t);

// ---- the current-start record (scheduler thread; the id on any) ----------

std::atomic<uint8_t> g_starting_server_id{SSAPS_NO_SERVER};
// The head of the start queue while it is being pushed or waits for its start report. Null lets
// advance_queue take the next head. The queue holds the node, so this pointer must be cleared
// before the node is freed.
ssaps_service_node_t *g_starting_svs_n;
// The next property to push, null once the last one has been reported. The report moves it on, not
// the push loop.
ssaps_property_node_t *g_starting_pro_n;
// The next descriptor of the property reported last, null when that property has no more.
ssaps_descriptor_node_t *g_starting_desc_n;

// What the last add report asked for next, read by the push loop.
enum class Step : uint8_t { None, Property, Descriptor, Start, Failed };
// Written by the add reports and by the push code, which empties it before each call into the
// service API.
Step g_next_step = Step::None;
bool g_pushing = false;  // a push loop waits for add reports

// ---- the application's table ---------------------------------------------

using AnySlot = void (*)(void);
// Counts the callbacks by size, which holds as long as ssaps_callbacks_t consists of function
// pointers alone; a member of another kind would shift the indexes.
constexpr size_t kAppSlots = sizeof(ssaps_callbacks_t) / sizeof(AnySlot);
// A null slot means the application has not set that callback, so callers test what app_slot
// returns before calling it.
std::array<std::atomic<AnySlot>, kAppSlots> g_ssaps_callbacks{};

// Turns a member of ssaps_callbacks_t into its slot in the atomic array and gives the pointer back
// in its real type, so callers name the callback and never an index.
template <typename F>
F app_slot(F ssaps_callbacks_t::*member) {
    // Serves for address arithmetic; its contents are never read.
    static const ssaps_callbacks_t probe{};
    // The member's byte offset divided by the pointer size. With 8-byte pointers a member at
    // offset 16 gives 16 / 8 = slot 2.
    const size_t index = size_t(reinterpret_cast<const char *>(&(probe.*member)) -
                                reinterpret_cast<const char *>(&probe)) /
                         sizeof(AnySlot);
    // The cast back to the member's own type is required, because calling a function through
    // another pointer type is undefined.
    return reinterpret_cast<F>(g_ssaps_callbacks[index].load());
}

// Queues the application's start result for the service task: status in param1, server id in
// param2, handle in param3, the layout handle_service_msg unpacks. If posting fails the result is
// logged and not tried again.
void post_start_result(uint32_t status, uint8_t server_id, uint16_t handle) {
    const uint32_t r = btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, SSAPS_MSG_START_SERVICE, status, server_id, handle);
    if (r != 0) BT_LOGE("sle start service(%d) result not posted, ret %d\n", int(handle), int(r));
}

// Decision 6: both sides are copies of the application's record, so the
// whole record is compared (length byte and every value byte).
bool compare_uuid(const bt_uuid_t &a, const bt_uuid_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

// The head leaves the queue; its handles stay the stack's.
void release_head() {
    // Kept in a local because the next call nulls the global. The record is cleared first, then
    // the node is unlinked and last freed, so neither the record nor the queue points at released
    // memory.
    ssaps_service_node_t *head = g_starting_svs_n;
    btsrv_sle_clear_current_starting_node();
    if (head == nullptr) return;
    bt_sdk_list_remove(get_ssaps_start_service_queue(), head);
    btsrv_free_service(head);
}

// Reads the little-endian status found at byte offset at. A record too short to hold it counts as
// SLE_ERR_FAIL, so a missing status is not taken for success.
uint32_t read_status(const void *record, size_t size, size_t at) {
    runtime::ByteReader r({static_cast<const uint8_t *>(record), size});
    uint32_t status = SLE_ERR_FAIL;
    if (!r.skip(at) || !r.u32le(status)) return SLE_ERR_FAIL;
    return status;
}

// One add report: steps 1 to 6 of the sequence, the next push recorded for
// the loop.
void btsrv_sle_add_cbk_loop(uint8_t kind, const void *record) {
    const uint8_t server_id = g_starting_server_id.load();
    // Only a push loop on the scheduler thread waits for a report; one that
    // comes from anywhere else belongs to no start.
    if (!runtime::sched::on_scheduler_thread() || !g_pushing || server_id == SSAPS_NO_SERVER ||
        g_starting_svs_n == nullptr) {
        BT_LOGI("no service is being adding.\n");
        post_start_result(SLE_ERR_FAIL, 0, 0);
        return;
    }
    const uint16_t service_handle = g_starting_svs_n->handle;
    // Posts the failure and leaves Step::Failed behind. push_rest then returns false without
    // posting a second result, and push_current releases the head.
    auto fail = [&](uint32_t status) {
        post_start_result(status, server_id, service_handle);
        g_next_step = Step::Failed;
    };
    if (record == nullptr) return fail(SLE_ERR_FAIL);
    uint32_t result = 0;
    int item = 0;
    // The service item is in, so the cursors go to the start of the tree: the first property, and
    // no descriptor until a property has been reported.
    if (kind == kKindService) {
        result = read_status(record, sizeof(ssaps_service_added_t), offsetof(ssaps_service_added_t, status));
        g_starting_pro_n = static_cast<ssaps_property_node_t *>(g_starting_svs_n->properties.first);
        g_starting_desc_n = nullptr;
        item = server_id;
    } else if (kind == kKindProperty) {
        if (g_starting_pro_n == nullptr) {
            BT_LOGI("no property is being adding.\n");
            return fail(SLE_ERR_FAIL);
        }
        result = read_status(record, sizeof(ssaps_property_added_t), offsetof(ssaps_property_added_t, status));
        item = g_starting_pro_n->handle;
        // The descriptor list must be taken from the property just reported before the cursor
        // moves on in the next line; the other way round the descriptors would come from the
        // following property.
        g_starting_desc_n = static_cast<ssaps_descriptor_node_t *>(g_starting_pro_n->descriptors.first);
        g_starting_pro_n = static_cast<ssaps_property_node_t *>(bt_sdk_list_next(g_starting_pro_n));
    } else {
        if (g_starting_desc_n == nullptr) {
            BT_LOGI("no descriptor is being adding.\n");
            return fail(SLE_ERR_FAIL);
        }
        result = read_status(record, sizeof(ssaps_descriptor_added_t), offsetof(ssaps_descriptor_added_t, status));
        item = g_starting_desc_n->handle;
        g_starting_desc_n = static_cast<ssaps_descriptor_node_t *>(bt_sdk_list_next(g_starting_desc_n));
    }
    BT_LOGI("sle add item(%d) result(%d)\n", item, int(result));
    // The cursors have already moved past the failed item, which does no harm because a failure
    // ends this push and nothing is retried.
    if (result != 0) return fail(result);
    // Descriptors go before the next property. For property P1 with descriptors D1 and D2,
    // followed by a bare P2, the reports ask in turn for P1, D1, D2, P2 and then the start
    // request. A service without properties goes straight to the start.
    if (kind != kKindService && g_starting_desc_n != nullptr) {
        BT_LOGI("sle sle ssaps add descriptor(%d)\n", int(g_starting_desc_n->handle));
        g_next_step = Step::Descriptor;
    } else if (g_starting_pro_n != nullptr) {
        BT_LOGI("sle sle ssaps add property(%d)\n", int(g_starting_pro_n->handle));
        g_next_step = Step::Property;
    } else {
        BT_LOGI("sle sle ssaps start server(%d) service(%d)\n", int(server_id), int(service_handle));
        g_next_step = Step::Start;
    }
}

// The return value is the answer of the call itself. The outcome of the add arrives through
// btsrv_sle_add_property_cbk, which has set g_next_step by the time the call returns. The value is
// passed by pointer to the node's own buffer.
uint32_t btsrv_sle_add_property_loop_do(uint8_t server_id, uint16_t service_handle, const ssaps_property_node_t &p) {
    const bt_uuid_t uuid = p.uuid;
    const uint32_t tags[2] = {server_id, service_handle};
    const ssaps_value_t value{p.value, p.value_len};
    const uint32_t ret = uapi_ssaps_add_property_ex(tags, &uuid, p.permissions, p.operate_indication, &value);
    if (ret != 0) BT_LOGE("add property uapi fail\n");
    return ret;
}

// Descriptors are passed by type, without the node's UUID. The call names the service but not a
// property, so it has to follow the push of the property it belongs to.
uint32_t btsrv_sle_add_descriptor_loop_do(uint8_t server_id, uint16_t service_handle, const ssaps_descriptor_node_t &d) {
    const ssaps_desc_tags_t tags{server_id, service_handle, 0};
    const ssaps_value_t value{d.value, d.value_len};
    const uint32_t ret = uapi_ssaps_add_descriptor_ex(&tags, d.permissions, d.operate_indication, d.type, &value);
    if (ret != 0) BT_LOGE("add descriptor uapi fail\n");
    return ret;
}

// A 0 here means that the request was taken. Whether the service started is told later by
// btsrv_sle_start_service_cbk.
uint32_t btsrv_sle_start_service_loop_do(uint8_t server_id, uint16_t service_handle) {
    const uint32_t ret = uapi_ssaps_start_service(server_id, service_handle);
    if (ret != 0) BT_LOGE("start service uapi fail\n");
    return ret;
}

// After the service item: the steps the reports ask for, until the start
// request is out (true: the head waits for its start report, or for a
// report that another module-6 table keeps) or a step failed (false, its
// failure posted).
bool push_rest(uint8_t server_id, uint16_t service_handle) {
    for (;;) {
        const Step step = g_next_step;
        // Emptied before the call below, since the report runs inside that call and writes the
        // next step; clearing it afterwards would lose that step. If no report comes, the next
        // round finds None and stops with the head still waiting.
        g_next_step = Step::None;
        uint32_t ret = 0;
        switch (step) {
            case Step::None:
                return true;
            case Step::Failed:
                return false;
            case Step::Property:
                // The cursor is not null here, as Step::Property is set only after that test. The
                // report moves the cursor during the call, but the reference passed stays bound to
                // the node being pushed.
                ret = btsrv_sle_add_property_loop_do(server_id, service_handle, *g_starting_pro_n);
                break;
            case Step::Descriptor:
                ret = btsrv_sle_add_descriptor_loop_do(server_id, service_handle, *g_starting_desc_n);
                break;
            case Step::Start:
                ret = btsrv_sle_start_service_loop_do(server_id, service_handle);
                // Nothing more to push. The head stays in the queue until its start report
                // releases it.
                if (ret == 0) return true;
                break;
        }
        // The call itself was refused, so the push ends and the application gets SLE_ERR_FAIL.
        // With 0 the loop goes round again for the step the report recorded.
        if (ret != 0) {
            post_start_result(SLE_ERR_FAIL, server_id, service_handle);
            return false;
        }
    }
}

// Pushes the current service from its service item on. A failed push
// releases the service. The answer of the service item's push.
uint32_t push_current(bool later_head) {
    ssaps_service_node_t *service = g_starting_svs_n;
    const uint8_t server_id = g_starting_server_id.load();
    const uint16_t handle = service->handle;
    const bt_uuid_t uuid = service->uuid;
    // Must be set before the service item is pushed, because its report arrives inside that call
    // and is turned away while this flag is false.
    g_pushing = true;
    g_next_step = Step::None;
    const uint32_t ret = uapi_ssaps_add_service(handle, &uuid, service->service_type, 0);
    bool ok = false;
    if (ret != 0) {
        // A head taken from the queue later has no caller left to receive the answer, so the
        // refusal is posted as SLE_ERR_BASE + ret. For the first head btsrv_sle_ssaps_queue_start
        // hands ret back to its caller and nothing is posted.
        if (later_head) {
            BT_LOGE("sle start service(%d) failed ret 0x%x.\n", int(handle), ret);
            post_start_result(SLE_ERR_BASE + ret, server_id, handle);
        }
    } else {
        ok = push_rest(server_id, handle);
    }
    g_pushing = false;
    g_next_step = Step::None;
    // Frees the service after a failure at any step, so neither this function's callers nor the
    // cursors may use it afterwards. After a successful push the head remains current.
    if (!ok) release_head();
    // Covers the service item only: a property, descriptor or start request that failed later
    // still gives 0 here, and its failure reaches the application as a message.
    return ret;
}

// Pushes queued services while no head is in progress.
void advance_queue() {
    bt_sdk_list_t *queue = get_ssaps_start_service_queue();
    // A head that fails is released inside push_current, which nulls the current service and lets
    // the loop go on; a head that succeeds stays current and ends it. With A, B and C queued and A
    // failing, A and B are pushed and C waits for B's start report.
    while (g_starting_svs_n == nullptr && queue->first != nullptr) {
        auto *head = static_cast<ssaps_service_node_t *>(queue->first);
        btsrv_sle_set_current_starting_node(g_starting_server_id.load(), head);
        push_current(true);
    }
}

// Reads param1 as a pointer to a result record, which is right for the three add messages only;
// the start and delete-all messages carry a plain status there.
template <typename Result>
const Result *result_of(const btsrv_msg_t *msg) {
    return reinterpret_cast<const Result *>(msg->param1);
}

// Delivers messages 0 to 4 to the application on the service task. The add messages own two heap
// blocks, the result record in param1 and the UUID in param2. Both are freed here whether or not a
// callback is set, so a callback must copy the UUID if it needs it later.
void handle_service_msg(btsrv_msg_t *msg) {
    auto *uuid = reinterpret_cast<bt_uuid_t *>(msg->param2);
    switch (msg->param0) {
        case SSAPS_MSG_ADD_SERVICE: {
            const auto *r = result_of<ssaps_add_service_result_t>(msg);
            if (auto cb = app_slot(&ssaps_callbacks_t::add_service_cb); cb != nullptr && r != nullptr) {
                cb(r->server_id, uuid, r->handle, r->status);
            }
            bt_os_free(reinterpret_cast<void *>(msg->param1));
            bt_os_free(uuid);
            break;
        }
        case SSAPS_MSG_ADD_PROPERTY: {
            const auto *r = result_of<ssaps_add_property_result_t>(msg);
            if (auto cb = app_slot(&ssaps_callbacks_t::add_property_cb); cb != nullptr && r != nullptr) {
                cb(r->server_id, uuid, r->service_handle, r->handle, r->status);
            }
            bt_os_free(reinterpret_cast<void *>(msg->param1));
            bt_os_free(uuid);
            break;
        }
        case SSAPS_MSG_ADD_DESCRIPTOR: {
            const auto *r = result_of<ssaps_add_descriptor_result_t>(msg);
            if (auto cb = app_slot(&ssaps_callbacks_t::add_descriptor_cb); cb != nullptr && r != nullptr) {
                cb(r->server_id, uuid, r->service_handle, r->property_handle, r->status);
            }
            bt_os_free(reinterpret_cast<void *>(msg->param1));
            bt_os_free(uuid);
            break;
        }
        case SSAPS_MSG_START_SERVICE:
            // Unpacks what post_start_result packed. All three parameters are plain values, so
            // there is nothing to free.
            if (auto cb = app_slot(&ssaps_callbacks_t::start_service_cb)) {
                cb(uint8_t(msg->param2), uint16_t(msg->param3), uint32_t(msg->param1));
            }
            break;
        case SSAPS_MSG_DELETE_ALL:
            if (auto cb = app_slot(&ssaps_callbacks_t::delete_all_service_cb)) {
                cb(uint8_t(msg->param2), uint32_t(msg->param1));
            }
            break;
        default:
            break;
    }
}

// ---- the way up: peers' accesses, MTU, confirmations -----------------------

constexpr size_t kValueLenAt = offsetof(ssap_property_value_t, value_len);
// Where copy_record finds the length of a confirmation's value, as kValueLenAt is for reads and
// writes.
constexpr size_t kCfmLenAt = offsetof(ssap_value_pdu_t, length);
constexpr size_t kMtuRecordLen = sizeof(ssap_mtu_changed_t);
// The opcode decides which callback and which request record a peer's read gets, because both
// kinds arrive as the same message.
constexpr uint8_t kOpRead = 8;
constexpr uint8_t kOpReadByUuid = 10;

// The first text is used as a printf format and must hold exactly one integer conversion; the
// second is printed as plain text.
struct CopyLogs {
    const char *alloc;  // with the length
    const char *copy;
};

// A heap copy of a record of header bytes followed by as many bytes as the
// u16 at len_at says: the size the stack built it with. Null, logged, when
// it cannot be made.
uint8_t *copy_record(const void *record, size_t header, size_t len_at, const CopyLogs &logs) {
    if (record == nullptr) return nullptr;
    runtime::ByteReader r({static_cast<const uint8_t *>(record), header});
    uint16_t len = 0;
    r.skip(len_at);
    r.u16le(len);
    // The length field counts the value alone. A 59-byte header with a 20-byte value makes a copy
    // of 79 bytes. The source must really hold that many bytes, since the copy relies on the
    // record's own length field.
    const size_t size = header + len;
    auto *copy = static_cast<uint8_t *>(bt_os_new(size));
    if (copy == nullptr) {
        BT_LOGE(logs.alloc, int(size));
        return nullptr;
    }
    if (memcpy_s(copy, size, record, size) != 0) {
        BT_LOGE("%s\n", logs.copy);
        bt_os_free(copy);
        return nullptr;
    }
    return copy;
}

// The fields of a peer's access this layer reads (59-byte header, value).
struct Access {
    // The value pointer refers into the record that was read and owns nothing, so an Access must
    // not be used after that copy is freed.
    uint8_t opcode = 0;
    uint8_t status = 0;
    uint8_t addr[6] = {};
    uint16_t request_id = 0;
    uint16_t handle = 0;
    bt_uuid_t uuid{};
    uint16_t start_handle = 0;
    uint16_t end_handle = 0;
    uint8_t type = 0;
    uint8_t need_rsp = 0;
    uint8_t need_authorize = 0;
    uint16_t len = 0;
    const uint8_t *value = nullptr;
};

// Reads a copy made by copy_record (header and value, whole).
Access read_access(const uint8_t *rec) {
    Access a;
    // A first reader limited to the header fetches the value length; the second one can then span
    // header and value together.
    runtime::ByteReader h({rec, SSAP_PROPERTY_VALUE_HEADER_LEN});
    h.skip(kValueLenAt);
    h.u16le(a.len);
    runtime::ByteReader r({rec, SSAP_PROPERTY_VALUE_HEADER_LEN + size_t(a.len)});
    r.skip(1);
    r.u8(a.opcode);
    r.u8(a.status);
    r.skip(1);
    r.bytes(a.addr);
    r.u16le(a.request_id);
    // Steps from the service handle, which follows the request id, to the handle that was
    // accessed.
    r.skip(offsetof(ssap_property_value_t, handle) - offsetof(ssap_property_value_t, service_handle));
    r.u16le(a.handle);
    r.u8(a.uuid.len);
    r.bytes(a.uuid.uuid);
    r.u16le(a.start_handle);
    r.u16le(a.end_handle);
    r.u8(a.type);
    r.u8(a.need_rsp);
    r.u8(a.need_authorize);
    // Passes over the length, already read above, so that what remains in the reader is exactly
    // the value.
    r.skip(2);
    // Brings both flags to 0 or 1, whatever non-zero byte the record held.
    a.need_rsp = a.need_rsp != 0;
    a.need_authorize = a.need_authorize != 0;
    a.value = a.len == 0 ? nullptr : r.rest().data();
    return a;
}

// Posts a copy as message msg; on failure logs (when a line is given) and
// frees it.
void post_copy(uint32_t msg, uint8_t *copy, const char *post_log) {
    // On success the copy belongs to the service task, where handle_server_msg frees it; the
    // caller must not touch it again in either case.
    const uint32_t r = btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, msg, reinterpret_cast<uintptr_t>(copy), 0, 0);
    if (r != 0) {
        if (post_log != nullptr) BT_LOGE(post_log, int(r));
        bt_os_free(copy);
    }
}

// A write to the data-transfer property, on the scheduler thread: only an
// accepted write of the property's value reaches that service; a refused
// one is dropped (the peer has been told it failed).
void ota_write(const Access &a) {
    if (a.status != 0) {
        BT_LOGE("[ota service] refused write, status %u\n", unsigned(a.status));
        return;
    }
    if (a.type != 0) return;  // its configuration descriptor, kept by the stack
    // The value still points into the caller's copy, which btsrv_sle_req_write_cbk frees as soon
    // as this function returns.
    sle_ota_receive_data(get_conn_id_by_addr_only(a.addr), a.len, a.value);
    BT_LOGI("[ota service] sle ota cbk done\n");
}

// Delivers messages 5 to 8 to the application on the service task and frees what they carry.
// Callbacks get pointers to locals or to blocks freed right after the call, so they must copy what
// they want to keep.
void handle_server_msg(btsrv_msg_t *msg) {
    // Holds a record pointer for the read, write and confirmation messages only. For an MTU change
    // param1 is the connection id, so that case returns by itself and never reaches the free at
    // the end.
    auto *copy = reinterpret_cast<uint8_t *>(msg->param1);
    switch (msg->param0) {
        case SSAPS_MSG_MTU_CHANGED: {
            auto *info = reinterpret_cast<ssap_mtu_info_t *>(msg->param2);
            if (auto cb = app_slot(&ssaps_callbacks_t::mtu_changed_cb); cb != nullptr && info != nullptr) {
                cb(0, uint16_t(msg->param1), info, uint16_t(msg->param3));
            }
            bt_os_free(info);
            return;
        }
        case SSAPS_MSG_READ_REQUEST: {
            if (copy == nullptr) return;
            const Access a = read_access(copy);
            const uint16_t conn_id = get_conn_id_by_addr_only(a.addr);
            const uint8_t server_id = btsrv_sle_current_server_id();
            // An opcode other than the two known ones calls nothing, but the copy is still freed
            // below.
            if (a.opcode == kOpRead) {
                const ssaps_req_read_t req{a.request_id, a.handle, a.type, a.need_rsp, a.need_authorize};
                if (auto cb = app_slot(&ssaps_callbacks_t::read_request_cb)) cb(server_id, conn_id, &req, a.status);
            } else if (a.opcode == kOpReadByUuid) {
                const ssaps_req_read_by_uuid_t req{a.request_id, a.start_handle, a.end_handle, a.type,
                                                   a.uuid,       a.need_rsp,     a.need_authorize};
                if (auto cb = app_slot(&ssaps_callbacks_t::read_by_uuid_request_cb)) {
                    cb(server_id, conn_id, &req, a.status);
                }
            }
            break;
        }
        case SSAPS_MSG_INDICATE_CFM: {
            if (copy == nullptr) return;
            runtime::ByteReader r({copy, SSAP_VALUE_PDU_HEADER_LEN});
            uint8_t addr[6] = {};
            uint16_t len = 0;
            r.skip(1);
            r.bytes(addr);
            // Seven bytes are already consumed, one skipped and six of address, so this lands on
            // the length field.
            r.skip(kCfmLenAt - 7);
            r.u16le(len);
            // A confirmation without a value counts as status 0; otherwise the first value byte is
            // the status. The length is tested first because an empty confirmation has no byte
            // after its header.
            const uint32_t status = len == 0 ? 0 : copy[SSAP_VALUE_PDU_HEADER_LEN];
            if (auto cb = app_slot(&ssaps_callbacks_t::indicate_cfm_cb)) {
                cb(btsrv_sle_current_server_id(), get_conn_id_by_addr_only(addr), status, 0);
            }
            break;
        }
        case SSAPS_MSG_WRITE_REQUEST: {
            if (copy == nullptr) return;
            const Access a = read_access(copy);
            // Starts with a null value, which a write of length 0 keeps. Any other write gets a
            // separate heap copy, so the callback receives a buffer of its own rather than a
            // pointer into the record.
            ssaps_req_write_t req{a.request_id, a.handle, a.type, a.need_rsp, a.need_authorize, a.len, nullptr};
            if (a.len != 0) {
                req.value = static_cast<uint8_t *>(bt_os_new(a.len));
                // Without the value copy the application is not called at all; leaving the switch
                // still frees the record.
                if (req.value == nullptr || memcpy_s(req.value, a.len, a.value, a.len) != 0) {
                    BT_LOGE("ssaps write value copy failed, length:%d\n", int(a.len));
                    bt_os_free(req.value);
                    break;
                }
            }
            if (auto cb = app_slot(&ssaps_callbacks_t::write_request_cb)) {
                cb(btsrv_sle_current_server_id(), get_conn_id_by_addr_only(a.addr), &req, a.status);
            }
            bt_os_free(req.value);
            break;
        }
        default:
            return;
    }
    bt_os_free(copy);
}

}  // namespace

extern "C" {

// Only logs the search result, straight from the stack's record; nothing is copied or posted to
// the service task.
void btsrv_sle_find_hdl_by_uuid_cbk(void *record) {
    if (record == nullptr) {
        BT_LOGE("ssaps find hdl by uuid cbk param null\n");
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(record);
    runtime::ByteReader h({bytes, SSAP_FIND_HANDLE_RESULT_HEADER_LEN});
    uint8_t lo = 0;
    uint8_t hi = 0;
    uint8_t count = 0;
    // Stops two bytes short of the count, so the bytes logged as the UUID are the two directly in
    // front of it.
    h.skip(offsetof(ssap_find_handle_result_t, count) - 2);
    h.u8(lo);
    h.u8(hi);
    h.u8(count);
    BT_LOGI("uuid:[0x%02x][0x%02x]\n", lo, hi);
    BT_LOGI("hdl_count = %d\n", int(count));
    // Each handle takes two little-endian bytes after the header, so a count of 3 means 6 bytes.
    runtime::ByteReader r({bytes + SSAP_FIND_HANDLE_RESULT_HEADER_LEN, size_t(count) * 2});
    for (int i = 0; i < count; ++i) {
        uint16_t handle = 0;
        r.u16le(handle);
        BT_LOGI("handl_result[%d] = 0x%04x\n", i, unsigned(handle));
    }
}

// Runs on the scheduler thread and picks the way by handle: a write to the data-transfer property
// is handled here and now, others go to the service task.
void btsrv_sle_req_write_cbk(void *record) {
    uint8_t *copy = copy_record(record, SSAP_PROPERTY_VALUE_HEADER_LEN, kValueLenAt,
                                {"ssaps write value cbk failed, length:%d\n", "ssaps write value cbk memcpy failed."});
    if (copy == nullptr) return;
    const Access a = read_access(copy);
    // A result of 0 means that the handle belongs to the data-transfer service. The copy is then
    // freed here, as no message takes it over.
    if (sle_ota_handle_check(a.handle) == 0) {
        ota_write(a);
        bt_os_free(copy);
        return;
    }
    post_copy(SSAPS_MSG_WRITE_REQUEST, copy, "ssaps write value cbk send bt_service msg failed, ret %d\n");
}

void btsrv_sle_req_read_cbk(void *record) {
    uint8_t *copy = copy_record(record, SSAP_PROPERTY_VALUE_HEADER_LEN, kValueLenAt,
                                {"ssaps read value cbk failed, length:%d\n", "ssaps sread value cbk memcpy failed."});
    if (copy == nullptr) return;
    post_copy(SSAPS_MSG_READ_REQUEST, copy, "ssaps sread value cbk send bt_service msg failed, ret %d\n");
}

// The fields fit into the message itself, apart from the size and version, which travel in a small
// heap record. The service task frees that record, or this function does when posting fails.
void btsrv_sle_ssaps_mtu_change_cbk(void *record) {
    if (record == nullptr) return;
    runtime::ByteReader r({static_cast<const uint8_t *>(record), kMtuRecordLen});
    uint16_t conn_id = 0;
    uint16_t version = 0;
    uint16_t mtu = 0;
    uint32_t status = 0;
    r.skip(4);
    r.u16le(conn_id);
    r.u16le(version);
    r.u16le(mtu);
    r.u32le(status);
    auto *info = static_cast<ssap_mtu_info_t *>(bt_os_new(sizeof(ssap_mtu_info_t)));
    if (info == nullptr) {
        BT_LOGE("ssaps mtu value cbk failed\n");
        return;
    }
    info->mtu_size = mtu;
    info->version = version;
    const uint32_t ret = btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_SERVER, SSAPS_MSG_MTU_CHANGED, conn_id,
                                               reinterpret_cast<uintptr_t>(info), status);
    if (ret != 0) {
        BT_LOGE("ssaps mtu value cbk send bt_service msg fail ret %d\n", int(ret));
        bt_os_free(info);
    }
}

// The confirmation is copied whole because its status sits in the value behind the header, and
// handle_server_msg reads it there. A failed post is freed without a log line.
void btsrv_sle_ssaps_indicate_cfm_value_cbk(void *record) {
    uint8_t *copy = copy_record(record, SSAP_VALUE_PDU_HEADER_LEN, kCfmLenAt,
                                {"ssaps indicate cfm value cbk failed, length:%d\n",
                                 "ssaps indicate cfm value cbk memcpy failed."});
    if (copy == nullptr) return;
    post_copy(SSAPS_MSG_INDICATE_CFM, copy, nullptr);
}

// Gives the server of the latest start, also once that start has ended. The service task passes it
// to the read, write and confirmation callbacks, which is why it is atomic.
uint8_t btsrv_sle_current_server_id(void) { return g_starting_server_id.load(); }

// Leaves the property and descriptor cursors alone; the report of the service item sets them.
void btsrv_sle_set_current_starting_node(uint8_t server_id, ssaps_service_node_t *service) {
    g_starting_server_id.store(server_id);
    g_starting_svs_n = service;
}

// The server id is deliberately absent from this reset: it stays at its last value, and the
// callbacks for peers' accesses go on using it.
void btsrv_sle_clear_current_starting_node(void) {
    g_starting_svs_n = nullptr;
    g_starting_pro_n = nullptr;
    g_starting_desc_n = nullptr;
}

// Takes over the service. It may already be freed on return, even when the answer is 0, because a
// later step of the push can fail; the caller must not use the node after this call.
uint32_t btsrv_sle_ssaps_queue_start(ssaps_service_node_t *service) {
    bt_sdk_list_t *queue = get_ssaps_start_service_queue();
    // Has to be read before the append, after which the queue is never empty.
    const bool was_empty = queue->first == nullptr;
    bt_sdk_list_add_tail(queue, service);
    // An earlier service is still in progress. This one is pushed by advance_queue once those
    // ahead of it are finished.
    if (!was_empty) return 0;
    btsrv_sle_set_current_starting_node(service->server_id, service);
    const uint32_t ret = push_current(false);
    // Does nothing while the service just pushed waits for its report. It matters when that push
    // failed and the head is gone.
    advance_queue();
    return ret;
}

void btsrv_sle_ssaps_drop_start_queue(void) {
    // Cleared before the loop frees the nodes, so the record never points at a freed service.
    btsrv_sle_clear_current_starting_node();
    while (auto *s = static_cast<ssaps_service_node_t *>(bt_sdk_list_remove_head(get_ssaps_start_service_queue()))) {
        btsrv_free_service(s);
    }
}

// Counts the head as well, since a service stays in the queue from its push until its start
// report.
bool btsrv_sle_ssaps_server_queued(uint8_t server_id) {
    const bt_sdk_list_t *queue = get_ssaps_start_service_queue();
    for (auto *s = static_cast<ssaps_service_node_t *>(queue->first); s != nullptr;
         s = static_cast<ssaps_service_node_t *>(bt_sdk_list_next(s))) {
        if (s->server_id == server_id) return true;
    }
    return false;
}

void btsrv_sle_add_service_cbk(void *record) { btsrv_sle_add_cbk_loop(kKindService, record); }
void btsrv_sle_add_property_cbk(void *record) { btsrv_sle_add_cbk_loop(kKindProperty, record); }
void btsrv_sle_add_descriptor_cbk(void *record) { btsrv_sle_add_cbk_loop(kKindDescriptor, record); }

// Ends the start of the current head. Whatever the report says, one result is posted, the head is
// released and the queue moves on, so a failed service does not hold up those behind it.
void btsrv_sle_start_service_cbk(void *record) {
    const uint8_t server_id = g_starting_server_id.load();
    ssaps_service_node_t *service = g_starting_svs_n;
    // Without a current service there is no server or handle to name, so the failure goes out with
    // zeros and the queue is left as it is.
    if (server_id == SSAPS_NO_SERVER || service == nullptr) {
        BT_LOGI("no service is being adding.\n");
        post_start_result(SLE_ERR_FAIL, 0, 0);
        return;
    }
    const uint16_t handle = service->handle;
    // Stays a failure unless the record is complete, has a non-zero start handle and carries the
    // head's own UUID.
    uint32_t status = SLE_ERR_FAIL;
    struct {
        uint16_t start_handle = 0;
        uint16_t end_handle = 0;
        bt_uuid_t uuid{};
        uint8_t property_count = 0;
    } started;
    // A null record gets a reader of length 0, and the test below refuses it before reading.
    runtime::ByteReader r({static_cast<const uint8_t *>(record), record == nullptr ? 0 : kStartedRecordLen});
    if (record != nullptr && r.u16le(started.start_handle) && r.u16le(started.end_handle) &&
        r.u8(started.uuid.len) && r.bytes(started.uuid.uuid) && r.u8(started.property_count)) {
        if (started.start_handle == 0) {
            // The stack found no free range: nothing of the tree is registered.
            BT_LOGE("sle start service(%d) failed, no handle range\n", int(handle));
        } else if (compare_uuid(service->uuid, started.uuid)) {
            service->state = SSAPS_SERVICE_CONFIRMED;
            BT_LOGI("sle start service(%d) success, begin hdl(%d) end hdl(%d) property num(%d)\n", int(handle),
                    int(started.start_handle), int(started.end_handle), int(started.property_count));
            status = 0;
        } else {
            BT_LOGE("sle start service(%d) out of order, result->uuid(0x%02x%02x)\n", int(handle),
                    started.uuid.uuid[0], started.uuid.uuid[1]);
        }
    }
    post_start_result(status, server_id, handle);
    // The release must come first: advance_queue pushes nothing while a current service is set.
    release_head();
    advance_queue();
}

// Replaces the whole table. A null argument empties every slot and returns SLE_ERR_FAIL, so the
// callbacks registered before are gone afterwards.
uint32_t ssaps_register_callbacks(const ssaps_callbacks_t *callbacks) {
    // The table is first copied as raw pointers into a local array, because the slots are atomics
    // and have to be stored one by one.
    std::array<AnySlot, kAppSlots> raw{};
    const bool copied = callbacks != nullptr && memcpy_s(raw.data(), sizeof raw, callbacks, sizeof *callbacks) == 0;
    for (size_t i = 0; i < kAppSlots; ++i) g_ssaps_callbacks[i].store(copied ? raw[i] : nullptr);
    if (!copied) {
        BT_LOGE("sle ssap server callback memcpy fail\n");
        return SLE_ERR_FAIL;
    }
    return 0;
}

void btsrv_handle_ssaps_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    // An id of 9 or more is logged and dropped without touching its parameters, as nothing tells
    // whether they are pointers.
    if (msg->param0 >= SSAPS_MSG_COUNT) {
        BT_LOGE("sle ssap server invalid msg id:%d.\n", int(msg->param0));
        return;
    }
    // Ids 0 to 4 concern the building and starting of services, 5 to 8 come from peers. The two
    // handlers free different parameters, so a new id must go to the one that matches what it
    // carries.
    if (msg->param0 <= SSAPS_MSG_DELETE_ALL) {
        handle_service_msg(msg);
    } else {
        handle_server_msg(msg);
    }
}

uint32_t btsrv_sle_ssap_server_callback_register(void) {
    // Registered before the stack's table, so that the message handler is in place when the first
    // report posts something.
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_SSAP_SERVER, btsrv_handle_ssaps_msg);
    // Zero-filled, so slots not assigned below stay null.
    nox_ssaps_cbks_t table{};
    table.slot[0] = btsrv_sle_add_service_cbk;
    table.slot[1] = btsrv_sle_add_property_cbk;
    table.slot[2] = btsrv_sle_add_descriptor_cbk;
    table.slot[NOX_SSAPS_SLOT_START_SERVICE] = btsrv_sle_start_service_cbk;
    table.slot[NOX_SSAPS_SLOT_FIND_HANDLE] = btsrv_sle_find_hdl_by_uuid_cbk;
    table.slot[NOX_SSAPS_SLOT_WRITE_REQUEST] = btsrv_sle_req_write_cbk;
    table.slot[NOX_SSAPS_SLOT_READ_REQUEST] = btsrv_sle_req_read_cbk;
    table.slot[NOX_SSAPS_SLOT_MTU_CHANGED] = btsrv_sle_ssaps_mtu_change_cbk;
    table.slot[NOX_SSAPS_SLOT_INDICATION_CFM] = btsrv_sle_ssaps_indicate_cfm_value_cbk;
    const uint32_t ret = uapi_ssaps_register_cbks(&table);
    // The stack's code is moved into the service layer's range by adding SLE_ERR_BASE. The message
    // handler registered above is not taken back.
    if (ret != 0) {
        BT_LOGE("sle server manager init failed.\n");
        return SLE_ERR_BASE + ret;
    }
    return 0;
}

}  // extern "C"
