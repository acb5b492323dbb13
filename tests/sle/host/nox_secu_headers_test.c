/* The security, transmission and general-command headers compile as C11;
 * the records keep their field places. */
#include <stddef.h>

#include "access/nox_aa_secu.h"
#include "sm/nox_sm.h"
#include "tm/nox_tm.h"
#include "managers/nox_general.h"
#include "managers/nox_manager.h"

/* Each check returns its own number, so the exit status names the first layout that moved. */
int main(void) {
    if (offsetof(nox_aa_enable_encryption_req_t, key) != 2) return 1;
    /* The 16 key bytes start at 2, so algo follows at 18 without padding. */
    if (offsetof(nox_aa_enable_encryption_req_t, algo) != 18) return 2;
    if (offsetof(nox_aa_encrypt_block_req_t, flag) != 32) return 3;
    if (offsetof(nox_sm_packet_t, payload) != 5) return 4;
    if (offsetof(nox_sm_pair_status_t, status) != 9) return 5;
    if (offsetof(nox_general_evt_t, payload) != 6) return 6;
    if (sizeof(nox_sm_auth_result_t) != 32) return 7;
    if (offsetof(nox_sm_auth_result_t, link_key) != 10) return 8;
    /* The key fills bytes 10 to 25, which leaves three bytes before bond. */
    if (offsetof(nox_sm_auth_result_t, bond) != 29) return 9;
    /* Counted in pointers, so the check holds for any pointer width. */
    if (sizeof(nox_sm_cbks_t) != 5 * sizeof(void *)) return 10;
    return 0;
}
