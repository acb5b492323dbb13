// Connection creation: the legacy LE Create Connection with the connection
// defaults, and the own-address choice it needs.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"
#include "hci/hci_remote.h"

namespace le {

typedef struct hci_acl_link hci_acl_link_t;

// LE Create Connection (0x200D) to the link's peer, completing with the LE
// Connection Complete (event index 0x41), no owner; the arbiter's current
// becomes 1 first.
void le_connect(hci_local_t *local, hci_acl_link_t *link);
// The supervision timeout of the legacy command for an interval maximum and
// a latency (10 ms units).
uint16_t le_connect_supervision_timeout(uint16_t interval_max, uint16_t latency);

// LE Extended Create Connection (0x2043): {u8 filter policy, u8 own type,
// u8 peer type, 6 peer bytes, u8 PHYs}, then 16 bytes per PHY (1M, 2M,
// Coded): scan interval, scan window, interval min, interval max, latency,
// supervision timeout, CE length min, max (little-endian u16).
inline constexpr uint8_t kExtConnectHeadLen = 10;
inline constexpr uint8_t kExtConnectPhyLen = 16;
typedef struct {
    uint16_t scan_interval, scan_window;
    uint16_t interval_min, interval_max;
    uint16_t latency, supervision_timeout;
    uint16_t min_ce_len, max_ce_len;
} le_ext_connect_phy_t;
static_assert(sizeof(le_ext_connect_phy_t) == kExtConnectPhyLen, "per-PHY block of 0x2043");

// Extended connection to the link's peer (null: to the accept list); the
// arbiter's current becomes 1 first.
void le_ext_connect(hci_local_t *local, hci_acl_link_t *link);
// Fills the per-PHY blocks of the PHYs in record[9] into area (length bytes)
// for the remote (null: the defaults); the bytes written.
uint32_t le_ext_connect_set_param(const hci_remote_t *remote, const uint8_t *record, uint8_t *area, uint32_t length);
// A connection to any device of the accept list, on the first controller.
void le_connect_white_list(void);
// Hooks before the legacy and the extended command.
void le_connect_reserve(hci_local_t *local);
void le_ext_connect_reserve(hci_local_t *local);

}  // namespace le
