// Run-time switches and exported variables the command core reads, with
// their defaults. Set before the stack starts (the setters store at once).
#pragma once

#include <cstdint>

namespace le {

extern uint8_t g_global_hci_recv_data_print_enable;              // 0: received-packet log
extern uint32_t g_max_acl_rx_print_len;                          // 30: ACL bytes printed at most
extern uint32_t g_config_hc2host_fc_enable;                      // 0: controller-to-host flow control
extern uint32_t g_hci_start_encryption_timeout;                  // 40000 ms
extern uint32_t g_hci_periodic_advertising_create_sync_timeout;  // 60000 ms
extern uint32_t g_config_gap_le_features_init_ready;             // 1 once LE features are known

// A non-zero low byte stores 1, else 0.
void bth_conf_set_hci_receive_printf(uint32_t value);

}  // namespace le
