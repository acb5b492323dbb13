/* The security manager's authentication phase, entered when the pairing
 * phase has swapped the public keys. Scheduler thread. */
#ifndef NOX_SM_AUTH_H
#define NOX_SM_AUTH_H

#include <stdint.h>

#include "managers/nox_dm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The T node's and the G node's entry (state 2). */
void nox_sm_authentication_start_t_node(nox_secu_link_t *record);
void nox_sm_authentication_start_g_node(nox_secu_link_t *record);
/* An authentication PDU (0x0138 to 0x0142) that the record expected; the
 * payload has the row's length. */
void nox_sm_authentication_procedure(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record);

#ifdef __cplusplus
}
#endif

#endif
