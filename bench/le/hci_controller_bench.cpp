// LE controller bring-up: full initialisation queues per second against the
// scripted controller answering at once with a complete LE 5.0 profile; and
// remote records found or made per second over 100 rotating addresses (at
// most 8 are kept, so most calls make a record and evict the oldest).
// Stack timers run in manual mode (main: le_bench_main.cpp).
#include <benchmark/benchmark.h>

#include <semaphore>

#include "hci/hci_controller.h"
#include "hci/hci_core.h"
#include "hci/hci_remote.h"
#include "le_ctrl_profile.h"
#include "le_scripted_ctrl.h"
#include "os/bt_log.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

std::binary_semaphore g_started{0};

void on_started(void *, void *, void *, uint32_t) { g_started.release(); }

le_sim::ScriptedController *controller() {
    static le_sim::ScriptedController *c = [] {
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_schedule();
        le::hcih_init();
        auto *ctrl = new le_sim::ScriptedController(1);
        le_sim::ControllerProfile::le5().install(*ctrl);
        le::hci_tl_reg(ctrl->tl_id(), ctrl->ops());
        return ctrl;
    }();
    return c;
}

// Runs fn on the scheduler thread and waits.
template <typename F>
void on_stack(F fn) {
    struct Job {
        F *fn;
        std::binary_semaphore done{0};
    } job{&fn};
    auto run = [](fsm_inst_t *inst, uint8_t, void *d) {
        auto *j = static_cast<Job *>(d);
        if (inst != nullptr) (*j->fn)();
        j->done.release();
    };
    fsm_event_func_external(le::hci_fsminst, run, run, &job, 1);
    job.done.acquire();
}

void BM_FullStart(benchmark::State &state) {
    controller();
    for (auto _ : state) {
        le::hci_controller_init(on_started, nullptr, 0);
        g_started.acquire();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullStart)->UseRealTime();

void BM_RemoteFindCreate(benchmark::State &state) {
    controller();
    constexpr int kBatch = 100;
    uint32_t n = 0;
    for (auto _ : state) {
        on_stack([&] {
            for (int i = 0; i < kBatch; ++i, ++n) {
                const uint8_t addr[6] = {uint8_t(n % 100), 0x22, 0x33, 0x44, 0x55, 0x66};
                benchmark::DoNotOptimize(le::hci_remote_find_create(addr, 0, le::kCapLe));
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RemoteFindCreate)->UseRealTime();

}  // namespace
