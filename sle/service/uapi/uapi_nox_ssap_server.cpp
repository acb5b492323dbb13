// User API of the SSAP server: argument checks, the packed request records
// (written here byte by byte, freed before each function returns) and the
// calls into the service API. Caller's thread.
#include "uapi_nox_ssap_server.h"

#include <array>
#include <span>

#include "bounds_checked.h"
#include "data/byte_io.h"
#include "nox_types.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "os/osal_lock.h"
#include "sapi/sapi_nox_ssap_server.h"
#include "ssap/ssap_pdu.h"

namespace {

// Builds the server's requests and passes them to the service API. Each record is written in its
// fixed field order, header before value; records with a value live on the heap because their size
// depends on its length, the others on the stack. Short variants fill in default tags or the
// all-zero peer and call the longer ones, and both kinds of value update meet in post_update.
// Nothing is kept between calls, so this layer does not enforce the order in which services,
// properties and descriptors are added.
constexpr uint32_t kInvalid = 4;  // an argument out of range or missing
// Both limits are allowed values: uapi_ssaps_set_mtu refuses an MTU below kMtuMin or above
// kMtuMax.
constexpr uint16_t kMtuMin = SSAP_MTU_DEFAULT;
constexpr uint16_t kMtuMax = SSAP_MTU_MAX;

// The whole uuid array goes out whatever uuid.len is, so a short UUID does not shift the fields
// behind it.
bool write_uuid(runtime::ByteWriter &w, const bt_uuid_t &uuid) {
    return w.u8(uuid.len) && w.bytes(uuid.uuid);
}

// The value bytes of a record: a copy of data, or len zero bytes when the
// caller gave a length without data.
bool write_value(runtime::ByteWriter &w, const uint8_t *data, uint16_t len) {
    return data != nullptr ? w.bytes({data, len}) : w.zeros(len);
}

template <typename T>
T *as_record(void *block) {
    // No size check happens here: the block must already hold a record in T's layout. The pointer
    // borrows the block and does not extend its life.
    return static_cast<T *>(block);
}

// A value-update record: the peer's six address bytes, then what fill
// writes into the header; the value follows.
uint32_t post_update(const sle_addr_t *peer, uint16_t len, const uint8_t *value,
                     const sle::ssap::PropertyValue &fields, bool by_uuid) {
    const uint32_t size = SSAP_PROPERTY_VALUE_HEADER_LEN + uint32_t(len);
    runtime::BtosPtr<> record(btos_new(size));
    if (!record) {
        BT_LOGE(by_uuid ? "uapi ssaps update item value by uuid mem new failed\n"
                        : "uapi ssaps update item value by property_handle mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    sle::ssap::PropertyValue h = fields;
    if (memcpy_s(h.addr.data(), h.addr.size(), peer->addr, sizeof peer->addr) != 0) {
        BT_LOGE("uapi ssaps update item mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    if (!sle::ssap::write_property_value({static_cast<uint8_t *>(record.get()), size}, h, {value, len})) {
        BT_LOGE(by_uuid ? "uapi ssaps update item value by uuid mem cpy failed\n"
                        : "uapi ssaps update item value by property_handle mem cpy failed\n");
        return NOX_ERR_FAIL;
    }
    const auto *v = as_record<const ssap_property_value_t>(record.get());
    // One layout serves both updates: the handle path sets handle, the UUID path sets uuid and the
    // handle range. by_uuid picks the log texts and the service function.
    return by_uuid ? sapi_ssaps_update_item_value_by_uuid(v) : sapi_ssaps_update_item_value_by_handle(v);
}

// Passed by the update calls that take no peer. It is an object and not null because the
// by-address functions refuse a null peer.
constexpr sle_addr_t kEveryPeer{};

}  // namespace

extern "C" {

uint32_t uapi_ssaps_register_cbks(const nox_ssaps_cbks_t *table) {
    if (table == nullptr) {
        BT_LOGE("ssaps_exter_cbks pointer null\n");
        return NOX_ERR_NULL;
    }
    return sapi_nox_ssaps_register_cbks(table);
}

uint32_t uapi_ssaps_add_server(const bt_uuid_t *app_uuid) {
    if (app_uuid == nullptr) return kInvalid;
    return sapi_ssaps_add_server(app_uuid);
}

uint32_t uapi_ssaps_del_server(const bt_uuid_t *app_uuid) {
    if (app_uuid == nullptr) return kInvalid;
    return sapi_ssaps_del_server(app_uuid);
}

// Builds a record of fixed length on the stack: reserved, UUID, service type, then three zero
// bytes. A service type other than the two named ones is refused before that. unused is accepted
// and ignored.
uint32_t uapi_ssaps_add_service(uint32_t reserved, const bt_uuid_t *uuid, uint8_t service_type, uint8_t unused) {
    (void)unused;
    if (uuid == nullptr) return kInvalid;
    if (service_type != CS_ITEM_PRIMARY_SERVICE && service_type != CS_ITEM_SECONDARY_SERVICE) return kInvalid;
    std::array<uint8_t, SSAPS_ADD_SERVICE_REQ_LEN> req{};
    runtime::ByteWriter w(req);
    if (!w.u32le(reserved) || !write_uuid(w, *uuid) || !w.u8(service_type) || !w.zeros(3)) return NOX_ERR_COPY;
    return sapi_ssaps_add_service(as_record<const ssaps_add_service_req_t>(req.data()), nullptr);
}

// A property may come without initial data. With len 4 and null data the record gets four zero
// bytes as its value; with len 0 it is the header alone. Both cases are logged and still sent,
// while a null value pointer is refused.
uint32_t uapi_ssaps_add_property_ex(const uint32_t tags[2], const bt_uuid_t *uuid, uint16_t permissions,
                                    uint32_t operate_indication, const ssaps_value_t *value) {
    if (value == nullptr) {
        BT_LOGE("uapi ssaps add property ex data is NULL\n");
        return kInvalid;
    }
    if (tags == nullptr || uuid == nullptr) return kInvalid;
    const uint32_t size = SSAPS_ADD_PROPERTY_REQ_HEADER_LEN + uint32_t(value->len);
    runtime::BtosPtr<> req(btos_new(size));
    if (!req) {
        BT_LOGE("uapi ssaps add property mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    runtime::ByteWriter w({static_cast<uint8_t *>(req.get()), size});
    if (!w.u32le(tags[0]) || !w.u32le(tags[1]) || !write_uuid(w, *uuid)) {
        BT_LOGE("uapi ssaps add property uuid mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    // The record has operate_indication ahead of permissions, the reverse of the parameter order;
    // the descriptor record has permissions first.
    w.u32le(operate_indication);
    w.u16le(permissions);
    w.u16le(value->len);
    if (value->len == 0 || value->data == nullptr) {
        BT_LOGE("uapi ssaps add property data error, data len : %u \n", unsigned(value->len));
    }
    if (!write_value(w, value->data, value->len)) {
        BT_LOGE("uapi ssaps add property data mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    return sapi_ssaps_add_property(as_record<const ssaps_add_property_req_t>(req.get()), size);
}

uint32_t uapi_ssaps_add_property(uint32_t server_id, const bt_uuid_t *uuid, uint16_t permissions,
                                 uint32_t operate_indication, const ssaps_value_t *value) {
    // The server id travels as the second tag; the first is 0.
    const uint32_t tags[2] = {0, server_id};
    return uapi_ssaps_add_property_ex(tags, uuid, permissions, operate_indication, value);
}

// Works like uapi_ssaps_add_property_ex, with the same zero fill for missing data, but the header
// has a third tag of 16 bits, and a type in place of a UUID.
uint32_t uapi_ssaps_add_descriptor_ex(const ssaps_desc_tags_t *tags, uint16_t permissions,
                                      uint32_t operate_indication, uint8_t type, const ssaps_value_t *value) {
    if (value == nullptr) {
        BT_LOGE("uapi ssaps add descriptor ex data is NULL\n");
        return kInvalid;
    }
    if (tags == nullptr) return kInvalid;
    const uint32_t size = SSAPS_ADD_DESCRIPTOR_REQ_HEADER_LEN + uint32_t(value->len);
    runtime::BtosPtr<> req(btos_new(size));
    if (!req) {
        BT_LOGE("uapi ssaps add descriptor mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    runtime::ByteWriter w({static_cast<uint8_t *>(req.get()), size});
    w.u32le(tags->tag0);
    w.u32le(tags->tag1);
    w.u16le(tags->tag2);
    w.u16le(permissions);
    w.u32le(operate_indication);
    w.u8(type);
    // Three zero bytes follow the type byte, so the length starts at offset 20: 4 + 4 + 2 + 2 + 4
    // + 1 + 3.
    w.zeros(3);
    w.u16le(value->len);
    if (value->len == 0 || value->data == nullptr) {
        BT_LOGE("uapi ssaps add descriptor ex data error, data len : %u \n", unsigned(value->len));
    }
    if (!write_value(w, value->data, value->len)) {
        BT_LOGE("uapi ssaps add descriptor mem cpy failed\n");
        return NOX_ERR_COPY;
    }
    return sapi_ssaps_add_property_desc(as_record<const ssaps_add_descriptor_req_t>(req.get()), size);
}

uint32_t uapi_ssaps_add_descriptor(uint32_t tag, uint16_t permissions, uint32_t operate_indication, uint8_t type,
                                   const ssaps_value_t *value) {
    const ssaps_desc_tags_t tags{0, 0, uint16_t(tag)};
    return uapi_ssaps_add_descriptor_ex(&tags, permissions, operate_indication, type, value);
}

uint32_t uapi_ssaps_start_service(uint32_t server_id, uint32_t service_handle) {
    std::array<uint8_t, sizeof(ssaps_start_service_req_t)> req{};
    runtime::ByteWriter w(req);
    w.u32le(server_id);
    w.u32le(service_handle);
    return sapi_ssaps_start_service(as_record<const ssaps_start_service_req_t>(req.data()));
}

// Checks for a value and a peer, then leaves UUID and handle range at their defaults, since the
// item is named by its handle.
uint32_t uapi_ssaps_update_item_value_by_handle_by_addr(const sle_addr_t *peer, uint16_t handle, uint8_t type,
                                                        const uint8_t *value, uint16_t len) {
    if (len == 0 || value == nullptr || peer == nullptr) {
        BT_LOGE("uapi ssaps update item value by property_handle len = %u param error\n", unsigned(len));
        return kInvalid;
    }
    sle::ssap::PropertyValue h;
    h.handle = handle;
    h.data_type = type;
    return post_update(peer, len, value, h, false);
}

uint32_t uapi_ssaps_update_item_value_by_uuid_by_addr(const sle_addr_t *peer, const bt_uuid_t *uuid, uint8_t type,
                                                      const uint16_t range[2], const ssaps_value_t *value) {
    // value is tested first because the next two tests read through it.
    if (value == nullptr || value->data == nullptr || value->len == 0 || peer == nullptr || uuid == nullptr ||
        range == nullptr) {
        BT_LOGE("uapi ssaps update item value by uuid param error\n");
        return kInvalid;
    }
    sle::ssap::PropertyValue h;
    h.uuid = *uuid;
    h.start_handle = range[0];
    h.end_handle = range[1];
    h.data_type = type;
    return post_update(peer, value->len, value->data, h, true);
}

uint32_t uapi_ssaps_update_item_value_by_handle(uint16_t handle, uint8_t type, const uint8_t *value, uint16_t len) {
    return uapi_ssaps_update_item_value_by_handle_by_addr(&kEveryPeer, handle, type, value, len);
}

uint32_t uapi_ssaps_update_item_value_by_uuid(const bt_uuid_t *uuid, uint8_t type, uint16_t start_handle,
                                              uint16_t end_handle, const ssaps_value_t *value) {
    const uint16_t range[2] = {start_handle, end_handle};
    return uapi_ssaps_update_item_value_by_uuid_by_addr(&kEveryPeer, uuid, type, range, value);
}

uint32_t uapi_ssaps_find_hdl_by_uuid(uint16_t start_handle, uint16_t end_handle, const bt_uuid_t *uuid) {
    if (uuid == nullptr) {
        BT_LOGE("uapi ssaps find hdl by uuid param error\n");
        return kInvalid;
    }
    BT_LOGI("begin_hdl:0x%04x, end_hdl:0x%04x\n", unsigned(start_handle), unsigned(end_handle));
    for (unsigned i = 0; i < sizeof uuid->uuid; ++i) BT_LOGI("uuid->u[%u]:0x%02x\n", i, unsigned(uuid->uuid[i]));
    // Zeroed first, then filled by member instead of through a ByteWriter. The UUID is copied
    // whole, together with its length.
    ssaps_find_hdl_req_t req{};
    if (memcpy_s(&req.uuid, sizeof req.uuid, uuid, sizeof *uuid) != 0) {
        BT_LOGE("uapi ssaps find hdl by uuid memcpy failed\n");
        return NOX_ERR_COPY;
    }
    req.start_handle = start_handle;
    req.end_handle = end_handle;
    return sapi_ssaps_find_hdl_by_uuid(&req);
}

// The header is status, a zero byte, request id and length, the last two low byte first. Status 0,
// request 0x0102 and a 2-byte value give 00 00 02 01 02 00 and then the value.
uint32_t uapi_ssaps_send_response(uint16_t request_id, uint8_t status, uint16_t len, const uint8_t *value) {
    const uint32_t size = SSAP_USER_RESPONSE_HEADER_LEN + uint32_t(len);
    runtime::BtosPtr<> rsp(btos_new(size));
    if (!rsp) {
        BT_LOGE("uapi ssaps send response mem new failed\n");
        return NOX_ERR_ALLOC;
    }
    runtime::ByteWriter w({static_cast<uint8_t *>(rsp.get()), size});
    w.u8(status);
    w.u8(0);
    w.u16le(request_id);
    w.u16le(len);
    // A response without a value is accepted and sends the header alone, even with value null. A
    // length without data is an error here, unlike in the add calls, which fill with zeros.
    if (len != 0 && (value == nullptr || !w.bytes({value, len}))) {
        BT_LOGE("uapi ssaps send response mem cpy failed\n");
        return NOX_ERR_FAIL;
    }
    return sapi_ssaps_send_response(as_record<const ssap_user_response_t>(rsp.get()));
}

uint32_t uapi_ssaps_set_mtu(const ssaps_mtu_req_t *mtu) {
    // An MTU the stack would refuse is refused here, where the caller hears it.
    if (mtu == nullptr || mtu->mtu < kMtuMin || mtu->mtu > kMtuMax) {
        BT_LOGE("uapi ssaps mtu set param error\n");
        return kInvalid;
    }
    // The service API gets the address of this local copy and not the caller's pointer, so the
    // address is good only until this call returns.
    const ssaps_mtu_req_t copy = *mtu;
    return sapi_ssaps_set_mtu(&copy);
}

uint32_t uapi_ssaps_delete_all_service(uint8_t server_id) { return sapi_ssaps_delete_all_service(server_id); }

}  // extern "C"
