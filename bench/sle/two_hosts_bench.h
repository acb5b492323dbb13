// Two hosts over the simulated air for the throughput benchmarks. The host
// keeps one instance per process, so the receiving host runs in a child
// process, forked before any thread exists here; the simulator and the
// sending host run in this process, and the sender connects to the child's
// host. The child counts what arrives and writes its count to a pipe every
// kReportEvery items; the sender reads those counts to keep within a window.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "data/buff.h"
#include "hci/nox_hci_data.h"
#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sched/fsm.h"
#include "sle_sim_server.h"
#include "tm/nox_tm.h"

namespace two_hosts {

inline constexpr unsigned kReportEvery = 16;  // the receiver reports its count this often

inline int quiet(uint32_t, const char *, ...) { return 0; }
// The host's log goes nowhere unless NOX_BENCH_LOG is set.
inline void maybe_quiet() {
    if (getenv("NOX_BENCH_LOG") == nullptr) h_logger_register(quiet);
}

inline int g_to_child = -1, g_from_child = -1;
inline std::string g_path;

// ---- receiver, in the child ----

inline int g_report_fd = -1;
inline unsigned g_received = 0;

// One item arrived; every kReportEvery-th count goes to the sender.
inline void count_one() {
    if (++g_received % kReportEvery == 0) {
        const uint32_t n = g_received;
        (void)!write(g_report_fd, &n, sizeof n);
    }
}

// Raw records (no transmission-manager frame): every byte 0x5A, so the
// first two never name a channel the transmission manager has.
inline constexpr uint8_t kRawByte = 0x5A;

inline bool is_raw(nox_acb_data_t *r) {
    if (r->buf == nullptr || buff_len(r->buf) < 2) return false;
    const uint8_t *p = buff_data(r->buf);
    return p[0] == kRawByte && p[1] == kRawByte;
}

// The receiver's HCI data handler: raw records are counted here, everything
// else goes on to the transmission manager, as it would without them.
inline void count_raw_or_tm(nox_acb_data_t *r) {
    if (!is_raw(r)) {
        nox_tm_data_recv(r);
        return;
    }
    count_one();
    btos_free(r->buf);
    btos_free(r);
}

inline void reg_raw_counter(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    nox_hci_reg_acb_data_handler(count_raw_or_tm);
}

// After nox_enable: raw records are counted from then on.
inline void receive_raw_records() { nox_post_stack_event(reg_raw_counter, nullptr); }

// Waits for the sender's go (the simulator is up), brings the host up, with
// the benchmark's own steps before nox_init and after nox_enable (either may
// be null), gives the sender its address, and ends when the sender closes
// its end of the pipe.
[[noreturn]] inline void receiver_main(int from_parent, int to_parent, void (*before_init)(), void (*after_enable)()) {
    maybe_quiet();
    char go = 0;
    if (read(from_parent, &go, 1) != 1) _exit(1);
    g_report_fd = to_parent;
    if (before_init != nullptr) before_init();
    if (nox_init() != 0 || nox_enable() != 0) _exit(1);
    if (after_enable != nullptr) after_enable();
    uint8_t addr[6];
    memcpy(addr, nox_stack_ctx()->local_public_addr, 6);
    (void)!write(to_parent, addr, 6);
    while (read(from_parent, &go, 1) == 1) {
    }
    _exit(0);
}

// ---- sender, here ----

// g_mu guards what the host's callbacks set here: the link below and the
// benchmark's own state; g_cv tells of every change.
inline std::mutex g_mu;
inline std::condition_variable g_cv;
inline bool g_connected = false;
inline uint16_t g_handle = 0;

inline void on_conn(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);
    std::lock_guard<std::mutex> l(g_mu);
    g_connected = s.state == 0;
    g_handle = s.conn_handle;
    g_cv.notify_all();
}

// The first call brings up the simulator, the child's host and this
// process's host, with the benchmark's own steps before and after
// nox_enable (either may be null), and connects to the child's host; true
// once the link is up. Later calls give the first call's answer.
inline bool hosts_up(void (*before_enable)(), void (*after_enable)()) {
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
    if (before_enable != nullptr) before_enable();
    if (nox_enable() != 0) return false;
    if (after_enable != nullptr) after_enable();
    auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    *req = nox_conn_req_t{};
    memcpy(req->peer.addr, peer, 6);
    nox_connection_establish_request(req);
    std::unique_lock<std::mutex> l(g_mu);
    up = g_cv.wait_for(l, std::chrono::seconds(30), [] { return g_connected; });
    return up;
}

// Waits until the scheduler has run everything posted before the call.
inline void wait_scheduler() {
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

// A logical link with no connection under it, for the cost of send calls
// alone (the data path drops its records on the scheduler thread, nothing
// reaches the air); made on the scheduler thread, and waited for.
inline constexpr uint16_t kNoAirLink = 0x0777;
inline void make_no_air_link() {
    nox_post_stack_event(
        [](fsm_inst_t *, uint8_t, void *data) {
            btos_free(data);
            const sle_addr_t peer{0, {7, 7, 7, 7, 7, 7}};
            nox_tm_default_tcid_activate(kNoAirLink, &peer, nullptr);
        },
        nullptr);
    wait_scheduler();
}

// The sender's pacing by the transmission manager's busy and full reports:
// the benchmark's module-11 slot 0 stores the state (set_busy_state), and
// every so many sends the sender posts a marker and waits until the queue
// has seen all it sent and the state is back to 0.
inline uint8_t g_busy_state = 0;  // under g_mu
inline uint64_t g_markers_done = 0;
inline uint64_t g_markers_posted = 0;  // the sender's thread only

inline void set_busy_state(uint8_t state) {
    std::lock_guard<std::mutex> l(g_mu);
    g_busy_state = state;
    g_cv.notify_all();
}

inline void wait_marker_and_normal() {
    ++g_markers_posted;
    nox_post_stack_event(
        [](fsm_inst_t *, uint8_t, void *data) {
            btos_free(data);
            std::lock_guard<std::mutex> l(g_mu);
            ++g_markers_done;
            g_cv.notify_all();
        },
        nullptr);
    std::unique_lock<std::mutex> l(g_mu);
    g_cv.wait(l, [] { return g_markers_done >= g_markers_posted && g_busy_state == 0; });
}

// The receiver's last reported count: over every benchmark of the program,
// as the receiver counts.
inline uint32_t g_arrived = 0;

// Reads the receiver's counts while more than window of the sent items are
// not yet reported; false when the receiver is gone.
inline bool wait_reports(uint32_t sent, uint32_t window = 0) {
    while (g_arrived + window < sent)
        if (read(g_from_child, &g_arrived, sizeof g_arrived) != sizeof g_arrived) return false;
    return true;
}

// One batch of n items (a multiple of kReportEvery): send(i) sends item i
// once no more than window items are unreported; then waits until the
// receiver has reported all of them. False when the receiver is gone.
template <typename Send>
bool send_batch(unsigned n, uint32_t window, Send send) {
    const uint32_t target = g_arrived + n;
    for (unsigned i = 0; i < n; ++i) {
        if (!wait_reports(target - n + i + 1, window)) return false;
        send(i);
    }
    return wait_reports(target);
}

// One raw record of size bytes to the connection: headroom for the HCI
// header, so nothing is copied on the way.
inline void send_raw_record(uint16_t handle, size_t size) {
    buff_t *b = _buff_new_s(uint16_t(size + 9), 9);
    auto *r = static_cast<nox_acb_data_t *>(btos_new(sizeof(nox_acb_data_t)));
    if (b == nullptr || r == nullptr) {
        btos_free(b);
        btos_free(r);
        return;
    }
    memset(buff_data(b), kRawByte, size);
    *r = nox_acb_data_t{handle, 0, 0, 2, b};
    nox_hci_async_data_send(r);
}

// Forks a child (before any thread exists here) that runs
// child_main(from_parent, to_parent) and does not return, and keeps the two
// pipes; name makes the simulator's socket path. The child's pid, -1 on
// failure.
template <typename ChildMain>
pid_t fork_child(const std::string &name, ChildMain child_main) {
    g_path = "/tmp/" + name + "_" + std::to_string(getpid()) + ".sock";
    setenv("SLE_DEVICE_NODE", g_path.c_str(), 1);
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return -1;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(down[1]);
        close(up[0]);
        child_main(down[0], up[1]);
        _exit(1);
    }
    close(down[0]);
    close(up[1]);
    g_to_child = down[1];
    g_from_child = up[0];
    return child;
}

// Forks the receiving host with its steps (receiver_main).
inline pid_t fork_receiver(const std::string &name, void (*receiver_before_init)(),
                           void (*receiver_after_enable)()) {
    return fork_child(name, [&](int from_parent, int to_parent) {
        receiver_main(from_parent, to_parent, receiver_before_init, receiver_after_enable);
    });
}

// Lets the child end, waits for it and ends this process (the host and the
// simulator stay up until then).
[[noreturn]] inline void end_run(pid_t child) {
    close(g_to_child);
    int status = 0;
    waitpid(child, &status, 0);
    fflush(stdout);  // _exit does not flush a piped standard output
    _exit(0);
}

// The benchmark program: forks the receiving host with its steps, runs the
// benchmarks, and lets the child end.
inline int run(int argc, char **argv, const std::string &name, void (*receiver_before_init)(),
               void (*receiver_after_enable)()) {
    const pid_t child = fork_receiver(name, receiver_before_init, receiver_after_enable);
    if (child < 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    end_run(child);
}

}  // namespace two_hosts
