// Message queues and the service task: cost of a push and pop, and
// send-to-handler throughput of "btsrv_task". Figures only; never fails.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "sched/btsrv_task.h"
#include "data/buff.h"
#include "os/btos.h"
#include "sched/os_queue.h"

namespace {

void BM_QueuePushPop(benchmark::State &state) {
    os_queue_t *q = nullptr;
    os_queue_init("bench_q", &q, 64, sizeof(btsrv_msg_t));
    btsrv_msg_t msg{};
    for (auto _ : state) {
        os_queue_push(&q, &msg, sizeof(msg));
        os_queue_pop(&q, &msg, sizeof(msg));
    }
    os_queue_deinit(&q);
}
BENCHMARK(BM_QueuePushPop);

std::atomic<uint64_t> g_handled{0};
void count_handler(btsrv_msg_t *) { g_handled.fetch_add(1, std::memory_order_relaxed); }

// Messages per second from one sender to the handler on the service task.
void BM_ServiceTaskThroughput(benchmark::State &state) {
    static bool started = [] {
        btsrv_task_init();
        btsrv_register_msg_handle_func(BTSRV_MSG_SLE_CONNECTION, count_handler);
        return true;
    }();
    (void)started;
    uint64_t sent = 0;
    for (auto _ : state) {
        while (btsrv_send_simple_msg(BTSRV_MSG_SLE_CONNECTION, sent, 0, 0, 0) != 0) std::this_thread::yield();
        ++sent;
    }
    // Count only what was handled: wait for the queue to drain.
    while (g_handled.load() < sent) std::this_thread::yield();
    g_handled = 0;
    state.counters["msgs_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServiceTaskThroughput)->UseRealTime();

void BM_BufferNewFree(benchmark::State &state) {
    for (auto _ : state) {
        buff_t *b = _buff_new(static_cast<uint16_t>(state.range(0)), 12);
        benchmark::DoNotOptimize(b);
        btos_free(b);
    }
}
BENCHMARK(BM_BufferNewFree)->Arg(64)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
