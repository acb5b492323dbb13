/* The exported headers of the SLE host compile as C on their own, their
 * records keep their places, and their functions link from C. */
#include <stddef.h>
#include <stdio.h>

#include "nox_cm_api.h"
#include "nox_database.h"
#include "nox_dd_api.h"
#include "nox_hci_data_api.h"
#include "nox_manager_api.h"
#include "nox_sm_api.h"
#include "nox_types.h"

int main(void) {
    if (offsetof(nox_conn_state_t, conn_handle) != 5) return 1;
    if (offsetof(nox_acb_data_t, buf) != 6) return 2;
    if (offsetof(nox_general_evt_t, payload) != 6) return 3;
    if (nox_get_sle_stack_enable() != 0) return 4;
    if (nox_database_get_name() == NULL) return 5;
    if (offsetof(nox_adv_param_t, own_addr) != 15 || offsetof(nox_scan_param_t, phys) != 3) return 6;
    if (offsetof(nox_sm_auth_result_t, link_key) != 10 || sizeof(nox_sm_security_params_t) != 12) return 7;
    uint32_t (*requests[])(void) = {
        nox_connection_cancel_request, nox_read_low_latency_param, nox_init, nox_enable, nox_disable, nox_cleanup};
    (void)requests;
    (void)nox_hci_async_data_send;
    puts("public headers ok");
    return 0;
}
