// SLE service layer, seek results: one host in this process, enabled through
// enable_sle against a simulator server the program runs itself.
//
// Two figures, printed as ratios from the same run:
// - the scheduler-side cost of one report (btsrv_sle_adv_report_cbk with a
//   31-byte report, the results drained into an empty slot 8), over its
//   floor: two bt_os_new/bt_os_free pairs and one push and pop of a
//   btsrv_msg_t on a queue of 512 that does not wait (goal: within 2);
// - results per second reaching slot 8 from announce reports the host's
//   controller injects, over reports per second reaching a counting
//   module-2 slot that replaces the service layer's table (goal: at least
//   0.9, the service layer keeping up with the host core).
//
// Built twice: sle_srv_dd_bench carries the seek-result task, and
// sle_srv_dd_bench_shared does not (results go to the service task, as in
// the shared library).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/nox_manager.h"
#include "nox_dd_api.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/btsrv_task.h"
#include "sched/os_queue.h"
#include "sle_device_discovery.h"
#include "sle_sim_server.h"
#include "srv/sle_srv_modules.h"
#include "uapi_nox_dev_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;

int quiet(uint32_t, const char *, ...) { return 0; }

constexpr size_t kDataLen = 31;
constexpr unsigned kBatch = 256;  // below the queue's 512: nothing is dropped

// Counts of what reached the application and the counting module-2 slot.
struct Counts {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t results = 0;
    uint64_t reports = 0;
    bool enabled = false;
    unsigned seeks = 0;
};
Counts &counts() {
    static auto *c = new Counts;  // the service threads may report while the process exits
    return *c;
}
template <typename F>
void bump(F f) {
    Counts &c = counts();
    {
        std::lock_guard<std::mutex> l(c.mu);
        f(c);
    }
    c.cv.notify_all();
}
template <typename P>
bool wait_for(P pred) {
    Counts &c = counts();
    std::unique_lock<std::mutex> l(c.mu);
    return c.cv.wait_for(l, std::chrono::seconds(30), [&] { return pred(c); });
}

void on_enable(uint32_t status) { bump([&](Counts &c) { c.enabled = status == 0; }); }
void on_seek_enable(uint32_t) { bump([](Counts &c) { c.seeks++; }); }
void on_result(const sle_seek_result_t *) { bump([](Counts &c) { c.results++; }); }
void on_report(void *) { bump([](Counts &c) { c.reports++; }); }

std::unique_ptr<sle::sim::Server> g_server;
sle::sim::Controller *g_ctrl = nullptr;

// One simulator and one host seeking, for the whole program.
bool host_up() {
    static bool up = false;
    if (g_server) return up;
    h_logger_register(quiet);
    sle::sim::Settings s;
    s.keep_record = false;
    const std::string path = "/tmp/sle_srv_dd_bench_" + std::to_string(getpid()) + ".sock";
    g_server = std::make_unique<sle::sim::Server>(path, s);
    if (!g_server->start()) return false;
    setenv("SLE_DEVICE_NODE", path.c_str(), 1);
    char dir[] = "/tmp/sle_srv_dd_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr || sle_dev_manager_register_file_path(dir) != 0) return false;
    sle_announce_seek_callbacks_t t{};
    t.sle_enable_cb = on_enable;
    t.seek_enable_cb = on_seek_enable;
    t.seek_result_cb = on_result;
    sle_announce_seek_register_callbacks(&t);
    if (enable_sle() != 0 || !wait_for([](Counts &c) { return c.enabled; })) return false;
    g_ctrl = g_server->wait_controller(0, std::chrono::seconds(10));
    sle_seek_param_t p{};
    p.seek_phys = 1;
    p.seek_interval[0] = p.seek_window[0] = 0x60;
    if (g_ctrl == nullptr || sle_set_seek_param(&p) != 0 || sle_start_seek() != 0) return false;
    up = wait_for([](Counts &c) { return c.seeks == 1; });
    return up;
}

// A report as the stack hands it to module 2: the 24-byte head, the data.
std::vector<uint8_t> report() {
    std::vector<uint8_t> r(sizeof(nox_adv_report_info_t) + kDataLen);
    auto *info = reinterpret_cast<nox_adv_report_info_t *>(r.data());
    info->addr_type = 0;
    for (uint8_t i = 0; i < 6; ++i) info->addr[i] = uint8_t(0x10 + i);
    info->rssi = -50;
    info->event_type = 1;
    info->data_len = kDataLen;
    for (size_t i = 0; i < kDataLen; ++i) info->data[i] = uint8_t(i);
    return r;
}

// The 0x180B parameters of the same report.
std::vector<uint8_t> report_event() {
    std::vector<uint8_t> e{1, 0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                           uint8_t(-50), uint8_t(kDataLen)};
    for (size_t i = 0; i < kDataLen; ++i) e.push_back(uint8_t(i));
    return e;
}

double g_report_ns = 0, g_floor_ns = 0, g_slot8_per_s = 0, g_module2_per_s = 0;

void BM_ReportOnTheScheduler(benchmark::State &state) {
    if (!host_up()) {
        state.SkipWithError("host did not come up");
        return;
    }
    auto r = report();
    double ns = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        uint64_t before = 0;
        wait_for([&](Counts &c) {
            before = c.results;
            return true;
        });
        const auto t0 = Clock::now();
        for (unsigned i = 0; i < kBatch; ++i) btsrv_sle_adv_report_cbk(r.data());
        const auto t = std::chrono::duration<double>(Clock::now() - t0);
        state.SetIterationTime(t.count());
        ns += t.count() * 1e9;
        n += kBatch;
        // Drained before the next batch, outside the measured time.
        if (!wait_for([&](Counts &c) { return c.results >= before + kBatch; })) {
            state.SkipWithError("results did not arrive");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(n));
    g_report_ns = ns / double(n);
}
BENCHMARK(BM_ReportOnTheScheduler)->UseManualTime();

void BM_ReportFloor(benchmark::State &state) {
    os_queue_t *q = nullptr;
    if (os_queue_init("BENCH_FLOOR", &q, 512, sizeof(btsrv_msg_t)) != 0) {
        state.SkipWithError("no queue");
        return;
    }
    btsrv_msg_t msg{}, out{};
    uint64_t n = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        for (unsigned i = 0; i < kBatch; ++i) {
            void *a = bt_os_new(sizeof(sle_seek_result_t));
            void *b = bt_os_new(kDataLen);
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
            msg.param1 = reinterpret_cast<uintptr_t>(a);
            os_queue_push_wait(&q, &msg, sizeof msg, 0);
            os_queue_pop_wait(&q, &out, sizeof out, 0);
            bt_os_free(b);
            bt_os_free(reinterpret_cast<void *>(out.param1));
        }
        n += kBatch;
    }
    g_floor_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(n);
    state.SetItemsProcessed(int64_t(n));
    os_queue_deinit(&q);
}
BENCHMARK(BM_ReportFloor);

// kBatch injected reports per iteration, waited for where they arrive.
void injected(benchmark::State &state, uint64_t Counts::*where, double *per_s) {
    const auto ev = report_event();
    uint64_t n = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        uint64_t before = 0;
        wait_for([&](Counts &c) {
            before = c.*where;
            return true;
        });
        for (unsigned i = 0; i < kBatch; ++i) g_ctrl->inject_event(0x180B, ev);
        if (!wait_for([&](Counts &c) { return c.*where >= before + kBatch; })) {
            state.SkipWithError("reports did not arrive");
            return;
        }
        n += kBatch;
    }
    *per_s = double(n) / std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetItemsProcessed(int64_t(n));
}

void BM_InjectedToSlotEight(benchmark::State &state) {
    if (!host_up()) {
        state.SkipWithError("host did not come up");
        return;
    }
    injected(state, &Counts::results, &g_slot8_per_s);
}
BENCHMARK(BM_InjectedToSlotEight)->UseRealTime();

void BM_InjectedToCountingModule2(benchmark::State &state) {
    if (!host_up()) {
        state.SkipWithError("host did not come up");
        return;
    }
    const nox_scan_cbks_t counting{nullptr, on_report};
    nox_manager_reg_exter_cbks(NOX_MODULE_SCAN, &counting, sizeof counting);
    injected(state, &Counts::reports, &g_module2_per_s);
    const nox_scan_cbks_t service{btsrv_sle_scan_cbk, btsrv_sle_adv_report_cbk};
    uapi_nox_scan_register_cbks(&service);
}
BENCHMARK(BM_InjectedToCountingModule2)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double load[3] = {};
    if (getloadavg(load, 3) < 0) load[0] = -1;
    std::printf("seek results (%s):\n", SLE_SRV_DD_BENCH_FORM);
    if (g_report_ns > 0 && g_floor_ns > 0) {
        std::printf("  report on the scheduler / floor: %.2f (%.0f ns / %.0f ns; goal: within 2)\n",
                    g_report_ns / g_floor_ns, g_report_ns, g_floor_ns);
    }
    if (g_slot8_per_s > 0 && g_module2_per_s > 0) {
        std::printf("  results/s at slot 8 / reports/s at module 2: %.2f (%.0f / %.0f; goal: at least 0.9)\n",
                    g_slot8_per_s / g_module2_per_s, g_slot8_per_s, g_module2_per_s);
    }
    std::printf("  load average: %.2f\n", load[0]);
    if (btsrv_is_sle_enable()) disable_sle();
    return 0;
}
