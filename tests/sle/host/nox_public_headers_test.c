/* The exported headers of the SLE host compile as C on their own, their
 * records keep their places, and their functions link from C. */
#include <stddef.h>
#include <stdio.h>

#include "nox_cm_api.h"
#include "nox_database.h"
#include "nox_hci_data_api.h"
#include "nox_manager_api.h"
#include "nox_types.h"

int main(void) {
    if (offsetof(nox_conn_state_t, conn_handle) != 5) return 1;
    if (offsetof(nox_acb_data_t, buf) != 6) return 2;
    if (offsetof(nox_general_evt_t, payload) != 6) return 3;
    if (nox_get_sle_stack_enable() != 0) return 4;
    if (nox_database_get_name() == NULL) return 5;
    uint32_t (*requests[])(void) = {
        nox_connection_cancel_request, nox_read_low_latency_param, nox_init, nox_enable, nox_disable, nox_cleanup};
    (void)requests;
    (void)nox_hci_async_data_send;
    puts("public headers ok");
    return 0;
}
