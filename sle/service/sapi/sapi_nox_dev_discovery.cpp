// Service API of discovery.
#include "sapi/sapi_nox_dev_discovery.h"

#include "discovery/nox_dd.h"
#include "managers/nox_manager.h"

extern "C" {

// Passes each discovery request to the host core and hands back its result, keeping no state and
// making no copy. The enable and scan requests arrive as plain bytes and are viewed as the core's
// record types. The three table registrations share one entry point and differ only in module and
// table size.
uint32_t sapi_nox_set_adv(const nox_adv_param_t *req) { return nox_dd_set_advertising(req); }
uint32_t sapi_nox_enable_adv(const uint8_t *req) {
    // The cast checks nothing: the buffer must already have the layout and the full size of
    // nox_adv_enable_t.
    return nox_dd_enable_advertising(reinterpret_cast<const nox_adv_enable_t *>(req));
}
uint32_t sapi_nox_remove_adv(uint8_t handle) { return nox_dd_remove_advertising(handle); }
uint32_t sapi_nox_set_scan(const uint8_t *req) {
    return nox_dd_set_scanning(reinterpret_cast<const nox_scan_param_t *>(req));
}
uint32_t sapi_nox_enable_scan(const uint8_t *req) {
    return nox_dd_enable_scanning(reinterpret_cast<const nox_scan_enable_t *>(req));
}
uint32_t sapi_nox_set_public_address(const uint8_t addr[6]) { return nox_dd_set_public_address(addr); }
uint32_t sapi_nox_get_public_address(sle_addr_t *addr) { return nox_dd_get_public_address(addr); }

uint32_t sapi_nox_adv_register_cbks(const nox_adv_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_ADV, table, sizeof *table);
}
uint32_t sapi_nox_scan_register_cbks(const nox_scan_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, table, sizeof *table);
}
uint32_t sapi_nox_basic_register_cbks(const nox_basic_cbks_t *table) {
    return nox_manager_reg_exter_cbks(NOX_MODULE_BASIC, table, sizeof *table);
}

}  // extern "C"
