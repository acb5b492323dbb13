// Scheduler and stack-timer costs: post-to-dispatch throughput from one and
// four producer threads, the cost of creating and deleting a stack timer,
// and the CPU an idle process with ten live timers burns (goal: below 1 % of
// one core). Figures only; nothing here fails.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "sched/fsm.h"
#include "sched/stack_timer.h"

namespace {

std::atomic<uint64_t> g_posted;
std::atomic<uint64_t> g_dispatched;

void count_dispatch(fsm_inst_t *, uint8_t, void *) { g_dispatched.fetch_add(1, std::memory_order_relaxed); }

// Each producer posts its share; the time includes draining what it posted.
void BM_PostToDispatch(benchmark::State &state) {
    uint64_t n = 0;
    for (auto _ : state) {
        fsm_event_func_external(nullptr, nullptr, count_dispatch, nullptr, 1);
        ++n;
    }
    const uint64_t target = g_posted.fetch_add(n) + n;
    while (g_dispatched.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    state.SetItemsProcessed(int64_t(n));
}
BENCHMARK(BM_PostToDispatch)->Threads(1)->Threads(4)->UseRealTime();

void never(void *) {}

void BM_TimerCreateDelete(benchmark::State &state) {
    for (auto _ : state) {
        osal_timer_t *t =
            timer_add_lite(nullptr, 60000, 0, nullptr, nullptr, "BENCH", reinterpret_cast<uintptr_t>(never));
        benchmark::DoNotOptimize(timer_del_lite(t));
    }
}
BENCHMARK(BM_TimerCreateDelete)->UseRealTime();

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Ten live timers that do not fire within the window, as a host idles.
void BM_IdleCpuTenTimers(benchmark::State &state) {
    for (auto _ : state) {
        std::vector<osal_timer_t *> timers;
        for (int i = 0; i < 10; ++i) {
            timers.push_back(
                timer_add_lite(nullptr, 600000, 0, nullptr, nullptr, "BENCH", reinterpret_cast<uintptr_t>(never)));
        }
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = cpu_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double cpu = cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        state.counters["cpu_pct_of_one_core"] = 100.0 * cpu / wall;
        for (osal_timer_t *t : timers) timer_del_lite(t);
    }
}
BENCHMARK(BM_IdleCpuTenTimers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
    init_schedule();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
