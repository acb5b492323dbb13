/* The SSAP server service: an application registers its server, builds
 * services in a local tree (a service, its properties, their descriptors)
 * and gets their handles at once, then starts each finished service. A
 * started service is queued and pushed to the stack one at a time;
 * start_service_cb reports each start.
 *
 * Threads: the ssaps_ functions are called from one thread at a time (the
 * registry and the trees have no lock); every callback of ssaps_callbacks_t
 * runs on the service task, and every record it gets is freed when it
 * returns. Results: 0 or an SLE_ERR_ code (sle_errcode.h); SLE_ERR_BASE + n
 * carries a user-API result n. Handles are numbered per server from 16:
 * a service, then each of its properties; descriptors share their
 * property's handle. After ssaps_delete_all_services, when none of the
 * server's services waits for its start, numbering begins at 16 again. */
#ifndef SLE_SSAP_SERVER_H
#define SLE_SSAP_SERVER_H

#include <assert.h>
#include <stdbool.h>
#include <stdint.h>

#include "bt_export.h"
#include "bt_uuid_api.h"
#include "sle_ssap_stru.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Initial values are copied; operate_indication at most 0x400. */
typedef struct {
    bt_uuid_t uuid;
    uint16_t permissions;
    uint32_t operate_indication;
    uint16_t value_len;
    uint8_t *value;
} ssaps_property_info_t;

/* One descriptor per type and property: a second of the same type replaces
 * the first in place. The UUID is kept, not passed to the stack. */
typedef struct {
    bt_uuid_t uuid;
    uint16_t permissions;
    uint32_t operate_indication;
    uint8_t type;
    uint16_t value_len;
    uint8_t *value;
} ssaps_desc_info_t;

typedef struct {
    uint16_t handle;
    uint8_t type; /* 0 the property's value, else its descriptor of that type */
    uint16_t value_len;
    uint8_t *value;
} ssaps_ntf_ind_t;

typedef struct {
    bt_uuid_t uuid;
    uint16_t start_handle;
    uint16_t end_handle;
    uint8_t type;
    uint16_t value_len;
    uint8_t *value;
} ssaps_ntf_ind_by_uuid_t;

typedef struct {
    uint16_t request_id;
    uint8_t status; /* only 0 */
    uint16_t value_len;
    uint8_t *value;
} ssaps_send_rsp_t;

/* Requests of peers, handed to slots 5-7 with the stack's status of the
 * access: 0 answered, stored or held; else the code the stack refused it
 * with (6 read or 7 write not permitted, 8 authentication or 10 encryption
 * needed, ...). need_authorize 1: the stack holds the access for the
 * application's answer (ssaps_send_response with request_id); need_rsp 1:
 * that access owes the peer a response. */
typedef struct {
    uint16_t request_id;
    uint16_t handle;
    uint8_t type;
    uint8_t need_rsp;
    uint8_t need_authorize;
} ssaps_req_read_t;

typedef struct {
    uint16_t request_id;
    uint16_t start_handle;
    uint16_t end_handle;
    uint8_t type;
    bt_uuid_t uuid;
    uint8_t need_rsp;
    uint8_t need_authorize;
} ssaps_req_read_by_uuid_t;

typedef struct {
    uint16_t request_id;
    uint16_t handle;
    uint8_t type;
    uint8_t need_rsp;
    uint8_t need_authorize;
    uint16_t length;
    uint8_t *value; /* null when length is 0 */
} ssaps_req_write_t;

typedef void (*ssaps_add_service_callback)(uint8_t server_id, const bt_uuid_t *uuid, uint16_t handle, uint32_t status);
typedef void (*ssaps_add_property_callback)(uint8_t server_id, const bt_uuid_t *uuid, uint16_t service_handle,
                                            uint16_t handle, uint32_t status);
typedef void (*ssaps_add_descriptor_callback)(uint8_t server_id, const bt_uuid_t *uuid, uint16_t service_handle,
                                              uint16_t property_handle, uint32_t status);
typedef void (*ssaps_start_service_callback)(uint8_t server_id, uint16_t handle, uint32_t status);
typedef void (*ssaps_delete_all_service_callback)(uint8_t server_id, uint32_t status);
typedef void (*ssaps_read_request_callback)(uint8_t server_id, uint16_t conn_id, const ssaps_req_read_t *request,
                                            uint32_t status);
typedef void (*ssaps_read_by_uuid_request_callback)(uint8_t server_id, uint16_t conn_id,
                                                    const ssaps_req_read_by_uuid_t *request, uint32_t status);
typedef void (*ssaps_write_request_callback)(uint8_t server_id, uint16_t conn_id, const ssaps_req_write_t *request,
                                             uint32_t status);
typedef void (*ssaps_mtu_changed_callback)(uint8_t server_id, uint16_t conn_id, const ssap_mtu_info_t *info,
                                           uint32_t status);
typedef void (*ssaps_indicate_cfm_callback)(uint8_t server_id, uint16_t conn_id, uint32_t status, uint32_t reserved);

/* The application's table: one copy per process; empty slots are skipped. */
typedef struct {
    ssaps_add_service_callback add_service_cb;
    ssaps_add_property_callback add_property_cb;
    ssaps_add_descriptor_callback add_descriptor_cb;
    ssaps_start_service_callback start_service_cb;
    ssaps_delete_all_service_callback delete_all_service_cb;
    ssaps_read_request_callback read_request_cb;
    ssaps_read_by_uuid_request_callback read_by_uuid_request_cb;
    ssaps_write_request_callback write_request_cb;
    ssaps_mtu_changed_callback mtu_changed_cb;
    ssaps_indicate_cfm_callback indicate_cfm_cb;
} ssaps_callbacks_t;

/* One server per process; its id is written to *server_id. */
BT_EXPORT uint32_t ssaps_register_server(const bt_uuid_t *app_uuid, uint8_t *server_id);
/* Drops the server's services that are still being built and every service
 * of the stack's database, and frees the id. */
BT_EXPORT uint32_t ssaps_unregister_server(uint8_t server_id);
/* A server builds one service at a time: the next add-service waits for
 * the start of the last (SLE_ERR_WRONG_STATE). At most 64 services per
 * registration (SLE_ERR_LIMIT). The asynchronous adds report on
 * add_*_cb with the same handle. */
BT_EXPORT uint32_t ssaps_add_service(uint8_t server_id, const bt_uuid_t *uuid, bool is_primary);
BT_EXPORT uint32_t ssaps_add_service_sync(uint8_t server_id, const bt_uuid_t *uuid, bool is_primary,
                                          uint16_t *handle);
BT_EXPORT uint32_t ssaps_add_property(uint8_t server_id, uint16_t service_handle,
                                      const ssaps_property_info_t *property);
BT_EXPORT uint32_t ssaps_add_property_sync(uint8_t server_id, uint16_t service_handle,
                                           const ssaps_property_info_t *property, uint16_t *handle);
BT_EXPORT uint32_t ssaps_add_descriptor(uint8_t server_id, uint16_t service_handle, uint16_t property_handle,
                                        const ssaps_desc_info_t *descriptor);
BT_EXPORT uint32_t ssaps_add_descriptor_sync(uint8_t server_id, uint16_t service_handle, uint16_t property_handle,
                                             const ssaps_desc_info_t *descriptor);
/* Queues the service for the stack; a service started from an empty queue
 * is pushed before this returns (its failure is the answer here); the
 * outcome of every start otherwise reaches start_service_cb. */
BT_EXPORT uint32_t ssaps_start_service(uint8_t server_id, uint16_t service_handle);
/* Answers 0 and reports delete_all_service_cb with 0, also for an unknown
 * server. Services already queued for their start stay queued. */
BT_EXPORT uint32_t ssaps_delete_all_services(uint8_t server_id);
/* Notifies or indicates the value of an attribute (type 0 the property's,
 * else its descriptor of that type) to conn_id, 0xFFFF every connected
 * peer; the value is stored whatever each peer's configuration lets go out.
 * With SSAP waiting switched on (sle_set_ssap_waitfor_time) it waits once
 * for room on the link; else a full link answers SLE_ERR_BUSY at once. */
BT_EXPORT uint32_t ssaps_notify_indicate(uint8_t server_id, uint16_t conn_id, const ssaps_ntf_ind_t *param);
/* The same for every attribute of the UUID in [start_handle, end_handle];
 * it never waits. */
BT_EXPORT uint32_t ssaps_notify_indicate_by_uuid(uint8_t server_id, uint16_t conn_id,
                                                 const ssaps_ntf_ind_by_uuid_t *param);
/* Answers a held access (request_id of its request record) with status 0. */
BT_EXPORT uint32_t ssaps_send_response(uint8_t server_id, uint16_t conn_id, const ssaps_send_rsp_t *param);
/* The MTU (low 16 bits of mtu_size, 251..1500) of links made from now on;
 * SLE_ERR_FAIL outside that range or for null. */
BT_EXPORT uint32_t ssaps_set_info(uint8_t server_id, const ssap_mtu_info_t *info);
/* Allowed while SLE is off; null empties every slot (SLE_ERR_FAIL). */
BT_EXPORT uint32_t ssaps_register_callbacks(const ssaps_callbacks_t *callbacks);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(ssaps_callbacks_t) == 10 * sizeof(void (*)(void)), "ten callback slots");

#endif
