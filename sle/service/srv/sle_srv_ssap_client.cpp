// SSAP client service: the client registry, the application's callback
// table, the ssapc_ request functions (caller's thread), the module-7
// handlers (scheduler thread: copy and post) and the module-14 handler
// (service task: call the application, free the records).
//
// Every module-7 record is read through a byte reader over the bytes its
// slot states; a value record's body is bounded by its length field, and
// every length from the peer inside it by the body.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <span>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "data/byte_io.h"
#include "nox_ssap_api.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sapi/sapi_nox_ssap_client.h"
#include "sched/btsrv_task.h"
#include "sle_connection_list.h"
#include "sle_device_discovery.h"
#include "sle_errcode.h"
#include "sle_ssap_client.h"
#include "srv/sle_srv_cm.h"
#include "srv/sle_srv_modules.h"
#include "srv/sle_srv_ssap_client.h"
#include "ssap/nox_ssap.h"
#include "ssap/ssap_pdu.h"
#include "uapi_nox_ssap_client.h"

using runtime::ByteReader;

namespace {

// Turns application calls on a connection id into stack requests on a peer address, and turns the
// stack's packed records back into callbacks on a connection id. A request finds the peer, refuses
// a busy link and hands over the data; its result arrives later in one of the slots set by
// ssapc_register_interbal_cbks. That slot parses the record, copies it to the heap and posts it
// with client and connection packed into one word. btsrv_handle_sle_ssap_client_msg unpacks the
// word, calls the slot of g_ssapc_callbacks and frees the record, so ownership moves with the
// message. Client ids come from a separate small registry.
constexpr uint32_t kClientMax = 64;
constexpr uint8_t kQosFull = 2;
// The completion slots receive the request's own record with one status byte added behind it,
// hence the + kStatusLen in their lengths.
constexpr uint16_t kStatusLen = 1;
constexpr uint8_t kMalformed = 1;  // a response too short to carry its error code

// The posting side and the handler's switch share these numbers. Each one also fixes the type of
// the record behind the message, and with it how the record must be freed.
enum : uint32_t {
    kMsgFindStructure = 0,
    kMsgFindProperty = 1,
    kMsgFindStructureComplete = 2,
    kMsgReadByUuidComplete = 3,
    kMsgReadCfm = 4,
    kMsgWriteCfm = 5,
    kMsgMtuExchange = 7,
    kMsgNotification = 8,
    kMsgIndication = 9,
};

// Lives inside a list node from _list_node_new, so it goes back through list_node_free and not
// through btos_free.
struct ClientNode {
    uint32_t client_id;
};

list_t g_ssap_client_list;
// Entry i is 1 while client id i + 1 is taken; the list, this map and the count below have to
// change together.
uint8_t g_ssap_client_map[kClientMax];
uint32_t g_ssap_client_num;
// Guards against registering twice. Deinit clears only this flag, so the next init registers the
// callbacks and the handler again.
std::atomic<uint8_t> g_ssapc_init;

// The application's table: each slot written by registering threads and
// read on the service task.
struct CallbackTable {
    std::atomic<ssapc_find_structure_callback> find_structure_cb{};
    std::atomic<ssapc_find_property_callback> find_property_cb{};
    std::atomic<ssapc_find_structure_complete_callback> find_structure_cmp_cb{};
    std::atomic<ssapc_read_cfm_callback> read_cfm_cb{};
    std::atomic<ssapc_read_by_uuid_complete_callback> read_by_uuid_cmp_cb{};
    std::atomic<ssapc_write_cfm_callback> write_cfm_cb{};
    std::atomic<ssapc_exchange_info_callback> exchange_info_cb{};
    std::atomic<ssapc_notification_callback> notification_cb{};
    std::atomic<ssapc_indication_callback> indication_cb{};
};
// All slots start out null, so events that arrive before the application registers are freed
// without a call.
CallbackTable g_ssapc_callbacks;

// ---- requests (caller's thread) -----------------------------------------------------

// The peer address of conn_id; false when no record has it.
bool peer_of(uint16_t conn_id, sle_addr_t &peer) {
    sle_conn_node_t node{};
    // Works on a copy of the connection record; peer is left untouched when the lookup fails.
    if (!sle_conn_node_copy_by_conn_id(conn_id, &node)) return false;
    peer = node.addr;
    return true;
}

bool is_busy(uint16_t conn_id) {
    uint8_t state = 0;
    // A link whose state cannot be read counts as not busy, so the request goes on and the stack
    // decides.
    return sle_conn_qos_state_get(conn_id, &state) && state == kQosFull;
}

// ---- module-7 handlers (scheduler thread) --------------------------------------------

template <typename T>
T *new_record(size_t size = sizeof(T)) {
    // Size may exceed sizeof(T) for records with a trailing array. The zeroing matters to
    // free_value, which must find a null data pointer in a record that was only half built.
    void *p = btos_new(uint32_t(size));
    if (p != nullptr) std::memset(p, 0, size);
    return static_cast<T *>(p);
}

// Frees a value record with its separate data buffer; the data goes first because its pointer is
// read from the record. Null is accepted, which value_indication relies on.
void free_value(ssapc_handle_value_t *v) {
    if (v == nullptr) return;
    btos_free(v->data);
    btos_free(v);
}

uint32_t post(uint32_t type, uint32_t word, void *record, uint32_t status) {
    // The four values land in param0 to param3 in this order, which is how
    // btsrv_handle_sle_ssap_client_msg reads them back. The record's address travels as an
    // integer, so no type check links the two ends.
    return btsrv_send_simple_msg(BTSRV_MSG_SLE_SSAP_CLIENT, type, word, reinterpret_cast<uintptr_t>(record), status);
}

// Posts a record the service task frees; frees it here when it was not
// posted.
void post_or_free(uint32_t type, uint32_t word, void *record, uint32_t status) {
    const uint32_t r = post(type, word, record, status);
    if (r == 0) return;
    BT_LOGE("ssapc post msg %u failed, ret 0x%x\n", unsigned(type), unsigned(r));
    btos_free(record);
}

// The same contract as post_or_free for records that own a second buffer; freeing such a record
// with plain btos_free would lose its data.
void post_value_or_free(uint32_t type, uint32_t word, ssapc_handle_value_t *value, uint32_t status) {
    const uint32_t r = post(type, word, value, status);
    if (r == 0) return;
    BT_LOGE("ssapc post msg %u failed, ret 0x%x\n", unsigned(type), unsigned(r));
    free_value(value);
}

// The full UUID array is always present behind the length byte, so a short UUID takes up as many
// record bytes as a long one.
bool read_uuid(ByteReader &r, bt_uuid_t &uuid) { return r.u8(uuid.len) && r.bytes(uuid.uuid); }

bool read_addr6(ByteReader &r, std::array<uint8_t, 6> &addr) { return r.bytes(addr); }

// The connection id of six address bytes; SLE_CONN_ID_NONE when no record
// has them (logged).
uint16_t conn_by_addr(const std::array<uint8_t, 6> &addr, const char *fail_log) {
    const uint16_t conn = get_conn_id_by_addr_only(addr.data());
    if (conn == SLE_CONN_ID_NONE) BT_LOGE("%s\n", fail_log);
    return conn;
}

// A value record {handle, type, copy of data}; null when it cannot be made.
ssapc_handle_value_t *make_value(uint16_t handle, uint8_t type, std::span<const uint8_t> data, const char *item_log,
                                 const char *data_log) {
    auto *v = new_record<ssapc_handle_value_t>();
    if (v == nullptr) {
        BT_LOGE("%s\n", item_log);
        return nullptr;
    }
    v->handle = handle;
    v->type = type;
    // An empty value is a valid record: data stays null and data_len stays 0, so the application
    // has to look at the length before the pointer.
    if (data.empty()) return v;
    v->data = static_cast<uint8_t *>(btos_new(uint32_t(data.size())));
    if (v->data == nullptr || memcpy_s(v->data, data.size(), data.data(), data.size()) != 0) {
        BT_LOGE("%s\n", data_log);
        // Frees the record and, when the copy failed, the buffer too, so a caller that gets null
        // has nothing to clean up.
        free_value(v);
        return nullptr;
    }
    // Set last, so a length never stands beside missing data. The size fits 16 bits because the
    // bodies passed in are themselves bounded by a 16-bit length field.
    v->data_len = uint16_t(data.size());
    return v;
}

// The record of a request's failed completion (slots 4 and 6): the 59-byte
// header with the status behind it. Posts {handle, type, 0, null} with the
// status when it is not 0.
void report_failed_request(const void *record, uint32_t type, const char *conn_log) {
    sle::ssap::PropertyValue h;
    std::span<const uint8_t> value;
    // The span covers the header and the status byte only. The request's value bytes are not part
    // of it, so they cannot be reported back to the application.
    const std::span<const uint8_t> in(static_cast<const uint8_t *>(record), SSAP_PROPERTY_VALUE_HEADER_LEN + kStatusLen);
    if (!sle::ssap::read_property_value(in.first(SSAP_PROPERTY_VALUE_HEADER_LEN), h, value)) {
        BT_LOGE("ssapc completion record error\n");
        return;
    }
    const uint8_t status = in[SSAP_PROPERTY_VALUE_HEADER_LEN];
    // A zero status posts nothing, because a successful request was already answered through the
    // value slot; posting here as well would call the application twice.
    if (status == 0) return;
    const uint16_t conn = conn_by_addr(h.addr, conn_log);
    if (conn == SLE_CONN_ID_NONE) return;
    // Handle and type are taken from the failed request itself, so the application can tell which
    // of its requests the status belongs to.
    ssapc_handle_value_t *v = make_value(h.handle, h.data_type, {}, "ssapc create item mem fail", "create item value fail");
    if (v == nullptr) return;
    post_value_or_free(type, ssapc_get_inst_id(h.client_id, conn), v, status);
}

void ssapc_internal_discovery_service_cbk(void *record) {
    if (record == nullptr) return;
    // The reader ends after SSAP_SERVICE_FOUND_LEN bytes, and a read past that returns false, so a
    // layout that does not fit ends in the error branch below.
    ByteReader r({static_cast<const uint8_t *>(record), SSAP_SERVICE_FOUND_LEN});
    uint8_t client = 0, type_ind = 0, reserved = 0;
    uint16_t conn = 0;
    auto *res = new_record<ssapc_find_service_result_t>();
    if (res == nullptr) {
        BT_LOGE("ssapc discovery service cbk mem new failed\n");
        return;
    }
    // The order of the reads is the record's layout. Fields go straight into the heap record,
    // which is why a failed read has to free it before returning.
    if (!(r.u8(client) && r.u16le(conn) && r.u16le(res->start_hdl) && r.u16le(res->end_hdl) && r.u8(type_ind) &&
          r.u8(reserved) && read_uuid(r, res->uuid))) {
        btos_free(res);
        return;
    }
    post_or_free(kMsgFindStructure, ssapc_get_inst_id(client, conn), res, 0);
}

void ssapc_internal_discovery_character_cbk(void *record) {
    if (record == nullptr) return;
    const auto *bytes = static_cast<const uint8_t *>(record);
    // Covers the fixed header only; the descriptor types behind it are counted by its last byte.
    ByteReader r({bytes, SSAP_PROPERTY_FOUND_HEADER_LEN});
    uint8_t client = 0, count = 0;
    uint16_t conn = 0, handle = 0;
    uint32_t operate = 0;
    bt_uuid_t uuid{};
    if (!(r.u8(client) && r.u16le(conn) && r.u16le(handle) && r.u32le(operate) && read_uuid(r, uuid) && r.u8(count)))
        return;
    // One extra byte for each descriptor type: a count of 3 allocates the struct plus 3 bytes.
    // Allocation waits until the count is known, so the header is read into locals first.
    auto *res = new_record<ssapc_find_property_result_t>(sizeof(ssapc_find_property_result_t) + count);
    if (res == nullptr) {
        BT_LOGE("ssapc discovery character cbk mem new failed\n");
        return;
    }
    res->handle = handle;
    res->operate_indication = operate;
    res->uuid = uuid;
    res->descriptors_count = count;
    // Reads directly behind the header, outside the byte reader, so the stack's record has to hold
    // count more bytes there.
    if (count != 0) std::memcpy(res->descriptors_type, bytes + SSAP_PROPERTY_FOUND_HEADER_LEN, count);
    post_or_free(kMsgFindProperty, ssapc_get_inst_id(client, conn), res, 0);
}

void ssapc_internal_discovery_services_complete_cbk(void *record) {
    if (record == nullptr) return;
    ByteReader r({static_cast<const uint8_t *>(record), SSAP_DISCOVERY_COMPLETE_LEN});
    uint8_t client = 0, opcode = 0, status = 0;
    uint16_t conn = 0;
    // Read just to move past the address; the record already carries the connection id, so no
    // lookup is needed.
    std::array<uint8_t, sizeof(sle_addr_t)> addr{};
    auto *res = new_record<ssapc_find_structure_result_t>();
    if (res == nullptr) {
        BT_LOGE("ssapc create item mem fail\n");
        return;
    }
    if (!(r.u8(client) && r.u8(opcode) && r.u16le(conn) && r.bytes(addr) && r.u8(res->type) &&
          read_uuid(r, res->uuid) && r.u8(status))) {
        btos_free(res);
        return;
    }
    // The search status travels as the message's status word and not inside the record, so a
    // failed search still posts a record with its type and UUID.
    post_or_free(kMsgFindStructureComplete, ssapc_get_inst_id(client, conn), res, status);
}

// Read and read-by-UUID responses: a value, or in the error form the
// error code (first body byte) with no value.
void value_read_rsp(const sle::ssap::ValuePdu &h, std::span<const uint8_t> body) {
    const uint16_t conn = conn_by_addr(h.addr, "ssapc read rsp get conn_id cpy failed");
    if (conn == SLE_CONN_ID_NONE) return;
    const bool error = (h.control & SSAP_CTRL_ERROR) != 0;
    // In the error form a body starting with 0x05 gives status 5, and an empty body gives
    // kMalformed, so an error never turns into status 0 for lack of a body. Without the error bit
    // the header's status is used.
    const uint32_t status = error ? (body.empty() ? kMalformed : body[0]) : h.status;
    // The data type is passed as 0 here, so read_cfm_cb cannot take the type of the value from
    // this record. An error body is withheld, so its code is not mistaken for data.
    ssapc_handle_value_t *v =
        make_value(h.handle, 0, error ? std::span<const uint8_t>{} : body, "ssapc create item mem fail",
                   "ssapc read rsp mem cpy fail");
    if (v == nullptr) return;
    post_value_or_free(kMsgReadCfm, ssapc_get_inst_id(h.client_id, conn), v, status);
}

// A write response repeats handle and type before the value; in the error
// form its fourth body byte is the error code.
void value_write_rsp(const sle::ssap::ValuePdu &h, std::span<const uint8_t> body) {
    // Two handle bytes and one type byte, skipped because the header's own handle and type are
    // reported.
    constexpr size_t kEcho = 3;
    const uint16_t conn = conn_by_addr(h.addr, "ssapc write rsp get conn_id failed");
    if (conn == SLE_CONN_ID_NONE) return;
    const bool error = (h.control & SSAP_CTRL_ERROR) != 0;
    uint32_t status = 0;
    std::span<const uint8_t> data;
    if (error) {
        // The code sits at index 3, so at least 4 bytes are needed; an error body of 3 or fewer
        // becomes kMalformed.
        status = body.size() > kEcho ? body[kEcho] : kMalformed;
    } else if (body.size() >= kEcho) {
        // A body of 5 bytes leaves 2 bytes of value. With exactly 3 the value is empty, and the
        // record is posted without data.
        data = body.subspan(kEcho);
    }
    ssapc_handle_value_t *v =
        make_value(h.handle, h.data_type, data, "ssapc write rsp mem new fail", "ssapc write rsp data new fail");
    if (v == nullptr) return;
    post_value_or_free(kMsgWriteCfm, ssapc_get_inst_id(h.client_id, conn), v, status);
}

// {u16 handle; u16 length; value}, the length cut to the bytes present.
ssapc_handle_value_t *update_value(std::span<const uint8_t> body, const char *item_log, const char *data_log) {
    ByteReader r(body);
    uint16_t handle = 0, length = 0;
    // Fewer than 4 bytes cannot hold both fields, so no record is made and the caller gets null.
    if (!(r.u16le(handle) && r.u16le(length))) {
        BT_LOGE("ssapc value len %u error\n", unsigned(body.size()));
        return nullptr;
    }
    // Stays empty unless the view succeeds. A stated length of 20 with 6 bytes left yields a
    // 6-byte value, so a wrong length from the peer cannot read past the body.
    std::span<const uint8_t> value;
    (void)r.view(std::min<size_t>(length, r.left()), value);
    return make_value(handle, 0, value, item_log, data_log);
}

void value_notification(const sle::ssap::ValuePdu &h, std::span<const uint8_t> body) {
    ssapc_handle_value_t *v = update_value(body, "ssapc ntf item mem fail", "ssapc ntf item mem fail");
    if (v == nullptr) return;
    const uint16_t conn = conn_by_addr(h.addr, "ssapc value ntf get conn_id failed");
    // The record was built before the lookup, so it has to be freed here when the connection is
    // already gone.
    if (conn == SLE_CONN_ID_NONE) {
        free_value(v);
        return;
    }
    // The word is the bare connection id and not an instance id, since a notification belongs to
    // no client. The handler matches this by taking the low 16 bits and passing client 0.
    post_value_or_free(kMsgNotification, conn, v, 0);
}

// Confirmed before the application hears it: 1 when the record was built
// and the connection found, else 0.
void value_indication(const sle::ssap::ValuePdu &h, std::span<const uint8_t> body) {
    ssapc_handle_value_t *v = update_value(body, "ssapc ind item mem fail", "ssapc ind item mem fail");
    // Without a record the lookup is skipped, so a single test on conn covers both failures.
    const uint16_t conn = v != nullptr ? conn_by_addr(h.addr, "ssapc ind item get conn_id failed") : SLE_CONN_ID_NONE;
    sle_addr_t peer{};
    std::memcpy(peer.addr, h.addr.data(), sizeof peer.addr);
    // The peer is answered in both cases, with 0 for a failure, so it does not have to wait for an
    // indication that was dropped here.
    const uint8_t accepted = conn != SLE_CONN_ID_NONE ? 1 : 0;
    (void)uapi_ssapc_value_ack_by_addr(&peer, accepted);
    if (accepted == 0) {
        // v may be null here, when building it was what failed; free_value accepts that.
        free_value(v);
        return;
    }
    // Posts the bare connection id, as for a notification. The answer has already gone out, so it
    // tells the peer that the value was taken over and not that the application has seen it.
    post_value_or_free(kMsgIndication, conn, v, 0);
}

void ssapc_internal_value_handle_cbk(void *record) {
    if (record == nullptr) {
        BT_LOGE("ssapc value handle cbk param null\n");
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(record);
    uint16_t length = 0;
    // The length is read on its own first, because the size of the whole record depends on it: a
    // length of 10 makes the span below the header plus 10 bytes. The byte reader avoids an
    // unaligned 16-bit load.
    ByteReader(std::span<const uint8_t>(bytes + offsetof(ssap_value_pdu_t, length), 2)).u16le(length);
    sle::ssap::ValuePdu h;
    std::span<const uint8_t> body;
    if (!sle::ssap::read_value_pdu({bytes, SSAP_VALUE_PDU_HEADER_LEN + size_t(length)}, h, body)) return;
    switch (h.opcode) {
        // Both responses end in read_cfm_cb, so the application sees values read by UUID the same
        // way as values read by handle.
        case SSAP_OP_READ_RSP:
        case SSAP_OP_READ_BY_UUID_RSP: value_read_rsp(h, body); break;
        case SSAP_OP_WRITE_RSP: value_write_rsp(h, body); break;
        case SSAP_OP_NOTIFICATION: value_notification(h, body); break;
        case SSAP_OP_INDICATION: value_indication(h, body); break;
        // Other opcodes are not for a client and are dropped without a log line.
        default: break;
    }
}

void ssapc_internal_read_complete_cbk(void *record) {
    if (record == nullptr) return;
    // Posts failures only; a successful read was delivered by value_read_rsp with the same message
    // type.
    report_failed_request(record, kMsgReadCfm, "ssapc read complete get conn_id cpy failed");
}

void ssapc_internal_read_by_uuid_complete_handle(void *record) {
    if (record == nullptr) return;
    // The record is the original request with its status added, so it names the peer by address
    // and the connection id has to be looked up.
    ByteReader r({static_cast<const uint8_t *>(record), SSAP_READ_BY_UUID_REQ_LEN + kStatusLen});
    uint8_t client = 0, addr_type = 0, status = 0;
    std::array<uint8_t, 6> addr{};
    // Parsed into a local first, so a short record or a vanished connection returns without
    // anything to free.
    ssapc_read_by_uuid_cmp_result_t res{};
    if (!(r.u8(client) && r.u8(addr_type) && read_addr6(r, addr) && read_uuid(r, res.uuid) && r.u8(res.type) &&
          r.u16le(res.start_hdl) && r.u16le(res.end_hdl) && r.u8(status)))
        return;
    const uint16_t conn = conn_by_addr(addr, "ssapc read complete failed");
    if (conn == SLE_CONN_ID_NONE) return;
    auto *out = new_record<ssapc_read_by_uuid_cmp_result_t>();
    if (out == nullptr) {
        BT_LOGE("ssapc create item mem fail\n");
        return;
    }
    *out = res;
    // Unlike the plain read completion this one is posted with status 0 too, as it marks the end
    // of a search whose values came separately through read_cfm_cb.
    post_or_free(kMsgReadByUuidComplete, ssapc_get_inst_id(client, conn), out, status);
}

// A write request that ended without a write response (error response,
// short response, lost link, time-out) reaches write_cfm_cb with its code;
// a zero code was reported through the write response already.
void ssapc_internal_write_req_complete_cbk(void *record) {
    if (record == nullptr) {
        BT_LOGE("sle ssapc write_req complete null err\n");
        return;
    }
    report_failed_request(record, kMsgWriteCfm, "ssapc write rsp get conn_id failed");
}

void ssapc_internal_exchange_complete_cbk(void *record) {
    if (record == nullptr) return;
    ByteReader r({static_cast<const uint8_t *>(record), SSAP_EXCHANGE_INFO_LEN + kStatusLen});
    uint8_t client = 0, addr_type = 0, status = 0;
    std::array<uint8_t, 6> addr{};
    uint16_t mtu = 0, version = 0;
    if (!(r.u8(client) && r.u8(addr_type) && read_addr6(r, addr) && r.u16le(mtu) && r.u16le(version) && r.u8(status)))
        return;
    // The link may have gone while the exchange ran; without a connection id there is nothing to
    // report it under, so the event ends here.
    const uint16_t conn = conn_by_addr(addr, "ssapc exchange complete failed");
    if (conn == SLE_CONN_ID_NONE) return;
    auto *info = new_record<ssap_mtu_info_t>();
    if (info == nullptr) {
        BT_LOGE("ssapc internal exchange complete info new memory fail.\n");
        return;
    }
    info->mtu_size = mtu;
    info->version = version;
    // Posted for every status, so the application has to check the status before it uses the size
    // and version.
    post_or_free(kMsgMtuExchange, ssapc_get_inst_id(client, conn), info, status);
}

uint32_t ssapc_register_interbal_cbks() {
    // Zeroed first, so a slot not assigned below stays null instead of holding a stray pointer.
    nox_ssapc_cbks_t table{};
    table.slot[NOX_SSAPC_SLOT_SERVICE_FOUND] = ssapc_internal_discovery_service_cbk;
    table.slot[NOX_SSAPC_SLOT_PROPERTY_FOUND] = ssapc_internal_discovery_character_cbk;
    table.slot[NOX_SSAPC_SLOT_DISCOVERY_COMPLETE] = ssapc_internal_discovery_services_complete_cbk;
    table.slot[NOX_SSAPC_SLOT_VALUE] = ssapc_internal_value_handle_cbk;
    table.slot[NOX_SSAPC_SLOT_READ_COMPLETE] = ssapc_internal_read_complete_cbk;
    table.slot[NOX_SSAPC_SLOT_READ_BY_UUID_COMPLETE] = ssapc_internal_read_by_uuid_complete_handle;
    table.slot[NOX_SSAPC_SLOT_WRITE_COMPLETE] = ssapc_internal_write_req_complete_cbk;
    table.slot[NOX_SSAPC_SLOT_EXCHANGE_INFO_COMPLETE] = ssapc_internal_exchange_complete_cbk;
    return uapi_nox_ssapc_register_cbks(&table);
}

// ---- module-14 handler (service task) --------------------------------------------------

template <typename Fn, typename Rec>
void call(const std::atomic<Fn> &slot, uint8_t client, uint16_t conn, Rec *rec, uint32_t status) {
    // Loaded once, so the test and the call use the same pointer even if another thread registers
    // in between. The acquire pairs with the release stores in ssapc_register_callbacks.
    Fn fn = slot.load(std::memory_order_acquire);
    if (fn != nullptr) fn(client, conn, rec, status);
}

}  // namespace

extern "C" {

// Packs both ids into one message word: client 3 on connection 0x0012 gives 0x00120300. The low
// byte stays 0.
uint32_t ssapc_get_inst_id(uint8_t client_id, uint16_t conn_id) {
    return uint32_t(conn_id) << 16 | uint32_t(client_id) << 8;
}

uint16_t ssapc_get_conn_id(uint32_t inst_id) { return uint16_t(inst_id >> 16); }

// The cast drops the connection bits: 0x00120300 shifted by 8 is 0x1203, and its low byte is
// client 3.
uint8_t ssapc_get_client_id(uint32_t inst_id) { return uint8_t(inst_id >> 8); }

void btsrv_handle_sle_ssap_client_msg(btsrv_msg_t *msg) {
    if (msg == nullptr) return;
    const auto word = uint32_t(msg->param1);
    void *rec = reinterpret_cast<void *>(msg->param2);
    const auto status = uint32_t(msg->param3);
    // Valid for words built by ssapc_get_inst_id; the notification and indication cases ignore
    // both values and read word directly.
    const uint8_t client = ssapc_get_client_id(word);
    const uint16_t conn = ssapc_get_conn_id(word);
    auto &t = g_ssapc_callbacks;
    switch (msg->param0) {
        case kMsgFindStructure:
            call(t.find_structure_cb, client, conn, static_cast<ssapc_find_service_result_t *>(rec), status);
            // Freed whether or not a callback was set. The record is gone once the callback
            // returns, so the application must copy what it needs later; this holds for every case
            // here.
            btos_free(rec);
            break;
        case kMsgFindProperty:
            call(t.find_property_cb, client, conn, static_cast<ssapc_find_property_result_t *>(rec), status);
            btos_free(rec);
            break;
        case kMsgFindStructureComplete:
            call(t.find_structure_cmp_cb, client, conn, static_cast<ssapc_find_structure_result_t *>(rec), status);
            btos_free(rec);
            break;
        case kMsgReadByUuidComplete:
            call(t.read_by_uuid_cmp_cb, client, conn, static_cast<ssapc_read_by_uuid_cmp_result_t *>(rec), status);
            btos_free(rec);
            break;
        case kMsgReadCfm:
            call(t.read_cfm_cb, client, conn, static_cast<ssapc_handle_value_t *>(rec), status);
            // Value records own a second buffer, so they need free_value; btos_free alone would
            // leave the data behind.
            free_value(static_cast<ssapc_handle_value_t *>(rec));
            break;
        case kMsgWriteCfm:
            call(t.write_cfm_cb, client, conn, static_cast<ssapc_handle_value_t *>(rec), status);
            free_value(static_cast<ssapc_handle_value_t *>(rec));
            break;
        case kMsgMtuExchange:
            call(t.exchange_info_cb, client, conn, static_cast<ssap_mtu_info_t *>(rec), status);
            btos_free(rec);
            break;
        case kMsgNotification:
            // The word is the bare connection id here: for connection 5 it is 5, from which
            // ssapc_get_conn_id would make 0. Client 0 is an id that registration never gives out.
            call(t.notification_cb, 0, uint16_t(word), static_cast<ssapc_handle_value_t *>(rec), status);
            free_value(static_cast<ssapc_handle_value_t *>(rec));
            break;
        case kMsgIndication:
            call(t.indication_cb, 0, uint16_t(word), static_cast<ssapc_handle_value_t *>(rec), status);
            free_value(static_cast<ssapc_handle_value_t *>(rec));
            break;
        default: BT_LOGI("unhandled msg id %x\n", unsigned(msg->param0)); break;
    }
}

void btsrv_sle_ssapc_init(void) {
    // A second init without a deinit in between does nothing.
    if (g_ssapc_init.load() != 0) return;
    BT_LOGI("ssapc client init\n");
    (void)ssapc_register_interbal_cbks();
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_SSAP_CLIENT, btsrv_handle_sle_ssap_client_msg);
    g_ssapc_init.store(1);
}

void btsrv_sle_ssapc_deinit(void) {
    // Clears nothing but the flag: registered clients, the application's callbacks and the stack's
    // slots stay as they are.
    g_ssapc_init.store(0);
    BT_LOGI("ssapc client deinit\n");
}

// ---- application functions -------------------------------------------------------------

uint32_t ssapc_register_client(const bt_uuid_t *app_uuid, uint8_t *client_id) {
    (void)app_uuid;
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (client_id == nullptr) return SLE_ERR_NULL_POINTER;
    auto *node = static_cast<ClientNode *>(_list_node_new(sizeof(ClientNode)));
    if (node == nullptr) {
        BT_LOGE("[btsrv]ssap client register malloc fail\n");
        return SLE_ERR_FAIL;
    }
    if (memset_s(node, sizeof *node, 0, sizeof *node) != 0) {
        BT_LOGE("[btsrv]ssap client node memset fail\n");
        list_node_free(node);
        return SLE_ERR_FAIL;
    }
    // The node is already allocated at this point, so the refusal has to give it back.
    if (g_ssap_client_num >= kClientMax) {
        BT_LOGE("[btsrv]ssap client num reached maximum\n");
        list_node_free(node);
        return SLE_ERR_FAIL;
    }
    // Finds the lowest free id: with 1, 2 and 3 given out and 2 returned, the next client gets 2.
    // The count check above leaves at least one free entry as long as map and count agree.
    uint32_t entry = 0;
    while (entry < kClientMax && g_ssap_client_map[entry] == 1) ++entry;
    g_ssap_client_map[entry] = 1;
    // Ids run from 1 to 64, which fits the 8-bit id returned to the caller and keeps 0 free.
    node->client_id = entry + 1;
    ++g_ssap_client_num;
    list_add_tail(&g_ssap_client_list, node);
    *client_id = uint8_t(entry + 1);
    BT_LOGI("[btsrv] add node successfully, client id %d\n", int(entry + 1));
    return 0;
}

uint32_t ssapc_unregister_client(uint8_t client_id) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    for (auto *n = static_cast<ClientNode *>(g_ssap_client_list.first); n != nullptr;
         n = static_cast<ClientNode *>(list_next(n))) {
        if (n->client_id != client_id) continue;
        // The loop returns right after this removal, so it never steps on from a freed node.
        list_remove_at(&g_ssap_client_list, n);
        list_node_free(n);
        --g_ssap_client_num;
        // The id matched a node, so it lies between 1 and 64 and the index between 0 and 63: id 1
        // clears entry 0. An id of 0 matches no node and cannot reach this line.
        g_ssap_client_map[client_id - 1] = 0;
        return 0;
    }
    BT_LOGE("ssapc invalid client_id.\n");
    return SLE_ERR_FAIL;
}

uint32_t ssapc_find_structure(uint8_t client_id, uint16_t conn_id, const ssapc_find_structure_param_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("ssapc find structure failed\n");
        return 4;
    }
    // Of the type values only 0, 1 and 3 are passed on; others end here before the link is looked
    // at.
    if (param->type != 0 && param->type != 1 && param->type != 3) {
        BT_LOGW("ssapc find structure not support type:%x \n", unsigned(param->type));
        return 7;
    }
    sle_addr_t peer{};
    if (!peer_of(conn_id, peer)) {
        BT_LOGE("ssapc find structure failed\n");
        return SLE_ERR_FAIL;
    }
    // Refused rather than queued: nothing is kept of the request, so the caller has to try again
    // itself.
    if (is_busy(conn_id)) return SLE_ERR_BUSY;
    // Laid out as client id, address type and six address bytes, search type, start and end
    // handle, UUID length and UUID. Written byte by byte, so struct padding cannot shift a field;
    // the cast at the end relies on that layout.
    std::array<uint8_t, SSAP_DISCOVERY_REQ_LEN> record{};
    runtime::ByteWriter w(record);
    w.u8(client_id);
    if (!(w.u8(peer.type) && w.bytes(peer.addr))) {
        BT_LOGE("ssapc find structure  mem failed\n");
        return SLE_ERR_COPY;
    }
    w.u8(param->type);
    w.u16le(param->start_hdl);
    w.u16le(param->end_hdl);
    if (!(w.u8(param->uuid.len) && w.bytes(param->uuid.uuid))) {
        BT_LOGE("ssapc find structure  mem failed\n");
        return SLE_ERR_COPY;
    }
    return uapi_nox_ssapc_find_structure(reinterpret_cast<const ssapc_find_structure_req_t *>(record.data()));
}

uint32_t ssapc_read_req(uint8_t client_id, uint16_t conn_id, uint16_t handle, uint8_t type) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    sle_addr_t peer{};
    if (!peer_of(conn_id, peer)) {
        BT_LOGE("ssapc read req failed\n");
        return SLE_ERR_FAIL;
    }
    if (is_busy(conn_id)) return SLE_ERR_BUSY;
    // A return of 0 covers the request alone; the value or the error arrives later through
    // read_cfm_cb.
    return uapi_ssapc_read_req_by_addr(&peer, client_id, handle, type);
}

uint32_t ssapc_read_req_by_uuid(uint8_t client_id, uint16_t conn_id, const ssapc_find_structure_param_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) return SLE_ERR_NULL_POINTER;
    sle_addr_t peer{};
    if (!peer_of(conn_id, peer)) {
        BT_LOGE("ssapc read by uuid failed\n");
        return SLE_ERR_FAIL;
    }
    if (is_busy(conn_id)) return SLE_ERR_BUSY;
    // Carries no UUID and no address, which are passed beside it. The search may bring values
    // through read_cfm_cb, and its end is reported through read_by_uuid_cmp_cb.
    ssapc_read_by_uuid_req_t req{};
    req.client_id = client_id;
    req.data_type = param->type;
    req.start_handle = param->start_hdl;
    req.end_handle = param->end_hdl;
    // The stack's own code is visible in the log only; the caller gets SLE_ERR_FAIL for every
    // failure.
    const uint32_t r = uapi_ssapc_read_by_uuid_req(&peer, &param->uuid, &req);
    if (r != 0) {
        BT_LOGE("ssapc read by uuid call uapi failed 0x%x\n", unsigned(r));
        return SLE_ERR_FAIL;
    }
    return 0;
}

uint32_t ssapc_write_req(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (param == nullptr) {
        BT_LOGE("ssapc write req failed, para is null\n");
        return SLE_ERR_NULL_POINTER;
    }
    sle_addr_t peer{};
    if (!peer_of(conn_id, peer)) {
        BT_LOGE("ssapc write get_conn_node_by_conn_id failed conn_id:%d\n", int(conn_id));
        return SLE_ERR_FAIL;
    }
    if (is_busy(conn_id)) {
        BT_LOGE("ssapc write req failed, link is busy.\n");
        return SLE_ERR_BUSY;
    }
    // Computed in 32 bits, so the header cannot overflow a 16-bit data length: with the 59-byte
    // header, 20 data bytes need 79.
    const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(param->data_len);
    // The smart pointer frees the record on every return path below, including the successful one.
    runtime::BtosPtr<> record(btos_new(size));
    if (!record) {
        BT_LOGE("sapi ssapc write req mem new failed\n");
        return SLE_ERR_ALLOC;
    }
    sle::ssap::PropertyValue h;
    h.client_id = client_id;
    std::memcpy(h.addr.data(), peer.addr, h.addr.size());
    h.handle = param->handle;
    h.data_type = param->type;
    // Null data is passed with length 0, so a null pointer is never read using the caller's
    // data_len.
    if (!sle::ssap::write_property_value({static_cast<uint8_t *>(record.get()), size}, h,
                                         {param->data, param->data == nullptr ? 0u : param->data_len})) {
        BT_LOGE("sapi ssapc write req mem cpy failed\n");
        return SLE_ERR_FAIL;
    }
    const uint32_t r = sapi_ssapc_write_req(static_cast<const ssap_property_value_t *>(record.get()));
    // Moves the lower layer's small codes into the service's error range: 1 becomes SLE_ERR_BASE
    // and 2 becomes SLE_ERR_BASE + 1, while 0 stays 0.
    return r == 0 ? 0 : SLE_ERR_BASE - 1 + r;
}

uint32_t ssapc_write_cmd(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param) {
    (void)client_id;
    if (param == nullptr) return SLE_ERR_NULL_POINTER;
    sle_addr_t peer{};
    if (!peer_of(conn_id, peer)) {
        BT_LOGE("ssapc write cmd failed\n");
        return SLE_ERR_FAIL;
    }
    const uint32_t wait = ssap_waitfor_single_time(conn_id);
    if (wait == SSAP_WAIT_BUSY) return SLE_ERR_BUSY;
    // The link state is asked for only when the wait reports SSAP_WAIT_OFF; any result other than
    // these two lets the command go out without that check.
    if (wait == SSAP_WAIT_OFF && is_busy(conn_id)) return SLE_ERR_BUSY;
    return uapi_ssapc_write_cmd_req_by_addr(&peer, param->handle, param->type, param->data, param->data_len);
}

uint32_t ssapc_exchange_info_req(uint8_t client_id, uint16_t conn_id, const ssap_mtu_info_t *info) {
    if (!btsrv_is_sle_enable()) return SLE_ERR_NOT_ENABLED;
    if (info == nullptr) return SLE_ERR_NULL_POINTER;
    sle_addr_t peer{};
    if (!peer_of(conn_id, peer)) {
        BT_LOGE("ssapc exchange info get node failed\n");
        return SLE_ERR_FAIL;
    }
    if (is_busy(conn_id)) return SLE_ERR_BUSY;
    // The agreed size and version come back through exchange_info_cb; the return value only tells
    // whether the exchange was started.
    const uint32_t r = uapi_ssapc_exchange_info_req(&peer, client_id, uint16_t(info->mtu_size), info->version);
    if (r != 0) {
        BT_LOGE("ssapc exchange info call uapi failed:0x%x\n", unsigned(r));
        return SLE_ERR_FAIL;
    }
    return 0;
}

uint32_t ssapc_register_callbacks(const ssapc_callbacks_t *cbks) {
    if (cbks == nullptr) {
        BT_LOGE("memcpy ssap client callback fail\n");
        return SLE_ERR_COPY;
    }
    auto &t = g_ssapc_callbacks;
    // Slots are replaced one by one and not as a set, so a callback running meanwhile on the
    // service task may come from either table. A null member switches that event off. The caller's
    // struct is not needed after the return.
    t.find_structure_cb.store(cbks->find_structure_cb, std::memory_order_release);
    t.find_property_cb.store(cbks->find_property_cb, std::memory_order_release);
    t.find_structure_cmp_cb.store(cbks->find_structure_cmp_cb, std::memory_order_release);
    t.read_cfm_cb.store(cbks->read_cfm_cb, std::memory_order_release);
    t.read_by_uuid_cmp_cb.store(cbks->read_by_uuid_cmp_cb, std::memory_order_release);
    t.write_cfm_cb.store(cbks->write_cfm_cb, std::memory_order_release);
    t.exchange_info_cb.store(cbks->exchange_info_cb, std::memory_order_release);
    t.notification_cb.store(cbks->notification_cb, std::memory_order_release);
    t.indication_cb.store(cbks->indication_cb, std::memory_order_release);
    return 0;
}

}  // extern "C"
