// Empty extension hooks of GAP.
#include "gap/gap_reserve.h"

namespace le {

// Fills GAP's hook points with functions that ignore their arguments and have no side effects;
// gap_service_cbk_reserve alone returns a value, the event code it was given, unchanged.
void gaph_init_reserve(void) {}
void gaph_internal_cbk_reserve(void *, const void *, uint32_t, uint32_t) {}
void gap_vendor_command_cbk_reserv(void *, const void *, uint32_t, uint32_t) {}
void gaph_lemgr_cleanup_reserve(void) {}
void gaph_lemgr_done_reserve(void) {}
void gap_acllink_cbk_reserv(const void *, uint8_t) {}
void gaph_smp_cbk_reserve(uint8_t, const void *) {}
uint32_t gap_service_cbk_reserve(uint32_t event, const void *) { return event; }
void gaph_acl_link_disconnect_chr_report(const void *, uint8_t) {}

}  // namespace le
