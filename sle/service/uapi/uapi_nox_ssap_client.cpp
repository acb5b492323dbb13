// User API of the SSAP client: argument checks and the request records,
// written field by field (every byte not written is 0), handed to the
// service API by address and given back before returning. Caller's thread.
#include "uapi_nox_ssap_client.h"

#include <array>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sapi/sapi_nox_ssap_client.h"
#include "ssap/ssap_pdu.h"

namespace {

// Turns client calls into byte records in the layout of the service API's request types.
// Fixed-size records are built in stack arrays; writes carry a value of variable length and go
// through post_value on the heap. The read and command-write variants with and without a peer
// share a helper, where a null peer leaves the address at its default. Registration and discovery
// pass the caller's structure on unchanged. No state is kept between calls.
constexpr uint32_t kInvalid = 4;

template <typename T, size_t N>
const T *as_record(const std::array<uint8_t, N> &bytes) {
    // Ties the length constant to the struct: a mismatch stops the build instead of sending a
    // record of the wrong size. The returned pointer borrows the array, so it is valid only while
    // the array lives.
    static_assert(sizeof(T) == N, "record size");
    return reinterpret_cast<const T *>(bytes.data());
}

bool write_addr(runtime::ByteWriter &w, const sle_addr_t &peer) { return w.u8(peer.type) && w.bytes(peer.addr); }

// All bytes of the uuid array are written whatever uuid.len says, so the fields after it keep
// their fixed offsets.
bool write_uuid(runtime::ByteWriter &w, const bt_uuid_t &uuid) { return w.u8(uuid.len) && w.bytes(uuid.uuid); }

// A 59-byte header and len value bytes on the heap: the peer's address
// bytes (all zero without a peer), handle, type and value; client id 0.
// Forwarded by send and freed after.
template <typename Send>
uint32_t post_value(const sle_addr_t *peer, uint16_t handle, uint8_t type, const uint8_t *data, uint16_t len,
                    const char *new_log, const char *addr_log, const char *copy_log, Send send) {
    // Kept in 32 bits because the sum can pass 65535: a 20-byte value gives 79, the largest len
    // gives 59 + 65535 = 65594.
    const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(len);
    // Owns the block, so each early return below frees it too.
    runtime::BtosPtr<> record(btos_new(size));
    if (!record) {
        BT_LOGE("%s\n", new_log);
        return NOX_ERR_ALLOC;
    }
    sle::ssap::PropertyValue h;
    if (peer != nullptr && memcpy_s(h.addr.data(), h.addr.size(), peer->addr, sizeof peer->addr) != 0) {
        BT_LOGE("%s\n", addr_log);
        return NOX_ERR_FAIL;
    }
    h.handle = handle;
    h.data_type = type;
    if (!sle::ssap::write_property_value({static_cast<uint8_t *>(record.get()), size}, h, {data, len})) {
        BT_LOGE("%s\n", copy_log);
        return NOX_ERR_FAIL;
    }
    return send(static_cast<const ssap_property_value_t *>(record.get()));
}

// Refuses an empty or null value before anything is allocated. A null peer is accepted, since the
// variant without an address passes one.
uint32_t write_cmd(const sle_addr_t *peer, uint16_t handle, uint8_t type, const uint8_t *data, uint16_t len) {
    if (len == 0 || data == nullptr) {
        BT_LOGE("uapi ssapc write cmd len = %u param error\n", unsigned(len));
        return kInvalid;
    }
    return post_value(peer, handle, type, data, len, "uapi ssapc write cmd mem new failed",
                      "uapi ssapc read req mem cpy failed", "uapi ssapc write cmd mem cpy failed",
                      sapi_ssapc_write_cmd);
}

// A read carries no value, so the record is the header alone and its size is known at compile
// time; no heap block is needed, unlike in post_value.
uint32_t read_req(const sle_addr_t *peer, uint8_t client_id, uint16_t handle, uint8_t type) {
    std::array<uint8_t, SSAP_PROPERTY_VALUE_HEADER_LEN> record{};
    sle::ssap::PropertyValue h;
    h.client_id = client_id;
    if (peer != nullptr && memcpy_s(h.addr.data(), h.addr.size(), peer->addr, sizeof peer->addr) != 0) {
        BT_LOGE("uapi ssapc read req mem cpy failed\n");
        return NOX_ERR_FAIL;
    }
    h.handle = handle;
    h.data_type = type;
    (void)sle::ssap::write_property_value(record, h, {});
    return sapi_ssapc_read_req(as_record<ssap_property_value_t>(record));
}

uint32_t find_structure(const ssapc_find_structure_req_t *req) {
    return sapi_nox_ssapc_discovery_services(req);
}

}  // namespace

extern "C" {

uint32_t uapi_nox_ssapc_register_cbks(const nox_ssapc_cbks_t *cbks) {
    if (cbks == nullptr) {
        BT_LOGE("uapi nox ssapc register cbks cbks null error\n");
        return NOX_ERR_NULL;
    }
    return sapi_nox_ssapc_register_cbks(cbks);
}

uint32_t uapi_nox_ssapc_find_structure(const ssapc_find_structure_req_t *req) {
    if (req == nullptr) {
        BT_LOGE("uapi nox ssapc find structure param error\n");
        return kInvalid;
    }
    return find_structure(req);
}

// Same path as uapi_nox_ssapc_find_structure, but a UUID of length 0 is refused, as there would be
// nothing to search for.
uint32_t uapi_nox_ssapc_find_service_by_uuid(const ssapc_find_structure_req_t *req) {
    if (req == nullptr || req->uuid.len == 0) {
        BT_LOGE("uapi nox ssapc find service by uuid param error\n");
        return kInvalid;
    }
    return find_structure(req);
}

uint32_t uapi_ssapc_read_req_by_addr(const sle_addr_t *peer, uint8_t client_id, uint16_t handle, uint8_t type) {
    BT_LOGI("client:%d handle:0x%02x, type:0x%02x\n", int(client_id), unsigned(handle), unsigned(type));
    return read_req(peer, client_id, handle, type);
}

uint32_t uapi_ssapc_read_req(uint16_t handle, uint8_t type) {
    BT_LOGI("handle = 0x%02x, type = 0x%02x\n", unsigned(handle), unsigned(type));
    return read_req(nullptr, 0, handle, type);
}

// param has the record's own type, but only its client id, data type and handle range are used;
// the address and UUID come from the other two arguments. The record is written afresh, and the
// caller's param, which is const, stays as it was.
uint32_t uapi_ssapc_read_by_uuid_req(const sle_addr_t *peer, const bt_uuid_t *uuid,
                                     const ssapc_read_by_uuid_req_t *param) {
    if (peer == nullptr || uuid == nullptr || param == nullptr) {
        BT_LOGE("[uapi ssapc_read_by_uuid_req]uuid null error\n");
        return NOX_ERR_NULL;
    }
    const uint16_t start = param->start_handle;
    const uint16_t end = param->end_handle;
    BT_LOGI("uuid->len[%u], data_type[0x%02x], begin_hdl[0x%04x], end_hdl[0x%04x]\n", unsigned(uuid->len),
            unsigned(param->data_type), unsigned(start), unsigned(end));
    for (uint8_t b : uuid->uuid) BT_LOGD("0x%02x\n", unsigned(b));
    std::array<uint8_t, SSAP_READ_BY_UUID_REQ_LEN> record{};
    runtime::ByteWriter w(record);
    // The order of the writes is the record's layout: client id, address, UUID, data type, start
    // handle, end handle. Handles go low byte first, so 0x1234 becomes 34 12.
    w.u8(param->client_id);
    if (!write_addr(w, *peer)) {
        BT_LOGE("[uapi ssapc_read_by_uuid_req]addr memcpy failed\n");
        return NOX_ERR_COPY;
    }
    if (!write_uuid(w, *uuid)) {
        BT_LOGE("[uapi ssapc_read_by_uuid_req]uuid memcpy failed\n");
        return NOX_ERR_COPY;
    }
    w.u8(param->data_type);
    w.u16le(start);
    w.u16le(end);
    return sapi_ssapc_read_by_uuid_req(as_record<ssapc_read_by_uuid_req_t>(record));
}

uint32_t uapi_ssapc_write_cmd_req_by_addr(const sle_addr_t *peer, uint16_t handle, uint8_t type, const uint8_t *data,
                                          uint16_t len) {
    return write_cmd(peer, handle, type, data, len);
}

uint32_t uapi_ssapc_write_cmd(uint16_t handle, uint8_t type, const uint8_t *data, uint16_t len) {
    return write_cmd(nullptr, handle, type, data, len);
}

// Makes the same checks and record as a write command; the difference, apart from the log texts,
// is the service call handed to post_value as send.
uint32_t uapi_ssapc_write_req(uint16_t handle, uint8_t type, const uint8_t *data, uint16_t len) {
    if (len == 0 || data == nullptr) {
        BT_LOGE("uapi ssapc write req len = %u param error\n", unsigned(len));
        return kInvalid;
    }
    return post_value(nullptr, handle, type, data, len, "uapi ssapc write req mem new failed",
                      "uapi ssapc write req mem cpy failed", "uapi ssapc write req mem cpy failed",
                      sapi_ssapc_write_req);
}

uint32_t uapi_ssapc_exchange_info_req(const sle_addr_t *peer, uint8_t client_id, uint16_t mtu, uint16_t version) {
    BT_LOGI("[uapi ssapc_exchange_info_req]mtu = %u\n", unsigned(mtu));
    std::array<uint8_t, SSAP_EXCHANGE_INFO_LEN> record{};
    runtime::ByteWriter w(record);
    w.u8(client_id);
    if (peer != nullptr) {
        if (!write_addr(w, *peer)) {
            BT_LOGE("[uapi ssapc_exchange_info_req]memcpy addr failed\n");
            return NOX_ERR_FAIL;
        }
    } else {
        // Zeros stand in for the address with its type byte, so that mtu keeps the same offset
        // with or without a peer.
        w.zeros(sizeof(sle_addr_t));
    }
    w.u16le(mtu);
    w.u16le(version);
    return sapi_ssapc_exchange_info_req(as_record<ssap_exchange_info_t>(record));
}

// Unlike uapi_ssapc_exchange_info_req, an acknowledgement needs a peer: null takes the same error
// path as a failed address write.
uint32_t uapi_ssapc_value_ack_by_addr(const sle_addr_t *peer, uint8_t value) {
    std::array<uint8_t, SSAP_INDICATION_ACK_LEN> record{};
    runtime::ByteWriter w(record);
    if (peer == nullptr || !write_addr(w, *peer)) {
        BT_LOGE("[uapi ssapc_value_ack_by_addr]memcpy addr failed\n");
        return NOX_ERR_FAIL;
    }
    w.u8(value);
    return sapi_nox_ssapc_value_ack(as_record<ssapc_indication_ack_t>(record));
}

}  // extern "C"
