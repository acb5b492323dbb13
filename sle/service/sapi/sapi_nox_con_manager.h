/* Service API of the connection manager: a heap copy of each request record
 * for the host core, which owns and frees it; the module-4 table. Caller's
 * thread. The record lengths are those of uapi_nox_con_manager.h. */
#ifndef SAPI_NOX_CON_MANAGER_H
#define SAPI_NOX_CON_MANAGER_H

#include <stdint.h>

#include "nox_cm_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t sapi_nox_connection_request(const nox_conn_req_t *req);
uint32_t sapi_nox_connection_release(const nox_conn_req_t *req);
uint32_t sapi_nox_connection_cancel(void);
uint32_t sapi_nox_private_connection_param_set_request(const uint8_t *record13);
uint32_t sapi_nox_connection_param_update_request(const uint8_t *record23);
uint32_t sapi_nox_set_acb_low_latency_request(const uint8_t *record12);
uint32_t sapi_nox_read_low_latency_param(void);
uint32_t sapi_nox_read_remote_rssi(const uint8_t *record2);
uint32_t sapi_nox_read_accept_filter_list_size(uint8_t *value);
uint32_t sapi_nox_clear_accept_filter_list(void);
uint32_t sapi_nox_add_device_to_accept_filter_list(const sle_addr_t *entry);
uint32_t sapi_nox_remove_device_from_accept_filter_list(const sle_addr_t *entry);
uint32_t sapi_nox_read_remote_feature(uint16_t conn_handle);
uint32_t sapi_nox_set_data_len(const uint8_t *record4);
uint32_t sapi_nox_set_phy(const uint8_t *record10);
uint32_t sapi_nox_set_mcs(const uint8_t *record3);
uint32_t sapi_nox_set_acb_evt_param(const uint8_t *record5);
/* Module 4, twelve pointers. */
uint32_t sapi_nox_cm_register_cbks(const nox_cm_cbks_t *table);

#ifdef __cplusplus
}
#endif

#endif
