// User API of the connection manager: null checks, then the service API.
#include "uapi_nox_con_manager.h"

#include "data/byte_io.h"
#include "os/bt_log.h"
#include "sapi/sapi_nox_con_manager.h"

namespace {

// This code belongs to two calls only. The other pointer-taking calls here answer null with
// NOX_ERR_NULL, so a caller that tests for one code must know which call it made.
constexpr uint32_t kNullRequest = 4;  // connect and release

}  // namespace

extern "C" {

uint32_t uapi_nox_connection_request(const nox_conn_req_t *req) {
    if (req == nullptr) return kNullRequest;
    return sapi_nox_connection_request(req);
}

uint32_t uapi_nox_connection_release(const nox_conn_req_t *req) {
    if (req == nullptr) return kNullRequest;
    return sapi_nox_connection_release(req);
}

// With no argument to check, the service API's result goes back unchanged.
uint32_t uapi_nox_connection_cancel(void) { return sapi_nox_connection_cancel(); }

// The pointer carries no length and this layer looks at none of the bytes, so the caller must
// supply as many as the service call reads. The same holds for the other byte-record setters
// below.
uint32_t uapi_nox_private_connection_param_set(const uint8_t *record13) {
    if (record13 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_private_connection_param_set_request(record13);
}

uint32_t uapi_nox_connection_param_update(const uint8_t *record23) {
    if (record23 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_connection_param_update_request(record23);
}

uint32_t uapi_nox_acb_low_latency_set(const uint8_t *record12) {
    if (record12 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_set_acb_low_latency_request(record12);
}

uint32_t uapi_nox_read_low_latency_param(void) { return sapi_nox_read_low_latency_param(); }

uint32_t uapi_nox_read_remote_rssi(const uint8_t *record2) {
    if (record2 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_read_remote_rssi(record2);
}

uint32_t uapi_nox_read_accept_filter_list_size(uint8_t *value) {
    if (value == nullptr) return NOX_ERR_NULL;
    return sapi_nox_read_accept_filter_list_size(value);
}

uint32_t uapi_nox_clear_accept_filter_list(void) { return sapi_nox_clear_accept_filter_list(); }

uint32_t uapi_nox_add_device_to_accept_filter_list(const sle_addr_t *entry) {
    if (entry == nullptr) return NOX_ERR_NULL;
    return sapi_nox_add_device_to_accept_filter_list(entry);
}

uint32_t uapi_nox_remove_device_from_accept_filter_list(const sle_addr_t *entry) {
    if (entry == nullptr) return NOX_ERR_NULL;
    return sapi_nox_remove_device_from_accept_filter_list(entry);
}

uint32_t uapi_nox_read_remote_feature(uint16_t conn_handle) { return sapi_nox_read_remote_feature(conn_handle); }

uint32_t uapi_nox_set_data_len(const uint8_t *record4) {
    if (record4 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_set_data_len(record4);
}

uint32_t uapi_nox_set_phy(const uint8_t *record10) {
    if (record10 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_set_phy(record10);
}

uint32_t uapi_nox_set_mcs(const uint8_t *record3) {
    if (record3 == nullptr) return NOX_ERR_NULL;
    return sapi_nox_set_mcs(record3);
}

// Takes plain values and builds the byte record itself, so there is no null case and the caller
// needs no knowledge of the layout.
uint32_t uapi_nox_set_acb_evt_param(uint16_t conn_handle, uint16_t evt_interval, uint8_t evt_num) {
    BT_LOGI("con_hdl:%u, evt_intv:%u, evt_num:%u\r\n", unsigned(conn_handle), unsigned(evt_interval),
            unsigned(evt_num));
    // The array starts uninitialised, so the writes below must fill it. It lives in this stack
    // frame, and its address is good only until the function returns.
    uint8_t record[NOX_ACB_EVT_PARAM_LEN];
    runtime::ByteWriter w(record);
    // The order and widths of the writes are the record's layout, low byte first on any host.
    // Handle 0x0102, interval 0x0010 and number 3 become 02 01 10 00 03.
    w.u16le(conn_handle);
    w.u16le(evt_interval);
    w.u8(evt_num);
    return sapi_nox_set_acb_evt_param(record);
}

// Null is refused, not taken as a request to unregister: the service API is not reached, so a
// table registered earlier stays in place.
uint32_t uapi_nox_cm_register_cbks(const nox_cm_cbks_t *table) {
    if (table == nullptr) {
        BT_LOGE("nox conn manager register cbks pointer null");
        return NOX_ERR_NULL;
    }
    return sapi_nox_cm_register_cbks(table);
}

}  // extern "C"
