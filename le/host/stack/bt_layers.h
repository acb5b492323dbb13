// Start, stop and clean-up of the LE protocol layers between HCI and GAP
// (L2CAP, SMP, GATT). Stand-ins until those layers land: each init logs,
// each done posts an empty tear-down to the scheduler, each cleanup logs.
// GAP's own are in gap/gap_api.h.
#pragma once

namespace le {

void l2cap_init(void);
void l2cap_done(void);
void l2cap_cleanup(void);
void smp_init(void);
void smp_done(void);
void smp_cleanup(void);
void gatt_init(void);
void gatt_done(void);
void gatt_cleanup(void);

// Test seam: sees every step of the layers ("l2cap_init", "gap_done", ...;
// a done step when its tear-down runs on the scheduler). Null by default.
extern void (*bt_layer_step_hook)(const char *step);
// Reports a step to the log and the seam.
void bt_layer_step(const char *step);

}  // namespace le
