// Run-time switches of the LE host and the exported configuration variables
// of its layers, with their defaults. Plain variables without locks: set
// them before the stack starts or between operations; the layers read them
// on the scheduler thread. The HCI core's own switches are in hci/hci_conf.h
// and hci/hci_controller.h, the remote-record defaults in hci/hci_remote.h.
#pragma once

#include <cstdint>

namespace le {

// Switches with accessors.
extern uint8_t g_is_pts_mode;                        // 0
extern uint16_t g_l2cap_security_keyword;            // 0x97
extern uint16_t g_l2cap_cid_userset;                 // 0
extern uint16_t g_att_security_keyword;              // 0x97
extern uint8_t g_gatt_item_need_auth_check;          // 0
extern uint8_t g_gatt_item_need_pend_flag;           // 0
extern uint32_t g_config_le_resolution_addr_enable;  // 0
extern uint8_t g_is_gap_name_update;                 // 1
extern uint8_t g_gatt_device_name[128];              // all zero
extern uint8_t g_gatt_device_name_len;               // 128
extern uint32_t g_config_smp_lesc;                   // 1; cleared by every ble_conf_init

void bth_set_pts_mode(uint32_t mode);  // a non-zero low byte stores 1
uint8_t bth_is_pts_mode(void);
void bth_set_l2cap_sec_keyword(uint16_t keyword);
void bth_set_l2cap_cid_userset(uint16_t cid);
void bth_set_att_sec_keyword(uint16_t keyword);
uint16_t bth_get_att_sec_keyword(void);
void bth_set_att_auth_check_flag(uint8_t flag);
uint8_t bth_get_att_auth_check_flag(void);
void bth_set_att_pend_check_flag(uint8_t flag);
uint8_t bth_get_att_pend_check_flag(void);
uint32_t bth_conf_set_le_resolution_enable(uint32_t enable);
uint32_t bth_conf_get_le_resolution_enable(void);
uint8_t bth_is_gap_name_update(void);
uint8_t *bth_get_gatt_device_name(void);
uint8_t bth_get_gatt_device_name_len(void);

// Clears g_config_smp_lesc; run at every bth_init.
void ble_conf_init(void);

// HCI core.
extern uint32_t g_config_le_privacy;             // 1
extern uint32_t g_config_le_slave_use_privacy;   // 0
extern uint32_t g_config_le_master_use_privacy;  // 0
extern uint32_t g_config_gap_use_static_addr;    // 0
// SMP: the 16-byte root key of the identity roots (ER, IR), least
// significant byte first; default the bytes of "QuietRiverStone7".
extern uint8_t g_smp_root_key[16];
extern uint32_t g_hci_qos_realtime_flush_max;    // 20
// Connection defaults (HCI units).
extern uint16_t g_hci_tgap_scan_fast_interval_min;            // 48
extern uint16_t g_hci_tgap_scan_fast_window;                  // 48
extern uint16_t g_hci_tgap_scan_fast_interval_coded;          // 192
extern uint16_t g_hci_tgap_scan_fast_window_coded;            // 72
extern uint16_t g_hci_tgap_initial_conn_interval_coded_min;   // 72
extern uint16_t g_hci_tgap_initial_conn_interval_coded_max;   // 120
extern uint16_t g_hci_tgap_slave_latency;                     // 0
extern uint16_t g_hci_tgap_max_latency_min;                   // 0
extern uint16_t g_hci_create_conn_supervision_timeout_delta;  // 44
extern uint16_t g_hci_tgap_supervision_to_delta;              // 44
extern uint16_t g_hci_tgap_supervision_to_min;                // 10
extern uint16_t g_hci_tgap_supervision_to_max;                // 3200
extern uint16_t g_hci_gtap_min_ce_len;                        // 10
extern uint16_t g_hci_gtap_max_ce_len;                        // 10
// L2CAP.
extern uint32_t g_l2cap_link_timeout;             // 10
extern uint16_t g_l2cap_min_connection_interval;  // 0
extern uint16_t g_l2cap_max_connection_interval;  // 0
extern uint8_t g_l2cap_min_encry_keysize;         // 7
extern uint8_t g_l2cap_item_need_auth_check;      // 0
// ATT/GATT.
extern uint16_t g_att_mtu_le_default;                         // 23
extern uint16_t g_att_mtu_le_max;                             // 517
extern uint16_t g_att_connection_timeout;                     // 300
extern uint16_t g_att_min_connection_interval;                // 7
extern uint16_t g_att_max_connection_interval;                // 7
extern uint16_t g_att_slave_latency;                          // 2
extern uint8_t g_gatt_min_encry_keysize;                      // 8
extern uint8_t g_gatt_properties_device_name;                 // 10
extern uint8_t g_gatt_properties_appearance;                  // 10
extern uint8_t g_gatt_properties_central_address_resolution;  // 2
extern uint8_t g_gatt_properties_connection_parameters;       // 2
extern uint8_t g_config_att_trnas_save_copy;                  // 0
extern uint8_t g_config_le_eatt_service_support;              // 0
extern uint8_t g_config_le_runtime_service_change;            // 0
// SMP.
extern uint32_t g_config_smp_mode;                 // 1
extern uint32_t g_smp_lesc_enable;                 // 1
extern uint32_t g_smp_slave_peerkeys_max;          // 10
extern uint32_t g_config_fixed_public_secret_key;  // 0
// GAP.
extern uint8_t g_gap_adv_retry_max_num;                  // 3
extern uint8_t g_gap_min_encry_keysize;                  // 7
extern uint8_t g_gap_max_encry_keysize;                  // 16
extern uint16_t g_gap_group_vendor_specific;             // 0xFC00
extern uint32_t g_gap_extended_advertising_duration_ms;  // 10
extern uint32_t g_gap_extended_scan_duration_ms;         // 10
extern uint32_t g_gap_extended_scan_period_ms;           // 1280
// LE API layer.
extern uint32_t g_config_le_s_can_use_privacy;  // 0

}  // namespace le
