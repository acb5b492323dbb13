// SLE connection data between two hosts over the simulated air: records of
// 1000 bytes from this process's host to a host in a child process, which
// reports what arrived. Printed beside the goal of 15 MB/s (ten times the
// SLE PHY peak of 12 Mb/s). The same as transmission-manager frames on a
// fixed channel (buffers with data offset 13, nothing copied: the goal is
// the raw figure within 5 %), and the cost of one send call of each kind
// from 1 and 4 application threads.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "os/bt_log.h"
#include "os/btos.h"
#include "managers/nox_cm.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_manager.h"
#include "sched/fsm.h"
#include "sle_sim_server.h"
#include "tm/nox_tm.h"

namespace {

constexpr size_t kRecord = 1000;
constexpr unsigned kReportEvery = 16;  // the receiver reports its count this often
constexpr unsigned kBatch = 64 * 10;   // records per benchmark iteration
constexpr unsigned kMarkerEvery = 16;  // records posted before the sender checks its state
// Records sent but not yet reported by the receiver: a host drops what
// arrives faster than it takes it (the air has no flow control towards the
// receiver), so the sender keeps within what the receiver's queue holds.
constexpr unsigned kWindow = 32;
constexpr double kGoalMBps = 15.0;

int quiet(uint32_t, const char *, ...) { return 0; }
void maybe_quiet() {
    if (getenv("NOX_BENCH_LOG") == nullptr) h_logger_register(quiet);
}

int g_to_child = -1, g_from_child = -1;
std::string g_path;

// ---- receiver, in the child ----

int g_report_fd = -1;
unsigned g_received = 0;

constexpr uint16_t kTcid = 7;  // the fixed channel of the frames

void count_one() {
    if (++g_received % kReportEvery == 0) {
        const uint32_t n = g_received;
        (void)!write(g_report_fd, &n, sizeof n);
    }
}

// Frames reach it through the transmission manager, which frees them.
void on_frame(uint8_t, nox_acb_data_t *) { count_one(); }

// Raw records are counted here; frames of the fixed channel go on to the
// transmission manager's receiver, as they would without raw traffic.
void on_record(nox_acb_data_t *r) {
    const uint8_t *p = buff_data(r->buf);
    if (buff_len(r->buf) >= 4 && p[0] == kTcid && p[1] == 0) {
        nox_tm_data_recv(r);
        return;
    }
    count_one();
    btos_free(r->buf);
    btos_free(r);
}

void reg_frame_handler(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    nox_tm_reg_fixed_tcid_cbk(kTcid, on_frame);
}

[[noreturn]] void child_main(int from_parent, int to_parent) {
    maybe_quiet();
    char go = 0;
    if (read(from_parent, &go, 1) != 1) _exit(1);
    g_report_fd = to_parent;
    if (nox_init() != 0 || nox_enable() != 0) _exit(1);
    nox_hci_reg_acb_data_handler(on_record);
    nox_post_stack_event(reg_frame_handler, nullptr);
    uint8_t addr[6];
    memcpy(addr, nox_stack_ctx()->local_public_addr, 6);
    (void)!write(to_parent, addr, 6);
    while (read(from_parent, &go, 1) == 1) {
    }
    _exit(0);
}

// ---- sender, here ----

std::mutex g_mu;
std::condition_variable g_cv;
uint8_t g_state = 0;
bool g_connected = false;
uint16_t g_handle = 0;
uint64_t g_markers_done = 0;

void on_conn(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);
    std::lock_guard<std::mutex> l(g_mu);
    g_connected = s.state == 0;
    g_handle = s.conn_handle;
    g_cv.notify_all();
}

void on_busy(void *r) {
    const auto *p = static_cast<const uint8_t *>(r);
    std::lock_guard<std::mutex> l(g_mu);
    g_state = p[2];
    g_cv.notify_all();
}

void marker(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    std::lock_guard<std::mutex> l(g_mu);
    ++g_markers_done;
    g_cv.notify_all();
}

bool hosts_up() {
    static std::unique_ptr<sle::sim::Server> server;
    static bool up = false;
    if (server) return up;
    maybe_quiet();
    sle::sim::Settings s;
    s.keep_record = false;
    server = std::make_unique<sle::sim::Server>(g_path, s);
    if (!server->start()) return false;
    const char go = 1;
    if (write(g_to_child, &go, 1) != 1) return false;
    uint8_t peer[6];
    if (read(g_from_child, peer, 6) != 6) return false;
    if (nox_init() != 0) return false;
    nox_cm_cbks_t cm{};
    cm.slot[0] = on_conn;
    nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
    void *tm[2] = {reinterpret_cast<void *>(on_busy), nullptr};
    nox_manager_reg_exter_cbks(NOX_MODULE_TM, tm, sizeof tm);
    if (nox_enable() != 0) return false;
    auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    *req = nox_conn_req_t{};
    memcpy(req->peer.addr, peer, 6);
    nox_connection_establish_request(req);
    std::unique_lock<std::mutex> l(g_mu);
    up = g_cv.wait_for(l, std::chrono::seconds(30), [] { return g_connected; });
    return up;
}

void send_record(uint16_t handle) {
    buff_t *b = _buff_new_s(uint16_t(kRecord + 5), 5);
    memset(buff_data(b), 0x5A, kRecord);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    *r = nox_acb_data_t{handle, 0, 0, 2, b};
    nox_hci_async_data_send(r);
}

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
    uint32_t arrived = 0;
    uint64_t markers_posted = 0;
    for (auto _ : state) {
        const uint32_t target = arrived + kBatch;
        for (unsigned i = 0; i < kBatch; ++i) {
            while (arrived + kWindow < target - kBatch + i + 1) {
                if (read(g_from_child, &arrived, sizeof arrived) != sizeof arrived) {
                    state.SkipWithError("receiver gone");
                    return;
                }
            }
            send(g_handle);
            if ((i + 1) % kMarkerEvery != 0) continue;
            // Honour the busy and full reports, with at most kMarkerEvery
            // records not yet seen by the queue.
            ++markers_posted;
            nox_post_stack_event(marker, nullptr);
            std::unique_lock<std::mutex> l(g_mu);
            g_cv.wait(l, [&] { return g_markers_done >= markers_posted && g_state == 0; });
        }
        while (arrived < target) {
            if (read(g_from_child, &arrived, sizeof arrived) != sizeof arrived) {
                state.SkipWithError("receiver gone");
                return;
            }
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
constexpr uint16_t kNoAir = 0x0777;

void wait_scheduler() {
    struct Job {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } job;
    auto run = [](fsm_inst_t *, uint8_t, void *d) {
        auto *j = static_cast<Job *>(d);
        std::lock_guard<std::mutex> l(j->mu);
        j->done = true;
        j->cv.notify_all();
    };
    fsm_event_func_external(g_nox_fsminst, run, run, &job, 1);
    std::unique_lock<std::mutex> l(job.mu);
    job.cv.wait(l, [&] { return job.done; });
}

void make_no_air_link(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    const sle_addr_t peer{0, {7, 7, 7, 7, 7, 7}};
    nox_tm_default_tcid_activate(kNoAir, &peer, nullptr);
}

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
    if (state.thread_index() == 0) {
        nox_post_stack_event(make_no_air_link, nullptr);
        wait_scheduler();
    }
    unsigned n = 0;
    for (auto _ : state) {
        if (through_tm) {
            benchmark::DoNotOptimize(nox_tm_data_send(small_record(kTcid)));
        } else {
            benchmark::DoNotOptimize(nox_access_trans_async_data_send(small_record(0)));
        }
        if (++n % 64 == 0) {
            state.PauseTiming();
            wait_scheduler();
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
    // The receiving host is a process of its own (one host per process),
    // made before any thread exists here.
    g_path = "/tmp/nox_acb_bench_" + std::to_string(getpid()) + ".sock";
    setenv("SLE_DEVICE_NODE", g_path.c_str(), 1);
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        child_main(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    g_to_child = down[1];
    g_from_child = up[0];
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    close(g_to_child);
    int status = 0;
    waitpid(child, &status, 0);
    _exit(0);  // the host and the simulator stay up until the process ends
}
