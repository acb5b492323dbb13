// Stand-in for the LE advertising, scanning and initiating arbiter.
#include "hci/hci_arbiter.h"

#include "os/bt_log.h"

namespace le {

void hci_arbiter_enable_failed(hci_local_t *, uint16_t opcode, uint16_t status) {
    BT_LOGI("[HCI] arbiter: enable 0x%x failed, status %u\n", unsigned(opcode), unsigned(status));
}

void hci_arbiter_connect_ended(hci_local_t *, uint16_t status) {
    BT_LOGI("[HCI] arbiter: connecting ended, status %u\n", unsigned(status));
}

void hci_op_le_set_scan_advertise_enable(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] arbiter: enable answered, len %u\n", unsigned(length));
}

}  // namespace le
