// Stand-in for the LE event rows: each logs the record it was given.
#include "hci/hci_le_event.h"

#include "os/bt_log.h"

namespace le {

void hci_ev_le_advertising_report(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le advertising report, len %u\n", unsigned(length));
}
void hci_ev_le_direct_advertising_report(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le direct advertising report, len %u\n", unsigned(length));
}
void hci_ev_le_connection_complete(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le connection complete, len %u\n", unsigned(length));
}
void hci_ev_le_enhanced_connection_complete(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le enhanced connection complete, len %u\n", unsigned(length));
}
void hci_ev_le_connection_update_complete(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le connection update complete, len %u\n", unsigned(length));
}
void hci_ev_le_read_remote_used_features(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le remote features, len %u\n", unsigned(length));
}
void hci_ev_le_remote_connection_parameter_request(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le remote connection parameter request, len %u\n", unsigned(length));
}
void hci_op_le_create_connection_cancel(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] le create connection cancel answered, len %u\n", unsigned(length));
}

}  // namespace le
