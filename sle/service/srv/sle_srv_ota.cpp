// The OTA data-transfer service: built on one of the application's SSAP
// servers, it hands every value a peer writes to its property to the
// application's data-report callback, and notifies the application's
// answers to the peer that wrote last.
//
// Threads: the writes arrive on the scheduler thread (the SSAP server's
// write path calls sle_ota_handle_check and sle_ota_receive_data there);
// the build, the callback's registration and the answers run on
// application threads. Everything shared between them is an atomic.
#include <atomic>

#include "bounds_checked.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_errcode.h"
#include "sle_ota.h"
#include "sle_ssap_server.h"
#include "srv/sle_srv_cm.h"
#include "srv/sle_srv_ota.h"
#include "ssap/ssap_pdu.h"

namespace {

constexpr uint16_t kServiceUuid = 0xFF01;
constexpr uint16_t kPropertyUuid = 0xFF02;
constexpr uint16_t kNoHandle = 0xFFFF;
constexpr uint16_t kNoWriter = 0xFFFF;
constexpr uint16_t kPermissions = 3;
// Read, write command and request, notify: the answers go out as
// notifications of this property.
constexpr uint32_t kOperateIndication = 0x0B;
// The property's configuration descriptor, set to notify from the start:
// the writer hears the answers without asking, and may switch them off.
constexpr uint8_t kCccType = 2;
constexpr uint16_t kCccPermissions = 3;
constexpr uint32_t kCccOperateIndication = 0x201;
constexpr uint8_t kCccNotify[2] = {0x01, 0x00};
constexpr uint8_t ota_property_value[8] = {};

std::atomic<uint8_t> g_ota_server_id{1};
std::atomic<uint16_t> g_ota_service_handle{0};
std::atomic<uint16_t> g_ota_property_handle{kNoHandle};
// The handles count only while the service exists: from its start until
// its server deletes its services or goes.
std::atomic<bool> g_ota_service_live{false};
std::atomic<uint16_t> g_ota_conn_id{kNoWriter};
// The writer's six address bytes (low 48 bits), written before its
// connection id: connection ids come back for other peers once a link is
// gone, so an answer goes out only while the writer still holds its id.
std::atomic<uint64_t> g_ota_writer_addr{0};
std::atomic<sle_ota_chan_data_report_callback> g_sle_ota_chan_data_report_cbk{nullptr};

uint64_t addr_bits(const uint8_t addr[6]) {
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= uint64_t(addr[i]) << (8 * i);
    return bits;
}

// Whether conn_id still belongs to the peer that wrote last.
bool writer_holds(uint16_t conn_id) {
    const uint64_t writer = g_ota_writer_addr.load();
    sle_conn_node_t node{};
    return sle_conn_node_copy_by_conn_id(conn_id, &node) && addr_bits(node.addr.addr) == writer;
}

bt_uuid_t sle_uuid(uint16_t value) {
    bt_uuid_t u{};
    uuid_setu2(&u, value);  // on sle_uuid_base
    return u;
}

// The steps after the service item: property and descriptor. 0, or the
// failure already logged.
uint32_t add_property_and_descriptor(uint8_t server_id, uint16_t service_handle, uint16_t &property_handle) {
    auto *value = static_cast<uint8_t *>(bt_os_new(sizeof ota_property_value));
    if (value == nullptr) {
        BT_LOGE("[ota server] sle property mem fail\n");
        return SLE_ERR_FAIL;
    }
    if (memcpy_s(value, sizeof ota_property_value, ota_property_value, sizeof ota_property_value) != 0) {
        BT_LOGE("[ota server] sle property mem cpy fail\n");
        bt_os_free(value);
        return SLE_ERR_FAIL;
    }
    ssaps_property_info_t property{};
    property.uuid = sle_uuid(kPropertyUuid);
    property.permissions = kPermissions;
    property.operate_indication = kOperateIndication;
    property.value_len = sizeof ota_property_value;
    property.value = value;
    uint32_t ret = ssaps_add_property_sync(server_id, service_handle, &property, &property_handle);
    bt_os_free(value);
    if (ret != 0) {
        BT_LOGE("[ota server] sle ota add property fail, ret:%x\n", ret);
        return ret;
    }
    uint8_t ccc[sizeof kCccNotify] = {kCccNotify[0], kCccNotify[1]};
    ssaps_desc_info_t descriptor{};
    descriptor.uuid = sle_uuid(0x2902);
    descriptor.permissions = kCccPermissions;
    descriptor.operate_indication = kCccOperateIndication;
    descriptor.type = kCccType;
    descriptor.value_len = sizeof ccc;
    descriptor.value = ccc;
    ret = ssaps_add_descriptor_sync(server_id, service_handle, property_handle, &descriptor);
    if (ret != 0) BT_LOGE("[ota server] sle ota add descriptor fail, ret:%x\n", ret);
    return ret;
}

}  // namespace

extern "C" {

uint32_t sle_ota_service_init(uint8_t server_id) {
    BT_LOGI("[ota server] sle uuid add service in\n");
    const bt_uuid_t service_uuid = sle_uuid(kServiceUuid);
    uint16_t service_handle = 0;
    uint32_t ret = ssaps_add_service_sync(server_id, &service_uuid, true, &service_handle);
    if (ret != 0) {
        // Nothing was added: the server and its services stay as they are.
        BT_LOGE("[ota server] sle ota add service fail, ret:%x\n", ret);
        return SLE_ERR_FAIL;
    }
    g_ota_server_id.store(server_id);
    g_ota_service_live.store(false);
    g_ota_service_handle.store(service_handle);
    uint16_t property_handle = kNoHandle;
    if (add_property_and_descriptor(server_id, service_handle, property_handle) != 0) {
        ssaps_unregister_server(server_id);
        return SLE_ERR_FAIL;
    }
    g_ota_property_handle.store(property_handle);
    BT_LOGI("[ota server] sle ota add service, server_id:%x, service_handle:%x, property_handle:%x\n",
            unsigned(server_id), unsigned(service_handle), unsigned(property_handle));
    ret = ssaps_start_service(server_id, service_handle);
    if (ret != 0) {
        BT_LOGE("[ota server] sle ota add service fail, ret:%x\n", ret);
        return SLE_ERR_FAIL;
    }
    g_ota_service_live.store(true);
    BT_LOGI("[ota server] sle ota add service out\n");
    BT_LOGI("[ota server] init ok\n");
    return 0;
}

void sle_ota_reg_chan_data_report_cbk(sle_ota_chan_data_report_callback callback) {
    g_sle_ota_chan_data_report_cbk.store(callback);
}

uint32_t sle_ota_data_ack(uint16_t length, const uint8_t *data) {
    if (length == 0 || data == nullptr) {
        BT_LOGE("[ota service] ota data ack param error\n");
        return SLE_ERR_INVALID_PARAM;
    }
    BT_LOGI("[ota service] ota data ack, len:%u\n", unsigned(length));
    const uint16_t conn_id = g_ota_conn_id.load();
    // No answer without a known writer: 0xFFFF would notify every peer, and
    // a writer whose link went may have left its id to another peer.
    if (conn_id == kNoWriter || !writer_holds(conn_id)) {
        BT_LOGE("[ota service] ota data ack failed\n");
        return SLE_ERR_FAIL;
    }
    ssaps_ntf_ind_t ntf{};
    ntf.handle = g_ota_property_handle.load();
    ntf.type = 0;
    ntf.value_len = length;
    ntf.value = const_cast<uint8_t *>(data);
    if (ssaps_notify_indicate(g_ota_server_id.load(), conn_id, &ntf) != 0) {
        BT_LOGE("[ota service] ota data ack failed\n");
        return SLE_ERR_FAIL;
    }
    return 0;
}

uint32_t sle_ota_handle_check(uint16_t handle) {
    if (!g_ota_service_live.load() || handle != g_ota_property_handle.load()) return SLE_ERR_FAIL;
    BT_LOGI("[ota service] sle ota receive data cbk in\n");
    return 0;
}

void sle_ota_receive_data(uint16_t conn_id, uint16_t length, const uint8_t *data) {
    sle_conn_node_t writer{};
    if (conn_id != kNoWriter && sle_conn_node_copy_by_conn_id(conn_id, &writer)) {
        g_ota_writer_addr.store(addr_bits(writer.addr.addr));
    }
    g_ota_conn_id.store(conn_id);
    const sle_ota_chan_data_report_callback cb = g_sle_ota_chan_data_report_cbk.load();
    if (cb == nullptr) {
        BT_LOGE("[ota service] ota receive data cbk is NULL\n");
        return;
    }
    BT_LOGI("[ota service] ota receive data, data_len:%x\n", unsigned(length));
    cb(data, length);
}

void sle_ota_server_services_gone(uint8_t server_id) {
    if (server_id == g_ota_server_id.load()) g_ota_service_live.store(false);
}

void sle_ota_set_property_for_test(uint16_t handle) {
    g_ota_property_handle.store(handle);
    g_ota_service_live.store(true);
}

}  // extern "C"
