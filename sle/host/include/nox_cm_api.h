/* Connection requests of the SLE host and the module-4 table that reports on them. */
#ifndef NOX_CM_API_H
#define NOX_CM_API_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    sle_addr_t peer;
    uint8_t *param; /* optional 8-byte caller block */
} nox_conn_req_t;

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint16_t local_index;
    uint8_t state;
    uint8_t status;
    uint16_t conn_handle;
    sle_addr_t peer;
    void *reserved; /* always null; readers copy the whole record */
} nox_conn_state_t;

/* Module-4 table: twelve slots, each called with one record pointer valid
 * only during the call. 0 connection state (nox_conn_state_t), 1 connect
 * cancelled, 2 peer asks for new parameters, 3 parameters updated, 4 low
 * latency, 5 low-latency parameters, 6 never raised, 7 remote RSSI, 8 never
 * raised, 9 remote version, 10 PHY set, 11 ACB event parameters set. */
typedef struct {
    void (*slot[12])(void *record);
} nox_cm_cbks_t;

#define NOX_CM_EVT_CONN_STATE 0u
#define NOX_CM_EVT_CONNECT_CANCEL 1u
#define NOX_CM_EVT_UPDATE_REQ 2u
#define NOX_CM_EVT_UPDATE 3u
#define NOX_CM_EVT_LOW_LATENCY 4u
#define NOX_CM_EVT_LOW_LATENCY_PARAM 5u
#define NOX_CM_EVT_RSSI 7u
#define NOX_CM_EVT_REMOTE_VERSION 9u
#define NOX_CM_EVT_SET_PHY 10u
#define NOX_CM_EVT_ACB_EVT_PARAM 11u

#define NOX_CONN_STATE_CONNECTED 0u
#define NOX_CONN_STATE_DISCONNECTED 2u

/* Requests: callable from any thread; each posts to the stack instance and
 * returns at once. A request record handed in is a heap block the stack now
 * owns (and frees, with its optional block). */
BT_EXPORT uint32_t nox_connection_establish_request(nox_conn_req_t *req);
BT_EXPORT uint32_t nox_connection_release_request(nox_conn_req_t *req);
BT_EXPORT uint32_t nox_connection_cancel_request(void);
BT_EXPORT uint32_t nox_private_connection_param_set_request(uint8_t *record13);
BT_EXPORT uint32_t nox_connection_param_update_request(uint8_t *record23);
BT_EXPORT uint32_t nox_set_acb_low_latency_request(uint8_t *record12);
BT_EXPORT uint32_t nox_read_low_latency_param(void);
BT_EXPORT uint32_t nox_read_remote_rssi_request(uint16_t *handle);
BT_EXPORT uint32_t nox_clear_accept_filter_list(void);
BT_EXPORT uint32_t nox_add_device_to_accept_filter_list(sle_addr_t *entry);
BT_EXPORT uint32_t nox_remove_device_from_accept_filter_list(sle_addr_t *entry);
BT_EXPORT uint32_t nox_set_phy(uint8_t *record10);
BT_EXPORT uint32_t nox_set_mcs(uint8_t *record3);
/* These copy what they are given. */
BT_EXPORT uint32_t nox_read_remote_feature(uint16_t handle);
BT_EXPORT uint32_t nox_read_remote_version(uint16_t handle);
BT_EXPORT uint32_t nox_set_data_len(const uint8_t record4[4]);
BT_EXPORT uint32_t nox_cm_set_acb_evt_param(const uint8_t *record5);

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(nox_conn_req_t) == 14, "nox_conn_req_t is 14 bytes on 32-bit builds");
#else
static_assert(sizeof(nox_conn_req_t) == 18, "nox_conn_req_t is 18 bytes on 64-bit builds");
#endif
static_assert(sizeof(nox_conn_state_t) == 14 + sizeof(void *),
              "nox_conn_state_t is 14 packed bytes and a null pointer");
static_assert(sizeof(nox_cm_cbks_t) == 12 * sizeof(void *), "nox_cm_cbks_t has twelve slots");

#endif
