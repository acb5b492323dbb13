// SSAP read round trips between two hosts over the simulated air: this
// process is the client host B (and runs the simulator), host A serves the
// SSAP driver's tree in a process of its own (nox_ssap_driver). One round
// trip is B's nox_ssapc_read_req of a 5-byte property until B's module-7
// slot 4 reports the read complete; reads go one at a time, as a client's
// transactions on one link do. Printed: reads per second and the mean,
// median, 99th percentile and largest round trip in microseconds.
//
// Beside it, first, the floor: the same two processes and simulator, an
// 8-byte raw record that B's application thread hands to the HCI data path
// and A's HCI data handler sends straight back (no transmission manager, no
// SSAP), until B's HCI data handler has it. The read prints its ratio to the
// floor's median; last, pings and reads in turn give the same ratio from
// round trips that met the same load.
//
// NOX_BENCH_LOG set: the hosts' log lines are kept. --hops: afterwards, one read and one ping of median length are traced hop
// by hop in both hosts (os/hop_trace.h) and printed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "host_child.h"
#include "nox_hop_trace.h"
#include "os/bt_log.h"
#include "os/btos.h"
#include "sle_sim_server.h"
#include "ssap/nox_ssapc.h"
#include "ssap/ssap_pdu.h"

namespace {

using test_support::field;

// A host process of the SLE driver programs.
struct HostProcess : test_support::HostProcess {
    HostProcess() : test_support::HostProcess("SLE_DEVICE_NODE", NOX_HOST_DRIVER, NOX_HOST_EMULATOR) {}
};

constexpr uint16_t kHandle = 17;  // the served tree's first property: "hello"
constexpr auto kRoundTripLimit = std::chrono::seconds(20);

int quiet(uint32_t, const char *, ...) { return 0; }

std::mutex g_mu;
std::condition_variable g_cv;
bool g_connected = false;
unsigned g_completed = 0;
uint8_t g_status = 0;
uint32_t g_echoed = 0;  // sequence of the last ping that came back
uint16_t g_conn = 0;

void on_conn(void *r) {
    nox_conn_state_t s;
    std::memcpy(&s, r, sizeof s);
    std::lock_guard<std::mutex> l(g_mu);
    g_connected = s.state == 0;
    g_conn = s.conn_handle;
    g_cv.notify_all();
}

// Slot 4: a read has completed; its status follows the 59-byte header.
void on_read_done(void *r) {
    std::lock_guard<std::mutex> l(g_mu);
    g_status = static_cast<const uint8_t *>(r)[SSAP_PROPERTY_VALUE_HEADER_LEN];
    ++g_completed;
    g_cv.notify_all();
}

// B's HCI data handler: a ping that came back wakes the sender; the rest
// goes on to the transmission manager.
void on_record(nox_acb_data_t *r) {
    if (!nox_hops::is_ping(r)) {
        nox_tm_data_recv(r);
        return;
    }
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_echoed = nox_hops::ping_seq(r);
        g_cv.notify_all();
    }
    btos_free(r->buf);
    btos_free(r);
}

void reg_record_handler(fsm_inst_t *, uint8_t, void *data) {
    btos_free(data);
    nox_hci_reg_acb_data_handler(on_record);
}

// The simulator, host A and this host; A ends before the simulator does.
struct Air {
    std::unique_ptr<sle::sim::Server> server;
    HostProcess a;
    std::vector<uint8_t> read_req = std::vector<uint8_t>(SSAP_PROPERTY_VALUE_HEADER_LEN, 0);
    bool up = false;
    uint32_t seq = 0;

    ~Air() {
        a.stop();
        if (server) server->stop();
    }

    // One read from B to A; false when it did not complete in time or
    // completed with an error.
    bool read_once() {
        std::unique_lock<std::mutex> l(g_mu);
        const unsigned before = g_completed;
        l.unlock();
        if (nox_ssapc_read_req(reinterpret_cast<const ssap_property_value_t *>(read_req.data())) != 0) return false;
        l.lock();
        return g_cv.wait_for(l, kRoundTripLimit, [&] { return g_completed != before; }) && g_status == 0;
    }

    // One ping from B to A and back; false when it did not come back in time.
    bool ping_once() {
        const uint32_t n = ++seq;
        nox_acb_data_t *r = nox_hops::new_ping(g_conn, n);
        if (r == nullptr) return false;
        nox_hci_async_data_send(r);
        std::unique_lock<std::mutex> l(g_mu);
        return g_cv.wait_for(l, kRoundTripLimit, [&] { return g_echoed == n; });
    }

    // Brings everything up; on failure, what did not happen.
    std::string start(const std::string &path) {
        const bool quiet_log = getenv("NOX_BENCH_LOG") == nullptr;
        sle::sim::Settings s;
        s.keep_record = false;
        server = std::make_unique<sle::sim::Server>(path, s);
        if (!server->start()) return "the simulator did not start";
        if (quiet_log) a.discard_log();  // and A's application goes quiet (below)
        // NOX_BENCH_DRIVER: another build of the driver (to compare builds).
        const char *driver = getenv("NOX_BENCH_DRIVER");
        if (!a.start(server->path(), driver != nullptr ? driver : NOX_SSAP_DRIVER)) return "host A did not start";
        a.send("enable");
        const auto enabled = a.wait_line("ENABLED");
        if (!enabled || field(*enabled, 1) != "0") return "host A was not enabled";
        const std::string a_addr = field(*enabled, 2);
        a.send("ssaps");
        a.send("servertree");
        if (!a.wait_line("SLOT 3 ")) return "A's tree was not started";
        if (quiet_log) {
            a.send("quiet");
            if (!a.wait_line("QUIET")) return "A did not go quiet";
        }
        a.send("echo");
        if (!a.wait_line("ECHOING")) return "A does not echo";

        if (quiet_log) h_logger_register(quiet);
        setenv("SLE_DEVICE_NODE", path.c_str(), 1);
        if (nox_init() != 0) return "nox_init failed";
        nox_cm_cbks_t cm{};
        cm.slot[NOX_CM_EVT_CONN_STATE] = on_conn;
        nox_manager_reg_exter_cbks(NOX_MODULE_CM, &cm, sizeof cm);
        nox_ssapc_cbks_t client{};
        client.slot[NOX_SSAPC_SLOT_READ_COMPLETE] = on_read_done;
        nox_manager_reg_exter_cbks(NOX_MODULE_SSAPC, &client, sizeof client);
        if (nox_enable() != 0) return "nox_enable failed";
        nox_post_stack_event(reg_record_handler, nullptr);  // before any connection
        if (quiet_log) {
            for (size_t i = 0; i < 2; ++i) {
                sle::sim::Controller *c = server->wait_controller(i, std::chrono::seconds(30));
                if (c == nullptr) return "no controller";
                c->set_log([](const std::string &) {});
            }
        }

        auto *req = static_cast<nox_conn_req_t *>(btos_new(sizeof(nox_conn_req_t)));
        if (req == nullptr) return "no memory";
        *req = nox_conn_req_t{};
        req->version = 0x10;
        for (size_t i = 0; i < 6 && 2 * i + 1 < a_addr.size(); ++i)
            req->peer.addr[i] = uint8_t(std::stoul(a_addr.substr(2 * i, 2), nullptr, 16));
        auto *pv = reinterpret_cast<ssap_property_value_t *>(read_req.data());
        pv->client_id = 1;
        std::memcpy(pv->addr, req->peer.addr, 6);
        pv->handle = kHandle;
        nox_connection_establish_request(req);
        {
            std::unique_lock<std::mutex> l(g_mu);
            if (!g_cv.wait_for(l, std::chrono::seconds(30), [] { return g_connected; })) return "no connection";
        }
        // The SSAP link follows the connection; the first read that
        // completes shows it is there (a read for a peer without one is
        // dropped unreported, hence the short waits).
        for (int i = 0; i < 100; ++i) {
            std::unique_lock<std::mutex> l(g_mu);
            const unsigned before = g_completed;
            l.unlock();
            nox_ssapc_read_req(pv);
            l.lock();
            if (g_cv.wait_for(l, std::chrono::milliseconds(200), [&] { return g_completed != before; })) {
                up = g_status == 0;
                return up ? std::string() : "the first read failed with " + std::to_string(g_status);
            }
        }
        return "no read completed";
    }
};

Air *g_air = nullptr;
std::string g_not_up = "not started";
double g_floor_median_us = 0;

struct RoundTrips {
    double mean = 0, median = 0, p99 = 0, max = 0;
};

RoundTrips summary(std::vector<double> us) {
    RoundTrips r;
    if (us.empty()) return r;
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    r.mean = sum / double(us.size());
    r.median = us[us.size() / 2];
    r.p99 = us[us.size() * 99 / 100];
    r.max = us.back();
    return r;
}

// Runs one round trip per iteration; the summary, or nothing when one
// failed (the state is then skipped with why).
template <typename Once>
std::optional<RoundTrips> round_trips(benchmark::State &state, Once once, const char *failed) {
    if (g_air == nullptr || !g_air->up) {
        state.SkipWithError(("hosts not up: " + g_not_up).c_str());
        return std::nullopt;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!once()) {
            state.SkipWithError(failed);
            return std::nullopt;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const RoundTrips r = summary(us);
    state.counters["mean_us"] = r.mean;
    state.counters["median_us"] = r.median;
    state.counters["p99_us"] = r.p99;
    state.counters["max_us"] = r.max;
    state.counters["max_per_median"] = r.median > 0 ? r.max / r.median : 0;
    return r;
}

void BM_AcbPingFloor(benchmark::State &state) {
    const auto r = round_trips(state, [] { return g_air->ping_once(); }, "a ping did not come back");
    if (!r) return;
    g_floor_median_us = r->median;
    state.counters["pings_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AcbPingFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_ReadRoundTrip(benchmark::State &state) {
    const auto r = round_trips(state, [] { return g_air->read_once(); }, "a read did not complete");
    if (!r) return;
    state.counters["reads_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["floor_median_us"] = g_floor_median_us;
    state.counters["per_floor"] = g_floor_median_us > 0 ? r->median / g_floor_median_us : 0;
}
BENCHMARK(BM_ReadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Pings and reads in turn, so that both meet the same machine: the ratio
// of the medians that a busy machine moves least.
void BM_ReadBesideFloor(benchmark::State &state) {
    if (g_air == nullptr || !g_air->up) {
        state.SkipWithError(("hosts not up: " + g_not_up).c_str());
        return;
    }
    std::vector<double> ping_us, read_us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!g_air->ping_once()) {
            state.SkipWithError("a ping did not come back");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        ping_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (!g_air->read_once()) {
            state.SkipWithError("a read did not complete");
            return;
        }
        read_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count());
    }
    const RoundTrips ping = summary(ping_us), read = summary(read_us);
    state.counters["floor_median_us"] = ping.median;
    state.counters["floor_max_us"] = ping.max;
    state.counters["median_us"] = read.median;
    state.counters["p99_us"] = read.p99;
    state.counters["max_us"] = read.max;
    state.counters["max_per_median"] = read.median > 0 ? read.max / read.median : 0;
    state.counters["per_floor"] = ping.median > 0 ? read.median / ping.median : 0;
}
BENCHMARK(BM_ReadBesideFloor)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(4.0);

// ---- the hop trace ----

// One traced round trip: both hosts record their hops; merged in time
// order, each hop tagged with its host (the simulator runs in B's
// process). Empty when A did not answer.
template <typename Once>
std::vector<std::pair<char, nox_hops::Hop>> traced(Once once) {
    std::vector<std::pair<char, nox_hops::Hop>> all;
    g_air->a.send("hops on");
    if (!g_air->a.wait_line("HOPS ON")) return all;
    nox_hops::start();
    hop_trace_mark(HOP_APP);
    const bool ok = once();
    hop_trace_mark(HOP_APP + 1);
    for (const auto &h : nox_hops::stop()) all.emplace_back(h.id == HOP_SIM_RELAY ? 'S' : 'B', h);
    g_air->a.send("hops");
    const auto line = g_air->a.wait_line("HOPS ");
    if (!ok || !line) return {};
    for (const auto &h : nox_hops::parse(line->substr(5))) all.emplace_back('A', h);
    std::stable_sort(all.begin(), all.end(), [](const auto &x, const auto &y) { return x.second.ns < y.second.ns; });
    return all;
}

// Traces n round trips and prints the one of median length.
template <typename Once>
void print_trace(const char *what, Once once, int n = 21) {
    std::vector<std::vector<std::pair<char, nox_hops::Hop>>> runs;
    for (int i = 0; i < n; ++i) {
        auto t = traced(once);
        if (t.size() < 2) continue;
        runs.push_back(std::move(t));
    }
    if (runs.empty()) {
        std::printf("no trace of %s\n", what);
        return;
    }
    auto span = [](const auto &t) {
        int64_t from = 0, to = 0;
        for (const auto &[who, h] : t) {
            if (who == 'B' && h.id == HOP_APP) from = h.ns;
            if (who == 'B' && h.id == HOP_APP + 1) to = h.ns;
        }
        return to - from;
    };
    std::sort(runs.begin(), runs.end(), [&](const auto &x, const auto &y) { return span(x) < span(y); });
    const auto &t = runs[runs.size() / 2];
    std::printf("\nhops of one %s (median of %zu traced; host B = client, A = server, S = simulator)\n", what,
                runs.size());
    std::printf("%10s %10s  host  hop\n", "at_us", "step_us");
    int64_t t0 = -1, prev = 0;
    for (const auto &[who, h] : t) {
        if (t0 < 0 && !(who == 'B' && h.id == HOP_APP)) continue;  // before the application's call
        if (t0 < 0) t0 = prev = h.ns;
        std::printf("%10.1f %10.1f  %c     %s\n", double(h.ns - t0) / 1e3, double(h.ns - prev) / 1e3, who,
                    nox_hops::name(h.id));
        prev = h.ns;
        if (who == 'B' && h.id == HOP_APP + 1) break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    bool hops = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--hops") != 0) continue;
        hops = true;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        break;
    }
    benchmark::Initialize(&argc, argv);
    {
        static Air air;  // this host stays up until the process ends
        g_air = &air;
        g_not_up = air.start("/tmp/nox_ssapc_read_bench_" + std::to_string(getpid()) + ".sock");
        benchmark::RunSpecifiedBenchmarks();
        if (hops && air.up) {
            print_trace("ping (the floor)", [] { return g_air->ping_once(); });
            print_trace("SSAP read", [] { return g_air->read_once(); });
            std::fflush(stdout);
        }
        g_air = nullptr;
        air.a.stop();
    }
    benchmark::Shutdown();
    _exit(0);  // this host and the simulator stay up until the process ends
}
