// Security manager authentication. The exchange of commitments, randoms and
// DHKey check values is not part of this host yet: a pairing stops in state 2
// and the link timer ends it.
#include "sm/nox_sm_auth.h"

#include "os/bt_log.h"

extern "C" {

void nox_sm_authentication_start_t_node(nox_secu_link_t *record) { (void)record; }

void nox_sm_authentication_start_g_node(nox_secu_link_t *record) { (void)record; }

void nox_sm_authentication_procedure(uint16_t opcode, const uint8_t *payload, nox_secu_link_t *record) {
    (void)payload;
    (void)record;
    BT_LOGI("[NOX SM] authentication pdu 0x%04x not handled\n", unsigned(opcode));
}

}  // extern "C"
