/* The printing SSAP server set of the SLE AT server: slots 0 to 8 print
 * what they receive on standard output, from the service task; slot 9 is
 * empty. It keeps no state.
 *
 * Compiles as C11 and as C++. */
#ifndef SLE_AT_CMD_SSAP_SERVER_TEST_H
#define SLE_AT_CMD_SSAP_SERVER_TEST_H

#include <stdint.h>

#include "bt_export.h"
#include "sle_ssap_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints "[AT] ssaps register cbks." and registers the set as the service
 * layer's server table (replacing any earlier one); the registration's
 * result. */
BT_EXPORT uint32_t sle_at_cmd_ssaps_register_cbks(void);

BT_EXPORT void sle_at_cmd_ssaps_add_service_callback(uint8_t server_id, const bt_uuid_t *uuid, uint16_t handle,
                                                     uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_add_property_callback(uint8_t server_id, const bt_uuid_t *uuid,
                                                      uint16_t service_handle, uint16_t handle, uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_add_descriptor_callback(uint8_t server_id, const bt_uuid_t *uuid,
                                                        uint16_t service_handle, uint16_t property_handle,
                                                        uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_start_service_callback(uint8_t server_id, uint16_t handle, uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_delete_all_service_callback(uint8_t server_id, uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_read_request_callback(uint8_t server_id, uint16_t conn_id,
                                                      const ssaps_req_read_t *request, uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_read_by_uuid_request_callback(uint8_t server_id, uint16_t conn_id,
                                                              const ssaps_req_read_by_uuid_t *request,
                                                              uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_write_request_callback(uint8_t server_id, uint16_t conn_id,
                                                       const ssaps_req_write_t *request, uint32_t status);
BT_EXPORT void sle_at_cmd_ssaps_mtu_changed_callback(uint8_t server_id, uint16_t conn_id, const ssap_mtu_info_t *info,
                                                     uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
