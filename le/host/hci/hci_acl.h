// ACL data path and QoS of the command core. Stand-in until the data path
// lands: received ACL and SCO buffers are logged and freed.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

// Handlers of hci_fsminst; data is the received ble_hci_rx_buf_t (read
// offset behind the type byte), freed here.
void hci_acl_recv_data(fsm_inst_t *inst, uint8_t event, void *data);
void hci_sco_recv_data(fsm_inst_t *inst, uint8_t event, void *data);
void hci_ev_number_of_completed_packets(hci_local_t *local, void *data, uint32_t length);
void hci_qos_clear(hci_local_t *local);
void hci_qos_evaluate(hci_local_t *local);
void hci_acl_drop_orphans(hci_local_t *local);
void hci_qos_listeners_clear(hci_local_t *local);
void hci_link_send_num_increase(hci_local_t *local, uint16_t handle);

}  // namespace le
