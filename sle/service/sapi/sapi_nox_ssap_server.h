/* Service API of the SSAP server: the server application UUIDs, the tree
 * under construction (built with the cs layer's node functions), the add
 * reports to module-6 slots 0-2, and the forwards to the stack's entry
 * points. Caller's thread; no lock: the service layer builds and pushes
 * trees on one thread at a time.
 *
 * The request records are packed, little endian, written by the user API
 * and read here through byte readers; their sizes are fixed below. */
#ifndef SAPI_NOX_SSAP_SERVER_H
#define SAPI_NOX_SSAP_SERVER_H

#include <assert.h>
#include <stdint.h>

#include "bt_uuid_api.h"
#include "nox_ssap_api.h"
#include "ssap/cs_db.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __attribute__((packed)) {
    uint32_t reserved;
    bt_uuid_t uuid;
    uint8_t service_type; /* 0 primary, 1 secondary */
    uint8_t zero[3];
} ssaps_add_service_req_t;

typedef struct __attribute__((packed)) {
    uint32_t tag0;
    uint32_t tag1;
    bt_uuid_t uuid;
    uint32_t operate_indication;
    uint16_t permissions;
    uint16_t value_len;
    uint8_t value[];
} ssaps_add_property_req_t;

/* Bytes 16 on are the cs layer's cs_descriptor_data_t. */
typedef struct __attribute__((packed)) {
    uint32_t tag0;
    uint32_t tag1;
    uint16_t tag2;
    uint16_t permissions;
    uint32_t operate_indication;
    uint8_t type;
    uint8_t reserved[3];
    uint16_t value_len;
    uint8_t value[];
} ssaps_add_descriptor_req_t;

typedef struct __attribute__((packed)) {
    uint32_t server_id;
    uint32_t service_handle; /* not read */
} ssaps_start_service_req_t;

#define SSAPS_ADD_SERVICE_REQ_LEN 25u
#define SSAPS_ADD_PROPERTY_REQ_HEADER_LEN 33u
#define SSAPS_ADD_DESCRIPTOR_REQ_HEADER_LEN 22u
#define SSAPS_DESCRIPTOR_BLOCK_AT 16u

uint32_t sapi_nox_ssaps_register_cbks(const nox_ssaps_cbks_t *table);
/* The registered module-6 table, or null (logged). */
nox_ssaps_cbks_t *sapi_nox_ssaps_get_cbks(void);

/* The server UUID list. 0, or 5 when no entry can be made. */
uint32_t sapi_ssaps_add_server(const bt_uuid_t *app_uuid);
uint32_t sapi_ssaps_del_server(const bt_uuid_t *app_uuid);
/* The first entry with these 17 bytes (its UUID), or null. */
const bt_uuid_t *sapi_ssaps_find_server(const bt_uuid_t *uuid);

/* The tree: each answers 0 or 5 and reports a success to its slot. size is
 * the whole record's, header and value. */
uint32_t sapi_ssaps_add_service(const ssaps_add_service_req_t *req, cs_event_cbk_t event_cbk);
uint32_t sapi_ssaps_add_property(const ssaps_add_property_req_t *req, uint32_t size);
uint32_t sapi_ssaps_add_property_desc(const ssaps_add_descriptor_req_t *req, uint32_t size);
uint32_t sapi_ssaps_start_service(const ssaps_start_service_req_t *req);

uint32_t sapi_ssaps_update_item_value_by_handle(const ssap_property_value_t *value);
uint32_t sapi_ssaps_update_item_value_by_uuid(const ssap_property_value_t *value);
uint32_t sapi_ssaps_find_hdl_by_uuid(ssaps_find_hdl_req_t *req);
uint32_t sapi_ssaps_set_mtu(const ssaps_mtu_req_t *mtu);
uint32_t sapi_ssaps_send_response(const ssap_user_response_t *rsp);
uint32_t sapi_ssaps_delete_all_service(uint8_t server_id);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(ssaps_add_service_req_t) == SSAPS_ADD_SERVICE_REQ_LEN, "add-service request is 25 bytes");
static_assert(sizeof(ssaps_add_property_req_t) == SSAPS_ADD_PROPERTY_REQ_HEADER_LEN,
              "add-property request is 33 bytes, then the value");
static_assert(sizeof(ssaps_add_descriptor_req_t) == SSAPS_ADD_DESCRIPTOR_REQ_HEADER_LEN,
              "add-descriptor request is 22 bytes, then the value");
static_assert(offsetof(ssaps_add_descriptor_req_t, type) == SSAPS_DESCRIPTOR_BLOCK_AT, "descriptor block at 16");
static_assert(sizeof(ssaps_start_service_req_t) == 8, "start request is 8 bytes");

#endif
