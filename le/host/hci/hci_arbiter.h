// The LE advertising, scanning and initiating arbiter as the command core
// sees it. Stand-in until the arbiter lands.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

void hci_arbiter_enable_failed(hci_local_t *local, uint16_t opcode, uint16_t status);
void hci_arbiter_connect_ended(hci_local_t *local, uint16_t status);
void hci_op_le_set_scan_advertise_enable(hci_local_t *local, void *data, uint32_t length);

}  // namespace le
