// The rows and calls of GAP's LE advertising and scanning manager. Stand-ins
// until the manager lands: each row logs one line with a value and frees the
// record it is given; clean-up and shut-down have nothing to free yet.
#pragma once

#include <cstdint>

namespace le {

// Rows of g_gap_hcicbk_le and g_gap_hcicbk_le_prime (hci_cbk_func_t).
void gaph_le_mgr_adv_report_ind(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_ext_adv_report_ind(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_scan_timeout_ind(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_adv_set_terminated_ind(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_scan_req_received_ind(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_set_op_report_ind(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_legacy_adv_commnd_cfm(uint32_t length_shifted, void *owner, void *data, uint32_t key);
void gaph_le_mgr_set_scan_commnd_cfm(uint32_t length_shifted, void *owner, void *data, uint32_t key);

void gaph_le_mgr_cleanup(void);
void gaph_le_mgr_done(void);
// Called after a controller start is queued; empty.
void gaph_le_mgr_read_controller_features(void);
// Enables again the advertising set whose connection had the handle.
void gaph_le_mgr_enable_adv_set(uint16_t handle);

}  // namespace le
