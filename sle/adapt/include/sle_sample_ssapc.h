/* The service-layer SSAP client sample: a printing client callback set and
 * wrappers of four client requests. The printers run on the service task
 * and print to standard output with the prefix "[ssap client]".
 *
 * Compiles as C11 and as C++. */
#ifndef SLE_SAMPLE_SSAPC_H
#define SLE_SAMPLE_SSAPC_H

#include <stdint.h>

#include "bt_export.h"
#include "bt_uuid_api.h"
#include "sle_ssap_client.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "[ssap client] client register cbk" and registers the nine
 * printers as the service layer's client table (replacing any earlier one);
 * the registration's result. */
BT_EXPORT uint32_t sle_sample_ssapc_register_cbk(void);
/* ssapc_register_client; the id it assigns is not handed back. */
BT_EXPORT uint32_t sle_sample_ssapc_register(const bt_uuid_t *app_uuid);
BT_EXPORT uint32_t sle_sample_ssapc_unregister(uint8_t client_id);
/* The requests; a failure is printed, not returned. */
BT_EXPORT void sle_sample_ssapc_find_structure(uint8_t client_id, uint16_t conn_id,
                                               const ssapc_find_structure_param_t *param);
BT_EXPORT void sle_sample_ssapc_read_req(uint8_t client_id, uint16_t conn_id, uint16_t handle, uint8_t type);
BT_EXPORT void sle_sample_ssapc_write_req(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param);
BT_EXPORT void sle_sample_ssapc_write_cmd_req(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param);

BT_EXPORT void sle_sample_ssapc_find_structure_cbk(uint8_t client_id, uint16_t conn_id,
                                                   ssapc_find_service_result_t *service, uint32_t status);
BT_EXPORT void sle_sample_ssapc_find_property_cbk(uint8_t client_id, uint16_t conn_id,
                                                  ssapc_find_property_result_t *property, uint32_t status);
BT_EXPORT void sle_sample_ssapc_find_structure_complete_cbk(uint8_t client_id, uint16_t conn_id,
                                                            ssapc_find_structure_result_t *result, uint32_t status);
BT_EXPORT void sle_sample_ssapc_read_cfm_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                             uint32_t status);
BT_EXPORT void sle_sample_ssapc_read_by_uuid_complete_cbk(uint8_t client_id, uint16_t conn_id,
                                                          ssapc_read_by_uuid_cmp_result_t *result, uint32_t status);
BT_EXPORT void sle_sample_ssapc_write_cfm_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                              uint32_t status);
BT_EXPORT void sle_sample_ssapc_exchange_info_cbk(uint8_t client_id, uint16_t conn_id, ssap_mtu_info_t *info,
                                                  uint32_t status);
BT_EXPORT void sle_sample_ssapc_notification_cbk(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                                 uint32_t status);
BT_EXPORT void sle_sample_ssapc_indication_cb(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                              uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
