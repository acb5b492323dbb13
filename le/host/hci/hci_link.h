// ACL links of the command core. Stand-in until the links land: look-ups
// find nothing, removals log and do nothing.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

typedef struct hci_acl_link hci_acl_link_t;

hci_acl_link_t *hci_acl_link_find_by_handle(hci_local_t *local, uint16_t handle);
hci_acl_link_t *hci_acl_link_find_by_bredr_addr(hci_local_t *local, const uint8_t *addr);
// The LE link being created, if any.
hci_acl_link_t *hci_acl_link_find_creating(hci_local_t *local);
void hci_acl_link_remove_all(hci_local_t *local, uint8_t reason);
// Whether a link refers to the remote record.
bool hci_acl_link_refers_to(const void *remote);
// Removes the links of a remote record.
void hci_acl_link_remove_by_remote(const void *remote, uint8_t reason);
void hci_acl_link_remove_all_context(hci_context_t *ctx);
void hci_ev_disconnection_complete(hci_local_t *local, void *data, uint32_t length);

}  // namespace le
