/* The SSAP server service's own records, shared by its two units: the
 * registry and the local trees (sle_srv_ssap_server, the application's
 * thread) and the start sequence with the upward path
 * (sle_srv_ssap_server_cb, the scheduler thread and the service task).
 * Service-layer internal. */
#ifndef SLE_SRV_SSAP_SERVER_H
#define SLE_SRV_SSAP_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#include "bt_uuid_api.h"
#include "data/bt_list.h"
#include "sched/btsrv_task.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSAPS_NO_SERVER 255u
#define SSAPS_SERVICE_BUILDING 1u
#define SSAPS_SERVICE_STARTED 2u
#define SSAPS_SERVICE_CONFIRMED 3u

/* Module-13 messages of the service task. */
#define SSAPS_MSG_ADD_SERVICE 0u
#define SSAPS_MSG_ADD_PROPERTY 1u
#define SSAPS_MSG_ADD_DESCRIPTOR 2u
#define SSAPS_MSG_START_SERVICE 3u
#define SSAPS_MSG_DELETE_ALL 4u
#define SSAPS_MSG_MTU_CHANGED 5u
#define SSAPS_MSG_READ_REQUEST 6u
#define SSAPS_MSG_INDICATE_CFM 7u
#define SSAPS_MSG_WRITE_REQUEST 8u
#define SSAPS_MSG_COUNT 9u

/* Nodes of bt_sdk_list_t lists, zero-filled when made. Values are bt_os_new
 * copies (null when the length is 0). */
typedef struct {
    uint16_t handle; /* its property's */
    uint16_t permissions;
    uint8_t type;
    bt_uuid_t uuid;
    uint32_t operate_indication;
    uint16_t value_len;
    uint8_t *value;
} ssaps_descriptor_node_t;

typedef struct {
    uint16_t handle;
    uint16_t permissions;
    bt_uuid_t uuid;
    uint32_t operate_indication;
    bt_sdk_list_t descriptors;
    uint16_t value_len;
    uint8_t *value;
} ssaps_property_node_t;

typedef struct {
    uint16_t handle;
    uint16_t end_handle;
    bt_uuid_t uuid;
    uint8_t service_type; /* 0 primary, 1 secondary */
    uint8_t state;        /* SSAPS_SERVICE_* */
    uint8_t server_id;    /* the server that built it */
    bt_sdk_list_t properties;
} ssaps_service_node_t;

typedef struct {
    uint8_t server_id;
    bt_uuid_t app_uuid;
    bt_sdk_list_t services; /* only those still being built */
    uint16_t last_service_handle;
    uint16_t next_handle;
    uint16_t handle_count;
} ssaps_server_node_t;

/* Result records of the asynchronous adds (module-13 messages 0-2). */
typedef struct {
    uint8_t server_id;
    uint16_t handle;
    uint32_t status;
} ssaps_add_service_result_t;

typedef struct {
    uint8_t server_id;
    uint16_t service_handle;
    uint16_t handle;
    uint32_t status;
} ssaps_add_property_result_t;

typedef struct {
    uint8_t server_id;
    uint16_t service_handle;
    uint16_t property_handle;
    uint32_t status;
} ssaps_add_descriptor_result_t;

/* The start queue: services in start order, its head being pushed or
 * waiting for its start report. Scheduler thread only. */
bt_sdk_list_t *get_ssaps_start_service_queue(void);

/* Registers the module-13 handler and the layer's module-6 table. */
uint32_t btsrv_sle_ssap_server_callback_register(void);
void btsrv_handle_ssaps_msg(btsrv_msg_t *msg);
/* The layer's module-6 slots 0-3 (the add reports of the service API, the
 * stack's start report). */
void btsrv_sle_add_service_cbk(void *record);
void btsrv_sle_add_property_cbk(void *record);
void btsrv_sle_add_descriptor_cbk(void *record);
void btsrv_sle_start_service_cbk(void *record);
/* Slots 4-6, 8 and 9 (scheduler thread): the stack's handle search results,
 * a peer's writes and reads, an exchanged MTU and an indication
 * confirmation. Each copies its record (the size the stack built it with)
 * and posts it to the service task; a write to the data-transfer property
 * is handed to that service at once instead. */
void btsrv_sle_find_hdl_by_uuid_cbk(void *record);
void btsrv_sle_req_write_cbk(void *record);
void btsrv_sle_req_read_cbk(void *record);
void btsrv_sle_ssaps_mtu_change_cbk(void *record);
void btsrv_sle_ssaps_indicate_cfm_value_cbk(void *record);

/* The busy check of a connection (0xFFFF: any): 0, SLE_ERR_BUSY when its
 * link QoS state is full, SLE_ERR_INVALID_PARAM when conn_id has no
 * record. Any thread. */
uint32_t ssaps_get_link_qos_state(uint16_t conn_id);

/* The current-start record (scheduler thread; the server id is readable on
 * any thread). */
void btsrv_sle_set_current_starting_node(uint8_t server_id, ssaps_service_node_t *service);
void btsrv_sle_clear_current_starting_node(void);
uint8_t btsrv_sle_current_server_id(void);

/* Scheduler thread: appends a started service to the queue and, when the
 * queue was empty, pushes it. The answer of its service item's push (0 when
 * only queued). */
uint32_t btsrv_sle_ssaps_queue_start(ssaps_service_node_t *service);
/* Scheduler thread: releases every queued service without a report and
 * clears the current-start record. */
void btsrv_sle_ssaps_drop_start_queue(void);
/* Scheduler thread: true when a service of the server waits in the queue. */
bool btsrv_sle_ssaps_server_queued(uint8_t server_id);

/* Release a local tree without giving its handles back. */
void btsrv_free_service(ssaps_service_node_t *service);
void btsrv_free_properties(ssaps_property_node_t *property);
void btsrv_free_descriptor(ssaps_descriptor_node_t *descriptor);

/* The dump lines of a server's services still being built (info level). */
void sle_dfx_show_ssaps_service_list(const ssaps_server_node_t *server);

#ifdef __cplusplus
}
#endif

#endif
