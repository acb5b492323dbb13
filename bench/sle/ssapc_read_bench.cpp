// SSAP read round trips between two hosts over the simulated air: this
// process is the client host B (and runs the simulator), host A serves the
// SSAP driver's tree in a process of its own (nox_ssap_driver). One round
// trip is B's nox_ssapc_read_req of a 5-byte property until B's module-7
// slot 4 reports the read complete; reads go one at a time, as a client's
// transactions on one link do. Printed: reads per second and the mean,
// median and largest round trip in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "managers/nox_cm.h"
#include "managers/nox_manager.h"
#include "host_child.h"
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

void on_conn(void *r) {
    nox_conn_state_t s;
    std::memcpy(&s, r, sizeof s);
    std::lock_guard<std::mutex> l(g_mu);
    g_connected = s.state == 0;
    g_cv.notify_all();
}

// Slot 4: a read has completed; its status follows the 59-byte header.
void on_read_done(void *r) {
    std::lock_guard<std::mutex> l(g_mu);
    g_status = static_cast<const uint8_t *>(r)[SSAP_PROPERTY_VALUE_HEADER_LEN];
    ++g_completed;
    g_cv.notify_all();
}

// The simulator, host A and this host; A ends before the simulator does.
struct Air {
    std::unique_ptr<sle::sim::Server> server;
    HostProcess a;
    std::vector<uint8_t> read_req = std::vector<uint8_t>(SSAP_PROPERTY_VALUE_HEADER_LEN, 0);
    bool up = false;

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

    // Brings everything up; on failure, what did not happen.
    std::string start(const std::string &path) {
        const bool quiet_log = getenv("NOX_BENCH_LOG") == nullptr;
        sle::sim::Settings s;
        s.keep_record = false;
        server = std::make_unique<sle::sim::Server>(path, s);
        if (!server->start()) return "the simulator did not start";
        if (quiet_log) a.discard_log();
        if (!a.start(server->path(), NOX_SSAP_DRIVER)) return "host A did not start";
        a.send("enable");
        const auto enabled = a.wait_line("ENABLED");
        if (!enabled || field(*enabled, 1) != "0") return "host A was not enabled";
        const std::string a_addr = field(*enabled, 2);
        a.send("ssaps");
        a.send("servertree");
        if (!a.wait_line("SLOT 3 ")) return "A's tree was not started";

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

void BM_ReadRoundTrip(benchmark::State &state) {
    if (g_air == nullptr || !g_air->up) {
        state.SkipWithError(("hosts not up: " + g_not_up).c_str());
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!g_air->read_once()) {
            state.SkipWithError("a read did not complete");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    const size_t n = us.size();
    double sum = 0;
    for (double v : us) sum += v;
    state.counters["reads_per_s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.counters["mean_us"] = n == 0 ? 0 : sum / double(n);
    state.counters["median_us"] = n == 0 ? 0 : us[n / 2];
    state.counters["max_us"] = n == 0 ? 0 : us.back();
}
BENCHMARK(BM_ReadRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    {
        static Air air;  // this host stays up until the process ends
        g_air = &air;
        g_not_up = air.start("/tmp/nox_ssapc_read_bench_" + std::to_string(getpid()) + ".sock");
        benchmark::RunSpecifiedBenchmarks();
        g_air = nullptr;
        air.a.stop();
    }
    benchmark::Shutdown();
    _exit(0);  // this host and the simulator stay up until the process ends
}
