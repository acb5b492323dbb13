// Stand-in for the ACL links: no link is ever made, so every look-up finds
// nothing; the calls that would change links log what they were asked.
#include "hci/hci_link.h"

#include "os/bt_log.h"

namespace le {

hci_acl_link_t *hci_acl_link_find_by_handle(hci_local_t *, uint16_t) { return nullptr; }
hci_acl_link_t *hci_acl_link_find_by_bredr_addr(hci_local_t *, const uint8_t *) { return nullptr; }
hci_acl_link_t *hci_acl_link_find_creating(hci_local_t *) { return nullptr; }

void hci_acl_link_remove_all(hci_local_t *local, uint8_t reason) {
    BT_LOGD("[HCI] remove links of controller %u, reason %u\n", local != nullptr ? unsigned(local->tl_id) : 0u,
            unsigned(reason));
}

bool hci_acl_link_refers_to(const void *) { return false; }

void hci_acl_link_remove_by_remote(const void *, uint8_t reason) {
    BT_LOGD("[HCI] remove links of a remote, reason %u\n", unsigned(reason));
}

void hci_acl_link_remove_all_context(hci_context_t *ctx) {
    BT_LOGD("[HCI] remove every link, %u listed\n", ctx != nullptr ? unsigned(list_count(&ctx->links)) : 0u);
}

void hci_ev_disconnection_complete(hci_local_t *, void *, uint32_t length) {
    BT_LOGI("[HCI] disconnection complete without a link, len %u\n", unsigned(length));
}

}  // namespace le
