// The LE host's switches and exported configuration variables.
#include "stack/ble_conf.h"

#include "os/bt_log.h"

namespace le {

// Holds the LE host's tunables as plain globals, so direct readers and the accessors below see the
// same storage. Two setters reduce the low byte of their argument to 0 or 1; the others store it
// unchanged. ble_conf_init overwrites a single variable and restores no other default, so values
// set before bth_init otherwise stay in force.
uint8_t g_is_pts_mode = 0;
uint16_t g_l2cap_security_keyword = 0x97;
uint16_t g_l2cap_cid_userset = 0;
uint16_t g_att_security_keyword = 0x97;
uint8_t g_gatt_item_need_auth_check = 0;
uint8_t g_gatt_item_need_pend_flag = 0;
uint32_t g_config_le_resolution_addr_enable = 0;
uint8_t g_is_gap_name_update = 1;
uint8_t g_gatt_device_name[128] = {};
// Starts as the full buffer size, not the length of a stored name: the pair describes 128 zero
// bytes until both are written.
uint8_t g_gatt_device_name_len = 128;
// Holds 1 only until ble_conf_init stores 0, so a value set before bth_init is lost;
// g_smp_lesc_enable is separate and keeps its own.
uint32_t g_config_smp_lesc = 1;

uint32_t g_config_le_privacy = 1;
// The root of the device's ER and IR; never logged.
uint8_t g_smp_root_key[16] = {'Q', 'u', 'i', 'e', 't', 'R', 'i', 'v', 'e', 'r', 'S', 't', 'o', 'n', 'e', '7'};
uint32_t g_config_le_slave_use_privacy = 0;
uint32_t g_config_le_master_use_privacy = 0;
uint32_t g_config_gap_use_static_addr = 0;
uint32_t g_hci_qos_realtime_flush_max = 20;
// In HCI units of 0.625 ms, 48 is 30 ms; a window equal to the interval means scanning without a
// pause.
uint16_t g_hci_tgap_scan_fast_interval_min = 48;
uint16_t g_hci_tgap_scan_fast_window = 48;
// 192 is 120 ms and the window of 72 is 45 ms, so the radio listens 37.5% of the time.
uint16_t g_hci_tgap_scan_fast_interval_coded = 192;
uint16_t g_hci_tgap_scan_fast_window_coded = 72;
// Connection intervals count 1.25 ms: 72 to 120 is 90 to 150 ms.
uint16_t g_hci_tgap_initial_conn_interval_coded_min = 72;
uint16_t g_hci_tgap_initial_conn_interval_coded_max = 120;
uint16_t g_hci_tgap_slave_latency = 0;
uint16_t g_hci_tgap_max_latency_min = 0;
uint16_t g_hci_create_conn_supervision_timeout_delta = 44;
uint16_t g_hci_tgap_supervision_to_delta = 44;
// Supervision timeouts count 10 ms, so 10 to 3200 spans 100 ms to 32 s, the range HCI accepts.
uint16_t g_hci_tgap_supervision_to_min = 10;
uint16_t g_hci_tgap_supervision_to_max = 3200;
uint16_t g_hci_gtap_min_ce_len = 10;
uint16_t g_hci_gtap_max_ce_len = 10;

uint32_t g_l2cap_link_timeout = 10;
uint16_t g_l2cap_min_connection_interval = 0;
uint16_t g_l2cap_max_connection_interval = 0;
uint8_t g_l2cap_min_encry_keysize = 7;
uint8_t g_l2cap_item_need_auth_check = 0;

uint16_t g_att_mtu_le_default = 23;
uint16_t g_att_mtu_le_max = 517;
uint16_t g_att_connection_timeout = 300;
uint16_t g_att_min_connection_interval = 7;
uint16_t g_att_max_connection_interval = 7;
uint16_t g_att_slave_latency = 2;
uint8_t g_gatt_min_encry_keysize = 8;
// GATT property bits: 10 is read (0x02) plus write (0x08), and the 2 below is read alone.
uint8_t g_gatt_properties_device_name = 10;
uint8_t g_gatt_properties_appearance = 10;
uint8_t g_gatt_properties_central_address_resolution = 2;
uint8_t g_gatt_properties_connection_parameters = 2;
uint8_t g_config_att_trnas_save_copy = 0;
uint8_t g_config_le_eatt_service_support = 0;
uint8_t g_config_le_runtime_service_change = 0;

uint32_t g_config_smp_mode = 1;
uint32_t g_smp_lesc_enable = 1;
uint32_t g_smp_slave_peerkeys_max = 10;
uint32_t g_config_fixed_public_secret_key = 0;

uint8_t g_gap_adv_retry_max_num = 3;
uint8_t g_gap_min_encry_keysize = 7;
uint8_t g_gap_max_encry_keysize = 16;
// The top six bits of an HCI opcode are its group: 0x3F << 10 = 0xFC00, leaving ten bits for the
// command.
uint16_t g_gap_group_vendor_specific = 0xFC00;
uint32_t g_gap_extended_advertising_duration_ms = 10;
uint32_t g_gap_extended_scan_duration_ms = 10;
uint32_t g_gap_extended_scan_period_ms = 1280;

uint32_t g_config_le_s_can_use_privacy = 0;

void bth_set_pts_mode(uint32_t mode) { g_is_pts_mode = (mode & 0xFF) != 0 ? 1 : 0; }
uint8_t bth_is_pts_mode(void) { return g_is_pts_mode; }
void bth_set_l2cap_sec_keyword(uint16_t keyword) { g_l2cap_security_keyword = keyword; }
void bth_set_l2cap_cid_userset(uint16_t cid) { g_l2cap_cid_userset = cid; }
void bth_set_att_sec_keyword(uint16_t keyword) { g_att_security_keyword = keyword; }
uint16_t bth_get_att_sec_keyword(void) { return g_att_security_keyword; }
void bth_set_att_auth_check_flag(uint8_t flag) { g_gatt_item_need_auth_check = flag; }
uint8_t bth_get_att_auth_check_flag(void) { return g_gatt_item_need_auth_check; }
void bth_set_att_pend_check_flag(uint8_t flag) { g_gatt_item_need_pend_flag = flag; }
uint8_t bth_get_att_pend_check_flag(void) { return g_gatt_item_need_pend_flag; }

uint32_t bth_conf_set_le_resolution_enable(uint32_t enable) {
    // Bits above the low byte are ignored: 0x100 stores 0, 0x102 stores 1.
    g_config_le_resolution_addr_enable = (enable & 0xFF) != 0 ? 1 : 0;
    BT_LOGI("bth config set le resolution enable:[%d]\r\n", int(g_config_le_resolution_addr_enable));
    return 0;
}

uint32_t bth_conf_get_le_resolution_enable(void) {
    BT_LOGI("bth config get le resolution enable:[%d]\r\n", int(g_config_le_resolution_addr_enable));
    return g_config_le_resolution_addr_enable;
}

uint8_t bth_is_gap_name_update(void) { return g_is_gap_name_update; }
// Hands out the live buffer; writing through it leaves g_gatt_device_name_len unchanged.
uint8_t *bth_get_gatt_device_name(void) { return g_gatt_device_name; }
uint8_t bth_get_gatt_device_name_len(void) { return g_gatt_device_name_len; }

void ble_conf_init(void) { g_config_smp_lesc = 0; }

}  // namespace le
