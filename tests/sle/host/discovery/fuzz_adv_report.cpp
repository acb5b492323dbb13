// Arbitrary announce-report and announce-terminated event parameters through
// the discovery event table's handlers and their confirmations, up to the
// module-2 report callback, which reads every byte it is given. The
// parameters sit in a block of their exact length, so any read past the
// event shows.
#include <stddef.h>
#include <stdint.h>

#include <semaphore>

#include "bounds_checked.h"
#include "fuzz_adv_report_feed.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "discovery/nox_dd.h"
#include "transport/nox_adapter.h"
#include "hci/nox_hci.h"
#include "managers/nox_manager.h"
#include "sched/wait_handle.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

std::binary_semaphore g_done{0};
volatile uint32_t g_sum;

void on_report(void *report) {
    const auto *r = static_cast<const nox_adv_report_info_t *>(report);
    uint32_t s = 0;
    const auto *b = static_cast<const uint8_t *>(report);
    for (size_t i = 0; i < sizeof(nox_adv_report_info_t) + r->data_len; ++i) s += b[i];
    g_sum = g_sum + s;
}

void on_adv(uint8_t event, void *result) { g_sum = g_sum + event + static_cast<nox_adv_result_t *>(result)->status; }

struct Input {
    const uint8_t *data;
    size_t size;
};

void feed(fsm_inst_t *, uint8_t, void *arg) {
    const auto *in = static_cast<const Input *>(arg);
    fuzz_support::feed_adv_report_event(in->data, in->size);
    g_done.release();
}

void start_once() {
    static bool started = false;
    if (started) return;
    started = true;
    h_logger_register(quiet);
    init_handle();
    init_schedule();
    nox_hci_fsm_inst();
    nox_manager_init();
    nox_post_stack_event(nox_stack_init, nullptr);
    nox_adv_cbks_t a{on_adv};
    nox_scan_cbks_t s{nullptr, on_report};
    nox_manager_reg_exter_cbks(NOX_MODULE_ADV, &a, sizeof a);
    nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, &s, sizeof s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    start_once();
    if (size == 0 || size > 2100) return 0;
    Input in{data, size};
    // The handlers belong to the scheduler thread, where the announce items live.
    fsm_event_func_external(g_nox_fsminst, feed, feed, &in, 1);
    g_done.acquire();
    return 0;
}
