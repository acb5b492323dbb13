/* The SSAP client, and discovery on both sides.
 *
 * Client: the posted requests of the service layer (read, read by UUID,
 * write request and command, exchange info, indication confirm, discovery)
 * become tasks on the peer's transport link or PDUs sent at once; the
 * responses come back through the receive dispatch; values and completions
 * reach the module-7 table (nox_ssapc_cbks_t).
 *
 * Discovery: the client sends one request (opcode 4, or 6 with a UUID) and
 * decodes the one response into services or properties. The server answers
 * a peer's discovery request from its attribute database, in the current
 * form or, for a peer of device type 3, in the old form.
 *
 * Discovery response body (byte 1 bits 2-3):
 *   0  entries with 2-byte UUIDs
 *   1  entries with 16-byte UUIDs
 *   2  groups, each opened by an info byte: bit 7 set for 16-byte UUIDs,
 *      bits 0-6 the number of entries that follow (at most 127; a longer
 *      list goes out as several groups of the same kind)
 * Service entry:  u16 handle; u16 end handle; UUID; u8 type indication
 * Property entry: u16 handle; UUID; u32 operate indication; u8 n; n types
 * In the old form a response to opcode 6 carries no UUID in its entries.
 *
 * Threads: everything runs on the scheduler thread except the entry points
 * (nox_ssapc_*), which copy their argument and post it there. The records
 * below are packed and little endian; those handed to a module-7 slot live
 * only for the call. */
#ifndef NOX_SSAPC_H
#define NOX_SSAPC_H

#include <assert.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "data/bt_list.h"
#include "data/bt_uuid.h"
#include "nox_types.h"
#include "sched/fsm.h"
#include "ssap/cs_db.h"
#include "ssap/cs_tl.h"
#include "ssap/ssap_pdu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Task ids. */
#define SSAPC_TASK_EXCHANGE_INFO 1u
#define SSAPC_TASK_READ 7u
#define SSAPC_TASK_READ_BY_UUID 8u
#define SSAPC_TASK_WRITE_REQ 9u
#define SSAPC_TASK_DISC_SERVICES 130u
#define SSAPC_TASK_DISC_SERVICES_BY_UUID 131u
#define SSAPC_TASK_DISC_PROPERTIES 133u
#define SSAPC_TASK_DISC_PROPERTIES_BY_UUID 134u

/* Task events raised through a task's callback. */
#define SSAPC_EVENT_SERVICE_FOUND 2u  /* data: cs_service_node_t */
#define SSAPC_EVENT_PROPERTY_FOUND 4u /* data: cs_property_node_t */
#define SSAPC_EVENT_VALUE 6u          /* data: ssap_value_pdu_t */

/* Device type of a peer that speaks the old discovery form. */
#define SSAPC_DEV_TYPE_OLD 3u

/* Entry steps: a service entry is 5 bytes and a property entry 7 bytes
 * besides its UUID (and, for a property, its descriptor types). */
#define SSAPC_SERVICE_STEP 5u
#define SSAPC_PROPERTY_STEP 7u
/* Item types that discovery matches besides the cs layer's own. */
#define SSAPC_ITEM_SERVICE_ALT 8u
#define SSAPC_ITEM_PROPERTY_ALT 10u
/* The most entries one info byte announces. */
#define SSAPC_GROUP_MAX 127u
/* A response shorter than this has no entry. */
#define SSAPC_DISCOVERY_RSP_MIN 7u

/* ---- discovery, server side (scheduler thread) ------------------------------ */

/* A node of the lists of matched items: the items stay the database's. */
typedef struct {
    cs_item_t *item;
} ssapc_item_ref_t;

/* 5 for services (type 1), 7 for properties (type 3), else 0. */
uint8_t ssapc_get_item_step_len(uint8_t type);
/* True for the types a server answers: 1 and 3. */
bool is_discovery_services_type_support(uint8_t type);
/* 0 when the request may be served, else the error code: 1 for a length
 * that does not fit the opcode (4: 6 bytes; 6: 8 or 22), 2 for a type other
 * than 1 or 3, or for reserved bit 5 from a peer not of device type 3. */
uint8_t ssapc_discovery_req_pdu_check(uint8_t opcode, const uint8_t *pdu, uint16_t length, uint8_t dev_type);
/* True when an item of that type answers a discovery of that type: services
 * are items of type 0 or 8, properties of type 2 or 10. */
bool ssapc_match_control_code(uint8_t item_type, uint8_t disc_type);
/* Appends to out, in item-list order, every item of protocol 1 within
 * [start, end] that matches the UUID (when uuid has a length) or whose type
 * fits the discovery type (when not). 0; 11 no item list or nothing kept
 * (out empty); 5 no memory (out emptied). */
uint8_t ssapc_find_item_list(uint16_t start, uint16_t end, const bt_uuid_t *uuid, uint8_t disc_type, list_t *out);

/* Defined with the server's attribute values. */
bool ssapc_find_item_is_uuid_match(const bt_uuid_t *item, const bt_uuid_t *asked);

/* ---- discovery, client side (scheduler thread) ------------------------------ */

/* What decoding a discovery response needs of the task it answers. */
typedef struct {
    uint8_t type;       /* 1 services, 3 properties */
    bt_uuid_t uuid;     /* the request's; length 0 for all */
    cs_event_cbk_t cbk; /* raises events 2 and 4 */
    void *user;         /* first argument of cbk */
} ssapc_discovery_view_t;

/* The sum of the descriptor counts of up to count property entries of step
 * bytes (besides their descriptors) at data, within left bytes. */
uint32_t ssapc_get_descriptor_len(const uint8_t *data, uint32_t count, uint32_t step, uint32_t left);
/* Decodes the entries in data[index, length) with UUIDs of uuid_len bytes,
 * raising event 2 or 4 per entry; the end handle of the last service found,
 * 0xFFFF when none. */
uint16_t ssapc_discovery_services_decode(const uint8_t *data, uint16_t index, uint16_t length, uint8_t uuid_len,
                                         const ssapc_discovery_view_t *task);
/* One service entry (uuid_len + 5 bytes at entry): event 2 with a new service
 * node, freed afterwards. Its end handle; 0 when no node could be made. */
uint16_t ssapc_create_service(const ssapc_discovery_view_t *task, const uint8_t *entry, uint8_t uuid_len);
/* One property entry within left bytes: event 4 with a new property node
 * when its descriptors fit, freed afterwards. The entry's descriptor count;
 * 0 when fewer than uuid_len + 7 bytes are left. */
uint8_t ssapc_create_property(const ssapc_discovery_view_t *task, const uint8_t *entry, uint8_t uuid_len,
                              uint32_t left);
/* Decodes a whole discovery response (opcode 5 or 7) in the current form or,
 * old_form set, the old one. The last handle decoded, 0xFFFF when none.
 * The caller has checked the length (at least 7). */
uint16_t ssapc_discovery_rsp_decode(const uint8_t *pdu, uint16_t length, bool old_form,
                                    const ssapc_discovery_view_t *task);

/* ---- discovery tasks and reports (scheduler thread) ------------------------- */

/* A discovery task: the cs task, then the discovery's own fields. */
typedef struct {
    cs_task_t base;
    uint8_t type;
    uint32_t range; /* start << 16 | end */
    bt_uuid_t uuid;
    uint8_t held;     /* waits for the link's device type */
    uint8_t old_form; /* the form its request went out in; its response is decoded so */
} ssapc_discovery_task_t;

/* How long after a link came up a first discovery waits at most for the
 * peer's device type, before it goes with the type read then. */
#define SSAPC_TYPE_WAIT_MS 1000u

/* Opens the link's device-type window when the type is not stored yet. */
void ssapc_type_wait_start(cs_tl_t *link);
/* The window's expiry; cell holds the link's connection handle. */
void ssapc_type_wait_timeout(fsm_inst_t *inst, uint8_t event, void *cell);

/* The posted discovery request (ssap_discovery_req_t, owned from here on). */
void ssapc_services_discovery(fsm_inst_t *inst, uint8_t event, void *req);
/* Creates and queues the discovery task of the head's request. */
void ssapc_discovery_services_task(const cs_task_head_t *head, uint8_t type, uint16_t start, uint16_t end,
                                   const bt_uuid_t *uuid);
void ssapc_dicovery_task_send(cs_tl_t *link, cs_task_t *task);
/* The handler of opcodes 5 and 7. */
void ssapc_discovery_services_cfm(cs_tl_t *link, const uint8_t *pdu, uint16_t length);
void ssapc_discovery_services_cfm_v10(cs_tl_t *link, cs_task_t *task, const uint8_t *pdu, uint16_t length);
void ssapc_discovery_services_cfm_v11(cs_tl_t *link, cs_task_t *task, const uint8_t *pdu, uint16_t length);
/* Events 2 and 4 of a discovery task: slots 0 and 1. */
void ssapc_discovery_service_event_handle(void *user, void *service);
void ssapc_discovery_character_event_handle(void *user, void *property);
/* The completion of a discovery task: slot 2. */
void ssapc_discovery_services_complete_handle(void *user, const cs_task_event_t *rec);

/* The handler of request opcodes 4 and 6: the response, or the error
 * response. */
void ssapc_discovery_services_req(cs_tl_t *link, uint8_t opcode, const uint8_t *pdu, uint16_t length);
/* Sends the response over the matched items for a checked request; 0 sent,
 * else the error code (11, 5) of the refusal, nothing sent. */
uint8_t ssapc_discovery_service_rsp(cs_tl_t *link, uint8_t opcode, uint8_t control, const list_t *items);

/* ---- client transactions (scheduler thread) ---------------------------------- */

/* The posted requests, each owned from here on. */
void ssapc_read_value_req(fsm_inst_t *inst, uint8_t event, void *value);
void ssapc_read_by_uuid_req(fsm_inst_t *inst, uint8_t event, void *req);
void ssapc_write_value_req(fsm_inst_t *inst, uint8_t event, void *value);
void ssapc_write_value_cmd(fsm_inst_t *inst, uint8_t event, void *value);
void ssapc_exchange_info_req_handle(fsm_inst_t *inst, uint8_t event, void *info);
void ssapc_indication_ack(fsm_inst_t *inst, uint8_t event, void *ack);

/* Queues the task on the link of its peer and starts it when the link is
 * idle; without a link the task is freed and nothing is reported. */
void ssapc_task_create(cs_task_t *task);
void ssapc_read_req_task_send(cs_tl_t *link, cs_task_t *task);
void ssapc_read_by_uuid_task_send(cs_tl_t *link, cs_task_t *task);
void ssapc_write_req_task_send(cs_tl_t *link, cs_task_t *task);
void ssapc_exchange_info_task_send(cs_tl_t *link, cs_task_t *task);

/* The link's head task when it is a client task in progress that waits for
 * a response of this opcode; else null (the response then completes
 * nothing). */
cs_task_t *ssapc_rsp_task(const cs_tl_t *link, uint8_t opcode);
/* Byte 0 of the task's request for tasks 1, 7, 8 and 9; 255 otherwise. */
uint8_t ssapc_get_client_id_by_task(const cs_task_t *task, uint8_t task_id);
/* 4 for tasks 130 and 133, 6 for 131 and 134, else 1. */
uint8_t ssapc_get_opcode_by_task(uint8_t task_id);
/* Calls slot `slot` of the module-7 table with the record; a missing table
 * is logged and nothing is called. */
void ssapc_call_slot(uint32_t slot, void *record);

/* Every task's callback: events 2, 4, 6 and 8; the record of event 8 (and
 * of event 7) is freed here. */
void ssapc_task_event_callback(void *user, uint8_t event, void *data);
void ssapc_task_complete_handle(void *user, cs_task_event_t *rec);
void ssapc_exchange_info_complete_handle(void *user, const cs_task_event_t *rec);
void ssapc_read_req_complete_handle(void *user, const cs_task_event_t *rec);
void ssapc_read_by_uuid_complete_handle(void *user, const cs_task_event_t *rec);
void ssapc_write_req_complete_handle(void *user, const cs_task_event_t *rec);
/* Slot 3 with a value record (the caller's, valid for the call). */
void ssapc_value_cbk_handle(void *record);

/* ---- entry points (any thread) ------------------------------------------------- */

/* Each checks its argument, copies the record (with its value) and posts it
 * to the stack instance. 0 posted; 9 null (4 for the indication confirm); 12
 * or 22 no memory; 21 copy failed (also a null read or read-by-UUID record);
 * 4 an exchange MTU outside 251..1500; 5 a discovery for a peer without a
 * device link. The write command goes as a data event (163). */
uint32_t nox_ssapc_discovery_services(const ssap_discovery_req_t *req);
/* The copy step: copies and posts the request of the connection. */
uint32_t ssapc_discovery_services(uint16_t conn_handle, const ssap_discovery_req_t *req);
uint32_t nox_ssapc_indication_ack(const ssap_indication_ack_t *ack);
uint32_t nox_ssapc_write_cmd(const ssap_property_value_t *value);
uint32_t nox_ssapc_read_req(const ssap_property_value_t *value);
uint32_t nox_ssapc_read_by_uuid_req(const ssap_read_by_uuid_req_t *req);
uint32_t nox_ssapc_write_req(const ssap_property_value_t *value);
uint32_t nox_ssapc_exchange_info_req(const ssap_exchange_info_t *info);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus

#include <span>

namespace sle::ssapc {

// A discovery response laid out for one request: the items it carries, in
// order, cut to the link MTU, and its length. Owns its two lists.
struct DiscoveryLayout {
    DiscoveryLayout() = default;
    DiscoveryLayout(const DiscoveryLayout &) = delete;
    DiscoveryLayout &operator=(const DiscoveryLayout &) = delete;
    ~DiscoveryLayout();

    uint8_t opcode = 0;     // the response's: the request's + 1
    uint8_t control = 0;    // 0x03, or 0x0B with groups
    uint8_t kind = 0;       // 1 services, 3 properties
    bool groups = false;    // body mode 2
    uint8_t std_uuid = 0;   // UUID bytes of a standard entry: 2, or 0 (old form by UUID)
    uint8_t cust_uuid = 0;  // of a custom entry: 16, or 0
    list_t std_list{};      // ssapc_item_ref_t
    list_t cust_list{};
    uint32_t std_count = 0;  // entries to write of each list
    uint32_t cust_count = 0;
    uint32_t length = 0;  // the PDU's length at most
};

// Lays out the response to a checked request (opcode 4 or 6 with its control
// code) over the matched items, in the current form or the old one, fitted to
// the MTU. 0, or the error code: 11 too short to send, 5 no memory.
uint8_t discovery_rsp_layout(uint8_t req_opcode, uint8_t req_control, const list_t *items, uint16_t mtu, bool old_form,
                             DiscoveryLayout &out);
// Writes the laid-out response into out (at least layout.length bytes): the
// bytes written, never more than out holds; 0 when a UUID cannot be copied.
uint32_t discovery_rsp_encode(const DiscoveryLayout &layout, std::span<uint8_t> out);

// Sends the laid-out response on the link (no transaction). 0; 5 no memory.
uint8_t discovery_rsp_send(cs_tl_t *link, const DiscoveryLayout &layout);

// The answer to one discovery request: the laid-out response, or the code
// and handle of the error response.
struct DiscoveryAnswer {
    uint8_t error = 0;
    uint16_t error_handle = 0;  // the start handle once it was read, else 0
    DiscoveryLayout layout;
};
// Checks the request, selects the items and lays out the response.
void discovery_answer(uint8_t opcode, std::span<const uint8_t> pdu, uint16_t mtu, uint8_t dev_type,
                      DiscoveryAnswer &out);

}  // namespace sle::ssapc

#endif

#endif
