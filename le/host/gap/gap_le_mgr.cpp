// Stand-ins for the LE manager's rows.
#include "gap/gap_le_mgr.h"

#include "data/global_ram.h"
#include "os/bt_log.h"

namespace le {

namespace {

// Shared body of the eight rows below. A row is handed the record and must release it, so a
// handler that replaces one of these has to keep the mem_frees on every path. The byte count sits
// in the upper half of length_shifted: 0x00050000 is logged as 5 bytes.
void not_yet(const char *row, uint32_t length_shifted, void *data, uint32_t key) {
    BT_LOGI("[GAP] %s: key 0x%x, %u bytes, not handled yet\n", row, unsigned(key), unsigned(length_shifted >> 16));
    mem_frees(data);
}

}  // namespace

void gaph_le_mgr_adv_report_ind(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("adv report", length_shifted, data, key);
}
void gaph_le_mgr_ext_adv_report_ind(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("ext adv report", length_shifted, data, key);
}
void gaph_le_mgr_scan_timeout_ind(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("scan timeout", length_shifted, data, key);
}
void gaph_le_mgr_adv_set_terminated_ind(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("adv set terminated", length_shifted, data, key);
}
void gaph_le_mgr_scan_req_received_ind(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("scan request received", length_shifted, data, key);
}
void gaph_le_mgr_set_op_report_ind(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("arbiter report", length_shifted, data, key);
}
void gaph_le_mgr_legacy_adv_commnd_cfm(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("legacy adv command", length_shifted, data, key);
}
void gaph_le_mgr_set_scan_commnd_cfm(uint32_t length_shifted, void *, void *data, uint32_t key) {
    not_yet("scan command", length_shifted, data, key);
}

// The count is a constant 0, as no requests are held here.
void gaph_le_mgr_cleanup(void) { BT_LOGD("[GAP] le manager cleanup, %u requests\n", 0u); }
void gaph_le_mgr_done(void) { BT_LOGD("[GAP] le manager done, %u requests\n", 0u); }
void gaph_le_mgr_read_controller_features(void) {}
// gaph_linkcbk_process calls this when a link that had a handle is removed, before its record is
// freed. Nothing is enabled yet; the handle is just logged.
void gaph_le_mgr_enable_adv_set(uint16_t handle) {
    BT_LOGI("[GAP] advertising set of connection 0x%x not kept yet\n", unsigned(handle));
}

}  // namespace le
