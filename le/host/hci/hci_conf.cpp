/*
 * Defines the HCI settings as plain globals without locking; one has a setter here.
 */
#include "hci/hci_conf.h"

namespace le {

uint8_t g_global_hci_recv_data_print_enable = 0;
uint32_t g_max_acl_rx_print_len = 30;
uint32_t g_config_hc2host_fc_enable = 0;
uint32_t g_hci_start_encryption_timeout = 40000;
uint32_t g_hci_periodic_advertising_create_sync_timeout = 60000;
uint32_t g_config_gap_le_features_init_ready = 0;

void bth_conf_set_hci_receive_printf(uint32_t value) {
    // The mask drops the upper bits, so 0x100 stores 0 while 0x102 stores 1.
    g_global_hci_recv_data_print_enable = (value & 0xFF) != 0 ? 1 : 0;
}

}  // namespace le
