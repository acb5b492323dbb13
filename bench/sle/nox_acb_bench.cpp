// SLE connection data between two hosts over the simulated air: records of
// 1000 bytes from this process's host to a host in a child process, which
// reports what arrived. Printed beside the goal of 15 MB/s (ten times the
// SLE PHY peak of 12 Mb/s). The same as transmission-manager frames on a
// fixed channel (buffers with data offset 13, nothing copied: the goal is
// the raw figure within 5 %), and the cost of one send call of each kind
// from 1 and 4 application threads.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "os/btos.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_manager.h"
#include "sched/fsm.h"
#include "tm/nox_tm.h"
#include "two_hosts_bench.h"

namespace {

using two_hosts::count_one;
using two_hosts::g_handle;

constexpr size_t kRecord = 1000;
constexpr unsigned kBatch = 64 * 10;   // records per benchmark iteration
constexpr unsigned kMarkerEvery = 16;  // records posted before the sender checks its state
// Records sent but not yet reported by the receiver: a host drops what
// arrives faster than it takes it (the air has no flow control towards the
// receiver), so the sender keeps within what the receiver's queue holds.
constexpr unsigned kWindow = 32;
constexpr double kGoalMBps = 15.0;

// ---- receiver, in the child ----

constexpr uint16_t kTcid = 7;  // the fixed channel of the frames

// Frames reach it through the transmission manager, which frees them.
void on_frame(uint8_t, nox_acb_data_t *) { count_one(); }

void reg_frame_handler(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    nox_tm_reg_fixed_tcid_cbk(kTcid, on_frame);
}

// The child's host counts the raw records and the fixed channel's frames.
void receive_records_and_frames() {
    two_hosts::receive_raw_records();
    nox_post_stack_event(reg_frame_handler, nullptr);
}

// ---- sender, here ----

void on_busy(void *r) { two_hosts::set_busy_state(static_cast<const uint8_t *>(r)[2]); }

// The transmission manager's busy and full reports reach on_busy.
void reg_busy_reports() {
    void *tm[2] = {reinterpret_cast<void *>(on_busy), nullptr};
    nox_manager_reg_exter_cbks(NOX_MODULE_TM, tm, sizeof tm);
}

bool hosts_up() { return two_hosts::hosts_up(reg_busy_reports, nullptr); }

void send_record(uint16_t handle) { two_hosts::send_raw_record(handle, kRecord); }

void send_frame(uint16_t handle) {
    buff_t *b = _buff_new_s(uint16_t(kRecord + 9), 9);  // data offset 13
    memset(buff_data(b), 0x5A, kRecord);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    *r = nox_acb_data_t{handle, kTcid, 0, 2, b};
    nox_tm_data_send(r);
}

void throughput(benchmark::State &state, void (*send)(uint16_t handle)) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    for (auto _ : state) {
        const bool sent = two_hosts::send_batch(kBatch, kWindow, [&](unsigned i) {
            send(g_handle);
            // Honour the busy and full reports, with at most kMarkerEvery
            // records not yet seen by the queue.
            if ((i + 1) % kMarkerEvery == 0) two_hosts::wait_marker_and_normal();
        });
        if (!sent) {
            state.SkipWithError("receiver gone");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kRecord);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["goal_MBps"] = kGoalMBps;
    state.counters["MBps"] =
        benchmark::Counter(double(state.iterations()) * kBatch * kRecord / 1e6, benchmark::Counter::kIsRate);
    state.counters["of_goal"] = benchmark::Counter(double(state.iterations()) * kBatch * kRecord / 1e6 / kGoalMBps,
                                                   benchmark::Counter::kIsRate);
}
void BM_AcbThroughputBetweenHosts(benchmark::State &state) { throughput(state, send_record); }
BENCHMARK(BM_AcbThroughputBetweenHosts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TmThroughputBetweenHosts(benchmark::State &state) { throughput(state, send_frame); }
BENCHMARK(BM_TmThroughputBetweenHosts)->Unit(benchmark::kMillisecond)->UseRealTime();

// One send call, on a logical link that has no connection under it (the
// data path drops the record on the scheduler thread, nothing reaches the
// air): the transmission manager's own cost, lock included, beside the
// post alone. Every 64 calls the thread waits for the scheduler to catch up.
constexpr uint16_t kNoAir = two_hosts::kNoAirLink;

nox_acb_data_t *small_record(uint16_t channel) {
    buff_t *b = _buff_new_s(64 + 9, 9);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    *r = nox_acb_data_t{kNoAir, channel, 0, 2, b};
    return r;
}

void calls(benchmark::State &state, bool through_tm) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    if (state.thread_index() == 0) two_hosts::make_no_air_link();
    unsigned n = 0;
    for (auto _ : state) {
        if (through_tm) {
            benchmark::DoNotOptimize(nox_tm_data_send(small_record(kTcid)));
        } else {
            benchmark::DoNotOptimize(nox_access_trans_async_data_send(small_record(0)));
        }
        if (++n % 64 == 0) {
            state.PauseTiming();
            two_hosts::wait_scheduler();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
void BM_TmDataSendCall(benchmark::State &state) { calls(state, true); }
void BM_AccessDataSendCall(benchmark::State &state) { calls(state, false); }
BENCHMARK(BM_TmDataSendCall)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_AccessDataSendCall)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // The receiving host is a process of its own (one host per process).
    return two_hosts::run(argc, argv, "nox_acb_bench", nullptr, receive_records_and_frames);
}
