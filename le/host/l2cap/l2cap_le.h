// The L2CAP call GAP makes. Stand-in until L2CAP lands.
#pragma once

#include <cstdint>

namespace le {

// The 16-byte connection parameter update request.
typedef struct {
    uint8_t peer[8];
    uint16_t interval_min;
    uint16_t interval_max;
    uint16_t latency;
    uint16_t timeout;
} l2cap_param_update_t;
static_assert(sizeof(l2cap_param_update_t) == 16, "the parameter update request is 16 bytes");

// record: a heap l2cap_param_update_t, L2CAP's from the call on. Stand-in:
// logged and freed.
void l2cap_connection_parameter_update_req(l2cap_param_update_t *record);

}  // namespace le
