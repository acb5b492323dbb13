/* User API of the SSAP server: server application UUIDs, the service tree
 * under construction (service, properties, descriptors) and its hand-over
 * to the stack, value updates, handle searches, answers to held accesses,
 * the server's MTU, and the module-6 table.
 *
 * Results: 0, 4 an invalid argument, 5 a failure, 9 a null table, 21 a copy
 * failed, 22 no memory. Every add is reported through slot 0, 1 or 2 of the
 * registered module-6 table before the call returns, on the caller's
 * thread; the stack's events reach slots 3 to 9 on the scheduler thread. */
#ifndef UAPI_NOX_SSAP_SERVER_H
#define UAPI_NOX_SSAP_SERVER_H

#include <assert.h>
#include <stdint.h>

#include "bt_export.h"
#include "bt_uuid_api.h"
#include "nox_ssap_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A value the caller owns, read during the call. */
typedef struct {
    uint8_t *data;
    uint16_t len;
} ssaps_value_t;

/* Add reports handed to module-6 slots 0-2 (packed, little endian). */
typedef struct __attribute__((packed)) {
    uint32_t reserved; /* the add-service request's first word */
    uint32_t zero;
    uint32_t status; /* always 0 */
} ssaps_service_added_t;

typedef struct __attribute__((packed)) {
    uint32_t tag0;
    uint32_t tag1;
    uint32_t zero;
    uint32_t status; /* always 0 */
} ssaps_property_added_t;

typedef struct __attribute__((packed)) {
    uint32_t tag0;
    uint32_t tag1;
    uint16_t tag2;
    uint32_t status; /* always 0 */
} ssaps_descriptor_added_t;

/* The tag block of uapi_ssaps_add_descriptor_ex. */
typedef struct {
    uint32_t tag0;
    uint32_t tag1;
    uint16_t tag2;
} ssaps_desc_tags_t;

/* Replaces any earlier module-6 table: from then on the stack reports to
 * this one only. 9 for null. */
BT_EXPORT uint32_t uapi_ssaps_register_cbks(const nox_ssaps_cbks_t *table);
/* Keeps the application UUID once (a UUID already held is accepted again). */
BT_EXPORT uint32_t uapi_ssaps_add_server(const bt_uuid_t *app_uuid);
/* 0 also when the UUID is not held. */
BT_EXPORT uint32_t uapi_ssaps_del_server(const bt_uuid_t *app_uuid);
/* Opens a new tree (a tree still open and never started is dropped);
 * service_type 0 primary, 1 secondary. The first and last arguments are not
 * read, except that the first goes into the add report. */
BT_EXPORT uint32_t uapi_ssaps_add_service(uint32_t reserved, const bt_uuid_t *uuid, uint8_t service_type,
                                          uint8_t unused);
/* A property of the open tree (5 when none is open). value->len bytes
 * without data give a value of that many zero bytes. Tags: two words carried
 * into the add report. */
BT_EXPORT uint32_t uapi_ssaps_add_property_ex(const uint32_t tags[2], const bt_uuid_t *uuid, uint16_t permissions,
                                              uint32_t operate_indication, const ssaps_value_t *value);
BT_EXPORT uint32_t uapi_ssaps_add_property(uint32_t server_id, const bt_uuid_t *uuid, uint16_t permissions,
                                           uint32_t operate_indication, const ssaps_value_t *value);
/* A descriptor of the property added last (5 when there is none, or when
 * it cannot be made). */
BT_EXPORT uint32_t uapi_ssaps_add_descriptor_ex(const ssaps_desc_tags_t *tags, uint16_t permissions,
                                                uint32_t operate_indication, uint8_t type, const ssaps_value_t *value);
BT_EXPORT uint32_t uapi_ssaps_add_descriptor(uint32_t tag, uint16_t permissions, uint32_t operate_indication,
                                             uint8_t type, const ssaps_value_t *value);
/* Hands the open tree to the stack, which registers it and reports slot 3;
 * the tree is closed. 5 when no tree is open. */
BT_EXPORT uint32_t uapi_ssaps_start_service(uint32_t server_id, uint32_t service_handle);
/* Value updates: the peer's six address bytes (all zero: every peer). */
BT_EXPORT uint32_t uapi_ssaps_update_item_value_by_handle_by_addr(const sle_addr_t *peer, uint16_t handle, uint8_t type,
                                                                  const uint8_t *value, uint16_t len);
BT_EXPORT uint32_t uapi_ssaps_update_item_value_by_uuid_by_addr(const sle_addr_t *peer, const bt_uuid_t *uuid,
                                                                uint8_t type, const uint16_t range[2],
                                                                const ssaps_value_t *value);
BT_EXPORT uint32_t uapi_ssaps_update_item_value_by_handle(uint16_t handle, uint8_t type, const uint8_t *value,
                                                          uint16_t len);
BT_EXPORT uint32_t uapi_ssaps_update_item_value_by_uuid(const bt_uuid_t *uuid, uint8_t type, uint16_t start_handle,
                                                        uint16_t end_handle, const ssaps_value_t *value);
/* Every match is reported through slot 4; start 0 means 1, end 0 0xFFFF. */
BT_EXPORT uint32_t uapi_ssaps_find_hdl_by_uuid(uint16_t start_handle, uint16_t end_handle, const bt_uuid_t *uuid);
BT_EXPORT uint32_t uapi_ssaps_send_response(uint16_t request_id, uint8_t status, uint16_t len, const uint8_t *value);
/* The MTU of links made from now on: 251..1500, else 4 and nothing posted. */
BT_EXPORT uint32_t uapi_ssaps_set_mtu(const ssaps_mtu_req_t *mtu);
/* Drops every service of the stack's database at once; the id is not read. */
BT_EXPORT uint32_t uapi_ssaps_delete_all_service(uint8_t server_id);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(ssaps_service_added_t) == 12, "service add report is 12 bytes");
static_assert(sizeof(ssaps_property_added_t) == 16, "property add report is 16 bytes");
static_assert(sizeof(ssaps_descriptor_added_t) == 14, "descriptor add report is 14 bytes");

#endif
