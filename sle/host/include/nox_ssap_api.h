/* The SSAP records that cross the host's edge: the value record of reads,
 * writes, value updates and completions, the received-value record, and the
 * SSAP server's module-6 table with the records its slots carry.
 *
 * Packed and little endian; a record handed to a slot lives only for the
 * call. */
#ifndef NOX_SSAP_API_H
#define NOX_SSAP_API_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "bt_uuid_api.h"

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

#endif
