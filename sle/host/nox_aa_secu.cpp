// Access adapter, security part: the commands of the security manager that
// enable needs.
#include "nox_aa.h"
#include "nox_manager.h"

extern "C" {

void nox_aa_read_support_crypto_algo(void) {
    nox_hci_cmd_t *node = pack_hci_nox_par(0x1C07, 40);
    if (node != nullptr) nox_hci_cmd_send_proc(node, nullptr, 0, 0);
}

}  // extern "C"
