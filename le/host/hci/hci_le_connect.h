// Connection creation: the legacy LE Create Connection with the connection
// defaults, and the own-address choice it needs.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

typedef struct hci_acl_link hci_acl_link_t;

// LE Create Connection (0x200D) to the link's peer, completing with the LE
// Connection Complete (event index 0x41), no owner; the arbiter's current
// becomes 1 first.
void le_connect(hci_local_t *local, hci_acl_link_t *link);
// The supervision timeout of the legacy command for an interval maximum and
// a latency (10 ms units).
uint16_t le_connect_supervision_timeout(uint16_t interval_max, uint16_t latency);

}  // namespace le
