// Access adapter, link part: the commands of the connection manager that
// enable needs.
#include "bt_log.h"
#include "nox_aa.h"
#include "nox_manager.h"

extern "C" {

void nox_access_read_accept_filter_list_size(void) {
    BT_LOGI("read access filter list size\n");
    nox_hci_cmd_t *node = pack_hci_nox_par(0x040A, 21);
    if (node != nullptr) nox_hci_cmd_send_proc(node, nullptr, 0, 0);
}

}  // extern "C"
