// GAP core: synchronous gap_execute_command round trips per second (Read
// BD_ADDR) beside the core's own rate for the same command in the same run
// (hci_command_send_amp to its completion), and full controller starts per
// second through gap_reset_hardware beside hci_controller_init called
// directly. The scripted controller answers at once with an LE 5.0 profile;
// stack timers run in manual mode (main: le_bench_main.cpp). The ratio of
// each pair is GAP's cost, the hand-off to the scheduler and back included.
#include <benchmark/benchmark.h>

#include <semaphore>

#include "data/global_ram.h"
#include "gap/gap_api.h"
#include "hci/hci_cbk.h"
#include "hci/hci_controller.h"
#include "hci/hci_core.h"
#include "le_ctrl_profile.h"
#include "le_scripted_ctrl.h"
#include "os/bt_log.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"
#include "sched/wait_handle.h"
#include "stack/bt_init.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

std::binary_semaphore g_done{0};
int g_owner;

void on_done(uint32_t, void *owner, void *data, uint32_t) {
    mem_frees(data);
    if (owner == &g_owner) g_done.release();
}
const le::hci_cbk_row_t kDone[] = {{le::kOpReadBdAddr, on_done}};

void on_started(void *, void *, void *, uint32_t) { g_done.release(); }

le_sim::ScriptedController *controller() {
    static le_sim::ScriptedController *c = [] {
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_handle();
        init_schedule();
        le::hcih_init();
        le::bth_init();
        auto *ctrl = new le_sim::ScriptedController(1);
        le_sim::ControllerProfile::le5().install(*ctrl);
        le::hci_cbk_reg(kDone, 1);
        le::gap_register_transport_layer(ctrl->tl_id(), ctrl->ops(), nullptr);
        le::gap_reset_hardware();
        return ctrl;
    }();
    return c;
}

void BM_GapExecuteReadBdAddr(benchmark::State &state) {
    controller();
    uint8_t result[7];
    for (auto _ : state) {
        if (le::gap_execute_command(le::kGapReadBdAddrWord, nullptr, 0, result, sizeof result) != 0) {
            state.SkipWithError("execute failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GapExecuteReadBdAddr)->UseRealTime();

void BM_CoreReadBdAddr(benchmark::State &state) {
    controller();
    for (auto _ : state) {
        le::hci_command_send_amp(&g_owner, nullptr, le::kGapReadBdAddrWord, 0);
        g_done.acquire();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreReadBdAddr)->UseRealTime();

void BM_GapStart(benchmark::State &state) {
    controller();
    for (auto _ : state) {
        if (le::gap_reset_hardware() != 0) {
            state.SkipWithError("start failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GapStart)->UseRealTime();

void BM_CoreStart(benchmark::State &state) {
    controller();
    for (auto _ : state) {
        le::hci_controller_init(on_started, nullptr, 0);
        g_done.acquire();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreStart)->UseRealTime();

}  // namespace
