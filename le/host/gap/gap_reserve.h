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

}  // namespace le
