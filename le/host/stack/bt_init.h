// Start-up and shut-down of the LE protocol layers in their fixed order. The
// HCI core itself starts earlier, with the transport adapter.
#pragma once

#include "os/osal.h"

namespace le {

// The quit event of a running bt_done_stack; null otherwise.
extern osal_semaphore *g_quit_ev;

// ble_conf_init, then L2CAP, SMP and GATT, then GAP.
void bth_init(void);
void bt_init_reserv(void);
void bt_init_stack(void);
void bt_init_profile(void);

// GAP, then GATT, SMP, L2CAP and HCI tear down on the scheduler, which then
// ends for good; returns once its loop has ended. Not on the scheduler
// thread: there it logs and returns without stopping anything.
void bt_done(void);
void bt_done_profile(void);
void bt_done_stack(void);

// On the caller's thread: GAP, GATT, SMP, L2CAP, HCI, the scheduler's queues
// and the wait handles.
void bt_cleanup(void);
void bt_profile_cleanup(void);
void bt_stack_cleanup(void);

// The OS layer, the wait handles and the scheduler.
void bt_init_env(void);

}  // namespace le
