// Service API of the SSAP server: the application UUID list, the tree under
// construction and the add reports, and the forwards to the stack's SSAP
// server entry points. Runs on its caller's thread.
//
// A tree is open from its add-service until its start, which hands it to
// the stack (the stack frees it from then on) and forgets it here: neither
// the tree nor its last property is reachable afterwards. An add-service
// over a tree that was never started frees that tree first.
#include "sapi/sapi_nox_ssap_server.h"

#include <array>
#include <span>

#include "bounds_checked.h"
#include "data/bt_list.h"
#include "data/byte_io.h"
#include "managers/nox_manager.h"
#include "nox_manager_api.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "ssap/nox_ssaps.h"
#include "uapi_nox_ssap_server.h"

namespace {

constexpr uint32_t kSlotServiceAdded = 0;
constexpr uint32_t kSlotPropertyAdded = 1;
constexpr uint32_t kSlotDescriptorAdded = 2;

// An entry of the application UUID list.
struct ServerEntry {
    uint32_t zero;
    bt_uuid_t app_uuid;
};

list_t g_ssap_server_list;
cs_service_node_t *g_service_tree;
cs_property_node_t *g_ssap_property_handle;

template <typename T>
std::span<const uint8_t> bytes_of(const T *record, size_t size) {
    return {reinterpret_cast<const uint8_t *>(record), size};
}

bool read_uuid(runtime::ByteReader &r, bt_uuid_t &uuid) {
    return r.u8(uuid.len) && r.bytes(uuid.uuid);
}

// Hands an add report to its slot of the registered module-6 table, when
// there is one and the slot is set.
void report(uint32_t slot, std::span<uint8_t> record) {
    uint8_t lookup = NOX_CBKS_FOUND;
    auto fn = reinterpret_cast<void (*)(void *)>(nox_manager_get_cbk_slot(NOX_MODULE_SSAPS, slot, &lookup));
    if (lookup == NOX_CBKS_NO_NODE) {
        BT_LOGE("find cbks table null error\n");
    } else if (lookup == NOX_CBKS_NO_TABLE) {
        BT_LOGE("ssaps_cbks null error\n");
    }
    if (fn != nullptr) fn(record.data());
}

// An add report of N bytes: the fields in order, each little endian in its
// own width (u16 or u32), handed to its slot.
template <size_t N, typename... Fields>
void report_added(uint32_t slot, Fields... fields) {
    std::array<uint8_t, N> record{};
    runtime::ByteWriter w(record);
    auto put = [&w](auto v) {
        if constexpr (sizeof v == sizeof(uint16_t)) {
            w.u16le(v);
        } else {
            w.u32le(v);
        }
    };
    (put(fields), ...);
    report(slot, record);
}

void close_tree() {
    g_service_tree = nullptr;
    g_ssap_property_handle = nullptr;
}

}  // namespace

extern "C" {

uint32_t sapi_nox_ssaps_register_cbks(const nox_ssaps_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_SSAPS, table, sizeof *table);
}

nox_ssaps_cbks_t *sapi_nox_ssaps_get_cbks(void) {
    nox_exter_cbks_node_t *node = nox_manager_find_cbks_by_module_id(NOX_MODULE_SSAPS);
    if (node == nullptr) {
        BT_LOGE("find cbks table null error\n");
        return nullptr;
    }
    void *table = nullptr;
    memcpy_s(&table, sizeof table, &node->table, sizeof node->table);
    if (table == nullptr) BT_LOGE("ssaps_cbks null error\n");
    return static_cast<nox_ssaps_cbks_t *>(table);
}

const bt_uuid_t *sapi_ssaps_find_server(const bt_uuid_t *uuid) {
    if (uuid == nullptr) return nullptr;
    for (auto *e = static_cast<ServerEntry *>(g_ssap_server_list.first); e != nullptr;
         e = static_cast<ServerEntry *>(list_next(e))) {
        if (memcmp(&e->app_uuid, uuid, sizeof *uuid) == 0) return &e->app_uuid;
    }
    return nullptr;
}

uint32_t sapi_ssaps_add_server(const bt_uuid_t *app_uuid) {
    if (sapi_ssaps_find_server(app_uuid) != nullptr) {
        BT_LOGE("sapi nox ssap register server already exited\n");
        return NOX_OK;
    }
    auto *e = static_cast<ServerEntry *>(_list_node_new(sizeof(ServerEntry)));
    if (e == nullptr) return NOX_ERR_FAIL;
    memset_s(e, sizeof *e, 0, sizeof *e);
    if (memcpy_s(&e->app_uuid, sizeof e->app_uuid, app_uuid, sizeof *app_uuid) != 0) {
        BT_LOGE("sapi ssaps add server failed\n");
        list_node_free(e);
        return NOX_ERR_FAIL;
    }
    list_add_tail(&g_ssap_server_list, e);
    BT_LOGI("sapi nox ssap register server add ok\n");
    return NOX_OK;
}

uint32_t sapi_ssaps_del_server(const bt_uuid_t *app_uuid) {
    const bt_uuid_t *found = sapi_ssaps_find_server(app_uuid);
    if (found != nullptr) {
        void *entry = const_cast<char *>(reinterpret_cast<const char *>(found) - offsetof(ServerEntry, app_uuid));
        list_remove_at(&g_ssap_server_list, entry);
        list_node_free(entry);
    }
    return NOX_OK;
}

uint32_t sapi_ssaps_add_service(const ssaps_add_service_req_t *req, cs_event_cbk_t event_cbk) {
    runtime::ByteReader r(bytes_of(req, SSAPS_ADD_SERVICE_REQ_LEN));
    uint32_t reserved = 0;
    bt_uuid_t uuid{};
    uint8_t type = 0;
    if (!r.u32le(reserved) || !read_uuid(r, uuid) || !r.u8(type)) return NOX_ERR_FAIL;

    auto *node = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    if (node == nullptr) return NOX_ERR_FAIL;
    memset_s(node, sizeof *node, 0, sizeof *node);
    node->protocol = CS_PROTOCOL_SSAP;
    if (memcpy_s(&node->uuid, sizeof node->uuid, &uuid, sizeof uuid) != 0) {
        BT_LOGE("sapi ssaps add service uuid memcpy failed\n");
        btos_free(node);
        return NOX_ERR_FAIL;
    }
    node->item_type = type;
    node->event_cbk = event_cbk;
    // A tree that was opened and never started is nobody's but ours.
    if (g_service_tree != nullptr) cs_free_service(g_service_tree);
    close_tree();
    g_service_tree = node;
    BT_LOGI("sapi ssaps add service, protocol:%02x service type:%02x, len:%u\n", node->protocol, node->item_type,
            unsigned(node->uuid.len));
    BT_LOGI("sapi ssaps add service, uuid:%02x%02x%02x%02x\n", node->uuid.uuid[0], node->uuid.uuid[1],
            node->uuid.uuid[2], node->uuid.uuid[3]);

    report_added<sizeof(ssaps_service_added_t)>(kSlotServiceAdded, reserved, 0u, 0u);
    return NOX_OK;
}

uint32_t sapi_ssaps_add_property(const ssaps_add_property_req_t *req, uint32_t size) {
    if (g_service_tree == nullptr) return NOX_ERR_FAIL;
    runtime::ByteReader r(bytes_of(req, size));
    uint32_t tag0 = 0;
    uint32_t tag1 = 0;
    bt_uuid_t uuid{};
    uint32_t operate_ind = 0;
    uint16_t permissions = 0;
    uint16_t len = 0;
    std::span<const uint8_t> value;
    if (!r.u32le(tag0) || !r.u32le(tag1) || !read_uuid(r, uuid) || !r.u32le(operate_ind) || !r.u16le(permissions) ||
        !r.u16le(len) || !r.view(len, value)) {
        return NOX_ERR_FAIL;
    }
    BT_LOGI("sapi ssaps add property data_size:%u\n", unsigned(len));
    const cs_value_data_t data{len, value.data()};
    cs_property_node_t *property = cs_add_property(g_service_tree, &data, &uuid, permissions, operate_ind);
    if (property == nullptr) return NOX_ERR_FAIL;
    property->item_type = CS_ITEM_PROPERTY;
    g_ssap_property_handle = property;
    BT_LOGI("sapi ssaps add property property_handle:0x%02x\n", unsigned(property->handle));

    report_added<sizeof(ssaps_property_added_t)>(kSlotPropertyAdded, tag0, tag1, 0u, 0u);
    return NOX_OK;
}

uint32_t sapi_ssaps_add_property_desc(const ssaps_add_descriptor_req_t *req, uint32_t size) {
    if (g_ssap_property_handle == nullptr) {
        BT_LOGE("sapi ssaps add property desc not support\n");
        return NOX_ERR_FAIL;
    }
    runtime::ByteReader r(bytes_of(req, size));
    uint32_t tag0 = 0;
    uint32_t tag1 = 0;
    uint16_t tag2 = 0;
    uint16_t permissions = 0;
    uint32_t operate_ind = 0;
    uint16_t len = 0;
    std::span<const uint8_t> rest;
    if (!r.u32le(tag0) || !r.u32le(tag1) || !r.u16le(tag2) || !r.u16le(permissions) || !r.u32le(operate_ind) ||
        !r.skip(CS_DESCRIPTOR_DATA_HEADER_LEN - 2) || !r.u16le(len) || !r.view(len, rest)) {
        return NOX_ERR_FAIL;
    }
    BT_LOGI("sapi ssaps add property desc property_handle: 0x%02x\n", unsigned(g_ssap_property_handle->handle));
    // The cs layer reads its block from byte 16 on: type, reserved, length,
    // value, all within the size checked above.
    const auto *block = reinterpret_cast<const cs_descriptor_data_t *>(reinterpret_cast<const uint8_t *>(req) +
                                                                       SSAPS_DESCRIPTOR_BLOCK_AT);
    if (cs_add_descriptor_ccc(g_ssap_property_handle, permissions, operate_ind, block) == nullptr) {
        BT_LOGE("sapi ssaps add property desc failed\n");
        return NOX_ERR_FAIL;
    }
    BT_LOGI("sapi ssaps add property desc descr_count = %u\n", unsigned(list_count(&g_ssap_property_handle->descriptors)));

    report_added<sizeof(ssaps_descriptor_added_t)>(kSlotDescriptorAdded, tag0, tag1, tag2, 0u);
    return NOX_OK;
}

uint32_t sapi_ssaps_start_service(const ssaps_start_service_req_t *req) {
    (void)req;
    BT_LOGI("sapi ssaps start service enter\n");
    if (g_service_tree == nullptr) {
        BT_LOGE("sapi ssaps start service, no service open\n");
        return NOX_ERR_FAIL;
    }
    // The stack owns the tree from here on.
    nox_ssaps_reg_tree(g_service_tree);
    close_tree();
    return NOX_OK;
}

uint32_t sapi_ssaps_update_item_value_by_handle(const ssap_property_value_t *value) {
    return nox_ssaps_update_item_value_by_handle(value);
}

uint32_t sapi_ssaps_update_item_value_by_uuid(const ssap_property_value_t *value) {
    return nox_ssaps_update_item_value_by_uuid(value);
}

uint32_t sapi_ssaps_find_hdl_by_uuid(ssaps_find_hdl_req_t *req) { return nox_ssaps_find_hdl_by_uuid(req); }

uint32_t sapi_ssaps_set_mtu(const ssaps_mtu_req_t *mtu) { return nox_ssaps_mtu_set(mtu); }

uint32_t sapi_ssaps_send_response(const ssap_user_response_t *rsp) { return nox_ssaps_send_response(rsp); }

uint32_t sapi_ssaps_delete_all_service(uint8_t server_id) { return nox_ssaps_delete_all_service(server_id); }

}  // extern "C"
