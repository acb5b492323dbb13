// The LE event rows of the core's LE table.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

void hci_ev_le_advertising_report(hci_local_t *local, void *data, uint32_t length);
void hci_ev_le_direct_advertising_report(hci_local_t *local, void *data, uint32_t length);
void hci_ev_le_connection_complete(hci_local_t *local, void *data, uint32_t length);
void hci_ev_le_enhanced_connection_complete(hci_local_t *local, void *data, uint32_t length);
void hci_ev_le_connection_update_complete(hci_local_t *local, void *data, uint32_t length);
void hci_ev_le_read_remote_used_features(hci_local_t *local, void *data, uint32_t length);
void hci_ev_le_remote_connection_parameter_request(hci_local_t *local, void *data, uint32_t length);
void hci_op_le_create_connection_cancel(hci_local_t *local, void *data, uint32_t length);
// Extended advertising reports reach only the tables upper layers register.
void hci_ev_le_extended_advertising_report(hci_local_t *local, void *data, uint32_t length);

}  // namespace le
