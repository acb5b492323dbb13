// Access adapter, announce and seek part: the discovery reads of enable.
#include "nox_aa.h"
#include "nox_manager.h"

extern "C" {

void nox_aa_cmd_read_maximum_adv_data_len(void) {
    nox_hci_cmd_t *node = pack_hci_nox_par(0x0C06, 3);
    if (node != nullptr) nox_hci_cmd_send_proc(node, nullptr, 0, 0);
}

void nox_aa_cmd_read_adv_data_sets_num(void) {
    nox_hci_cmd_t *node = pack_hci_nox_par(0x0C07, 4);
    if (node != nullptr) nox_hci_cmd_send_proc(node, nullptr, 0, 0);
}

}  // extern "C"
