// A complete method-1 pairing between two hosts on the simulated air, with
// the encryption that follows it: from B's pairing request until both hosts
// have told authentication complete and encryption complete, in ms. Each
// host is the security test program in a process of its own (A announces
// and is the T node, B connects and is the G node); the simulator runs in
// this process. Between pairings, outside the timing, B removes the pairing
// (the link goes with it) and connects again, so every pairing runs the
// full exchange on a fresh link. The median is printed beside the mean.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host_child.h"
#include "sle_sim_server.h"

namespace {

using test_support::field;

// A host process of the SLE driver programs.
struct HostProcess : test_support::HostProcess {
    HostProcess() : test_support::HostProcess("SLE_DEVICE_NODE", NOX_HOST_DRIVER, NOX_HOST_EMULATOR) {}
};

const sle::sim::Address kAddrA{0xA1, 0x0A, 0x5E, 0x1E, 0xA0, 0xC0};
const sle::sim::Address kAddrB{0xB2, 0x0B, 0x5E, 0x1E, 0xA0, 0xC0};
const std::string kA = "a10a5e1ea0c0";
constexpr int kPairings = 30;

// A line that starts with prefix and whose word n is "0" (a success).
bool ok_line(HostProcess &h, const std::string &prefix, size_t n) {
    const auto l = h.wait_line(prefix);
    return l && field(*l, n) == "0";
}

// The simulator and the two hosts; the hosts end before the simulator does.
struct Air {
    std::unique_ptr<sle::sim::Server> server;
    HostProcess a, b;
    std::string dir_a, dir_b;
    bool up = false;

    ~Air() {
        a.stop();
        b.stop();
        if (server) server->stop();
        for (const auto &d : {dir_a, dir_b})
            if (!d.empty()) std::filesystem::remove_all(d);
    }

    static sle::sim::Settings settings(const sle::sim::Address &addr) {
        sle::sim::Settings s;
        s.address = addr;
        s.keep_record = false;
        return s;
    }
    // A host with its own store, with the security manager enabled; its
    // log and its controller's go nowhere unless NOX_BENCH_LOG is set.
    bool host_up(HostProcess &h, std::string &dir, size_t index) {
        char t[] = "/tmp/nox_pair_bench_XXXXXX";
        if (mkdtemp(t) == nullptr) return false;
        dir = t;
        const bool quiet = getenv("NOX_BENCH_LOG") == nullptr;
        if (quiet) h.discard_log();
        if (!h.start(server->path(), NOX_SECU_DRIVER)) return false;
        h.send("store " + dir);
        if (h.wait_line("STORE") != "STORE 0") return false;
        h.send("smenable");
        if (!ok_line(h, "ENABLED", 1)) return false;
        sle::sim::Controller *c = server->wait_controller(index, std::chrono::seconds(30));
        if (c != nullptr && quiet) c->set_log([](const std::string &) {});
        return c != nullptr;
    }
    // A announces (again) and B connects to it.
    bool join() {
        a.send("adv 1 1");
        if (!ok_line(a, "ADV 3 1", 3)) return false;
        b.send("connect 0 " + kA);
        return ok_line(b, "CONN 0", 2) && ok_line(a, "CONN 0", 2);
    }
    // One pairing from B's request until both hosts have the link encrypted.
    bool pair() {
        b.send("pair 0 " + kA);
        for (HostProcess *h : {&a, &b})
            if (!ok_line(*h, "SMEV 2", 5) || !ok_line(*h, "SMEV 3", 5)) return false;
        return true;
    }
    // B removes the pairing; the link goes down on both sides.
    bool unpair() {
        b.send("remove 0 " + kA);
        return b.wait_line("SMEV 1") && b.wait_line("CONN 2") && a.wait_line("CONN 2");
    }
    // Brings the air and both hosts up; on failure, what did not happen.
    std::string start(const std::string &path) {
        server = std::make_unique<sle::sim::Server>(path, sle::sim::Settings{});
        server->set_host_settings(0, settings(kAddrA));
        server->set_host_settings(1, settings(kAddrB));
        if (!server->start()) return "the simulator did not start";
        if (!host_up(a, dir_a, 0) || !host_up(b, dir_b, 1)) return "a host did not come up";
        a.send("dd");
        if (a.wait_line("POSTED") != "POSTED 0") return "discovery callbacks not registered";
        a.send("announce 1 0 020106");
        if (!ok_line(a, "ADV 1 1", 3)) return "no announce set";
        // A first pairing, which has to be of method 1 (both hosts keep
        // their default parameters); from here on A holds a key for B, as
        // in every later round.
        if (!join()) return "no connection";
        if (!pair()) return "the first pairing did not complete";
        b.send("secu " + kA);
        const auto secu = b.wait_line("SECU " + kA);
        if (!secu || field(*secu, 4) != "1") return "not a method-1 pairing: " + secu.value_or("no SECU line");
        if (!unpair()) return "the first pairing was not removed";
        up = true;
        return {};
    }
};

Air *g_air = nullptr;
std::string g_not_up = "not started";

void BM_Method1PairingAndEncryption(benchmark::State &state) {
    if (g_air == nullptr || !g_air->up) {
        state.SkipWithError(("hosts not up: " + g_not_up).c_str());
        return;
    }
    std::vector<double> ms;
    for (auto _ : state) {
        if (!g_air->join()) {
            state.SkipWithError("no connection");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const bool paired = g_air->pair();
        const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        if (!paired) {
            state.SkipWithError("the pairing did not complete");
            return;
        }
        state.SetIterationTime(d.count());
        ms.push_back(d.count() * 1e3);
        if (!g_air->unpair()) {
            state.SkipWithError("the pairing was not removed");
            return;
        }
    }
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    double sum = 0;
    for (double v : ms) sum += v;
    state.counters["mean_ms"] = n == 0 ? 0 : sum / double(n);
    state.counters["median_ms"] = n == 0 ? 0 : (n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2);
    state.counters["min_ms"] = n == 0 ? 0 : ms.front();
    state.counters["max_ms"] = n == 0 ? 0 : ms.back();
}
BENCHMARK(BM_Method1PairingAndEncryption)->Iterations(kPairings)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    {
        Air air;
        g_air = &air;
        g_not_up = air.start("/tmp/nox_sm_pair_bench_" + std::to_string(getpid()) + ".sock");
        benchmark::RunSpecifiedBenchmarks();
        g_air = nullptr;
    }  // both host processes end and are reaped, then the simulator stops
    benchmark::Shutdown();
    return 0;
}
