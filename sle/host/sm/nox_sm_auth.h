/* The security manager's authentication phase, entered when the pairing
 * phase has swapped the public keys: for method 1 the T node commits to its
 * random, the two swap randoms, each computes the DH key and the link key,
 * and the two exchange DHKey check values. Scheduler thread. */
#ifndef NOX_SM_AUTH_H
#define NOX_SM_AUTH_H

#include <stdint.h>

#include "managers/nox_dm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows of the authentication PDUs in the PDU table. */
#define NOX_SM_ROW_CONFIRM 5u
#define NOX_SM_ROW_G_RANDOM 6u
#define NOX_SM_ROW_T_RANDOM 7u
#define NOX_SM_ROW_G_DHKEY_CHECK 14u
#define NOX_SM_ROW_T_DHKEY_CHECK 15u

#define NOX_SM_OP_CONFIRM 0x0138u
#define NOX_SM_OP_G_RANDOM 0x0139u
#define NOX_SM_OP_T_RANDOM 0x013Au
#define NOX_SM_OP_G_DHKEY_CHECK 0x0141u
#define NOX_SM_OP_T_DHKEY_CHECK 0x0142u

/* The T node's and the G node's entry (state 2); both act for methods 0
 * and 1 only. */
void nox_sm_authentication_start_t_node(nox_secu_link_t *record);
void nox_sm_authentication_start_g_node(nox_secu_link_t *record);
/* An authentication PDU (0x0138 to 0x0142) that the record expected; the
 * payload has the row's length (16 bytes). */
void nox_sm_authentication_procedure(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record);
/* Method 1: the commitment (0x0138) and the randoms (0x0139, 0x013A). */
void nox_sm_authentication_recv_no_entry(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record);
/* Method 0: nothing answers the T node's commitment. */
void nox_sm_authentication_recv_number_compare(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record);
/* The DH key and the link key; at the G node also its check value (0x0141). */
void nox_sm_dhkey_check(nox_secu_link_t *record);
/* Verifies a check value (0x0141 at the T node, 0x0142 at the G node) and
 * completes the pairing. */
void nox_sm_dhkey_check_recv(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record);
/* out = CMAC under random over the G node's then the T node's public key.
 * 0, or 12 without memory; a method of 5 or more computes nothing and gives
 * 0. The third argument is not read. */
uint32_t nox_sm_confirm_number_generator(uint8_t method, const uint8_t random[16], const uint8_t *unused,
                                         const nox_secu_link_t *record, uint8_t out[16]);
/* Sends row 5 (tnode confirm), 6 (gnode random) or 7 (tnode random): 0 sent,
 * 12 no memory (nothing sent), 21 the payload could not be copied (fail PDU
 * with reason 8 sent). */
uint32_t nox_sm_authentication_sdu_send(uint8_t row, nox_secu_link_t *record);
/* Event 2 with status 0 and the link key; the record on the stack is wiped
 * after the call. */
void nox_sm_authentication_succeed_cbk(const nox_secu_link_t *record);

#ifdef __cplusplus
}
#endif

#endif
