// The sample SLE mouse: an HID mouse service and a device-information service
// on one SSAP server, announced as announce 1. Start-up runs every step
// whatever the one before returned; each failure is logged and ends its own
// step only, so the announce starts even without services.
#include "sle_uuid_server.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "bounds_checked.h"
#include "bt_uuid_api.h"
#include "os/bt_log.h"
#include "sle_connection_manager.h"
#include "sle_device_discovery.h"
#include "sle_errcode.h"
#include "sle_ssap_server.h"

namespace {

// The SLE base UUID, in stored order; a 16-bit UUID takes bytes 14 and 15.
constexpr uint8_t kSleUuidBase[16] = {0x37, 0xBE, 0xA8, 0x80, 0xFC, 0x70, 0x11, 0xEA,
                                      0xB7, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// UUID bytes 14 and 15 of each item.
constexpr uint8_t kMouseServiceUuid[2] = {0x06, 0x0B};
constexpr uint8_t kReportUuid[2] = {0x10, 0x3C};
constexpr uint8_t kReportReferenceUuid[2] = {0x10, 0x3B};
constexpr uint8_t kReportMapUuid[2] = {0x10, 0x39};
constexpr uint8_t kControlPointUuid[2] = {0x10, 0x3A};
constexpr uint8_t kDisServiceUuid[2] = {0x06, 0x09};
constexpr uint8_t kNameUuid[2] = {0x10, 0x3F};
constexpr uint8_t kAppearanceUuid[2] = {0x10, 0x40};
constexpr uint8_t kIdentifierUuid[2] = {0x10, 0x2E};

constexpr uint16_t kPermissions = 3;
constexpr uint8_t kCccdType = 2;

constexpr uint32_t kReportIndication = 0x09;
constexpr uint32_t kCccdIndication = 0x07;
constexpr uint32_t kReportReferenceIndication = 0x05;
constexpr uint32_t kReportMapIndication = 0x09;
constexpr uint32_t kControlPointIndication = 0x02;
constexpr uint32_t kDisIndication = 0x01;

constexpr uint8_t kReportValue[4] = {0, 0, 0, 0};
constexpr uint8_t kCccdValue[2] = {0x01, 0x00};
constexpr uint8_t kControlPointValue[1] = {0x01};
// A 0 byte, then the report descriptor of a three-button mouse with report
// id 1: buttons (3 bits and 5 constant bits), X and Y, and a wheel, each 8
// bits, relative, -127..127.
constexpr uint8_t kReportMapValue[67] = {
    0x00,
    0x05, 0x01,  // usage page: generic desktop
    0x09, 0x02,  // usage: mouse
    0xA1, 0x01,  // collection: application
    0x85, 0x01,  //   report id 1
    0x09, 0x01,  //   usage: pointer
    0xA1, 0x00,  //   collection: physical
    0x05, 0x09,  //     usage page: buttons
    0x19, 0x01,  //     usage minimum 1
    0x29, 0x03,  //     usage maximum 3
    0x15, 0x00,  //     logical minimum 0
    0x25, 0x01,  //     logical maximum 1
    0x75, 0x01,  //     report size 1
    0x95, 0x03,  //     report count 3
    0x81, 0x02,  //     input: data, variable, absolute
    0x75, 0x05,  //     report size 5
    0x95, 0x01,  //     report count 1
    0x81, 0x01,  //     input: constant
    0x05, 0x01,  //     usage page: generic desktop
    0x09, 0x30,  //     usage: X
    0x09, 0x31,  //     usage: Y
    0x15, 0x81,  //     logical minimum -127
    0x25, 0x7F,  //     logical maximum 127
    0x75, 0x08,  //     report size 8
    0x95, 0x02,  //     report count 2
    0x81, 0x06,  //     input: data, variable, relative
    0x05, 0x01,  //     usage page: generic desktop
    0x09, 0x38,  //     usage: wheel
    0x15, 0x81,  //     logical minimum -127
    0x25, 0x7F,  //     logical maximum 127
    0x75, 0x08,  //     report size 8
    0x95, 0x01,  //     report count 1
    0x81, 0x06,  //     input: data, variable, relative
    0xC0,        //   end collection
    0xC0,        // end collection
};
constexpr size_t kReportReferenceLen = 8;

constexpr uint8_t kName[9] = {'s', 'l', 'e', '_', 'm', 'o', 'u', '0', '1'};
constexpr uint8_t kAppearanceValue[3] = {0x00, 0x05, 0x02};
constexpr uint8_t kIdentifierValue[20] = {'L', 'U', 'M', 'E', 'N', '-', '1', '0', '3', 'F',
                                          '-', '5', 'C', '0', '7', '-', '0', '0', '0', '1'};

// Announce 1.
constexpr uint8_t kAnnounceId = 1;
constexpr uint8_t kLocalAddr[6] = {0x33, 0x22, 0x22, 0x66, 0x11, 0x22};
constexpr uint8_t kAnnounceData[24] = {0x01, 0x01, 0x01, 0x03, 0x13, 0x09, 0x06, 0x07, 0x03, 0x02, 0x05, 0x00,
                                       0x06, 0x0A, 't',  'o',  'o',  't',  'h',  'b',  'r',  'u',  's',  'h'};
constexpr uint8_t kSeekRspData[12] = {0x0B, 0x0A, 't', 'o', 'o', 't', 'h', 'b', 'r', 'u', 's', 'h'};

// How long start-up waits for the enable report before it goes on.
constexpr std::chrono::seconds kEnableWait{5};

// What the sample keeps: the server, its two services and their properties.
struct SampleHandles {
    uint8_t server_id = 0;
    uint16_t mouse_service = 0;
    sle_sample_handle_pair_t report{};
    sle_sample_handle_pair_t report_reference{};
    sle_sample_handle_pair_t report_map{};
    sle_sample_handle_pair_t control_point{};
    uint16_t dis_service = 0;
    sle_sample_handle_pair_t name{};
    sle_sample_handle_pair_t appearance{};
    sle_sample_handle_pair_t identifier{};
};
SampleHandles g_sample;

// The enable report, handed from the service task to start-up.
struct EnableReport {
    std::mutex lock;
    std::condition_variable cv;
    bool reported = false;
};
EnableReport g_enable_report;

// The SLE base UUID with the two bytes in positions 14 and 15, length 16;
// 0x80006004 when there are no bytes or the copy fails.
uint32_t sle_sample_set_uuid(const uint8_t bytes[2], bt_uuid_t *out) {
    if (bytes == nullptr || memcpy_s(out->uuid, sizeof(out->uuid), kSleUuidBase, sizeof(kSleUuidBase)) != 0) {
        return SLE_ERR_FAIL;
    }
    out->uuid[14] = bytes[0];
    out->uuid[15] = bytes[1];
    out->len = sizeof(out->uuid);
    return 0;
}

// Connection table.
void sle_uuid_server_connect_state_changed(uint16_t conn_id, const sle_addr_t *addr, uint8_t conn_state,
                                           uint8_t pair_state, uint8_t disc_reason) {
    printf("[uuid server] connect state changed conn_id:0x%02x, conn_state:0x%x, pair_state:0x%x,         "
           "disc_reason:0x%x\r\n",
           conn_id, conn_state, pair_state, disc_reason);
    printf("[uuid server] connect state changed addr:0x%02x:**:**:**:0x%02x:0x%02x\r\n", addr->addr[0],
           addr->addr[4], addr->addr[5]);
}

void sle_uuid_server_pair_complete(uint16_t conn_id, const sle_addr_t *addr, uint32_t status) {
    printf("[uuid server] pair complete conn_id:0x%02x, status:0x%x\r\n", conn_id, status);
    printf("[uuid server] pair complete addr:0x%02x:**:**:**:0x%02x:0x%02x\r\n", addr->addr[0], addr->addr[4],
           addr->addr[5]);
}

// SSAP server table: it prints, and answers nothing.
void sle_uuid_server_start_service(uint8_t server_id, uint16_t handle, uint32_t status) {
    printf("[uuid server] start service cbk server_id:0x%x, handle:0x%x, status:0x%x\r\n", server_id, handle, status);
}

void sle_uuid_server_read_request(uint8_t server_id, uint16_t conn_id, const ssaps_req_read_t *request,
                                  uint32_t status) {
    printf("[uuid server] ssaps read req cbk server_id:0x%x, conn_id:0x%x, handle:0x%x, status:0x%x\r\n", server_id,
           conn_id, request->handle, status);
}

void sle_uuid_server_write_request(uint8_t server_id, uint16_t conn_id, const ssaps_req_write_t *request,
                                   uint32_t status) {
    printf("[uuid server] ssaps write req cbk server_id:0x%x, conn_id:0x%x, handle:0x%x, status:0x%x\r\n", server_id,
           conn_id, request->handle, status);
}

// The MTU line reads "write req cbk" too.
void sle_uuid_server_mtu_changed(uint8_t server_id, uint16_t conn_id, const ssap_mtu_info_t *info, uint32_t status) {
    printf("[uuid server] ssaps write req cbk server_id:0x%x, conn_id:0x%x, mtu:0x%x, status:0x%x\r\n", server_id,
           conn_id, info->mtu_size, status);
}

// Announce/seek table.
void sle_uuid_server_enable(uint32_t status) {
    printf("sle enable status:0x%02x\r\n", status);
    std::lock_guard<std::mutex> guard(g_enable_report.lock);
    g_enable_report.reported = true;
    g_enable_report.cv.notify_all();
}

void sle_uuid_server_announce_enable(uint8_t announce_id, uint32_t status) {
    printf("sle announce enable id:0x%02x, state:0x%02x\r\n", announce_id, status);
}

void sle_uuid_server_announce_disable(uint8_t announce_id, uint32_t status) {
    printf("sle announce disable id:0x%02x, state:0x%02x\r\n", announce_id, status);
}

void sle_uuid_server_announce_terminal(uint8_t announce_id) {
    printf("sle announce terminal id:0x%02x\r\n", announce_id);
}

// The sample's three tables; every other slot stays empty.
constexpr sle_connection_callbacks_t kConnectionCallbacks = [] {
    sle_connection_callbacks_t t{};
    t.connect_state_changed_cb = sle_uuid_server_connect_state_changed;
    t.pair_complete_cb = sle_uuid_server_pair_complete;
    return t;
}();

constexpr ssaps_callbacks_t kSsapsCallbacks = [] {
    ssaps_callbacks_t t{};
    t.start_service_cb = sle_uuid_server_start_service;
    t.read_request_cb = sle_uuid_server_read_request;
    t.write_request_cb = sle_uuid_server_write_request;
    t.mtu_changed_cb = sle_uuid_server_mtu_changed;
    return t;
}();

constexpr sle_announce_seek_callbacks_t kAnnounceSeekCallbacks = [] {
    sle_announce_seek_callbacks_t t{};
    t.sle_enable_cb = sle_uuid_server_enable;
    t.announce_enable_cb = sle_uuid_server_announce_enable;
    t.announce_disable_cb = sle_uuid_server_announce_disable;
    t.announce_terminal_cb = sle_uuid_server_announce_terminal;
    return t;
}();

// enable_sle answers while the enable is still under way, and the server
// registration needs SLE on: wait for the enable report (the sample's table is
// registered before enable_sle), and go on after the wait in any case.
void enable_and_wait() {
    {
        std::lock_guard<std::mutex> guard(g_enable_report.lock);
        g_enable_report.reported = false;
    }
    (void)sle_announce_seek_register_callbacks(&kAnnounceSeekCallbacks);
    if (enable_sle() != 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(g_enable_report.lock);
    (void)g_enable_report.cv.wait_for(lock, kEnableWait, [] { return g_enable_report.reported; });
}

uint32_t sle_uuid_server_register() {
    bt_uuid_t app_uuid = {};
    app_uuid.len = 2;
    uint32_t ret = ssaps_register_server(&app_uuid, &g_sample.server_id);
    if (ret != 0) {
        BT_LOGE("[uuid server] sle reg server fail, ret:0x%x\r\n", ret);
        return SLE_ERR_FAIL;
    }
    return 0;
}

// One property of a service being built: its UUID bytes, value and handle
// pair, and the failure line with its step number.
struct PropertyStep {
    uint32_t operate_indication;
    const uint8_t *uuid;
    uint16_t value_len;
    const uint8_t *value;
    sle_sample_handle_pair_t *pair;
    const char *failure;
    uint32_t step;
};

bool add_property(const PropertyStep &s) {
    uint32_t ret = sle_sample_add_property(s.operate_indication, s.uuid, s.value_len, s.value, s.pair);
    if (ret != 0) {
        BT_LOGE(s.failure, ret, s.step);
        return false;
    }
    return true;
}

// The mouse service's properties and its CCCD; false after the first
// failure, which is logged.
bool add_mouse_items() {
    if (!add_property({kReportIndication, kReportUuid, sizeof(kReportValue), kReportValue, &g_sample.report,
                       "[uuid server] sle mouse add report fail, ret:0x%x, indet:0x%x\r\n", 1})) {
        return false;
    }
    printf("[uuid server] sle mouse add report, proterty hdl:0x%x\r\n", g_sample.report.property_handle);
    uint32_t ret = sle_sample_add_descriptor(kCccdIndication, g_sample.report.service_handle,
                                             g_sample.report.property_handle, sizeof(kCccdValue), kCccdValue);
    if (ret != 0) {
        BT_LOGE("[uuid server] sle mouse add cccd fail, ret:0x%x, indet:0x%x\r\n", ret, 2u);
        return false;
    }
    const uint8_t report_reference[kReportReferenceLen] = {
        0x01, 0x01, static_cast<uint8_t>(g_sample.report.property_handle & 0xFF), 0, 0, 0, 0, 0};
    const PropertyStep rest[] = {
        {kReportReferenceIndication, kReportReferenceUuid, sizeof(report_reference), report_reference,
         &g_sample.report_reference, "[uuid server] sle mouse add report ref fail, ret:0x%x, indet:0x%x\r\n", 3},
        {kReportMapIndication, kReportMapUuid, sizeof(kReportMapValue), kReportMapValue, &g_sample.report_map,
         "[uuid server] sle mouse add report map ref fail, ret:0x%x, indet:0x%x\r\n", 4},
        {kControlPointIndication, kControlPointUuid, sizeof(kControlPointValue), kControlPointValue,
         &g_sample.control_point, "[uuid server] sle mouse add hid ctrl point fail, ret:0x%x, indet:0x%x\r\n", 5},
    };
    for (const PropertyStep &s : rest) {
        if (!add_property(s)) {
            return false;
        }
    }
    return true;
}

// The mouse service on the registered server; false (logged) when it or one
// of its items could not be added.
bool add_mouse_service() {
    bt_uuid_t uuid = {};
    uint32_t ret = sle_sample_set_uuid(kMouseServiceUuid, &uuid);
    if (ret != 0) {
        BT_LOGE("[uuid server] sle mouse uuid set fail, ret:0x%x\r\n", ret);
        return false;
    }
    ret = ssaps_add_service_sync(g_sample.server_id, &uuid, true, &g_sample.mouse_service);
    if (ret != 0) {
        BT_LOGE("[uuid server] sle mouse add service fail, ret:0x%x\r\n", ret);
        return false;
    }
    for (sle_sample_handle_pair_t *pair :
         {&g_sample.report, &g_sample.report_reference, &g_sample.report_map, &g_sample.control_point}) {
        pair->service_handle = g_sample.mouse_service;
    }
    return add_mouse_items();
}

// The device-information service's three properties; false after the first
// failure, which is logged.
bool add_dis_items() {
    const PropertyStep steps[] = {
        {kDisIndication, kNameUuid, sizeof(kName), kName, &g_sample.name,
         "[dis server] sle dis add name fail, ret:0x%x, indet:0x%x\r\n", 1},
        {kDisIndication, kAppearanceUuid, sizeof(kAppearanceValue), kAppearanceValue, &g_sample.appearance,
         "[uuid server] sle dis add appearance fail, ret:0x%x, indet:0x%x\r\n", 2},
        {kDisIndication, kIdentifierUuid, sizeof(kIdentifierValue), kIdentifierValue, &g_sample.identifier,
         "[dis server] sle dis add identifier fail, ret:0x%x, indet:0x%x\r\n", 2},
    };
    for (const PropertyStep &s : steps) {
        if (!add_property(s)) {
            return false;
        }
    }
    return true;
}

// The lines of a finished service's start: before it (server id and
// handle), its failure (the result) and after it.
struct StartLines {
    const char *added;
    const char *failed;
    const char *done;
};

// Starts a finished service; 0, or 0x80006004 when the start fails.
uint32_t start_service(uint8_t server_id, uint16_t service, const StartLines &lines) {
    printf(lines.added, server_id, service);
    uint32_t ret = ssaps_start_service(server_id, service);
    if (ret != 0) {
        BT_LOGE(lines.failed, ret);
        return SLE_ERR_FAIL;
    }
    fputs(lines.done, stdout);
    return 0;
}

}  // namespace

extern "C" {

uint32_t sle_sample_add_property(uint32_t operate_indication, const uint8_t uuid[2], uint16_t value_len,
                                 const uint8_t *value, sle_sample_handle_pair_t *pair) {
    if (value == nullptr || pair == nullptr) {
        BT_LOGE("sle sample add property interface param is NULL\r");
        return SLE_ERR_FAIL;
    }
    ssaps_property_info_t property = {};
    if (sle_sample_set_uuid(uuid, &property.uuid) != 0) {
        return SLE_ERR_FAIL;
    }
    property.permissions = kPermissions;
    property.operate_indication = operate_indication;
    property.value_len = value_len;
    // The service layer copies the initial value.
    property.value = const_cast<uint8_t *>(value);
    return ssaps_add_property_sync(g_sample.server_id, pair->service_handle, &property, &pair->property_handle);
}

uint32_t sle_sample_add_descriptor(uint32_t operate_indication, uint16_t service_handle, uint16_t property_handle,
                                   uint16_t value_len, const uint8_t *value) {
    if (value == nullptr) {
        BT_LOGE("sle sample add descriptor interface param is NULL\r");
        return SLE_ERR_FAIL;
    }
    ssaps_desc_info_t descriptor = {};
    descriptor.permissions = kPermissions;
    descriptor.operate_indication = operate_indication;
    descriptor.type = kCccdType;
    descriptor.value_len = value_len;
    // The service layer copies the initial value.
    descriptor.value = const_cast<uint8_t *>(value);
    return ssaps_add_descriptor_sync(g_sample.server_id, service_handle, property_handle, &descriptor);
}

uint32_t sle_mouse_server_add(void) {
    uint32_t ret = sle_uuid_server_register();
    if (ret != 0) {
        BT_LOGE("[uuid server] sle mouse reg server fail, ret:0x%x\r\n", ret);
        return ret;
    }
    if (!add_mouse_service()) {
        (void)ssaps_unregister_server(g_sample.server_id);
        return SLE_ERR_FAIL;
    }
    return start_service(g_sample.server_id, g_sample.mouse_service,
                         {"[uuid server] sle mouse add service, server_id:0x%x, service_handle:0x%x\r\n",
                          "[uuid server] sle mouse start service fail, ret:0x%x\r\n",
                          "[uuid server] sle uuid add service out\r"});
}

uint32_t sle_dis_server_add(void) {
    uint32_t ret = sle_set_local_name(kName, sizeof(kName));
    if (ret != 0) {
        BT_LOGE("[dis server] set local name fail, ret:0x%x\r\n", ret);
        return SLE_ERR_FAIL;
    }
    // The services share the mouse's server, whatever became of it.
    const uint8_t server_id = g_sample.server_id;
    bt_uuid_t uuid = {};
    ret = sle_sample_set_uuid(kDisServiceUuid, &uuid);
    if (ret != 0) {
        BT_LOGE("[dis server] sle dis uuid set fail, ret:0x%x\r\n", ret);
        return SLE_ERR_FAIL;
    }
    ret = ssaps_add_service_sync(server_id, &uuid, true, &g_sample.dis_service);
    if (ret != 0) {
        BT_LOGE("[dis server] sle dis add service fail, ret:0x%x\r\n", ret);
        return SLE_ERR_FAIL;
    }
    for (sle_sample_handle_pair_t *pair : {&g_sample.name, &g_sample.appearance, &g_sample.identifier}) {
        pair->service_handle = g_sample.dis_service;
    }
    if (!add_dis_items()) {
        (void)ssaps_unregister_server(server_id);
        return SLE_ERR_FAIL;
    }
    return start_service(server_id, g_sample.dis_service,
                         {"[dis server] sle dis add service, server_id:0x%x, service_handle:0x%x\r\n",
                          "[dis server] sle dis start service fail, ret:0x%x\r\n",
                          "[dis server] sle add dis service out\r"});
}

uint32_t sle_uuid_server_adv_init(void) {
    printf("sle_uuid_server_adv_init in\r");
    (void)sle_announce_seek_register_callbacks(&kAnnounceSeekCallbacks);

    sle_addr_t addr = {};
    if (memcpy_s(addr.addr, sizeof(addr.addr), kLocalAddr, sizeof(kLocalAddr)) != 0) {
        printf("addr memcpy fail \r");
    } else {
        printf("set sle mac in sle adv SUCC \r");
        (void)sle_set_local_addr(&addr);
    }

    sle_announce_param_t param = {};
    param.announce_handle = kAnnounceId;
    param.announce_mode = 3;
    param.announce_gt_role = 0;
    param.announce_level = 1;
    param.interval_min = 240;
    param.interval_max = 240;
    param.channel_map = 7;
    param.tx_power = 0;
    param.own_addr.type = 0;
    param.conn_interval_min = 100;
    param.conn_interval_max = 100;
    param.conn_max_latency = 499;
    param.conn_supervision_timeout = 500;
    param.ext_param = nullptr;
    if (memcpy_s(param.own_addr.addr, sizeof(param.own_addr.addr), kLocalAddr, sizeof(kLocalAddr)) != 0) {
        printf("set sle adv param memcpy addr fail\r");
    } else {
        (void)sle_set_announce_param(kAnnounceId, &param);
    }

    printf("set adv data default\r");
    sle_announce_data_t data = {};
    data.announce_data_len = sizeof(kAnnounceData);
    data.announce_data = const_cast<uint8_t *>(kAnnounceData);
    data.seek_rsp_data_len = sizeof(kSeekRspData);
    data.seek_rsp_data = const_cast<uint8_t *>(kSeekRspData);
    if (sle_set_announce_data(kAnnounceId, &data) == 0) {
        printf("[SLE DD SDK] set announce data success.");
    } else {
        printf("[SLE DD SDK] set adv param fail.");
    }
    (void)sle_start_announce(kAnnounceId);
    printf("sle_uuid_server_adv_init out\r");
    return 0;
}

uint32_t sle_uuid_server_init(void) {
    enable_and_wait();
    (void)sle_connection_register_callbacks(&kConnectionCallbacks);
    (void)ssaps_register_callbacks(&kSsapsCallbacks);
    (void)sle_mouse_server_add();
    (void)sle_dis_server_add();
    (void)sle_uuid_server_adv_init();
    printf("[uuid server] init ok\r");
    return 0;
}

}  // extern "C"
