/* The SSAP client service: an application takes client ids, registers its
 * callbacks and, over a connection of the connection service, discovers
 * the peer's services and properties, reads and writes values, exchanges
 * the MTU and hears notifications and indications.
 *
 * Threads: the ssapc_ functions run on the caller's thread; registration
 * (ssapc_register_client / _unregister_client) is serialised by the caller.
 * Every callback of ssapc_callbacks_t runs on the service task, and every
 * record it gets is freed when it returns (copy what you keep). Results: 0
 * or an SLE_ERR_ code (sle_errcode.h). Client ids are carried as given:
 * every request but the write command passes its id down and the matching
 * callback brings it back; notifications and indications carry client id 0.
 * Each request the stack took ends in its callback: with the peer's answer,
 * its error code, 2 for a lost link or 238 for the 12000 ms time-out. */
#ifndef SLE_SSAP_CLIENT_H
#define SLE_SSAP_CLIENT_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_export.h"
#include "bt_uuid_api.h"
#include "sle_ssap_stru.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A discovery (type 1 services, 3 properties; 0 goes down as it is) or a
 * read by UUID (type = the data type to read). A start of 0 is taken as 1,
 * an end of 0 as 0xFFFF; a UUID of length 0 discovers all. */
typedef struct {
    uint8_t type;
    uint16_t start_hdl;
    uint16_t end_hdl;
    bt_uuid_t uuid;
} ssapc_find_structure_param_t;

typedef struct {
    uint16_t handle;
    uint8_t type; /* 0 the value, else a descriptor type */
    uint16_t data_len;
    const uint8_t *data;
} ssapc_write_param_t;

typedef struct {
    uint16_t start_hdl;
    uint16_t end_hdl;
    bt_uuid_t uuid;
} ssapc_find_service_result_t;

/* One block: the descriptor types follow the count. */
typedef struct {
    uint16_t handle;
    uint32_t operate_indication;
    bt_uuid_t uuid;
    uint8_t descriptors_count;
    uint8_t descriptors_type[];
} ssapc_find_property_result_t;

/* The type and UUID of the discovery that ended. */
typedef struct {
    uint8_t type;
    bt_uuid_t uuid;
} ssapc_find_structure_result_t;

typedef struct {
    bt_uuid_t uuid;
    uint8_t type;
    uint16_t start_hdl;
    uint16_t end_hdl;
} ssapc_read_by_uuid_cmp_result_t;

/* data is null when data_len is 0. */
typedef struct {
    uint16_t handle;
    uint8_t type;
    uint16_t data_len;
    uint8_t *data;
} ssapc_handle_value_t;

typedef void (*ssapc_find_structure_callback)(uint8_t client_id, uint16_t conn_id,
                                              ssapc_find_service_result_t *service, uint32_t status);
typedef void (*ssapc_find_property_callback)(uint8_t client_id, uint16_t conn_id,
                                             ssapc_find_property_result_t *property, uint32_t status);
typedef void (*ssapc_find_structure_complete_callback)(uint8_t client_id, uint16_t conn_id,
                                                       ssapc_find_structure_result_t *result, uint32_t status);
typedef void (*ssapc_read_cfm_callback)(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                        uint32_t status);
typedef void (*ssapc_read_by_uuid_complete_callback)(uint8_t client_id, uint16_t conn_id,
                                                     ssapc_read_by_uuid_cmp_result_t *result, uint32_t status);
typedef void (*ssapc_write_cfm_callback)(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                         uint32_t status);
typedef void (*ssapc_exchange_info_callback)(uint8_t client_id, uint16_t conn_id, ssap_mtu_info_t *info,
                                             uint32_t status);
typedef void (*ssapc_notification_callback)(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                            uint32_t status);
typedef void (*ssapc_indication_callback)(uint8_t client_id, uint16_t conn_id, ssapc_handle_value_t *value,
                                          uint32_t status);

/* An empty slot is skipped. */
typedef struct {
    ssapc_find_structure_callback find_structure_cb;
    ssapc_find_property_callback find_property_cb;
    ssapc_find_structure_complete_callback find_structure_cmp_cb;
    ssapc_read_cfm_callback read_cfm_cb;
    ssapc_read_by_uuid_complete_callback read_by_uuid_cmp_cb;
    ssapc_write_cfm_callback write_cfm_cb;
    ssapc_exchange_info_callback exchange_info_cb;
    ssapc_notification_callback notification_cb;
    ssapc_indication_callback indication_cb;
} ssapc_callbacks_t;

/* Ids 1..64, the lowest free; app_uuid is not used. */
BT_EXPORT uint32_t ssapc_register_client(const bt_uuid_t *app_uuid, uint8_t *client_id);
BT_EXPORT uint32_t ssapc_unregister_client(uint8_t client_id);
BT_EXPORT uint32_t ssapc_find_structure(uint8_t client_id, uint16_t conn_id,
                                        const ssapc_find_structure_param_t *param);
BT_EXPORT uint32_t ssapc_read_req(uint8_t client_id, uint16_t conn_id, uint16_t handle, uint8_t type);
BT_EXPORT uint32_t ssapc_read_req_by_uuid(uint8_t client_id, uint16_t conn_id,
                                          const ssapc_find_structure_param_t *param);
BT_EXPORT uint32_t ssapc_write_req(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param);
/* May block while the link's SSAP send queue is busy and waiting is on
 * (sle_set_ssap_waitfor_time). No enabled check; client_id is not used. */
BT_EXPORT uint32_t ssapc_write_cmd(uint8_t client_id, uint16_t conn_id, const ssapc_write_param_t *param);
/* mtu_size is cut to 16 bits and must then lie in 251..1500. */
BT_EXPORT uint32_t ssapc_exchange_info_req(uint8_t client_id, uint16_t conn_id, const ssap_mtu_info_t *info);
/* The table is copied; a later registration replaces it. */
BT_EXPORT uint32_t ssapc_register_callbacks(const ssapc_callbacks_t *cbks);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(ssapc_find_structure_param_t) == 24, "find structure parameter is 24 bytes");
static_assert(offsetof(ssapc_write_param_t, data) == 8 || offsetof(ssapc_write_param_t, data) == 6,
              "write parameter data after its length");
static_assert(offsetof(ssapc_find_property_result_t, descriptors_type) == 26,
              "descriptor types right behind the count");
static_assert(sizeof(ssapc_callbacks_t) == 9 * sizeof(void (*)(void)), "nine callbacks");

#endif
