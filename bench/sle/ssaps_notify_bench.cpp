// SSAP notifications from a server host (this process) to a client host (a
// child process) over the simulated air, at MTU 1500: each value update
// carries 1494 bytes. Waiting is switched on: the sender asks
// ssap_waitfor_single_time for room before each update, as an application
// does. Printed beside the goal of 15 MB/s.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_sim_server.h"
#include "ssap/cs_db.h"
#include "ssap/nox_ssap.h"
#include "ssap/nox_ssaps.h"
#include "ssap/ssap_pdu.h"

namespace {

constexpr size_t kValue = 1494;  // what a PDU of 1500 bytes carries
constexpr unsigned kReportEvery = 16;
constexpr unsigned kBatch = 256;
constexpr unsigned kWindow = 32;  // updates not yet reported by the receiver
constexpr uint16_t kHandle = 17;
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

void on_pdu(cs_tl_t *, const uint8_t *pdu, uint16_t length) {
    if (length == 0 || pdu[0] != SSAP_OP_NOTIFICATION) return;
    if (++g_received % kReportEvery == 0) {
        const uint32_t n = g_received;
        (void)!write(g_report_fd, &n, sizeof n);
    }
}

[[noreturn]] void child_main(int from_parent, int to_parent) {
    maybe_quiet();
    char go = 0;
    if (read(from_parent, &go, 1) != 1) _exit(1);
    g_report_fd = to_parent;
    ssap_set_recv_observer_for_test(on_pdu);
    if (nox_init() != 0 || nox_enable() != 0) _exit(1);
    uint8_t addr[6];
    memcpy(addr, nox_stack_ctx()->local_public_addr, 6);
    (void)!write(to_parent, addr, 6);
    while (read(from_parent, &go, 1) == 1) {
    }
    _exit(0);
}

// ---- server, here ----

std::mutex g_mu;
std::condition_variable g_cv;
bool g_connected = false;
uint16_t g_handle = 0;

void on_conn(void *r) {
    nox_conn_state_t s;
    memcpy(&s, r, sizeof s);
    std::lock_guard<std::mutex> l(g_mu);
    g_connected = s.state == 0;
    g_handle = s.conn_handle;
    g_cv.notify_all();
}

// One property that notifies, its configuration descriptor set to 1: an
// update for every peer is a notification.
void serve() {
    auto *s = static_cast<cs_service_node_t *>(btos_new(sizeof(cs_service_node_t)));
    memset(s, 0, sizeof *s);
    s->protocol = CS_PROTOCOL_SSAP;
    uuid_setu2(&s->uuid, 0x1880);
    bt_uuid_t u{};
    uuid_setu2(&u, 0x2F80);
    const uint8_t one = 0;
    const cs_value_data_t v{1, &one};
    cs_property_node_t *p = cs_add_property(s, &v, &u, 0, SSAP_OP_IND_READ | SSAP_OP_IND_NOTIFY);
    const uint8_t ccc[] = {CS_DESCRIPTOR_CCC, 0, 0, 0, 2, 0, SSAP_CCC_NOTIFY, 0};
    cs_add_descriptor_ccc(p, 0, SSAP_OP_IND_WRITE_CCC, reinterpret_cast<const cs_descriptor_data_t *>(ccc));
    nox_ssaps_reg_tree(s);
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
    if (nox_enable() != 0) return false;
    const ssap_mtu_info_t mtu{SSAP_MTU_MAX, SSAP_PROTOCOL_VERSION};
    nox_ssaps_mtu_set(&mtu);
    serve();
    sle_set_ssap_waitfor_time(2000);
    auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
    *req = nox_conn_req_t{};
    memcpy(req->peer.addr, peer, 6);
    nox_connection_establish_request(req);
    std::unique_lock<std::mutex> l(g_mu);
    up = g_cv.wait_for(l, std::chrono::seconds(30), [] { return g_connected; });
    return up;
}

void BM_NotificationsBetweenHosts(benchmark::State &state) {
    if (!hosts_up()) {
        state.SkipWithError("hosts did not come up");
        return;
    }
    std::vector<uint8_t> rec(SSAP_PROPERTY_VALUE_HEADER_LEN + kValue, 0x5A);
    sle::ssap::PropertyValue h;
    h.handle = kHandle;
    sle::ssap::write_property_value(rec, h, std::span<const uint8_t>(rec.data(), kValue));
    const auto *value = reinterpret_cast<const ssap_property_value_t *>(rec.data());
    uint32_t arrived = 0;
    uint64_t busy = 0;
    for (auto _ : state) {
        const uint32_t target = arrived + kBatch;
        for (unsigned i = 0; i < kBatch; ++i) {
            while (arrived + kWindow < target - kBatch + i + 1) {
                if (read(g_from_child, &arrived, sizeof arrived) != sizeof arrived) {
                    state.SkipWithError("receiver gone");
                    return;
                }
            }
            if (ssap_waitfor_single_time(g_handle) != 0) ++busy;
            nox_ssaps_update_item_value_by_handle(value);
        }
        while (arrived < target) {
            if (read(g_from_child, &arrived, sizeof arrived) != sizeof arrived) {
                state.SkipWithError("receiver gone");
                return;
            }
        }
    }
    const double mb = double(state.iterations()) * kBatch * kValue / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * kBatch * kValue);
    state.SetItemsProcessed(int64_t(state.iterations()) * kBatch);
    state.counters["goal_MBps"] = kGoalMBps;
    state.counters["MBps"] = benchmark::Counter(mb, benchmark::Counter::kIsRate);
    state.counters["of_goal"] = benchmark::Counter(mb / kGoalMBps, benchmark::Counter::kIsRate);
    state.counters["still_busy"] = double(busy);
}
BENCHMARK(BM_NotificationsBetweenHosts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // The receiving host is a process of its own (one host per process),
    // made before any thread exists here.
    g_path = "/tmp/nox_ssaps_bench_" + std::to_string(getpid()) + ".sock";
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
