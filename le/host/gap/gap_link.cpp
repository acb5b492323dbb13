// Stand-ins for GAP's link and security handlers.
#include "gap/gap_link.h"

#include "data/global_ram.h"
#include "os/bt_log.h"

namespace le {

void gaph_acl_link_ev_cbk(void *record, uint32_t length, uint8_t transport) {
    BT_LOGI("[GAP] link event of transport %u, %u bytes, not handled yet\n", unsigned(transport), unsigned(length));
    mem_frees(record);
}

void gaph_encryption_change_ev_cbk(void *record, uint32_t length) {
    BT_LOGI("[GAP] encryption change, %u bytes, not handled yet\n", unsigned(length));
    mem_frees(record);
}

void gaph_smp_cbk(uint8_t type, void *record) {
    BT_LOGI("[GAP] security manager report %u, not handled yet\n", unsigned(type));
    mem_frees(record);
}

}  // namespace le
