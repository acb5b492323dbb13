// Stand-in for the ACL data path and QoS: received ACL and SCO buffers are
// logged and freed; the queues it would keep are empty.
#include "hci/hci_acl.h"

#include "le_hci_api.h"
#include "os/bt_log.h"
#include "os/btos.h"

namespace le {

namespace {

void drop_buffer(const char *what, void *data) {
    auto *buf = static_cast<ble_hci_rx_buf_t *>(data);
    if (buf != nullptr) {
        BT_LOGI("[HCI] %s received, len %u, dropped\n", what, unsigned(buf->length));
    }
    bth_hci_free(buf);
}

}  // namespace

void hci_acl_recv_data(fsm_inst_t *, uint8_t, void *data) { drop_buffer("acl data", data); }
void hci_sco_recv_data(fsm_inst_t *, uint8_t, void *data) { drop_buffer("sco data", data); }

void hci_ev_number_of_completed_packets(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] number of completed packets, len %u\n", unsigned(length));
}

void hci_qos_clear(hci_local_t *local) {
    if (local == nullptr) return;
    BT_LOGD("[HCI] qos queues cleared, %u listeners\n", unsigned(list_count(&local->qos_listeners)));
}

void hci_qos_evaluate(hci_local_t *local) {
    if (local == nullptr) return;
    BT_LOGD("[HCI] qos state, flags 0x%x\n", unsigned(local->flags));
}

void hci_acl_drop_orphans(hci_local_t *local) {
    if (local == nullptr) return;
    BT_LOGD("[HCI] buffered acl of unknown links dropped, controller %u\n", unsigned(local->tl_id));
}

void hci_qos_listeners_clear(hci_local_t *local) {
    if (local == nullptr) return;
    list_remove_all(&local->qos_listeners);
}

void hci_link_send_num_increase(hci_local_t *, uint16_t handle) {
    BT_LOGD("[HCI] no link 0x%x to count a packet on\n", unsigned(handle));
}

}  // namespace le
