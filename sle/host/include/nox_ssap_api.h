/* The SSAP records that cross the host's edge: the value record of reads,
 * writes, value updates and completions, the received-value record, and the
 * SSAP server's module-6 table and the SSAP client's module-7 table with
 * the records their slots carry.
 *
 * Packed and little endian; a record handed to a slot lives only for the
 * call. */
#ifndef NOX_SSAP_API_H
#define NOX_SSAP_API_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_uuid_api.h"
#include "nox_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One SSAP read, write, value update or completion between the SSAP layers
 * and the service layer: this 59-byte header, then value_len value bytes.
 * Built and read field by field (sle::ssap::write_property_value and
 * read_property_value); never laid over received bytes. */
typedef struct __attribute__((packed)) {
    uint8_t client_id; /* 0 on the server */
    uint8_t opcode;
    uint8_t status; /* SSAP error code, 0 success */
    uint8_t control;
    uint8_t addr[6]; /* all zero on an update: every connected peer */
    uint16_t request_id;
    uint16_t service_handle;
    bt_uuid_t service_uuid;
    uint16_t handle;
    bt_uuid_t uuid;
    uint16_t start_handle;
    uint16_t end_handle;
    uint8_t data_type; /* 0 the property value, else a descriptor type (2 CCC) */
    uint8_t need_rsp;
    uint8_t pending;
    uint16_t value_len;
    uint8_t value[];
} ssap_property_value_t;

/* A received value PDU as it reaches the upper layer: this 15-byte header,
 * then length body bytes (mostly the PDU from byte 2 on). A view of the PDU,
 * not its interpretation: error forms pass up as they came. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    uint8_t addr[6];
    uint8_t opcode;
    uint8_t status;
    uint8_t control;
    uint16_t handle;
    uint8_t data_type;
    uint16_t length;
    uint8_t body[];
} ssap_value_pdu_t;

/* The client's value record to the service layer is the same layout. */
typedef ssap_value_pdu_t ssapc_value_record_t;

#define SSAP_PROPERTY_VALUE_HEADER_LEN 59u
#define SSAP_VALUE_PDU_HEADER_LEN 15u

/* ---- SSAP server ---------------------------------------------------------- */

/* Slot 3: a tree the stack has registered (handles 0 when it got none). */
typedef struct __attribute__((packed)) {
    uint16_t start_handle;
    uint16_t end_handle;
    bt_uuid_t uuid;
    uint8_t property_count;
} ssap_service_started_t;

/* A handle search: every item of the UUID within [start, end]. */
typedef struct __attribute__((packed)) {
    bt_uuid_t uuid;
    uint16_t start_handle;
    uint16_t end_handle;
} ssap_find_handle_req_t;
typedef ssap_find_handle_req_t ssaps_find_hdl_req_t;

/* Slot 4, once per match: the service holding the current match, the UUID
 * searched, the number of matches and room for that many handles, those
 * found so far filled in order and the rest 0. */
typedef struct __attribute__((packed)) {
    bt_uuid_t service_uuid;
    bt_uuid_t uuid;
    uint8_t count;
    uint16_t handles[];
} ssap_find_handle_result_t;
typedef ssap_find_handle_result_t ssaps_find_hdl_result_t;

/* Slot 8: a peer's exchange info has been answered. */
typedef struct __attribute__((packed)) {
    uint32_t reserved; /* 0 */
    uint16_t conn_handle;
    uint16_t version; /* SSAP_PROTOCOL_VERSION */
    uint16_t mtu;     /* the link's MTU from now on */
    uint32_t status;  /* 0 */
} ssap_mtu_changed_t;

/* The application's answer to a held access: status 0 accepts; any other
 * status drops the access without an answer to the peer. */
typedef struct __attribute__((packed)) {
    uint16_t status;
    uint16_t request_id;
    uint16_t value_len;
    uint8_t value[];
} ssap_user_response_t;

/* nox_ssaps_mtu_set: the MTU of links made from now on (251..1500). The
 * version is carried but not used: every exchange answers 0x0101. */
typedef struct __attribute__((packed)) {
    uint16_t mtu;
    uint16_t version;
} ssaps_mtu_req_t;

#define SSAP_USER_RESPONSE_HEADER_LEN 6u
#define SSAP_FIND_HANDLE_RESULT_HEADER_LEN 35u

/* ---- module-6 table ------------------------------------------------------- */

/* Ten slots, each called with one record valid only during the call. 0 to 2
 * (add service, property, descriptor) belong to the service API; the stack
 * calls 3 to 9 on the scheduler thread. */
typedef struct {
    void (*slot[10])(void *record);
} nox_ssaps_cbks_t;

#define NOX_SSAPS_SLOT_START_SERVICE 3u  /* ssap_service_started_t */
#define NOX_SSAPS_SLOT_FIND_HANDLE 4u    /* ssap_find_handle_result_t */
#define NOX_SSAPS_SLOT_WRITE_REQUEST 5u  /* ssap_property_value_t */
#define NOX_SSAPS_SLOT_READ_REQUEST 6u   /* ssap_property_value_t */
#define NOX_SSAPS_SLOT_VALUE_UPDATED 7u  /* ssap_property_value_t */
#define NOX_SSAPS_SLOT_MTU_CHANGED 8u    /* ssap_mtu_changed_t */
#define NOX_SSAPS_SLOT_INDICATION_CFM 9u /* ssap_value_pdu_t */

/* ---- SSAP client --------------------------------------------------------------- */

/* Exchange info request; slot 7 gets it with the MTU in force and a status
 * byte behind it. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    sle_addr_t addr;
    uint16_t mtu;
    uint16_t version; /* logged, not sent */
} ssap_exchange_info_t;

/* Read by UUID request; slot 5 gets it with a status byte behind it. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    sle_addr_t addr;
    bt_uuid_t uuid;
    uint8_t data_type;
    uint16_t start_handle;
    uint16_t end_handle;
} ssap_read_by_uuid_req_t;
typedef ssap_read_by_uuid_req_t ssapc_read_by_uuid_req_t;

/* Indication confirm: the acknowledgement byte goes out unchanged. */
typedef struct __attribute__((packed)) {
    sle_addr_t addr;
    uint8_t value;
} ssap_indication_ack_t;
typedef ssap_indication_ack_t ssapc_indication_ack_t;

/* Discovery request: type 1 services, 3 properties (any other value goes
 * on the wire unchanged); a UUID of length 0 discovers all. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    sle_addr_t addr;
    uint8_t type;
    uint16_t start_handle; /* 0 is taken as 1 */
    uint16_t end_handle;   /* 0 is taken as 0xFFFF */
    bt_uuid_t uuid;
    uint8_t reserved; /* not read */
} ssap_discovery_req_t;
typedef ssap_discovery_req_t ssapc_find_structure_req_t;

/* Slot 0: one service found. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    uint16_t conn_handle;
    uint16_t start_handle;
    uint16_t end_handle;
    uint8_t type_indication;
    uint8_t reserved; /* 0 */
    bt_uuid_t uuid;
} ssap_service_found_t;

/* Slot 1: one property found, with its descriptor types in response order. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    uint16_t conn_handle;
    uint16_t handle;
    uint32_t operate_ind;
    bt_uuid_t uuid;
    uint8_t descriptor_count;
    uint8_t descriptors[];
} ssap_property_found_t;

/* Slot 2: a discovery has ended. */
typedef struct __attribute__((packed)) {
    uint8_t client_id;
    uint8_t opcode; /* 4 or 6 */
    uint16_t conn_handle;
    sle_addr_t addr;
    uint8_t type;
    bt_uuid_t uuid; /* of the request */
    uint8_t status; /* 0, or the peer's error code, 1, 5, 0xEE */
} ssap_discovery_complete_t;

#define SSAP_EXCHANGE_INFO_LEN 12u
#define SSAP_READ_BY_UUID_REQ_LEN 30u
#define SSAP_INDICATION_ACK_LEN 8u
#define SSAP_DISCOVERY_REQ_LEN 31u
#define SSAP_SERVICE_FOUND_LEN 26u
#define SSAP_PROPERTY_FOUND_HEADER_LEN 27u
#define SSAP_DISCOVERY_COMPLETE_LEN 30u

/* ---- module-7 table -------------------------------------------------------- */

/* Eight slots, each called on the scheduler thread with one record valid
 * only during the call. Slots 4 and 6 get the request's 59-byte header with
 * value length 0 and the status at offset 59; slot 5 the 30-byte request
 * with the status at 30; slot 7 the 12-byte exchange record with the status
 * at 12. */
typedef struct {
    void (*slot[8])(void *record);
} nox_ssapc_cbks_t;

#define NOX_SSAPC_SLOT_SERVICE_FOUND 0u
#define NOX_SSAPC_SLOT_PROPERTY_FOUND 1u
#define NOX_SSAPC_SLOT_DISCOVERY_COMPLETE 2u
#define NOX_SSAPC_SLOT_VALUE 3u
#define NOX_SSAPC_SLOT_READ_COMPLETE 4u
#define NOX_SSAPC_SLOT_READ_BY_UUID_COMPLETE 5u
#define NOX_SSAPC_SLOT_WRITE_COMPLETE 6u
#define NOX_SSAPC_SLOT_EXCHANGE_INFO_COMPLETE 7u

#ifdef __cplusplus
}
#endif

static_assert(sizeof(ssap_property_value_t) == SSAP_PROPERTY_VALUE_HEADER_LEN, "property value header is 59 bytes");
static_assert(offsetof(ssap_property_value_t, service_uuid) == 14, "service UUID at 14");
static_assert(offsetof(ssap_property_value_t, handle) == 31, "handle at 31");
static_assert(offsetof(ssap_property_value_t, uuid) == 33, "UUID at 33");
static_assert(offsetof(ssap_property_value_t, data_type) == 54, "data type at 54");
static_assert(offsetof(ssap_property_value_t, value_len) == 57, "value length at 57");
static_assert(offsetof(ssap_property_value_t, value) == 59, "value at 59");
static_assert(sizeof(ssap_value_pdu_t) == SSAP_VALUE_PDU_HEADER_LEN, "value PDU header is 15 bytes");
static_assert(offsetof(ssap_value_pdu_t, handle) == 10, "handle at 10");
static_assert(offsetof(ssap_value_pdu_t, length) == 13, "length at 13");
static_assert(offsetof(ssap_value_pdu_t, body) == 15, "body at 15");
static_assert(sizeof(ssap_service_started_t) == 22, "started-service record is 22 bytes");
static_assert(sizeof(ssap_find_handle_req_t) == 21, "handle search is 21 bytes");
static_assert(sizeof(ssap_find_handle_result_t) == SSAP_FIND_HANDLE_RESULT_HEADER_LEN,
              "handle search result is 35 bytes, then the handles");
static_assert(offsetof(ssap_find_handle_result_t, handles) == 35, "handles at 35");
static_assert(sizeof(ssap_mtu_changed_t) == 14, "MTU record of slot 8 is 14 bytes");
static_assert(offsetof(ssap_mtu_changed_t, mtu) == 8, "MTU at 8");
static_assert(sizeof(ssap_user_response_t) == SSAP_USER_RESPONSE_HEADER_LEN,
              "user response is 6 bytes, then the value");
static_assert(sizeof(ssaps_mtu_req_t) == 4, "MTU record is 4 bytes");
static_assert(sizeof(ssap_exchange_info_t) == SSAP_EXCHANGE_INFO_LEN, "exchange info record is 12 bytes");
static_assert(offsetof(ssap_exchange_info_t, mtu) == 8, "exchange MTU at 8");
static_assert(sizeof(ssap_read_by_uuid_req_t) == SSAP_READ_BY_UUID_REQ_LEN, "read by UUID request is 30 bytes");
static_assert(offsetof(ssap_read_by_uuid_req_t, addr) == 1, "read by UUID peer at 1, its address at 2");
static_assert(sizeof(ssap_indication_ack_t) == SSAP_INDICATION_ACK_LEN, "indication confirm record is 8 bytes");
static_assert(sizeof(ssap_discovery_req_t) == SSAP_DISCOVERY_REQ_LEN, "discovery request is 31 bytes");
static_assert(offsetof(ssap_discovery_req_t, uuid) == 13, "discovery UUID at 13");
static_assert(sizeof(ssap_service_found_t) == SSAP_SERVICE_FOUND_LEN, "service found record is 26 bytes");
static_assert(sizeof(ssap_property_found_t) == SSAP_PROPERTY_FOUND_HEADER_LEN, "property found record is 27 + n bytes");
static_assert(offsetof(ssap_property_found_t, descriptors) == 27, "descriptor types at 27");
static_assert(sizeof(ssap_discovery_complete_t) == SSAP_DISCOVERY_COMPLETE_LEN,
              "discovery complete record is 30 bytes");
static_assert(offsetof(ssap_discovery_complete_t, status) == 29, "discovery status at 29");

#endif
