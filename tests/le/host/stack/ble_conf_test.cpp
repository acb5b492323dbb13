// The LE host's switches (accessor -> stored value, log line) and the
// defaults of every exported configuration variable.
#include "stack/ble_conf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "hci/hci_conf.h"
#include "hci/hci_controller.h"
#include "hci/hci_remote.h"
#include "os/bth_conf.h"

namespace {

using namespace le;

// One row of the accessor table. The test runs set, then read, and compares the value with stored
// and the captured output with log; name only labels a failure. Signed, narrow and boolean results
// are brought to uint32_t so that one table can hold every switch.
struct Accessor {
    const char *name;
    // Empty for the rows that test a plain getter, so read then sees the value the variable
    // already had. The resolution rows also check here that the setter returns 0.
    std::function<void()> set;
    // Goes through the getter where the row tests one, otherwise straight to the global, so that a
    // setter is checked against what it really stored.
    std::function<uint32_t()> read;
    uint32_t stored;
    const char *log;  // "" when the accessor logs nothing
};

TEST(BleConf, AccessorsStoreAtOnce) {
    // Several arguments are wider than a byte on purpose, and the results follow the low byte
    // alone: 0x100 reads back as 0 although the argument is not zero, 0x201 as 1, and 0x102, whose
    // low byte is 2, as 1. The rows run in order on shared globals, so "resolution off" starts
    // from the 1 that "resolution on" stored and would notice a setter that did nothing.
    const Accessor cases[] = {
        {"pts mode 5", [] { bth_set_pts_mode(5); }, [] { return uint32_t(bth_is_pts_mode()); }, 1, ""},
        {"pts mode 0x100", [] { bth_set_pts_mode(0x100); }, [] { return uint32_t(bth_is_pts_mode()); }, 0, ""},
        {"l2cap keyword", [] { bth_set_l2cap_sec_keyword(0x33); }, [] { return uint32_t(g_l2cap_security_keyword); },
         0x33, ""},
        {"l2cap cid", [] { bth_set_l2cap_cid_userset(0x45); }, [] { return uint32_t(g_l2cap_cid_userset); }, 0x45, ""},
        {"att keyword", [] { bth_set_att_sec_keyword(0x12); }, [] { return uint32_t(bth_get_att_sec_keyword()); }, 0x12,
         ""},
        {"att auth", [] { bth_set_att_auth_check_flag(1); }, [] { return uint32_t(bth_get_att_auth_check_flag()); }, 1,
         ""},
        {"att pend", [] { bth_set_att_pend_check_flag(1); }, [] { return uint32_t(bth_get_att_pend_check_flag()); }, 1,
         ""},
        {"resolution on", [] { EXPECT_EQ(bth_conf_set_le_resolution_enable(0x201), 0u); },
         [] { return g_config_le_resolution_addr_enable; }, 1, "bth config set le resolution enable:[1]\r\n"},
        {"resolution off", [] { EXPECT_EQ(bth_conf_set_le_resolution_enable(0x200), 0u); },
         [] { return g_config_le_resolution_addr_enable; }, 0, "bth config set le resolution enable:[0]\r\n"},
        {"resolution read", [] { g_config_le_resolution_addr_enable = 1; },
         [] { return bth_conf_get_le_resolution_enable(); }, 1, "bth config get le resolution enable:[1]\r\n"},
        {"receive printf", [] { bth_conf_set_hci_receive_printf(0x102); },
         [] { return uint32_t(g_global_hci_recv_data_print_enable); }, 1, ""},
        {"receive printf off", [] { bth_conf_set_hci_receive_printf(0x100); },
         [] { return uint32_t(g_global_hci_recv_data_print_enable); }, 0, ""},
        {"name update", [] {}, [] { return uint32_t(bth_is_gap_name_update()); }, 1, ""},
        {"device name", [] {}, [] { return uint32_t(bth_get_gatt_device_name() == g_gatt_device_name); }, 1, ""},
        {"device name len", [] {}, [] { return uint32_t(bth_get_gatt_device_name_len()); }, 128, ""},
    };
    for (const Accessor &c : cases) {
        // Capture starts before set and ends after read, because the log line can come from either
        // one: the "resolution read" row sets the variable directly, and its text is printed by
        // the getter.
        testing::internal::CaptureStdout();
        c.set();
        // Has to come before GetCapturedStdout, which ends the capture; a getter called later
        // would print its line outside out.
        const uint32_t v = c.read();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(v, c.stored) << c.name;
        // A substring search, so other output around the expected line does no harm. For a row
        // with an empty log, find returns 0 and the check holds whatever was printed.
        EXPECT_NE(out.find(c.log), std::string::npos) << c.name << ": " << out;
    }
    // Set to 1 first so that the 0 below can only come from ble_conf_init. ExportedDefaults
    // expects this variable to start at 1, so the init call is what turns it off.
    g_config_smp_lesc = 1;
    ble_conf_init();
    EXPECT_EQ(g_config_smp_lesc, 0u);
}

// One exported variable with the value it must start with. value is a copy taken while the table
// is built, so the comparison at the end sees the variables as they were then.
struct Default {
    const char *name;
    uint32_t value;
    uint32_t expected;
};

// Holds only where nothing has stored to these variables yet. AccessorsStoreAtOnce, for example,
// leaves g_l2cap_security_keyword at 0x33 and g_config_smp_lesc at 0, where this table expects
// 0x97 and 1, so the two tests cannot share a process in that order.
TEST(BleConf, ExportedDefaults) {
    // The two arrays do not fit a row, which holds a single number, so each is folded into one
    // flag. The flag stays true only if every byte is 0; a failure therefore does not tell which
    // byte differed.
    bool name_zero = true;
    for (uint8_t b : g_gatt_device_name) name_zero = name_zero && b == 0;
    EXPECT_TRUE(name_zero);
    bool mask_zero = true;
    for (uint8_t b : g_hci_le_event_mask) mask_zero = mask_zero && b == 0;
    EXPECT_TRUE(mask_zero);
    // A new exported variable gets a row here, with its name written out as text because that is
    // all a failure shows. Braces do not allow narrowing, so a variable that is signed or wider
    // than 32 bits needs a cast to uint32_t, while bool, 8-bit and 16-bit unsigned ones widen by
    // themselves.
    const Default cases[] = {
        {"g_is_pts_mode", g_is_pts_mode, 0},
        {"g_l2cap_security_keyword", g_l2cap_security_keyword, 0x97},
        {"g_l2cap_cid_userset", g_l2cap_cid_userset, 0},
        {"g_att_security_keyword", g_att_security_keyword, 0x97},
        {"g_gatt_item_need_auth_check", g_gatt_item_need_auth_check, 0},
        {"g_gatt_item_need_pend_flag", g_gatt_item_need_pend_flag, 0},
        {"g_config_le_resolution_addr_enable", g_config_le_resolution_addr_enable, 0},
        {"g_global_hci_recv_data_print_enable", g_global_hci_recv_data_print_enable, 0},
        {"g_is_gap_name_update", g_is_gap_name_update, 1},
        {"g_gatt_device_name_len", g_gatt_device_name_len, 128},
        {"g_config_smp_lesc", g_config_smp_lesc, 1},
        {"g_config_le_privacy", g_config_le_privacy, 1},
        {"g_config_le_slave_use_privacy", g_config_le_slave_use_privacy, 0},
        {"g_config_le_master_use_privacy", g_config_le_master_use_privacy, 0},
        {"g_config_gap_use_static_addr", g_config_gap_use_static_addr, 0},
        {"g_config_hc2host_fc_enable", g_config_hc2host_fc_enable, 0},
        {"g_hci_start_encryption_timeout", g_hci_start_encryption_timeout, 40000},
        {"g_hci_periodic_advertising_create_sync_timeout", g_hci_periodic_advertising_create_sync_timeout, 60000},
        {"g_hci_max_adv_data_len", g_hci_max_adv_data_len, 31},
        {"g_hci_sync_data_packet_len", g_hci_sync_data_packet_len, 255},
        {"g_hci_sync_data_packet_num", g_hci_sync_data_packet_num, 20},
        {"g_hci_qos_realtime_flush_max", g_hci_qos_realtime_flush_max, 20},
        {"g_hci_le_event_mask_isset", g_hci_le_event_mask_isset, 1},
        {"g_config_hci_log_enable", g_config_hci_log_enable, 0},
        {"g_bth_global_heap_statistic_enable", g_bth_global_heap_statistic_enable, 1},
        {"g_max_acl_rx_print_len", g_max_acl_rx_print_len, 30},
        {"g_config_gap_le_features_init_ready", g_config_gap_le_features_init_ready, 0},
        {"g_hci_tgap_scan_fast_interval_min", g_hci_tgap_scan_fast_interval_min, 48},
        {"g_hci_tgap_scan_fast_window", g_hci_tgap_scan_fast_window, 48},
        {"g_hci_tgap_scan_fast_interval_coded", g_hci_tgap_scan_fast_interval_coded, 192},
        {"g_hci_tgap_scan_fast_window_coded", g_hci_tgap_scan_fast_window_coded, 72},
        {"g_hci_tgap_initial_conn_interval_min", g_hci_tgap_initial_conn_interval_min, 24},
        {"g_hci_tgap_initial_conn_interval_max", g_hci_tgap_initial_conn_interval_max, 40},
        {"g_hci_tgap_initial_conn_interval_coded_min", g_hci_tgap_initial_conn_interval_coded_min, 72},
        {"g_hci_tgap_initial_conn_interval_coded_max", g_hci_tgap_initial_conn_interval_coded_max, 120},
        {"g_hci_tgap_slave_latency", g_hci_tgap_slave_latency, 0},
        {"g_hci_tgap_max_latency_min", g_hci_tgap_max_latency_min, 0},
        {"g_hci_create_conn_supervision_timeout_delta", g_hci_create_conn_supervision_timeout_delta, 44},
        {"g_hci_tgap_supervision_to_delta", g_hci_tgap_supervision_to_delta, 44},
        {"g_hci_tgap_supervision_to_min", g_hci_tgap_supervision_to_min, 10},
        {"g_hci_tgap_supervision_to_max", g_hci_tgap_supervision_to_max, 3200},
        {"g_hci_gtap_min_ce_len", g_hci_gtap_min_ce_len, 10},
        {"g_hci_gtap_max_ce_len", g_hci_gtap_max_ce_len, 10},
        {"g_l2cap_link_timeout", g_l2cap_link_timeout, 10},
        {"g_l2cap_min_connection_interval", g_l2cap_min_connection_interval, 0},
        {"g_l2cap_max_connection_interval", g_l2cap_max_connection_interval, 0},
        {"g_l2cap_min_encry_keysize", g_l2cap_min_encry_keysize, 7},
        {"g_l2cap_item_need_auth_check", g_l2cap_item_need_auth_check, 0},
        {"g_att_mtu_le_default", g_att_mtu_le_default, 23},
        {"g_att_mtu_le_max", g_att_mtu_le_max, 517},
        {"g_att_connection_timeout", g_att_connection_timeout, 300},
        {"g_att_min_connection_interval", g_att_min_connection_interval, 7},
        {"g_att_max_connection_interval", g_att_max_connection_interval, 7},
        {"g_att_slave_latency", g_att_slave_latency, 2},
        {"g_gatt_min_encry_keysize", g_gatt_min_encry_keysize, 8},
        {"g_gatt_properties_device_name", g_gatt_properties_device_name, 10},
        {"g_gatt_properties_appearance", g_gatt_properties_appearance, 10},
        {"g_gatt_properties_central_address_resolution", g_gatt_properties_central_address_resolution, 2},
        {"g_gatt_properties_connection_parameters", g_gatt_properties_connection_parameters, 2},
        {"g_config_att_trnas_save_copy", g_config_att_trnas_save_copy, 0},
        {"g_config_le_eatt_service_support", g_config_le_eatt_service_support, 0},
        {"g_config_le_runtime_service_change", g_config_le_runtime_service_change, 0},
        {"g_config_smp_mode", g_config_smp_mode, 1},
        {"g_smp_lesc_enable", g_smp_lesc_enable, 1},
        {"g_smp_slave_peerkeys_max", g_smp_slave_peerkeys_max, 10},
        {"g_config_fixed_public_secret_key", g_config_fixed_public_secret_key, 0},
        {"g_gap_adv_retry_max_num", g_gap_adv_retry_max_num, 3},
        {"g_gap_min_encry_keysize", g_gap_min_encry_keysize, 7},
        {"g_gap_max_encry_keysize", g_gap_max_encry_keysize, 16},
        {"g_gap_group_vendor_specific", g_gap_group_vendor_specific, 0xFC00},
        {"g_gap_extended_advertising_duration_ms", g_gap_extended_advertising_duration_ms, 10},
        {"g_gap_extended_scan_duration_ms", g_gap_extended_scan_duration_ms, 10},
        {"g_gap_extended_scan_period_ms", g_gap_extended_scan_period_ms, 1280},
        {"g_config_le_s_can_use_privacy", g_config_le_s_can_use_privacy, 0},
    };
    // EXPECT rather than ASSERT, so one run lists every default that has changed instead of
    // stopping at the first.
    for (const Default &d : cases) EXPECT_EQ(d.value, d.expected) << d.name;
}

}  // namespace
