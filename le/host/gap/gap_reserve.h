// Extension hooks of GAP, called at fixed points; each does nothing here.
#pragma once

#include <cstdint>

namespace le {

void gaph_init_reserve(void);
// HCI events of the GAP tables that GAP does not handle.
void gaph_internal_cbk_reserve(void *owner, const void *record, uint32_t length, uint32_t key);
// Vendor-command completions with an unknown key.
void gap_vendor_command_cbk_reserv(void *ctx, const void *record, uint32_t length, uint32_t key);
void gaph_lemgr_cleanup_reserve(void);
void gaph_lemgr_done_reserve(void);
// Link events of other kinds, Security Manager reports of other types, local
// GAP service events, and a local disconnect or kill request.
void gap_acllink_cbk_reserv(const void *record, uint8_t transport);
void gaph_smp_cbk_reserve(uint8_t type, const void *record);
uint32_t gap_service_cbk_reserve(uint32_t event, const void *data);
void gaph_acl_link_disconnect_chr_report(const void *peer, uint8_t reason);

}  // namespace le
