/* The internal headers of the SLE host compile as C11 and link from C. */
#include <stddef.h>

#include "access/nox_aa.h"
#include "transport/nox_adapter.h"
#include "managers/nox_cm.h"
#include "managers/nox_dm.h"
#include "hci/nox_hci.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_layers.h"
#include "managers/nox_manager.h"
#include "nox_types.h"

/* Runs without bringing the host up and exits with the number of the first check that fails, or 0. */
int main(void) {
    nox_hci_evt_arg_t arg = {NOX_HCI_EVT_ERROR_FLAG | 0x11u, 4u << 16, NULL, 0};
    /* The length sits in the upper 16 bits: 4u << 16 reads back as 4. */
    if (!nox_hci_evt_is_error(&arg) || nox_hci_evt_arg_len(&arg) != 4) return 1;
    if (offsetof(nox_conn_state_t, conn_handle) != 5) return 2;
    if (offsetof(nox_aa_cfm_t, arg) != 8) return 3;
    if (nox_get_sle_stack_enable() != 0) return 4;
    /* Starts nonzero, so a call that returns 0 without writing the count still fails. */
    uint8_t free_entries = 0xFF;
    if (nox_read_accept_filter_list_size(&free_entries) != 0 || free_entries != 0) return 5;
    return 0;
}
