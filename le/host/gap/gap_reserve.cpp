// Empty extension hooks of GAP.
#include "gap/gap_reserve.h"

namespace le {

void gaph_init_reserve(void) {}
void gaph_internal_cbk_reserve(void *, const void *, uint32_t, uint32_t) {}
void gap_vendor_command_cbk_reserv(void *, const void *, uint32_t, uint32_t) {}
void gaph_lemgr_cleanup_reserve(void) {}
void gaph_lemgr_done_reserve(void) {}

}  // namespace le
