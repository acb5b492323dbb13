// LE host core: commands per second through the queue against the scripted
// controller answering at once (post, Command Complete, next), from 1 and 3
// threads; LE advertising reports dispatched per second to 1 and 5 one-row
// registrations on the sub-event, and handled per second (the report row,
// remote records, the 0x59 dispatch) for 1 and 100 advertisers. Stack
// timers run in manual mode (no OS timer per command), so the figures are
// the core's own work (main: le_bench_main.cpp).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <semaphore>
#include <vector>

#include "data/global_ram.h"
#include "hci/hci_cbk.h"
#include "hci/hci_core.h"
#include "le_scripted_ctrl.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace {

int quiet(uint32_t, const char *, ...) { return 0; }

std::counting_semaphore<1 << 24> g_done{0};

void on_done(uint32_t, void *, void *data, uint32_t) {
    mem_frees(data);
    g_done.release();
}
const le::hci_cbk_row_t kDone[] = {{le::kKeyCommandComplete, on_done}};

// Five one-row report tables, each its own rows.
const le::hci_cbk_row_t kReports[5][1] = {
    {{0x42, on_done}}, {{0x42, on_done}}, {{0x42, on_done}}, {{0x42, on_done}}, {{0x42, on_done}}};

le_sim::ScriptedController *controller() {
    static le_sim::ScriptedController *c = [] {
        h_logger_register(quiet);
        stack_timer_set_manual(1);
        init_schedule();
        le::hcih_init();
        auto *ctrl = new le_sim::ScriptedController(1);
        ctrl->on(0x200B).complete({0});
        le::hci_cbk_reg(kDone, 1);
        le::hci_tl_reg(ctrl->tl_id(), ctrl->ops());
        return ctrl;
    }();
    return c;
}

void BM_CommandRoundTrip(benchmark::State &state) {
    controller();
    for (auto _ : state) {
        void *p = btos_new(8);
        std::memset(p, 0, 8);
        le::hci_cmd_send_func(nullptr, p, 0x0008200Bu);
        g_done.acquire();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandRoundTrip)->Threads(1)->Threads(3)->UseRealTime();

void BM_AdvertisingReportDispatch(benchmark::State &state) {
    le_sim::ScriptedController *ctrl = controller();
    const int tables = int(state.range(0));
    for (int i = 0; i < tables; ++i) le::hci_cbk_reg(kReports[i], 1);
    const le_sim::Bytes report = le_sim::le_event(0x02, {1, 0, 0, 1, 2, 3, 4, 5, 6, 3, 2, 1, 6, 0xC4});
    for (auto _ : state) {
        ctrl->inject(report);
        for (int i = 0; i < tables; ++i) g_done.acquire();
    }
    for (int i = 0; i < tables; ++i) le::hci_cbk_un_reg(kReports[i]);
    ctrl->wait_delivered();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdvertisingReportDispatch)->Arg(1)->Arg(5)->UseRealTime();

// Advertising reports handled: each one through the LE advertising report
// row, the remote record found or made and the 0x59 dispatch to one
// registrant. One advertiser repeated (its record refreshed), or 100
// rotating through the 8 remote records (each report makes a record and
// evicts the oldest); one report at a time (as the dispatch figure above),
// or 100 handed over at once and then waited for (what the host takes when
// the controller does not wait).
const le::hci_cbk_row_t kRemoteChanged[] = {{le::kKeyRemoteChanged, on_done}};

void BM_AdvertisingReportsHandled(benchmark::State &state) {
    le_sim::ScriptedController *ctrl = controller();
    const int64_t batch = state.range(1);
    std::vector<le_sim::Bytes> reports;
    for (int i = 0; i < state.range(0); ++i)
        reports.push_back(le_sim::le_event(0x02, {1, 0, 0, uint8_t(i), 0x22, 0x33, 0x44, 0x55, 0x16, 3, 2, 1, 6, 0xC4}));
    le::hci_cbk_reg(kRemoteChanged, 1);
    size_t next = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            ctrl->inject(reports[next]);
            if (++next == reports.size()) next = 0;
        }
        for (int64_t i = 0; i < batch; ++i) g_done.acquire();
    }
    le::hci_cbk_un_reg(kRemoteChanged);
    ctrl->wait_delivered();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_AdvertisingReportsHandled)
    ->ArgNames({"advertisers", "batch"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({1, 100})
    ->Args({100, 100})
    ->UseRealTime();

}  // namespace
