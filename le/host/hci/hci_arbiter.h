// The LE advertising, scanning and initiating arbiter as the command core
// sees it. Built so far: the waiting-link step of the check and the step
// after a connection; the advertising and scanning steps, going idle and the
// enable results are stand-ins that log.
#pragma once

#include <cstdint>

#include "hci/hci_core.h"

namespace le {

// Bytes of hci_local_t::le_arbiter.
inline constexpr uint8_t kArbTarget = 0;
inline constexpr uint8_t kArbCurrent = 1;
inline constexpr uint8_t kArbExtAdv = 2;
// Values of the current byte.
enum LeArbiterState : uint8_t {
    kArbIdle = 0,
    kArbInitiating = 1,
    kArbScanning = 2,
    kArbAdvertising = 3,
    kArbAdvertisingScanning = 4,
};
inline constexpr uint8_t kArbChangeAwaited = 63;  // above: a result is awaited

// The check: a waiting LE link is connected when nothing else runs.
void le_isa_check(hci_local_t *local);
// After a connection complete, a link removal or a failed cancel.
void le_isa_connect_complete(hci_local_t *local);
// Stand-ins.
void le_isa_go_idle(hci_local_t *local);
void hci_arbiter_enable_failed(hci_local_t *local, uint16_t opcode, uint16_t status);
void hci_op_le_set_scan_advertise_enable(hci_local_t *local, void *data, uint32_t length);

}  // namespace le
