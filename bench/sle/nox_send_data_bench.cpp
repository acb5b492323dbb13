// The application's raw data send (uapi_nox_send_data: checks, a copy into
// a new record and buffer, then the transmission manager's send) against the
// transmission manager's send of a record the caller built itself. Each
// figure is a ratio measured in one run, the two kinds alternating:
// - calls per second from 1 and from 4 application threads (the cost of the
//   copy), on a logical link without a connection under it;
// - MB/s of 1000-byte payloads (data offset 13) between two hosts over the
//   simulated air, and their ratio; the goal is 0.95 or more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "managers/nox_manager.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "tm/nox_tm.h"
#include "two_hosts_bench.h"
#include "uapi_nox_trans_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using two_hosts::g_handle;

constexpr uint16_t kOffset = 13;
constexpr size_t kPayload = 1000;
constexpr uint16_t kTcid = 7;
constexpr unsigned kBatch = 64 * 5;  // payloads of each kind per iteration
constexpr unsigned kMarkerEvery = 16;
constexpr unsigned kWindow = 32;
constexpr double kGoal = 0.95;

// ---- receiver, in the child ----

void on_frame(uint8_t, nox_acb_data_t *) { two_hosts::count_one(); }

void reg_frame_handler(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    nox_tm_reg_fixed_tcid_cbk(kTcid, on_frame);
}

void receive_frames() { nox_post_stack_event(reg_frame_handler, nullptr); }

// ---- sender, here ----

void on_busy(const nox_tm_busy_t *b) { two_hosts::set_busy_state(b->state); }

void reg_busy_reports() {
    const nox_tm_cbks_t tm{on_busy, nullptr};
    uapi_nox_tm_register_cbks(&tm);
}

// Benchmark threads start together: the first brings the hosts up.
bool hosts_up() {
    static std::mutex mu;
    std::lock_guard<std::mutex> l(mu);
    return two_hosts::hosts_up(reg_busy_reports, nullptr);
}

// The application's record, made once and kept: header, head room, payload.
std::vector<uint8_t> app_record(uint16_t lcid, uint16_t tcid, size_t payload) {
    std::vector<uint8_t> block(sizeof(nox_tm_send_data_t) + kOffset + payload, 0x5A);
    auto *r = reinterpret_cast<nox_tm_send_data_t *>(block.data());
    r->lcid = lcid;
    r->tcid = tcid;
    r->reserved = 0;
    r->priority = 2;
    r->end = uint16_t(kOffset + payload);
    r->data_offset = kOffset;
    return block;
}

// The same frame built by the caller for the transmission manager.
nox_acb_data_t *tm_record(uint16_t lcid, uint16_t tcid, size_t payload) {
    buff_t *b = _buff_new_s(uint16_t(payload + kOffset - 4), kOffset - 4);
    memset(buff_data(b), 0x5A, payload);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    *r = nox_acb_data_t{lcid, tcid, 0, 2, b};
    return r;
}

// ---- calls per second ----

constexpr uint16_t kNoAir = two_hosts::kNoAirLink;

// Each iteration: 64 calls of each kind, each run timed on its own; the
// scheduler catches up (untimed) after each run of 64.
void BM_SendDataCallOverTmSend(benchmark::State &state) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    if (state.thread_index() == 0) two_hosts::make_no_air_link();
    const std::vector<uint8_t> app = app_record(kNoAir, kTcid, 64);
    const auto *rec = reinterpret_cast<const nox_tm_send_data_t *>(app.data());
    Clock::duration uapi{}, tm{};
    uint64_t calls = 0;
    for (auto _ : state) {
        std::vector<nox_acb_data_t *> own(64);
        for (auto &r : own) r = tm_record(kNoAir, kTcid, 64);
        const auto t0 = Clock::now();
        for (unsigned i = 0; i < 64; ++i) benchmark::DoNotOptimize(uapi_nox_send_data(rec));
        const auto t1 = Clock::now();
        two_hosts::wait_scheduler();
        const auto t2 = Clock::now();
        for (auto *r : own) benchmark::DoNotOptimize(nox_tm_data_send(r));
        const auto t3 = Clock::now();
        two_hosts::wait_scheduler();
        uapi += t1 - t0;
        tm += t3 - t2;
        calls += 64;
    }
    const double u = double(calls) / std::chrono::duration<double>(uapi).count();
    const double t = double(calls) / std::chrono::duration<double>(tm).count();
    state.counters["send_data_calls_per_s"] = benchmark::Counter(u, benchmark::Counter::kAvgThreads);
    state.counters["tm_send_calls_per_s"] = benchmark::Counter(t, benchmark::Counter::kAvgThreads);
    state.counters["ratio"] = benchmark::Counter(u / t, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_SendDataCallOverTmSend)->Threads(1)->Threads(4)->Iterations(2000)->UseRealTime();

// ---- throughput between hosts ----

// One batch through send; its wall time.
template <typename Send>
Clock::duration batch(Send send, bool &ok) {
    const auto t0 = Clock::now();
    ok = two_hosts::send_batch(kBatch, kWindow, [&](unsigned i) {
        send();
        // Honour the busy and full reports, with at most kMarkerEvery
        // frames not yet seen by the queue.
        if ((i + 1) % kMarkerEvery == 0) two_hosts::wait_marker_and_normal();
    });
    return Clock::now() - t0;
}

void BM_SendDataThroughputOverTmSend(benchmark::State &state) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    const std::vector<uint8_t> app = app_record(g_handle, kTcid, kPayload);
    const auto *rec = reinterpret_cast<const nox_tm_send_data_t *>(app.data());
    Clock::duration uapi{}, tm{};
    uint64_t batches = 0;
    for (auto _ : state) {
        bool ok1 = false, ok2 = false;
        uapi += batch([&] { uapi_nox_send_data(rec); }, ok1);
        tm += batch([&] { nox_tm_data_send(tm_record(g_handle, kTcid, kPayload)); }, ok2);
        if (!ok1 || !ok2) {
            state.SkipWithError("receiver gone");
            return;
        }
        ++batches;
    }
    const double bytes = double(batches) * kBatch * kPayload / 1e6;
    const double u = bytes / std::chrono::duration<double>(uapi).count();
    const double t = bytes / std::chrono::duration<double>(tm).count();
    state.counters["send_data_MBps"] = u;
    state.counters["tm_send_MBps"] = t;
    state.counters["ratio"] = u / t;
    state.counters["goal_ratio"] = kGoal;
}
BENCHMARK(BM_SendDataThroughputOverTmSend)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // The receiving host is a process of its own (one host per process).
    return two_hosts::run(argc, argv, "nox_send_data_bench", nullptr, receive_frames);
}
