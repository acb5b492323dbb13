/* The SSAP server: service trees handed to the stack, value updates pushed to
 * peers as notifications or indications, handle searches, the local MTU, the
 * requests of peers (read, read by UUID, write command and request, exchange
 * info, indication confirm), the accesses held for the application, and the
 * module-6 table through which all of it reaches the service layer.
 *
 * Threads: everything here runs on the scheduler thread except the entry
 * points (nox_ssaps_*), which copy their argument and post it there. The
 * records below are packed and little endian; those handed to a module-6
 * slot live only for the call. */
#ifndef NOX_SSAPS_H
#define NOX_SSAPS_H

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "data/bt_uuid.h"
#include "sched/fsm.h"
#include "ssap/cs_db.h"
#include "ssap/ssap_pdu.h"
#include "nox_ssap_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stack events of module 6, each raised to one slot. */
#define NOX_SSAPS_EVT_START_SERVICE 1u /* data: the cs_service_node_t */
#define NOX_SSAPS_EVT_FIND_HANDLE 6u
#define NOX_SSAPS_EVT_MTU_CHANGED 11u
#define NOX_SSAPS_EVT_WRITE_REQUEST 12u
#define NOX_SSAPS_EVT_READ_REQUEST 13u
#define NOX_SSAPS_EVT_VALUE_UPDATED 15u
#define NOX_SSAPS_EVT_INDICATION_CFM 16u

/* Operate indication and permission bits of items and descriptors. */
#define SSAP_OP_IND_READ 0x01u
#define SSAP_OP_IND_WRITE_CMD 0x02u
#define SSAP_OP_IND_WRITE_REQ 0x04u
#define SSAP_OP_IND_NOTIFY 0x08u
#define SSAP_OP_IND_INDICATE 0x10u
#define SSAP_OP_IND_WRITE_CCC 0x200u
#define SSAP_OP_IND_WRITE_DESC3 0x400u
#define SSAP_PERM_ENCRYPTION 0x04u
#define SSAP_PERM_AUTHENTICATION 0x08u
#define SSAP_PERM_AUTHORISATION 0x10u
/* Client configuration values. */
#define SSAP_CCC_NOTIFY 1u
#define SSAP_CCC_INDICATE 2u
/* Item types as some builders tag them. */
#define SSAP_ITEM_SERVICE_ALT 8u
#define SSAP_ITEM_PROPERTY_ALT 10u
/* Transaction flags of the PDUs the server sends. */
#define SSAP_FLAG_RESPONSE 2u
#define SSAP_FLAG_NOTIFICATION 5u
#define SSAP_FLAG_INDICATION 0x83u

/* ---- state (scheduler thread) -------------------------------------------- */

/* The MTU of links made from now on, and the server's limit. */
extern uint16_t g_ssaps_mtu_default;
/* Six zero bytes: an update for this address goes to every peer. */
extern const uint8_t g_zero_addr[6];
/* Accesses held for the application: copies of their records (header and
 * value), in arrival order. */
extern list_t g_ssap_pending_list;
/* The id of the next held access; wraps after 65535. */
extern uint16_t g_pendding_request_id;

/* ---- entry points (any thread) -------------------------------------------- */

/* Hands the tree to the stack, which registers it, reports it to slot 3 and
 * frees it; the tree is the stack's from this call on (also when it cannot
 * be delivered: then it is freed). 0; NOX_ERR_NULL. */
uint32_t nox_ssaps_reg_tree(cs_service_node_t *tree);
/* Copy the record (header and value) and post the update as a data event.
 * 0; NOX_ERR_NULL; NOX_ERR_ALLOC; NOX_ERR_COPY. */
uint32_t nox_ssaps_update_item_value_by_handle(const ssap_property_value_t *value);
uint32_t nox_ssaps_update_item_value_by_uuid(const ssap_property_value_t *value);
/* Turns a start of 0 into 1 and an end of 0 into 0xFFFF in the caller's
 * record, then posts a copy. 0; NOX_ERR_NULL; NOX_ERR_ALLOC; NOX_ERR_COPY. */
uint32_t nox_ssaps_find_hdl_by_uuid(ssap_find_handle_req_t *req);
/* Posts a copy of the record. 0; NOX_ERR_NULL; NOX_ERR_ALLOC. */
uint32_t nox_ssaps_mtu_set(const ssaps_mtu_req_t *info);
/* Posts a copy of the answer (header and value). 0; NOX_ERR_NULL;
 * NOX_ERR_ALLOC; NOX_ERR_COPY. */
uint32_t nox_ssaps_send_response(const ssap_user_response_t *rsp);
/* Removes every service; returns once that is done on the scheduler thread
 * (at once on that thread, or when none runs). Always 0. */
uint32_t nox_ssaps_delete_all_service(uint8_t server_id);

/* ---- attribute values (scheduler thread) ---------------------------------- */

void ssaps_reg_tree(fsm_inst_t *inst, uint8_t event, void *tree);
void ssaps_print_reg_tree(void);
/* The one-slot caller of event 1: the started-service record of the node. */
void ssaps_start_service_handle(void *slot, const cs_service_node_t *service);
void ssaps_update_item_value_by_handle(fsm_inst_t *inst, uint8_t event, void *value);
void ssaps_update_item_value_by_uuid(fsm_inst_t *inst, uint8_t event, void *value);
void ssaps_find_handle_by_uuid(fsm_inst_t *inst, uint8_t event, void *req);
void ssaps_set_mtu(fsm_inst_t *inst, uint8_t event, void *info);
void nox_ssaps_delete_all_service_node(void);
/* Frees one item's value block and the item (in no list). */
void nox_ssaps_free_service(cs_item_t *item);

/* True when an item of UUID item answers a search for UUID asked. */
bool ssapc_find_item_is_uuid_match(const bt_uuid_t *item, const bt_uuid_t *asked);
/* A node of the lists ssaps_find_items_by_uuid fills. */
typedef struct {
    cs_item_t *item;
} ssaps_item_ref_t;
/* Appends every item of the UUID within [start, end], in item-list order. */
void ssaps_find_items_by_uuid(const bt_uuid_t *uuid, uint16_t start, uint16_t end, list_t *out);
/* The service handle and UUID of the service holding the record's handle. */
void ssaps_update_property_service_info(ssap_property_value_t *value);
/* Stores the record's value into the item's block of the record's data type
 * (with ccc set and data type 2, also as the peer's copy). The block, or
 * null when the item has none of that type. */
cs_value_t *ssaps_update_item_value_by_type(cs_item_t *item, ssap_property_value_t *value, bool ccc);
/* Stores the value and pushes it to the addressed peer (all peers for the
 * zero address) as its configuration asks. */
void ssaps_item_value_set(cs_item_t *item, ssap_property_value_t *value);

/* ---- requests and held accesses (scheduler thread) ------------------------ */

/* The module-6 dispatcher: event to slot, then the one-slot caller. */
void ssaps_event_callback_handler(void *ctx, uint8_t event, void *record);
/* Holds a copy of the record; the record and the copy get the next id. The
 * copy, or null when memory fails. */
ssap_property_value_t *ssaps_push_property_pendding_list(ssap_property_value_t *value);
/* Takes the first held copy of the id off the list; the caller frees it
 * (list_node_free). Null when none. */
ssap_property_value_t *ssaps_pop_property_pendding_list(uint16_t request_id);
/* Drops every access held for the peer of that address (its link is going):
 * an answer to one of them later finds nothing and sends nothing. */
void ssaps_drop_pendding_of_peer(const uint8_t address[6]);
void ssaps_send_user_response(fsm_inst_t *inst, uint8_t event, void *rsp);

#ifdef __cplusplus
}
#endif

#endif
