/* User API of the connection manager: checks each request and hands it to
 * the service API, which gives the host core its own copy. Results: 0, 4 or
 * 9 a null record (nothing allocated), 5 refused, 21 a copy failed, 22 no
 * memory, or the host core's result unchanged. Outcomes arrive through the
 * module-4 table (nox_cm_api.h). Caller's thread.
 *
 * The byte records are packed and little-endian, of the lengths below. */
#ifndef UAPI_NOX_CON_MANAGER_H
#define UAPI_NOX_CON_MANAGER_H

#include <stdint.h>

#include "bt_export.h"
#include "nox_cm_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* u8 version; u16 local index; sle_addr_t peer; u16 interval_min; u16
 * interval_max; u8; u16; u16 max_latency; u16 supervision_timeout; u8; u8. */
#define NOX_CONN_PARAM_UPDATE_LEN 23u
/* u8 initiator filter policy; u8; u8; five u16. */
#define NOX_DEFAULT_CONN_PARAM_LEN 13u
/* u8 enable; u16 data flag; u16 value; sle_addr_t peer. */
#define NOX_ACB_LOW_LATENCY_LEN 12u
/* u16 conn handle; then the 8 bytes of a PHY request. */
#define NOX_SET_PHY_LEN 10u
/* u16 conn handle; u8 mcs. */
#define NOX_SET_MCS_LEN 3u
/* u16 conn handle; u16 data length. */
#define NOX_SET_DATA_LEN_LEN 4u
/* u16 conn handle. */
#define NOX_READ_RSSI_LEN 2u
/* u16 conn handle; u16 event interval; u8 event count. */
#define NOX_ACB_EVT_PARAM_LEN 5u

/* A block pointer in the request is copied with it, as many bytes as a
 * pointer occupies; the core frees it with the request. */
BT_EXPORT uint32_t uapi_nox_connection_request(const nox_conn_req_t *req);
BT_EXPORT uint32_t uapi_nox_connection_release(const nox_conn_req_t *req);
BT_EXPORT uint32_t uapi_nox_connection_cancel(void);
BT_EXPORT uint32_t uapi_nox_private_connection_param_set(const uint8_t *record13);
BT_EXPORT uint32_t uapi_nox_connection_param_update(const uint8_t *record23);
BT_EXPORT uint32_t uapi_nox_acb_low_latency_set(const uint8_t *record12);
BT_EXPORT uint32_t uapi_nox_read_low_latency_param(void);
BT_EXPORT uint32_t uapi_nox_read_remote_rssi(const uint8_t *record2);
/* The free entries of the accept filter list, read at once. */
BT_EXPORT uint32_t uapi_nox_read_accept_filter_list_size(uint8_t *value);
BT_EXPORT uint32_t uapi_nox_clear_accept_filter_list(void);
/* 5 with no free entry (add) or nothing listed (remove), as far as the
 * answers the core has handled tell; a change posted but not yet run is not
 * seen. */
BT_EXPORT uint32_t uapi_nox_add_device_to_accept_filter_list(const sle_addr_t *entry);
BT_EXPORT uint32_t uapi_nox_remove_device_from_accept_filter_list(const sle_addr_t *entry);
BT_EXPORT uint32_t uapi_nox_read_remote_feature(uint16_t conn_handle);
BT_EXPORT uint32_t uapi_nox_set_data_len(const uint8_t *record4);
BT_EXPORT uint32_t uapi_nox_set_phy(const uint8_t *record10);
BT_EXPORT uint32_t uapi_nox_set_mcs(const uint8_t *record3);
BT_EXPORT uint32_t uapi_nox_set_acb_evt_param(uint16_t conn_handle, uint16_t evt_interval, uint8_t evt_num);
/* Replaces the module-4 table, also the service layer's own. */
BT_EXPORT uint32_t uapi_nox_cm_register_cbks(const nox_cm_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
