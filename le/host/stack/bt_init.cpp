// The LE layers come up in the order L2CAP, SMP, GATT, GAP and go down in
// the reverse order, HCI last, each tear-down on the scheduler thread. The
// caller of bt_done waits for the scheduler's own end signal, so nothing
// posted before the stop is still running when it returns.
#include "stack/bt_init.h"

#include "gap/gap_api.h"
#include "hci/hci_core.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/wait_handle.h"
#include "stack/ble_conf.h"
#include "stack/bt_layers.h"

namespace le {

osal_semaphore *g_quit_ev = nullptr;

void bt_init_reserv(void) { ble_conf_init(); }

void bt_init_stack(void) {
    l2cap_init();
    smp_init();
    gatt_init();
}

void bt_init_profile(void) { gap_init(); }

void bth_init(void) {
    bt_init_reserv();
    bt_init_stack();
    bt_init_profile();
}

void bt_done_profile(void) { gap_done(); }

void bt_done_stack(void) {
    osal_semaphore *ev = create_event(nullptr);
    if (ev == nullptr) {
        BT_LOGE("[BTH] bt done: no quit event, hci %p\n", static_cast<void *>(hci_fsminst));
        return;
    }
    g_quit_ev = ev;
    const bool wait = schedule_set_end_event(ev) != 0;
    gatt_done();
    smp_done();
    l2cap_done();
    hci_done();
    // The stop record: no instance, no handler, no fallback. Everything
    // posted before it runs first.
    fsm_event_func_external(nullptr, nullptr, nullptr, nullptr, 0);
    if (wait) waitfor_singleobject(ev);
    close_event(ev);
    g_quit_ev = nullptr;
    done_handle();
    btos_dep_done();
}

void bt_done(void) {
    if (runtime::sched::on_scheduler_thread()) {
        // It would wait for its own thread's end for ever.
        BT_LOGE("[BTH] bt done called on the scheduler thread, ignored, hci %p\n", static_cast<void *>(hci_fsminst));
        return;
    }
    bt_done_profile();
    bt_done_stack();
}

void bt_profile_cleanup(void) { gap_cleanup(); }

void bt_stack_cleanup(void) {
    gatt_cleanup();
    smp_cleanup();
    l2cap_cleanup();
    hci_cleanup();
    schedule_loop_cleanup();
    cleanup_handle();
}

void bt_cleanup(void) {
    bt_profile_cleanup();
    bt_stack_cleanup();
}

void bt_init_env(void) {
    btos_dep_init();
    init_handle();
    init_schedule();
}

}  // namespace le
