// Arbitrary announce-report and announce-terminated event parameters through
// the discovery event handlers and on through the service layer's module-1
// and module-2 slots: each decoded report becomes a seek result that reaches
// the application's slot 8 on the seek-result task, which reads every data
// byte it is given. The parameters sit in a block of their exact length, so
// any read past the event shows; a result not freed shows in the leak check.
#include <stddef.h>
#include <stdint.h>

#include <semaphore>

#include "bounds_checked.h"
#include "discovery/fuzz_adv_report_feed.h"
#include "fuzz_touch.h"
#include "access/nox_aa_dd.h"
#include "hci/nox_hci.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/btsrv_task.h"
#include "sched/fsm.h"
#include "sched/wait_handle.h"
#include "sle_device_discovery.h"
#include "srv/sle_scan_result_report_task.h"
#include "srv/sle_srv_modules.h"
#include "transport/nox_adapter.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

std::binary_semaphore g_fed{0};
std::binary_semaphore g_through{0};

void on_result(const sle_seek_result_t *r) {
    fuzz_support::touch(r, sizeof *r);
    fuzz_support::touch(r->data, r->data_length);
}
// The marker behind each input's result.
void on_marker(void) { g_through.release(); }

struct Input {
    const uint8_t *data;
    size_t size;
};

void feed(fsm_inst_t *, uint8_t, void *arg) {
    const auto *in = static_cast<const Input *>(arg);
    fuzz_support::feed_adv_report_event(in->data, in->size);
    g_fed.release();
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    h_logger_register(quiet);
    btsrv_task_init();
    btsrv_sle_scan_result_report_task_init();
    init_handle();
    init_schedule();
    nox_hci_fsm_inst();
    nox_manager_init();
    nox_post_stack_event(nox_stack_init, nullptr);
    // The service layer's handler and module tables, as enable_sle sets them.
    btsrv_register_msg_handle_func(BTSRV_MSG_SLE_ANNOUNCE_SEEK, btsrv_handle_sle_device_discovery_msg);
    btsrv_sle_scan_result_report_callback_reg(btsrv_handle_sle_device_discovery_msg);
    const nox_adv_cbks_t a{btsrv_sle_adv_cbk};
    const nox_scan_cbks_t s{btsrv_sle_scan_cbk, btsrv_sle_adv_report_cbk};
    nox_manager_reg_exter_cbks(NOX_MODULE_ADV, &a, sizeof a);
    nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, &s, sizeof s);
    sle_announce_seek_callbacks_t t{};
    t.seek_result_cb = on_result;
    t.dfr_cb = on_marker;
    sle_announce_seek_register_callbacks(&t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    if (size == 0 || size > 2100) return 0;
    Input in{data, size};
    // The handlers belong to the scheduler thread, where the announce items live.
    fsm_event_func_external(g_nox_fsminst, feed, feed, &in, 1);
    g_fed.acquire();
    // A result the input made is queued by now; the marker (type 9) follows
    // it through the same queue and task.
    if (btsrv_send_sle_scan_result_msg(BTSRV_MSG_SLE_ANNOUNCE_SEEK, 9, 0, 0, 0) == 0) g_through.acquire();
    return 0;
}
