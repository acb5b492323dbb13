/* The security manager's pairing phase: the PDU table, the PDUs of the
 * pairing phase and the fail PDU, the receive path with its checks, the
 * negotiation of method, key size and algorithms, and the exchange of public
 * keys. Scheduler thread. */
#ifndef NOX_SM_PAIRING_H
#define NOX_SM_PAIRING_H

#include <stdint.h>

#include "access/nox_aa_secu.h"
#include "managers/nox_dm.h"
#include "managers/nox_manager.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of the PDU table; a record's wait holds the row it accepts next. */
#define NOX_SM_ROW_PAIRING_START 0u
#define NOX_SM_ROW_PAIRING_REQ 1u
#define NOX_SM_ROW_PAIRING_RSP 2u
#define NOX_SM_ROW_PAIRING_CFM 3u
#define NOX_SM_ROW_PAIRING_INIT_INFO 4u
#define NOX_SM_ROW_FAIL 26u
#define NOX_SM_ROWS 27u

/* Fail reasons (byte 0 of the fail PDU). */
#define NOX_SM_REASON_METHOD 3u
#define NOX_SM_REASON_KEY_SIZE 6u
#define NOX_SM_REASON_UNEXPECTED 7u
#define NOX_SM_REASON_INTERNAL 8u
#define NOX_SM_REASON_INVALID 10u
#define NOX_SM_REASON_CHECK 11u

/* Payload lengths of the pairing phase. */
#define NOX_SM_PARAMS_LEN 10u
#define NOX_SM_PUBLIC_KEY_LEN 64u
#define NOX_SM_CFM_LEN 70u

/* Receive handler of a row: the payload (the row's length) and the record. */
typedef void (*nox_sm_recv_handler_t)(const uint8_t *payload, nox_secu_link_t *record);

typedef struct {
    uint16_t opcode;
    uint16_t len;
    nox_sm_recv_handler_t handler; /* rows 0-4 only */
} nox_sm_cmd_t;

extern const nox_sm_cmd_t nox_sm_cmd_list[NOX_SM_ROWS];

/* A zero-filled PDU of the row for the record's link (handle, opcode and
 * length filled); null when no memory or the record has no link. */
nox_sm_packet_t *nox_sm_packet_new(uint8_t row, const nox_secu_link_t *record);

/* The 10-byte request/response payload from the parameters (bits 4-7 of the
 * flags byte cleared). */
void nox_sm_pairing_commom_sdu(const nox_sm_security_params_t *local, uint8_t out[NOX_SM_PARAMS_LEN]);

/* Senders. Each takes the one parameter snapshot of the step it belongs to. */
void nox_sm_pairing_req(nox_secu_link_t *record, const nox_sm_security_params_t *local);
void nox_sm_pairing_rsp(nox_secu_link_t *record, const nox_sm_security_params_t *local);
void nox_sm_pairing_cfm(nox_secu_link_t *record);
/* 0 sent, 12 no memory (nothing sent), 21 a failed copy (fail PDU sent). */
uint32_t nox_sm_pairing_init_info(nox_secu_link_t *record);
/* 0x0133 with the flags byte: 0 sent, 12 no memory. */
uint32_t nox_sm_pairing_start_send(nox_secu_link_t *record, const nox_sm_security_params_t *local);
void nox_sm_cmd_fail_pdu_send(nox_secu_link_t *record, uint8_t reason);
/* A paired T node asks its G node to encrypt: 0x0133, no state change. */
void nox_sm_pairing_start_paired_t_node(nox_secu_link_t *record);

/* Receive path. */
void nox_sm_data_recv_core(const nox_sm_packet_t *packet);
/* 0 and the row, or the fail reason (7 unknown opcode, 10 wrong length). */
uint8_t nox_sm_pdu_len_check(const nox_sm_packet_t *packet, uint8_t *row);
void nox_sm_paring_procedure(uint8_t row, const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_pairing_start_recv(const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_pairing_req_recv(const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_pairing_rsp_recv(const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_pairing_cfm_recv(const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_pairing_init_info_recv(const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_cmd_fail_pdu_recv(const uint8_t *payload, nox_secu_link_t *record);
void nox_sm_cmd_fail_pdu_proc(nox_secu_link_t *record);

/* Negotiation over the received payload q (10 bytes). The caller has filled
 * io_ability and psk_flag of both nodes. 0, or the fail reason (10). */
uint8_t nox_sm_pairing_negotiate(const uint8_t *q, uint8_t mitm_g, uint8_t mitm_t, nox_secu_link_t *record,
                                 const nox_sm_security_params_t *local);
uint8_t nox_sm_pairing_param_check(const uint8_t *q);
/* The method of the matrix at row t_io, column g_io (both below 5; any other
 * pair gives 1, no entry). */
uint8_t nox_sm_get_authentication_method(uint8_t t_io, uint8_t g_io);
/* Fills algo[0..3] from the peer's and the local masks; 1 when the peer's
 * fourth mask was 0 and taken as 2 (the peer's link then gets device type 3),
 * else 0. */
uint8_t nox_sm_negotiate_encrypt_algorithm(const uint8_t peer_masks[4], const uint8_t local_masks[4],
                                           nox_secu_link_t *record);

/* Without a caller: the PDU wrapped in a data record for channel 0xAA, and
 * four algorithm bytes masked with 0x02. */
nox_acb_data_t *nox_sm_sdu_new(const nox_sm_packet_t *packet);
void nox_sm_code_algorithm_choose(uint8_t algo[4]);

#ifdef __cplusplus
}
#endif

#endif
